#pragma once

// The detection task and what it tells the farm-management service.
//
// FarmPort: the four calls (unload start, unload report, unload end, truck alarm). The production port
// wraps the FarmManagementClient and bounds each whole exchange (5 s by default), so a service that
// accepts and never answers cannot hold the detection (and the gate duty) up.
//
// UnloadReporter: carries out the calls a detection pass made, keeps unload reports that did not get
// through in an in-memory queue and sends them again once per pass.
//
// run_detection: watches the settings, the user's requests, the active truck, the gate positions and
// the filtered weight; every value is one pass of the detection core (detection_core.hpp), then the
// controls, one write of the outputs and the resend round.

#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api_client/farm_management.hpp"
#include "parameter_store/parameter_store.hpp"
#include "weight/detection_core.hpp"
#include "weight/error.hpp"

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

class UnloadReporter {
 public:
  explicit UnloadReporter(std::shared_ptr<FarmPort> port) : port_(std::move(port)) {}

  // One call made by a pass. Failures are logged; unload reports that did not get through are queued.
  boost::asio::awaitable<void> carry_out(FarmCall call);
  // One more try of every report queued now, in queue order. A report leaves the queue on a 2xx, or
  // on a 4xx other than 408 and 429 (sending it again cannot help: WARN); otherwise it goes to the back.
  boost::asio::awaitable<void> retransmit_packets();

  const std::deque<api_client::UnloadPacket>& packets() const noexcept { return packets_; }

 private:
  boost::asio::awaitable<void> notify_unload_start(api_client::UnloadPacket packet);
  boost::asio::awaitable<void> report_unload(api_client::UnloadPacket packet);
  boost::asio::awaitable<void> notify_truck_alarm(TruckAlarmCall alarm);

  std::shared_ptr<FarmPort> port_;
  std::deque<api_client::UnloadPacket> packets_;
};

// The task body: owns the supervisor and the reporter. Ends only on a store failure (or when every
// watcher has ended: WeightError's receive error); success when DISABLE names run_detection.
boost::asio::awaitable<std::expected<void, WeightError>> run_detection(WeightDetectionSupervisor supervisor,
                                                                       UnloadReporter reporter,
                                                                       parameter_store::ParameterStore store);

// "Ok(\"body\")": the debug form of a body read as text.
std::string debug_ok_text(std::string_view text);

}  // namespace vardel::weight
