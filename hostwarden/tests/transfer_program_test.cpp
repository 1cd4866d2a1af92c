// labels: program hostwarden hostwarden_transfer
// cost: 90
// The built hostwarden in a private sandbox with the board's own durations: a client that trickles
// an upload, and a client whose requests the service keeps failing. Clients are curl and sockets
// made inside the sandbox.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/process_runner.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"
#include "testing/update_archive.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace transfer_program_test {

using namespace vardel::testing;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

struct Answer {
  int status = 0;
  std::string body;
};

struct Board {
  Sandbox box;
  fs::path logs = box.mount_empty("/var/log/ostrand");
  TempDir work{"hostwarden-work"};
  TempDir home_dir{"hostwarden-home"};
  TempDir tmp{"hostwarden-tmp"};
  fs::path home = home_dir.path();
  std::unique_ptr<RunningProcess> service;

  // With an installation to update, or with none (every update query then fails).
  explicit Board(bool installed = true) {
    fs::create_directories(work.path() / "hwd_assets");
    if (!installed) return;
    fs::create_directories(home / "vardel_A");
    write_file(home / "vardel_A" / "info.json", R"({"version":"1.0.0","product":"cart","hash":"x"})");
    fs::create_symlink(home / "vardel_A", home / "vardel_link");
  }

  void start() {
    service = box.start(
        built_program("hostwarden/hostwarden"),
        {.env = {{"ostrand_home", home.string()}, {"TMPDIR", tmp.path().string()}}, .working_directory = work.path()});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (curl({"http://127.0.0.1:2470/api/online"}).body == "true") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "hostwarden did not come up: " << service->stderr_so_far();
  }

  Answer curl(std::vector<std::string> args) {
    std::vector<std::string> all = {"-s", "--max-time", "60", "-w", "\n%{http_code}"};
    all.insert(all.end(), args.begin(), args.end());
    auto result = box.run("/usr/bin/curl", {.args = all}, std::chrono::seconds(90));
    auto newline = result.stdout_text.rfind('\n');
    if (newline == std::string::npos) return {0, result.stdout_text};
    return {std::atoi(result.stdout_text.c_str() + newline + 1), result.stdout_text.substr(0, newline)};
  }

  int stop() {
    service->send_signal(SIGTERM);
    auto result = service->wait(std::chrono::seconds(60));
    if (result.exit_status != 0) ADD_FAILURE() << "hostwarden's standard error:\n" << result.stderr_text;
    return result.exit_status.value_or(-1);
  }

  std::string main_log() const { return read_file(logs / "tarn_base_system" / "main.log"); }
};

// A connection to 127.0.0.1:2470 from the given loopback address, made inside the sandbox; -1 when
// it failed.
int connection_from(const Sandbox& box, const std::string& from) {
  return box.inside([from] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(2470);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
}

std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

}  // namespace

// One connection posts an upload declaring 150 MB and sends 11 KiB every 15 s, just above the pace a
// body must keep. It used to hold the transfer lock for as long as that took (2.3 days): every
// other upload was answered 409. Now it keeps the lock only while it is young (under a minute);
// after a minute below the transfer's pace, the next upload ends it and is served.
TEST(HostwardenTransferProgram, ATrickledUploadGivesWayToARealOne) {
  Board board;
  const fs::path archive = board.tmp.path() / "u.tar.xz";
  make_update_archive(archive, update_members({}));
  board.start();
  const int trickle = connection_from(board.box, "127.1.0.1");
  ASSERT_GE(trickle, 0);
  const std::string head =
      "POST /api/update/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\n"
      "Content-Length: 150000000\r\n\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"u\"\r\n\r\n";
  const std::string piece(11 * 1024, 'x');
  ASSERT_EQ(::send(trickle, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const auto started = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread trickler([&] {
    while (!stop) {
      if (::send(trickle, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) return;
      ++sent;
      for (int i = 0; i < 150 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // The trickle holds the lock (the update channel says so); while it is young, a real upload waits
  // its turn.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (board.curl({"http://127.0.0.1:2470/api/update/status"}).body.find("uploading") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string url = "http://127.0.0.1:2470/api/update/upload";
  Answer early = board.curl({"--interface", "127.1.0.2", "-F", "file=@" + archive.string(), url});
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body, "Another upload or download in progress");
  // A minute and a few seconds later, the trickle still going (one piece every 15 s).
  std::this_thread::sleep_until(started + std::chrono::seconds(66));
  Answer later = board.curl({"--interface", "127.1.0.3", "-F", "file=@" + archive.string(), url});
  EXPECT_EQ(later.status, 200) << later.body;
  EXPECT_EQ(later.body, R"({"old_version":"1.0.0","new_version":"2.0.0"})");
  EXPECT_GE(sent.load(), 4);
  // The trickling connection was ended by the service.
  char byte = 0;
  const auto closed_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < closed_by) {
    const ssize_t n = ::recv(trickle, &byte, 1, MSG_DONTWAIT);
    closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(closed);
  stop = true;
  trickler.join();
  ::close(trickle);
  EXPECT_EQ(board.stop(), 0);
  const std::string log = board.main_log();
  EXPECT_THAT(log, HasSubstr("An upload or download moved less than 1048576 bytes in 60 s; it gives way to a new one"));
  EXPECT_THAT(log, HasSubstr("the upload stopped: it made no progress (less than 1048576 bytes in 60 s)"));
}

// Requests the service keeps failing (here each GET /api/update/active finds no installation and
// answers 500; a flood of refused requests answers 503 the same way) wrote one ERROR line each; the
// line follows the repeat rule now: the first written, the rest counted in one line.
TEST(HostwardenLogProgram, RepeatedServerErrorsWriteTheFirstLineAndACount) {
  Board board(false);
  board.start();
  constexpr int kRequests = 200;
  std::vector<std::string> args = {"-s", "-o", "/dev/null", "-w", "%{http_code}\n"};
  for (int i = 0; i < kRequests; ++i) args.push_back("http://127.0.0.1:2470/api/update/active");
  auto result = board.box.run("/usr/bin/curl", {.args = args}, std::chrono::seconds(90));
  EXPECT_EQ(occurrences(result.stdout_text, "500\n"), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(board.stop(), 0);
  const std::string log = board.main_log();
  EXPECT_EQ(occurrences(log, "response failed classification=\"Status code: 500\""), 1u);
  EXPECT_EQ(occurrences(log, "response failed (repeated " + std::to_string(kRequests - 1) + " times in the last "), 1u);
  EXPECT_EQ(occurrences(log, "response failed"), 2u);
  EXPECT_EQ(occurrences(log, " ERROR hostwarden: "), 2u);
}

}  // namespace transfer_program_test
