// labels: unit http_clients

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/uuid/string_generator.hpp>

#include "api_client/base_system.hpp"
#include "api_client/brenic.hpp"
#include "api_client/cloud.hpp"
#include "api_client/farm_management.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/process_runner.hpp"
#include "testing/run_async.hpp"
#include "testing/temp_dir.hpp"

// A namespace of its own: this file shares a unity batch with the other tests below its top folder.
namespace clients_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace vardel::api_client;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vardel::testing::FakeHttpPeer;
using vardel::testing::HeaderList;
using vardel::testing::make_tgz;
using vardel::testing::RecordedRequest;
using vardel::testing::run_to_completion;
using vardel::testing::ScriptedReply;
using vardel::testing::TempDir;

namespace {

// Parses the usual 8-4-4-4-12 hex form in either letter case and throws on malformed text, so a
// mistyped literal in a test fails there instead of yielding some other id.
Uuid uuid(const char* text) { return boost::uuids::string_generator()(text); }

// The headers a test looks at, in the order received; the ones curl adds itself are left out.
HeaderList our_headers(const RecordedRequest& r) {
  // Names are matched exactly as received, case included, so a header that arrives in another
  // spelling stays in the list and shows up as a mismatch.
  HeaderList out;
  for (const auto& [k, v] : r.headers) {
    if (k == "Host" || k == "Content-Length" || k == "Transfer-Encoding" || (k == "Accept" && v == "*/*")) continue;
    out.emplace_back(k, v);
  }
  return out;
}

// Comparisons against this list are order-sensitive: a client that sent Accept before Content-Type
// would fail them even with the same values.
const HeaderList kJsonHeaders = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};

// Builds the packet behind the unload bodies in the first test. Its numbers are picked to show how
// values are written, and the truckload is left to the caller so that both the null and the id
// form can be checked.
UnloadPacket sample_unload(std::optional<Uuid> truckload) {
  UnloadPacket p;
  p.total_weight = 1234.5F;
  // 0.1 has no exact float form. Widened to double it prints as 0.10000000149011612, which is what
  // the expected bodies contain, while 1234.5 and -2.0 are exact and print short.
  p.start_weight = 0.1F;
  p.end_weight = -2.0F;
  // The extra 900 ms must vanish in the JSON: the body is expected to carry 1772348709, so the
  // time is cut to whole seconds. Rounding would give 1772348710 and fail.
  p.start_date = UtcTime(std::chrono::seconds(1772348709)) + std::chrono::milliseconds(900);
  p.end_date = UtcTime(std::chrono::seconds(1772348800));
  p.truckload_id = truckload;
  return p;
}

// Gives 0 for a failed call, so comparing the result with a non-zero length checks in one step
// that the call succeeded and how much came back.
std::size_t body_count(const std::expected<HttpResponse, ApiError>& r) { return r ? r->body.size() : 0; }

}  // namespace

// ---- farm-management service ---------------------------------------------------------------------

TEST(FarmManagementClient, RawOperationsSendTheirExactRequests) {
  // No reply is scripted in this test, so the calls get the peer's built-in answer, which the loop
  // below expects to have status 200.
  FakeHttpPeer peer;
  FarmManagementClient client(peer.url());
  // Written in upper case on purpose of the check: the expected body with_id holds the same id in
  // lower case, so ids must be normalised when they are written.
  const Uuid truckload = uuid("67E55044-10B1-426F-9247-BB680E5FE0C8");
  const Uuid field = uuid("0d9b2c46-54f1-4b0a-8a53-8e62b2d0c001");
  // Keys stand in alphabetical order, not in the order the packet's fields are set, and an absent
  // truckload is written as null instead of being left out.
  const std::string null_unload =
      R"({"end_date":1772348800,"end_weight":-2.0,"start_date":1772348709,"start_weight":0.10000000149011612,)"
      R"("total_weight":1234.5,"truckload_id":null})";
  const std::string with_id =
      R"({"end_date":1772348800,"end_weight":-2.0,"start_date":1772348709,"start_weight":0.10000000149011612,)"
      R"("total_weight":1234.5,"truckload_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})";

  // Expected "request line|body" and the call that should send it.
  std::vector<std::pair<std::string, std::function<ApiResult()>>> calls = {
      {"POST /api/transactions/unload/log-detection HTTP/1.1|" + null_unload,
       [&] { return client.log_unload(sample_unload(std::nullopt)); }},
      {"POST /api/farm-management/motherbin/unload-start HTTP/1.1|" + with_id,
       [&] { return client.motherbin_notify_unload_start(sample_unload(truckload)); }},
      {"POST /api/farm-management/motherbin/unload-end HTTP/1.1|" + with_id,
       [&] { return client.motherbin_notify_unload_end(sample_unload(truckload)); }},
      {R"(POST /api/farm-management/truck/alarm/raise HTTP/1.1|{"message":"Truck \"A\" nearly full"})",
       [&] { return client.frontend_raise_truck_alarm("Truck \"A\" nearly full"); }},
      {R"(POST /api/farm-management/auto-gate/speed/raise HTTP/1.1|{"message":"Gate closing due to speed"})",
       [&] { return client.notify_auto_gate_close_for_speed("Gate closing due to speed"); }},
      {R"(POST /api/farm-management/auger/alarm/raise HTTP/1.1|{"message":"Auger unfolded while moving"})",
       [&] { return client.notify_auger_unfolded(); }},
      {R"(POST /api/farm-management/auto-fold/alarm/raise HTTP/1.1|{"message":"Auto Movement Failed"})",
       [&] { return client.notify_auto_fold_failed(); }},
      {"POST /api/farm-management/gate/alarm/raise HTTP/1.1|"
       R"({"message":"Virtual controls disconnected while operating. Shutting Gates"})",
       [&] { return client.notify_virtual_controls_disconnected(); }},
      {R"(POST /api/farm-management/geofence/detected HTTP/1.1|{"id":"0d9b2c46-54f1-4b0a-8a53-8e62b2d0c001"})",
       [&] { return client.frontend_raise_geofence_detected(field); }},
      {"GET /api/cloud/sync?force=false HTTP/1.1|", [&] { return client.trigger_sync(false); }},
      {"GET /api/cloud/sync?force=true HTTP/1.1|", [&] { return client.trigger_sync(true); }},
      {"GET /api/cloud/sync-status HTTP/1.1|", [&] { return client.request_sync_status(); }},
      {R"(POST /api/cloud/sync-status/updated HTTP/1.1|{"detail":"","status":"Unknown"})",
       [&] { return client.notify_sync_status_updated("Unknown", ""); }},
  };
  // The calls sit in lambdas so that each request is made and finished before the next begins.
  // That keeps the peer's i-th recorded request paired with the i-th table row.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& [expected, call] = calls[i];
    auto answer = run_to_completion(call());
    ASSERT_TRUE(answer.has_value()) << expected << ": " << answer.error().display();
    EXPECT_EQ(answer->status, 200);
    // Must come before the indexing below: if the peer has not recorded i + 1 requests, the
    // assertion ends the test instead of reading past the end of the list.
    ASSERT_TRUE(peer.wait_for_requests(i + 1));
    const auto request = peer.requests()[i];
    EXPECT_EQ(request.request_line() + "|" + request.body, expected);
    EXPECT_EQ(our_headers(request), kJsonHeaders) << expected;
    // curl can add Expect: 100-continue to a request with a body by itself and then hold the body
    // back while it waits for the interim answer; the count makes sure that does not happen here.
    EXPECT_EQ(request.header_count("Expect"), 0u) << expected;
  }
}

