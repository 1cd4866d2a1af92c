// labels: integration logferry
// The upload task one level down: real inotify in temp folders, a short pass, a real redis-server
// and the fake HTTP peer as the log-upload service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include "async/select.hpp"
#include "logferry/brenic_upload.hpp"
#include "logferry/file_watch.hpp"
#include "logferry/inotify_events.hpp"
#include "parameter_store/parameter_store.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/log_capture.hpp"
#include "testing/redis_server.hpp"
#include "testing/run_async.hpp"
#include "testing/temp_dir.hpp"
#include "testing/watched_store.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vardel::logferry;
using ::testing::ElementsAre;
using vardel::log::Level;
using vardel::parameter_store::ParameterStore;
using vardel::testing::FakeHttpPeer;
using vardel::testing::LogCapture;
using vardel::testing::RecordedRequest;
using vardel::testing::RedisServer;
using vardel::testing::run_async;
using vardel::testing::run_until;
using vardel::testing::ScriptedReply;
using vardel::testing::TempDir;
using vardel::testing::write_file;

namespace {

constexpr std::string_view kStatus = "/api/upload/status";
constexpr std::string_view kDevice = "/api/upload/device";

std::vector<std::string> names_of(const std::deque<fs::path>& queue) {
  std::vector<std::string> names;
  for (const auto& p : queue) names.push_back(p.filename().string());
  return names;
}

// A request without the header gives "?", so it shows up as a mismatch in the expected list
// instead of being skipped.
std::vector<std::string> file_names(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> names;
  for (const auto& r : requests) names.push_back(r.header("Ostrand-File-Name").value_or("?"));
  return names;
}

// The service and a folder, for passes driven by hand.
struct PassRig {
  // Members are built in this order, and the uploader comes last because its client needs the URL
  // of a service that already exists.
  asio::io_context io{1};
  FakeHttpPeer service;
  TempDir dir;
  LogCapture logs;
  Uploader uploader;

  // The standing answers let a file through: 204 to the check means it should be uploaded, 201
  // means it was stored. Tests put single answers in front of these with push_route; each is used
  // once, then the standing one applies again. The empty filter admits every .gz name, so the
  // tests can choose names freely.
  explicit PassRig(vardel::api_client::HttpSettings http = {})
      : uploader(vardel::api_client::BrenicClient(service.url(), std::move(http)), "tok") {
    service.route("GET", std::string(kStatus), ScriptedReply::with(204));
    service.route("POST", std::string(kDevice), ScriptedReply::with(201));
    uploader.filters = {""};
    uploader.serial = "S1";
    uploader.tag = "T1";
  }
  fs::path file(const std::string& name, const std::string& content = "gz-bytes") {
    write_file(dir / name, content);
    return dir / name;
  }
  // Each file is written before it is offered, since a pass drops a path whose file is gone. The
  // order of the names is the order of the queue, which decides which file meets which pushed
  // answer.
  void queue(std::initializer_list<std::string> names) {
    for (const auto& n : names) uploader.offer(file(n));
  }
  // Checks both that the coroutine finished and that the pass itself succeeded. A refused or
  // dropped request does not make a pass fail, so tests with failing files use this helper too.
  void pass() {
    auto done = run_async(io, uploader.pass());
    ASSERT_TRUE(done && *done);
  }
  bool logged(Level level, const std::string& message) const { return logs.contains(level, kUploadTarget, message); }
  // Quotes the path the same way the log lines do, so expected messages can be built from a bare
  // file name.
  std::string q(const std::string& name) const { return quote_text((dir / name).native()); }
};

}  // namespace

TEST(UploadPass, CheckTransportFailureStopsThePassAndPutsThePathLast) {
  PassRig rig;
  rig.queue({"a.gz", "b.gz", "c.gz"});
  rig.service.push_route("GET", std::string(kStatus), ScriptedReply::drop());
  rig.pass();
  EXPECT_THAT(names_of(rig.uploader.queue()), ElementsAre("b.gz", "c.gz", "a.gz"));
  EXPECT_EQ(rig.service.requests().size(), 1u);
  EXPECT_EQ(rig.logs.count(Level::Error, kUploadTarget, ""), 0u);
  bool failed_line = false;
  // Compared by prefix, because the text after it describes the transport error.
  for (const auto& [level, message] : rig.logs.lines_for(kUploadTarget)) {
    if (level == Level::Error && message.rfind("Failed to check file: ", 0) == 0) failed_line = true;
  }
  EXPECT_TRUE(failed_line);
  // Not a fault of the file: the next pass tries it again at its turn (no back-off).
  rig.pass();
  EXPECT_TRUE(rig.uploader.queue().empty());
  EXPECT_THAT(file_names(rig.service.requests_for("POST", kDevice)), ElementsAre("b.gz", "c.gz", "a.gz"));
}

