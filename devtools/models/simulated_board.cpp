/*
 * Models a modem behind six GPIO lines, with timed presses, a status line and serial device files.
 * Line levels come in through `write_line` or through watched value files, and both paths end in
 * `line_changed`, which turns edges into scheduled steps. One thread runs those steps and reads
 * the file events. Each switch goes through `switch_modem`, which brings the status file, the
 * device files and the attached SimulatedModem into line. The model's state is guarded by `mu_`,
 * and the private steps expect it to be held already.
 */
#include "devtools/models/simulated_board.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace vardel::devtools {

namespace fs = std::filesystem;

namespace {

// Serves both directions, name to fault and back. A new fault needs an entry and a larger array
// size here, or `board_fault_name` reports it as "none".
constexpr std::array<std::pair<BoardFault, std::string_view>, 7> kFaultNames{{
    {BoardFault::None, "none"},
    {BoardFault::StatusStuckOff, "status-stuck-off"},
    {BoardFault::StatusStuckOn, "status-stuck-on"},
    {BoardFault::ThreeDevices, "three-devices"},
    {BoardFault::FiveDevices, "five-devices"},
    {BoardFault::MissingDirection, "missing-direction"},
    {BoardFault::ValueTwo, "value-two"},
}};

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::system_error(EIO, std::generic_category(), "cannot write " + path.string());
}

// The whole file replaced at once, so a reader never sees half a value.
void write_atomically(const fs::path& path, std::string_view text) {
  // The temporary file sits in the same folder, so the rename stays within one file system, which
  // an atomic replacement needs.
  const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".new");
  write_text(temp, text);
  std::error_code ec;
  fs::rename(temp, path, ec);
}

// A line's value rewritten where it is, as the kernel's sysfs file is: a reader sees the old value
// or the new one, never an empty file (a truncating write would show one to the keeper reading the
// lines while a stand-in starts again over them), and a watch on the file stays on it.
void write_in_place(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw_errno("open " + path.string());
  // The new text goes over the old first and the length is cut afterwards; in the other order a
  // reader could find the file empty. Closing the descriptor is what raises the event that the
  // inotify watch waits for.
  const bool written = ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
                       ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
  // Saved before `close`, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (!written) throw std::system_error(err, std::generic_category(), "cannot write " + path.string());
}

// When the file was last written, on the steady clock: the kernel's modification time moved over by
// the distance between the two clocks now. A press is measured between two writes as they happened,
// however late this thread got to see them.
std::chrono::steady_clock::time_point written_at(const fs::path& path) {
  const auto steady_now = std::chrono::steady_clock::now();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return steady_now;
  const auto wall_now = std::chrono::system_clock::now();
  const auto mtime =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  // A file time ahead of the wall clock would give a moment in the future, so it counts as now.
  // Otherwise the age carries over: a file written 40 ms ago gives the steady time 40 ms back.
  if (mtime > wall_now) return steady_now;
  return steady_now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(wall_now - mtime);
}

// A missing or empty file gives nullopt just as "2" does; callers then keep the level they had.
std::optional<bool> read_level(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  std::getline(in, text);
  if (text == "1") return true;
  if (text == "0") return false;
  return std::nullopt;
}

}  // namespace

std::string_view board_fault_name(BoardFault fault) noexcept {
  for (const auto& [f, name] : kFaultNames) {
    if (f == fault) return name;
  }
  return "none";
}

std::optional<BoardFault> parse_board_fault(std::string_view name) {
  for (const auto& [f, n] : kFaultNames) {
    if (n == name) return f;
  }
  return std::nullopt;
}

