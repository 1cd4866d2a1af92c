// spacereaper: frees disk space by deleting the oldest compressed logs under the log root. It runs
// once, on its main thread alone, without logging or Redis; everything it says goes to standard error.
#include <cstdio>
#include <string>

#include "spacereaper/reaper.hpp"

int main() {
  using namespace vardel;
  const auto config = spacereaper::Configuration::from_environment(shell::process_environment());
  return spacereaper::run(config, spacereaper::system_seams(), [](std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
  });
}
