/*
 * Walks argv two entries at a time, passing each pair to the program's callback and stopping at
 * the first refusal, whose text goes out through the shared usage printer.
 */
#include "devtools/models/stand_in_options.hpp"

#include <cstdio>

namespace vardel::devtools::models {

int refuse_usage(const StandInUsage& usage, std::string_view why) {
  // A string_view need not end in a NUL, so each is printed with its length as an int precision.
  std::fprintf(stderr, "%.*s: %.*s\nusage: %.*s %.*s\n", static_cast<int>(usage.program.size()), usage.program.data(),
               static_cast<int>(why.size()), why.data(), static_cast<int>(usage.program.size()), usage.program.data(),
               static_cast<int>(usage.synopsis.size()), usage.synopsis.data());
  return 2;
}

std::optional<int> read_options(int argc, char** argv, const StandInUsage& usage,
                                const std::function<std::string(std::string_view, std::string_view)>& take) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    refuse_usage(usage, usage.about);
    return 0;
  }
  // Options come in pairs: the option, then its value.
  for (int i = 1; i < argc; i += 2) {
    const std::string_view option = argv[i];
    // With `--port` alone, i + 1 equals argc, so take is not called and the option is refused.
    const std::string refused = i + 1 < argc ? take(option, argv[i + 1]) : unknown_option(option);
    if (!refused.empty()) return refuse_usage(usage, refused);
  }
  return std::nullopt;
}

std::optional<std::string> take_http_option(HttpStandInOptions& options, std::string_view option,
                                            std::string_view value) {
  if (option == "--port") return number_option(option, value, options.port);
  if (option == "--record") return text_option(value, options.record);
  if (option == "--status-file") return text_option(value, options.status_file);
  // Differs from an empty text, which means the option was taken.
  return std::nullopt;
}

}  // namespace vardel::devtools::models
