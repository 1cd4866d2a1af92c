#pragma once

// The board of fixcaster's program tests and of its benchmark: a Sandbox with redis-server, an
// empty /var/log/ostrand, a signed-in cart sharing its position in Redis, and the cloud API as a
// fake peer on 8080 (CLOUD_API_URL, plain HTTP taken as given) that answers every location 200.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/json.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/program_board.hpp"
#include "testing/program_output.hpp"

namespace vardel::testing {

struct FixcasterBoard : LoggingBoard {
  FakeHttpPeer& cloud = box.http_peer(8080);

  FixcasterBoard() {
    cloud.route("POST", "/api/messaging/location", ScriptedReply::with(200, "{}"));
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"CLOUD_API_URL", R"("http://127.0.0.1:8080")"},
             {"ASSET_SERIAL", R"("S1")"},
             {"CLOUD_AUTHORIZATION_TOKEN", R"("tok")"},
             {"CLOUD_LOCATION_ENABLED", "true"},
             {"CLOUD_SUBSCRIPTION_ACTIVE", "true"},
             {"GPS_ONLINE", "true"},
             {"GPS_LATITUDE", "49.5"},
             {"GPS_LONGITUDE", "-97.25"},
             {"GPS_COURSE", "90"},
             {"GPS_SPEED", "3.5"},
             {"SMART_FILTER_WEIGHT", "1234.5"},
         })
      redis.command({"SET", key, value});
  }

  std::filesystem::path main_log() const { return logs / "tarn_location_broadcast" / "main.log"; }
  bool logged(std::string_view text) {
    return eventually([&] { return read_or_empty(main_log()).find(text) != std::string::npos; });
  }
  // The timestamps of the points sent, in order.
  std::vector<std::string> timestamps() const {
    std::vector<std::string> out;
    for (const auto& r : cloud.requests_for("POST", "/api/messaging/location")) {
      auto json = utils::parse_json(r.body);
      if (json) out.push_back((*json)["timestamp"].get<std::string>());
    }
    return out;
  }
};

}  // namespace vardel::testing
