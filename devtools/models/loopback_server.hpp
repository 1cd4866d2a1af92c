#pragma once

// What the Asio-based HTTP stand-ins (cloud-sim, brenic-sim) share around their sessions: listening
// on 127.0.0.1 and ::1, a cap on the connections open at once, and the stop on SIGINT or SIGTERM.
//
//   std::string refused = serve_loopback(port, kMaxConnections,
//                                        [&](tcp::socket s) { return session(settings, std::move(s)); },
//                                        [&] { std::printf("serving ...\n"); });

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vardel::devtools::models {

using LoopbackSession = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

// Listens on `port` of 127.0.0.1, and of ::1 where the host has it, and runs one session per accepted
// connection while fewer than `max_connections` are open (a connection past that is closed at once);
// `listening` is called once both listen. Runs on the calling thread until SIGINT or SIGTERM and then
// returns an empty text; returns at once, with the reason, when 127.0.0.1:port cannot be listened on.
std::string serve_loopback(std::uint16_t port, std::size_t max_connections, LoopbackSession session,
                           const std::function<void()>& listening);

}  // namespace vardel::devtools::models
