#pragma once

// A phone on a link of its own: a script run in a network namespace of its own, joined to the
// sandbox's by a veth pair (the service's end "hw0" at 10.47.0.1/24, the phone's end "ph0", which
// the script takes up with its own address). The script sets its end down to walk out of range:
// nothing it sends or is sent reaches anyone, and neither a FIN nor a reset ever comes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"
#include "testing/sandbox.hpp"

namespace vardel::hostwarden::testing {

inline constexpr const char* kPhoneServer = "10.47.0.1";
inline constexpr const char* kPhoneCidr = "10.47.0.2/24";
inline constexpr const char* kPhoneLink = "ph0";

// Starts `script` (a file of this folder, by its path in the source tree) under python3 in a new
// network namespace with the arguments "/usr/sbin/ip", kPhoneServer, kPhoneCidr, kPhoneLink and then
// `args`, and moves the phone's end of the pair into it.
inline std::unique_ptr<vardel::testing::RunningProcess> start_phone(vardel::testing::Sandbox& box,
                                                                    const std::string& script,
                                                                    const std::vector<std::string>& args) {
  const char* source = std::getenv("VARDEL_SOURCE_DIR");
  std::vector<std::string> argv = {
      "-n",           "/usr/bin/python3", (std::filesystem::path(source != nullptr ? source : ".") / script).string(),
      "/usr/sbin/ip", kPhoneServer,       kPhoneCidr,
      kPhoneLink};
  argv.insert(argv.end(), args.begin(), args.end());
  auto phone = box.start("/usr/bin/unshare", {.args = argv});
  const auto ip = [&](const std::vector<std::string>& ip_args) {
    auto result = box.run("/usr/sbin/ip", {.args = ip_args});
    EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
  };
  // The phone's namespace is its own once unshare has made it: before, a link moved to its pid
  // would land in the sandbox's namespace, and the phone would wait for it in vain.
  const auto namespace_of = [&](const std::string& pid) {
    return box.run("/usr/bin/readlink", {.args = {"/proc/" + pid + "/ns/net"}}).stdout_text;
  };
  EXPECT_TRUE(vardel::testing::eventually([&] {
    const std::string phones = namespace_of(std::to_string(phone->pid()));
    return !phones.empty() && phones != namespace_of("self");
  }));
  ip({"link", "add", "hw0", "type", "veth", "peer", "name", kPhoneLink, "netns", std::to_string(phone->pid())});
  ip({"addr", "add", std::string(kPhoneServer) + "/24", "dev", "hw0"});
  ip({"link", "set", "hw0", "up"});
  return phone;
}

}  // namespace vardel::hostwarden::testing
