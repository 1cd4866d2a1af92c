/*
 * Runs an accept loop for each loopback address and starts a session coroutine for every
 * connection it lets in. Both loops share one Listener, whose count of open sessions enforces the
 * cap across the two addresses. Everything runs on the thread that calls serve_loopback(), so the
 * count needs no lock.
 */
#include "devtools/models/loopback_server.hpp"

#include <csignal>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vardel::devtools::models {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Listener {
  asio::io_context& io;
  std::size_t max_connections;
  LoopbackSession session;
  std::size_t open = 0;
};

// Each step runs only if the one before succeeded, so ec keeps the first failure.
bool listen_on(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, boost::system::error_code& ec) {
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(16, ec);
  return !ec;
}

asio::awaitable<void> accept_loop(Listener& listener, tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // An accept error ends this loop alone; the other address goes on.
    if (ec) co_return;
    if (listener.open >= listener.max_connections) continue;  // closed as it goes out of scope
    ++listener.open;
    // The handler also runs when the session ends by an exception, which is dropped, so its place
    // is freed either way.
    asio::co_spawn(listener.io, listener.session(std::move(socket)),
                   [&listener](const std::exception_ptr&) { --listener.open; });
  }
}

}  // namespace

std::string serve_loopback(std::uint16_t port, std::size_t max_connections, LoopbackSession session,
                           const std::function<void()>& listening) {
  asio::io_context io(1);
  Listener listener{io, max_connections, std::move(session)};
  tcp::acceptor listen4(io);
  tcp::acceptor listen6(io);
  boost::system::error_code ec;
  if (!listen_on(listen4, {asio::ip::address_v4::loopback(), port}, ec)) {
    return "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
  }
  const bool has_v6 = listen_on(listen6, {asio::ip::address_v6::loopback(), port}, ec);
  asio::co_spawn(io, accept_loop(listener, listen4), asio::detached);
  if (has_v6) asio::co_spawn(io, accept_loop(listener, listen6), asio::detached);  // else IPv4 alone

  asio::signal_set stop(io, SIGINT, SIGTERM);
  // Stopping the context ends run() without waiting for open sessions to finish.
  stop.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  if (listening) listening();
  io.run();
  return {};
}

}  // namespace vardel::devtools::models
