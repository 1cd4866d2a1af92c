#pragma once

// run_loggers: the recorder task. For each row of the group table it opens the group's file
// (a Samplejournal writer with its own thread), registers a watcher over the group's names and
// makes the group's recorder; then it serves the ten watchers, asked in a fixed priority order, one
// pair at a time, and flushes each rate-limited group's held-back values when they fall due.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/error.hpp"
#include "parameter_store/string_parameter_store.hpp"

namespace vardel::samplejournal {

inline constexpr std::string_view kTarget = "samplejournal";
inline constexpr std::string_view kLoggersTaskName = "run_loggers";

// The ten groups, set up and served.
class Journal {
 public:
  // For each row of the group table, in order: the writer (opening or creating the file), the
  // watcher over the row's names and the recorder. The first step that fails is the error; later
  // rows are not set up.
  static std::expected<Journal, async::Error> open(const std::filesystem::path& log_folder,
                                                   const parameter_store::StringParameterStore& store);
  Journal(Journal&&) noexcept;
  Journal& operator=(Journal&&) noexcept;
  ~Journal();

  // Waits until a group has a pair waiting or a held-back value due, asking the groups in serving
  // order (auger first), and handles exactly that: one pair, or the group's due values. Returns the
  // group's index in GROUPS; fails when a writer refuses a record.
  boost::asio::awaitable<std::expected<std::size_t, async::Error>> serve_one();

  struct Group;
  class Source;

 private:
  Journal();
  std::vector<Group> groups_;
  std::vector<Source> sources_;  // in serving order
};

// Ends only with the error of the first step that fails (the component's own error, unchanged), or
// without error when DISABLE names run_loggers.
boost::asio::awaitable<std::expected<void, async::Error>> run_loggers(std::filesystem::path log_folder,
                                                                      parameter_store::StringParameterStore store);

// The body of run_loggers after the disable test: sets up the groups and serves them.
boost::asio::awaitable<std::expected<void, async::Error>> vardel_logger(std::filesystem::path log_folder,
                                                                        parameter_store::StringParameterStore store);

}  // namespace vardel::samplejournal
