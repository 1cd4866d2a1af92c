#pragma once

// What the log benchmarks count in a main.log, and the main() of those that take their windows in
// seconds from the command line.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardel::bench {

inline std::size_t line_count(const std::string& text) {
  std::size_t n = 0;
  for (const char c : text) n += c == '\n';
  return n;
}

// The lines that hold `what`: a count line quotes each text it counts, and is still one line.
inline std::size_t lines_with(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; ++n) {
    const auto end = text.find('\n', at);
    if (end == std::string::npos) break;
    at = text.find(what, end);
  }
  return n;
}

// Takes `--<name>=S` for each option given (seconds), and hands the rest to Google Benchmark.
inline int run_benchmarks(int argc, char** argv,
                          std::initializer_list<std::pair<std::string_view, std::chrono::seconds*>> options) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    bool taken = false;
    for (const auto& [name, value] : options) {
      if (arg.size() > name.size() + 3 && arg.starts_with("--") && arg.substr(2, name.size()) == name &&
          arg[2 + name.size()] == '=') {
        *value = std::chrono::seconds(std::atoi(argv[i] + 3 + name.size()));
        taken = true;
      }
    }
    if (!taken) rest.push_back(argv[i]);
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace vardel::bench