// A raw operation reports an error just when no usable answer arrives. A 500 comes back as a value
// with status and body intact, so the caller has to look at the status itself, unlike with the
// field lists in the next test.
TEST(FarmManagementClient, ErrorStatusOfARawOperationIsHandedToTheCaller) {
  FakeHttpPeer peer;
  peer.push(ScriptedReply::with(500, "boom"));
  FarmManagementClient client(peer.url());
  auto answer = run_to_completion(client.frontend_raise_truck_alarm("full"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body, "boom");
}

// Replies are queued right before the call that uses them, and the recorded requests are checked
// together at the end. Four get_all_fields calls come first, so the get_fields_by_ids calls are
// requests 4 to 6; adding a call in between shifts these indexes.
TEST(FarmManagementClient, FieldListsAreCheckedAndDecoded) {
  FakeHttpPeer peer;
  FarmManagementClient client(peer.url());
  const std::string north =
      R"({"id":"f1","name":"North","farm_id":null,"area":12.5,"accumulated_weight":1,"accumulated_volume":2})";

  // The body is not JSON either, which pins the order of the checks: the status is judged first,
  // so the caller sees a RequestError with 404 and not a JsonError about the text.
  peer.push(ScriptedReply::with(404, "not json at all"));
  auto missing = run_to_completion(client.get_all_fields());
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(missing.error().request_error(), nullptr) << missing.error().display();
  EXPECT_EQ(missing.error().request_error()->status(), 404);
  EXPECT_THAT(missing.error().display(), StartsWith("RequestError: HTTP status client error (404 Not Found)"));

  // An empty list is a valid result, distinct from an error.
  peer.push(ScriptedReply::with(200, "[]"));
  auto none = run_to_completion(client.get_all_fields());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // The record has a null farm_id and whole numbers for the accumulated figures, and both must be
  // accepted by the decoder.
  peer.push(ScriptedReply::with(200, "[" + north + "]"));
  auto one = run_to_completion(client.get_all_fields());
  ASSERT_TRUE(one.has_value()) << one.error().display();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].name, "North");

  // Status 200 with an incomplete record is a decoding error, and one bad element fails the whole
  // list instead of being skipped. The object lacks several fields, yet the message is expected to
  // name area.
  peer.push(ScriptedReply::with(200, R"([{"name":"no area"}])"));
  auto bad = run_to_completion(client.get_all_fields());
  ASSERT_FALSE(bad.has_value());
  ASSERT_NE(bad.error().json_error(), nullptr);
  EXPECT_THAT(bad.error().display(), HasSubstr("JsonError: missing field `area`"));

  const Uuid a = uuid("0d9b2c46-54f1-4b0a-8a53-8e62b2d0c001");
  const Uuid b = uuid("11111111-2222-3333-4444-555555555555");
  // The four queued replies are used up by now, so the default serves the three calls that follow.
  peer.set_default(ScriptedReply::with(200, "[]"));
  EXPECT_TRUE(run_to_completion(client.get_fields_by_ids({a})).has_value());
  // An empty id list still sends a request. Its path simply ends in the slash, as requests[5]
  // shows, and is not the same as the path for all fields.
  EXPECT_TRUE(run_to_completion(client.get_fields_by_ids({})).has_value());
  EXPECT_TRUE(run_to_completion(client.get_fields_by_ids({a, b})).has_value());
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[0].request_line(), "GET /api/farm-management/fields HTTP/1.1");
  // This GET carries no headers of its own. The JSON pair that the raw operations send, even on
  // their GETs, is absent here.
  EXPECT_TRUE(our_headers(requests[0]).empty());
  EXPECT_EQ(requests[4].request_line(),
            "GET /api/farm-management/fields/0d9b2c46-54f1-4b0a-8a53-8e62b2d0c001 HTTP/1.1");
  EXPECT_EQ(requests[5].request_line(), "GET /api/farm-management/fields/ HTTP/1.1");
  // Several ids go into a single path segment, joined by a plain comma in the order given, with no
  // space and no percent-encoding.
  EXPECT_EQ(requests[6].target,
            "/api/farm-management/fields/0d9b2c46-54f1-4b0a-8a53-8e62b2d0c001,11111111-2222-3333-4444-555555555555");
}

