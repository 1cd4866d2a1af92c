#pragma once

// The service in this test (or benchmark) process on a free loopback port, its loop on a thread of its own; the
// test reaches the service on that loop (on_loop) and uses curl, run as a child, as the client.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "hostwarden/hostwarden.hpp"
#include "testing/process_runner.hpp"
#include "testing/temp_dir.hpp"

namespace vardel::hostwarden::testing {

class InProcessService {
 public:
  InProcessService() = default;
  InProcessService(const InProcessService&) = delete;
  InProcessService& operator=(const InProcessService&) = delete;
  ~InProcessService() { stop(); }

  // Starts main_main; `install` fills in handlers (on the loop, before the listener is bound).
  void start(std::function<void(Service&)> install = {}, ServerLimits limits = {}, Configuration configuration = {}) {
    std::filesystem::create_directories(dir_.path() / "hwd_assets");
    ServiceOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.static_folder = dir_.path() / "hwd_assets";
    options.limits = limits;
    options.memory_check = memory_check_;
    std::promise<std::uint16_t> listening;
    auto listening_future = listening.get_future();
    options.on_listening = [this, &listening](Service& service, std::uint16_t port) {
      service_ = &service;
      listening.set_value(port);
    };
    options.install = std::move(install);
    boost::asio::co_spawn(io_, main_main(std::move(configuration), std::move(options)),
                          [this](std::exception_ptr e, std::expected<void, MainError> result) {
                            failed_ = e != nullptr || !result;
                            finished_ = true;
                          });
    thread_ = std::thread([this] { io_.run(); });
    if (listening_future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      throw std::runtime_error("the service did not start listening");
    }
    port_ = listening_future.get();
  }

  // Before start: what runs in place of the check of free heap after a release (on the loop).
  void on_memory_check(std::function<void()> check) { memory_check_ = std::move(check); }

  // Shuts the service down (internal signal) and waits for its loop to end.
  void stop() {
    if (!thread_.joinable()) return;
    boost::asio::post(io_, [this] {
      if (service_ != nullptr && !finished_) service_->shutdown();
    });
    thread_.join();
  }

  // Runs fn on the service's loop and returns its result.
  template <class Fn>
  auto on_loop(Fn fn) -> decltype(fn()) {
    using R = decltype(fn());
    std::promise<R> done;
    auto future = done.get_future();
    boost::asio::post(io_, [&] {
      if constexpr (std::is_void_v<R>) {
        fn();
        done.set_value();
      } else {
        done.set_value(fn());
      }
    });
    return future.get();
  }

  Service& service() { return *service_; }
  boost::asio::io_context& io() { return io_; }
  std::uint16_t port() const { return port_; }
  bool finished() const { return finished_; }
  bool failed() const { return failed_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path assets() const { return dir_.path() / "hwd_assets"; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }

  // curl -N on a path: the running client, its output read while it runs.
  std::unique_ptr<vardel::testing::RunningProcess> stream(const std::string& path,
                                                          std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-s", "-N", "--max-time", "120"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url(path));
    return vardel::testing::start_process("/usr/bin/curl", {.args = args});
  }

 private:
  vardel::testing::TempDir dir_{"hostwarden-in-process"};
  boost::asio::io_context io_{1};
  std::thread thread_;
  Service* service_ = nullptr;
  std::uint16_t port_ = 0;
  std::function<void()> memory_check_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> failed_{false};
};

// Waits for a condition with a generous bound.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// Counts non-overlapping occurrences.
inline std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
  return count;
}

}  // namespace vardel::hostwarden::testing
