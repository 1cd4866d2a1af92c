#pragma once

// testing::Sandbox: one private board per test. Programs keep the board's fixed ports and folders
// (redis://localhost, port 2470, /var/lib/ostrand, ...); a sandbox gives a test its own network and
// mount namespaces so that the unmodified programs run with those constants, and parallel tests
// never meet on a port or a file.
//
//   Sandbox box;                                                  // fails the test if it cannot be made
//   RedisServer& redis = box.start_redis();                       // 6379 inside
//   FakeHttpPeer& cloud = box.http_peer(7650);                    // 127.0.0.1 and ::1, port 7650
//   cloud.route("GET", "/api/cloud/sync", ScriptedReply::with(200, "{}"));
//   std::filesystem::path lib = box.mount_empty("/var/lib/ostrand");  // host-side folder, empty
//   auto program = box.start(built_program("fixcaster/fixcaster"), {...});
//
// - A holder child unshares the mount and network namespaces, makes "/" private (recursively),
//   brings lo up and waits; it dies with the test (PR_SET_PDEATHSIG on the thread that made it).
// - start/run: the process runner's options and results; the child joins the sandbox's namespaces
//   between fork and exec (ProcessOptions::join_namespaces), through descriptors the sandbox holds
//   from its start: never through the holder's id, which names someone else's process once the
//   holder has gone and its id has been handed on. Curl, wrk, a program: all alike.
// - inside(fn) runs fn on a thread that has joined the network namespace: a socket made there stays
//   inside (the peers and redis commands use it).
// - mount_empty(path) mounts an empty host-side temp folder over path and returns that folder: the
//   test writes fixtures into it and reads results from it. keep_entries binds the original entries
//   back in first (for /dev). A path missing here (/etc/hostapd, /sys/class/gpio) is made without
//   touching the host: its nearest existing ancestor (never /) is mounted over with its entries
//   kept and the path created inside. Do not mount over /tmp (the fixtures' folders live there).
// - trust(certificates): /etc/ssl/certs holds only the test CA (ca-certificates.crt and its hash
//   link), so libcurl and OpenSSL inside trust the fake HTTPS peers by default.
// - Teardown (destructor): peers and redis stop, each started child's process group is killed, then
//   the holder, by id; the mount namespace goes with the holder, and the temp folders after it.
//
// Privilege: root, or a user namespace in which the test is root (scripts/userns.sh runs the tests
// labelled program or harness that way). When the namespaces cannot be made the constructor throws
// with the reason: the test fails, it never skips.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "testing/fake_http_peer.hpp"
#include "testing/process_runner.hpp"
#include "testing/redis_server.hpp"
#include "testing/temp_dir.hpp"

namespace vardel::testing {

struct MountEmptyOptions {
  bool keep_entries = false;
};

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // The holder's process id (its namespaces are the sandbox's).
  pid_t holder_pid() const noexcept { return holder_; }
  // The sandbox's namespaces, to join (held open for the sandbox's life).
  ProcessOptions::Namespaces namespaces() const noexcept { return {.net = net_ns_fd_, .mnt = mount_ns_fd_}; }

  // A child inside the sandbox.
  std::unique_ptr<RunningProcess> start(const std::filesystem::path& program, ProcessOptions options = {});
  ProcessResult run(const std::filesystem::path& program, ProcessOptions options = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Runs fn on a thread that joined the sandbox's network namespace and returns its result (what it
  // throws is thrown here).
  template <class Fn>
  std::invoke_result_t<Fn&> inside(Fn&& fn) const {
    using R = std::invoke_result_t<Fn&>;
    if constexpr (std::is_void_v<R>) {
      run_inside([&] { fn(); });
    } else {
      std::optional<R> result;
      run_inside([&] { result.emplace(fn()); });
      return std::move(*result);
    }
  }

  // A fake HTTP peer on its real port inside, on 127.0.0.1 and ::1 (HTTPS with certificates).
  // Owned by the sandbox.
  FakeHttpPeer& http_peer(std::uint16_t port, const TestCertificates* tls = nullptr);
  FakeHttpPeer& http_peer(std::uint16_t port, const TestCertificates& tls) { return http_peer(port, &tls); }

  // A private redis-server on 6379 inside, bound to "127.0.0.1 -::1". Owned by the sandbox; its
  // command/stop/kill work inside.
  RedisServer& start_redis();

  // Mounts an empty host-side folder over path (absolute) and returns the folder.
  std::filesystem::path mount_empty(const std::filesystem::path& path, MountEmptyOptions options = {});

  // /etc/ssl/certs holds only the test CA; returns the host-side folder.
  std::filesystem::path trust(const TestCertificates& certificates);

 private:
  void run_inside(const std::function<void()>& fn) const;
  std::filesystem::path new_folder(const std::string& prefix);
  // Sends SIGKILL to every process in the sandbox's mount namespace; false when there was none.
  bool kill_members() const;

  TempDir scratch_{"vardel-sandbox"};
  pid_t holder_ = -1;
  int holder_pipe_ = -1;  // the holder waits until this closes
  std::size_t folders_ = 0;
  struct NamespaceId {
    dev_t device = 0;
    ino_t inode = 0;
  };
  NamespaceId mount_ns_;  // which mount namespace is the sandbox's
  int mount_ns_fd_ = -1;  // keeps it, and so its number, while the sandbox lives; children join it
  // The network namespace too: a process may make a mount namespace of its own inside (run.sh's
  // board-ns does), and only the network it shares still tells that it belongs to the sandbox.
  NamespaceId net_ns_;
  int net_ns_fd_ = -1;
  std::vector<std::unique_ptr<FakeHttpPeer>> peers_;
  std::vector<std::unique_ptr<RedisServer>> redis_;
};

}  // namespace vardel::testing
