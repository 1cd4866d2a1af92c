#pragma once

// The pieces of the location broadcaster that need no loop: the point as the backlog keeps it, the
// bounded backlog, how an answer's status is taken, and the base URL rule. Pure, tested on values.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api_client/packets.hpp"
#include "text/utc_text.hpp"

namespace vardel::fixcaster {

// A day of points at one a second.
inline constexpr std::size_t kBacklogCapacity = 86'400;
inline constexpr std::string_view kUnit = "kg";

// One point, compactly: the serial is shared between the points that carry it, the time is kept as
// an instant and the fields that never vary (type, unit) are not stored. packet() gives the very
// packet that was built for it, byte for byte.
struct LocationPoint {
  std::shared_ptr<const std::string> serial;
  utils::UtcInstant time{};
  float amount = 0;
  float until_full = 0;
  float latitude = 0;
  float longitude = 0;
  float course = 0;
  float speed = 0;

  api_client::LocationPacket packet() const;
};

// The points whose sending got no answer, oldest at the front. Only the live task's additions are
// bounded; a point the drainer puts back may take it one past the bound.
class Backlog {
 public:
  // Adds at the back; at the bound the oldest point is dropped first. True when this addition is
  // the one to give the capacity warning: the first drop since the backlog last held fewer points
  // than the bound.
  bool push_back(LocationPoint point);
  // Puts a point back at the front, outside the bound.
  void push_front(LocationPoint point);
  std::optional<LocationPoint> pop_front();

  std::size_t size() const noexcept { return points_.size(); }
  bool empty() const noexcept { return points_.empty(); }

 private:
  std::deque<LocationPoint> points_;
  bool at_capacity_ = false;  // the warning was given
};

// How an answer counts. 408, 429 and 5xx mean the server could not take the point now: like a
// send without an answer, the point is kept.
enum class AnswerKind { Delivered, Refused, NoAnswer };
AnswerKind classify(long status) noexcept;

// "404 Not Found": the number and the standard reason phrase (the number alone when it has none).
std::string status_text(long status);

// CLOUD_API_URL as the client's base: a value that begins with "http://" or contains "https://" is
// used unchanged; any other gets "https://" in front.
std::string cloud_base_url(std::string_view value);

}  // namespace vardel::fixcaster
