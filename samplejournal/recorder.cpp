/*
 * Decides which pairs of a group become records and keeps the changes that its rate limit holds
 * back. on_pair asks the change tracker, then the limiter, and either returns a record through
 * take or parks the value in pending_. next_flush gives the earliest due time, and flush releases
 * what has fallen due, again through take, which keeps recorded_ and pending_ in step.
 */
#include "samplejournal/recorder.hpp"

#include <algorithm>

namespace vardel::samplejournal {

// The limiter gets the same clock function, so its readings and those in last_pass_ can be
// compared.
GroupRecorder::GroupRecorder(std::optional<Clock::duration> min_interval, Now now) : now_(std::move(now)) {
  if (min_interval) limiter_.emplace(*min_interval, now_);
}

Record GroupRecorder::take(std::string_view name, std::optional<std::string_view> value) {
  Record record{std::string(name), value ? std::optional<std::string>(std::string(*value)) : std::nullopt};
  if (limiter_) {
    recorded_[record.name] = record.value;
    pending_.erase(record.name);
  }
  return record;
}

std::optional<Record> GroupRecorder::on_pair(std::string_view name, std::optional<std::string_view> value) {
  const bool changed = tracker_.changed(name, value);
  if (!limiter_) {
    if (changed) return take(name, value);
    return std::nullopt;
  }
  const bool allowed = limiter_->elapsed(name);
  // Read after the limiter's own reading, so the mirrored instant is never earlier than its own.
  if (allowed) last_pass_[std::string(name)] = now_();
  if (changed && allowed) return take(name, value);
  const std::string key(name);
  if (changed) {
    const auto recorded = recorded_.find(key);
    const bool same_as_recorded = recorded != recorded_.end() && recorded->second.has_value() == value.has_value() &&
                                  (!value || *recorded->second == *value);
    // With "540" recorded and "550" held, a return to "540" leaves nothing new to record.
    if (same_as_recorded) {
      pending_.erase(key);
    } else {
      // With a 1 s interval, a pass at 10.0 s and a change at 10.5 s, the value falls due one
      // clock tick after 11.0 s. at() throws when no pass is mirrored, so the limiter must have
      // let this name through before.
      pending_[key] = Held{value ? std::optional<std::string>(std::string(*value)) : std::nullopt,
                           last_pass_.at(key) + limiter_->min_interval() + Clock::duration(1)};
    }
    return std::nullopt;
  }
  // Unchanged: when the interval has just passed, a held-back value (the current one) is due now.
  auto held = pending_.find(key);
  if (allowed && held != pending_.end()) {
    std::optional<std::string> pending_value = std::move(held->second.value);
    pending_.erase(held);
    return take(name, pending_value);
  }
  return std::nullopt;
}

std::vector<Record> GroupRecorder::flush() {
  std::vector<Record> records;
  if (!limiter_ || pending_.empty()) return records;
  const Clock::time_point now = now_();
  // Names are copied out first because the loop below erases from pending_, and sorted because the
  // map has no order.
  std::vector<std::string> due;
  for (const auto& [name, held] : pending_) {
    if (held.due <= now) due.push_back(name);
  }
  std::sort(due.begin(), due.end());
  for (const std::string& name : due) {
    Held& held = pending_.at(name);
    if (!limiter_->elapsed(name)) {  // cannot happen with one clock; never spin on it
      held.due = now + kFlushRetry;
      continue;
    }
    last_pass_[name] = now_();
    std::optional<std::string> value = std::move(held.value);
    pending_.erase(name);
    records.push_back(take(name, value));
  }
  return records;
}

std::optional<GroupRecorder::Clock::time_point> GroupRecorder::next_flush() const {
  std::optional<Clock::time_point> earliest;
  for (const auto& [name, held] : pending_) {
    if (!earliest || held.due < *earliest) earliest = held.due;
  }
  return earliest;
}

}  // namespace vardel::samplejournal