// The peer delays each answer by 2.5 s. A client with a 600 ms sync limit must give up on both
// sync calls, and one with 10 s must get through.
TEST(FarmManagementClient, SyncCallsAreBoundedByTheirTimeLimit) {
  FakeHttpPeer peer;
  auto late = ScriptedReply::with(200, "late");
  late.delay = 2500ms;
  peer.set_default(late);
  // 30 s in production; shortened here.
  FarmManagementClient client(peer.url(), HttpSettings{.sync_timeout = 600ms});
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = run_to_completion(client.trigger_sync(false));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(timed_out.has_value());
  ASSERT_NE(timed_out.error().request_error(), nullptr);
  EXPECT_TRUE(timed_out.error().request_error()->is_timeout()) << timed_out.error().display();
  // A lower bound tells a real wait from a call that fails at once. It sits 100 ms below the 600
  // ms limit to allow for timer tolerance.
  EXPECT_GE(elapsed, 500ms);  // the peer would have answered after 2.5 s
  // The status query has to obey the same sync_timeout as the trigger, so it is run against the
  // same slow peer.
  auto status = run_to_completion(client.request_sync_status());
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().request_error()->is_timeout());

  // Within the limit the answer comes through; operations without a limit wait for a slow answer.
  FarmManagementClient patient(peer.url(), HttpSettings{.sync_timeout = 10s});
  // The body "late" has 4 bytes; a time-out would count as 0.
  EXPECT_EQ(body_count(run_to_completion(patient.trigger_sync(true))), 4u);
  // Uses the 600 ms client on purpose. This call is not governed by sync_timeout but by
  // call_timeout, which is left at its default of 30 s, so the 2.5 s answer still arrives.
  EXPECT_EQ(body_count(run_to_completion(client.notify_sync_status_updated("Syncing", "x"))), 4u);
}

// The name travels as raw bytes although the Content-Type says JSON. Content-Length 14 is the
// length of vardel-nginx-1 itself; a quoted JSON string would make it 16.
TEST(HostwardenClient, RestartContainerSendsTheBareName) {
  FakeHttpPeer peer;
  peer.push(ScriptedReply::with(200, "Restarting docker container: vardel-nginx-1"));
  peer.push(ScriptedReply::with(500, "Docker is not installed on this controller."));
  HostwardenClient client(peer.url());
  auto answer = run_to_completion(client.restart_container("vardel-nginx-1"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  auto failed = run_to_completion(client.restart_container("vardel-frpc-1"));
  ASSERT_TRUE(failed.has_value());  // an answer of any status is an answer
  EXPECT_EQ(failed->status, 500);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].request_line(), "POST /api/containers/restart HTTP/1.1");
  EXPECT_EQ(requests[0].body, "vardel-nginx-1");
  EXPECT_EQ(requests[0].header("Content-Length"), "14");
  EXPECT_EQ(our_headers(requests[0]), kJsonHeaders);
}

TEST(HostwardenClient, NoAnswerIsARequestError) {
  // Declared outside the inner block because it must outlive the peer. Once the peer is destroyed
  // its address has nobody listening, and the connection attempt fails.
  std::string url;
  {
    FakeHttpPeer gone;
    url = gone.url();
  }
  // The temporary client lives until the end of the full expression, and run_to_completion
  // finishes the call within it. Storing the awaitable in a variable and running it in a later
  // statement would leave it with a destroyed client.
  auto answer = run_to_completion(HostwardenClient(url).restart_container("vardel-nginx-1"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().variant_name(), "RequestError");
}

// ---- cloud API --------------------------------------------------------------------------------------

TEST(CloudClient, BroadcastLocationAndChannelAuthentication) {
  // The two requests are encoded differently, the location as JSON and the channel authentication
  // as a URL-encoded form, yet both carry the token as a Bearer header placed first.
  FakeHttpPeer peer;
  CloudClient client(peer.url());
  LocationPacket packet;
  packet.serial = "VC-0042";
  // The asset type is sent as a number: Truck appears as 1 in the expected body.
  packet.type = AssetType::Truck;
  packet.amount = 0.1F;
  packet.unit = "kg";
  packet.until_full = 500.0F;
  packet.latitude = 49.5F;
  packet.longitude = -97.25F;
  packet.course = 0.0F;
  // JSON has no NaN, so an unknown speed has to appear as null. The course of 0.0 next to it shows
  // that a real zero is kept as a number.
  packet.speed = std::numeric_limits<float>::quiet_NaN();
  packet.timestamp = "2026-03-01T07:05:09.042Z";
  ASSERT_TRUE(run_to_completion(client.broadcast_location("tok", packet)).has_value());
  // The space and the ampersand test the form encoding. They must become + and %26, because a bare
  // & would end channel_name early and start another form field.
  ASSERT_TRUE(run_to_completion(client.authenticate_channel("tok", "private-cart.VC 42&x", "1234.5678")).has_value());

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].request_line(), "POST /api/messaging/location HTTP/1.1");
  EXPECT_EQ(requests[0].body,
            R"({"amount":0.10000000149011612,"course":0.0,"latitude":49.5,"longitude":-97.25,"serial":"VC-0042",)"
            R"("speed":null,"timestamp":"2026-03-01T07:05:09.042Z","type":1,"unit":"kg","until_full":500.0})");
  EXPECT_EQ(our_headers(requests[0]), (HeaderList{{"Authorization", "Bearer tok"},
                                                  {"Content-Type", "application/json"},
                                                  {"Accept", "application/json"}}));
  EXPECT_EQ(requests[1].request_line(), "POST /broadcasting/auth HTTP/1.1");
  EXPECT_EQ(requests[1].body, "channel_name=private-cart.VC+42%26x&socket_id=1234.5678");
  // The form request sends its own Content-Type and no Accept, so it shares just the Authorization
  // header with the JSON calls.
  EXPECT_EQ(our_headers(requests[1]), (HeaderList{{"Authorization", "Bearer tok"},
                                                  {"x-request-with", "XMLHttpRequest"},
                                                  {"Content-Type", "application/x-www-form-urlencoded"}}));
}

