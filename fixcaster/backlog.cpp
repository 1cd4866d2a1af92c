/*
 * Turns stored points into packets, holds unsent ones in a bounded deque, and sorts answer
 * statuses into done, refused or to be kept. Points enter at the back and leave at the front; one
 * that got no answer returns through push_front, which keeps the oldest first. Only push_back
 * looks at the bound.
 */
#include "fixcaster/backlog.hpp"

#include <utility>

#include <fmt/format.h>
#include <boost/beast/http/status.hpp>

namespace vardel::fixcaster {

api_client::LocationPacket LocationPoint::packet() const {
  api_client::LocationPacket packet;
  // A null serial becomes an empty string instead of being dereferenced.
  packet.serial = serial ? *serial : std::string();
  packet.type = api_client::AssetType::GrainCart;
  packet.amount = amount;
  packet.unit = std::string(kUnit);
  packet.until_full = until_full;
  packet.latitude = latitude;
  packet.longitude = longitude;
  packet.course = course;
  packet.speed = speed;
  packet.timestamp = utils::utc_text(time);
  return packet;
}

bool Backlog::push_back(LocationPoint point) {
  bool warn = false;
  // One point goes per call, so a backlog at 86,401 after a put-back stays there.
  if (points_.size() >= kBacklogCapacity) {
    points_.pop_front();
    // Must read the flag before the next line sets it, or no drop would ever warn.
    warn = !at_capacity_;
    at_capacity_ = true;
  } else {
    at_capacity_ = false;
  }
  points_.push_back(std::move(point));
  return warn;
}

void Backlog::push_front(LocationPoint point) { points_.push_front(std::move(point)); }

std::optional<LocationPoint> Backlog::pop_front() {
  if (points_.empty()) return std::nullopt;
  LocationPoint point = std::move(points_.front());
  points_.pop_front();
  return point;
}

AnswerKind classify(long status) noexcept {
  if (status == 200) return AnswerKind::Delivered;
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return AnswerKind::NoAnswer;
  return AnswerKind::Refused;
}

std::string status_text(long status) {
  namespace http = boost::beast::http;
  // The range check keeps a negative status out of the unsigned cast.
  if (status >= 0 && status <= 999) {
    const auto known = http::int_to_status(static_cast<unsigned>(status));
    if (known != http::status::unknown)
      return fmt::format("{} {}", status, std::string_view(http::obsolete_reason(known)));
  }
  return std::to_string(status);
}

std::string cloud_base_url(std::string_view value) {
  if (value.starts_with("http://") || value.find("https://") != std::string_view::npos) return std::string(value);
  return "https://" + std::string(value);
}

}  // namespace vardel::fixcaster
