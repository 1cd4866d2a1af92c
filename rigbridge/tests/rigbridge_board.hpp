#pragma once

// The board of rigbridge's program tests: a Sandbox with empty folders over /var/log/ostrand and
// /var/lib/ostrand, mcu-sim on /dev/spidev3.0 and the unmodified rigbridge; and the development
// settings that ./run.sh seeds, without which the weight processor has nothing to read.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/process_runner.hpp"
#include "testing/redis_server.hpp"
#include "testing/sandbox.hpp"

namespace vardel::rigbridge::test {

struct Board {
  testing::Sandbox box;
  std::filesystem::path logs = box.mount_empty("/var/log/ostrand");
  std::filesystem::path lib = box.mount_empty("/var/lib/ostrand");
  std::filesystem::path main_log() const { return logs / "tarn_spi" / "main.log"; }

  std::unique_ptr<testing::RunningProcess> start_mcu_sim(std::vector<std::string> args = {}) {
    box.mount_empty("/dev", {.keep_entries = true});
    auto sim = box.start(testing::built_program("devtools/mcu-sim/mcu-sim"), {.args = std::move(args)});
    EXPECT_TRUE(sim->wait_for_output(
        [](const std::string& out, const std::string&) { return out.find("serving") != std::string::npos; }));
    return sim;
  }
  std::unique_ptr<testing::RunningProcess> start_rigbridge(std::map<std::string, std::string> env = {}) {
    return box.start(testing::built_program("rigbridge/rigbridge"), {.env = std::move(env), .inherit_env = false});
  }
};

// The development settings that ./run.sh seeds, written the same way (SET ... NX).
inline void seed_development_settings(const testing::RedisServer& redis) {
  const char* source = std::getenv("VARDEL_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::ifstream settings(std::filesystem::path(source) / "devtools" / "mcu-sim" / "dev_settings.txt");
  ASSERT_TRUE(settings.good());
  std::string line;
  while (std::getline(settings, line)) {
    if (line.empty() || line.starts_with('#')) continue;
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    redis.command({"SET", line.substr(0, space), line.substr(space + 1), "NX"});
  }
}

}  // namespace vardel::rigbridge::test
