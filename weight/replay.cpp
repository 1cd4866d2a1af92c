/*
 * Plays a text script through the processor core without a parameter store and returns one line of
 * text per tick. The set lines change an in-memory copy of the parameters; the at lines move the
 * clock and then deliver a reading, an event or a tick. A tick applies that copy to the
 * supervisor, runs it and stores back the outputs that the next tick reads as inputs. Floats are
 * printed as their bits, so two runs can be compared exactly.
 */
#include "weight/replay.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace vardel::weight {

namespace {

// Keeps empty parts: "a,,b" gives three and an empty text gives one. The parts are views into the
// text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// Treats a carriage return as a blank, so lines ending in CR LF read like the others. Unlike
// split, it yields no empty words.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::expected<float, std::string> number(std::string_view text) {
  // Lets a script feed in a weight that is not a number and so reach the skipping branches of the
  // tick.
  if (text == "null") return std::numeric_limits<float>::quiet_NaN();
  float value = 0.0f;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first character that does not fit, so the end is compared too: "12kg"
  // would otherwise pass as 12.
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::unexpected(fmt::format("not a number: {}", text));
  }
  return value;
}

std::expected<std::int64_t, std::string> integer(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::unexpected(fmt::format("not an integer: {}", text));
  }
  return value;
}

std::expected<std::vector<float>, std::string> numbers(std::string_view text) {
  std::vector<float> out;
  // A lone dash stands for the empty list, which split cannot express, as it returns at least one
  // part. An empty part, as in "1,,2", is refused by number.
  if (text == "-") return out;
  for (std::string_view part : split(text, ',')) {
    auto value = number(part);
    if (!value) return std::unexpected(value.error());
    out.push_back(*value);
  }
  return out;
}

std::expected<std::vector<bool>, std::string> flags(std::string_view text) {
  std::vector<bool> out;
  if (text == "-") return out;
  for (std::string_view part : split(text, ',')) {
    if (part != "0" && part != "1") return std::unexpected(fmt::format("not a flag: {}", part));
    out.push_back(part == "1");
  }
  return out;
}

}  // namespace

// 1.0 prints as 3f800000. Decimal rounding cannot hide a difference this way, and -0 (80000000)
// stays distinct from 0.
std::string f32_hex(float value) { return fmt::format("{:08x}", std::bit_cast<std::uint32_t>(value)); }

std::string format_tick(std::int64_t at_ms, const ProcessorOutputs& out) {
  std::string tared;
  for (std::size_t i = 0; i < out.loadcells_weight_tared.size(); ++i) {
    if (i > 0) tared += ',';
    tared += f32_hex(out.loadcells_weight_tared[i]);
  }
  // The same dash that numbers reads as an empty list; it also keeps the field from being blank.
  if (tared.empty()) tared = "-";
  return fmt::format(
      "{} {} tared={} cart={} axle={} hitch={} ema={} alpha={}{} vol={} sfw={} noise={} lower={} upper={} conf={} "
      "rate={} dist={}\n",
      at_ms, utils::variant_name(out.state), tared, f32_hex(out.weight_cart), f32_hex(out.weight_axle),
      f32_hex(out.weight_hitch), f32_hex(out.weight_ema), f32_hex(out.weight_ema_alpha),
      out.weight_ema_alpha_clamped ? "!" : "", f32_hex(out.weight_ema_volume), f32_hex(out.smart_filter_weight),
      f32_hex(out.smart_filter_noise), f32_hex(out.smart_filter_noise_lower), f32_hex(out.smart_filter_noise_upper),
      utils::enum_code(out.smart_filter_confidence), f32_hex(out.unload_rate),
      utils::variant_name(out.weight_distribution));
}

// The filter's clock reads now_ of this very object through the captured pointer, so it follows
// the script's time and depends on the object staying where it is.
ProcessorReplay::ProcessorReplay() : filter_(SmartFilter::Parts{}, [this] { return now_; }) {}

