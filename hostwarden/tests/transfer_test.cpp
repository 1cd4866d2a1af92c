// labels: integration hostwarden_transfer
// Upload and download handlers on a service object in this process: TMPDIR and ostrand_home on
// temp folders, the fake HTTP peer as the download server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hostwarden/hostwarden.hpp"
#include "hostwarden/tests/update_test_support.hpp"
#include "hostwarden/update.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_async.hpp"
#include "testing/temp_dir.hpp"
#include "testing/update_archive.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace transfer_test {

using namespace vardel::hostwarden;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace t = vardel::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vardel::log::Level;
using vardel::testing::FakeHttpPeer;
using vardel::testing::ScriptedReply;

namespace {

constexpr std::string_view kTarget = "hostwarden::update";

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

struct Board {
  t::TempDir root{"hostwarden-transfer"};
  fs::path home = root / "home";
  fs::path tmp = root / "tmp";
  vardel::hostwarden::testing::ScopedTmpdir tmpdir{tmp};
  fs::path archive_file = tmp / "vardel_update";
  fs::path source_file = tmp / "vardel_update.src";
  asio::io_context io;
  std::unique_ptr<Service> service;
  std::shared_ptr<std::vector<std::string>> published = std::make_shared<std::vector<std::string>>();
  std::string archive = t::xz_compress(t::make_tar(t::update_members({})));

  explicit Board(std::uint64_t rate = 0) {
    fs::create_directories(tmp);
    fs::create_directories(home / "vardel_A");
    t::write_file(home / "vardel_A/info.json", R"({"version":"1.0.0","product":"cart","hash":"x"})");
    fs::create_symlink(home / "vardel_A", home / "vardel_link");
    Configuration configuration;
    configuration.ostrand_home = home;
    configuration.ota_download_bytes_per_sec = rate;
    service = std::make_unique<Service>(configuration);
    asio::co_spawn(io, vardel::hostwarden::testing::collect_texts(service->update_channel().stream(), published),
                   asio::detached);
  }

  Response call(const Handler& handler, std::string content_type, std::string body, std::uint64_t limit = UINT64_MAX) {
    Request request;
    request.head.method = "POST";
    if (!content_type.empty()) request.head.headers.set("content-type", std::move(content_type));
    request.body = body_from_text(std::move(body), limit);
    auto response = t::run_async(io, handler(std::move(request)), std::chrono::seconds(60));
    t::settle(io);
    if (!response) return text_response(599, "no answer");
    return std::move(*response);
  }

  Response upload(const std::vector<std::string>& files, std::uint64_t limit = UINT64_MAX) {
    std::string body;
    for (std::size_t i = 0; i < files.size(); ++i) {
      body += "--BOUND\r\nContent-Disposition: form-data; name=\"file" + std::to_string(i) +
              "\"; filename=\"u.tar.xz\"\r\nContent-Type: application/octet-stream\r\n\r\n" + files[i] + "\r\n";
    }
    body += "--BOUND--\r\n";
    return call(service->handlers.update_upload, "multipart/form-data; boundary=BOUND", std::move(body), limit);
  }

  Response download(const std::string& url, std::string extra = "") {
    return call(service->handlers.update_download, "application/json",
                R"({"url":")" + url + R"(","version":"2.0.0")" + extra + "}");
  }

  // The transfer routes with a pace of the test's own.
  void pace(TransferPace pace) { install_transfer_routes(*service, pace); }

  // A request started now that runs while the test runs the loop.
  std::shared_ptr<t::Outcome<Response>> start(const Handler& handler, std::string content_type,
                                              std::shared_ptr<BodyReader> body, std::function<void()> give_way = {}) {
    Request request;
    request.head.method = "POST";
    request.head.headers.set("content-type", std::move(content_type));
    request.body = std::move(body);
    request.give_way = std::move(give_way);
    return t::spawn(io, handler(std::move(request)));
  }
  std::shared_ptr<t::Outcome<Response>> start_download(const std::string& url) {
    return start(service->handlers.update_download, "application/json",
                 body_from_text(R"({"url":")" + url + R"(","version":"2.0.0"})"));
  }
  bool published_text(const std::string& text) const {
    return std::find(published->begin(), published->end(), text) != published->end();
  }

