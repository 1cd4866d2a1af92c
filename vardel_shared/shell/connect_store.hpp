#pragma once

// The first step of a program whose every task needs the local Redis: connect the parameter store,
// or stop (101) with "Unable to initialize connection with Redis... is the container running?: "
// and the store error's debug form.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "parameter_store/parameter_store.hpp"

namespace vardel::shell {

boost::asio::awaitable<parameter_store::ParameterStore> connect_store_or_stop(std::string url);

}  // namespace vardel::shell
