// labels: unit fixcaster
#include "fixcaster/backlog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>

#include "fixcaster/error.hpp"

using namespace vardel::fixcaster;
using namespace std::chrono;

namespace {

// The static serial is one string shared by all points, so filling the backlog with 86,400 of them
// allocates it once. The number n becomes the time, which tells the points apart later.
LocationPoint point_at(int n) {
  static const auto serial = std::make_shared<const std::string>("S1");
  return LocationPoint{.serial = serial, .time = vardel::utils::UtcInstant(seconds(n)), .amount = float(n)};
}

// Gives back the n that point_at was called with.
int seconds_of(const LocationPoint& p) {
  return static_cast<int>(duration_cast<seconds>(p.time.time_since_epoch()).count());
}

}  // namespace

TEST(CloudBaseUrl, SchemeRule) {
  struct Case {
    std::string value;
    std::string base;
  };
  const Case cases[] = {
      {"api.example.com", "https://api.example.com"},
      {"https://api.example.com", "https://api.example.com"},
      // Plain HTTP is taken as given: "https://http://..." could never be reached.
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"proxy/https://api.example.com", "proxy/https://api.example.com"},
      {"HTTPS://api.example.com", "https://HTTPS://api.example.com"},
      {" http://api.example.com", "https:// http://api.example.com"},
      {"", "https://"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_base_url(c.value), c.base) << "[" << c.value << "]";
}

TEST(AnswerKinds, OnlyTwoHundredDeliversAndBusyOrFailingServersKeepThePoint) {
  for (long status : {200L}) EXPECT_EQ(classify(status), AnswerKind::Delivered) << status;
  // Holds the neighbours of the kept ranges: 499 and 600 lie just outside 500 to 599, and 409 just
  // beside 408. Other 2xx answers count as refusals too.
  for (long status : {201L, 202L, 204L, 301L, 400L, 401L, 403L, 404L, 409L, 422L, 499L, 600L})
    EXPECT_EQ(classify(status), AnswerKind::Refused) << status;
  for (long status : {408L, 429L, 500L, 502L, 503L, 504L, 599L})
    EXPECT_EQ(classify(status), AnswerKind::NoAnswer) << status;
}

TEST(AnswerKinds, StatusTextHasTheStandardReasonPhrase) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(201), "201 Created");
  EXPECT_EQ(status_text(204), "204 No Content");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  // 299 is within the accepted range but has no standard phrase, while -1 fails the range check;
  // both end at the bare number.
  EXPECT_EQ(status_text(299), "299");
  EXPECT_EQ(status_text(-1), "-1");
}

// Pins the exact text sent. The floats are written with double precision, so 0.1F shows as
// 0.10000000149011612, while 1234.5 and 49.5 are exact in binary and stay short. NaN has no JSON
// form and becomes null, and the 250 ms appear as .250 in the timestamp.
TEST(LocationPoint, PacketHasTheFixedFieldsAndExactJson) {
  LocationPoint point{.serial = std::make_shared<const std::string>("VC-0042"),
                      .time = sys_days{year{2026} / 3 / 1} + 9h + 5min + 7s + 250ms,
                      .amount = 1234.5F,
                      .until_full = 0,
                      .latitude = 49.5F,
                      .longitude = -97.25F,
                      .course = 0.1F,
                      .speed = std::numeric_limits<float>::quiet_NaN()};
  const auto packet = point.packet();
  EXPECT_EQ(packet.type, vardel::api_client::AssetType::GrainCart);
  EXPECT_EQ(packet.unit, "kg");
  EXPECT_EQ(packet.until_full, 0.0F);
  EXPECT_EQ(packet.amount, 1234.5F);
  EXPECT_EQ(packet.to_json(),
            R"({"amount":1234.5,"course":0.10000000149011612,"latitude":49.5,"longitude":-97.25,"serial":"VC-0042",)"
            R"("speed":null,"timestamp":"2026-03-01 09:05:07.250 UTC","type":0,"unit":"kg","until_full":0.0})");
}

