// labels: unit models

// The farm-management stand-in's connection: requests split anywhere, several on one kept-alive
// connection, the status it is told to answer, and what it refuses.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devtools/models/farm_service.hpp"

namespace vardel::devtools::models {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// This one-line JSON holds no control characters, so it appears unchanged in an exchange's record
// and tests can append it to the expected text as it is.
const std::string kReport =
    R"({"end_date":1772366500,"end_weight":2000.0,"start_date":1772366445,"start_weight":12000.0,"total_weight":10000.0,"truckload_id":null})";

// Builds a whole request whose Content-Length is the body's size in bytes. Each header in `extra`
// has to bring its own "\r\n", because Content-Length follows it directly.
std::string post(const std::string& target, const std::string& body, const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: localhost:7650\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Calls next() until it returns nothing, which happens when no complete request is left, so a
// partial request yields an empty list. Every request taken in one call is given the same status.
std::vector<FarmServiceConnection::Exchange> drain(FarmServiceConnection& connection, int status) {
  std::vector<FarmServiceConnection::Exchange> out;
  while (auto exchange = connection.next(status)) out.push_back(*exchange);
  return out;
}

TEST(FarmService, AnUnloadReportSplitAtEveryOffsetIsRecordedOnceWithItsBody) {
  const std::string bytes = post("/api/transactions/unload/log-detection", kReport);
  // Both ends are included: cut 0 feeds an empty piece first, and cut bytes.size() feeds the whole
  // request first and an empty piece after it. The request may therefore complete in either drain,
  // and the two results are joined before counting.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    FarmServiceConnection connection;
    connection.feed(bytes.substr(0, cut));
    auto first = drain(connection, 200);
    connection.feed(bytes.substr(cut));
    auto second = drain(connection, 200);
    first.insert(first.end(), second.begin(), second.end());
    ASSERT_EQ(first.size(), 1u) << cut;
    // A record is the method, target, answered status and body, separated by single spaces.
    EXPECT_EQ(first[0].record, "POST /api/transactions/unload/log-detection 200 " + kReport);
    EXPECT_THAT(first[0].answer, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_FALSE(connection.closing());
  }
}

TEST(FarmService, AnswersTheStatusItIsToldAndTheFieldsAsAnEmptyList) {
  struct Case {
    std::string request;
    int status;
    std::string answer_start;
    std::string body;
  };
  // The list "[]" belongs to the fields request only when the status is 200; the same request told
  // 503 gets "{}", like the other targets.
  const std::vector<Case> cases = {
      {post("/api/transactions/unload/log-detection", kReport), 500, "HTTP/1.1 500 Internal Server Error\r\n", "{}"},
      {"GET /api/farm-management/fields HTTP/1.1\r\nHost: x\r\n\r\n", 200, "HTTP/1.1 200 OK\r\n", "[]"},
      {"GET /api/farm-management/fields HTTP/1.1\r\nHost: x\r\n\r\n", 503, "HTTP/1.1 503 Service Unavailable\r\n",
       "{}"},
      {"GET /api/cloud/sync?force=false HTTP/1.1\r\n\r\n", 200, "HTTP/1.1 200 OK\r\n", "{}"},
      {post("/api/farm-management/truck/alarm/raise", R"({"message":"Truck Alarm 1 Reached"})"), 42,
       "HTTP/1.1 500 ", "{}"},  // a status out of range answers 500
  };
  for (const auto& c : cases) {
    FarmServiceConnection connection;
    connection.feed(c.request);
    auto exchanges = drain(connection, c.status);
    ASSERT_EQ(exchanges.size(), 1u) << c.request;
    EXPECT_THAT(exchanges[0].answer, StartsWith(c.answer_start)) << c.request;
    // One substring ties the length to the body and requires Content-Length to be the last header,
    // for example "Content-Length: 2\r\n\r\n[]".
    EXPECT_THAT(exchanges[0].answer, HasSubstr("Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body));
  }
}

TEST(FarmService, KeepsTheConnectionForTheNextRequestUnlessAskedToClose) {
  FarmServiceConnection connection;
  // All three requests arrive in one feed. The second asks to close, so the third, though
  // complete, must get no exchange: two are expected, not three.
  connection.feed(post("/api/farm-management/motherbin/unload-start", kReport) +
                  post("/api/farm-management/motherbin/unload-end", kReport, "Connection: close\r\n") +
                  post("/api/never", "{}"));
  auto exchanges = drain(connection, 200);
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_THAT(exchanges[0].record, StartsWith("POST /api/farm-management/motherbin/unload-start 200 "));
  EXPECT_THAT(exchanges[1].record, StartsWith("POST /api/farm-management/motherbin/unload-end 200 "));
  EXPECT_THAT(exchanges[1].answer, HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(connection.closing());
}

TEST(FarmService, RefusesWhatItCannotReadOnceAndCloses) {
  struct Case {
    std::string request;
    std::string status;
  };
  // The 413 for 99999999 has to come from the header alone, since no body byte is ever fed. The
  // last request is five bytes ("GET /") longer than kMaxRequestBytes and has no blank line, so
  // waiting for its end would never finish.
  const std::vector<Case> cases = {
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "501"},
      {"BROKEN\r\n\r\n", "400"},
      {"POST /x HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", "400"},
      {"POST /x HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", "413"},
      {"GET /" + std::string(FarmServiceConnection::kMaxRequestBytes, 'a'), "413"},  // a head without end
  };
  for (const auto& c : cases) {
    FarmServiceConnection connection;
    connection.feed(c.request);
    auto exchanges = drain(connection, 200);
    // The failure text is cut to 60 characters because the last request is larger than
    // kMaxRequestBytes.
    ASSERT_EQ(exchanges.size(), 1u) << c.request.substr(0, 60);
    EXPECT_THAT(exchanges[0].answer, StartsWith("HTTP/1.1 " + c.status + " ")) << c.request.substr(0, 60);
    EXPECT_TRUE(connection.closing());
    // A refusal is final: even a well-formed request fed afterwards gives no exchange.
    connection.feed(post("/api/never", "{}"));
    EXPECT_TRUE(drain(connection, 200).empty());
  }
}

TEST(FarmService, ARecordStaysOneLineAndBoundedWhateverTheBodyHolds) {
  FarmServiceConnection connection;
  // The text before the filler is 11 bytes, so the body is 11 bytes over the recording limit and
  // has to be shortened.
  const std::string body = "line\nbreak\x01" + std::string(FarmServiceConnection::kMaxRecordedBody, 'x');
  connection.feed(post("/api/odd", body));
  auto exchanges = drain(connection, 200);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].record.find('\n'), std::string::npos);
  // Control bytes are written as four visible characters, so the newline becomes \x0a and byte 1
  // becomes \x01.
  EXPECT_THAT(exchanges[0].record, HasSubstr("line\\x0abreak\\x01xxx"));
  // The margin of 100 covers what surrounds the body: "POST /api/odd 200 " takes 18 characters,
  // and the two escapes add three each.
  EXPECT_LT(exchanges[0].record.size(), FarmServiceConnection::kMaxRecordedBody + 100);
}

TEST(FarmService, SendsContinueOnceToAClientThatWaitsForIt) {
  FarmServiceConnection connection;
  const std::string bytes = post("/api/transactions/unload/log-detection", kReport, "Expect: 100-continue\r\n");
  // The 4 steps over the blank line itself, so the first feed is the complete head without a
  // single body byte.
  const auto head_end = bytes.find("\r\n\r\n") + 4;
  connection.feed(bytes.substr(0, head_end));
  EXPECT_EQ(connection.take_continue(), "HTTP/1.1 100 Continue\r\n\r\n");
  // Taking the interim answer uses it up; a second one would reach the client in place of the
  // final answer.
  EXPECT_EQ(connection.take_continue(), std::nullopt);
  connection.feed(bytes.substr(head_end));
  EXPECT_EQ(drain(connection, 200).size(), 1u);
}

}  // namespace
}  // namespace vardel::devtools::models
