// testing_sandbox_mount <folder> <path> <keep entries: 0 or 1> <scratch folder>
//
// Lays <folder> over <path>, for testing::Sandbox::mount_empty. The Sandbox starts it inside its
// namespaces. It is a program of its own rather than a forked copy of the test process: a fork of a
// test process whose other threads are busy can inherit an allocator lock that one of them held at
// that instant, and the child then waits for it for ever. Stand-ins for missing ancestors are made
// in <scratch folder>.
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "devtools/board/mounts.hpp"

namespace fs = std::filesystem;
namespace board = vardel::devtools::board;

int main(int argc, char** argv) {
  if (argc != 5 || (std::string_view(argv[3]) != "0" && std::string_view(argv[3]) != "1")) {
    std::fprintf(stderr, "usage: testing_sandbox_mount <folder> <path> <keep entries: 0 or 1> <scratch folder>\n");
    return 2;
  }
  const fs::path scratch = argv[4];
  const board::StandIn stand_in = [&](const fs::path&) -> std::expected<fs::path, std::string> {
    std::string name = (scratch / "ancestor-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
    return fs::path(name);
  };
  const auto done = board::mount_over(argv[1], argv[2], {.keep_entries = std::string_view(argv[3]) == "1"}, stand_in);
  if (!done) {
    std::fprintf(stderr, "%s", done.error().c_str());
    return 1;
  }
  return 0;
}
