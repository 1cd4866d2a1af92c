/*
 * Turns parameter entries and plain texts into finished lines and hands them to a background
 * writer. Both loggers get that writer from one helper, so they share its queue settings and the
 * way write errors are logged. A line is built in full on the calling thread before it is pushed,
 * which leaves the writer only bytes to put out. The destructors stop the writer, and a logger
 * that was moved from has none.
 */
#include "reloadable_log/samplejournal.hpp"

#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "reloadable_log/text.hpp"

namespace vardel::reloadable_log {

namespace {

std::expected<std::shared_ptr<Writer>, ReloadableLogError> start_data_writer(std::unique_ptr<LineSink> sink,
                                                                             std::string name) {
  WriterOptions options;
  options.capacity = kUnboundedQueue;
  options.batch = false;
  options.on_error = [](std::error_code ec) {
    // A full or failing card refuses every write that follows: a condition, folded.
    static log::RepeatedLine failed;
    // `failed` is static, so the data writers of the process share one condition: two files
    // failing at once are counted together, and the text doesn't tell which.
    LOG_ERROR_REPEAT(failed, kDataLogTarget, "Could not log! {}", debug_os_error(ec));
  };
  auto writer = Writer::start(std::move(name), std::move(sink), std::move(options));
  if (!writer) return std::unexpected(ReloadableLogError::io(writer.error()));
  return std::move(*writer);
}

}  // namespace

std::string debug_os_error(std::error_code ec) {
  std::string out = "Os { code: " + std::to_string(ec.value()) + ", message: ";
  append_json_string(out, ec.message());
  out += " }";
  return out;
}

std::string data_line(const utils::DataEntry& entry) {
  std::string out;
  // The fixed punctuation takes 14 bytes, so 32 leaves 18 for escapes; longer escaping only costs
  // a reallocation. The 4 is the length of `null`.
  out.reserve(32 + entry.time.size() + entry.name.size() + (entry.value ? entry.value->size() : 4));
  out += "{\"\":";
  append_json_string(out, entry.time);
  out += ',';
  append_json_string(out, entry.name);
  out += ':';
  // An absent value gives `null`, while a present but empty one gives `""`, so readers can tell
  // them apart.
  if (entry.value) {
    append_json_string(out, *entry.value);
  } else {
    out += "null";
  }
  out += "}\n";
  return out;
}

std::expected<Samplejournal, ReloadableLogError> Samplejournal::make(const std::filesystem::path& path) {
  return make(open_log_file(path), path.string());
}

std::expected<Samplejournal, ReloadableLogError> Samplejournal::make(std::unique_ptr<LineSink> sink, std::string name) {
  auto writer = start_data_writer(std::move(sink), std::move(name));
  if (!writer) return std::unexpected(writer.error());
  return Samplejournal(std::move(*writer));
}

Samplejournal::~Samplejournal() {
  if (writer_) writer_->stop();
}

std::expected<void, SendError> Samplejournal::send(utils::DataEntry entry) {
  if (!writer_ || !writer_->push(data_line(entry))) return std::unexpected(SendError{});
  return {};
}

void Samplejournal::flush() {
  if (writer_) writer_->flush();
}

std::expected<StringLogger, ReloadableLogError> StringLogger::make(const std::filesystem::path& path) {
  return make(open_log_file(path), path.string());
}

std::expected<StringLogger, ReloadableLogError> StringLogger::make(std::unique_ptr<LineSink> sink, std::string name) {
  auto writer = start_data_writer(std::move(sink), std::move(name));
  if (!writer) return std::unexpected(writer.error());
  return StringLogger(std::move(*writer));
}

StringLogger::~StringLogger() {
  if (writer_) writer_->stop();
}

std::expected<void, SendError> StringLogger::send(std::string text) {
  // Line feeds inside the text are kept: "a\nb" becomes two lines of the file.
  text += '\n';
  if (!writer_ || !writer_->push(std::move(text))) return std::unexpected(SendError{});
  return {};
}

void StringLogger::flush() {
  if (writer_) writer_->flush();
}

}  // namespace vardel::reloadable_log