  // More than a window after `holder` took the lock, a newcomer asks for it with an upload that
  // holds no field (422 once it has the lock, 409 without). Its answer, then the holder's (ended or
  // done); the lock is free after both.
  // Asks a window and a half after the holder began (kTestPace): on a busy machine a moving holder
  // is not taken for stalled by a pause of a second or two.
  std::pair<Response, Response> newcomer_while(const std::shared_ptr<t::Outcome<Response>>& holder) {
    t::run_for(io, std::chrono::milliseconds(4500));
    EXPECT_FALSE(holder->finished);
    Response newcomer = upload({});
    EXPECT_TRUE(t::run_until(
        io, [&] { return holder->finished; }, std::chrono::seconds(60)));
    Response held = holder->value ? *holder->value : text_response(599, "no answer");
    t::settle(io);
    EXPECT_TRUE(service->update_file_lock.try_lock());  // given back
    return {std::move(newcomer), std::move(held)};
  }
};

// The multipart head of one archive field.
std::string field_head() {
  return "--BOUND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"u.tar.xz\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n";
}

// An upload's body as a client sends it over time: `first` at once, then `piece` every `every`,
// `count` times, then `last`. Ended from the server's side (give_way), its wait fails at once, as a
// closed connection's or a reset stream's does.
class PacedBody final : public BodyReader {
 public:
  PacedBody(asio::io_context& io, std::string first, std::string piece, std::chrono::milliseconds every, int count,
            std::string last)
      : timer_(io),
        first_(std::move(first)),
        piece_(std::move(piece)),
        every_(every),
        left_(count),
        last_(std::move(last)) {}

  asio::awaitable<std::expected<std::optional<std::string>, BodyError>> next() override {
    if (ended_) co_return std::unexpected(BodyError::Failed);
    if (!first_.empty()) co_return std::optional<std::string>(std::exchange(first_, {}));
    if (left_ > 0) {
      timer_.expires_after(every_);
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ended_) co_return std::unexpected(BodyError::Failed);
      --left_;
      co_return std::optional<std::string>(piece_);
    }
    if (!last_.empty()) co_return std::optional<std::string>(std::exchange(last_, {}));
    co_return std::optional<std::string>{};
  }
  void end() {
    ended_ = true;
    timer_.cancel();
  }
  bool ended() const { return ended_; }

 private:
  asio::steady_timer timer_;
  std::string first_;
  std::string piece_;
  std::chrono::milliseconds every_;
  int left_;
  std::string last_;
  bool ended_ = false;
};

// Windows of 1 s that must bring 32 KiB: a stalled transfer here brings 5 KiB a second, a moving
// one some 1.6 MB (far apart, so a loaded machine's late timers do not blur them).
constexpr TransferPace kTestPace{
    .window = std::chrono::seconds(3), .window_bytes = 32 * 1024, .handover = std::chrono::seconds(10)};

}  // namespace

// ---- upload ------------------------------------------------------------------------------------------

TEST(Upload, OneArchiveIsWrittenCheckedAndAnswered) {
  Board board;
  t::write_file(board.source_file, "http://old/url");
  t::LogCapture logs;
  Response answer = board.upload({board.archive});
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"old_version":"1.0.0","new_version":"2.0.0"})");
  EXPECT_TRUE(t::read_file(board.archive_file) == board.archive);
  EXPECT_FALSE(fs::exists(board.source_file));  // a later download starts over
  EXPECT_THAT(*board.published, ElementsAre("null", R"("uploading")", R"("validating")", R"("upload ok")"));
  EXPECT_TRUE(logs.contains(Level::Info, kTarget, "Uploading..."));
  bool chunk_logged = false;
  for (const auto& e : logs.events_for(kTarget)) chunk_logged |= e.message.starts_with("Upload chunk: ");
  EXPECT_TRUE(chunk_logged);
}

