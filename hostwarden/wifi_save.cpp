#include "hostwarden/wifi_save.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/blocking_pool.hpp"
#include "async/queue.hpp"
#include "hostwarden/system_routes.hpp"
#include "reloadable_log/log.hpp"
#include "system/atomic_file.hpp"
#include "text/utf8.hpp"

namespace vardel::hostwarden {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kHostapdFileTarget = "hostwarden::wifi";
// A hostapd file is a few hundred bytes; a copy is not made of anything much larger.
constexpr std::size_t kMostHostapdBytes = 16 * 1024 * 1024;

std::expected<std::string, utils::IoError> read_small(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(utils::IoError::from_errno(errno));
  std::string text;
  std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(utils::IoError::from_errno(err));
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    if (text.size() > kMostHostapdBytes) {
      ::close(fd);
      return std::unexpected(utils::IoError::custom(utils::IoErrorKind::InvalidData, "file too large"));
    }
  }
  ::close(fd);
  return text;
}

// The whole copy's text, when there is a whole one.
std::optional<std::string> whole_copy_text(const fs::path& conf) {
  auto copy = read_small(hostapd_whole_copy(conf));
  if (!copy || hostapd_damage(*copy)) return std::nullopt;
  return std::move(*copy);
}

void write_copy(const fs::path& conf, std::string_view text) {
  auto written = utils::write_file_atomically(hostapd_whole_copy(conf), text, {.mode = 0600});
  if (!written) {
    LOG_WARN(kHostapdFileTarget, "Could not keep a whole copy of {}: {}", conf.string(), written.error().display());
  }
}

}  // namespace

std::optional<std::string> hostapd_damage(std::string_view text) {
  // Only what a cut leaves counts: the file's new size reached the disk before its data (empty, or
  // NUL bytes where the text was). A last line without its end, CRLF ends or comments are what a
  // person or another tool writes into a whole file; they are read as they are.
  if (text.empty()) return "it is empty";
  if (text.find('\0') != std::string_view::npos) return "it holds NUL bytes";
  return std::nullopt;
}

fs::path hostapd_whole_copy(const fs::path& conf) {
  return conf.parent_path() / ("." + conf.filename().string() + ".whole");
}

fs::path hostapd_file_itself(const fs::path& conf) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(conf, ec))) return conf;
  fs::path target = fs::canonical(conf, ec);
  if (!ec) return target;
  // A link to a file not there yet: where it leads, as written.
  fs::path written = fs::read_symlink(conf, ec);
  if (ec) return conf;
  return written.is_absolute() ? written : conf.parent_path() / written;
}

void prepare_hostapd_file(const fs::path& conf) {
  const fs::path file = hostapd_file_itself(conf);
  utils::remove_atomic_temporaries(conf);
  if (file != conf) utils::remove_atomic_temporaries(file);
  utils::remove_atomic_temporaries(hostapd_whole_copy(conf));
  // Only a regular file is looked at here, on the way to serving: anything else (a pipe) could hold
  // the start for as long as nothing writes to it.
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return;
  auto text = read_small(file);
  if (!text) return;  // a missing file is answered as ever (500 with its IoError)
  if (auto damage = hostapd_damage(*text)) {
    auto copy = whole_copy_text(conf);
    if (!copy) {
      LOG_WARN(kHostapdFileTarget,
               "{} is damaged ({}) and no whole copy of it is kept; a save is refused until it is whole", conf.string(),
               *damage);
      return;
    }
    LOG_WARN(kHostapdFileTarget, "{} is damaged ({}); rebuilt from its last whole copy", conf.string(), *damage);
    auto rebuilt = utils::write_file_atomically(file, *copy, {.mode = 0600, .keep_existing_mode_and_owner = true});
    if (!rebuilt) LOG_WARN(kHostapdFileTarget, "Could not rebuild {}: {}", conf.string(), rebuilt.error().display());
    return;
  }
  if (whole_copy_text(conf) != *text) write_copy(conf, *text);
}