// A file the service refuses (at its check or its upload) or whose upload fails is tried again at
// the next pass, every pass, for as long as that lasts: never later than one pass period. The other
// files still get their turn in the pass it failed in.
TEST(UploadPass, AFailedFileIsTriedAgainAtEveryPass) {
  struct Case {
    const char* what;
    const char* method;  // the request that fails for a.gz
    std::string_view path;
    ScriptedReply failure;
    const char* line;
  };
  // The first body contains double quotes to show that the logged preview escapes them.
  const Case cases[] = {
      {"a check answered 500", "GET", kStatus, ScriptedReply::with(500, "full \"disk\""),
       "Response from server (500): \"full \\\"disk\\\"\""},
      {"an upload answered 413", "POST", kDevice, ScriptedReply::with(413, "too big"),
       "Response from server (413): \"too big\""},
  };
  for (const Case& c : cases) {
    PassRig rig;
    rig.queue({"a.gz"});
    // One failure queued before each of the first three passes: the one of a.gz (b.gz comes after).
    rig.service.push_route(c.method, std::string(c.path), c.failure);
    rig.queue({"b.gz"});
    rig.pass();
    EXPECT_THAT(names_of(rig.uploader.queue()), ElementsAre("a.gz")) << c.what;
    EXPECT_TRUE(rig.logged(Level::Info, rig.q("b.gz") + " uploaded to Brenic")) << c.what;
    bool failed_line = false;
    for (const auto& [level, message] : rig.logs.lines_for(kUploadTarget)) {
      if (level == Level::Error && message.starts_with(c.line)) failed_line = true;
    }
    EXPECT_TRUE(failed_line) << c.what;
    // Each pass checks a.gz again (and uploads it after a 204): twice more refused, then stored.
    std::vector<int> tried_at;
    // Passes 1 and 2 are refused and pass 3 stores the file. Pass 4 is there to show that a stored
    // file is not checked again, so it must not appear in tried_at.
    for (int pass = 1; pass <= 4; ++pass) {
      if (pass <= 2) rig.service.push_route(c.method, std::string(c.path), c.failure);
      // The number of checks grows during a pass only if a.gz was tried, as b.gz left the queue in
      // the first pass.
      const auto before = rig.service.requests_for("GET", kStatus).size();
      rig.pass();
      if (rig.service.requests_for("GET", kStatus).size() > before) tried_at.push_back(pass);
    }
    EXPECT_THAT(tried_at, ElementsAre(1, 2, 3)) << c.what;
    EXPECT_TRUE(rig.uploader.queue().empty()) << c.what;
    EXPECT_TRUE(rig.logged(Level::Info, rig.q("a.gz") + " uploaded to Brenic")) << c.what;
  }
}

