// Asio is compiled once, here, and every program links it from the core library
// (BOOST_ASIO_SEPARATE_COMPILATION / BOOST_BEAST_SEPARATE_COMPILATION are set project-wide). Beast
// is compiled in libvardel_http (api_client/beast_impl.cpp) and Asio's TLS layer in
// libvardel_pusher (pusher_client/asio_ssl_impl.cpp): a program that uses neither maps neither.
#include <boost/asio/impl/src.hpp>
