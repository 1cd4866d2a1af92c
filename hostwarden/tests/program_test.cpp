// labels: program hostwarden
// The built hostwarden in a private sandbox: port 2470 and the board's folders inside, curl run
// inside as the client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/process_runner.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

using namespace vardel::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

fs::path hostwarden() { return built_program("hostwarden/hostwarden"); }

std::string last_line(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  auto newline = trimmed.rfind('\n');
  return newline == std::string::npos ? trimmed : trimmed.substr(newline + 1);
}

// A TCP socket inside the sandbox on 127.0.0.1:2470: listening, or connected to it.
int socket_on_2470(const Sandbox& box, bool listen_on_it) {
  return box.inside([listen_on_it] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(2470);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = listen_on_it ? ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address)
                          : ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (rc == 0 && listen_on_it) rc = ::listen(fd, 4);
    if (rc != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
}

struct Board {
  Sandbox box;
  fs::path logs = box.mount_empty("/var/log/ostrand");
  fs::path hostapd = box.mount_empty("/etc/hostapd");
  TempDir work{"hostwarden-work"};

  Board() {
    fs::create_directories(work.path() / "hwd_assets");
    write_file(work.path() / "hwd_assets" / "index.html", "<h1>front end</h1>");
  }

  std::unique_ptr<RunningProcess> start(ProcessOptions options = {}, const fs::path& program = hostwarden()) {
    options.working_directory = work.path();
    return box.start(program, std::move(options));
  }

  ProcessResult curl(const std::string& path, std::chrono::seconds max_time = std::chrono::seconds(20)) {
    return box.run("/usr/bin/curl",
                   {.args = {"-s", "--max-time", std::to_string(max_time.count()), "http://127.0.0.1:2470" + path}});
  }

  // Polls GET /api/online until the service answers.
  bool online() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (curl("/api/online", std::chrono::seconds(2)).stdout_text == "true") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  fs::path main_log() const { return logs / "tarn_base_system" / "main.log"; }
};

}  // namespace

TEST(HostwardenProgram, ServesAndStopsOnSigterm) {
  Board board;
  auto service = board.start();
  ASSERT_TRUE(board.online()) << service->stderr_so_far();
  EXPECT_EQ(board.curl("/").stdout_text, "<h1>front end</h1>");
  service->send_signal(SIGTERM);
  auto result = service->wait(std::chrono::seconds(30));
  EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
  const std::string log = read_file(board.main_log());
  EXPECT_THAT(log, HasSubstr("Tarny hostwarden 2026.3.1"));
  EXPECT_THAT(log, HasSubstr("Starting server."));
  EXPECT_THAT(log, HasSubstr("Shutting down for terminate signal"));
  EXPECT_THAT(log, HasSubstr("Stopping"));
}

TEST(HostwardenProgram, APortInUseEndsWithIoError) {
  Board board;
  int taken = socket_on_2470(board.box, true);
  ASSERT_GE(taken, 0);
  auto result = board.start()->wait(std::chrono::seconds(30));
  ::close(taken);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(last_line(result.stderr_text), StartsWith("Error: IoError(Os { code: 98"));
  EXPECT_THAT(read_file(board.main_log()), HasSubstr("IoError: Address already in use (os error 98)"));
}

TEST(HostwardenProgram, ABadConfigurationValueEndsBeforeAnyLogging) {
  Board board;
  auto result = board.start({.env = {{"ota_download_bytes_per_sec", "abc"}}})->wait(std::chrono::seconds(30));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(last_line(result.stderr_text), StartsWith("Error: ConfigurationError("));
  EXPECT_THAT(last_line(result.stderr_text), HasSubstr("ota_download_bytes_per_sec"));
  EXPECT_FALSE(fs::exists(board.logs / "tarn_base_system"));
  EXPECT_EQ(result.stdout_text, "");
}

TEST(HostwardenProgram, AcceptFailuresAreLoggedAndTheServiceRecovers) {
  Board board;
  auto service = board.start();
  ASSERT_TRUE(board.online()) << service->stderr_so_far();
  // Lower the running service's descriptor limit to what it holds now plus one, then take that
  // one with a held connection: the next accept fails with "too many open files".
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(service->pid()) + "/fd"))
    ++open;
  std::string limit = std::to_string(open + 1);
  auto lowered = run_process("/usr/bin/prlimit",
                             {.args = {"--pid", std::to_string(service->pid()), "--nofile=" + limit + ":" + limit}});
  ASSERT_EQ(lowered.exit_status, 0) << lowered.stderr_text;
  // Hold connections until an accept fails (a descriptor counted above may have been about to
  // close, so one held connection is not always enough).
  auto accept_failed = [](const std::string& out, const std::string&) {
    return out.find("accept error: Too many open files (os error 24)") != std::string::npos;
  };
  std::vector<int> held;
  bool failed = false;
  for (int i = 0; i < 6 && !failed; ++i) {
    held.push_back(socket_on_2470(board.box, false));
    ASSERT_GE(held.back(), 0) << service->stderr_so_far();
    failed = service->wait_for_output(accept_failed, std::chrono::seconds(3));
  }
  ASSERT_TRUE(failed) << service->stdout_so_far();
  auto waiting =
      board.box.start("/usr/bin/curl", {.args = {"-sS", "--max-time", "30", "http://127.0.0.1:2470/api/online"}});
  for (int fd : held) ::close(fd);  // the held connections end and free their descriptors
  auto answered = waiting->wait(std::chrono::seconds(40));
  EXPECT_EQ(answered.stdout_text, "true") << "curl: " << answered.exit_status.value_or(-1) << " " << answered.stderr_text
                                          << "\nservice:\n"
                                          << service->stdout_so_far();
  service->send_signal(SIGTERM);
  EXPECT_EQ(service->wait(std::chrono::seconds(30)).exit_status, 0);
}
