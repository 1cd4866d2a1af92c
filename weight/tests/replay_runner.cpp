// The replay runner: feeds a load-cell recording through the processor core and prints the writes of
// every tick (weight/replay.hpp), or compares them with an expected file.
//
//   weight_replay_runner <recording>               prints the tick lines
//   weight_replay_runner <recording> <expected>    exit 0 when equal, 1 (first difference shown) if not
//
// Needs nothing but the processor core and the standard library, so that it also runs as an aarch64
// build under qemu-user (cross_replay.sh).

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "weight/replay.hpp"

namespace {

bool read_file(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out = buffer.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: weight_replay_runner <recording> [<expected>]\n";
    return 2;
  }
  std::string recording;
  if (!read_file(argv[1], recording)) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 2;
  }
  vardel::weight::ProcessorReplay replay;
  auto result = replay.run(recording);
  if (!result) {
    std::cerr << argv[1] << ": " << result.error() << "\n";
    return 2;
  }
  if (argc == 2) {
    std::cout << *result;
    return 0;
  }
  std::string expected;
  if (!read_file(argv[2], expected)) {
    std::cerr << "cannot read " << argv[2] << "\n";
    return 2;
  }
  if (*result == expected) {
    std::cout << "replay matches " << argv[2] << "\n";
    return 0;
  }
  std::istringstream got_lines(*result);
  std::istringstream want_lines(expected);
  std::string got;
  std::string want;
  for (int line = 1;; ++line) {
    const bool has_got = static_cast<bool>(std::getline(got_lines, got));
    const bool has_want = static_cast<bool>(std::getline(want_lines, want));
    if (!has_got && !has_want) break;
    if (!has_got || !has_want || got != want) {
      std::cerr << "line " << line << " differs\n  expected: " << (has_want ? want : "<end>")
                << "\n  got:      " << (has_got ? got : "<end>") << "\n";
      break;
    }
  }
  return 1;
}
