#pragma once

// The board most program tests start from: a Sandbox with its redis-server on 6379 and an empty
// folder over /var/log/ostrand. A test's own board derives from it and adds its peers:
//
//   struct Board : vardel::testing::LoggingBoard {
//     FakeHttpPeer& farm = box.http_peer(7650);
//     fs::path main_log() const { return logs / "tarn_cloud_sync" / "main.log"; }
//   };

#include <filesystem>

#include "testing/redis_server.hpp"
#include "testing/sandbox.hpp"

namespace vardel::testing {

struct LoggingBoard {
  Sandbox box;
  RedisServer& redis = box.start_redis();
  std::filesystem::path logs = box.mount_empty("/var/log/ostrand");  // its host-side folder
};

}  // namespace vardel::testing
