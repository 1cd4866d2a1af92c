// rigbridge: the controller program. Connects to the parameter store, opens the SPI link to the
// MCU and runs the machine link, the weight processor, the load and unload detection, the active
// faults and the system sensors as one joined group until one of them fails.

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "api_client/farm_management.hpp"
#include "mcu_comm/socket_spi.hpp"
#include "parameter_store/parameter_store.hpp"
#include "rigbridge/configuration.hpp"
#include "rigbridge/faults.hpp"
#include "rigbridge/main_mcu_comm/main_mcu_comm.hpp"
#include "rigbridge/sys_sensors.hpp"
#include "shell/program.hpp"
#include "errors/io_error.hpp"
#include "weight/detection.hpp"
#include "weight/processor.hpp"

namespace {

namespace asio = boost::asio;
namespace shell = vardel::shell;
using vardel::parameter_store::ParameterStore;
using vardel::parameter_store::WatcherData;
using vardel::rigbridge::Configuration;

constexpr const char* kRedisUrl = "redis://localhost";
constexpr const char* kFarmManagementUrl = "http://localhost:7650";
// The unload reports waiting to be sent again (kept across restarts and power cuts).
constexpr const char* kUnloadReportFolder = "/var/lib/ostrand/unload_reports";

// What the connect step sets up for the members.
struct Connected {
  ParameterStore store;
  // The watcher loop's and the heartbeat's own handles (copies share the connection). They live in
  // the context because the two loops are member coroutines of their handle.
  ParameterStore watcher_store;
  ParameterStore heartbeat_store;
  std::shared_ptr<WatcherData> watcher_data;
  std::shared_ptr<std::unique_ptr<vardel::mcu_comm::Spi>> spi;
};

asio::awaitable<std::expected<Connected, shell::Error>> connect_store(const Configuration& config) {
  auto store = co_await ParameterStore::from_url(kRedisUrl);
  if (!store) {
    co_return std::unexpected(shell::Error::from(std::move(store.error()))
                                  .context("Unable to initialize connection with Redis... is the container running?"));
  }
  auto data = co_await store->start_watching();
  if (!data) co_return std::unexpected(shell::Error::from(std::move(data.error())));
  // Only now the device: a missing Redis is reported before any SPI problem.
  auto spi = vardel::mcu_comm::open_spi_device(*config.spi_device_path, config.spi_speed_hz);
  if (!spi) co_return std::unexpected(shell::Error(vardel::utils::IoError::from_os(spi.error()).display()));
  co_return Connected{*store, store->clone(), store->clone(), std::make_shared<WatcherData>(std::move(*data)),
                      std::make_shared<std::unique_ptr<vardel::mcu_comm::Spi>>(std::move(*spi))};
}

void add_members(shell::Members& members, const Configuration& config, Connected& connected) {
  const ParameterStore& store = connected.store;
  auto farm = std::make_shared<const vardel::api_client::FarmManagementClient>(kFarmManagementUrl);
  vardel::weight::WeightDetectionSupervisor detection(vardel::weight::MonoClock::now(),
                                                      std::chrono::system_clock::now());
  vardel::weight::UnloadReporter reporter(vardel::weight::FarmPort{.client = *farm}, kUnloadReportFolder);

  members.add("run_watchers", connected.watcher_store.run_watchers(std::move(*connected.watcher_data),
                                                                   vardel::parameter_store::lookup_parameter));
  members.add("run_heartbeat", connected.heartbeat_store.run_heartbeat());
  members.add("run_mcu_comm", vardel::rigbridge::main_mcu_comm::run_mcu_comm(
                                  std::move(*connected.spi), VARDEL_VERSION, store, farm, config.spi_buffer_hz.value,
                                  config.spi_realtime_us, config.spi_sleep_us, config.spi_ack_timeout_us));
  members.add("run_processor", vardel::weight::run_processor(vardel::weight::WeightProcessorSupervisor{}, store));
  members.add("run_detection", vardel::weight::run_detection(std::move(detection), std::move(reporter), store));
  members.add("active_faults", vardel::rigbridge::faults::active_faults(*config.cert_folder, store));
  members.add("set_sys_params", vardel::rigbridge::sys_sensors::set_sys_params(store));
}

}  // namespace

int main() {
  return shell::run(shell::Program<Configuration, Connected>{
      .info = {.target = "rigbridge", .banner = "Tarny vardel SPI {}"},
      .connect = connect_store,
      .members = add_members,
  });
}