TEST(Upload, Refusals) {
  {
    Board board;
    Response answer = board.upload({board.archive, "second"});
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(answer.body, "Expected one field but got multiple (please only upload one file).");
    EXPECT_TRUE(t::read_file(board.archive_file) == board.archive);  // the first was written
    EXPECT_EQ(board.published->back(), "null");
  }
  {
    Board board;
    Response answer = board.upload({});
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(answer.body, "Please upload an update file.");
    EXPECT_EQ(board.published->back(), "null");
  }
  {
    Board board;
    EXPECT_EQ(board.call(board.service->handlers.update_upload, "multipart/form-data", "x").status, 400);
    EXPECT_EQ(board.call(board.service->handlers.update_upload, "", "x").status, 400);
  }
  {
    // A body that passes the limit while it is read (a chunked upload).
    Board board;
    Response answer = board.upload({std::string(100000, 'a')}, 50000);
    EXPECT_EQ(answer.status, 500);
    EXPECT_THAT(answer.body, StartsWith("MultipartError"));
    EXPECT_EQ(board.published->back(), "null");
    EXPECT_TRUE(board.service->update_file_lock.try_lock());
  }
  {
    Board board;
    Response answer = board.upload({"not an archive"});
    EXPECT_EQ(answer.status, 500);
    EXPECT_THAT(answer.body, StartsWith("IoError"));
  }
}