// What a hostile or broken service answers costs the file it answers for, within the request's
// limit (seconds here, 30 s in production), and one line: the other files still get their turn.
TEST(UploadPass, AHostileAnswerCostsOneFileAndOneLine) {
  // Exactly as long as the largest body the client accepts, so the answer is read in full and its
  // status is still reported, not a transport failure.
  const std::string huge(vardel::api_client::kMaxResponseBodyBytes, 'x');
  struct Case {
    std::string what;
    std::string path;  // the route that answers the first file so
    ScriptedReply reply;
    std::string line;  // the start of the one line it gives
    // The request's limit: short where the answer never ends, so that the limit ends it; long where
    // it ends by itself, so that a loaded machine making 16 MiB under the sanitizer never meets it.
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {
      {"a dripping check", std::string(kStatus), ScriptedReply::with(200, std::string(600, 'x')).dripping(),
       "Failed to check file: ", 3s},
      {"a check answering 500 with 16 MiB", std::string(kStatus), ScriptedReply::with(500, huge),
       "Response from server (500): \"xxxx", 60s},
      {"a dripping upload answer", std::string(kDevice), ScriptedReply::with(201, std::string(600, 'x')).dripping(),
       "Failed to upload file: ", 3s},
      {"an upload answering 413 with 16 MiB", std::string(kDevice), ScriptedReply::with(413, huge),
       "Response from server (413): \"xxxx", 60s},
  };
  for (const auto& c : cases) {
    // A new rig for each case, so log lines and recorded requests of one case cannot count towards
    // another, and each case gets its own time limit.
    PassRig rig(vardel::api_client::HttpSettings{.call_timeout = c.limit});
    rig.queue({"a.gz", "b.gz", "c.gz"});
    // The first file in the queue meets this answer: a.gz at its check, or at its upload when the
    // path is the device route.
    rig.service.push_route(c.path == kStatus ? "GET" : "POST", c.path, c.reply);
    rig.pass();
    EXPECT_THAT(names_of(rig.uploader.queue()), ElementsAre("a.gz")) << c.what;
    // A superset, because a.gz is itself among the POST requests when its upload is the one
    // answered badly, and absent when its check was.
    EXPECT_THAT(file_names(rig.service.requests_for("POST", kDevice)), ::testing::IsSupersetOf({"b.gz", "c.gz"}))
        << c.what;
    std::size_t lines = 0;
    for (const auto& [level, message] : rig.logs.lines_for(kUploadTarget)) {
      if (level != Level::Error || !message.starts_with(c.line)) continue;
      ++lines;
      // The cap of 2048 leaves room for the prefix and a preview, far below the 16 MiB body of two
      // of the cases.
      EXPECT_LT(message.size(), 2048u) << c.what << ": the body is quoted as a preview";
    }
    EXPECT_EQ(lines, 1u) << c.what;
  }
}

// The same status for every file and every pass is one line, then one count a minute, whatever its
// body says (a request id, a time); another status is a line of its own, at once.
TEST(UploadPass, TheSameRefusalForEveryFileIsOneLine) {
  PassRig rig;
  // Three answers share the status 503 but differ in their bodies, and the fourth has another
  // status. With four files queued, each check takes one of them in order.
  rig.service.push_route("GET", std::string(kStatus), ScriptedReply::with(503, "busy, request 1"));
  rig.service.push_route("GET", std::string(kStatus), ScriptedReply::with(503, "busy, request 2"));
  rig.service.push_route("GET", std::string(kStatus), ScriptedReply::with(503, "busy, request 3"));
  rig.service.push_route("GET", std::string(kStatus), ScriptedReply::with(429, "slow down"));
  rig.queue({"a.gz", "b.gz", "c.gz", "d.gz"});
  rig.pass();
  // Four checks and no upload: a refused check ends the work on that file for this pass, but not
  // the pass.
  EXPECT_EQ(rig.service.requests().size(), 4u);
  std::vector<std::string> refusals;
  for (const auto& [level, message] : rig.logs.lines_for(kUploadTarget)) {
    if (level == Level::Error && message.starts_with("Response from server")) refusals.push_back(message);
  }
  // The other status is a text of its own in the same condition: written at once, while the
  // refusals of the first are counted.
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_EQ(refusals[0], "Response from server (503): \"busy, request 1\"");
  EXPECT_EQ(refusals[1], "Response from server (429): \"slow down\"");
  // Brings out the counts of held-back repeats now, so the test need not wait for the minute to
  // end.
  vardel::log::flush_repeated_lines();
  const auto refused = rig.logs.tally(Level::Error, kUploadTarget, "Response from server (503)");
  // The line for request 1 was written; requests 2 and 3 were only counted.
  EXPECT_EQ(refused.written, 1u);
  EXPECT_EQ(refused.counted, 2u);
}

// Failures go to the back in the order they failed; a file admitted during the pass after them.
TEST(UploadPass, FailedPathsGoBackInTheirOrder) {
  PassRig rig;
  rig.queue({"a.gz", "b.gz", "c.gz"});
  // The other checks fall back to 204. Since a.gz never reaches its upload, the first POST is the
  // one of b.gz, and that is the one that takes the pushed 500.
  rig.service.push_route("GET", std::string(kStatus), ScriptedReply::with(500, "x"));   // a's check
  rig.service.push_route("POST", std::string(kDevice), ScriptedReply::with(500, "y"));  // b's upload
  rig.pass();
  EXPECT_THAT(names_of(rig.uploader.queue()), ElementsAre("a.gz", "b.gz"));
  rig.pass();
  EXPECT_TRUE(rig.uploader.queue().empty());
  // b.gz is there twice, first refused and then stored. c.gz went out in the first pass, after the
  // failure of b.gz, and a.gz led the second pass.
  EXPECT_THAT(file_names(rig.service.requests_for("POST", kDevice)), ElementsAre("b.gz", "c.gz", "a.gz", "b.gz"));
}

// One file for each way a path can leave or stay in the queue. A missing file, a 200 to the check
// and a 304 to the upload all remove it; a 404 to the check keeps it for the next pass.
TEST(UploadPass, AnswersAndDeletedFiles) {
  PassRig rig;
  rig.queue({"gone.gz", "held.gz", "404.gz", "304.gz"});
  // Removed after queuing, so the pass finds the path without a file. It sends nothing for it, and
  // the first pushed answer, the 200, therefore goes to held.gz.
  fs::remove(rig.dir / "gone.gz");
  rig.service.push_route("GET", std::string(kStatus), ScriptedReply::with(200));
  rig.service.push_route("GET", std::string(kStatus), ScriptedReply::with(404, "no such device"));
  rig.service.push_route("GET", std::string(kStatus), ScriptedReply::with(204));
  rig.service.push_route("POST", std::string(kDevice), ScriptedReply::with(304));
  rig.pass();
  EXPECT_TRUE(rig.logged(
      Level::Error, rig.q("gone.gz") + " no longer exists, removing from upload queue (likely deleted by logrotate)"));
  EXPECT_TRUE(rig.logged(Level::Info, rig.q("held.gz") + " already uploaded"));
  EXPECT_TRUE(rig.logged(Level::Error, "Response from server (404): \"no such device\""));
  EXPECT_TRUE(rig.logged(Level::Warn, rig.q("304.gz") + " already exists in Brenic"));
  // The count is taken before the missing file is dropped, so it is 4 although only three checks
  // are sent.
  EXPECT_TRUE(rig.logged(Level::Debug, "4 logs waiting for upload"));
  EXPECT_THAT(names_of(rig.uploader.queue()), ElementsAre("404.gz"));
  EXPECT_THAT(file_names(rig.service.requests_for("GET", kStatus)), ElementsAre("held.gz", "404.gz", "304.gz"));
}

// Not even the line with the number of waiting logs is written for an empty queue, which keeps an
// idle device's log quiet at every period.
TEST(UploadPass, EmptyQueueLogsNothingAndSendsNothing) {
  PassRig rig;
  rig.pass();
  EXPECT_TRUE(rig.logs.lines_for(kUploadTarget).empty());
  EXPECT_TRUE(rig.service.requests().empty());
}

TEST(UploadPass, ExactRequestsHeadersAndMultipartBytes) {
  PassRig rig;
  // The length is given because the content has a NUL at its third byte, which would end a plain C
  // string there. The CR LF at the end shows that file bytes resembling multipart separators
  // arrive unchanged.
  rig.uploader.offer(rig.file("weight-2026-03-01.log.gz", std::string("\x1f\x8b\x00zz\r\n", 7)));
  rig.uploader.offer(rig.file("main.log.1.gz"));
  rig.pass();
  const auto checks = rig.service.requests_for("GET", kStatus);
  const auto uploads = rig.service.requests_for("POST", kDevice);
  ASSERT_EQ(checks.size(), 2u);
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(checks[0].request_line(), "GET /api/upload/status HTTP/1.1");
  EXPECT_EQ(uploads[0].request_line(), "POST /api/upload/device HTTP/1.1");
  // Keeps the headers set for this service, in the order they were sent, and leaves out those of
  // the HTTP layer such as the host and lengths.
  auto ours = [](const RecordedRequest& r) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : r.headers) {
      if (name == "Authorization" || name == "Accept" || name.rfind("Ostrand-", 0) == 0) {
        lines.push_back(name + ": " + value);
      }
    }
    return lines;
  };
  // The class is derived from the file name: weight-2026-03-01.log.gz gives weight. Order matters
  // in this comparison as well as names and values.
  EXPECT_THAT(ours(checks[0]), ElementsAre("Authorization: Bearer tok", "Accept: application/json",
                                           "Ostrand-File-Name: weight-2026-03-01.log.gz", "Ostrand-File-Class: weight",
                                           "Ostrand-Device-Class: Vardel", "Ostrand-Tag: T1",
                                           "Ostrand-Serial-Number: S1", "Ostrand-Product: korvalin"));
  EXPECT_EQ(ours(uploads[0]), ours(checks[0]));
  // A name without a hyphen is its own class, whole and with its extensions.
  EXPECT_EQ(checks[1].header("Ostrand-File-Class"), "main.log.1.gz");
  EXPECT_EQ(checks[0].body, "");
  const std::string type = uploads[0].header("Content-Type").value_or("");
  ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
  // The boundary is read from the request, because the expected body below must be built with
  // whatever boundary the client chose.
  const std::string boundary = type.substr(std::string("multipart/form-data; boundary=").size());
  // Compared in full, so a changed line break, part header or closing boundary fails here.
  EXPECT_EQ(uploads[0].body, "--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; "
                                 "filename=\"weight-2026-03-01.log.gz\"\r\nContent-Type: application/gzip\r\n\r\n" +
                                 std::string("\x1f\x8b\x00zz\r\n", 7) + "\r\n--" + boundary + "--\r\n");
}

