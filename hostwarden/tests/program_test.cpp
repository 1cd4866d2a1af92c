// labels: program hostwarden
// cost: 260
// The built hostwarden in a private sandbox: port 2470 and the board's folders inside, curl run
// inside as the client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostwarden/system_routes.hpp"
#include "hostwarden/tests/sandbox_connection.hpp"
#include "hostwarden/transport/server.hpp"
#include "testing/fake_commands.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

using namespace vardel::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

using vardel::hostwarden::testing::connection_from;

fs::path hostwarden() { return built_program("hostwarden/hostwarden"); }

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

// An idle connection from the given loopback address.
int idle_connection(const Sandbox& box, const std::string& from) {
  return connection_from(box, from, [](int) {});
}

// A connection from the given loopback address with a small receive buffer, so that the kernel does
// not take a whole file for the client; reads give up after 60 s.
int small_window_connection(const Sandbox& box, const std::string& from) {
  return connection_from(box, from, [](int fd) {
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    struct timeval limit {
      60, 0
    };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  });
}

// Reads up to `most` bytes (all of them when `most` is 0) until the connection ends; the count.
std::size_t read_up_to(int fd, std::size_t most) {
  std::string buffer(16 * 1024, '\0');
  std::size_t got = 0;
  while (most == 0 || got < most) {
    const std::size_t want = most == 0 ? buffer.size() : std::min(buffer.size(), most - got);
    const ssize_t n = ::recv(fd, buffer.data(), want, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

// True when the service has closed the connection (a read gives the end at once).
bool closed_by_service(int fd) {
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// A connection from the given loopback address whose reads give up after 20 s.
int connection_reading_for_20s(const Sandbox& box, const std::string& from) {
  return connection_from(box, from, [](int connection) {
    struct timeval limit {
      20, 0
    };
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  });
}

// The status code of a request sent whole from the given address on a connection of its own ("" when
// no answer came within 20 s).
std::string status_of(const Sandbox& box, const std::string& from, const std::string& request) {
  const int fd = connection_reading_for_20s(box, from);
  if (fd < 0) return "";
  std::string answer;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[512];
    while (answer.find("\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // "HTTP/1.1 503 ..."
  return answer.size() >= 12 && answer.starts_with("HTTP/1.1 ") ? answer.substr(9, 3) : "";
}

// Sends all of `bytes`, as far as the peer takes them (false when it closed the connection first).
bool send_all(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A connection and what the service has sent on it so far.
struct Peer {
  int fd = -1;
  std::string got;
  bool ended = false;  // the service ended the connection

  // Takes what has come since, without waiting.
  const Peer& update() {
    char buffer[4096];
    while (!ended) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        got.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
    return *this;
  }
};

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

// The request of the fault report: a chunked POST whose trailer field is longer than a field may be
// (it ended the process with status 101). It is refused, and the service keeps serving.
TEST(HostwardenProgram, TheOverlongTrailerOfTheReportIsRefusedAndTheServiceKeepsServing) {
  Board board;
  auto service = board.start();
  ASSERT_TRUE(board.online()) << service->stderr_so_far();
  auto sent = board.box.run(
      "/usr/bin/python3",
      {.args = {"-c",
                "import socket;s=socket.create_connection(('127.0.0.1',2470));s.sendall(b'POST /api/power "
                "HTTP/1.1\\r\\nHost: x\\r\\nContent-Type: application/json\\r\\nTransfer-Encoding: "
                "chunked\\r\\n\\r\\n2\\r\\n{}\\r\\n0\\r\\nX-T: '+b'a'*65600+b'\\r\\n\\r\\n');print(s.recv(99))"}});
  EXPECT_THAT(sent.stdout_text, StartsWith("b'HTTP/1.1 431 Request Header Fields Too Large")) << sent.stderr_text;
  EXPECT_EQ(board.curl("/api/online").stdout_text, "true");
  service->send_signal(SIGTERM);
  EXPECT_EQ(service->wait(std::chrono::seconds(30)).exit_status, 0);
}

// A chunked body whose last chunk arrives a byte at a time (found by fuzzing: the chunk reader took
// for granted that a read brings the whole last chunk, and asserted so).
TEST(HostwardenProgram, AChunkedBodyThatArrivesAByteAtATimeIsAnswered) {
  Board board;
  auto service = board.start();
  ASSERT_TRUE(board.online()) << service->stderr_so_far();
  auto sent = board.box.run(
      "/usr/bin/python3",
      {.args = {"-c",
                "import socket,time\n"
                "s=socket.create_connection(('127.0.0.1',2470))\n"
                "s.setsockopt(socket.IPPROTO_TCP,socket.TCP_NODELAY,1)\n"
                "s.sendall(b'POST /api/power HTTP/1.1\\r\\nHost: x\\r\\nContent-Type: application/json\\r\\n"
                "Transfer-Encoding: chunked\\r\\n\\r\\n')\n"
                "for b in b'2\\r\\n{}\\r\\n0\\r\\n\\r\\n':\n"
                "  s.sendall(bytes([b])); time.sleep(0.02)\n"
                "print(s.recv(99))\n"}});
  EXPECT_THAT(sent.stdout_text, StartsWith("b'HTTP/1.1 422")) << sent.stderr_text;
  EXPECT_EQ(board.curl("/api/online").stdout_text, "true");
  service->send_signal(SIGTERM);
  EXPECT_EQ(service->wait(std::chrono::seconds(30)).exit_status, 0);
}

// Idle connections (no request sent) never lock out a new client: with the descriptor limit
// systemd gives (1024), the cap of one address and the total cap each close the longest idle
// connections of the address holding the most first.
TEST(HostwardenProgram, IdleConnectionsNeverLockOutANewClient) {
  Board board;
  auto service = board.start({.args = {"--nofile=1024:1024", hostwarden().string()}}, "/usr/bin/prlimit");
  ASSERT_TRUE(board.online()) << service->stderr_so_far();
  struct Case {
    const char* what;
    std::vector<std::string> sources;
    int per_source;
  };
  const Case cases[] = {
      {"from one address", {"127.0.0.1"}, 600},
      {"from eight addresses", {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7",
                                 "127.0.0.8", "127.0.0.9"}, 120},
  };
  for (const auto& c : cases) {
    std::vector<int> held;
    for (int i = 0; i < c.per_source; ++i) {
      for (const auto& from : c.sources) {
        int fd = idle_connection(board.box, from);
        if (fd >= 0) held.push_back(fd);
      }
    }
    // Answered within curl's limit of 10 s, well before the 30 s head timeout that used to be the
    // only thing freeing a descriptor (no tighter wall-clock margin: it would fail on a busy machine).
    EXPECT_EQ(board.curl("/api/online", std::chrono::seconds(10)).stdout_text, "true") << c.what;
    // The first ones were closed to make room; the last ones are still open.
    EXPECT_TRUE(closed_by_service(held.front())) << c.what;
    EXPECT_FALSE(closed_by_service(held.back())) << c.what;
    for (int fd : held) ::close(fd);
  }
  service->send_signal(SIGTERM);
  EXPECT_EQ(service->wait(std::chrono::seconds(30)).exit_status, 0);
  // Hundreds of connections closed: the line under the repeat rule, the first written, the others
  // counted, and the count written at the latest when the service stops.
  const std::string log = read_file(board.main_log());
  const std::size_t lines = occurrences(log, "Connection limit reached (");
  const std::size_t counts = occurrences(log, "the address holding the most gives way (repeated ");
  EXPECT_GE(counts, 1u) << log;
  EXPECT_GE(lines - counts, 1u);
  EXPECT_LE(lines, 4u);
}

// Six addresses with four connections each, every one a POST /api/wifi declaring 2 MiB and sending
// 11 KiB of it (fast enough for the body's minimum rate): each body was charged its declared length
// before the bytes came, so together they held the whole share of buffered bodies and every
// newcomer's 20-byte POST was answered 503. A body now holds what has arrived of it.
TEST(HostwardenProgram, BodiesDeclaringMegabytesHoldOnlyWhatArrived) {
  Board board;
  auto service = board.start();
  ASSERT_TRUE(board.online()) << service->stderr_so_far();
  const std::string started =
      "POST /api/wifi HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2097152\r\n\r\n"
      "{\"ssid\":\"" + std::string(11 * 1024, 's');
  std::vector<int> held;
  for (int address = 1; address <= 6; ++address) {
    for (int i = 0; i < 4; ++i) {
      int fd = idle_connection(board.box, "127.1.0." + std::to_string(address));
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::send(fd, started.data(), started.size(), MSG_NOSIGNAL), static_cast<ssize_t>(started.size()));
      held.push_back(fd);
    }
  }
  // Asked three times over three seconds: the 24 handlers take their bodies' first bytes one by one,
  // and the later asks come after all of them.
  for (int ask = 0; ask < 3; ++ask) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto power = board.box.run(
        "/usr/bin/curl",
        {.args = {"-s", "-w", " %{http_code}", "--max-time", "20", "--interface", "127.1.0.100", "-H",
                  "Content-Type: application/json", "-d", R"({"command":"nap"})", "http://127.0.0.1:2470/api/power"}});
    EXPECT_EQ(power.stdout_text, "Unknown power command: nap 422") << "ask " << ask;
  }
  // The slow bodies are still being taken: their connections are open.
  for (int fd : held) EXPECT_FALSE(closed_by_service(fd));
  for (int fd : held) ::close(fd);
  service->send_signal(SIGTERM);
  EXPECT_EQ(service->wait(std::chrono::seconds(30)).exit_status, 0);
}

// Addresses whose four bodies each have almost come whole (2 MiB declared, all but a few bytes sent)
// hold the whole share of buffered bodies (as many addresses as their 8 MiB shares take to fill the
// total): a newcomer's body found no room and was answered 503 for as long as they liked. Now the
// address holding the most gives way with the body that has been coming longest (its connection
// closed), and the newcomer is served.
TEST(HostwardenProgram, ANewcomersBodyFindsRoomWhenTheShareIsFull) {
  Board board;
  auto service = board.start();
  ASSERT_TRUE(board.online()) << service->stderr_so_far();
  const std::string head =
      "POST /api/wifi HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2097152\r\n\r\n";
  const std::string almost = "{\"ssid\":\"" + std::string(2097152 - 9 - 5, 's');
  const vardel::hostwarden::Share share = vardel::hostwarden::ServerLimits{}.body_bytes;
  const int addresses = static_cast<int>(share.total / share.per_address);
  std::vector<int> held;
  for (int address = 1; address <= addresses; ++address) {
    for (int i = 0; i < 4; ++i) {
      const int fd = idle_connection(board.box, "127.1.0." + std::to_string(address));
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
      held.push_back(fd);
    }
  }
  // The bodies go a piece to each in turn, so that none waits for its next bytes while the others
  // are sent: on a busy machine sending the whole share can take longer than a body may stall, and a
  // body the service ended as too slow would leave the share with room.
  constexpr std::size_t kPiece = 64 * 1024;
  for (std::size_t sent = 0; sent < almost.size(); sent += kPiece) {
    const std::size_t size = std::min(kPiece, almost.size() - sent);
    for (int fd : held) {
      for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::send(fd, almost.data() + sent + done, size - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
      }
    }
  }
  // The handlers take the last pieces from the socket buffers shortly after: a POST of 21 bytes
  // from an address is past its share once its four bodies are in.
  const std::string small =
      "POST /api/power HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 21\r\n"
      "Connection: close\r\n\r\n{\"command\":\"napping\"}";
  for (int address = 1; address <= addresses; ++address) {
    const std::string from = "127.1.0." + std::to_string(address);
    std::string status;
    for (int ask = 0; ask < 200 && status != "503"; ++ask) {
      if (ask > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      status = status_of(board.box, from, small);
    }
    ASSERT_EQ(status, "503") << from << " never held its four bodies";
  }
  fs::path body = board.work.path() / "newcomer.json";
  write_file(body, "{\"ssid\":\"\",\"padding\":\"" + std::string(64 * 1024, 'n') + "\"}");
  auto wifi = board.box.run("/usr/bin/curl", {.args = {"-s", "-w", " %{http_code}", "--max-time", "20", "--interface",
                                                       "127.1.0.100", "-H", "Content-Type: application/json",
                                                       "--data-binary", "@" + body.string(),
                                                       "http://127.0.0.1:2470/api/wifi"}});
  EXPECT_EQ(wifi.stdout_text, "SSID can't be empty 422");
  // One body gave way, not all of them.
  std::size_t closed = 0;
  for (int fd : held) {
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    closed += (n == 0 || (n < 0 && errno == ECONNRESET)) ? 1 : 0;
  }
  EXPECT_GE(closed, 1u);
  // (On a very busy machine the stalled bodies can outlast their minimum rate before the newcomer
  // comes, which ends a few more of them: still never every one.)
  EXPECT_LT(closed, held.size());
  for (int fd : held) ::close(fd);
  service->send_signal(SIGTERM);
  EXPECT_EQ(service->wait(std::chrono::seconds(30)).exit_status, 0);
}

// An HTTP/1.1 answer keeps the pace the client must take it at, as over HTTP/2: a client that reads
// nothing of a file loses the connection (and the file it held) once a write saw nothing go for
// 130 s; a client that pauses for less than that (a phone whose link drops out for 25 s, twice)
// gets the whole file. (The pauses used to end the answer at its window of 20 s. The file is
// larger than the 4 MiB a loopback socket's send buffer grows to: what the kernel takes, it takes
// for the client.)
TEST(HostwardenProgram, AnHttp1AnswerTheClientDoesNotReadEndsAtTheAnswersPace) {
  Board board;
  constexpr std::size_t kFileBytes = 8 * 1024 * 1024;
  write_file(board.work.path() / "hwd_assets" / "big.bin", std::string(kFileBytes, 'f'));
  auto service = board.start();
  ASSERT_TRUE(board.online()) << service->stderr_so_far();
  const std::string request = "GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const int silent = small_window_connection(board.box, "127.1.0.1");
  const int slow = small_window_connection(board.box, "127.1.0.2");
  ASSERT_GE(silent, 0);
  ASSERT_GE(slow, 0);
  ASSERT_EQ(::send(silent, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  ASSERT_EQ(::send(slow, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // The slow one pauses 25 s twice, reading at once between and after them.
  std::size_t slow_got = 0;
  std::thread slow_reader([&] {
    std::this_thread::sleep_for(std::chrono::seconds(25));
    slow_got += read_up_to(slow, kFileBytes / 2);
    std::this_thread::sleep_for(std::chrono::seconds(25));
    slow_got += read_up_to(slow, 0);
  });
  // Past the write deadline: the silent one reads what reached it.
  std::this_thread::sleep_for(std::chrono::seconds(145));
  const std::size_t silent_got = read_up_to(silent, 0);
  slow_reader.join();
  EXPECT_LT(silent_got, kFileBytes);
  EXPECT_GT(slow_got, kFileBytes);  // the head and the whole file
  EXPECT_EQ(board.curl("/api/online").stdout_text, "true");
  ::close(silent);
  ::close(slow);
  service->send_signal(SIGTERM);
  EXPECT_EQ(service->wait(std::chrono::seconds(30)).exit_status, 0);
}

namespace {

// The child processes of `pid` (its commands running).
std::size_t children_of(int pid) {
  std::size_t count = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::istringstream ids(read_file(task.path() / "children"));
    for (std::string id; ids >> id;) ++count;
  }
  return count;
}

// A stand-in command that waits until `go` exists (at most two minutes, so that nothing outlives a
// failed test), then prints `out`.
std::string waits_for(const fs::path& go, const std::string& out = "") {
  return "for i in $(seq 1200); do [ -e '" + go.string() + "' ] && break; sleep 0.1; done\nprintf '" + out + "'\n";
}

}  // namespace

// Four addresses x four POST /api/services/restart with 2 MiB text bodies, exactly the 32 MiB total
// of buffered bodies, waiting in the command queue behind bodiless restarts (whose systemctl does
// not end): the bodies had come whole, and a whole body never gave way, so every newcomer's small
// POST was answered 503 for as long as they waited. A body that came whole and waits with its
// handler (a restart or a power command waiting for its turn in the command queue, behind the
// restarts) gives way like any other: one of the address holding the most ends with its
// connection, and the newcomer is served.
TEST(HostwardenProgram, BodiesWaitingForTheirCommandsNeverLockOutANewcomer) {
  constexpr std::size_t kBigBody = 2 * 1024 * 1024;
  struct Case {
    const char* what;
    std::string request;   // head and 2 MiB body
    const char* answered;  // what each of them is answered at once ("": nothing, it waits)
    std::size_t commands;  // the commands they start (each waits)
  };
  const std::string power_head =
      "POST /api/power HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(kBigBody) + "\r\n\r\n";
  const std::string power_start = R"({"command":"off","padding":")";
  const Case cases[] = {
      {"names of 2 MiB to restart",
       "POST /api/services/restart HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(kBigBody) + "\r\n\r\n" + std::string(kBigBody, 'u'),
       "", 0},
      // (Their shutdowns wait in the command queue: a power command once started its child at once.)
      {"power commands of 2 MiB",
       power_head + power_start + std::string(kBigBody - power_start.size() - 2, 'p') + "\"}", "", 0},
  };
  // 34 bytes of body from addresses that hold none.
  const auto newcomer = [](const std::string& path, const std::string& body) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  const std::string power_newcomer = newcomer("/api/power", R"({"command":"napping-for-a-while!"})");
  const std::string wifi_newcomer = newcomer("/api/wifi", R"({"ssid":"","channel":12,"x":"yyy"})");
  ASSERT_EQ(power_newcomer.size() - power_newcomer.find("\r\n\r\n") - 4, 34u);
  ASSERT_EQ(wifi_newcomer.size() - wifi_newcomer.find("\r\n\r\n") - 4, 34u);
  // From an address past its share once its four bodies are in.
  const std::string probe =
      "POST /api/power HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 21\r\n"
      "Connection: close\r\n\r\n{\"command\":\"napping\"}";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board board;
    FakeCommands fake;
    const fs::path go = board.work.path() / "go";
    fake.add_script("systemctl", waits_for(go));
    fake.add_script("shutdown", waits_for(go));
    fake.add("reboot", {});
    auto service = board.start({.env = {{"PATH", fake.dir().string() + ":/usr/bin:/bin"}}});
    ASSERT_TRUE(board.online()) << service->stderr_so_far();
    // Bodiless restarts take every command slot that restarts may take (one is the listings'), and
    // their systemctl does not end.
    const std::size_t ahead_running = vardel::hostwarden::kMaxConcurrentCommands - 1;
    std::vector<int> ahead;
    for (std::size_t i = 0; i < ahead_running; ++i) {
      ahead.push_back(idle_connection(board.box, "127.1.0.50"));
      ASSERT_TRUE(
          send_all(ahead.back(), "POST /api/services/restart HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    }
    ASSERT_TRUE(eventually([&] { return fake.calls("systemctl").size() == ahead.size(); }));
    const vardel::hostwarden::Share share = vardel::hostwarden::ServerLimits{}.body_bytes;
    const int addresses = static_cast<int>(share.total / share.per_address);
    const int per_address = static_cast<int>(share.per_address / kBigBody);
    std::vector<std::vector<Peer>> held(addresses);
    for (int address = 0; address < addresses; ++address) {
      for (int i = 0; i < per_address; ++i) {
        const int fd = idle_connection(board.box, "127.1.0." + std::to_string(address + 1));
        ASSERT_GE(fd, 0);
        send_all(fd, c.request);  // (a body refused at once may be cut short)
        held[address].push_back(Peer{.fd = fd});
      }
    }
    // Each address holds its share, or has its answers.
    for (int address = 0; address < addresses; ++address) {
      const std::string from = "127.1.0." + std::to_string(address + 1);
      ASSERT_TRUE(eventually([&] {
        if (status_of(board.box, from, probe) == "503") return true;
        return std::ranges::all_of(held[address], [](Peer& peer) { return !peer.update().got.empty(); });
      })) << from;
    }
    ASSERT_TRUE(eventually([&] { return children_of(service->pid()) == ahead_running + c.commands; }))
        << children_of(service->pid());
    EXPECT_EQ(status_of(board.box, "127.1.0.100", power_newcomer), "422");
    EXPECT_EQ(status_of(board.box, "127.1.0.101", wifi_newcomer), "422");
    std::size_t answered = 0;
    std::size_t ended = 0;
    for (auto& peers : held) {
      for (Peer& peer : peers) {
        peer.update();
        answered += *c.answered != '\0' && peer.got.starts_with(c.answered);
        ended += peer.ended;
      }
    }
    const std::size_t all = static_cast<std::size_t>(addresses * per_address);
    if (*c.answered == '\0') {
      // One body gave way (its connection ended, and its handler with the command it waited for),
      // not all of them.
      EXPECT_GE(ended, 1u);
      EXPECT_LT(ended, all);
      EXPECT_TRUE(eventually([&] {
        return children_of(service->pid()) == ahead_running + c.commands - std::min<std::size_t>(ended, c.commands);
      })) << children_of(service->pid());
    } else {
      EXPECT_EQ(answered, all);
    }
    EXPECT_EQ(status_of(board.box, "127.1.0.102", probe), "422");
    write_file(go, "");
    for (const auto& peers : held) {
      for (const Peer& peer : peers) ::close(peer.fd);
    }
    for (int fd : ahead) ::close(fd);
    service->send_signal(SIGTERM);
    EXPECT_EQ(service->wait(std::chrono::seconds(60)).exit_status, 0);
  }
}

// A connection refused at accept (its address holds its share of the connections, each busy with
// an event stream) was closed with no status, and a browser showed an empty reply. It is answered
// 503 with Retry-After, then closed; the other addresses still get in.
TEST(HostwardenProgram, AConnectionRefusedAtAcceptIsToldSo) {
  Board board;
  auto service = board.start({.args = {"--nofile=1024:1024", hostwarden().string()}}, "/usr/bin/prlimit");
  ASSERT_TRUE(board.online()) << service->stderr_so_far();
  const auto share = vardel::hostwarden::ServerLimits{}.connections.per_address;
  std::vector<int> streams;
  for (std::uint64_t i = 0; i < share; ++i) {
    const int fd = connection_reading_for_20s(board.box, "127.1.0.1");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /api/update/status/stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    char head[512];
    ASSERT_GT(::recv(fd, head, sizeof head, 0), 0) << "stream " << i;
    streams.push_back(fd);
  }
  // A connection that sent nothing yet, and one with its request sent at once (as a browser does).
  const int silent = connection_reading_for_20s(board.box, "127.1.0.1");
  ASSERT_GE(silent, 0);
  std::string answer;
  char buffer[1024];
  for (ssize_t n = 0; (n = ::recv(silent, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  ::close(silent);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\nRetry-After: 2\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_EQ(status_of(board.box, "127.1.0.1", "GET /api/online HTTP/1.1\r\nHost: x\r\n\r\n"), "503");
  auto browser =
      board.box.run("/usr/bin/curl", {.args = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                                               "--interface", "127.1.0.1", "http://127.0.0.1:2470/api/online"}});
  EXPECT_EQ(browser.stdout_text, "503");
  // Refused connections that never read their answer hold nothing: each is answered and ended,
  // and the service's descriptors come back to what they were. (On a loaded machine the service may
  // hold one more of its own for a moment; refused connections held would stay 64 more.)
  const fs::path fd_folder = "/proc/" + std::to_string(service->pid()) + "/fd";
  const auto descriptors = [&] {
    std::ostringstream listing;
    for (const auto& entry : fs::directory_iterator(fd_folder)) {
      std::error_code ignored;
      listing << entry.path().filename().string() << " " << fs::read_symlink(entry.path(), ignored).string() << "\n";
    }
    return listing.str();
  };
  const auto before = descriptors();
  std::vector<Peer> unread;
  for (int i = 0; i < 64; ++i) {
    unread.push_back(Peer{.fd = small_window_connection(board.box, "127.1.0.1")});
    ASSERT_GE(unread.back().fd, 0);
  }
  EXPECT_TRUE(eventually([&] { return std::ranges::all_of(unread, [](Peer& peer) { return peer.update().ended; }); }));
  for (const Peer& peer : unread) EXPECT_THAT(peer.got, StartsWith("HTTP/1.1 503 "));
  std::string after;
  EXPECT_TRUE(eventually(
      [&] {
        after = descriptors();
        return occurrences(after, "\n") <= occurrences(before, "\n");
      },
      std::chrono::seconds(10)))
      << "before:\n"
      << before << "after:\n"
      << after;
  for (const Peer& peer : unread) ::close(peer.fd);
  auto other = board.box.run("/usr/bin/curl", {.args = {"-s", "--max-time", "20", "--interface", "127.1.0.2",
                                                        "http://127.0.0.1:2470/api/online"}});
  EXPECT_EQ(other.stdout_text, "true");
  // The streams kept their connections.
  for (int fd : streams) EXPECT_FALSE(closed_by_service(fd));
  for (int fd : streams) ::close(fd);
  service->send_signal(SIGTERM);
  EXPECT_EQ(service->wait(std::chrono::seconds(30)).exit_status, 0);
}
