#include "weight/detection.hpp"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "async/blocking_pool.hpp"
#include "async/select.hpp"
#include "disable/disable.hpp"
#include "parameter_store/watch_each.hpp"
#include "reloadable_log/log.hpp"
#include "text/utf8.hpp"
#include "weight/drop_on_close.hpp"

namespace vardel::weight {

namespace asio = boost::asio;
namespace params = parameter_store::params;
using api_client::UnloadPacket;
using parameter_store::ParameterStore;

// ---- reports --------------------------------------------------------------------------------------------

UnloadReporter::UnloadReporter(FarmPort port, std::filesystem::path queue_folder, utils::Backoff backoff)
    : UnloadReporter(std::move(port), backoff) {
  store_ = std::make_shared<ReportStore>(std::move(queue_folder));
  for (auto& stored : store_->load())
    packets_.push_back(QueuedReport{.packet = std::move(stored.packet),
                                    .file = std::move(stored.file),
                                    .refusals = stored.refusals,
                                    .end_due = stored.end_due,
                                    .end_only = stored.end_only});
  const auto reports = std::count_if(packets_.begin(), packets_.end(), [](const auto& r) { return !r.end_only; });
  if (reports > 0) {
    LOG_INFO(kDetectionTarget, "{} unload report(s) queued before the restart will be sent again", reports);
  }
}

asio::awaitable<std::string> UnloadReporter::keep(const UnloadPacket& packet) {
  if (!store_) co_return std::string();
  std::string file = store_->next_name_end_due();
  // The unload in progress becomes its report in one rename: a cut leaves one or the other. When no
  // save of it got to disk there is nothing to replace (and whatever blocks its file may not block
  // a report's): the report is saved as any other.
  const bool open = open_saved_.has_value() && open_on_disk_;
  open_saved_.reset();
  open_on_disk_ = false;
  // (The task is made before the co_await: g++ 12 mishandles temporaries inside co_await expressions.)
  auto save_task = async::run_blocking([store = store_, file, packet, open] {
    return open ? store->close_open(file, packet) : store->save(file, packet);
  });
  auto saved = co_await std::move(save_task);
  if (!saved) {
    LOG_ERROR(kDetectionTarget, "Cannot keep the unload report in {} ({}); it is queued until the program ends",
              store_->folder().string(), saved.error().display());
    co_return std::string();
  }
  co_return file;
}

asio::awaitable<void> UnloadReporter::forget(const QueuedReport& report) {
  if (!store_ || report.file.empty()) co_return;
  auto remove_task = async::run_blocking([store = store_, file = report.file] { store->remove(file); });
  co_await std::move(remove_task);
}

asio::awaitable<void> UnloadReporter::set_aside(const QueuedReport& report, long status) {
  if (!store_ || report.file.empty()) {
    LOG_WARN(kDetectionTarget, "Queued unload packet refused with status {}; dropping it", status);
    co_return;
  }
  auto aside_task = async::run_blocking(
      [store = store_, file = report.file, refusals = report.refusals] { return store->refuse(file, refusals); });
  auto aside = co_await std::move(aside_task);
  if (aside && aside->counted) {
    LOG_WARN(kDetectionTarget, "Queued unload packet refused with status {}; set aside as {}", status,
             aside->path.string());
  } else if (aside) {
    LOG_WARN(kDetectionTarget,
             "Queued unload packet refused with status {}; set aside as {} (not counted: its last refusal was "
             "counted less than {} h ago)",
             status, aside->path.string(), kRefusalSpacing.count());
  } else {
    LOG_WARN(kDetectionTarget, "Queued unload packet refused with status {}; it stays in {} ({})", status,
             (store_->folder() / report.file).string(), aside.error().display());
  }
}

std::string debug_ok_text(std::string_view text) { return "Ok(" + utils::debug_quote(text) + ")"; }

asio::awaitable<void> UnloadReporter::save_open(UnloadPacket packet) {
  open_saved_ = packet;
  open_saved_at_ = std::chrono::steady_clock::now();
  auto save_task = async::run_blocking([store = store_, packet] { return store->save_open(packet); });
  auto saved = co_await std::move(save_task);
  if (saved) {
    open_on_disk_ = true;
  } else {
    // Saves come at most once a second: the logger counts a folder that keeps refusing them.
    LOG_ERROR(kDetectionTarget,
              "Cannot keep the unload in progress in {} ({}); it is lost if the program ends before it does",
              store_->folder().string(), saved.error().display());
  }
}

asio::awaitable<void> UnloadReporter::keep_open(std::optional<UnloadPacket> open) {
  if (!store_) co_return;
  if (!open) {
    if (open_saved_) {
      // Left Unloading without a report (an unload too small to report). Its file goes only if it
      // is its own: what stands there otherwise (a directory, an older run's record) is not.
      open_saved_.reset();
      if (!std::exchange(open_on_disk_, false)) co_return;
      auto remove_task = async::run_blocking([store = store_] { store->remove_open(); });
      co_await std::move(remove_task);
    }
    co_return;
  }
  if (open_saved_ &&
      (*open_saved_ == *open || std::chrono::steady_clock::now() - open_saved_at_ < kOpenUnloadSavePeriod)) {
    co_return;
  }
  co_await save_open(std::move(*open));
}

asio::awaitable<void> UnloadReporter::carry_out(FarmCall call) {
  if (auto* start = std::get_if<UnloadStartCall>(&call)) {
    // On disk before the service hears of it: an unload it was told of is never left without an end.
    if (store_) {
      UnloadPacket open = start->packet;
      open.end_weight = open.start_weight;
      open.end_date = open.start_date;
      open.total_weight = 0.0f;
      co_await save_open(std::move(open));
    }
    co_await notify_unload_start(start->packet);
  } else if (auto* report = std::get_if<UnloadReportCall>(&call)) {
    co_await report_unload(report->packet);
  } else {
    co_await notify_truck_alarm(std::get<TruckAlarmCall>(call));
  }
}

asio::awaitable<void> UnloadReporter::notify_unload_start(UnloadPacket packet) {
  auto sent = co_await port_.client.motherbin_notify_unload_start(std::move(packet), port_.limit);
  if (!sent) {
    LOG_ERROR(kDetectionTarget, "Failed to notify motherbin of unload start");
  }
}

asio::awaitable<void> UnloadReporter::report_unload(UnloadPacket packet) {
  // On disk before the first attempt: the answer may take the client's whole time-out, and a cut
  // meanwhile must not take the unload with it.
  std::string file = co_await keep(packet);
  // Named before the co_await: g++ 12 destroys a braced temporary in a co_await expression twice.
  QueuedReport report{.packet = std::move(packet),
                      .file = std::move(file),
                      .end_due = true,
                      .attempts = 0,
                      .queued = std::chrono::steady_clock::now()};
  co_await first_attempt(std::move(report));
}

asio::awaitable<void> UnloadReporter::first_attempt(QueuedReport report) {
  if (report.end_only) {
    // An earlier run's unload too small to report: the service is told it ended, once.
    auto ended = co_await port_.client.motherbin_notify_unload_end(report.packet, port_.limit);
    if (!ended) {
      LOG_ERROR(kDetectionTarget, "Failed to notify motherbin of unload end");
    }
    co_await forget(report);
    co_return;
  }
  ++report.attempts;
  auto logged = co_await port_.client.log_unload(report.packet, port_.limit);
  const bool taken = logged && logged->is_success();
  if (!logged) {
    LOG_WARN(kDetectionTarget, "Failed to log unload, queuing for later retransmission");
  } else if (!taken) {
    // Any 2xx is done (a 201 queued here would be recorded twice by the service).
    LOG_WARN(kDetectionTarget, "Failed to log unload, queuing for later retransmission");
    if (log::enabled(log::Level::Warn, kDetectionTarget)) {
      LOG_WARN(kDetectionTarget, "{}", debug_ok_text(logged->text()));
    }
  } else {
    // Removed at once: the service has it, and a cut before the end notice must not send it again.
    delivered();
    co_await forget(report);
  }
  if (report.end_due) {
    auto ended = co_await port_.client.motherbin_notify_unload_end(report.packet, port_.limit);
    if (!ended) {
      LOG_ERROR(kDetectionTarget, "Failed to notify motherbin of unload end");
    }
    report.end_due = false;
    if (!taken && store_ && !report.file.empty()) {
      // The notice went out: a later start only sends the report again.
      auto rename_task = async::run_blocking(
          [store = store_, file = report.file] { return store->set_aside(file, ReportStore::end_sent_name(file)); });
      if (auto renamed = co_await std::move(rename_task); renamed) {
        report.file = ReportStore::end_sent_name(report.file);
      }
    }
  }
  if (!taken) packets_.push_back(std::move(report));
}

asio::awaitable<void> UnloadReporter::notify_truck_alarm(TruckAlarmCall alarm) {
  LOG_INFO(kDetectionTarget,
           "Weight Target {} Reached! At Total Active Truck Weight {}, accumulated weight {}, current truck unload "
           "weight {}",
           alarm.alarm, alarm.total, alarm.accumulated, alarm.unload_weight);
  auto sent =
      co_await port_.client.frontend_raise_truck_alarm(fmt::format("Truck Alarm {} Reached", alarm.alarm), port_.limit);
  if (!sent) LOG_WARN(kDetectionTarget, "Failed to raise truck alarm {}", alarm.alarm);
}

void UnloadReporter::delivered() {
  for (QueuedReport& report : packets_) {
    report.failures = 0;
    report.due = {};
  }
  waiting_->normal();
}

namespace {

// An answer about the report itself, not about the service's state or the cart's access to it:
// sending the same report again in this run cannot help.
bool refuses_the_report(long status) {
  return status >= 400 && status < 500 && status != 401 && status != 403 && status != 404 && status != 408 &&
         status != 429;
}

// "250 ms", "4 s", "5 min", "1 h 2 min": a wait or a span as a reader takes it in (whole units).
std::string span_text(std::chrono::steady_clock::duration span) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(span).count();
  if (ms < 1000) return fmt::format("{} ms", ms);
  const auto s = ms / 1000;
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return s % 60 == 0 ? fmt::format("{} min", s / 60) : fmt::format("{} min {} s", s / 60, s % 60);
  return fmt::format("{} h {} min", s / 3600, s / 60 % 60);
}

// What is quoted of an answer's body in a line: enough to say why (a token expired, a route moved).
constexpr std::size_t kQuotedBodyBytes = 120;

}  // namespace

