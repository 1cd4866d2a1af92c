#pragma once

// run_loggers: the recorder task. For each row of the group table it opens the group's file
// (a Samplejournal writer with its own thread), registers a watcher over the group's names and
// makes the group's recorder; then it serves the ten watchers, asked in a fixed priority order, one
// pair at a time, and flushes each rate-limited group's held-back values when they fall due.

#include <expected>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "async/error.hpp"
#include "parameter_store/string_parameter_store.hpp"

namespace vardel::samplejournal {

inline constexpr std::string_view kTarget = "samplejournal";
inline constexpr std::string_view kLoggersTaskName = "run_loggers";

// Ends only with the error of the first step that fails (the component's own error, unchanged), or
// without error when DISABLE names run_loggers.
boost::asio::awaitable<std::expected<void, async::Error>> run_loggers(std::filesystem::path log_folder,
                                                                      parameter_store::StringParameterStore store);

// The body of run_loggers after the disable test: sets up the groups and serves them.
boost::asio::awaitable<std::expected<void, async::Error>> vardel_logger(std::filesystem::path log_folder,
                                                                        parameter_store::StringParameterStore store);

}  // namespace vardel::samplejournal