SimulatedBoard::SimulatedBoard(BoardOptions options, SimulatedModem* modem)
    : options_(std::move(options)), modem_(modem) {
  const BoardLines& l = options_.lines;
  // Every line gets an entry, since `has_direction` and `read_line` take a line without one as
  // unknown. The status entry is a placeholder: its level is worked out from `on_` and the fault.
  for (std::uint16_t line : {l.power, l.status, l.usb, l.vref, l.reset, l.vcc}) levels_[line] = false;
  // The output lines' levels are the board's, held by the kernel, not the modem's: a stand-in
  // started again over the folder of the one before (a modem that reset itself) finds them as the
  // keeper left them, the supply still on, and only the modem behind them is off.
  if (!options_.gpio_folder.empty()) {
    for (std::uint16_t line : {l.power, l.usb, l.vref, l.reset, l.vcc}) {
      const auto level = read_level(options_.gpio_folder / fmt::format("gpio{}", line) / "value");
      if (level) levels_[line] = *level;
    }
  }
  // A power key found held is a press from now on.
  if (levels_[l.power]) power_pressed_at_ = Clock::now();
  // Comes after the folder's levels are read, so a modem that starts on has its supply, reference
  // and USB lines high whatever the files held; `lay_out` then writes these levels back.
  on_ = options_.initially_on;
  if (on_) {
    levels_[l.vcc] = levels_[l.vref] = levels_[l.usb] = true;
    devices_ = true;
  }
  // Taken before the first `update_devices`, which sets the modem's connectivity to "none" while
  // there are no devices; the original value is needed to restore it later.
  if (modem_ != nullptr) online_connectivity_ = modem_->state().connectivity;
  // Non-blocking at both ends: the thread can drain the pipe until it is empty, and a wake-up
  // never waits on a full pipe.
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw_errno("pipe");
  {
    std::lock_guard lock(mu_);
    // The value files must exist before they can be watched, and writing them first keeps the
    // board's own initial levels from coming back as events.
    lay_out();
    update_devices();
    write_status();
  }
  if (!options_.gpio_folder.empty()) {
    inotify_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_fd_ < 0) throw_errno("inotify_init1");
    for (std::uint16_t line : {l.power, l.usb, l.vref, l.reset, l.vcc}) {
      const fs::path value = options_.gpio_folder / fmt::format("gpio{}", line) / "value";
      const int wd = ::inotify_add_watch(inotify_fd_, value.c_str(), IN_CLOSE_WRITE);
      if (wd < 0) throw_errno("inotify_add_watch " + value.string());
      watches_[wd] = line;
    }
  }
  // Started last, because the thread reads `inotify_fd_` and `watches_` without the lock; both
  // must be complete by then and stay unchanged.
  thread_ = std::thread([this] { run(); });
}

SimulatedBoard::~SimulatedBoard() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // The thread may be sleeping in `poll` with no time limit, so it needs this byte to notice
  // `stopping_`. The descriptors are closed after the join, as the thread uses them until it ends.
  const char byte = 0;
  (void)!::write(wake_pipe_[1], &byte, 1);
  if (thread_.joinable()) thread_.join();
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

void SimulatedBoard::lay_out() {
  if (!options_.dev_folder.empty()) fs::create_directories(options_.dev_folder);
  if (options_.gpio_folder.empty()) return;
  const fs::path& root = options_.gpio_folder;
  fs::create_directories(root);
  if (!fs::exists(root / "export")) write_text(root / "export", "");
  const BoardLines& l = options_.lines;
  for (std::uint16_t line : {l.power, l.status, l.usb, l.vref, l.reset, l.vcc}) {
    const fs::path dir = root / fmt::format("gpio{}", line);
    fs::create_directories(dir);
    const bool input = line == l.status;
    if (!(input && options_.fault == BoardFault::MissingDirection))
      write_text(dir / "direction", input ? "in\n" : "out\n");
    // The status value is left to `write_status`, which replaces the file whole. `set_fault` runs
    // this function again, and the output levels it rewrites then are the ones already in force.
    if (!input) write_in_place(dir / "value", levels_[line] ? "1\n" : "0\n");
  }
}

void SimulatedBoard::write_status() {
  std::string text;
  switch (options_.fault) {
    case BoardFault::StatusStuckOff:
      text = "1\n";
      break;
    case BoardFault::StatusStuckOn:
      text = "0\n";
      break;
    case BoardFault::ValueTwo:
      text = "2\n";
      break;
    default:
      // The status line is active low: a running modem reads 0.
      text = on_ ? "0\n" : "1\n";
  }
  if (!options_.gpio_folder.empty()) {
    write_atomically(options_.gpio_folder / fmt::format("gpio{}", options_.lines.status) / "value", text);
  }
  changed_.notify_all();
}

void SimulatedBoard::update_devices() {
  std::size_t count = 0;
  if (devices_) {
    count = options_.fault == BoardFault::ThreeDevices ? 3 : options_.fault == BoardFault::FiveDevices ? 5 : 4;
  }
  if (!options_.dev_folder.empty()) {
    // Goes past the largest count, five, so that devices left from an earlier fault or run are
    // removed. With a count of 3, ttyUSB0 to ttyUSB2 exist and ttyUSB3 to ttyUSB7 are deleted.
    for (std::size_t i = 0; i < 8; ++i) {
      const fs::path device = options_.dev_folder / fmt::format("ttyUSB{}", i);
      std::error_code ec;
      if (i < count) {
        if (!fs::exists(device, ec)) write_text(device, "");
      } else {
        fs::remove(device, ec);
      }
    }
  }
  if (modem_ != nullptr) {
    // The modem manager knows the modem once its serial devices are up; the network manager has a
    // connection only then.
    const bool listed = devices_;
    const std::string online = online_connectivity_;
    modem_->update([listed, online](ModemState& s) {
      s.present = listed;
      s.connectivity = listed ? online : "none";
    });
  }
  changed_.notify_all();
}

