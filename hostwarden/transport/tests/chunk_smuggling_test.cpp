// labels: program hostwarden
// The built hostwarden in a sandbox against a chunked body whose chunk line holds a byte the
// grammar excludes (a bare LF inside a quoted extension value, NUL, DEL, a bare CR) or whose
// trailer is folded. A front end that ends lines at a bare LF frames such a body otherwise, so the
// requests behind it would be smuggled past the front end: the service answers the one request
// with 400 and closes, and nothing behind it runs (the fake systemctl is never called).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "hostwarden/tests/in_process_service.hpp"
#include "testing/fake_commands.hpp"
#include "testing/process_runner.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

namespace chunk_smuggling_test {

using namespace vardel::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vardel::hostwarden::testing::eventually;
using vardel::hostwarden::testing::occurrences;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

// What came back on one connection.
struct Answers {
  std::string bytes;
  bool closed = false;  // the service ended the connection (not our read deadline)
  std::size_t count() const { return occurrences(bytes, "HTTP/1."); }
};

struct ChunkBoard {
  Sandbox box;
  fs::path logs = box.mount_empty("/var/log/ostrand");
  TempDir work{"hostwarden-chunks"};
  FakeCommands commands;
  std::unique_ptr<RunningProcess> service;

  ChunkBoard() {
    fs::create_directories(work.path() / "hwd_assets");
    for (const char* name : {"systemctl", "shutdown", "reboot"}) commands.add(name, {});
    service =
        box.start(built_program("hostwarden/hostwarden"),
                  {.env = {{"PATH", commands.dir().string() + ":/usr/bin:/bin"}}, .working_directory = work.path()});
  }
  ~ChunkBoard() {
    service->send_signal(SIGTERM);
    service->wait(30s);
  }

  // Sends the bytes on a connection of their own; reads until the service closes it or `wait` passes.
  Answers send(const std::string& bytes, std::chrono::seconds wait = 20s) const {
    const int fd = box.inside([] {
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(2470);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return s;
      ::close(s);
      return -1;
    });
    Answers answers;
    if (fd < 0) return answers;
    timeval deadline{static_cast<time_t>(wait.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        answers.closed = n == 0 || errno == ECONNRESET;
        break;
      }
      answers.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answers;
  }

  bool answers_online() const {
    return send("GET /api/online HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").bytes.ends_with("true");
  }
};

TEST(ChunkSmuggling, AChunkLineWithAByteTheGrammarExcludesGets400AndNothingBehindItRuns) {
  ChunkBoard board;
  ASSERT_TRUE(eventually([&] { return board.answers_online(); }, 60s)) << board.service->stderr_so_far();
  board.commands.clear_calls();

  const std::string head =
      "POST /api/power HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // What a front end that ends lines at a bare LF reads as the next requests.
  const std::string behind =
      "GET /api/online HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /api/services/restart HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 23\r\n"
      "Connection: close\r\n\r\nostrand_hotspot.service";
  struct Case {
    const char* what;
    std::string body;
  };
  const Case cases[] = {
      {"bare LF in a quoted extension value", "2;a=\"\nx\"\r\n60\r\n0\r\n\r\n"},
      {"NUL in a quoted extension value", "2;a=\"\0x\"\r\n60\r\n0\r\n\r\n"s},
      {"DEL in a quoted extension value", "2;a=\"\x7fx\"\r\n60\r\n0\r\n\r\n"},
      {"bare CR in a quoted extension value", "2;a=\"\rx\"\r\n60\r\n0\r\n\r\n"},
      {"bare LF in a token extension value", "2;a=b\nc\r\n60\r\n0\r\n\r\n"},
      {"obs-fold in a trailer", "2\r\n60\r\n0\r\nX-Trail: a\r\n b\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const Answers answers = board.send(head + c.body + behind);
    EXPECT_EQ(answers.count(), 1u) << c.what << ":\n" << answers.bytes;
    EXPECT_THAT(answers.bytes, StartsWith("HTTP/1.1 400 ")) << c.what;
    EXPECT_TRUE(answers.closed) << c.what << ": the connection was left open";
  }
  EXPECT_TRUE(board.commands.calls("systemctl").empty());

  // The grammar's own extensions and trailers are read: the same bytes are three requests.
  const Answers clean = board.send(head + "2;a=\"b\\\"\tc\";d=e\r\n60\r\n0\r\nX-Trail: a\r\n\r\n" + behind);
  EXPECT_EQ(clean.count(), 3u) << clean.bytes;
  EXPECT_THAT(clean.bytes, StartsWith("HTTP/1.1 422 "));
  EXPECT_THAT(clean.bytes, HasSubstr("Restarting system service: ostrand_hotspot.service"));
  EXPECT_EQ(board.commands.calls("systemctl").size(), 1u);
  EXPECT_TRUE(board.answers_online());
}

}  // namespace chunk_smuggling_test
