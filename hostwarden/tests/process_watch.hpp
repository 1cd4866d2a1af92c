#pragma once

// What a running hostwarden really holds, read from its /proc entry beside what its account says: its
// open descriptors (all of them, and those naming a file of one folder: the static files it serves)
// and its resident memory. ProcessWatch samples them on a thread of its own and keeps the highest
// of each, so that a hold that outlives its account for a second is seen too. Shared by the program
// tests and the attack benchmark.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

namespace vardel::hostwarden::testing {

struct ProcessSample {
  long rss_kib = 0;
  long descriptors = 0;  // every open descriptor
  long files = 0;        // descriptors naming a file below the folder watched
  long sockets = 0;      // descriptors naming a socket (the connections and the listener)
  long sockets_and_files = 0;
};

inline long vm_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The processor time the process has used so far, user and system (0 once it is gone): work it
// still does after its client has left shows as time that keeps growing.
inline double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');  // the name may hold spaces and parentheses
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atol(field.c_str());  // utime, stime
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One look at the process (all zero once it is gone).
inline ProcessSample sample_process(pid_t pid, const std::filesystem::path& folder) {
  ProcessSample sample;
  sample.rss_kib = vm_rss_kib(pid);
  const std::string prefix = folder.string() + "/";
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++sample.descriptors;
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (link_ec) continue;
    if (!folder.empty() && target.starts_with(prefix)) ++sample.files;
    if (target.starts_with("socket:")) ++sample.sockets;
  }
  sample.sockets_and_files = sample.sockets + sample.files;
  return sample;
}

class ProcessWatch {
 public:
  ProcessWatch(pid_t pid, std::filesystem::path folder, std::chrono::milliseconds every)
      : pid_(pid), folder_(std::move(folder)) {
    const ProcessSample first = sample_process(pid_, folder_);
    raise(first);
    thread_ = std::thread([this, every] {
      while (!done_) {
        raise(sample_process(pid_, folder_));
        std::this_thread::sleep_for(every);
      }
    });
  }
  ~ProcessWatch() { stop(); }
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The highest of each figure so far.
  ProcessSample peak() const {
    return {.rss_kib = rss_kib_,
            .descriptors = descriptors_,
            .files = files_,
            .sockets = sockets_,
            .sockets_and_files = sockets_and_files_};
  }
  // Forget the peaks: the next ones are measured from now.
  void restart() {
    rss_kib_ = descriptors_ = files_ = sockets_ = sockets_and_files_ = 0;
  }

 private:
  static void raise_to(std::atomic<long>& peak, long value) {
    long now = peak.load();
    while (value > now && !peak.compare_exchange_weak(now, value)) {
    }
  }
  void raise(const ProcessSample& s) {
    raise_to(rss_kib_, s.rss_kib);
    raise_to(descriptors_, s.descriptors);
    raise_to(files_, s.files);
    raise_to(sockets_, s.sockets);
    raise_to(sockets_and_files_, s.sockets_and_files);
  }

  pid_t pid_;
  std::filesystem::path folder_;
  std::atomic<bool> done_{false};
  std::atomic<long> rss_kib_{0};
  std::atomic<long> descriptors_{0};
  std::atomic<long> files_{0};
  std::atomic<long> sockets_{0};
  std::atomic<long> sockets_and_files_{0};
  std::thread thread_;
};

}  // namespace vardel::hostwarden::testing