std::expected<std::string, utils::IoError> hostapd_text_for_save(const fs::path& conf) {
  auto text = read_small(hostapd_file_itself(conf));
  if (!text) return text;
  if (!utils::is_valid_utf8(*text)) {
    return std::unexpected(
        utils::IoError::custom(utils::IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  auto damage = hostapd_damage(*text);
  if (!damage) return text;
  if (auto copy = whole_copy_text(conf)) {
    LOG_WARN(kHostapdFileTarget, "{} is damaged ({}); the save rebuilds it from its last whole copy", conf.string(),
             *damage);
    return std::move(*copy);
  }
  LOG_WARN(kHostapdFileTarget, "{} is damaged ({}) and no whole copy of it is kept; not saved", conf.string(), *damage);
  return std::unexpected(utils::IoError::custom(utils::IoErrorKind::InvalidData,
                                                fmt::format("{} is damaged ({}); not saved", conf.string(), *damage)));
}

void keep_hostapd_whole_copy(const fs::path& conf, std::string_view text) { write_copy(conf, text); }

// ---- the saves ---------------------------------------------------------------------------------

namespace {

asio::awaitable<std::expected<WifiConfig, MainError>> load_wifi_config(std::filesystem::path path, std::string owner) {
  auto text_task = read_file_on_pool(std::move(path), std::move(owner));
  auto text = co_await std::move(text_task);
  if (!text) co_return std::unexpected(std::move(text).error());
  co_return parse_hostapd(*text);
}

using WifiSaved = std::expected<std::optional<std::string>, MainError>;

// The Wi-Fi saves, one at a time, serialised on the loop before the pool. Each save reads,
// rewrites and replaces the whole file, so two at once would each write a file without the
// other's change; and a save that waited inside a pool job for another's lock held a pool thread
// meanwhile, from every other client. So only one job writes the file at a time, and it takes
// every save waiting, in the order they came (up to kMaxSavesPerJob): one read, one rewrite with
// the saves folded (each setting as the last of them gave it), one replace. A save whose caller
// has gone before its job took it is not made; once taken it is made, and what follows a replace
// (the hotspot's restart) follows it whether or not its caller still waits. Loop thread only.
class WifiSaves : public std::enable_shared_from_this<WifiSaves> {
 public:
  static constexpr std::size_t kMaxSavesPerJob = 64;

  asio::awaitable<WifiSaved> save(std::filesystem::path path, WifiConfig config, std::string owner,
                                  std::function<void()> replaced) {
    auto [answer, waiting] = async::make_queue<WifiSaved>();
    auto pending = std::make_shared<Pending>(std::move(path), std::move(config), std::move(owner), std::move(replaced),
                                             std::move(answer));
    queue_.push_back(pending);
    if (!writing_) start_next(co_await asio::this_coro::executor);
    // A caller that goes before a job has taken its save withdraws it.
    struct Withdraw {
      std::shared_ptr<Pending> pending;
      ~Withdraw() {
        int expected = kWaiting;
        pending->state.compare_exchange_strong(expected, kWithdrawn);
      }
    } withdraw{pending};
    auto saved = co_await waiting.receive();
    if (!saved)
      co_return std::unexpected(MainError(MainError::Kind::JoinError, "the Wi-Fi save ended without an answer"));
    co_return std::move(*saved);
  }

 private:
  static constexpr int kWaiting = 0;
  static constexpr int kTaken = 1;
  static constexpr int kWithdrawn = 2;

  struct Pending {
    Pending(std::filesystem::path p, WifiConfig c, std::string o, std::function<void()> r,
            async::QueueSender<WifiSaved> a)
        : path(std::move(p)), config(std::move(c)), owner(std::move(o)), replaced(std::move(r)), answer(std::move(a)) {}
    const std::filesystem::path path;
    const WifiConfig config;
    const std::string owner;
    std::function<void()> replaced;  // loop thread
    async::QueueSender<WifiSaved> answer;
    // Waiting, then Taken by the job that writes it (on a pool thread) or Withdrawn by its caller
    // (on the loop), whichever comes first.
    std::atomic<int> state{kWaiting};
  };
  using Batch = std::vector<std::shared_ptr<Pending>>;

  // What one job made of its saves: the SSID in effect after each one it took (nullopt for the
  // saves withdrawn before it began), or the error that stopped it.
  struct JobOutcome {
    std::expected<void, utils::IoError> written;
    std::vector<std::optional<std::optional<std::string>>> ssids;
  };

  static JobOutcome write_batch(const Batch& batch) {
    JobOutcome outcome;
    outcome.ssids.resize(batch.size());
    std::vector<std::size_t> taken;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      int expected = kWaiting;
      if (batch[i]->state.compare_exchange_strong(expected, kTaken)) taken.push_back(i);
    }
    if (taken.empty()) return outcome;
    const std::filesystem::path& path = batch.front()->path;
    auto text = hostapd_text_for_save(path);
    if (!text) {
      outcome.written = std::unexpected(std::move(text).error());
      return outcome;
    }
    // The saves in the order they came, folded into one: each setting as the last save that gave
    // it, so that the job costs one rewrite of the file however many saves it takes. Each save's
    // answer is the SSID in effect once it was made.
    std::optional<std::string> ssid = rewrite_hostapd(*text, WifiConfig{}).ssid;
    WifiConfig folded;
    for (std::size_t i : taken) {
      const WifiConfig& config = batch[i]->config;
      if (config.ssid) folded.ssid = config.ssid;
      if (config.passphrase) folded.passphrase = config.passphrase;
      if (config.country_code) folded.country_code = config.country_code;
      if (config.channel) folded.channel = config.channel;
      if (config.ssid) ssid = config.ssid;
      outcome.ssids[i] = ssid;
    }
    std::string rewritten = rewrite_hostapd(*text, folded).text;
    // The file holds the passphrase: the new one keeps the old one's mode and owner.
    // Where a link leads: the file it names is replaced, the link stays.
    outcome.written = utils::write_file_atomically(hostapd_file_itself(path), rewritten,
                                                   {.mode = 0600, .keep_existing_mode_and_owner = true});
    if (outcome.written) keep_hostapd_whole_copy(path, rewritten);
    return outcome;
  }

  // Hands the saves waiting (those of one file, in the order they came) to the pool as one job, in
  // the turn of the oldest one's client, in this very turn of the loop (a save that is soon reset
  // finds its job begun, as it did when each save was its own job); the job is not withdrawn with
  // any one caller, it passes over the saves withdrawn before it began.
  void start_next(const asio::any_io_executor& executor) {
    while (!queue_.empty()) {
      Batch batch;
      const std::filesystem::path path = queue_.front()->path;
      while (!queue_.empty() && queue_.front()->path == path && batch.size() < kMaxSavesPerJob) {
        auto next = std::move(queue_.front());
        queue_.pop_front();
        if (next->state.load() == kWaiting) batch.push_back(std::move(next));
      }
      if (batch.empty()) continue;
      writing_ = true;
      auto job = async::run_blocking_for(batch.front()->owner, [batch] { return write_batch(batch); });
      asio::co_spawn(executor, finish(shared_from_this(), std::move(batch), std::move(job)), asio::detached);
      return;
    }
    writing_ = false;
  }

  // Answers the saves of a job once it is done, then starts the next.
  static asio::awaitable<void> finish(std::shared_ptr<WifiSaves> self, Batch batch, asio::awaitable<JobOutcome> job) {
    // A loop destroyed while the job runs leaves no save waiting for a writer that is gone.
    struct Stranded {
      WifiSaves* saves;
      bool finished = false;
      ~Stranded() {
        if (finished) return;
        saves->writing_ = false;
        saves->queue_.clear();
      }
    } stranded{self.get()};
    std::optional<JobOutcome> outcome;
    std::string lost = "the Wi-Fi save ended without an answer";
    try {
      outcome = co_await std::move(job);
    } catch (const std::exception& e) {
      lost = e.what();
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      Pending& pending = *batch[i];
      if (pending.state.load() != kTaken) continue;
      if (!outcome) {
        pending.answer.send(std::unexpected(MainError(MainError::Kind::JoinError, lost)));
      } else if (!outcome->written) {
        pending.answer.send(std::unexpected(MainError::io_error(outcome->written.error())));
      } else {
        if (pending.replaced) pending.replaced();
        pending.answer.send(std::move(*outcome->ssids[i]));
      }
    }
    stranded.finished = true;
    self->start_next(co_await asio::this_coro::executor);
  }

  std::deque<std::shared_ptr<Pending>> queue_;
  bool writing_ = false;  // a job of saves is on the pool
};

WifiSaves& wifi_saves() {
  static const std::shared_ptr<WifiSaves> saves = std::make_shared<WifiSaves>();
  return *saves;
}

asio::awaitable<WifiSaved> save_wifi_config(std::filesystem::path path, WifiConfig config, std::string owner,
                                            std::function<void()> replaced) {
  return wifi_saves().save(std::move(path), std::move(config), std::move(owner), std::move(replaced));
}

}  // namespace

asio::awaitable<std::expected<WifiConfig, MainError>> WifiConfig::load(std::filesystem::path path, std::string owner) {
  return load_wifi_config(std::move(path), std::move(owner));
}

asio::awaitable<std::expected<std::optional<std::string>, MainError>> WifiConfig::save(
    std::filesystem::path path, std::string owner, std::function<void()> replaced) const {
  return save_wifi_config(std::move(path), *this, std::move(owner), std::move(replaced));
}

}  // namespace vardel::hostwarden