// A line break inside a header value would end that header and begin another one, so the token has
// to be checked while the request is being built. Three values are tried: CR LF in the middle, a
// trailing LF and the control character 0x01.
TEST(CloudClient, TokenWithLineBreakIsRefusedWithNothingSent) {
  FakeHttpPeer peer;
  CloudClient client(peer.url());
  auto bad = run_to_completion(client.broadcast_location("tok\r\nX-Evil: 1", LocationPacket{}));
  ASSERT_FALSE(bad.has_value());
  ASSERT_NE(bad.error().request_error(), nullptr);
  EXPECT_EQ(bad.error().request_error()->kind(), RequestErrorKind::Builder);
  // The error text must not quote the refused value, since a token would otherwise end up wherever
  // the error is printed.
  EXPECT_THAT(bad.error().display(), ::testing::Not(HasSubstr("Evil")));
  EXPECT_FALSE(run_to_completion(client.check_certificate("tok\n", "korvalin", std::nullopt)).has_value());
  EXPECT_FALSE(run_to_completion(client.request_port("\x01", PortRequestPacket{std::nullopt, "SSH"})).has_value());
  // Counting connections is stricter than counting requests: it shows that the refusal comes
  // before the client even connects.
  EXPECT_EQ(peer.connection_count(), 0u);
}

// Five replies are queued in the order in which the five calls below consume them, so a reply and
// its call have to be moved together.
TEST(CloudClient, RequestPortDecodesTheHardwarePort) {
  FakeHttpPeer peer;
  CloudClient client(peer.url());
  const PortRequestPacket packet{std::nullopt, "SSH"};
  peer.push(ScriptedReply::with(200, R"({"port":7022,"host":"ignored"})"));
  // An array is read by position, so [7023] decodes to the same struct as an object with port
  // 7023. The empty array further down therefore fails for lack of its one element.
  peer.push(ScriptedReply::with(200, "[7023]"));
  // The port is unsigned, so -1 must be a decoding error and not wrap round to a large number.
  peer.push(ScriptedReply::with(200, R"({"port":-1})"));
  peer.push(ScriptedReply::with(200, "[]"));
  // The body would decode to port 1. The call must fail with a request error all the same, because
  // the status is looked at before the body.
  peer.push(ScriptedReply::with(503, R"({"port":1})"));

  auto port = run_to_completion(client.request_port("tok", packet));
  ASSERT_TRUE(port.has_value()) << port.error().display();
  EXPECT_EQ(port->port, 7022u);
  auto array_form = run_to_completion(client.request_port("tok", packet));
  ASSERT_TRUE(array_form.has_value());
  EXPECT_EQ(array_form->port, 7023u);
  auto negative = run_to_completion(client.request_port("tok", packet));
  ASSERT_FALSE(negative.has_value());
  EXPECT_NE(negative.error().json_error(), nullptr);
  auto short_array = run_to_completion(client.request_port("tok", packet));
  ASSERT_FALSE(short_array.has_value());
  EXPECT_THAT(short_array.error().display(), HasSubstr("struct HardwarePort with 1 element"));
  auto unavailable = run_to_completion(client.request_port("tok", packet));
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_NE(unavailable.error().request_error(), nullptr);

  const auto requests = peer.requests();
  EXPECT_EQ(requests[0].request_line(), "POST /controller/frp/port HTTP/1.1");
  // A port that is not set is sent as an explicit null. The HTTPS test below covers the other
  // case, where 7022 is sent as a number.
  EXPECT_EQ(requests[0].body, R"({"port":null,"protocol":"SSH"})");
  EXPECT_EQ(our_headers(requests[0]), (HeaderList{{"Authorization", "Bearer tok"},
                                                  {"Content-Type", "application/json"},
                                                  {"Accept", "application/json"}}));
}

// The 418 reply shows that ping accepts any answer as a sign of life and leaves the status to the
// caller.
TEST(CloudClient, PingRequestsTheBaseUrlAsConfigured) {
  FakeHttpPeer peer;
  peer.set_default(ScriptedReply::with(418));
  auto root = run_to_completion(CloudClient(peer.url()).ping());
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->status, 418);
  ASSERT_TRUE(run_to_completion(CloudClient(peer.url() + "/api").ping()).has_value());
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  // A base URL without a path still needs a request target, so / is sent. With /api the target
  // stays exactly as given.
  EXPECT_EQ(requests[0].request_line(), "GET / HTTP/1.1");
  EXPECT_EQ(requests[1].request_line(), "GET /api HTTP/1.1");  // no slash added
  EXPECT_TRUE(our_headers(requests[1]).empty());
}

