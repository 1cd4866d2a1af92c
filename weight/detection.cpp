#include "weight/detection.hpp"

#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "api_client/service_client.hpp"
#include "async/blocking_pool.hpp"
#include "async/select.hpp"
#include "disable/disable.hpp"
#include "reloadable_log/log.hpp"
#include "text/utf8.hpp"
#include "weight/drop_on_close.hpp"

// g++ 12 at -O2 wrongly pairs the delete of Asio's awaitable frames with another allocation function
// once these coroutines are inlined into a caller's frame (a false positive; fixed in g++ 13).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vardel::weight {

namespace asio = boost::asio;
namespace params = parameter_store::params;
using api_client::UnloadPacket;
using parameter_store::ParameterStore;

// ---- the production port --------------------------------------------------------------------------------

asio::awaitable<FarmPort::Result> FarmManagementPort::post(std::string path, std::string body) {
  std::vector<api_client::Header> headers;
  api_client::detail::add_json_headers(headers);
  auto request = api_client::detail::make_request("POST", client_.base_url() + path, std::move(headers),
                                                  std::move(body), timeout_);
  request.preview_only = true;  // the answer is at most quoted
  co_return co_await api_client::detail::send_raw(client_.http(), std::move(request));
}

asio::awaitable<FarmPort::Result> FarmManagementPort::unload_start(UnloadPacket packet) {
  return post("/api/farm-management/motherbin/unload-start", packet.to_json());
}
asio::awaitable<FarmPort::Result> FarmManagementPort::log_unload(UnloadPacket packet) {
  return post("/api/transactions/unload/log-detection", packet.to_json());
}
asio::awaitable<FarmPort::Result> FarmManagementPort::unload_end(UnloadPacket packet) {
  return post("/api/farm-management/motherbin/unload-end", packet.to_json());
}
asio::awaitable<FarmPort::Result> FarmManagementPort::raise_truck_alarm(std::string message) {
  return post("/api/farm-management/truck/alarm/raise", api_client::AlarmPacket{std::move(message)}.to_json());
}

// ---- reports --------------------------------------------------------------------------------------------

UnloadReporter::UnloadReporter(std::shared_ptr<FarmPort> port, std::filesystem::path queue_folder,
                               utils::Backoff backoff)
    : UnloadReporter(std::move(port), backoff) {
  store_ = std::make_shared<ReportStore>(std::move(queue_folder));
  for (auto& stored : store_->load())
    packets_.push_back(
        QueuedReport{.packet = std::move(stored.packet), .file = std::move(stored.file), .refusals = stored.refusals});
  if (!packets_.empty()) {
    LOG_INFO(kDetectionTarget, "{} unload report(s) queued before the restart will be sent again", packets_.size());
  }
}

