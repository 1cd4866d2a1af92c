#pragma once

// The event-loop form of reading a certificate's expiry: the file is read on the blocking pool
// and the result comes back on the caller's executor.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vardel::utils {

// read_cert_expiry_timestamp(path), run on `blocking` (the program's blocking pool) so that the
// caller's thread never waits on the disk. Nothing when the file cannot be read or holds no
// certificate. Logs nothing.
boost::asio::awaitable<std::optional<std::int64_t>> get_cert_expiry_timestamp(boost::asio::any_io_executor blocking,
                                                                              std::string path);

}  // namespace vardel::utils
