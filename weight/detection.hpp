#pragma once

// The detection task and what it tells the farm-management service.
//
// FarmPort: the four calls (unload start, unload report, unload end, truck alarm). The production port
// wraps the FarmManagementClient and bounds each whole exchange (5 s by default), so a service that
// accepts and never answers cannot hold the detection (and the gate duty) up.
//
// UnloadReporter: carries out the calls a detection pass made, keeps unload reports that did not get
// through in a queue (on disk too when given a folder: report_store.hpp) and sends each again when
// its back-off has run out (checked once per pass; a report that is not due costs the pass nothing).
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

inline constexpr std::chrono::milliseconds kFarmCallTimeout{5000};

class FarmPort {
 public:
  using Result = std::expected<api_client::HttpResponse, api_client::ApiError>;
  virtual ~FarmPort() = default;
  virtual boost::asio::awaitable<Result> unload_start(api_client::UnloadPacket packet) = 0;
  virtual boost::asio::awaitable<Result> log_unload(api_client::UnloadPacket packet) = 0;
  virtual boost::asio::awaitable<Result> unload_end(api_client::UnloadPacket packet) = 0;
  virtual boost::asio::awaitable<Result> raise_truck_alarm(std::string message) = 0;
};

class FarmManagementPort final : public FarmPort {
 public:
  explicit FarmManagementPort(api_client::FarmManagementClient client,
                              std::chrono::milliseconds timeout = kFarmCallTimeout)
      : client_(std::move(client)), timeout_(timeout) {}
  boost::asio::awaitable<Result> unload_start(api_client::UnloadPacket packet) override;
  boost::asio::awaitable<Result> log_unload(api_client::UnloadPacket packet) override;
  boost::asio::awaitable<Result> unload_end(api_client::UnloadPacket packet) override;
  boost::asio::awaitable<Result> raise_truck_alarm(std::string message) override;

 private:
  boost::asio::awaitable<Result> post(std::string path, std::string body);
  api_client::FarmManagementClient client_;
  std::chrono::milliseconds timeout_;
};

// An unload report waiting for its next attempt.
struct QueuedReport {
  api_client::UnloadPacket packet;
  std::string file;                              // its file in the report store; empty: in memory only
  std::uint32_t failures = 0;                    // resends in a row that did not get through
  std::uint32_t refusals = 0;                    // times the service refused it (set aside, offered again)
  std::chrono::steady_clock::time_point due{};  // no resend before this instant
};

class UnloadReporter {
 public:
  explicit UnloadReporter(std::shared_ptr<FarmPort> port, utils::Backoff backoff = {})
      : port_(std::move(port)), backoff_(backoff) {}
  // Keeps the queue in `queue_folder` as well: what an earlier run queued there is queued again now
  // (due at once), in its order.
  UnloadReporter(std::shared_ptr<FarmPort> port, std::filesystem::path queue_folder, utils::Backoff backoff = {});

  // One call made by a pass. Failures are logged; unload reports that did not get through are queued,
  // due at once (the resend round of the same pass tries them once more).
  boost::asio::awaitable<void> carry_out(FarmCall call);
  // One more try of every queued report that is due, in queue order; the others keep their place.
  // A report leaves the queue on a 2xx, or on a 4xx about the report (not 401, 403, 404, 408 or
  // 429: sending it again cannot help in this run; WARN, and its file is set aside, offered again at
  // the next start up to kMostRefusals refusals counted at most one an hour). No answer, a 3xx, one
  // of those five or a 5xx: the report waits out its back-off (1 s doubling to 5 min) before its
  // next attempt. A 2xx to any report makes every queued report due again: the
  // service takes reports again, so no report waits out a back-off grown while it was away.
  boost::asio::awaitable<void> retransmit_packets();

  const std::deque<QueuedReport>& packets() const noexcept { return packets_; }

 private:
  boost::asio::awaitable<void> notify_unload_start(api_client::UnloadPacket packet);
  boost::asio::awaitable<void> report_unload(api_client::UnloadPacket packet);
  boost::asio::awaitable<void> notify_truck_alarm(TruckAlarmCall alarm);

  void delivered();
  // Writes a report to the store (when there is one) before its first attempt; its file, or empty
  // when it could not be kept (said at ERROR: it is then held in memory only).
  boost::asio::awaitable<std::string> keep(const api_client::UnloadPacket& packet);
  // The report has left the queue: its file goes too.
  boost::asio::awaitable<void> forget(const QueuedReport& report);
  // The service refused the report: it leaves the queue, and its file is kept aside.
  boost::asio::awaitable<void> set_aside(const QueuedReport& report, long status);

  std::shared_ptr<FarmPort> port_;
  utils::Backoff backoff_;
  std::deque<QueuedReport> packets_;
  std::shared_ptr<ReportStore> store_;
};

// The task body: owns the supervisor and the reporter. Ends only on a store failure (or when every
// watcher has ended: WeightError's receive error); success when DISABLE names run_detection.
boost::asio::awaitable<std::expected<void, WeightError>> run_detection(WeightDetectionSupervisor supervisor,
                                                                       UnloadReporter reporter,
                                                                       parameter_store::ParameterStore store);

// "Ok(\"body\")": the debug form of a body read as text.
std::string debug_ok_text(std::string_view text);

}  // namespace vardel::weight
