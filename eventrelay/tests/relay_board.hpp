#pragma once

// The board of the eventrelay program tests: the built eventrelay run unmodified in a Sandbox, with
// redis-server on 6379, the farm-management peer on 7650, the cloud API on 8080 and the channel
// server at the URL seeded in Redis (the three parameters read at start are seeded unless a test
// removes them).

#include <filesystem>
#include <memory>
#include <string>

#include "testing/fake_channel_server.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/program_board.hpp"
#include "testing/sandbox.hpp"

namespace vardel::testing {

struct RelayBoard : LoggingBoard {
  FakeHttpPeer& farm = box.http_peer(7650);
  FakeHttpPeer& cloud = box.http_peer(8080);
  std::unique_ptr<FakeChannelServer> channel;

  explicit RelayBoard(ChannelScript script = {})
      : channel(box.inside([&script] { return std::make_unique<FakeChannelServer>(script); })) {
    cloud.route("POST", "/broadcasting/auth", ScriptedReply::with(200, R"({"auth":"key:sig"})"));
    farm.route("GET", "/api/cloud/sync", ScriptedReply::with(200, "{}"));
    redis.command({"SET", "CLOUD_API_URL", R"("http://127.0.0.1:8080")"});
    redis.command({"SET", "PUSHER_APP_URL", "\"" + channel->url() + "/app\""});
    redis.command({"SET", "PUSHER_APP_KEY", R"("key")"});
  }

  // Signed in: the relay subscribes the channels "private-p" and "private-p.s".
  void sign_in() {
    redis.command({"SET", "CLOUD_AUTHORIZATION_TOKEN", R"("tok")"});
    redis.command({"SET", "CLOUD_USER_PROFILE_ID", R"("p")"});
    redis.command({"SET", "CLOUD_SUBSCRIPTION_ACTIVE", "true"});
    redis.command({"SET", "ASSET_SERIAL", R"("s")"});
  }

  static std::filesystem::path program() { return built_program("eventrelay/eventrelay"); }
  std::filesystem::path main_log() const { return logs / "tarn_pusher" / "main.log"; }
};

}  // namespace vardel::testing
