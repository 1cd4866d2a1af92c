// labels: unit pusher_client
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pusher_client/error.hpp"
#include "pusher_client/events.hpp"
#include "pusher_client/ws_url.hpp"

// A namespace of its own: this file shares a unity batch with the other tests below its top folder.
namespace events_test {

using namespace vardel::pusher_client;
using vardel::utils::Json;

// The expected texts are compared byte for byte, so key order and the lack of spaces are part of
// what is checked, down to "auth" before "channel" inside the data.
TEST(PusherEvent, WireFormIsCompactWithEventBeforeData) {
  EXPECT_EQ(ping_event().to_json(), R"({"event":"pusher:ping","data":null})");
  EXPECT_EQ(subscribe_event("key:sig", "private-N").to_json(),
            R"({"event":"pusher:subscribe","data":{"auth":"key:sig","channel":"private-N"}})");
  // Json built from a C string is a JSON text, not a parsed object. The inner quotes are therefore
  // escaped when the event is written, and the peer has to parse such data a second time.
  PusherEvent quoted{"a\"b", Json("{\"x\":1}")};
  EXPECT_EQ(quoted.to_json(), R"({"event":"a\"b","data":"{\"x\":1}"})");
  EXPECT_EQ(quoted.debug(), R"(PusherEvent { event: "a\"b", data: "{\"x\":1}" })");
}

TEST(PusherEvent, ReadsEventAndDataIgnoringOtherKeys) {
  auto event = parse_event(R"({"channel":"private-1","data":"{\"a\":1}","event":"location-message","x":[1]})");
  ASSERT_TRUE(event) << event.error().to_string();
  EXPECT_EQ(event->event, "location-message");
  // The data arrived as a text that itself holds JSON, and parse_event leaves it that way: the
  // comparison is with a JSON text, not with an object holding "a".
  EXPECT_EQ(event->data, Json("{\"a\":1}"));
  EXPECT_EQ(event->channel, "private-1");  // kept: the same message may come on two channels

  // A missing "data" reads as null and a missing "channel" as empty. Only "event" has to be there,
  // as the cases of the next test show.
  auto no_data = parse_event(R"({"event":"pusher:pong"})");
  ASSERT_TRUE(no_data);
  EXPECT_TRUE(no_data->data.is_null());
  EXPECT_EQ(no_data->channel, "");

  // A channel that is no text is taken as none; the event is not refused for it.
  auto odd_channel = parse_event(R"({"event":"e","data":null,"channel":7})");
  ASSERT_TRUE(odd_channel);
  EXPECT_EQ(odd_channel->channel, "");
  // Nor is it sent: the wire form stays event and data.
  EXPECT_EQ((PusherEvent{"e", nullptr, "private-1"}).to_json(), R"({"event":"e","data":null})");
}

TEST(PusherEvent, RefusesWhatIsNoEvent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([1,2])", "invalid type: sequence, expected struct PusherEvent"},
      {R"("text")", "invalid type: string \"text\", expected struct PusherEvent"},
      {R"({"data":1})", "missing field `event`"},
      {R"({"event":5})", "invalid type: integer `5`, expected a string at event"},
  };
  for (const auto& [text, message] : cases) {
    auto event = parse_event(text);
    // ASSERT rather than EXPECT, because error() may only be read on an expected that holds no
    // value.
    ASSERT_FALSE(event) << text;
    EXPECT_EQ(event.error().to_string(), message) << text;
  }
  // Input that is no JSON only has to fail; the parser's wording is not pinned. Text after a
  // complete object counts as a failure too, so a message is taken whole or not at all.
  EXPECT_FALSE(parse_event("not json"));
  EXPECT_FALSE(parse_event(R"({"event":"a"} trailing)"));
}