// An empty serial is a valid header value and goes out as such. One with line breaks cannot be put
// in a header, and since the serial is the same for every file, the pass stops at the first
// instead of failing each in turn.
TEST(UploadPass, EmptySerialIsSentAndAnUnsafeSerialStopsThePassUntilFixed) {
  PassRig rig;
  rig.uploader.serial = "";
  rig.queue({"a.gz"});
  rig.pass();
  ASSERT_EQ(rig.service.requests_for("GET", kStatus).size(), 1u);
  EXPECT_EQ(rig.service.requests()[0].header("Ostrand-Serial-Number"), "");

  rig.uploader.serial = "S\r\nX-Evil: 1";
  rig.queue({"b.gz", "c.gz"});
  rig.pass();
  // Both requests, a check and an upload, belong to a.gz from the first pass.
  EXPECT_EQ(rig.service.requests().size(), 2u) << "nothing sent with a bad serial";
  // b.gz was the one being tried when the pass stopped, so it went to the back; c.gz was not
  // reached.
  EXPECT_THAT(names_of(rig.uploader.queue()), ElementsAre("c.gz", "b.gz"));
  rig.uploader.serial = "S2";
  rig.pass();
  EXPECT_TRUE(rig.uploader.queue().empty());
}

// The file exists and ends in .gz, so the control character in its name is the only reason left to
// refuse it. The refusal happens when the file is offered, before a pass could build a request
// with it.
TEST(UploadPass, HeaderUnsafeNameIsNotQueued) {
  PassRig rig;
  rig.uploader.offer(rig.file("bad\x01name.gz"));
  rig.uploader.offer(rig.file("ok.gz"));
  EXPECT_TRUE(rig.logged(Level::Warn, rig.q("bad\x01name.gz") + " not queued: name not allowed in a header"));
  EXPECT_TRUE(rig.logged(Level::Info, "Queuing " + rig.q("ok.gz") + " for upload"));
  EXPECT_THAT(names_of(rig.uploader.queue()), ElementsAre("ok.gz"));
}