// An upload that brings almost nothing keeps the lock only until another transfer asks after a
// whole window below the pace: then it is ended (its wait for the body fails, its answer says why,
// its partial archive is removed) and the newcomer gets the lock. One that moves keeps it.
TEST(TransferLock, AStalledUploadGivesWayAMovingOneKeepsTheLock) {
  struct Case {
    const char* what;
    std::size_t piece;
    std::chrono::milliseconds every;
    int count;
    bool gives_way;
  };
  const Case cases[] = {
      {"256 bytes every 50 ms", 256, std::chrono::milliseconds(50), 100000, true},
      {"32 KiB every 20 ms", 32 * 1024, std::chrono::milliseconds(20), 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Board board;
    board.pace(kTestPace);
    t::write_file(board.archive_file, "previous");
    // The archive, then zeros (xz stream padding) as the trickle.
    auto body = std::make_shared<PacedBody>(board.io, field_head() + board.archive, std::string(c.piece, '\0'), c.every,
                                            c.count, "\r\n--BOUND--\r\n");
    auto holder = board.start(board.service->handlers.update_upload, "multipart/form-data; boundary=BOUND", body,
                              [body] { body->end(); });
    ASSERT_TRUE(t::run_until(board.io, [&] { return board.published_text(R"("uploading")"); }));
    auto [newcomer, held] = board.newcomer_while(holder);
    EXPECT_EQ(newcomer.status, c.gives_way ? 422 : 409) << newcomer.body;
    EXPECT_EQ(held.status, c.gives_way ? 500 : 200) << held.body;
    EXPECT_EQ(body->ended(), c.gives_way);
    if (c.gives_way) {
      EXPECT_THAT(held.body, StartsWith("MultipartError: the upload stopped: it made no progress (less than 32768 "
                                        "bytes in 3 s) and gave way to another upload or download"));
      EXPECT_FALSE(fs::exists(board.archive_file));  // its partial archive went with it
    } else {
      EXPECT_EQ(newcomer.body, "Another upload or download in progress");
      EXPECT_EQ(fs::file_size(board.archive_file), board.archive.size() + c.piece * c.count);
    }
  }
}

// The same for a download from a server that trickles the archive, or sends it at a good pace. One
// that gave way keeps the part it received (a later download of the same URL resumes it).
TEST(TransferLock, AStalledDownloadGivesWayAMovingOneKeepsTheLock) {
  struct Case {
    const char* what;
    std::size_t bytes_per_second;
    bool gives_way;
  };
  const Case cases[] = {
      {"2000 bytes a second", 2000, true},
      {"a megabyte a second", 1'000'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpPeer peer;
    Board board;
    board.pace(kTestPace);
    std::string body = board.archive + std::string(8'000'000 - board.archive.size(), '\0');  // xz stream padding
    peer.route("GET", "/big", ScriptedReply::with(200, body).paced(c.bytes_per_second));
    auto holder = board.start_download(peer.url() + "/big");
    ASSERT_TRUE(t::run_until(board.io, [&] { return board.published_text("downloading 0"); }));
    auto [newcomer, held] = board.newcomer_while(holder);
    EXPECT_EQ(newcomer.status, c.gives_way ? 422 : 409) << newcomer.body;
    EXPECT_EQ(held.status, c.gives_way ? 500 : 200) << held.body;
    if (c.gives_way) {
      EXPECT_THAT(held.body, StartsWith("HttpClientError: the download of " + peer.url() +
                                        "/big stopped: it made no progress (less than 32768 bytes in 3 s)"));
      // The part it received stays, named by the source file, for a resume.
      EXPECT_GT(fs::file_size(board.archive_file), 0u);
      EXPECT_LT(fs::file_size(board.archive_file), body.size());
      EXPECT_EQ(t::read_file(board.source_file), peer.url() + "/big");
    } else {
      EXPECT_EQ(fs::file_size(board.archive_file), body.size());
    }
  }
}

TEST(TransferLock, ARateLimitBelowThePaceIsNoStall) {
  EXPECT_EQ(window_bytes_for_rate(kTestPace, 0), 32u * 1024);
  EXPECT_EQ(window_bytes_for_rate(kTestPace, 1'000'000), 32u * 1024);
  EXPECT_EQ(window_bytes_for_rate(kTestPace, 10'000), 15'000u);  // half of what the limit lets through
  EXPECT_EQ(window_bytes_for_rate({}, UINT64_MAX), kTransferWindowBytes);
}

TEST(Upload, LocksAnswer409BeforeAnythingIsWritten) {
  Board board;
  t::write_file(board.archive_file, "previous");
  {
    auto busy = board.service->update_file_lock.try_lock();
    Response answer = board.upload({board.archive});
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body, "Another upload or download in progress");
    Response download = board.download("http://127.0.0.1:1/x");
    EXPECT_EQ(download.body, "Another upload or download in progress");
  }
  {
    auto applying = board.service->update_lock.try_lock();
    EXPECT_EQ(board.upload({board.archive}).body, "Update in progress");
    EXPECT_EQ(board.download("http://127.0.0.1:1/x").body, "Update in progress");
  }
  EXPECT_EQ(t::read_file(board.archive_file), "previous");
  EXPECT_EQ(*board.published, std::vector<std::string>{"null"});
}

// ---- download ----------------------------------------------------------------------------------------

TEST(Download, WithAndWithoutDigest) {
  FakeHttpPeer peer;
  {
    Board board;
    peer.route("GET", "/u.tar.xz", ScriptedReply::with(200, board.archive));
    t::LogCapture logs;
    Response answer = board.download(peer.url() + "/u.tar.xz");
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, R"({"old_version":"1.0.0","new_version":"2.0.0"})");
    EXPECT_EQ(t::read_file(board.source_file), peer.url() + "/u.tar.xz");
    EXPECT_EQ(board.published->front(), "null");
    EXPECT_EQ(board.published->back(), "download ok");
    EXPECT_THAT(*board.published, ::testing::Contains("downloading 100"));
    EXPECT_THAT(*board.published, ::testing::Contains("validating"));
    EXPECT_TRUE(logs.contains(Level::Info, kTarget, "Downloading update 2.0.0 from " + peer.url() + "/u.tar.xz"));
    Response with_digest =
        board.download(peer.url() + "/u.tar.xz", R"(,"sha256":")" + sha256_hex(board.archive) + "\"");
    EXPECT_EQ(with_digest.status, 200) << with_digest.body;
  }
  {
    Board board;
    std::string upper = sha256_hex(board.archive);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    t::LogCapture logs;
    Response answer = board.download(peer.url() + "/u.tar.xz", R"(,"sha256":")" + upper + "\"");
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(answer.body, "Downloaded file failed integrity check.");
    EXPECT_FALSE(fs::exists(board.archive_file));
    EXPECT_FALSE(fs::exists(board.source_file));
    EXPECT_EQ(board.published->back(), "");
    EXPECT_TRUE(logs.contains(
        Level::Error, kTarget,
        "Downloaded file failed integrity check. (expected " + upper + ", got " + sha256_hex(board.archive) + ")"));
  }
  {
    // Refused by validation: both files removed.
    Board board;
    Response answer = board.call(board.service->handlers.update_download, "application/json",
                                 R"({"url":")" + peer.url() + R"(/u.tar.xz","version":"9"})");
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(answer.body, "Version mismatch.");
    EXPECT_FALSE(fs::exists(board.archive_file));
    EXPECT_FALSE(fs::exists(board.source_file));
  }
}

