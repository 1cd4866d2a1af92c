// labels: program harness
// cost: 90

// The path of a log from its rotation to the log-upload service, as ./run.sh runs it: logrotate-sim
// (the board's configuration, every two seconds) over /var/log/ostrand, the real logferry watching
// its five folders, and brenic-sim at BRENIC_API_URL. A file rotated and compressed reaches the
// service at logferry's first pass (60 s after its start), whole, and logferry logs no ERROR line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include "devtools/tests/run_sh_fixture.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_board.hpp"
#include "testing/program_output.hpp"
#include "testing/temp_dir.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace log_upload_test {
namespace {

using namespace vardel::testing;
using run_sh::source_dir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// About 100 bytes a line, numbered.
std::string log_lines(const std::string& what, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += what + " line " + std::to_string(i) + ' ' + std::string(80, '.') + '\n';
  return text;
}

// The one file of `folder` whose name begins with `prefix` and ends with ".gz", or "".
std::string zipped_in(const fs::path& folder, const std::string& prefix) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".gz")) return name;
  }
  return {};
}

TEST(LogUpload, ARotatedLogReachesTheUploadServiceThroughLogferry) {
  TempDir dir{"vardel-log-upload"};
  LoggingBoard board;
  for (const char* folder : {"fieldhub", "samplejournal", "tarn_modem", "tarn_modem_status", "tarn_spi"}) {
    fs::create_directories(board.logs / folder);
  }
  // The values run.sh seeds (devtools/mcu-sim/cart_settings.txt).
  std::istringstream settings(read_file(source_dir() / "devtools/mcu-sim/cart_settings.txt"));
  for (std::string line; std::getline(settings, line);) {
    const auto blank = line.find(' ');
    const std::string key = line.substr(0, blank);
    if (key == "BRENIC_API_URL" || key == "BRENIC_UPLOAD_FILTERS" || key == "ASSET_SERIAL" || key == "BRENIC_TAG") {
      board.redis.command({"SET", key, line.substr(blank + 1)});
    }
  }

  const fs::path store = dir / "store";
  const fs::path record = dir / "requests.log";
  auto service = board.box.start(built_program("devtools/brenic-sim/brenic-sim"),
                                 {.args = {"--store", store.string(), "--record", record.string()}});
  ASSERT_TRUE(service->wait_for_output([](const std::string& out, const std::string&) {
    return out.find("serving the log-upload stand-in") != std::string::npos;
  })) << service->stderr_so_far();
  auto logferry = board.box.start(built_program("logferry/logferry"), {.env = {{"BRENIC_TOKEN", "dev-brenic-token"}}});
  const fs::path logferry_log = board.logs / "tarn_brenic_upload/main.log";
  ASSERT_TRUE(eventually([&] { return read_or_empty(logferry_log).find("Tarny brenic upload") != std::string::npos; }))
      << logferry->stderr_so_far();

  // Two rotations of the controller's main.log (the first rotated file is compressed at the second)
  // and one of samplejournal's weight.log, which stays uncompressed and so is not sent.
  const std::string first = log_lines("first", 6000);
  write_file(board.logs / "tarn_spi/main.log", first);
  write_file(board.logs / "samplejournal/weight.log", log_lines("weight", 6000));
  auto rotation = board.box.start(
      built_program("devtools/logrotate-sim/logrotate-sim"),
      {.args = {"--config", (source_dir() / "devtools/logrotate-sim/logrotate.conf").string(), "--state",
                (dir / "state/status").string(), "--every", "2"}});
  ASSERT_TRUE(eventually([&] { return !fs::exists(board.logs / "tarn_spi/main.log"); }))
      << rotation->stdout_so_far() << rotation->stderr_so_far();
  write_file(board.logs / "tarn_spi/main.log", log_lines("second", 6000));
  std::string name;
  ASSERT_TRUE(eventually([&] { return !(name = zipped_in(board.logs / "tarn_spi", "main.log-")).empty(); }))
      << rotation->stderr_so_far();

  const fs::path kept = store / "VD-DEV-000001" / name;
  ASSERT_TRUE(eventually([&] { return fs::exists(kept); }, 150s)) << read_or_empty(logferry_log) << read_or_empty(record);
  ASSERT_TRUE(eventually([&] { return read_or_empty(logferry_log).find("uploaded to Brenic") != std::string::npos; }));
  const auto unzipped = run_process("/bin/gzip", {.args = {"-dc", kept.string()}});
  EXPECT_TRUE(unzipped.stdout_text == first) << unzipped.stderr_text;
  const std::string requests = read_file(record);
  EXPECT_THAT(requests, HasSubstr("GET /api/upload/status 204 VD-DEV-000001/" + name));
  EXPECT_THAT(requests, HasSubstr("POST /api/upload/device 201 VD-DEV-000001/" + name));
  EXPECT_THAT(requests, HasSubstr("tag vd-dev-000001"));
  EXPECT_EQ(zipped_in(store / "VD-DEV-000001", "weight.log"), "");
  EXPECT_THAT(read_file(logferry_log), Not(HasSubstr(" ERROR ")));
  EXPECT_THAT(read_file(logferry_log), Not(HasSubstr(" WARN ")));
}

}  // namespace
}  // namespace log_upload_test