TEST(UploadPass, OverflowFedThroughTheParserListsTheFoldersAgain) {
  PassRig rig;
  // This context is never run and the watch is never polled, so the real inotify events of the
  // files written below stay unread. Whatever reaches the queue must come from listing the folder.
  asio::io_context io;
  auto watch = FileWatch::create(io.get_executor());
  ASSERT_TRUE(watch);
  ASSERT_TRUE(watch->add_folder(rig.dir.path()));
  rig.file("early.gz");
  rig.file("skip.txt");
  auto bytes = encode_inotify_event({.wd = -1, .mask = IN_Q_OVERFLOW, .cookie = 0, .name = ""});
  // The encoded overflow takes the same way through the parser as bytes read from the descriptor,
  // which avoids having to fill the kernel's queue for real.
  FileEvents events = watch->take_bytes(bytes);
  EXPECT_TRUE(events.lost);
  handle_file_events(rig.uploader, events, {rig.dir.path()});
  EXPECT_TRUE(rig.logs.contains(Level::Warn, kUploadTarget,
                                "File events were lost (inotify queue overflow); listing the folders again"));
  // Listing applies the admission rule too: skip.txt is in the folder but is not queued.
  EXPECT_THAT(names_of(rig.uploader.queue()), ElementsAre("early.gz"));
}

TEST(FileWatchTest, RealInotifyReportsClosedFilesOfTheFolderOnly) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  asio::io_context io{1};
  auto watch = FileWatch::create(io.get_executor());
  ASSERT_TRUE(watch);
  ASSERT_TRUE(watch->add_folder(dir.path()));
  // A folder that cannot be added leaves the watch usable; the folder added before it still
  // reports its files below.
  EXPECT_FALSE(watch->add_folder(dir / "missing"));
  // deep.gz must not be reported, as only the folder's own entries are watched. two.log is
  // reported, because choosing by extension is left to admission.
  write_file(dir / "sub" / "deep.gz", "x");
  write_file(dir / "one.gz", "x");
  write_file(dir / "two.log", "x");
  // The files were closed before anyone polled, so this also shows that waiting events are kept
  // and given in order by one poll. The watch is passed as a parameter, which is stored in the
  // coroutine's frame; a capture would live in the lambda object instead.
  auto got = run_async(io, [](FileWatch* w) -> asio::awaitable<FileEvents> {
    auto r = co_await vardel::async::select(vardel::async::SelectPolicy::FixedPriority, *w);
    co_return std::get<0>(std::move(r));
  }(&*watch));
  ASSERT_TRUE(got);
  EXPECT_THAT(got->closed, ElementsAre(dir / "one.gz", dir / "two.log"));
  EXPECT_FALSE(got->lost);
}

