#pragma once

// The board hostwarden's program tests start from: a Sandbox with empty folders over
// /var/log/ostrand and /etc/hostapd (a hotspot's hostapd.conf in it), a work folder holding the
// front end's hwd_assets, folders for ostrand_home and TMPDIR, and the service, stopped with
// SIGTERM when the board goes. A test's own board derives from it and adds its clients:
//
//   struct Board : vardel::hostwarden::testing::ServiceBoard {
//     Board() : ServiceBoard("hostwarden-work") { install("vardel_A", "1.0.0", "exit 0\n", "exit 0\n"); }
//     void start() { start_service({.env = home_env()}); }
//   };

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"
#include "testing/update_archive.hpp"

namespace vardel::hostwarden::testing {

inline constexpr std::string_view kHotspotConf = "interface=wlan0\nssid=cart-42\n";

struct ServiceBoard {
  vardel::testing::Sandbox box;
  std::filesystem::path logs = box.mount_empty("/var/log/ostrand");  // its host-side folder
  std::filesystem::path hostapd = box.mount_empty("/etc/hostapd");
  vardel::testing::TempDir work;
  vardel::testing::TempDir home_dir;
  vardel::testing::TempDir tmp;
  std::filesystem::path home = home_dir.path();
  std::unique_ptr<vardel::testing::RunningProcess> service;

  // `name` prefixes the board's folders, so that one left behind tells which test made it.
  explicit ServiceBoard(const std::string& name, std::string_view hostapd_conf = kHotspotConf)
      : work(name), home_dir(name + "-home"), tmp(name + "-tmp") {
    std::filesystem::create_directories(work.path() / "hwd_assets");
    vardel::testing::write_file(hostapd / "hostapd.conf", std::string(hostapd_conf));
  }
  // A board whose derived part holds what the service uses while it stops (a folder of fake
  // commands, clients) calls stop() in its own destructor: its members go before this one runs.
  ~ServiceBoard() { stop(); }
  ServiceBoard(const ServiceBoard&) = delete;
  ServiceBoard& operator=(const ServiceBoard&) = delete;

  // ostrand_home and TMPDIR on the board's folders.
  std::map<std::string, std::string> home_env() const {
    return {{"ostrand_home", home.string()}, {"TMPDIR", tmp.path().string()}};
  }

  // An installation in ostrand_home with these scripts and the tree hash they make.
  void install(const std::string& name, const std::string& version, const std::string& start_script,
               const std::string& stop_script) const {
    using vardel::testing::file;
    using vardel::testing::write_file;
    const std::filesystem::path dir = home / name;
    std::filesystem::create_directories(dir);
    const std::string hash = vardel::testing::members_tree_hash(
        {file("update_start.sh", start_script), file("update_stop.sh", stop_script)}, "cart");
    write_file(dir / "info.json", R"({"version":")" + version + R"(","product":"cart","hash":")" + hash + "\"}");
    write_file(dir / "update_start.sh", start_script);
    write_file(dir / "update_stop.sh", stop_script);
  }
  // vardel_link, written absolute, to the installation `name`.
  void activate(const std::string& name) const { std::filesystem::create_symlink(home / name, home / "vardel_link"); }

  // Starts `program` (the built hostwarden, or a wrapper that runs it) in the work folder and waits
  // until it answers GET /api/online.
  void start_service(vardel::testing::ProcessOptions options = {},
                     const std::filesystem::path& program = vardel::testing::built_program("hostwarden/hostwarden")) {
    options.working_directory = work.path();
    service = box.start(program, std::move(options));
    ASSERT_TRUE(vardel::testing::eventually(
        [&] {
          return box.run("/usr/bin/curl", {.args = {"-s", "--max-time", "2", "http://127.0.0.1:2470/api/online"}})
                     .stdout_text == "true";
        },
        std::chrono::seconds(30)))
        << "hostwarden did not answer: " << service->stderr_so_far();
  }

  // SIGTERM to a service still running, then its end (killed after a minute).
  void stop() {
    if (!service) return;
    service->send_signal(SIGTERM);
    service->wait(std::chrono::seconds(60));
    service.reset();
  }

  std::string main_log() const { return vardel::testing::read_file(logs / "tarn_base_system" / "main.log"); }
};

}  // namespace vardel::hostwarden::testing
