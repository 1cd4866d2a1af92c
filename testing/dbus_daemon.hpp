#pragma once

// The private dbus-daemon lives with the device models in devtools/models/; tests use these names.
#include "devtools/models/dbus_daemon.hpp"

namespace vardel::testing {
using DbusDaemon = devtools::models::DbusDaemon;
using devtools::models::dbus_daemon_arguments;
using devtools::models::kDbusDaemonProgram;
using devtools::models::write_dbus_daemon_config;
}  // namespace vardel::testing
