// Replays a fuzz target's checked-in corpus through its entry point, once per file: the g++ build
// of every target, run as a test (and under the sanitizers in the sanitizer pass). An input that
// crashes or trips a sanitizer fails the test by itself; one slower than the limit fails it here.
// Slow means processor time of this thread: a machine busy with other work stalls the replay now
// and then, which says nothing about the input.
//   fuzz_replay <target> <corpus folder or file>...
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/replay_targets.hpp"
#include "vardel_shared/asan_checks.hpp"

namespace {

// A sanitized build (CI's) replays unoptimised, instrumented code, several times slower than an
// optimised one: the limit that flags a pathological input grows with it there.
#if defined(VARDEL_ASAN_CHECKS)
constexpr auto kSlowest = std::chrono::milliseconds(500);
#else
constexpr auto kSlowest = std::chrono::milliseconds(100);
#endif

std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::vector<std::filesystem::path> inputs_of(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  if (std::filesystem::is_directory(path)) {
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      if (entry.is_regular_file()) out.push_back(entry.path());
    }
  } else {
    out.push_back(path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const vardel::fuzz::ReplayTarget* target = nullptr;
  for (const auto* t = vardel::fuzz::kReplayTargets; argc > 1 && t->name != nullptr; ++t) {
    if (std::string_view(t->name) == argv[1]) target = t;
  }
  if (target == nullptr) {
    std::fprintf(stderr, "usage: %s <target> <corpus folder or file>...; targets:", argv[0]);
    for (const auto* t = vardel::fuzz::kReplayTargets; t->name != nullptr; ++t) std::fprintf(stderr, " %s", t->name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::size_t count = 0;
  int slow = 0;
  for (int i = 2; i < argc; ++i) {
    for (const auto& path : inputs_of(argv[i])) {
      std::ifstream file(path, std::ios::binary);
      const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      const auto start = thread_cpu_time();
      target->entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      const auto took = thread_cpu_time() - start;
      ++count;
      if (took > kSlowest) {
        std::fprintf(stderr, "slow input %s: %lld ms\n", path.c_str(),
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        ++slow;
      }
    }
  }
  std::printf("replayed %zu inputs\n", count);
  if (count == 0) {
    std::fprintf(stderr, "no inputs\n");
    return 1;
  }
  return slow == 0 ? 0 : 1;
}
