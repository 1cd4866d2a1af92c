// The ws:// (TCP) connection of make_websocket (beast_connection.hpp).
#include "pusher_client/beast_connection.hpp"

namespace vardel::pusher_client::detail {

std::shared_ptr<WsConnection> make_plain_connection(const boost::asio::any_io_executor& executor, WsUrl url,
                                                    WsSettings settings) {
  return std::make_shared<beast_connection::BeastConnection<false>>(executor, std::move(url), std::move(settings));
}

}  // namespace vardel::pusher_client::detail
