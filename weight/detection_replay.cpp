/*
 * Turns lines of text into the stores and calls the detection supervisor expects, and its answers
 * back into text. run() splits the text and hands each line to feed(), which parses the words,
 * applies them to the one supervisor, runs the controls and appends the result. Supervisor and
 * previous processor state live on between lines and between runs, so the order of lines matters.
 * Errors come back as std::unexpected up through both.
 */
#include "weight/detection_replay.hpp"

#include <charconv>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "weight/replay.hpp"

namespace vardel::weight {

namespace {

// Offset zero of the wall clock; the constructor and feed() must share it, or the supervisor's
// start would not match a line "at 0".
const UtcTime kEpoch = UtcTime(std::chrono::seconds(1'772'366'400));  // 2026-03-01 12:00:00 UTC

// Empty parts are kept: "1,,2" gives three, "1," gives two and an empty text gives one. The parts
// are views into `text`, which must outlive them.
std::vector<std::string_view> split_on(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Dropping the empty parts lets columns be aligned with several spaces; a tab does not separate
// words.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::string_view w : split_on(line, ' ')) {
    if (!w.empty()) out.push_back(w);
  }
  return out;
}

// The whole text must be consumed, so "12ms", an empty text or a value out of T's range is an
// error, not a partial result.
template <class T>
std::expected<T, std::string> num(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size())
    return std::unexpected(fmt::format("bad number: {}", text));
  return value;
}

// A lone "-" is absent, while "-5" still parses as a number.
std::expected<std::optional<float>, std::string> optional_num(std::string_view text) {
  if (text == "-") return std::optional<float>{};
  auto v = num<float>(text);
  if (!v) return std::unexpected(v.error());
  return std::optional<float>(*v);
}

// One bad or empty element fails the whole list, so "1,2," is refused.
std::expected<std::vector<float>, std::string> num_list(std::string_view text) {
  std::vector<float> out;
  if (text == "-") return out;
  for (std::string_view part : split_on(text, ',')) {
    auto v = num<float>(part);
    if (!v) return std::unexpected(v.error());
    out.push_back(*v);
  }
  return out;
}

template <class E>
std::expected<E, std::string> variant_of(std::string_view text) {
  if (auto v = utils::variant_named<E>(text)) return *v;
  return std::unexpected(fmt::format("no such {}: {}", utils::EnumTraits<E>::name, text));
}

// Parsing as unsigned refuses a negative code before the enum lookup.
template <class E>
std::expected<E, std::string> code_of(std::string_view text) {
  auto n = num<std::uint32_t>(text);
  if (!n) return std::unexpected(n.error());
  auto e = utils::from_code<E>(*n);
  if (!e) return std::unexpected(fmt::format("no such {} code: {}", utils::EnumTraits<E>::name, text));
  return *e;
}

// take_calls() empties the supervisor's list, so a second print in the same pass shows just what
// was added since the first.
void print_calls(WeightDetectionSupervisor& sup, std::string& out) {
  for (const FarmCall& call : sup.take_calls()) {
    if (const auto* start = std::get_if<UnloadStartCall>(&call)) {
      out += fmt::format("  call unload-start {}\n", start->packet.to_json());
    } else if (const auto* report = std::get_if<UnloadReportCall>(&call)) {
      // One report stands for two requests with the same packet, hence two lines.
      out += fmt::format("  call log-unload {}\n", report->packet.to_json());
      out += fmt::format("  call unload-end {}\n", report->packet.to_json());
    } else {
      // The alarm is the last of FarmCall's three alternatives; with a fourth added, std::get
      // would throw here.
      const auto& alarm = std::get<TruckAlarmCall>(call);
      out += fmt::format("  call alarm {}\n",
                         api_client::AlarmPacket{fmt::format("Truck Alarm {} Reached", alarm.alarm)}.to_json());
    }
  }
}

}  // namespace

DetectionReplay::DetectionReplay() : sup_(MonoClock::time_point{}, kEpoch) {}

std::expected<void, std::string> DetectionReplay::feed(std::string_view line, std::string& out) {
  // The cut is made at any '#', so an id cannot contain one.
  if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto w = words_of(line);
  if (w.empty()) return {};
  if (w[0] != "at" || w.size() < 3) return std::unexpected(fmt::format("unknown line: {}", line));
  auto at = num<std::int64_t>(w[1]);
  if (!at) return std::unexpected(at.error());
  // Both clocks get the same offset: "at 1500" is 1.5 s on the monotonic clock and 12:00:01.500
  // UTC. Nothing here checks that times rise from line to line.
  const auto mono = MonoClock::time_point(std::chrono::milliseconds(*at));
  const UtcTime utc = kEpoch + std::chrono::milliseconds(*at);
  const std::string_view what = w[2];

  // The word count is part of each match, so a line with a missing or extra field ends as "unknown
  // line".
  if (what == "settings" && w.size() == 11) {
    auto block = code_of<utils::ConfidenceLevel>(w[3]);
    auto change = num<float>(w[4]);
    auto reset_at = num<float>(w[5]);
    auto rate = code_of<utils::UnloadEndRate>(w[7]);
    auto timeout = num<std::int32_t>(w[8]);
    auto residual = num_list(w[10]);
    // Everything is parsed before the supervisor is touched, so a refused line leaves its settings
    // as they were.
    if (!block || !change || !reset_at || !rate || !timeout || !residual) return std::unexpected("bad settings");
    sup_.update_cached_stored_parameters(*block, *change, *reset_at, w[6] == "1", *rate, *timeout, w[9] == "1",
                                         *residual);
  } else if (what == "truck" && w.size() == 11) {
    utils::Truck truck;
    truck.id = std::string(w[3]);
    truck.active_truckload_id = w[4] == "-" ? std::string() : std::string(w[4]);
    auto capacity = num<float>(w[5]);
    auto accumulated = num<float>(w[6]);
    auto a1 = optional_num(w[7]);
    auto a2 = optional_num(w[8]);
    auto a3 = optional_num(w[9]);
    auto a4 = optional_num(w[10]);
    if (!capacity || !accumulated || !a1 || !a2 || !a3 || !a4) return std::unexpected("bad truck");
    truck.weight_capacity = *capacity;
    truck.weight_accumulated = *accumulated;
    truck.weight_alarm_1 = *a1;
    truck.weight_alarm_2 = *a2;
    truck.weight_alarm_3 = *a3;
    truck.weight_alarm_4 = *a4;
    sup_.on_active_truck(std::move(truck));
  } else if (what == "gate" && w.size() == 4) {
    auto gate = num_list(w[3]);
    if (!gate) return std::unexpected(gate.error());
    sup_.gate_position = *gate;
  } else if (what == "request" && w.size() == 4) {
    auto request = variant_of<utils::UserRequest>(w[3]);
    if (!request) return std::unexpected(request.error());
    sup_.handle_user_request(*request);
  } else if (what == "weighing" && w.size() == 4 && (w[3] == "tare" || w[3] == "calibrate")) {
    // A write of WEIGHT_FSM_REQUEST_TARE or _CALIBRATE: the task makes no pass for it.
    sup_.on_weighing_request();
    // Returning here skips the controls and the printing; anything pending waits for the next
    // pass.
    return {};
  } else if (what == "sample" && w.size() == 8) {
    auto filtered = num<float>(w[3]);
    auto state = variant_of<utils::WeightProcessorState>(w[4]);
    auto confidence = code_of<utils::ConfidenceLevel>(w[5]);
    auto cart = num<float>(w[6]);
    auto rate = num<float>(w[7]);
    if (!filtered || !state || !confidence || !cart || !rate) return std::unexpected("bad sample");
    // step() works on these stored values, so they must be set before it is called.
    sup_.filtered_weight = *filtered;
    sup_.weight_fsm_state = *state;
    sup_.smart_filter_confidence = *confidence;
    sup_.weight_cart = *cart;
    sup_.unload_rate = *rate;
    // True on entering SmartFilterConfigured, not while staying in it. The first sample also
    // counts, since an empty previous state differs from any value.
    const bool initializing = previous_state_ != *state && *state == utils::WeightProcessorState::SmartFilterConfigured;
    previous_state_ = *state;
    sup_.step(mono, initializing, utc);
  } else {
    return std::unexpected(fmt::format("unknown line: {}", line));
  }
  // Calls are gathered apart because the state line comes before them in the output, yet must show
  // the state after the controls have run.
  std::string calls;
  print_calls(sup_, calls);  // from the sample (alarms)
  sup_.process_detection_controls(utc);
  print_calls(sup_, calls);  // from the controls
  const auto& a = sup_.truck_alarm_raised;
  out += fmt::format("{} {} state={} change={} unload={} alarms={:d}{:d}{:d}{:d} duty={}\n", *at, what,
                     utils::variant_name(sup_.state_machine.detection_state()), utils::variant_name(sup_.weight_change),
                     f32_hex(sup_.unload_weight), a[0], a[1], a[2], a[3], f32_hex(sup_.gate_close_override_duty));
  out += calls;
  return {};
}

std::expected<std::string, std::string> DetectionReplay::run(std::string_view text) {
  std::string out;
  std::size_t n = 0;
  for (std::string_view line : split_on(text, '\n')) {
    // Blank and comment lines count too, so the number matches the input text. The first error
    // ends the run and drops the output gathered so far.
    ++n;
    if (auto fed = feed(line, out); !fed) return std::unexpected(fmt::format("line {}: {}", n, fed.error()));
  }
  return out;
}

}  // namespace vardel::weight