// The wake-up byte makes `run` work out its sleep again; otherwise it could sleep past the new
// step, or forever if nothing was due before.
void SimulatedBoard::schedule(std::chrono::milliseconds after, std::function<void()> action) {
  scheduled_.push_back({Clock::now() + after, std::move(action)});
  const char byte = 0;
  (void)!::write(wake_pipe_[1], &byte, 1);
}

// Raising `generation_` cancels the steps scheduled before this switch, since each compares the
// number it captured with the current one. With the default timing and USB high, a power press
// released at 0 ms turns the modem on at 1000 ms and brings the devices at 2000 ms.
void SimulatedBoard::switch_modem(bool on) {
  on_ = on;
  ++generation_;
  if (on) {
    write_status();
    update_devices();
  } else {
    // Devices and the listing go before the status line shows off, so a reader that sees "off"
    // finds no modem left behind.
    devices_ = false;
    update_devices();
    write_status();
  }
  if (on && levels_[options_.lines.usb]) {
    const auto generation = generation_;
    schedule(options_.timing.usb_delay, [this, generation] {
      if (generation != generation_ || !on_) return;
      devices_ = true;
      update_devices();
    });
  }
}

void SimulatedBoard::line_changed(std::uint16_t line, bool level, Clock::time_point when) {
  const bool was = levels_[line];
  levels_[line] = level;
  // Only edges count from here on. Writing the same level again neither restarts a press nor
  // repeats a reset.
  if (was == level) return;
  const BoardLines& l = options_.lines;
  const BoardTiming& t = options_.timing;
  if (line == l.power) {
    if (level) {
      power_pressed_at_ = when;
      return;
    }
    if (!power_pressed_at_) return;
    // The slack favours the press: on a running modem, a measured 645 ms counts as 655 and passes
    // the 650 ms limit, while 600 ms counts as 610 and does nothing.
    const auto held = when - *power_pressed_at_ + t.edge_slack;
    power_pressed_at_.reset();
    const auto generation = generation_;
    if (!on_ && held >= t.power_on_press && levels_[l.vcc]) {
      // The event is recorded when the press is accepted, before the delay has run, so a test can
      // see "on" while `modem_on` is still false.
      events_.push_back("on");
      schedule(t.boot_delay, [this, generation] {
        // If two presses were accepted during one boot delay, the first step switches the modem on
        // and raises the generation, so the second does nothing.
        if (generation == generation_ && !on_) switch_modem(true);
      });
    } else if (on_ && held >= t.power_off_press) {
      events_.push_back("off");
      schedule(t.shutdown_delay, [this, generation] {
        if (generation == generation_ && on_) switch_modem(false);
      });
    }
  } else if (line == l.reset && level) {
    // Recorded even when the modem is already off; the switch itself needs a running one.
    events_.push_back("reset");
    if (on_) switch_modem(false);
  } else if (line == l.usb && level && on_ && !devices_) {
    const auto generation = generation_;
    schedule(t.usb_delay, [this, generation] {
      // The USB line is checked again after the delay, so lowering it in the meantime keeps the
      // devices away.
      if (generation != generation_ || !on_ || !levels_[options_.lines.usb]) return;
      devices_ = true;
      update_devices();
    });
  }
  changed_.notify_all();
}

// Changes the level in memory and leaves the value file alone. Press lengths are measured between
// the calls themselves.
void SimulatedBoard::write_line(std::uint16_t line, bool level) {
  std::lock_guard lock(mu_);
  line_changed(line, level, Clock::now());
}

std::optional<bool> SimulatedBoard::read_line(std::uint16_t line) const {
  std::lock_guard lock(mu_);
  if (line == options_.lines.status) {
    switch (options_.fault) {
      case BoardFault::StatusStuckOff:
        return true;
      case BoardFault::StatusStuckOn:
        return false;
      case BoardFault::ValueTwo:
        return std::nullopt;
      default:
        // True stands for the value 1, which on this line means off.
        return !on_;
    }
  }
  const auto it = levels_.find(line);
  return it == levels_.end() ? std::nullopt : std::optional<bool>(it->second);
}

