// Asio's TLS layer is compiled once, here (BOOST_ASIO_SEPARATE_COMPILATION is set project-wide): the
// real-time channel's wss websocket is its one user in the system, and the test peers that speak TLS
// link libvardel_pusher for it. OpenSSL's libssl comes in with this library only.
#include <boost/asio/ssl/impl/src.hpp>
