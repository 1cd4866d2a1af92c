// Beast is compiled once, here (BOOST_BEAST_SEPARATE_COMPILATION is set project-wide): every Beast
// user (hostwarden's server, the real-time channel's websocket, fixcaster's status texts, the test
// peers) links libvardel_http.
#include <boost/beast/src.hpp>
