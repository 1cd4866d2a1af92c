#pragma once

// Side-by-side rounds against a peer library: each round measures ours and the peer on the same work,
// alternating which goes first, so drifts of a busy machine fall on both. Reported as medians and
// the median, minimum and maximum of the per-round ratio ours / peer (below 1.0: ours is faster).

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace vardel::bench {

struct RoundFigures {
  std::vector<double> ours;
  std::vector<double> peer;
};

inline double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// ours() and peer() each run one round and return its figure (a cost, e.g. ns per operation).
template <class Ours, class Peer>
RoundFigures interleaved_rounds(int rounds, Ours&& ours, Peer&& peer) {
  RoundFigures figures;
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      figures.ours.push_back(ours());
      figures.peer.push_back(peer());
    } else {
      figures.peer.push_back(peer());
      figures.ours.push_back(ours());
    }
  }
  return figures;
}

// Counters "<name>", "<peer_name>" (medians), "ratio", "ratio_min", "ratio_max" of ours / peer. For
// costs below 1.0 means ours is cheaper; for rates above 1.0 means ours is faster.
inline void report_ratio(benchmark::State& state, const RoundFigures& figures, const std::string& name,
                         const std::string& peer_name) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < figures.ours.size() && i < figures.peer.size(); ++i) {
    if (figures.peer[i] > 0) ratios.push_back(figures.ours[i] / figures.peer[i]);
  }
  state.counters[name] = median_of(figures.ours);
  state.counters[peer_name] = median_of(figures.peer);
  state.counters["ratio"] = median_of(ratios);
  if (!ratios.empty()) {
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  }
}

}  // namespace vardel::bench
