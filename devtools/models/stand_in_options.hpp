#pragma once

// What the stand-in programs share in reading their command line: "--name VALUE" options, "--help",
// and the usage text when an argument is refused.
//
//   constexpr StandInUsage kUsage{"brenic-sim", "[--port N] [--store DIR]", "stand-in of the log-upload service"};
//   std::string take_option(Settings& settings, std::string_view option, std::string_view value) {
//     if (option == "--port") return number_option(option, value, settings.port);
//     if (option == "--store") return text_option(value, settings.store);
//     return unknown_option(option);
//   }
//   ...
//   if (const auto done = read_options(argc, argv, kUsage, settings, take_option)) return *done;

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "devtools/models/request_record.hpp"

namespace vardel::devtools::models {

struct StandInUsage {
  std::string_view program;   // "brenic-sim"
  std::string_view synopsis;  // its options, as the usage line shows them
  std::string_view about;     // what --help says it is
};

// Prints "PROGRAM: WHY" and the usage line on standard error; returns 2, the status of a refusal.
int refuse_usage(const StandInUsage& usage, std::string_view why);

// Hands each "--name VALUE" pair of argv to `take`, which returns an empty text or why it refuses it.
// Returns nullopt to go on, or the status to exit with: 0 after "--help" (alone), 2 after a refusal
// (said on standard error with the usage line).
std::optional<int> read_options(int argc, char** argv, const StandInUsage& usage,
                                const std::function<std::string(std::string_view, std::string_view)>& take);

template <class Settings>
std::optional<int> read_options(int argc, char** argv, const StandInUsage& usage, Settings& settings,
                                std::string (*take)(Settings&, std::string_view, std::string_view)) {
  return read_options(argc, argv, usage, [&settings, take](std::string_view option, std::string_view value) {
    return take(settings, option, value);
  });
}

// The options every HTTP stand-in takes: where it listens, where it records each request, and its
// control file (request_record.hpp).
struct HttpStandInOptions {
  std::uint16_t port = 0;
  std::string record;
  std::string status_file;
};

// The value of one of those options taken (an empty text, or why it is refused); nullopt for
// another option.
std::optional<std::string> take_http_option(HttpStandInOptions& options, std::string_view option,
                                            std::string_view value);

inline std::string unknown_option(std::string_view option) { return "unknown argument: " + std::string(option); }

inline std::string text_option(std::string_view value, std::string& out) {
  out = value;
  return {};
}

// A number that is the whole value (and not 0 when `nonzero`).
template <class T>
std::string number_option(std::string_view option, std::string_view value, T& out, bool nonzero = false) {
  T read{};
  if (!parse_number(value, read) || (nonzero && read == T{})) {
    return "bad " + std::string(option) + " value: " + std::string(value);
  }
  out = read;
  return {};
}

}  // namespace vardel::devtools::models