TEST(Download, InterruptedThenResumedOrRestarted) {
  FakeHttpPeer peer;
  Board board;
  const std::string url = peer.url() + "/u.tar.xz";
  const std::string& full = board.archive;
  const std::size_t cut = full.size() / 2;
  peer.push_route("GET", "/u.tar.xz", ScriptedReply::with(200, full).cut_after(cut));
  Response broken = board.download(url);
  EXPECT_EQ(broken.status, 500);
  EXPECT_THAT(broken.body, StartsWith("HttpClientError"));
  EXPECT_EQ(fs::file_size(board.archive_file), cut);
  EXPECT_EQ(t::read_file(board.source_file), url);
  EXPECT_EQ(board.published->back(), "");

  // Resumed on 206 from where the file ends.
  peer.push_route(
      "GET", "/u.tar.xz",
      ScriptedReply::with(206, full.substr(cut),
                          {{"Content-Range", fmt::format("bytes {}-{}/{}", cut, full.size() - 1, full.size())}}));
  t::LogCapture logs;
  Response resumed = board.download(url);
  EXPECT_EQ(resumed.status, 200) << resumed.body;
  auto requests = peer.requests_for("GET", "/u.tar.xz");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Range"), fmt::format("bytes={}-", cut));
  EXPECT_TRUE(t::read_file(board.archive_file) == full);
  EXPECT_TRUE(logs.contains(Level::Info, kTarget, fmt::format("Resuming download from byte {}.", cut)));

  // Interrupted again, then a server that ignores the range: restart after the WARN.
  peer.push_route("GET", "/u.tar.xz", ScriptedReply::with(200, full).cut_after(cut));
  board.download(url);
  peer.push_route("GET", "/u.tar.xz", ScriptedReply::with(200, full));
  Response restarted = board.download(url);
  EXPECT_EQ(restarted.status, 200) << restarted.body;
  EXPECT_TRUE(logs.contains(Level::Warn, kTarget,
                            "Server did not honor range request; restarting download from the beginning."));
  EXPECT_TRUE(t::read_file(board.archive_file) == full);
}

