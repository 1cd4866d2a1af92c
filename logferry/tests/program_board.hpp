#pragma once

// The board of logferry's program tests and of its benchmark: a Sandbox with redis-server, the five
// watched folders under an empty /var/log/ostrand, the identification and the filter ["main"] in
// Redis, and the log-upload service as a fake peer on 8090 that answers every check 204 and every
// upload 201.

#include <filesystem>

#include "testing/fake_http_peer.hpp"
#include "testing/program_board.hpp"

namespace vardel::testing {

struct LogferryBoard : LoggingBoard {
  FakeHttpPeer& service = box.http_peer(8090);

  LogferryBoard() {
    for (const char* folder : {"fieldhub", "samplejournal", "tarn_modem", "tarn_modem_status", "tarn_spi"})
      std::filesystem::create_directories(logs / folder);
    service.route("GET", "/api/upload/status", ScriptedReply::with(204));
    service.route("POST", "/api/upload/device", ScriptedReply::with(201));
    redis.command({"SET", "BRENIC_API_URL", R"("http://127.0.0.1:8090")"});
    redis.command({"SET", "BRENIC_UPLOAD_FILTERS", R"(["main"])"});
    redis.command({"SET", "ASSET_SERIAL", R"("S1")"});
    redis.command({"SET", "BRENIC_TAG", R"("T1")"});
  }
  std::filesystem::path main_log() const { return logs / "tarn_brenic_upload" / "main.log"; }
};

}  // namespace vardel::testing