// ---- the whole task ---------------------------------------------------------------------------

namespace {

// upload_to_brenic on a private redis-server with two watched temp folders and a 300 ms pass.
class TaskRig {
 public:
  TaskRig() {
    fs::create_directory(dir / "one");
    fs::create_directory(dir / "two");
    service.route("GET", std::string(kStatus), ScriptedReply::with(204));
    service.route("POST", std::string(kDevice), ScriptedReply::with(201));
    // Parameters are stored as JSON, hence the inner quotes around the strings. A test that needs
    // other values sets or deletes them after this constructor and before start().
    redis.command({"SET", "BRENIC_UPLOAD_FILTERS", R"([""])"});
    redis.command({"SET", "ASSET_SERIAL", R"("S1")"});
    redis.command({"SET", "BRENIC_TAG", R"("T1")"});
  }
  ~TaskRig() {
    // The task uses the store, the service and the folders, so it is cancelled and run to its end
    // while all of them still exist. A task that has finished by itself, or was never started, is
    // skipped.
    if (outcome && !outcome->finished) {
      stop.emit(asio::cancellation_type::terminal);
      run_until(
          io, [&] { return outcome->finished; }, 10s);
    }
    // The store's background group goes next. Dropping it only requests the stop, so the context
    // is run once more to let its handlers finish.
    if (started) {
      started->group.reset();
      vardel::testing::settle(io);
    }
  }

  void start(std::string token = "tok", std::vector<fs::path> folders = {}) {
    auto s = run_async(io, vardel::testing::start_watched_store(redis.url()));
    // Two levels: the coroutine finished in time, and the store it was to start is really there.
    ASSERT_TRUE(s && *s);
    started.emplace(std::move(**s));
    if (folders.empty()) folders = {dir / "one", dir / "two"};
    Configuration config;
    config.brenic_token = std::move(token);
    // Spawned on the context but not run to its end; the test drives it by running the context.
    // The slot ties it to stop, which the destructor uses.
    outcome = vardel::testing::spawn(
        io,
        upload_to_brenic(config, started->store, vardel::api_client::BrenicClient(service.url(), http),
                         UploadSettings{.folders = folders, .period = kPeriod}),
        stop.slot());
  }
  // Runs the context until the line appears and returns at once when it does. The limit only
  // bounds a failing test, so a generous value does not slow a passing one.
  bool run_until_logged(Level level, const std::string& message, std::chrono::milliseconds limit = 60s) {
    return run_until(
        io, [&] { return logs.contains(level, kUploadTarget, message); }, limit);
  }
  std::string q(const fs::path& p) const { return quote_text(p.native()); }

  static constexpr auto kPeriod = 300ms;
  // Must be set before start(), which hands it to the client.
  vardel::api_client::HttpSettings http;  // of the client start() makes
  LogCapture logs;
  // Declared before the store, which is therefore destroyed while the context it runs on still
  // exists.
  asio::io_context io{1};
  RedisServer redis;
  FakeHttpPeer service;
  TempDir dir;
  std::optional<vardel::testing::WatchedStore<ParameterStore>> started;
  asio::cancellation_signal stop;
  std::shared_ptr<vardel::testing::Outcome<std::expected<void, LogferryError>>> outcome;
};

}  // namespace

TEST(UploadTask, EmptyTokenLogsOnceAndWatchesNothing) {
  TaskRig rig;
  write_file(rig.dir / "one" / "a.gz", "x");
  rig.start("");
  ASSERT_TRUE(run_until(rig.io, [&] { return rig.outcome->finished; }));
  // The task ends with success and not an error, so a missing token does not look like a fault to
  // the group it belongs to.
  ASSERT_TRUE(rig.outcome->value && *rig.outcome->value);
  // The whole list is compared: any further line, such as a.gz being queued, would fail.
  EXPECT_EQ(rig.logs.lines_for(kUploadTarget),
            (std::vector<std::pair<Level, std::string>>{
                {Level::Error,
                 "Must have a valid BRENIC_TOKEN before logs will be uploaded. Please update the environment and "
                 "restart the service."}}));
}

