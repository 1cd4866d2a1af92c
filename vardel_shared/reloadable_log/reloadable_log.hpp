#pragma once

// Every program's logging set-up: "main.log" in the log folder (re-opened after SIGHUP), standard
// output, the reloadable filter of "main.log.filter" (re-read on SIGHUP) and the extra JSON-lines
// logs fed by targets that begin with ">".

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "reloadable_log/filter.hpp"
#include "reloadable_log/filter_cache.hpp"
#include "reloadable_log/writer.hpp"

namespace vardel::reloadable_log {

// The error of the logging set-up and the data-log writer.
class ReloadableLogError {
 public:
  enum class Kind { IOError, CustomError, RecvError };

  static ReloadableLogError io(std::error_code ec) { return {Kind::IOError, describe_os_error(ec), ec}; }
  static ReloadableLogError custom(std::string text) { return {Kind::CustomError, std::move(text), {}}; }
  static ReloadableLogError recv(std::string text) { return {Kind::RecvError, std::move(text), {}}; }

  Kind kind() const noexcept { return kind_; }
  // The inner error's own text (the operating-system error, the custom text, the receive error).
  const std::string& inner() const noexcept { return inner_; }
  std::error_code io_error() const noexcept { return ec_; }
  // "IOError: {}", "CustomError: {}", "RecvError: {}".
  std::string message() const;

 private:
  ReloadableLogError(Kind kind, std::string inner, std::error_code ec)
      : kind_(kind), inner_(std::move(inner)), ec_(ec) {}
  Kind kind_;
  std::string inner_;
  std::error_code ec_;
};

// Names of the log folder's files.
inline constexpr std::string_view kMainLogName = "main.log";
inline constexpr std::string_view kFilterFileName = "main.log.filter";
// The environment variable with the standard-output filter of service mode.
inline constexpr const char* kFilterEnvVar = "VARDEL_LOG";

class ReloadableLog {
 public:
  // Sets up the outputs and installs them process-wide. Returns no error: a log folder, log file or
  // signal registration that fails stops the program (shell::Stop, exit status 101). Prints
  // "Log folder: ", "Log filter: " and "Extra logs: " lines on standard error.
  static boost::asio::awaitable<ReloadableLog> init(std::filesystem::path log_folder,
                                                    std::vector<std::string> extra_logs, bool service_log_mode);

  ReloadableLog(ReloadableLog&&) noexcept;
  ReloadableLog& operator=(ReloadableLog&&) noexcept;
  // Takes the outputs down and ends every writer thread after it wrote what was queued.
  ~ReloadableLog();

  // The filter reloader, for the life of the program (ends only by cancellation): on every SIGHUP
  // it re-reads the filter file and, when its cleaned text changed, prints "Log filter: {}" on
  // standard error and installs the new filter. The caller keeps this object alive meanwhile.
  boost::asio::awaitable<void> reload_when_signalled();

  // Installs a new filter for main.log (and, outside service mode, standard output).
  std::expected<void, std::string> reload(Filter filter);

  FilterCache& filter_cache();
  // Waits until every writer has written what was logged before the call.
  void flush();
  // The same, within `limit` for all of them together.
  void flush_for(std::chrono::milliseconds limit);
  // SIGHUP deliveries the reloader has finished handling (for tests and diagnostics).
  std::uint64_t signals_handled() const noexcept;
  // Lines the writers dropped because their queue was full.
  std::uint64_t dropped_lines() const noexcept;

  struct State;

 private:
  explicit ReloadableLog(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// ["can", "gps"]: a list of names in debug form.
std::string debug_list(const std::vector<std::string>& names);

}  // namespace vardel::reloadable_log

template <>
struct fmt::formatter<vardel::reloadable_log::ReloadableLogError> : fmt::formatter<std::string_view> {
  auto format(const vardel::reloadable_log::ReloadableLogError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