TEST(Download, SizeRules) {
  FakeHttpPeer peer;
  Board board;
  const std::string url = peer.url() + "/u.tar.xz";
  const std::string& full = board.archive;
  peer.route("GET", "/u.tar.xz", ScriptedReply::with(200, full));
  ASSERT_EQ(board.download(url).status, 200);
  // Size equal to what has arrived: no request at all.
  t::LogCapture logs;
  const auto before = peer.requests().size();
  EXPECT_EQ(board.download(url, fmt::format(R"(,"size":{})", full.size())).status, 200);
  EXPECT_EQ(peer.requests().size(), before);
  EXPECT_TRUE(
      logs.contains(Level::Info, kTarget,
                    fmt::format("Previous download already complete ({} bytes); skipping download.", full.size())));
  // Size smaller than what has arrived: restart at 0. The size is no bound: the answer is taken
  // whole (the update limit bounds it) and judged by its metadata.
  Response smaller = board.download(url, R"(,"size":10)");
  EXPECT_TRUE(
      logs.contains(Level::Warn, kTarget,
                    fmt::format("Partial file is larger than expected ({} > 10); restarting download.", full.size())));
  EXPECT_EQ(peer.requests().back().header("Range"), std::nullopt);
  EXPECT_EQ(smaller.status, 200) << smaller.body;
  EXPECT_TRUE(t::read_file(board.archive_file) == full);
  // Size 0 with another URL: the file holding other bytes is not taken as complete.
  peer.route("GET", "/other", ScriptedReply::with(200, full));
  t::write_file(board.source_file, url);
  const auto before_other = peer.requests().size();
  Response other = board.download(peer.url() + "/other", R"(,"size":0)");
  EXPECT_EQ(peer.requests().size(), before_other + 1);
  EXPECT_EQ(other.status, 200) << other.body;  // the body passes the given size, and is whole
  EXPECT_TRUE(t::read_file(board.archive_file) == full);
}

TEST(Download, BadContentRangeIsRefused) {
  FakeHttpPeer peer;
  Board board;
  const std::string url = peer.url() + "/u.tar.xz";
  t::write_file(board.archive_file, board.archive.substr(0, 100));
  t::write_file(board.source_file, url);
  peer.push_route("GET", "/u.tar.xz",
                  ScriptedReply::with(206, board.archive.substr(50), {{"Content-Range", "bytes 50-999/1000"}}));
  Response answer = board.download(url);
  EXPECT_EQ(answer.status, 500);
  EXPECT_THAT(answer.body, HasSubstr("does not continue at byte 100"));
  EXPECT_FALSE(fs::exists(board.source_file));
  EXPECT_EQ(t::read_file(board.archive_file), board.archive.substr(0, 100));
}

TEST(Download, ErrorsRedirectsAndProgress) {
  FakeHttpPeer peer;
  Board board;
  peer.route("GET", "/missing", ScriptedReply::with(404, "nope"));
  Response missing = board.download(peer.url() + "/missing");
  EXPECT_EQ(missing.status, 500);
  EXPECT_THAT(missing.body, HasSubstr("HttpClientError: HTTP status client error (404"));
  Response refused = board.download("http://127.0.0.1:1/x");
  EXPECT_EQ(refused.status, 500);
  EXPECT_THAT(refused.body, StartsWith("HttpClientError: error sending request"));
  peer.route("GET", "/old", ScriptedReply::with(302, "", {{"Location", "/u.tar.xz"}}));
  peer.route("GET", "/u.tar.xz", ScriptedReply::with(200, board.archive));
  board.published->clear();
  Response redirected = board.download(peer.url() + "/old");
  EXPECT_EQ(redirected.status, 200) << redirected.body;
  // Percentages only when they change, in order.
  std::vector<int> percents;
  for (const auto& text : *board.published) {
    if (text.starts_with("downloading ")) percents.push_back(std::atoi(text.c_str() + 12));
  }
  ASSERT_FALSE(percents.empty());
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(percents.back(), 100);
}

TEST(Download, RateLimitHoldsTheTransferBack) {
  FakeHttpPeer peer;
  Board board(500000);
  const std::string big = t::xz_compress(t::make_tar(t::update_members({})));
  std::string body = big + std::string(2'000'000 - big.size(), '\0');  // xz stream padding
  peer.route("GET", "/big", ScriptedReply::with(200, body));
  const auto start = std::chrono::steady_clock::now();
  Response answer = board.download(peer.url() + "/big");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(fs::file_size(board.archive_file), body.size());
  (void)answer;
}