TEST(UploadTask, MissingFolderIsAFileWatchError) {
  TaskRig rig;
  // One missing folder is enough to end the task, even though the other one could be watched.
  rig.start("tok", {rig.dir / "one", rig.dir / "missing"});
  ASSERT_TRUE(run_until(rig.io, [&] { return rig.outcome->finished; }));
  ASSERT_TRUE(rig.outcome->value && !*rig.outcome->value);
  EXPECT_EQ(rig.outcome->value->error().kind(), LogferryError::Kind::FileWatchError);
}

TEST(UploadTask, MissingFiltersIsAParameterStoreError) {
  TaskRig rig;
  // The constructor has set the filters, so they are deleted before the task starts and reads
  // them.
  rig.redis.command({"DEL", "BRENIC_UPLOAD_FILTERS"});
  rig.start();
  ASSERT_TRUE(run_until(rig.io, [&] { return rig.outcome->finished; }));
  ASSERT_TRUE(rig.outcome->value && !*rig.outcome->value);
  EXPECT_EQ(rig.outcome->value->error().kind(), LogferryError::Kind::ParameterStoreError);
}

// The listing at the start queues the file once and the later close event queues it again; a path
// already waiting is not merged. The second check answers 200, so the repeat costs one request and
// no second upload.
TEST(UploadTask, ScannedThenClosedIsQueuedTwiceUploadedThenAlreadyUploaded) {
  TaskRig rig;
  const fs::path a = rig.dir / "one" / "main.log.1.gz";
  write_file(a, "first");
  // The upper-case extension is not admitted. Were it queued, the number of checks at the end
  // would be higher than two.
  write_file(rig.dir / "two" / "x.GZ", "x");
  rig.service.push_route("GET", std::string(kStatus), ScriptedReply::with(204));
  rig.service.push_route("GET", std::string(kStatus), ScriptedReply::with(200));
  rig.start();
  ASSERT_TRUE(rig.run_until_logged(Level::Info, "Queuing " + rig.q(a) + " for upload"));
  EXPECT_TRUE(rig.service.requests().empty()) << "no pass before the first period";
  // The result is the same whether the first copy has been uploaded by now or still waits: the
  // checks are answered 204, then 200.
  write_file(a, "first, again");  // closed after writing
  ASSERT_TRUE(rig.run_until_logged(Level::Trace, "File changed: " + rig.q(a)));
  ASSERT_TRUE(rig.run_until_logged(Level::Info, rig.q(a) + " already uploaded"));
  EXPECT_TRUE(rig.logs.contains(Level::Info, kUploadTarget, rig.q(a) + " uploaded to Brenic"));
  // Both queuings said: the second, seconds after the first, counted as a repeat.
  EXPECT_EQ(rig.logs.occurrences(Level::Info, kUploadTarget, "Queuing " + rig.q(a) + " for upload"), 2u);
  EXPECT_EQ(rig.service.requests_for("POST", kDevice).size(), 1u);
  EXPECT_EQ(rig.service.requests_for("GET", kStatus).size(), 2u);
}