asio::awaitable<std::string> UnloadReporter::keep(const UnloadPacket& packet) {
  if (!store_) co_return std::string();
  std::string file = store_->next_name();
  // (The task is made before the co_await: g++ 12 mishandles temporaries inside co_await expressions.)
  auto save_task = async::run_blocking([store = store_, file, packet] { return store->save(file, packet); });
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

asio::awaitable<void> UnloadReporter::carry_out(FarmCall call) {
  if (auto* start = std::get_if<UnloadStartCall>(&call)) {
    co_await notify_unload_start(start->packet);
  } else if (auto* report = std::get_if<UnloadReportCall>(&call)) {
    co_await report_unload(report->packet);
  } else {
    co_await notify_truck_alarm(std::get<TruckAlarmCall>(call));
  }
}

asio::awaitable<void> UnloadReporter::notify_unload_start(UnloadPacket packet) {
  auto sent = co_await port_->unload_start(std::move(packet));
  if (!sent) {
    LOG_ERROR(kDetectionTarget, "Failed to notify motherbin of unload start");
  }
}

asio::awaitable<void> UnloadReporter::report_unload(UnloadPacket packet) {
  // On disk before the first attempt: the answer may take the client's whole time-out, and a cut
  // meanwhile must not take the unload with it.
  std::string file = co_await keep(packet);
  QueuedReport report{.packet = packet, .file = std::move(file)};
  auto logged = co_await port_->log_unload(packet);
  if (!logged) {
    LOG_WARN(kDetectionTarget, "Failed to log unload, queuing for later retransmission");
    packets_.push_back(std::move(report));
  } else if (!logged->is_success()) {
    // Any 2xx is done (a 201 queued here would be recorded twice by the service).
    LOG_WARN(kDetectionTarget, "Failed to log unload, queuing for later retransmission");
    if (log::enabled(log::Level::Warn, kDetectionTarget)) {
      LOG_WARN(kDetectionTarget, "{}", debug_ok_text(logged->text()));
    }
    packets_.push_back(std::move(report));
  } else {
    delivered();
    co_await forget(report);
  }
  auto ended = co_await port_->unload_end(std::move(packet));
  if (!ended) {
    LOG_ERROR(kDetectionTarget, "Failed to notify motherbin of unload end");
  }
}

asio::awaitable<void> UnloadReporter::notify_truck_alarm(TruckAlarmCall alarm) {
  LOG_INFO(kDetectionTarget,
           "Weight Target {} Reached! At Total Active Truck Weight {}, accumulated weight {}, current truck unload "
           "weight {}",
           alarm.alarm, alarm.total, alarm.accumulated, alarm.unload_weight);
  auto sent = co_await port_->raise_truck_alarm(fmt::format("Truck Alarm {} Reached", alarm.alarm));
  if (!sent) LOG_WARN(kDetectionTarget, "Failed to raise truck alarm {}", alarm.alarm);
}

void UnloadReporter::delivered() {
  for (QueuedReport& report : packets_) {
    report.failures = 0;
    report.due = {};
  }
}

namespace {

// An answer about the report itself, not about the service's state or the cart's access to it:
// sending the same report again in this run cannot help.
bool refuses_the_report(long status) {
  return status >= 400 && status < 500 && status != 401 && status != 403 && status != 404 && status != 408 &&
         status != 429;
}

}  // namespace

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
    if (log::enabled(log::Level::Debug, kDetectionTarget)) {
      std::string queue = "[" + report.packet.debug();
      for (const auto& p : packets_) queue += ", " + p.packet.debug();
      LOG_DEBUG(kDetectionTarget, "packets: {}", queue + "]");
    }
    auto sent = co_await port_->log_unload(report.packet);
    const long status = sent ? sent->status : 0;
    if (sent && sent->is_success()) {
      LOG_DEBUG(kDetectionTarget, "Queued unload packet transmitted");
      delivered();
      co_await forget(report);
    } else if (sent && refuses_the_report(status)) {
      co_await set_aside(report, status);
    } else {
      // No answer, or the service could not take it now (a proxy's 404 or 401 while it is away, a
      // stale token, a redirect): wait before trying this report again.
      report.due = std::chrono::steady_clock::now() + backoff_.delay(++report.failures);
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
  DropOnClose settings_source(*settings);
  DropOnClose request_source(*request);
  DropOnClose truck_source(*truck);
  DropOnClose gate_source(*gate);
  DropOnClose weight_source(*weight);

  std::optional<utils::WeightProcessorState> previous_state;
  WeightDetectionSupervisor& sup = supervisor;
  for (;;) {
    if (settings_source.closed() && request_source.closed() && truck_source.closed() && gate_source.closed() &&
        weight_source.closed()) {
      co_return std::unexpected(WeightError::recv(async::RecvError::closed()));
    }
    auto ready = co_await async::select(async::SelectPolicy::RandomStart, settings_source, request_source, truck_source,
                                        gate_source, weight_source);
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
    co_await reporter.retransmit_packets();
  }
}

}  // namespace vardel::weight
