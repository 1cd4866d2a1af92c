#pragma once

// Data-log writers: JSON-lines files of parameter values (Samplejournal) and plain text lines
// (StringLogger), each with its own writer thread fed through an unbounded queue, so recording never
// waits for the disk. The file is opened with open_log_file: appended to, created when missing and
// re-opened on the next write after each SIGHUP.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "reloadable_log/reloadable_log.hpp"
#include "reloadable_log/writer.hpp"
#include "reloadable_log/data_entry.hpp"

namespace vardel::reloadable_log {

// The failure of a hand-over to a writer whose thread has ended.
struct SendError {
  std::string message() const { return "sending on a closed channel"; }
};

// {"":"<time>","<name>":"<value>"} or {"":"<time>","<name>":null}, and a line feed: compact, the
// empty key (the time) first. The value is written as a JSON string even when it is JSON text itself;
// bytes that are not valid UTF-8 become U+FFFD.
std::string data_line(const utils::DataEntry& entry);

// Log target of the writers' own events ("Could not log! {}").
inline constexpr std::string_view kDataLogTarget = "reloadable_log";

// "Os { code: 28, message: \"No space left on device\" }": an I/O error in debug form.
std::string debug_os_error(std::error_code ec);

class Samplejournal {
 public:
  // Opens path (a file that cannot be opened stops the program with "Opening file: {:?}") and starts
  // the writer thread; IOError when the thread cannot be started.
  static std::expected<Samplejournal, ReloadableLogError> make(const std::filesystem::path& path);
  // The same on any sink (tests).
  static std::expected<Samplejournal, ReloadableLogError> make(std::unique_ptr<LineSink> sink, std::string name);

  Samplejournal(Samplejournal&&) noexcept = default;
  Samplejournal& operator=(Samplejournal&&) noexcept = default;
  // Lets the thread write what is queued, then ends it.
  ~Samplejournal();

  // Hands the entry over; never blocks. Fails only when the writer thread has ended. A write that
  // fails later is logged at ERROR ("Could not log! {}"), that entry is lost and the writer goes on.
  std::expected<void, SendError> send(utils::DataEntry entry);
  // Waits until every entry sent before has been written (or failed).
  void flush();

 private:
  explicit Samplejournal(std::shared_ptr<Writer> writer) : writer_(std::move(writer)) {}
  std::shared_ptr<Writer> writer_;
};

// The same for plain text lines (each text followed by a line feed).
class StringLogger {
 public:
  static std::expected<StringLogger, ReloadableLogError> make(const std::filesystem::path& path);
  static std::expected<StringLogger, ReloadableLogError> make(std::unique_ptr<LineSink> sink, std::string name);
  StringLogger(StringLogger&&) noexcept = default;
  StringLogger& operator=(StringLogger&&) noexcept = default;
  ~StringLogger();

  std::expected<void, SendError> send(std::string text);
  void flush();

 private:
  explicit StringLogger(std::shared_ptr<Writer> writer) : writer_(std::move(writer)) {}
  std::shared_ptr<Writer> writer_;
};

}  // namespace vardel::reloadable_log