TEST(CloudClient, CheckCertificate) {
  // The shell scripts below share this folder and build on each other's files: the first creates
  // the keys and the chain, and later ones archive or overwrite them. Their order matters, and
  // each leaves its archive as out.tgz.
  TempDir dir;
  // The entries include an unrelated file and a nested privkey.pem placed ahead of the top-level
  // one. The expected key is KEY, so matching on the last path component, or taking the first
  // match, would wrongly give NESTED.
  const std::string bundle =
      make_tgz(dir.path(),
               "mkdir -p sub && printf KEY > privkey.pem && printf CHAIN > bundle.cert && printf other > readme && "
               "printf NESTED > sub/privkey.pem && tar -czf out.tgz readme sub/privkey.pem privkey.pem bundle.cert");
  const std::string nested_key_only =
      make_tgz(dir.path(), "rm -f out.tgz && tar -czf out.tgz sub/privkey.pem bundle.cert");
  // Appends a second privkey.pem to an archive that already holds one. tar -r works just on
  // uncompressed archives, hence the separate gzip step at the end.
  const std::string repeated =
      make_tgz(dir.path(),
               "rm -f out.tgz && tar -cf r.tar privkey.pem bundle.cert && printf NEWKEY > privkey.pem && "
               "tar -rf r.tar privkey.pem && gzip -c r.tar > out.tgz");
  // A tar file that was never compressed, despite its name. It holds the right entries, so the
  // refusal below is due to the missing gzip layer alone.
  const std::string plain_tar = make_tgz(dir.path(), "tar -cf out.tgz privkey.pem bundle.cert");

  FakeHttpPeer peer;
  CloudClient client(peer.url());
  // These seven replies answer the seven calls below in order: nothing newer, a good bundle, a
  // nested key, no gzip, a repeated key, a plain tar and a refusal.
  peer.push(ScriptedReply::with(204));
  peer.push(ScriptedReply::with(200, bundle, {{"Content-Type", "application/gzip"}}));
  peer.push(ScriptedReply::with(200, nested_key_only));
  peer.push(ScriptedReply::with(200, "this is not gzip"));
  peer.push(ScriptedReply::with(200, repeated));
  peer.push(ScriptedReply::with(200, plain_tar));
  peer.push(ScriptedReply::with(401, "no"));

  auto nothing_newer = run_to_completion(client.check_certificate("tok", "korvalin", std::nullopt));
  ASSERT_TRUE(nothing_newer.has_value()) << nothing_newer.error().display();
  // The result has two layers: the outer one says whether the call worked, the inner one whether
  // there is a certificate to install. A 204 is a success with an empty inner value.
  EXPECT_FALSE(nothing_newer->has_value());

  auto renewed = run_to_completion(client.check_certificate("tok", "korvalin", 1772348709));
  ASSERT_TRUE(renewed.has_value()) << renewed.error().display();
  ASSERT_TRUE(renewed->has_value());
  // The first star opens the expected, the second the optional; both were asserted just above.
  EXPECT_EQ(**renewed, (CertificateBundle{"KEY", "CHAIN"}));

  // privkey.pem only inside a folder: the bundle has no key, which is an error, not an empty key.
  auto no_key = run_to_completion(client.check_certificate("tok", "korvalin", -5));
  ASSERT_FALSE(no_key.has_value());
  ASSERT_NE(no_key.error().io_error(), nullptr);
  EXPECT_THAT(no_key.error().display(), HasSubstr("privkey.pem"));

  auto not_gzip = run_to_completion(client.check_certificate("tok", "korvalin", std::nullopt));
  ASSERT_FALSE(not_gzip.has_value());
  EXPECT_NE(not_gzip.error().io_error(), nullptr);

  auto later_wins = run_to_completion(client.check_certificate("tok", "korvalin", std::nullopt));
  ASSERT_TRUE(later_wins.has_value()) << later_wins.error().display();
  // When a name occurs twice the last entry counts, as it would when unpacking with tar. The first
  // entry still holds KEY.
  EXPECT_EQ((*later_wins)->private_key, "NEWKEY");

  auto uncompressed = run_to_completion(client.check_certificate("tok", "korvalin", std::nullopt));
  ASSERT_FALSE(uncompressed.has_value());
  EXPECT_NE(uncompressed.error().io_error(), nullptr);

  auto refused = run_to_completion(client.check_certificate("tok", "korvalin", std::nullopt));
  ASSERT_FALSE(refused.has_value());
  // A 401 is a request error, while bad archive contents in the calls above are io errors, so a
  // caller can tell a refusal from a damaged bundle.
  EXPECT_NE(refused.error().request_error(), nullptr);

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[0].request_line(), "GET /controller/certs/korvalin HTTP/1.1");
  // The expiry is passed on unchanged as cert_expiry, negative values included, and the query is
  // left off altogether when none is given, as in requests[0].
  EXPECT_EQ(requests[1].target, "/controller/certs/korvalin?cert_expiry=1772348709");
  EXPECT_EQ(requests[2].target, "/controller/certs/korvalin?cert_expiry=-5");
  EXPECT_EQ(our_headers(requests[0]), (HeaderList{{"Authorization", "Bearer tok"}, {"Accept", "application/gzip"}}));
}

// The peer uses a certificate from a CA made for this test, so the client can succeed just when
// that CA file is handed to it through the settings.
TEST(CloudClient, HttpsToAPeerWithATestCa) {
  TempDir dir;
  auto certs = vardel::testing::make_test_certificates(dir.path());
  FakeHttpPeer peer(certs);
  peer.set_default(ScriptedReply::with(200, R"({"port":7022})"));
  CloudClient client(peer.url(), HttpSettings{.test_ca_file = certs.ca_file});
  auto port = run_to_completion(client.request_port("tok", PortRequestPacket{7022, "SSH"}));
  ASSERT_TRUE(port.has_value()) << port.error().display();
  EXPECT_EQ(port->port, 7022u);
  EXPECT_EQ(peer.requests().at(0).body, R"({"port":7022,"protocol":"SSH"})");
  // Same peer, default settings: the CA is unknown, so verification must stop the connection. The
  // error has kind Connect because it happens before any HTTP request is sent.
  auto unverified = run_to_completion(CloudClient(peer.url()).ping());
  ASSERT_FALSE(unverified.has_value());
  EXPECT_EQ(unverified.error().request_error()->kind(), RequestErrorKind::Connect);
}

// ---- log-upload service ---------------------------------------------------------------------------

TEST(BrenicClient, IdentificationHeaders) {
  // Arguments and headers are ordered differently: the serial number is passed before the tag, but
  // Ostrand-Tag is sent before Ostrand-Serial-Number. All are strings, so the compiler would not
  // notice a swap.
  const auto headers = BrenicClient::brenic_headers("main.log.2026-03-01.gz", "cart", "VC-0042", "stable", "korvalin");
  EXPECT_EQ(headers, (std::vector<Header>{{"Ostrand-File-Name", "main.log.2026-03-01.gz"},
                                          {"Ostrand-File-Class", "main.log.2026"},
                                          {"Ostrand-Device-Class", "cart"},
                                          {"Ostrand-Tag", "stable"},
                                          {"Ostrand-Serial-Number", "VC-0042"},
                                          {"Ostrand-Product", "korvalin"}}));
  // Index 1 is the file class. In these examples it is the part of the name before the first
  // hyphen, main.log.2026, and the whole name, .gz included, when there is no hyphen. Empty device
  // values are accepted.
  EXPECT_EQ(BrenicClient::brenic_headers("main.log.gz", "", "", "", "")[1].second, "main.log.gz");
}