void UnloadReporter::waiting(const std::expected<api_client::HttpResponse, api_client::ApiError>& sent,
                             std::chrono::milliseconds wait) {
  // One condition per kind: its first occurrence in a row is written, its repeats (this report's next
  // tries, the other reports' tries) are counted until a report gets through (`delivered`).
  if (!sent) {
    LOG_WARN_REPEAT_KEY(*waiting_, "no answer", "no answer", kDetectionTarget,
                        "Queued unload packet not delivered: no answer ({}); next try in {}", sent.error().display(),
                        span_text(wait));
    return;
  }
  // The status, not the peer's reason phrase: that is the peer's own text, of any length.
  const std::string kind = std::to_string(sent->status);
  std::string why = kind;
  if (std::string body = sent->text(); !body.empty()) {
    if (body.size() > kQuotedBodyBytes || sent->body_cut) {
      body = utils::utf8_lossy(std::string_view(body).substr(0, kQuotedBodyBytes)) + "...";
    }
    why += ", body " + utils::debug_quote(body);
  }
  LOG_WARN_REPEAT_KEY(*waiting_, kind, kind, kDetectionTarget,
                      "Queued unload packet not delivered: status {}; next try in {}", why, span_text(wait));
}

asio::awaitable<void> UnloadReporter::retransmit_packets() {
  // Each report is taken from the front once and, unless it leaves, put at the back: after the round
  // the queue holds the same reports in the same order.
  const std::size_t n = packets_.size();
  for (std::size_t i = 0; i < n && !packets_.empty(); ++i) {
    QueuedReport report = std::move(packets_.front());
    packets_.pop_front();
    if (std::chrono::steady_clock::now() < report.due) {
      packets_.push_back(std::move(report));
      continue;
    }
    if (report.end_due) {
      // An unload that ended with an earlier run: attempted as at its end, with its end notice.
      co_await first_attempt(std::move(report));
      continue;
    }
    if (log::enabled(log::Level::Debug, kDetectionTarget)) {
      std::string queue = "[" + report.packet.debug();
      for (const auto& p : packets_) queue += ", " + p.packet.debug();
      LOG_DEBUG(kDetectionTarget, "packets: {}", queue + "]");
    }
    ++report.attempts;
    auto sent = co_await port_.client.log_unload(report.packet, port_.limit);
    const long status = sent ? sent->status : 0;
    if (sent && sent->is_success()) {
      LOG_DEBUG(kDetectionTarget, "Queued unload packet transmitted");
      delivered();  // first: the count of the failures it waited on, then its delivery
      if (report.queued == std::chrono::steady_clock::time_point{}) {
        LOG_INFO(kDetectionTarget,
                 "Queued unload packet delivered on attempt {} since the start (queued before the restart): {}",
                 report.attempts, report.packet.debug());
      } else {
        LOG_INFO(kDetectionTarget, "Queued unload packet delivered on attempt {}, {} after it was queued: {}",
                 report.attempts, span_text(std::chrono::steady_clock::now() - report.queued), report.packet.debug());
      }
      co_await forget(report);
    } else if (sent && refuses_the_report(status)) {
      co_await set_aside(report, status);
    } else {
      // No answer, or the service could not take it now (a proxy's 404 or 401 while it is away, a
      // stale token, a redirect): wait before trying this report again.
      const std::chrono::milliseconds wait = backoff_.delay(++report.failures);
      report.due = std::chrono::steady_clock::now() + wait;
      waiting(sent, wait);
      packets_.push_back(std::move(report));
    }
  }
}