TEST(PusherConnection, DecodesTheGreetingData) {
  auto ok = parse_connection(R"({"socket_id":"123.456","activity_timeout":120})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (PusherConnection{"123.456", 120}));

  // A member missing, a negative or fractional timeout, an id that is no text, no object.
  for (const char* bad :
       {R"({"socket_id":"1"})", R"({"activity_timeout":1})", R"({"socket_id":"1","activity_timeout":-1})",
        R"({"socket_id":"1","activity_timeout":1.5})", R"({"socket_id":1,"activity_timeout":1})", R"("x")", "{"}) {
    // Broken JSON (the lone brace) and well-formed JSON of the wrong shape end the same way, as an
    // unexpected result and not as an exception.
    EXPECT_FALSE(parse_connection(bad)) << bad;
  }
}

TEST(PusherError, CodeMustBeAText) {
  auto ok = read_pusher_error(Json::parse(R"({"code":"4009","message":"Unauthorized","extra":1})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (PusherError{"4009", "Unauthorized"}));
  // The same digits as a number are refused, without conversion. In the client this refusal has
  // weight: an undecodable "pusher:error" ends the worker.
  EXPECT_FALSE(read_pusher_error(Json::parse(R"({"code":4009,"message":"Unauthorized"})")));
  EXPECT_FALSE(read_pusher_error(Json::parse(R"({"code":"4009"})")));
  // An object inside a JSON text is not accepted.
  EXPECT_FALSE(read_pusher_error(Json(R"({"code":"4009","message":"Unauthorized"})")));
}

TEST(PusherClientUrl, AppendsTheProtocolConstants) {
  EXPECT_EQ(connection_url("wss://ws.example.com/app/abc123"),
            "wss://ws.example.com/app/abc123?protocol=7&client=tarn&version=1.0");
}

TEST(PusherClientError, DisplayAndDebugForms) {
  EXPECT_EQ(Error::connection("WebSocket unexpectedly closed").display(),
            "ConnectionError: WebSocket unexpectedly closed");
  EXPECT_EQ(Error::connection("x").debug(), "ConnectionError(\"x\")");
  EXPECT_EQ(Error::worker("No worker to join").display(), "WorkerError: No worker to join");
  EXPECT_EQ(Error::json(vardel::utils::JsonError("expected value")).display(), "JsonError: expected value");
  // display() shows only the stage and the message, while debug() adds category and code as
  // "system:111". Two failures with the same message can thus be told apart only in the debug
  // form.
  const WebsocketFailure ws{"connect", "system", 111, "Connection refused"};
  EXPECT_EQ(Error::websocket(ws).display(), "WebsocketError: connect: Connection refused");
  EXPECT_EQ(
      Error::websocket(ws).debug(),
      "WebsocketError(WebsocketFailure { stage: \"connect\", error: system:111, message: \"Connection refused\" })");
  const Error send = Error::send(ping_event());
  EXPECT_EQ(send.kind(), Error::Kind::SendError);
  EXPECT_EQ(send.display(), "SendError: channel closed");
  EXPECT_EQ(send.debug(), "SendError(PusherEvent { event: \"pusher:ping\", data: null })");
  // unsent_event() gives a pointer, so it is checked before the next line follows it.
  ASSERT_NE(send.unsent_event(), nullptr);
  EXPECT_EQ(*send.unsent_event(), ping_event());
  // One request error is wrapped in two ways: api() puts "RequestError: " before the request's own
  // text, http() does not.
  const vardel::api_client::RequestError request(vardel::api_client::RequestErrorKind::Connect, "http://x", "refused");
  EXPECT_EQ(Error::api(request).display(), "ApiError: RequestError: " + request.display());
  EXPECT_EQ(Error::http(request).display(), "HttpError: " + request.display());
}

TEST(WsUrl, ParsesWhatOpeningAWebsocketNeeds) {
  struct Case {
    const char* url;
    std::optional<WsUrl> expected;
  };
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:6001/app/key?protocol=7",
       WsUrl{false, "127.0.0.1", 6001, "127.0.0.1:6001", "/app/key?protocol=7"}},
      {"wss://ws.example.com/app/k", WsUrl{true, "ws.example.com", 443, "ws.example.com", "/app/k"}},
      {"WSS://h:443", WsUrl{true, "h", 443, "h", "/"}},
      {"ws://h?x=1", WsUrl{false, "h", 80, "h", "/?x=1"}},
      {"ws://[::1]:8080/a", WsUrl{false, "::1", 8080, "[::1]:8080", "/a"}},
      {"http://h/a", std::nullopt},
      {"ws://", std::nullopt},
      {"ws://:80/a", std::nullopt},
      {"ws://h:0/", std::nullopt},
      {"ws://h:65536/", std::nullopt},
      {"ws://h:/", std::nullopt},
      {"ws://user@h/", std::nullopt},
      {"ws://h/a b", std::nullopt},
      {"ws://h/a\r\nX: y", std::nullopt},
      {"ws://h/a#frag", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ws_url(c.url), c.expected) << c.url;
}

}  // namespace events_test
