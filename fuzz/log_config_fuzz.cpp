// Log filter file and configuration loader. A filter file's cleaned text parses leniently; the
// filter's text form parses back to the same filter. Lines "KEY=value" load as a configuration or
// fail with a message.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "reloadable_log/filter.hpp"
#include "shell/config.hpp"

namespace {

// Each row gives a field's type, name and default. The rows mix a path, a flag, integers of
// several widths and signs, floating-point numbers, text and an optional, so a single load has to
// deal with each kind.
#define FUZZ_CONFIGURATION(FIELD)                                   \
  FIELD(std::filesystem::path, log_folder, "/var/log/ostrand/fuzz") \
  FIELD(vardel::shell::ExtraLogs, extra_logs, {})                   \
  FIELD(bool, service_log_mode, false)                              \
  FIELD(std::uint32_t, spi_speed_hz, 4000000)                       \
  FIELD(std::uint8_t, small, 7)                                     \
  FIELD(std::int32_t, offset, -5)                                   \
  FIELD(double, ratio, 0.5)                                         \
  FIELD(float, gain, 1.0f)                                          \
  FIELD(std::string, redis_url, "redis://localhost")                \
  FIELD(vardel::shell::TextOnly<std::string>, label, {})           \
  FIELD(std::optional<std::uint32_t>, limit, std::nullopt)
VARDEL_CONFIGURATION(FuzzConfiguration, FUZZ_CONFIGURATION);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vardel::reloadable_log;
  vardel::fuzz::Input in(data, size);
  const std::uint8_t control = in.byte();
  const std::string_view text = in.rest();
  // The lowest bit of the first byte picks the half to run: 0x01 tests the filter, 0x00 the
  // configuration.
  if (control & 1) {
    std::vector<std::string> notes;
    auto note = [&](std::string_view n) { notes.emplace_back(n); };
    const auto cleaned = clean_filter_text(text);
    const std::string directives = main_filter_directives(cleaned);
    const Filter filter = Filter::parse(directives, LevelFilter::Info, note);
    const std::string shown = filter.text();
    // Notes about the fuzzed text are allowed. Dropping them here means the check below sees only
    // complaints about the filter's own text form.
    notes.clear();
    const Filter again = Filter::parse(shown, LevelFilter::Info, note);
    FUZZ_CHECK(notes.empty());
    FUZZ_CHECK(again.text() == shown);
    FUZZ_CHECK(again.most_verbose() == filter.most_verbose());
    // Equal text alone would not show equal decisions, so both filters are also asked about two
    // fixed targets and the input's first 16 bytes, or fewer if it is shorter.
    for (std::string_view target : {std::string_view("mcu_comm"), std::string_view("a::b"), text.substr(0, 16)}) {
      for (auto level : {vardel::log::Level::Trace, vardel::log::Level::Info, vardel::log::Level::Error}) {
        FUZZ_CHECK(again.enabled(level, target) == filter.enabled(level, target));
      }
    }
  } else {
    vardel::shell::Environment env;
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto nl = text.find('\n', pos);
      // A last line without a newline ends at the text's end; pos then lands one past it and stops
      // the loop.
      if (nl == std::string_view::npos) nl = text.size();
      const std::string_view line = text.substr(pos, nl - pos);
      pos = nl + 1;
      const auto eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      // Only the first '=' splits, so "A=b=c" gives "A" and "b=c". Empty names and repeated keys
      // are kept, in input order.
      env.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    auto config = FuzzConfiguration::load_from(env);
    // A refused configuration is a valid outcome; building its message exercises that path too.
    if (!config) (void)config.error().message();
  }
  return 0;
}