// ---- the task --------------------------------------------------------------------------------------------

namespace {

WeightError store_error(parameter_store::ParameterStoreError e) { return WeightError::store(std::move(e)); }

constexpr auto kSettings = std::tuple{params::UNLOAD_FSM_CONFIDENCE_BLOCK, params::UNLOAD_FSM_THRESHOLD_CHANGE,
                                      params::UNLOAD_FSM_THRESHOLD_RESET,  params::UNLOAD_FSM_AUTO_ENABLED,
                                      params::UNLOAD_FSM_END_RATE,         params::UNLOAD_FSM_TIMEOUT,
                                      params::AUTO_GATE_CLOSE_FOR_WEIGHT,  params::GATE_RESIDUAL_WEIGHT_MAX};

asio::awaitable<void> carry_out_calls(WeightDetectionSupervisor* sup, UnloadReporter* reporter) {
  for (FarmCall& call : sup->take_calls()) co_await reporter->carry_out(std::move(call));
}

}  // namespace

asio::awaitable<std::expected<void, WeightError>> run_detection(WeightDetectionSupervisor supervisor,
                                                                UnloadReporter reporter, ParameterStore store) {
  using Result = std::expected<void, WeightError>;
  if (disable::returning_early("run_detection", kDetectionTarget)) co_return Result{};
  LOG_INFO(kDetectionTarget, "[ Weight Detection ]");

  auto settings = store.get_watch(kSettings);
  if (!settings) co_return std::unexpected(store_error(std::move(settings.error())));
  auto request = store.get_watch(params::UNLOAD_FSM_REQUEST);
  if (!request) co_return std::unexpected(store_error(std::move(request.error())));
  auto truck = store.get_watch(params::ACTIVE_TRUCK);
  if (!truck) co_return std::unexpected(store_error(std::move(truck.error())));
  auto gate = store.get_watch(params::GATE_POSITION);
  if (!gate) co_return std::unexpected(store_error(std::move(gate.error())));
  auto weight = store.get_watch(params::SMART_FILTER_WEIGHT);
  if (!weight) co_return std::unexpected(store_error(std::move(weight.error())));
  // The weight processor's own requests: a re-initialisation that follows one is a tare or a
  // calibration, not the weighing's return after its cells were offline (whatever their values: the
  // processor writes false back at once, so a write is what tells).
  auto weighing_requests =
      store.get_watch(parameter_store::Each{params::WEIGHT_FSM_REQUEST_TARE, params::WEIGHT_FSM_REQUEST_CALIBRATE});
  if (!weighing_requests) co_return std::unexpected(store_error(std::move(weighing_requests.error())));
  DropOnClose settings_source(*settings);
  DropOnClose request_source(*request);
  DropOnClose truck_source(*truck);
  DropOnClose gate_source(*gate);
  DropOnClose weight_source(*weight);
  DropOnClose weighing_request_source(*weighing_requests);
  bool weighing_requests_seen = false;  // the first value is the flags as they stand

  std::optional<utils::WeightProcessorState> previous_state;
  std::optional<std::tuple<std::vector<float>, float>> scale;
  WeightDetectionSupervisor& sup = supervisor;
  for (;;) {
    if (settings_source.closed() && request_source.closed() && truck_source.closed() && gate_source.closed() &&
        weight_source.closed()) {
      co_return std::unexpected(WeightError::recv(async::RecvError::closed()));
    }
    auto ready = co_await async::select(async::SelectPolicy::RandomStart, settings_source, request_source, truck_source,
                                        gate_source, weight_source, weighing_request_source);
    // A watcher that has just ended brings no value and makes no pass (`continue` below).
    switch (ready.index()) {
      case 0: {
        auto& value = std::get<0>(ready);
        if (!value) continue;
        auto& [block, change, reset_at, enabled, rate, timeout_ms, gate_close, residual] = *value;
        sup.update_cached_stored_parameters(block, change, reset_at, enabled, rate, timeout_ms, gate_close,
                                            std::move(residual));
        break;
      }
      case 1: {
        auto& value = std::get<1>(ready);
        if (!value) continue;
        LOG_DEBUG(kDetectionTarget, "handling user requests");
        sup.handle_user_request(*value);
        if (*value != utils::UserRequest::None) {
          if (auto w = co_await store.set(params::UNLOAD_FSM_REQUEST, utils::UserRequest::None); !w) {
            co_return std::unexpected(store_error(std::move(w.error())));
          }
        }
        break;
      }
      case 2: {
        auto& value = std::get<2>(ready);
        if (!value) continue;
        sup.on_active_truck(std::move(*value));
        break;
      }
      case 3: {
        auto& value = std::get<3>(ready);
        if (!value) continue;
        sup.gate_position = std::move(*value);
        break;
      }
      case 5: {
        // Not a pass of its own: nothing the detection publishes changes with it.
        if (std::get<5>(ready) && std::exchange(weighing_requests_seen, true)) sup.on_weighing_request();
        continue;
      }
      default: {
        auto& value = std::get<4>(ready);
        if (!value) continue;
        LOG_TRACE(kDetectionTarget, "running weight calculations");
        sup.filtered_weight = *value;
        auto read = co_await store.get(std::tuple{params::WEIGHT_FSM_STATE, params::SMART_FILTER_CONFIDENCE,
                                                  params::WEIGHT_CART, params::UNLOAD_RATE});
        if (!read) co_return std::unexpected(store_error(std::move(read.error())));
        std::tie(sup.weight_fsm_state, sup.smart_filter_confidence, sup.weight_cart, sup.unload_rate) = *read;
        const bool initializing = previous_state != sup.weight_fsm_state &&
                                  sup.weight_fsm_state == utils::WeightProcessorState::SmartFilterConfigured;
        previous_state = sup.weight_fsm_state;
        if (initializing) {
          // The weighing's scale at each initialisation: one that changed since the last was a tare or
          // a calibration, whatever else happened meanwhile.
          // A scale it cannot read (never written, not decodable) counts as changed.
          auto read_scale = co_await store.get(std::tuple{params::LOADCELLS_OFFSET, params::WEIGHT_CALIBRATION_FACTOR});
          std::optional<std::tuple<std::vector<float>, float>> now_scale;
          if (read_scale) now_scale = std::move(*read_scale);
          sup.scale_changed = !scale || !now_scale || *scale != *now_scale;
          scale = std::move(now_scale);
        }
        sup.step(MonoClock::now(), initializing, std::chrono::system_clock::now());
        co_await carry_out_calls(&sup, &reporter);
        break;
      }
    }
    sup.process_detection_controls(std::chrono::system_clock::now());
    co_await carry_out_calls(&sup, &reporter);
    const auto& alarms = sup.truck_alarm_raised;
    if (auto w = co_await store.set(
            std::tuple{params::UNLOAD_FSM_STATE, params::WEIGHT_CHANGE, params::UNLOAD_WEIGHT,
                       params::TRUCK_ALARM_1_RAISED, params::TRUCK_ALARM_2_RAISED, params::TRUCK_ALARM_3_RAISED,
                       params::TRUCK_ALARM_4_RAISED, params::GATE_CLOSE_OVERRIDE_DUTY},
            {sup.state_machine.detection_state(), sup.weight_change, sup.unload_weight, alarms[0], alarms[1], alarms[2],
             alarms[3], sup.gate_close_override_duty});
        !w) {
      co_return std::unexpected(store_error(std::move(w.error())));
    }
    co_await reporter.keep_open(sup.open_unload());
    co_await reporter.retransmit_packets();
  }
}

}  // namespace vardel::weight