TEST(BrenicClient, CheckSendsItsHeadersInOrder) {
  FakeHttpPeer peer;
  BrenicClient client(peer.url());
  // check is given a full path but must send just the last component as the file name; the folders
  // do not appear in the request.
  auto answer = run_to_completion(
      client.check("tok", "/var/log/ostrand/tarn_spi/main.log.2026-03-01.gz", "cart", "VC-0042", "stable", "korvalin"));
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  const auto request = peer.requests().at(0);
  EXPECT_EQ(request.request_line(), "GET /api/upload/status HTTP/1.1");
  EXPECT_EQ(our_headers(request), (HeaderList{{"Authorization", "Bearer tok"},
                                              {"Accept", "application/json"},
                                              {"Ostrand-File-Name", "main.log.2026-03-01.gz"},
                                              {"Ostrand-File-Class", "main.log.2026"},
                                              {"Ostrand-Device-Class", "cart"},
                                              {"Ostrand-Tag", "stable"},
                                              {"Ostrand-Serial-Number", "VC-0042"},
                                              {"Ostrand-Product", "korvalin"}}));
  EXPECT_TRUE(request.body.empty());

  // Values that cannot be header values, and a path without a file name, fail with nothing sent.
  EXPECT_FALSE(run_to_completion(client.check("tok", "/logs/a.gz", "cart", "VC\r\n42", "stable", "k")).has_value());
  // The file name becomes a header value too, so a line break or a 0xFF byte in it is refused like
  // one in the serial number. The path ending in a slash has no name to send at all.
  EXPECT_FALSE(run_to_completion(client.check("tok", "/logs/a\nb.gz", "cart", "VC", "stable", "k")).has_value());
  EXPECT_FALSE(run_to_completion(client.check("tok", "/logs/\xFF.gz", "cart", "VC", "stable", "k")).has_value());
  EXPECT_FALSE(run_to_completion(client.check("tok", "/logs/", "cart", "VC", "stable", "k")).has_value());
  // Both counts still stand at the one good call from above, so the four failures did not even
  // open a connection.
  EXPECT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.connection_count(), 1u);
}

TEST(BrenicClient, UploadStreamsALargeFileFromDisk) {
  TempDir dir;
  const auto path = dir.path() / "main.log.2026-03-01.gz";
  // 6,303,801 bytes, an odd size well beyond a single buffer, so the last piece sent is a partial
  // one.
  std::string content(6 * 1024 * 1024 + 12345, '\0');
  // The fixed seed makes the content the same in each run, and random bytes include NUL, CR and
  // LF, so any step that treated the file as text would change the body.
  std::mt19937 rng(7);
  for (auto& c : content) c = static_cast<char>(rng());
  vardel::testing::write_file(path, content);

  FakeHttpPeer peer;
  peer.set_default(ScriptedReply::with(201, R"({"ok":true})"));
  BrenicClient client(peer.url());
  auto answer = run_to_completion(client.upload("tok", path, "cart", "VC-0042", "stable", "korvalin"));
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(answer->status, 201);

  const auto request = peer.requests().at(0);
  EXPECT_EQ(request.request_line(), "POST /api/upload/device HTTP/1.1");
  EXPECT_EQ(request.header("Transfer-Encoding"), "chunked");  // streamed: no declared length
  EXPECT_EQ(request.header_count("Content-Length"), 0u);
  // Exactly one, because a second Content-Type without the boundary would leave the receiver
  // unable to tell which one describes the body.
  EXPECT_EQ(request.header_count("Content-Type"), 1u);
  const std::string content_type = request.header("Content-Type").value_or("");
  ASSERT_THAT(content_type, StartsWith("multipart/form-data; boundary="));
  auto headers = our_headers(request);
  // Content-Type holds a boundary that the test cannot know beforehand. It was checked above and
  // is taken out here so that the remaining headers can be compared exactly.
  std::erase_if(headers, [](const auto& h) { return h.first == "Content-Type"; });
  EXPECT_EQ(headers, (HeaderList{{"Authorization", "Bearer tok"},
                                 {"Accept", "application/json"},
                                 {"Ostrand-File-Name", "main.log.2026-03-01.gz"},
                                 {"Ostrand-File-Class", "main.log.2026"},
                                 {"Ostrand-Device-Class", "cart"},
                                 {"Ostrand-Tag", "stable"},
                                 {"Ostrand-Serial-Number", "VC-0042"},
                                 {"Ostrand-Product", "korvalin"}}));
  // The 9 is the length of "boundary=", so what remains is the bare boundary value.
  const std::string boundary = content_type.substr(content_type.find("boundary=") + 9);
  // In the body each delimiter is the boundary with two hyphens in front, and the closing one has
  // two more behind it. The CR LF before the closing delimiter belongs to the delimiter, not to
  // the file.
  const std::string expected_body = "--" + boundary +
                                    "\r\nContent-Disposition: form-data; name=\"file\"; "
                                    "filename=\"main.log.2026-03-01.gz\"\r\nContent-Type: application/gzip\r\n\r\n" +
                                    content + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(request.body.size(), expected_body.size());
  // Compared through a bool so that a mismatch does not print two bodies of 6 MB of binary data;
  // the size check above gives the first hint instead.
  EXPECT_TRUE(request.body == expected_body);
}

TEST(BrenicClient, UploadOfAMissingFileOrWithABadHeaderSendsNothing) {
  TempDir dir;
  FakeHttpPeer peer;
  BrenicClient client(peer.url());
  auto missing =
      run_to_completion(client.upload("tok", dir.path() / "gone.gz", "cart", "VC-0042", "stable", "korvalin"));
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(missing.error().io_error(), nullptr);
  // The missing file must surface as the system's own error, number 2 being ENOENT, and not as a
  // failed request.
  EXPECT_EQ(missing.error().display(), "IoError: No such file or directory (os error 2)");

  // This file exists, so the second failure can come just from the line break in the tag.
  vardel::testing::write_file(dir.path() / "a.gz", "x");
  auto bad_tag =
      run_to_completion(client.upload("tok", dir.path() / "a.gz", "cart", "VC-0042", "stable\r\nX: y", "korvalin"));
  ASSERT_FALSE(bad_tag.has_value());
  EXPECT_NE(bad_tag.error().request_error(), nullptr);
  EXPECT_EQ(peer.connection_count(), 0u);
}