TEST(Download, PlantedLinksAreRefused) {
  FakeHttpPeer peer;
  peer.route("GET", "/u.tar.xz", ScriptedReply::with(200, "x"));
  for (const char* planted : {"vardel_update", "vardel_update.src"}) {
    Board board;
    t::write_file(board.root / "victim", "precious");
    fs::create_symlink(board.root / "victim", board.tmp / planted);
    Response answer = board.download(peer.url() + "/u.tar.xz");
    EXPECT_EQ(answer.status, 500) << planted;
    EXPECT_THAT(answer.body, StartsWith("IoError")) << planted;
    EXPECT_EQ(t::read_file(board.root / "victim"), "precious") << planted;
    if (std::string(planted) == "vardel_update") {
      Response upload = board.upload({board.archive});
      EXPECT_EQ(upload.status, 500);
      EXPECT_EQ(t::read_file(board.root / "victim"), "precious");
    }
  }
}

TEST(TempFiles, PlantedFilesAreRefusedBeforeAnythingIsCut) {
  // Names planted in the temporary folder: a second name (hard link) of a file elsewhere, and a
  // file of another user. Neither is cut, written or read.
  FakeHttpPeer peer;
  struct Case {
    const char* name;
    const char* planted;
    bool other_owner;
    bool upload;
  };
  const Case cases[] = {
      {"upload, hard link as the archive", "vardel_update", false, true},
      {"download, hard link as the archive", "vardel_update", false, false},
      {"download, hard link as the source file", "vardel_update.src", false, false},
      {"upload, another user's archive", "vardel_update", true, true},
      {"download, another user's source file", "vardel_update.src", true, false},
  };
  for (const auto& c : cases) {
    if (c.other_owner && ::geteuid() != 0) continue;  // only root can give a file away
    Board board;
    peer.route("GET", "/u.tar.xz", ScriptedReply::with(200, board.archive));
    const fs::path planted = board.tmp / c.planted;
    if (c.other_owner) {
      t::write_file(planted, "precious");
      ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    } else {
      t::write_file(board.root / "victim", "precious");
      fs::create_hard_link(board.root / "victim", planted);
    }
    Response answer = c.upload ? board.upload({board.archive}) : board.download(peer.url() + "/u.tar.xz");
    EXPECT_EQ(answer.status, 500) << c.name;
    EXPECT_THAT(answer.body, StartsWith("IoError")) << c.name;
    EXPECT_EQ(t::read_file(planted), "precious") << c.name;
  }
}

// The bytes this thread has handed to write() and its kin so far (the kernel's count per thread).
std::uint64_t bytes_written_by_this_thread() {
  std::string io = t::read_file("/proc/thread-self/io");
  auto at = io.find("wchar: ");
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

TEST(TempFiles, TheArchiveIsWrittenOffTheRuntimeThread) {
  // The handlers run on this thread's loop: what they write to the archive file must be written by
  // the blocking pool, so a slow disk never stalls the service.
  FakeHttpPeer peer;
  Board board;
  constexpr std::size_t kSize = 4'000'000;
  std::string body = board.archive + std::string(kSize - board.archive.size(), '\0');  // xz stream padding
  peer.route("GET", "/big", ScriptedReply::with(200, body));
  for (bool upload : {true, false}) {
    fs::remove(board.archive_file);
    const std::uint64_t before = bytes_written_by_this_thread();
    // The download asks at once after the upload's answer: the upload's hold must be free by then.
    Response answer = upload ? board.upload({body}) : board.download(peer.url() + "/big");
    const std::uint64_t written_here = bytes_written_by_this_thread() - before;
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(fs::file_size(board.archive_file), kSize);
    EXPECT_LT(written_here, kSize / 10) << (upload ? "upload" : "download");
  }
}

}  // namespace transfer_test
