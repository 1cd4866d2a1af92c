// The peer of idle_store_probe, on hiredis (0.14 speaks RESP2 only): one connection subscribed to the
// invalidation channel, a second one with client tracking redirected to it that has read one key and
// sends a PING every 700 ms, nothing else. After the same
// idle time it prints the same line from /proc/self/smaps_rollup:
//
//   idle-store rss_kib=... pss_kib=... anonymous_kib=... private_dirty_kib=...
//
// Environment: REDIS_PORT (default 6379), SETTLE_MS (default 2000), HOLD. Linked into the benchmarks only.

#include <hiredis/hiredis.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/smaps.hpp"

namespace {

int env_int(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text ? std::atoi(text) : fallback;
}

bool command_ok(redisContext* redis, const char* format, const char* arg = nullptr) {
  auto* reply = static_cast<redisReply*>(arg ? redisCommand(redis, format, arg) : redisCommand(redis, format));
  const bool ok = reply && reply->type != REDIS_REPLY_ERROR;
  if (reply) freeReplyObject(reply);
  return ok;
}

}  // namespace

int main() {
  const int port = env_int("REDIS_PORT", 6379);
  redisContext* redis = redisConnect("127.0.0.1", port);
  redisContext* invalidations = redisConnect("127.0.0.1", port);
  if (!redis || redis->err || !invalidations || invalidations->err) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }
  auto* id = static_cast<redisReply*>(redisCommand(invalidations, "CLIENT ID"));
  if (!id || id->type != REDIS_REPLY_INTEGER) return 1;
  const long long invalidations_id = id->integer;
  freeReplyObject(id);
  if (!command_ok(invalidations, "SUBSCRIBE __redis__:invalidate") ||
      !command_ok(redis, "CLIENT TRACKING ON REDIRECT %s", std::to_string(invalidations_id).c_str()) ||
      !command_ok(redis, "GET %s", "WEIGHT_EMA")) {
    std::fprintf(stderr, "setup: %s\n", redis->errstr);
    return 1;
  }
  // Idle: a PING every 700 ms, invalidation messages read as they come.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(env_int("SETTLE_MS", 2000));
  while (std::chrono::steady_clock::now() < until) {
    pollfd fd{invalidations->fd, POLLIN, 0};
    if (::poll(&fd, 1, 700) > 0) {
      void* message = nullptr;
      if (redisGetReply(invalidations, &message) != REDIS_OK) return 1;
      if (message) freeReplyObject(message);
      continue;
    }
    if (!command_ok(redis, "PING")) return 1;
  }
  const vardel::bench::Smaps figures = vardel::bench::smaps_rollup();
  std::printf("idle-store rss_kib=%ld pss_kib=%ld anonymous_kib=%ld private_dirty_kib=%ld\n", figures.rss_kib,
              figures.pss_kib, figures.anonymous_kib, figures.private_dirty_kib);
  std::fflush(stdout);
  // HOLD=true: stay (connected, idle) until killed, so that the mappings can be looked at.
  if (const char* hold = std::getenv("HOLD"); hold && std::string(hold) == "true") {
    for (;;) ::pause();
  }
  redisFree(redis);
  redisFree(invalidations);
  return 0;
}