TEST(Backlog, AtTheBoundTheOldestGoesAndTheWarningComesOncePerEpisode) {
  Backlog backlog;
  // The last of these finds 86,399 points, one below the bound, so nothing is dropped and no call
  // warns.
  for (int i = 0; i < static_cast<int>(kBacklogCapacity); ++i) ASSERT_FALSE(backlog.push_back(point_at(i)));
  EXPECT_EQ(backlog.size(), kBacklogCapacity);
  EXPECT_TRUE(backlog.push_back(point_at(100'000)));   // the 86,401st: oldest dropped, warned
  EXPECT_FALSE(backlog.push_back(point_at(100'001)));  // silent while it stays full
  EXPECT_EQ(backlog.size(), kBacklogCapacity);
  // The two additions above dropped points 0 and 1, which leaves 2 in front. Taking it brings the
  // size to 86,399, so the next addition fits without a drop.
  EXPECT_EQ(seconds_of(*backlog.pop_front()), 2);
  // One point added below the bound clears the warning; the next drop warns again.
  EXPECT_FALSE(backlog.push_back(point_at(100'002)));
  EXPECT_TRUE(backlog.push_back(point_at(100'003)));
}

// Follows the interleaving of the two tasks: the drainer holds a point during its send while the
// live task adds another, and the point then comes back to a full backlog.
TEST(Backlog, APointPutBackWhileFullMakesOneMoreAndTheNextAdditionKeepsThatCount) {
  Backlog backlog;
  // Times run from 1 to 86,400, so the point taken next is 1.
  for (int i = 0; i < static_cast<int>(kBacklogCapacity); ++i) backlog.push_back(point_at(i + 1));
  auto in_flight = backlog.pop_front();  // the drainer's point
  backlog.push_back(point_at(200'000));  // the live task fills it again meanwhile
  backlog.push_front(std::move(*in_flight));
  EXPECT_EQ(backlog.size(), kBacklogCapacity + 1);
  // Warns because the addition before it found 86,399 points and cleared the flag; push_front
  // leaves the flag alone. One point is dropped and one added, so the size stays at 86,401.
  EXPECT_TRUE(backlog.push_back(point_at(200'001)));
  EXPECT_EQ(backlog.size(), kBacklogCapacity + 1);
  EXPECT_EQ(seconds_of(*backlog.pop_front()), 2);  // the put-back point (1) was the oldest and went
}

TEST(Backlog, EmptyGivesNothing) {
  Backlog backlog;
  EXPECT_FALSE(backlog.pop_front());
  // Putting back works on an empty backlog, and the later put-back comes out first: 1 then 0 gives
  // 0, 1.
  backlog.push_front(point_at(1));
  backlog.push_front(point_at(0));
  EXPECT_EQ(seconds_of(*backlog.pop_front()), 0);
  EXPECT_EQ(seconds_of(*backlog.pop_front()), 1);
  EXPECT_TRUE(backlog.empty());
}

// Display joins the variant name and the inner text with a colon, debug puts the inner debug form
// in parentheses, which for a JsonError is quoted.
TEST(FixcasterError, DisplayAndDebugNameTheVariant) {
  auto error = FixcasterError::make<FixcasterError::Kind::ParameterStoreError>(
      vardel::parameter_store::ParameterStoreError::none_value());
  EXPECT_EQ(error.display(), "ParameterStoreError: NoneValue: Expected a value, found Option::None");
  EXPECT_EQ(error.debug(), "ParameterStoreError(NoneValue)");
  auto json = FixcasterError::make<FixcasterError::Kind::JsonError>(vardel::utils::JsonError("bad"));
  EXPECT_EQ(json.display(), "JsonError: bad");
  EXPECT_EQ(json.debug(), R"(JsonError("bad"))");
  // HttpError is the last variant, index 4, so this reaches the end of the name table.
  EXPECT_EQ(FixcasterError::make<FixcasterError::Kind::HttpError>(
                vardel::api_client::RequestError(vardel::api_client::RequestErrorKind::Connect, "u", "d"))
                .variant_name(),
            "HttpError");
}