std::expected<void, std::string> ProcessorReplay::feed(std::string_view line, std::string& out) {
  // The remark is cut off before the words are counted, so a line holding nothing else succeeds as
  // an empty one.
  if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  const auto w = words(line);
  if (w.empty()) return {};
  if (w[0] == "set" && w.size() == 3) {
    const std::string_view name = w[1];
    if (name == "reversal") {
      auto v = flags(w[2]);
      if (!v) return std::unexpected(v.error());
      stored_.loadcells_reversal = *v;
      return {};
    }
    if (name == "offset") {
      auto v = numbers(w[2]);
      if (!v) return std::unexpected(v.error());
      stored_.loadcells_offset = *v;
      return {};
    }
    if (name == "count" || name == "hitch") {
      auto v = integer(w[2]);
      if (!v) return std::unexpected(v.error());
      (name == "count" ? stored_.loadcell_count : stored_.loadcell_hitch_position) = static_cast<std::int32_t>(*v);
      return {};
    }
    // The remaining settings are single floats. The value is parsed before the name is looked up,
    // so a bad value is reported even when the name is unknown too.
    auto v = number(w[2]);
    if (!v) return std::unexpected(v.error());
    if (name == "alpha") {
      stored_.weight_ema_alpha = *v;
    } else if (name == "factor") {
      stored_.calibration_factor = *v;
    } else if (name == "cal_cart") {
      stored_.calibration_cart = *v;
    } else if (name == "cal_scale") {
      stored_.calibration_scale = *v;
    } else if (name == "rear") {
      stored_.overload_threshold_rear = *v;
    } else if (name == "front") {
      stored_.overload_threshold_front = *v;
    } else if (name == "density") {
      stored_.active_crop_density = *v;
    } else {
      return std::unexpected(fmt::format("unknown setting: {}", name));
    }
    return {};
  }
  // Also catches a set line with the wrong number of words, which falls through the test above.
  if (w[0] != "at" || w.size() < 3) return std::unexpected(fmt::format("unknown line: {}", line));
  auto at = integer(w[1]);
  if (!at) return std::unexpected(at.error());
  // Set before the action, so a filter step made by this line reads this line's time.
  now_ = MonoClock::time_point(std::chrono::milliseconds(*at));
  const std::string_view what = w[2];
  if (what == "weights" && w.size() == 4) {
    auto v = numbers(w[3]);
    if (!v) return std::unexpected(v.error());
    // Just stored: the supervisor sees the new weights at the next start or tick.
    stored_.loadcells_weight = *v;
  } else if (what == "online" && w.size() == 4) {
    auto v = flags(w[3]);
    if (!v) return std::unexpected(v.error());
    stored_.loadcells_online = *v;
    // The supervisor judges the flags by the count it last applied, so a start or tick has to come
    // before the first online line; until then the count is 0 and the event is Offline.
    supervisor_.on_loadcells_online(*v);
  } else if (what == "start" && w.size() == 3) {
    supervisor_.apply(stored_);  // the task's first read, before its watchers deliver
  } else if (what == "tare" && w.size() == 3) {
    // The offsets come from the weights last applied, not from those stored since. After weights
    // 100, a tick, weights 120 and a tare, the offset is 100.
    stored_.loadcells_offset = supervisor_.tare_begin(filter_);
    supervisor_.tare_finish();
  } else if (what == "calibrate" && w.size() == 3) {
    // Cart and scale come from the stored values, but the factor they correct is the one the
    // supervisor last applied. The result is stored so that the next apply does not bring the old
    // factor back.
    stored_.calibration_factor = supervisor_.calibrate_begin(stored_.calibration_cart, stored_.calibration_scale);
    supervisor_.calibrate_finish();
  } else if (what == "tick" && w.size() == 3) {
    supervisor_.apply(stored_);
    supervisor_.tick(filter_);
    const ProcessorOutputs written = supervisor_.outputs();
    // The next apply overwrites these fields in the supervisor. Without storing them, the filter
    // would step on a stale cart weight instead of the one this tick calculated.
    stored_.loadcells_weight_tared = written.loadcells_weight_tared;
    stored_.weight_cart = written.weight_cart;
    stored_.weight_axle = written.weight_axle;
    stored_.weight_hitch = written.weight_hitch;
    // Stored only when clamped, so the mark after alpha shows once: "set alpha 0" prints 0.001
    // with the mark on the first configured tick and without it on the next.
    if (written.weight_ema_alpha_clamped) stored_.weight_ema_alpha = written.weight_ema_alpha;
    out += format_tick(*at, written);
  } else {
    return std::unexpected(fmt::format("unknown line: {}", line));
  }
  return {};
}

// Stops at the first line that fails and returns its number, counted from 1, in place of the
// output gathered so far. The stored parameters, the filter and the supervisor are members, so a
// second call goes on from where the first ended.
std::expected<std::string, std::string> ProcessorReplay::run(std::string_view text) {
  std::string out;
  std::size_t number_of_line = 0;
  for (std::string_view line : split(text, '\n')) {
    ++number_of_line;
    if (auto fed = feed(line, out); !fed)
      return std::unexpected(fmt::format("line {}: {}", number_of_line, fed.error()));
  }
  return out;
}

}  // namespace vardel::weight
