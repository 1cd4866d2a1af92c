// labels: program harness

// brenic-sim as run.sh starts it (port 7670, its store and record under run/brenic-sim), asked the
// way logferry's client asks: a check, then a chunked multipart upload of the compressed file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace brenic_sim_test {
namespace {

using namespace vardel::testing;

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kService = "http://127.0.0.1:7670";

struct UploadBoard {
  TempDir dir{"vardel-brenic-sim"};
  Sandbox box;  // after the folder: its processes end before the folder goes
  fs::path store = dir / "store";
  fs::path record = dir / "requests.log";
  fs::path control = dir / "status";
  std::unique_ptr<RunningProcess> sim;

  void start_sim(const std::string& keep_bytes) {
    sim.reset();
    sim = box.start(built_program("devtools/brenic-sim/brenic-sim"),
                    {.args = {"--store", store.string(), "--record", record.string(), "--status-file",
                              control.string(), "--keep-bytes", keep_bytes}});
    ASSERT_TRUE(sim->wait_for_output([](const std::string& out, const std::string&) {
      return out.find("serving the log-upload stand-in on port 7670") != std::string::npos;
    })) << sim->stderr_so_far();
  }
  // A file of `size` bytes to upload, named `name`.
  fs::path file(const std::string& name, std::size_t size, char fill) {
    const fs::path path = dir / name;
    write_file(path, std::string(size, fill));
    return path;
  }
  // curl's status for a request as logferry's client sends it; `extra` replaces the headers that
  // follow the token.
  std::string status(const std::string& method, const std::string& name, const std::vector<std::string>& extra = {},
                     const std::string& token = "Bearer dev-token", std::string route = "") {
    std::vector<std::string> args = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", method};
    if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: " + token});
    for (const std::string& header : {"Ostrand-File-Name: " + name, std::string("Ostrand-Serial-Number: VD-1"),
                                     std::string("Ostrand-Tag: t1"), std::string("Ostrand-Product: korvalin")}) {
      args.insert(args.end(), {"-H", header});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    if (route.empty()) route = method == "GET" ? "/api/upload/status" : "/api/upload/device";
    args.push_back(kService + route);
    return box.run("/usr/bin/curl", {.args = args}).stdout_text;
  }
  std::string upload(const std::string& name, const fs::path& path, const std::string& part = "file") {
    return status("POST", name,
                  {"-H", "Transfer-Encoding: chunked", "-F", part + "=@" + path.string() + ";type=application/gzip"});
  }
  fs::path kept(const std::string& name) const { return store / "VD-1" / name; }
};

TEST(BrenicSim, KeepsAnUploadedFileAndAnswersItsCheck) {
  UploadBoard board;
  board.start_sim("1000000");
  const fs::path zipped = board.file("main.log-2026-03-01-120000.gz", 70 * 1024, 'z');
  EXPECT_EQ(board.status("GET", "main.log-2026-03-01-120000.gz"), "204");
  EXPECT_EQ(board.upload("main.log-2026-03-01-120000.gz", zipped), "201");
  EXPECT_EQ(read_or_empty(board.kept("main.log-2026-03-01-120000.gz")), read_file(zipped));
  EXPECT_EQ(board.status("GET", "main.log-2026-03-01-120000.gz"), "200");
  EXPECT_EQ(board.upload("main.log-2026-03-01-120000.gz", zipped), "304");

  // Started again over its store, it still holds the file.
  board.start_sim("1000000");
  EXPECT_EQ(board.status("GET", "main.log-2026-03-01-120000.gz"), "200");
  const std::string requests = read_file(board.record);
  EXPECT_THAT(requests, HasSubstr("GET /api/upload/status 204 VD-1/main.log-2026-03-01-120000.gz"));
  EXPECT_THAT(requests,
              HasSubstr("POST /api/upload/device 201 VD-1/main.log-2026-03-01-120000.gz (71680 bytes, tag t1)"));
  EXPECT_THAT(requests, HasSubstr("POST /api/upload/device 304 VD-1/main.log-2026-03-01-120000.gz"));
}

TEST(BrenicSim, RefusesWhatIsNotAnUploadAndKeepsNothingOfIt) {
  UploadBoard board;
  board.start_sim("1000000");
  const fs::path zipped = board.file("a.gz", 100, 'a');
  struct Case {
    const char* what;
    std::string got;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"no token", board.status("POST", "a.gz", {"-F", "file=@" + zipped.string()}, ""), "401"},
      {"an empty token", board.status("GET", "a.gz", {}, "Bearer "), "401"},
      {"another part's name", board.upload("a.gz", zipped, "log"), "400"},
      {"not a form", board.status("POST", "a.gz", {"--data-binary", "@" + zipped.string()}), "400"},
      {"a path for a name", board.status("GET", "../a.gz"), "400"},
      {"no file name", board.status("GET", ""), "400"},
      {"another route", board.status("GET", "a.gz", {}, "Bearer dev-token", "/api/upload"), "404"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  EXPECT_FALSE(fs::exists(board.kept("a.gz")));

  write_file(board.control, "500\n");
  EXPECT_EQ(board.upload("a.gz", zipped), "500");
  EXPECT_EQ(board.status("GET", "a.gz"), "500");
  fs::remove(board.control);
  EXPECT_EQ(board.status("GET", "a.gz"), "204");
  EXPECT_TRUE(fs::is_empty(board.store / ".incoming"));
}

// The store stays within --keep-bytes: the oldest files go first, and a file larger than the whole
// allowance is refused (also when its size is declared up front).
TEST(BrenicSim, KeepsAtMostItsAllowanceOldestOut) {
  UploadBoard board;
  board.start_sim("3000");
  EXPECT_EQ(board.upload("a.gz", board.file("a.gz", 1200, 'a')), "201");
  EXPECT_EQ(board.upload("b.gz", board.file("b.gz", 1200, 'b')), "201");
  EXPECT_EQ(board.upload("c.gz", board.file("c.gz", 1200, 'c')), "201");
  EXPECT_FALSE(fs::exists(board.kept("a.gz")));
  EXPECT_TRUE(fs::exists(board.kept("b.gz")));
  EXPECT_TRUE(fs::exists(board.kept("c.gz")));
  EXPECT_EQ(board.status("GET", "a.gz"), "204");

  const fs::path large = board.file("large.gz", 3500, 'l');
  EXPECT_EQ(board.upload("large.gz", large), "413");
  EXPECT_EQ(board.status("POST", "large.gz", {"-F", "file=@" + large.string()}), "413");  // a declared length
  const fs::path huge = board.file("huge.gz", 200 * 1024, 'h');
  EXPECT_EQ(board.upload("huge.gz", huge), "413");
  EXPECT_FALSE(fs::exists(board.kept("large.gz")));
  EXPECT_FALSE(fs::exists(board.kept("huge.gz")));
  EXPECT_TRUE(fs::exists(board.kept("c.gz")));
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(board.store)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  EXPECT_LE(bytes, 3000u);
  EXPECT_THAT(read_file(board.record), HasSubstr("VD-1/c.gz (1200 bytes, tag t1; removed 1 older, to keep at most 3000 bytes)"));
}

}  // namespace
}  // namespace brenic_sim_test
