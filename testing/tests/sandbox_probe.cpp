// A tiny program for the Sandbox's tests, built on the shared library's own Redis and HTTP clients
// and using the board's fixed addresses, as a real program does:
//
//   sandbox_probe <id> [hold]
//   sandbox_probe fetch <url>
//
// SETs probe:<id> to <id> over redis://localhost, GETs http://localhost:7650/probe/<id>, binds
// 0.0.0.0:2470 and writes the answer's body to /var/lib/ostrand/probe/<id>; then prints "ok" and
// ends with 0, or prints what failed and ends with 1. With "hold" it keeps port 2470 bound after
// "ok" until SIGTERM. fetch GETs the URL with the HTTP core's default settings (the system's
// roots for TLS) and prints the status and the body.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api_client/http_core.hpp"
#include "parameter_store/resp3_client.hpp"

namespace asio = boost::asio;
using vardel::parameter_store::resp3::Client;

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(stderr);
  return 1;
}

asio::awaitable<int> probe(std::string id, bool hold) {
  auto redis = co_await Client::connect(std::string("redis://localhost"));
  if (!redis) co_return fail("redis: " + redis.error().to_string());
  auto set = co_await redis->command("SET", "probe:" + id, id);
  if (!set) co_return fail("SET: " + set.error().to_string());

  vardel::api_client::HttpClient http;
  vardel::api_client::HttpRequest request;
  request.url = "http://localhost:7650/probe/" + id;
  auto answer = co_await http.send(std::move(request));
  if (!answer) co_return fail("GET: " + answer.error().display());
  if (answer->status != 200) co_return fail("GET: status " + std::to_string(answer->status));

  asio::ip::tcp::acceptor web(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::any(), 2470);
  web.open(endpoint.protocol(), ec);
  if (!ec) web.bind(endpoint, ec);
  if (!ec) web.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail("bind 0.0.0.0:2470: " + ec.message());

  const std::filesystem::path folder = "/var/lib/ostrand/probe";
  std::filesystem::create_directories(folder, ec);
  std::ofstream(folder / id) << answer->body;
  if (!std::filesystem::exists(folder / id)) co_return fail("cannot write " + (folder / id).string());

  std::printf("ok\n");
  std::fflush(stdout);
  if (hold) {
    asio::signal_set signals(co_await asio::this_coro::executor, SIGTERM);
    co_await signals.async_wait(asio::use_awaitable);
  }
  co_return 0;
}

asio::awaitable<int> fetch(std::string url) {
  vardel::api_client::HttpClient http;
  vardel::api_client::HttpRequest request;
  request.url = std::move(url);
  auto answer = co_await http.send(std::move(request));
  if (!answer) co_return fail("GET: " + answer.error().display());
  std::printf("%ld %s\n", answer->status, answer->body.c_str());
  std::fflush(stdout);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: sandbox_probe <id> [hold]");
  asio::io_context io(1);
  int status = 1;
  const std::string first = argv[1];
  const bool fetching = first == "fetch" && argc > 2;
  asio::co_spawn(io, fetching ? fetch(argv[2]) : probe(first, argc > 2 && std::string(argv[2]) == "hold"),
                 [&](std::exception_ptr e, int s) { status = e ? fail("probe threw") : s; });
  io.run();
  return status;
}