// ---- what every client holds against its peer -----------------------------------------------------

namespace {

// The common shape to which calls with different result types are reduced, so that they fit in one
// table. error is set exactly when answered is false.
struct Ended {
  bool answered = false;
  std::optional<ApiError> error;
  std::chrono::milliseconds elapsed{0};
};

// Awaits the call and notes how it ended and how long it took. An awaitable does not run until it
// is awaited or spawned, so the clock starts when the loop first runs this coroutine and not while
// the table of cases is being filled.
template <class T>
asio::awaitable<Ended> ended(asio::awaitable<std::expected<T, ApiError>> call) {
  const auto start = std::chrono::steady_clock::now();
  // An awaitable is move-only and can be awaited once, hence the move.
  auto outcome = co_await std::move(call);
  Ended e;
  e.answered = outcome.has_value();
  if (!outcome) e.error.emplace(std::move(outcome).error());
  e.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  co_return e;
}

// A call that must fail with a time-out at its limit.
struct TimedCall {
  // Names the case in failure messages, since the checks run in a loop shared by all cases.
  std::string what;
  asio::awaitable<Ended> call;
  std::chrono::milliseconds limit;
};

// Runs the calls at once on one loop: each must end with a time-out, not before its limit.
void expect_each_ends_at_its_limit(std::vector<TimedCall> cases) {
  // One thread drives the loop, so the coroutines interleave without locks.
  asio::io_context io{1};
  std::vector<std::shared_ptr<vardel::testing::Outcome<Ended>>> outcomes;
  // Everything is spawned before the loop runs, so the waits overlap. The 13 cases of the dripping
  // test take about as long as the longest limit, 3 s, instead of the 16 s their limits add up to.
  for (auto& c : cases) outcomes.push_back(vardel::testing::spawn(io, std::move(c.call)));
  // Stops as soon as every outcome is finished. The 30 s are a cap, so that a call that ignores
  // its limit fails the test instead of hanging it.
  vardel::testing::run_until(
      io, [&] { return std::ranges::all_of(outcomes, [](const auto& o) { return o->finished; }); }, 30s);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The call member was moved out when it was spawned; what and limit are untouched and may
    // still be read.
    const auto& c = cases[i];
    // An ASSERT returns from this helper alone. The remaining cases go unchecked, but the calling
    // test carries on after it.
    ASSERT_TRUE(outcomes[i]->value.has_value()) << c.what << " did not end";
    const Ended& e = *outcomes[i]->value;
    ASSERT_FALSE(e.answered) << c.what;
    ASSERT_NE(e.error->request_error(), nullptr) << c.what << ": " << e.error->display();
    EXPECT_TRUE(e.error->request_error()->is_timeout()) << c.what << ": " << e.error->display();
    // With a limit of 1 s the accepted range is 0.9 s up to 6 s. The lower side allows for timer
    // tolerance, the upper one for a busy machine.
    EXPECT_GE(e.elapsed, c.limit - 100ms) << c.what;
    EXPECT_LT(e.elapsed, c.limit + 5s) << c.what;
  }
}

}  // namespace

// A peer that sends its answer's head and then a byte a second makes progress, so no stall guard
// notices it: every operation ends at its own limit (shortened here; 30 s, a container restart
// 120 s and an upload 30 s plus its file at 4 KiB/s in production). All run at once.
TEST(ServiceClients, EveryOperationEndsAtItsLimitAgainstADrippingAnswer) {
  TempDir dir;
  const auto file = dir.path() / "main.log.1.gz";
  vardel::testing::write_file(file, std::string(8 * 1024, 'z'));
  FakeHttpPeer peer;
  // At one byte a second the 600 bytes would take ten minutes, so no call here can end because its
  // answer is complete.
  peer.set_default(ScriptedReply::with(200, std::string(600, 'x')).dripping());
  const HttpSettings settings{
      .sync_timeout = 1s, .call_timeout = 1s, .restart_timeout = 2s, .upload_min_bytes_per_second = 4 * 1024};
  const FarmManagementClient farm(peer.url(), settings);
  const CloudClient cloud(peer.url(), settings);
  const BrenicClient brenic(peer.url(), settings);
  const HostwardenClient hostwarden(peer.url(), settings);
  // Filled with push_back because TimedCall holds a move-only awaitable, and an initializer list
  // would have to copy its elements.
  std::vector<TimedCall> cases;
  cases.push_back({"log_unload", ended(farm.log_unload(sample_unload(std::nullopt))), 1s});
  cases.push_back({"notify_auger_unfolded", ended(farm.notify_auger_unfolded()), 1s});
  cases.push_back({"get_all_fields", ended(farm.get_all_fields()), 1s});
  cases.push_back({"trigger_sync", ended(farm.trigger_sync(false)), 1s});
  cases.push_back({"notify_sync_status_updated", ended(farm.notify_sync_status_updated("Unknown", "")), 1s});
  cases.push_back({"broadcast_location", ended(cloud.broadcast_location("tok", LocationPacket{})), 1s});
  cases.push_back({"authenticate_channel", ended(cloud.authenticate_channel("tok", "private-x", "1.2")), 1s});
  cases.push_back({"check_certificate", ended(cloud.check_certificate("tok", "korvalin", std::nullopt)), 1s});
  cases.push_back({"request_port", ended(cloud.request_port("tok", PortRequestPacket{std::nullopt, "SSH"})), 1s});
  cases.push_back({"ping", ended(cloud.ping()), 1s});
  cases.push_back({"check", ended(brenic.check("tok", file, "cart", "S", "T", "k")), 1s});
  // The limit grows with the file: 1 s of call_timeout plus 8192 bytes at 4096 bytes a second, 2
  // s, makes 3 s. The check call above names the same file but sends no body, so it keeps the
  // plain 1 s.
  cases.push_back({"upload of 8 KiB", ended(brenic.upload("tok", file, "cart", "S", "T", "k")), 3s});
  cases.push_back({"restart_container", ended(hostwarden.restart_container("vardel-nginx-1")), 2s});
  expect_each_ends_at_its_limit(std::move(cases));
  EXPECT_EQ(upload_limit(settings, 8 * 1024), 3s);
  // The same sum with the default settings: 6 MiB at 4096 bytes a second is 1536 s, added to the
  // 30 s base.
  EXPECT_EQ(upload_limit(HttpSettings{}, 6 * 1024 * 1024), 30s + 1536s);
}

