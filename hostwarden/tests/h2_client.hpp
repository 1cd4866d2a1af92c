#pragma once

// The HTTP/2 client of the hostile-client tests (h2_client.py, on python3-h2): where it is, and the
// wait for its report.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/process_runner.hpp"

namespace vardel::hostwarden::testing {

inline std::string h2_client() {
  const char* source = std::getenv("VARDEL_SOURCE_DIR");
  return (std::filesystem::path(source != nullptr ? source : ".") / "hostwarden/tests/h2_client.py").string();
}

// Waits for the client's report of what it holds ("held=N statuses=...\n"), which it writes once
// its streams stand still. Only the whole line counts: on a loaded machine the text can be read
// half written. A sanitized service beside thirty other tests has taken more than two minutes to
// answer a thousand streams: the bound is only there to end a test that hangs.
inline bool reported_what_it_holds(vardel::testing::RunningProcess& client,
                                   std::chrono::seconds bound = std::chrono::seconds(300)) {
  return client.wait_for_output(
      [](const std::string& out, const std::string&) { return out.starts_with("held=") && out.ends_with("\n"); },
      bound);
}

}  // namespace vardel::hostwarden::testing
