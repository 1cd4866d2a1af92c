#pragma once

// What the fuzz targets share: a failed property aborts (libFuzzer then keeps the input), and the
// first bytes of an input can choose among cases.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "reloadable_log/core.hpp"
#include "reloadable_log/filter.hpp"
#include "reloadable_log/format.hpp"

namespace vardel::fuzz {

// Every event the code under test logs is formatted (text and JSON lines, so that fuzzed text goes
// through the log formatters too) and then dropped: nothing reaches standard error.
class FormattingSink final : public reloadable_log::EventSink {
 public:
  void on_event(const reloadable_log::Event& event) override {
    (void)reloadable_log::format_text_line(event, reloadable_log::TextLayout::Full, 0);
    (void)reloadable_log::format_json_line(event, 0);
  }
};

inline bool quiet_logs() {
  static FormattingSink sink;
  (void)reloadable_log::install_outputs({}, reloadable_log::Filter::parse("off", reloadable_log::LevelFilter::Off));
  reloadable_log::add_event_sink(&sink, log::Level::Trace);
  return true;
}
inline const bool kQuietLogs = quiet_logs();

// A property that must hold for every input; on failure the input is a finding.
#define FUZZ_CHECK(condition)                                                               \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (false)

// Takes bytes off the front of the input.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  std::string_view take(std::size_t n) {
    if (n > size_) n = size_;
    std::string_view out(reinterpret_cast<const char*>(data_), n);
    data_ += n;
    size_ -= n;
    return out;
  }
  std::string_view rest() { return take(size_); }
  std::size_t size() const { return size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace vardel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
