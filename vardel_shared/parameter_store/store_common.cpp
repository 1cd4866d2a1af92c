/*
 * Coroutines that open a store's connection and keep watch on it: one parses the URL and connects,
 * one switches on key tracking and hands back the receiver of the invalidations, and one pings
 * until a ping fails. They run in that order on the same client, and errors from the client come
 * back as ClientError values.
 */
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "parameter_store/watcher_loop.hpp"
#include "reloadable_log/repeat.hpp"

namespace vardel::parameter_store::detail {

using resp3::ClientError;

boost::asio::awaitable<std::expected<resp3::Client, ClientError>> connect_store_client(std::string url,
                                                                                       resp3::ClientOptions options,
                                                                                       std::string_view target) {
  auto parsed = parse_redis_url(url);
  if (!parsed) co_return std::unexpected(ClientError(ClientError::Kind::InvalidUrl, parsed.error()));
  parsed->protocol = RespProtocol::Resp3;  // invalidation pushes need it
  auto client = co_await resp3::Client::connect(std::move(*parsed), options);
  if (!client) co_return std::unexpected(std::move(client.error()));
  LOG_INFO(target, "Connected to redis, protocol version {}",
           client->protocol() == RespProtocol::Resp3 ? "RESP3" : "RESP2");
  co_return std::move(*client);
}

boost::asio::awaitable<std::expected<resp3::InvalidationReceiver, ClientError>> start_tracking(resp3::Client client) {
  // connect_store_client asks for RESP3 but also accepts a client that ended up with RESP2, so the
  // protocol in use is checked here, before anything is subscribed.
  if (client.protocol() != RespProtocol::Resp3) {
    co_return std::unexpected(ClientError(ClientError::Kind::Client, "Client tracking requires RESP3."));
  }
  // Subscribe first, so that no invalidation of a key read after tracking is on can be missed.
  auto invalidations = client.subscribe();
  auto tracking = co_await client.command("CLIENT", "TRACKING", "ON");
  if (!tracking) co_return std::unexpected(std::move(tracking.error()));
  co_return std::move(invalidations);
}

// Returns only once a ping has failed. Cancelling the timer wait throws instead, since
// use_awaitable turns an error code into an exception.
boost::asio::awaitable<ClientError> heartbeat(resp3::Client client, std::chrono::milliseconds interval,
                                              std::string_view target) {
  boost::asio::steady_timer timer(client.get_executor());
  for (;;) {
    // Set anew after each reply, so pings never overlap and lie one interval plus the reply time
    // apart.
    timer.expires_after(interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    auto pong = co_await client.command("PING");
    if (!pong) {
      LOG_WARN(target, "{}: Heartbeat ping failed with error: {}", client.name(), pong.error().to_string());
      co_return std::move(pong.error());
    }
  }
}

}  // namespace vardel::parameter_store::detail