TEST(UploadTask, NewFiltersSerialAndTagApplyWithoutRestart) {
  TaskRig rig;
  // An empty list admits nothing, so before.gz is passed over when the folders are listed at the
  // start.
  rig.redis.command({"SET", "BRENIC_UPLOAD_FILTERS", "[]"});
  rig.redis.command({"SET", "ASSET_SERIAL", R"("")"});
  write_file(rig.dir / "one" / "before.gz", "x");
  rig.start();
  ASSERT_TRUE(rig.run_until_logged(Level::Warn, "Should have a valid ASSET_SERIAL before logs will be uploaded."));
  write_file(rig.dir / "one" / "ignored.gz", "x");
  // The trace line is written for a closed file whether or not it is admitted, so it proves the
  // event was handled while the filters were still empty.
  ASSERT_TRUE(rig.run_until_logged(Level::Trace, "File changed: " + rig.q(rig.dir / "one" / "ignored.gz")));
  rig.redis.command({"SET", "BRENIC_UPLOAD_FILTERS", R"(["Main"])"});
  rig.redis.command({"SET", "ASSET_SERIAL", R"("S9")"});
  rig.redis.command({"SET", "BRENIC_TAG", R"("T9")"});
  ASSERT_TRUE(run_until(rig.io, [&] {
    return rig.logs.count(Level::Warn, kUploadTarget,
                          "Should have a valid ASSET_SERIAL before logs will be uploaded.") >= 1 &&
           rig.redis.command({"GET", "BRENIC_TAG"}).find("T9") != std::string::npos;
  }));
  // Wait for the delivery carrying all three: the next file is admitted by "main".
  const fs::path upper = rig.dir / "two" / "MAIN.log.1.gz";
  const fs::path lower = rig.dir / "two" / "main.log.1.gz";
  // The file is written again at each turn of the loop, because a close that arrives before the
  // new filters is refused and not remembered. Several copies may end up in the queue, so the
  // checks below are looked at one by one and not counted.
  ASSERT_TRUE(run_until(rig.io, [&] {
    write_file(lower, "x");
    return rig.logs.contains(Level::Info, kUploadTarget, "Queuing " + rig.q(lower) + " for upload");
  }));
  write_file(upper, "x");
  // Waits until the event has been handled, so that the missing queue line asserted below means a
  // refusal and not an event still unread.
  ASSERT_TRUE(rig.run_until_logged(Level::Trace, "File changed: " + rig.q(upper)));
  ASSERT_TRUE(run_until(rig.io, [&] { return !rig.service.requests_for("POST", kDevice).empty(); }));
  const auto checks = rig.service.requests_for("GET", kStatus);
  ASSERT_FALSE(checks.empty());
  // Serial and tag were set after the filters, so a file admitted by the new filter must already
  // carry S9 and T9.
  for (const auto& c : checks) {
    EXPECT_EQ(c.header("Ostrand-File-Name"), "main.log.1.gz");
    EXPECT_EQ(c.header("Ostrand-Serial-Number"), "S9");
    EXPECT_EQ(c.header("Ostrand-Tag"), "T9");
  }
  EXPECT_FALSE(rig.logs.contains(Level::Info, kUploadTarget, "Queuing " + rig.q(upper) + " for upload"));
  // New filters apply to later events only; files passed over earlier are not listed again.
  EXPECT_FALSE(
      rig.logs.contains(Level::Info, kUploadTarget, "Queuing " + rig.q(rig.dir / "one" / "before.gz") + " for upload"));
}

// A transfer that takes long (here a check whose answer drips until its limit) holds neither the
// identity changes nor the file events: both are served while it runs.
TEST(UploadTask, IdentityChangesAndFileEventsAreServedWhileATransferRuns) {
  TaskRig rig;
  // Longer than the 5 s allowed below, so anything served within those 5 s was served before the
  // check could run out of time.
  rig.http.call_timeout = 6s;
  const fs::path a = rig.dir / "one" / "a.gz";
  const fs::path late = rig.dir / "two" / "late.gz";
  write_file(a, "x");
  rig.service.push_route("GET", std::string(kStatus), ScriptedReply::with(200, std::string(600, 'x')).dripping());
  rig.start();
  // The check must have reached the service before the clock starts; otherwise the changes below
  // could be served before any transfer was running.
  ASSERT_TRUE(run_until(
      rig.io, [&] { return !rig.service.requests_for("GET", kStatus).empty(); }, 20s));
  const auto check_sent = std::chrono::steady_clock::now();
  write_file(late, "x");
  rig.redis.command({"SET", "ASSET_SERIAL", R"("")"});
  ASSERT_TRUE(rig.run_until_logged(Level::Info, "Queuing " + rig.q(late) + " for upload", 20s));
  ASSERT_TRUE(rig.run_until_logged(Level::Warn, "Should have a valid ASSET_SERIAL before logs will be uploaded.", 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - check_sent, 5s) << "served while the check was under way";
  // Still no upload: a.gz is held by its unfinished check, and late.gz is only queued behind it.
  EXPECT_TRUE(rig.service.requests_for("POST", kDevice).empty());
  // The check runs out of time; at the next pass the file is checked again, and the file admitted
  // meanwhile is uploaded after it.
  ASSERT_TRUE(run_until(
      rig.io, [&] { return rig.service.requests_for("POST", kDevice).size() >= 2; }, 30s));
  // a.gz stays ahead although it failed, because a file admitted during a pass is placed behind
  // that pass's failures.
  EXPECT_THAT(file_names(rig.service.requests_for("POST", kDevice)), ElementsAre("a.gz", "late.gz"));
  // The service records the request before the task has handled the answer, so the line may need a
  // little more running to appear.
  EXPECT_TRUE(rig.run_until_logged(Level::Info, rig.q(late) + " uploaded to Brenic", 10s));
}
