#pragma once

// The detection task and what it tells the farm-management service.
//
// FarmPort: where the reporter sends its four calls (unload start, unload report, unload end, truck
// alarm): the FarmManagementClient's own operations (api_client/farm_management.hpp), each whole
// exchange bounded by the port's limit (5 s by default), so a service that accepts and never answers
// cannot hold the detection (and the gate duty) up. Only a preview of an answer's body is read.
//
// UnloadReporter: carries out the calls a detection pass made, keeps unload reports that did not get
// through in a queue (on disk too when given a folder: report_store.hpp) and sends each again when
// its back-off has run out (checked once per pass; a report that is not due costs the pass nothing).
// While reports wait it says why: each kind of failure (a status, or no answer) at WARN the first
// time, with the next try, its repeats counted until a report gets through; a report delivered after
// waiting is said at INFO.
//
// run_detection: watches the settings, the user's requests, the active truck, the gate positions and
// the filtered weight; every value is one pass of the detection core (detection_core.hpp), then the
// controls, one write of the outputs and the resend round.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api_client/farm_management.hpp"
#include "parameter_store/parameter_store.hpp"
#include "reloadable_log/repeat.hpp"
#include "timing/backoff.hpp"
#include "weight/detection_core.hpp"
#include "weight/error.hpp"
#include "weight/report_store.hpp"

namespace vardel::weight {

// The limit of each call the reporter makes: a pass that waits on the service holds the gate duty.
inline constexpr std::chrono::milliseconds kFarmCallTimeout{5000};

// The farm-management client and the limit of each call made through it (a copy shares the client's
// connection pool).
struct FarmPort {
  api_client::FarmManagementClient client;
  std::chrono::milliseconds limit = kFarmCallTimeout;
};

// An unload report waiting for its next attempt.
struct QueuedReport {
  api_client::UnloadPacket packet;
  std::string file;                                // its file in the report store; empty: in memory only
  std::uint32_t failures = 0;                      // resends in a row that did not get through
  std::uint32_t refusals = 0;                      // times the service refused it (set aside, offered again)
  std::chrono::steady_clock::time_point due{};     // no resend before this instant
  bool end_due = false;                            // its unload end notice follows its next attempt
  bool end_only = false;                           // no report (too small): only that notice is due
  std::uint32_t attempts = 0;                      // sends in this run, the first one included
  std::chrono::steady_clock::time_point queued{};  // when this run queued it; none: an earlier run did
};

// The unload in progress is saved again at most this often while it runs (and only when it moved).
inline constexpr std::chrono::seconds kOpenUnloadSavePeriod{1};

class UnloadReporter {
 public:
  explicit UnloadReporter(FarmPort port, utils::Backoff backoff = {})
      : port_(std::move(port)), backoff_(backoff), waiting_(std::make_shared<log::RepeatedLine>()) {}
  // Keeps the queue in `queue_folder` as well: what an earlier run queued there is queued again now
  // (due at once), in its order.
  UnloadReporter(FarmPort port, std::filesystem::path queue_folder, utils::Backoff backoff = {});

  // One call made by a pass. Failures are logged; unload reports that did not get through are queued,
  // due at once (the resend round of the same pass tries them once more).
  boost::asio::awaitable<void> carry_out(FarmCall call);
  // One more try of every queued report that is due, in queue order; the others keep their place.
  // A report leaves the queue on a 2xx, or on a 4xx about the report (not 401, 403, 404, 408 or
  // 429: sending it again cannot help in this run; WARN, and its file is set aside, offered again at
  // the next start up to kMostRefusals refusals counted at most one an hour). No answer, a 3xx, one
  // of those five or a 5xx: the report waits out its back-off (1 s doubling to 5 min) before its
  // next attempt, and the first such answer of a kind in a row is said at WARN ("Queued unload packet
  // not delivered: ..."), the others counted. A 2xx to any report makes every queued report due
  // again (the service takes reports again, so no report waits out a back-off grown while it was
  // away) and ends those counts; each report delivered here is said once at INFO.
  boost::asio::awaitable<void> retransmit_packets();

  // The unload in progress after a pass (WeightDetectionSupervisor::open_unload), kept in the store
  // so that it outlives the program: saved when it starts, again at most once per
  // kOpenUnloadSavePeriod while it moves, and removed when it ends without a report. An unload that
  // an earlier run left there is queued as its report at the start (report_store.hpp).
  boost::asio::awaitable<void> keep_open(std::optional<api_client::UnloadPacket> open);

  const std::deque<QueuedReport>& packets() const noexcept { return packets_; }

 private:
  // The unload report's first attempt, then (when due) the unload end notice; queued unless delivered.
  boost::asio::awaitable<void> first_attempt(QueuedReport report);
  boost::asio::awaitable<void> save_open(api_client::UnloadPacket packet);
  boost::asio::awaitable<void> notify_unload_start(api_client::UnloadPacket packet);
  boost::asio::awaitable<void> report_unload(api_client::UnloadPacket packet);
  boost::asio::awaitable<void> notify_truck_alarm(TruckAlarmCall alarm);

  void delivered();
  // A queued report's resend did not get through and waits `wait` now: said at WARN, a kind's repeats
  // counted.
  void waiting(const std::expected<api_client::HttpResponse, api_client::ApiError>& sent,
               std::chrono::milliseconds wait);
  // Writes a report to the store (when there is one) before its first attempt, in place of the
  // unload in progress when that is on disk (else as a report of its own); its file, or empty when it could not be kept (said at ERROR: it is then held
  // in memory only).
  boost::asio::awaitable<std::string> keep(const api_client::UnloadPacket& packet);
  // The report has left the queue: its file goes too.
  boost::asio::awaitable<void> forget(const QueuedReport& report);
  // The service refused the report: it leaves the queue, and its file is kept aside.
  boost::asio::awaitable<void> set_aside(const QueuedReport& report, long status);

  FarmPort port_;
  utils::Backoff backoff_;
  std::deque<QueuedReport> packets_;
  std::shared_ptr<ReportStore> store_;
  // The unload in progress as last saved, and when; whether a save of it ever got to disk.
  std::optional<api_client::UnloadPacket> open_saved_;
  std::chrono::steady_clock::time_point open_saved_at_{};
  bool open_on_disk_ = false;
  // Why queued reports wait, keyed by the kind of failure (the status, or "no answer"): a service
  // that refuses or is away for hours is named when it starts, and again once a report got through.
  std::shared_ptr<log::RepeatedLine> waiting_;
};

// The task body: owns the supervisor and the reporter. Ends only on a store failure (or when every
// watcher has ended: WeightError's receive error); success when DISABLE names run_detection.
boost::asio::awaitable<std::expected<void, WeightError>> run_detection(WeightDetectionSupervisor supervisor,
                                                                       UnloadReporter reporter,
                                                                       parameter_store::ParameterStore store);

// "Ok(\"body\")": the debug form of a body read as text.
std::string debug_ok_text(std::string_view text);

}  // namespace vardel::weight