bool SimulatedBoard::has_direction(std::uint16_t line) const {
  std::lock_guard lock(mu_);
  if (!levels_.contains(line)) return false;
  return !(line == options_.lines.status && options_.fault == BoardFault::MissingDirection);
}

void SimulatedBoard::drop_off() {
  std::lock_guard lock(mu_);
  events_.push_back("drop-off");
  if (on_) switch_modem(false);
}

// The lock is held throughout, so in-process readers never see the new fault with the old devices.
void SimulatedBoard::set_fault(BoardFault fault) {
  std::lock_guard lock(mu_);
  options_.fault = fault;
  lay_out();
  update_devices();
  write_status();
}

bool SimulatedBoard::modem_on() const {
  std::lock_guard lock(mu_);
  return on_;
}

std::size_t SimulatedBoard::device_count() const {
  std::lock_guard lock(mu_);
  if (!devices_) return 0;
  // Worked out from the fault as `update_devices` does, so the count also holds when there is no
  // device folder.
  return options_.fault == BoardFault::ThreeDevices ? 3 : options_.fault == BoardFault::FiveDevices ? 5 : 4;
}

std::vector<std::string> SimulatedBoard::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

bool SimulatedBoard::wait_until(const std::function<bool(const SimulatedBoard&)>& pred,
                                std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Called without the lock, because the predicate uses the public readers, which take `mu_`
    // themselves and would deadlock.
    if (pred(*this)) return true;
    std::unique_lock lock(mu_);
    // A change between the check above and this wait would go unnoticed, so each wait is cut to 50
    // ms and the predicate is tried again.
    if (changed_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(50))) ==
            std::cv_status::timeout &&
        Clock::now() >= deadline) {
      lock.unlock();
      return pred(*this);
    }
  }
}

void SimulatedBoard::read_inotify() {
  // The kernel packs several records of varying length into one read; the alignment allows them to
  // be read in place, and `event->len` gives the step to the next one.
  alignas(struct inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
    // The descriptor is non-blocking, so an empty queue ends the loop here.
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      const auto it = watches_.find(event->wd);
      if (it == watches_.end()) continue;
      const std::uint16_t line = it->second;
      const fs::path value = options_.gpio_folder / fmt::format("gpio{}", line) / "value";
      // The event carries neither a time nor a level, so both come from the file. The lock is
      // taken after this, which keeps file reads from holding up other callers.
      const auto when = written_at(value);
      const auto level = read_level(value);
      if (!level) continue;  // a value the kernel would have refused
      std::lock_guard lock(mu_);
      line_changed(line, *level, when);
    }
  }
}

void SimulatedBoard::run() {
  for (;;) {
    // Minus one makes `poll` wait without limit when nothing is scheduled.
    int timeout_ms = -1;
    {
      std::unique_lock lock(mu_);
      if (stopping_) return;
      // Run what is due, in time order; an action may schedule more.
      for (;;) {
        auto due = std::min_element(scheduled_.begin(), scheduled_.end(),
                                    [](const Scheduled& a, const Scheduled& b) { return a.at < b.at; });
        if (due == scheduled_.end()) break;
        const auto now = Clock::now();
        if (due->at > now) {
          // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and the loop
          // would spin until the step is due.
          timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due->at - now).count());
          break;
        }
        // Moved out and erased before it runs, because the action may add to `scheduled_` and so
        // invalidate `due`.
        auto action = std::move(due->action);
        scheduled_.erase(due);
        action();
      }
    }
    std::array<pollfd, 2> fds{{{wake_pipe_[0], POLLIN, 0}, {inotify_fd_, POLLIN, 0}}};
    const int ready = ::poll(fds.data(), inotify_fd_ >= 0 ? 2 : 1, timeout_ms);
    // A timeout or an interrupted wait leads back to the top, where the due steps run.
    if (ready <= 0) continue;
    if (fds[0].revents & POLLIN) {
      char drain[64];
      // Emptied completely; a byte left behind would make the next `poll` return at once.
      while (::read(wake_pipe_[0], drain, sizeof drain) > 0) {
      }
    }
    // Called with `mu_` free, since `read_inotify` locks it for each event.
    if (inotify_fd_ >= 0 && (fds[1].revents & POLLIN)) read_inotify();
  }
}

}  // namespace vardel::devtools
