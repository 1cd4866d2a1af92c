// labels: unit logferry
// The pure parts of the log shipper: the inotify byte reader (split at every offset), the queue
// admission rule and the error's two forms.
#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "logferry/admission.hpp"
#include "logferry/error.hpp"
#include "logferry/inotify_events.hpp"

using namespace vardel::logferry;

namespace {

// Covers the shapes a name field can take: 13 characters padded to 16 bytes, no name at all, 255
// characters padded to 256, and 24 padded to 32. With five 16-byte heads that makes 384 bytes.
std::vector<InotifyEvent> sample_events() {
  return {
      {.wd = 1, .mask = IN_CLOSE_WRITE, .cookie = 0, .name = "main.log.1.gz"},
      {.wd = 2, .mask = IN_CLOSE_WRITE | IN_ISDIR, .cookie = 7, .name = ""},
      {.wd = 3, .mask = IN_CLOSE_WRITE, .cookie = 0, .name = std::string(255, 'x')},
      {.wd = -1, .mask = IN_Q_OVERFLOW, .cookie = 0, .name = ""},
      {.wd = 1, .mask = IN_IGNORED, .cookie = 0, .name = "weight-2026-03-01.log.gz"},
  };
}

std::vector<std::byte> encode_all(const std::vector<InotifyEvent>& events) {
  std::vector<std::byte> bytes;
  for (const auto& e : events) {
    auto one = encode_inotify_event(e);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  return bytes;
}

}  // namespace

TEST(InotifyParser, SplitAtEveryOffsetGivesTheSameEvents) {
  const auto events = sample_events();
  const auto bytes = encode_all(events);
  // Both ends are included, so one of the two feeds is empty at cut 0 and at the full size. In
  // between, the cut falls inside heads, names and padding in turn.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    InotifyParser parser;
    auto got = parser.feed(std::span(bytes).first(cut));
    auto rest = parser.feed(std::span(bytes).subspan(cut));
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got, events) << "cut at " << cut;
    EXPECT_EQ(parser.pending(), 0u);
  }
}

TEST(InotifyParser, ByteByByteAndUnfinishedTail) {
  const auto bytes = encode_all(sample_events());
  InotifyParser parser;
  std::vector<InotifyEvent> got;
  // Stops one byte short. The missing byte is padding of the last event, whose 24-character name
  // is already complete in its 32-byte field, yet the event must not come out before the whole
  // field is there.
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    auto some = parser.feed(std::span(bytes).subspan(i, 1));
    got.insert(got.end(), some.begin(), some.end());
  }
  EXPECT_EQ(got.size(), sample_events().size() - 1);  // the last event lacks one byte
  EXPECT_GT(parser.pending(), 0u);
}

TEST(InotifyParser, ANameFieldPastTheLimitIsReportedAsLostEvents) {
  InotifyEvent huge{.wd = 1, .mask = IN_CLOSE_WRITE, .cookie = 0, .name = "a"};
  // The name field is 4112 bytes, 16 past the limit of 4096.
  auto bytes = encode_inotify_event(huge, kMaxInotifyNameBytes + 16);
  auto after = encode_inotify_event({.wd = 1, .mask = IN_CLOSE_WRITE, .cookie = 0, .name = "b.gz"});
  InotifyParser parser;
  // Only the head is fed, which shows that the length is refused at once and not after 4112 more
  // bytes.
  auto got = parser.feed(std::span(bytes).first(kInotifyHeadBytes));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].overflow());
  EXPECT_EQ(parser.pending(), 0u);
  // The reader goes on with the next read.
  got = parser.feed(after);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "b.gz");
}

TEST(Admission, TheRuleCaseByCase) {
  struct Case {
    std::string path;
    std::vector<std::string> filters;
    Admission expected;
  };
  // A filter matches as part of the name, and an empty one matches any name. "Main" admits
  // main.log.1.gz but not MAIN.log.1.gz: the filter's case is folded, the name's is not. The
  // extension must be exactly gz, and an empty filter list admits nothing. Of the control
  // characters tried, newline and 0x7f are refused while tab passes.
  const Case cases[] = {
      {"/l/main.log.1.gz", {"Main"}, Admission::Admitted},
      {"/l/MAIN.log.1.gz", {"Main"}, Admission::NoFilterMatch},
      {"/l/x.tar.gz", {""}, Admission::Admitted},
      {"/l/x.GZ", {""}, Admission::NotGz},
      {"/l/x.gz.1", {""}, Admission::NotGz},
      {"/l/.gz", {""}, Admission::NotGz},
      {"/l/gz", {""}, Admission::NotGz},
      {"/l/x.gz", {}, Admission::NoFilterMatch},
      {"/l/weight-1.log.gz", {"gps", "weight"}, Admission::Admitted},
      {"/l/weight-1.log.gz", {"gps"}, Admission::NoFilterMatch},
      {"/l/a\xff.gz", {""}, Admission::NotGz},
      {"/l/a\nb.gz", {""}, Admission::NotHeaderSafe},
      {"/l/a\x7f.gz", {""}, Admission::NotHeaderSafe},
      {"/l/a\tb.gz", {""}, Admission::Admitted},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admit(c.path, c.filters), c.expected) << c.path;
  }
  // Only the part after the last dot counts; a leading dot belongs to the name and a trailing dot
  // gives an empty extension.
  EXPECT_EQ(file_extension("x.tar.gz"), "gz");
  EXPECT_EQ(file_extension(".gz"), "");
  EXPECT_EQ(file_extension("x."), "");
}

TEST(LogferryError, DisplayAndDebugForms) {
  const auto io = vardel::utils::IoError::from_errno(ENOENT);
  const auto watch = LogferryError::file_watch(io, "/var/log/ostrand/tarn_spi");
  EXPECT_EQ(watch.display(), "FileWatchError: No such file or directory (os error 2): \"/var/log/ostrand/tarn_spi\"");
  // rfind with position 0 is a prefix test, so the rest of the debug text is free to vary.
  EXPECT_EQ(watch.debug().rfind("FileWatchError(Os { code: 2", 0), 0u) << watch.debug();
  const auto config = LogferryError::configuration_error({"service_log_mode", "2", "0 or 1"});
  EXPECT_EQ(config.debug().rfind("ConfigurationError(invalid value", 0), 0u) << config.debug();
  EXPECT_EQ(LogferryError::kind_name(LogferryError::Kind::HttpError), "HttpError");
}
