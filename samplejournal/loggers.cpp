/*
 * Sets up the parameter groups and turns their watched pairs into log lines. Journal::open builds
 * each group's writer, watcher and recorder, then one Source per group in serving order. serve_one
 * selects over those sources: a pair goes to the group's recorder, an empty event asks that
 * recorder to flush, and the resulting records go through write to the group's file. vardel_logger
 * repeats serve_one on one journal until an error.
 */
#include "samplejournal/loggers.hpp"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "async/select_range.hpp"
#include "disable/disable.hpp"
#include "reloadable_log/samplejournal.hpp"
#include "samplejournal/groups.hpp"
#include "samplejournal/recorder.hpp"
#include "reloadable_log/data_entry.hpp"

namespace vardel::samplejournal {

namespace asio = boost::asio;
namespace sps = parameter_store::string_parameter_store;
using Result = std::expected<void, async::Error>;

struct Journal::Group {
  reloadable_log::Samplejournal writer;
  sps::WatcherHandle watch;
  GroupRecorder recorder;
};

// One group as a select source: a pair from its watcher first; otherwise, when a held-back value
// has fallen due, a flush (nullopt). Its deadline is the group's flush timer.
class Journal::Source {
 public:
  explicit Source(Group& group) : group_(&group) {}

  using select_value = std::optional<sps::Item>;
  // The outer optional says whether the source is ready, the inner one whether it brings a pair or
  // a flush. A waiting pair wins over a due value, so the recorder sees the newer change before it
  // releases an older one.
  std::optional<select_value> select_poll() {
    if (!closed_) {
      auto got = group_->watch.select_poll();
      if (got && *got) return select_value(std::move(**got));
      if (got) closed_ = true;  // never while the handle lives; then only flushes remain
    }
    const auto due = group_->recorder.next_flush();
    if (due && async::Clock::now() >= *due) return select_value(std::nullopt);
    return std::nullopt;
  }
  std::optional<async::Clock::time_point> select_deadline() const { return group_->recorder.next_flush(); }
  void select_attach(async::Waiter& waiter) {
    if (closed_) return;
    group_->watch.select_attach(waiter);
    attached_ = true;
  }
  // attached_ matches each detach to an earlier attach, since select_attach skips a closed
  // watcher.
  void select_detach() noexcept {
    if (attached_) group_->watch.select_detach();
    attached_ = false;
  }

 private:
  Group* group_;
  bool closed_ = false;
  bool attached_ = false;
};

namespace {

std::expected<void, async::Error> write(Journal::Group& group, Record record) {
  auto sent = group.writer.send(utils::DataEntry::now(std::move(record.name), std::move(record.value)));
  if (!sent) return std::unexpected(async::Error::from(sent.error()));
  return {};
}

}  // namespace

// Defined here because the vectors need Group and Source as complete types, and the header only
// declares them.
Journal::Journal() = default;
Journal::Journal(Journal&&) noexcept = default;
Journal& Journal::operator=(Journal&&) noexcept = default;
Journal::~Journal() = default;

std::expected<Journal, async::Error> Journal::open(const std::filesystem::path& log_folder,
                                                   const parameter_store::StringParameterStore& store) {
  Journal journal;
  journal.groups_.reserve(GROUPS.size());  // the sources point into it
  for (const GroupRow& row : GROUPS) {
    auto writer = reloadable_log::Samplejournal::make(log_folder / row.file);
    if (!writer) return std::unexpected(async::Error::from(writer.error()));
    std::vector<std::string> names(row.names.begin(), row.names.end());
    auto watch = store.get_watch(sps::parameter_list_to_hash_set(names));
    if (!watch) return std::unexpected(async::Error::from(watch.error()));
    std::optional<GroupRecorder::Clock::duration> interval;
    if (row.min_interval) interval = *row.min_interval;
    journal.groups_.push_back(Group{std::move(*writer), std::move(*watch), GroupRecorder(interval)});
  }
  // Each source keeps a pointer to its group, so groups_ must be full first. The pointers survive
  // a move of the journal, because a moved vector hands over its elements in place.
  for (std::size_t index : SERVING_ORDER) journal.sources_.emplace_back(journal.groups_[index]);
  return journal;
}

asio::awaitable<std::expected<std::size_t, async::Error>> Journal::serve_one() {
  auto [position, event] = co_await async::select_range(async::SelectPolicy::FixedPriority, std::span(sources_));
  // position counts in sources_, which follows SERVING_ORDER; it is mapped back because groups_
  // follows GROUPS.
  const std::size_t index = SERVING_ORDER[position];
  Group& group = groups_[index];
  if (event) {
    // A pair that makes no record still counts as served: the index is returned and nothing is
    // written.
    if (auto record = group.recorder.on_pair(event->first, event->second)) {
      if (auto written = write(group, std::move(*record)); !written) co_return std::unexpected(written.error());
    }
    co_return index;
  }
  for (Record& record : group.recorder.flush()) {
    if (auto written = write(group, std::move(record)); !written) co_return std::unexpected(written.error());
  }
  co_return index;
}

asio::awaitable<Result> run_loggers(std::filesystem::path log_folder, parameter_store::StringParameterStore store) {
  // Tested before anything is opened, so a disabled task creates no group files.
  if (disable::returning_early(kLoggersTaskName, kTarget)) co_return Result{};
  co_return co_await vardel_logger(std::move(log_folder), std::move(store));
}

// The parameters are taken by value so that the coroutine frame owns them across suspensions; the
// journal, a local, is destroyed before the store.
asio::awaitable<Result> vardel_logger(std::filesystem::path log_folder, parameter_store::StringParameterStore store) {
  auto journal = Journal::open(log_folder, store);
  if (!journal) co_return std::unexpected(std::move(journal).error());
  for (;;) {
    auto served = co_await journal->serve_one();
    if (!served) co_return std::unexpected(std::move(served).error());
  }
}

}  // namespace vardel::samplejournal