// The calls of the unload reports and the truck alarm take a limit of their own in place of the
// client's call_timeout (30 s): against a service that never answers each ends at its 300 ms.
TEST(FarmManagementClient, ACallsOwnLimitEndsItInPlaceOfTheClients) {
  FakeHttpPeer peer;
  peer.set_default(ScriptedReply::hang());
  const FarmManagementClient farm(peer.url());
  // Pins the default on which this test rests. The helper accepts up to 5.3 s for a 300 ms limit,
  // so a call that fell back to the client's 30 s would fail.
  ASSERT_EQ(farm.http().settings().call_timeout, 30s);
  const UnloadPacket packet = sample_unload(std::nullopt);
  std::vector<TimedCall> cases;
  cases.push_back({"log_unload", ended(farm.log_unload(packet, 300ms)), 300ms});
  cases.push_back({"motherbin_notify_unload_start", ended(farm.motherbin_notify_unload_start(packet, 300ms)), 300ms});
  cases.push_back({"motherbin_notify_unload_end", ended(farm.motherbin_notify_unload_end(packet, 300ms)), 300ms});
  cases.push_back(
      {"frontend_raise_truck_alarm", ended(farm.frontend_raise_truck_alarm("Truck Alarm 1 Reached", 300ms)), 300ms});
  expect_each_ends_at_its_limit(std::move(cases));
}

// Each call reads what its caller uses of a 3 MB answer: a preview where the caller only reads the
// status or quotes the body, the whole body where it reads it and it may be that long (the field
// lists), and nothing past a small limit where the caller reads a short answer: there the call fails
// as a bad answer.
TEST(ServiceClients, EachCallReadsWhatItsCallerUsesOfAnAnswer) {
  TempDir dir;
  const auto file = dir.path() / "main.log.1.gz";
  vardel::testing::write_file(file, "z");
  FakeHttpPeer peer;
  // Spaces between the brackets are valid JSON, so this is an empty list of 3 MB. It decodes just
  // when the closing bracket at the very end has been read too.
  const std::string fields = "[" + std::string(3'000'000, ' ') + "]";
  // The route serves this one path; requests to other paths get the default of 3 MB of x.
  peer.route("GET", "/api/farm-management/fields", ScriptedReply::with(200, fields));
  peer.set_default(ScriptedReply::with(200, std::string(3'000'000, 'x')));
  const CloudClient cloud(peer.url());
  const BrenicClient brenic(peer.url());
  const FarmManagementClient farm(peer.url());
  const HostwardenClient hostwarden(peer.url());
  using Answer = std::expected<HttpResponse, ApiError>;
  struct Case {
    const char* what;
    Answer answer;
    // Otherwise the body length the call must keep.
    std::optional<std::size_t> kept;  // nullopt: a bad answer
  };
  const std::optional<std::size_t> preview = kBodyPreviewBytes;
  // The calls run one after another while this array is initialised, so the loop below merely
  // inspects finished answers.
  const Case cases[] = {
      {"broadcast_location", run_to_completion(cloud.broadcast_location("tok", LocationPacket{})), preview},
      {"ping", run_to_completion(cloud.ping()), preview},
      {"check", run_to_completion(brenic.check("tok", file, "cart", "S", "T", "k")), preview},
      {"upload", run_to_completion(brenic.upload("tok", file, "cart", "S", "T", "k")), preview},
      {"trigger_sync", run_to_completion(farm.trigger_sync(false)), preview},
      {"request_sync_status", run_to_completion(farm.request_sync_status()), preview},
      {"notify_sync_status_updated", run_to_completion(farm.notify_sync_status_updated("Unknown", "")), preview},
      {"notify_auger_unfolded", run_to_completion(farm.notify_auger_unfolded()), preview},
      {"log_unload", run_to_completion(farm.log_unload(UnloadPacket{})), preview},
      {"restart_container", run_to_completion(hostwarden.restart_container("c")), preview},
      {"authenticate_channel", run_to_completion(cloud.authenticate_channel("tok", "private-x", "1.2")), std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.kept) {
      ASSERT_TRUE(c.answer) << c.what << ": " << c.answer.error().display();
      EXPECT_EQ(c.answer->body.size(), *c.kept) << c.what;
      // A shortened body is still a success, and body_cut is how a caller can tell it from a
      // complete answer.
      EXPECT_TRUE(c.answer->body_cut) << c.what;
    } else {
      ASSERT_FALSE(c.answer) << c.what;
      // Here a cut body would be useless to the caller, so going over the limit has to be an error
      // and not a silently shortened value.
      EXPECT_THAT(c.answer.error().display(), HasSubstr("body exceeds")) << c.what;
    }
  }
  // Kept out of the table because it returns a decoded port and not an HttpResponse. The message
  // must name the limit, which shows that the size stopped the call and not the x characters being
  // invalid JSON.
  auto port = run_to_completion(cloud.request_port("tok", PortRequestPacket{std::nullopt, "SSH"}));
  ASSERT_FALSE(port);
  EXPECT_THAT(port.error().display(), HasSubstr(fmt::format("body exceeds {} bytes", kPortAnswerBytes)));
  // A field list is read whole.
  auto read = run_to_completion(farm.get_all_fields());
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_TRUE(read->empty());
}

}  // namespace clients_test
