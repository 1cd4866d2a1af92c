// labels: unit hostwarden_transfer

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostwarden/multipart.hpp"

using namespace vardel::hostwarden;

namespace {

struct Field {
  std::string name;
  std::string data;
  bool ended = false;
};

struct Outcome {
  std::vector<Field> fields;
  std::string error;
  // Read from the reader after finish(); an error met while the pieces go in returns earlier and
  // leaves this false.
  bool done = false;
};

// Feeds the body in the given pieces and gathers the fields.
Outcome read_pieces(const std::string& boundary, const std::vector<std::string>& pieces) {
  MultipartReader reader(boundary);
  Outcome out;
  // Takes events until the reader has none left for the bytes pushed so far. The result has two
  // layers: no value is an error, kept in out.error, and a value holding nothing means more input
  // is needed.
  auto drain = [&]() -> bool {
    for (;;) {
      auto event = reader.next();
      if (!event) {
        out.error = event.error();
        return false;
      }
      if (!*event) return true;
      switch ((*event)->kind) {
        case MultipartEvent::Kind::FieldStart:
          out.fields.push_back({(*event)->name, {}, false});
          break;
        case MultipartEvent::Kind::Data:
          // Appends, because one field may come in several Data events; back() relies on a
          // FieldStart having come before.
          out.fields.back().data += (*event)->data;
          break;
        case MultipartEvent::Kind::FieldEnd:
          out.fields.back().ended = true;
          break;
      }
    }
  };
  for (const auto& piece : pieces) {
    reader.push(piece);
    if (!drain()) return out;
  }
  // A missing closing delimiter is no error while more bytes could follow, so finish() marks the
  // end and a second drain collects what that brings, such as "incomplete multipart body".
  reader.finish();
  drain();
  out.done = reader.done();
  return out;
}

// `at` may be 0 or body.size(), which leaves one piece empty; anything larger makes substr throw.
Outcome read_split(const std::string& boundary, const std::string& body, std::size_t at) {
  return read_pieces(boundary, {body.substr(0, at), body.substr(at)});
}

// "--Xy" and "--XyQ" begin like "--XyZ" but must come out as data. The CRLF before a delimiter
// belongs to the delimiter, so the second field, with a lone CRLF after its blank line, is empty.
const std::string kBody =
    "preamble\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"u.tar.xz\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "ab\r\n--Xy\r\n--XyQ data with a near delimiter\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"second\"\r\n"
    "\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue";

}  // namespace

TEST(Multipart, EverySplitGivesTheSameFields) {
  for (std::size_t at = 0; at <= kBody.size(); ++at) {
    auto out = read_split("XyZ", kBody, at);
    ASSERT_EQ(out.error, "") << at;
    ASSERT_TRUE(out.done) << at;
    ASSERT_EQ(out.fields.size(), 2u) << at;
    EXPECT_EQ(out.fields[0].name, "file") << at;
    EXPECT_EQ(out.fields[0].data, "ab\r\n--Xy\r\n--XyQ data with a near delimiter") << at;
    EXPECT_TRUE(out.fields[0].ended);
    EXPECT_EQ(out.fields[1].name, "second") << at;
    EXPECT_EQ(out.fields[1].data, "") << at;
  }
  // Byte by byte.
  std::vector<std::string> bytes;
  for (char c : kBody) bytes.emplace_back(1, c);
  auto out = read_pieces("XyZ", bytes);
  EXPECT_EQ(out.error, "");
  ASSERT_EQ(out.fields.size(), 2u);
  EXPECT_EQ(out.fields[0].data, "ab\r\n--Xy\r\n--XyQ data with a near delimiter");
}

TEST(Multipart, ABoundaryInThePreambleCountsOnlyAtTheStartOrAfterCrLf) {
  // "--b" after a bare line feed is preamble text, however the body is cut (found by fuzzing: a
  // cut that left it at the front of the reader's buffer made it a delimiter).
  const std::string body = "preamble\n--b\r\n\r\nx\r\n--b--";
  // The cut at 9 puts "--b" at the front of the second piece. The final "\r\n--b--" is the one
  // real delimiter, so the body is done with no fields.
  for (std::size_t at = 0; at <= body.size(); ++at) {
    auto out = read_split("b", body, at);
    EXPECT_EQ(out.error, "") << at;
    EXPECT_TRUE(out.done) << at;
    EXPECT_TRUE(out.fields.empty()) << at;
  }
  std::vector<std::string> bytes;
  for (char c : body) bytes.emplace_back(1, c);
  EXPECT_TRUE(read_pieces("b", bytes).fields.empty());
  // At the very start of the body it opens the first part, also when it arrives a byte at a time.
  auto first = read_pieces("b", {"-", "-", "b", "\r\n\r\nx\r\n--b--"});
  EXPECT_EQ(first.error, "");
  ASSERT_EQ(first.fields.size(), 1u);
  EXPECT_EQ(first.fields[0].data, "x");
}

TEST(Multipart, BrokenBodies) {
  const std::string head = "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n";
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"no closing delimiter", head + "data", "incomplete multipart body"},
      {"no delimiter at all", "just text", "incomplete multipart body"},
      {"empty body", "", "incomplete multipart body"},
      {"headers too large", "--b\r\nX: " + std::string(kMaxPartHeaderBytes, 'a'), "part headers too large"},
      {"too many headers",
       "--b\r\n" +
           [] {
             std::string h;
             // The <= writes kMaxPartHeaders + 1 headers, one past the limit.
             for (std::size_t i = 0; i <= kMaxPartHeaders; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
             return h + "\r\n";
           }(),
       "too many part headers"},
      {"a header without a colon", "--b\r\nnot a header\r\n\r\n", "malformed part header"},
      {"junk after a delimiter", "--bjunk\r\n", "malformed multipart delimiter"},
  };
  for (const auto& c : cases) {
    // Bodies under 100 bytes are cut at each position, as size / 50 is 0 or 1; 5000 bytes would
    // give steps of 100 and 51 cuts.
    for (std::size_t at = 0; at <= c.body.size(); at += std::max<std::size_t>(1, c.body.size() / 50)) {
      auto out = read_split("b", c.body, at);
      EXPECT_EQ(out.error, c.error) << c.name << " split at " << at;
    }
  }
  // An empty form: the closing delimiter alone.
  auto empty = read_split("b", "--b--\r\n", 3);
  EXPECT_EQ(empty.error, "");
  EXPECT_TRUE(empty.done);
  EXPECT_TRUE(empty.fields.empty());
}

TEST(Multipart, LargeFieldIsHandedOutAsItComes) {
  MultipartReader reader("b");
  reader.push("--b\r\n\r\n");
  std::size_t held_max = 0;
  std::size_t total = 0;
  const std::string chunk(8192, 'z');
  for (int i = 0; i < 1000; ++i) {
    reader.push(chunk);
    for (;;) {
      auto event = reader.next();
      ASSERT_TRUE(event);
      if (!*event) break;
      if ((*event)->kind == MultipartEvent::Kind::Data) {
        total += (*event)->data.size();
        held_max = std::max(held_max, (*event)->data.size());
      }
    }
  }
  // The 8 bytes leave room for a tail kept back as a possible start of "\r\n--b" (5 bytes) and
  // handed out with the next chunk. A reader that gathered the whole field first would exceed
  // this.
  EXPECT_LE(held_max, chunk.size() + 8);
  // No delimiter ends the field, so a kept tail may still be inside the reader: at least 1000 *
  // 8192 - 8 = 8191992 bytes must be out.
  EXPECT_GE(total, 1000 * chunk.size() - 8);
}

TEST(Multipart, Boundary) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
  // The media type matches in any case, and a semicolon inside the quotes does not end the value.
  EXPECT_EQ(multipart_boundary("Multipart/Form-Data;boundary=\"a b;c\""), "a b;c");
  EXPECT_EQ(multipart_boundary("multipart/form-data; charset=x; boundary=q"), "q");
  EXPECT_EQ(multipart_boundary("multipart/form-data"), std::nullopt);
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary="), std::nullopt);
  EXPECT_EQ(multipart_boundary("application/json; boundary=abc"), std::nullopt);
  // MIME allows a boundary at most 70 characters, so 71 is the shortest that is refused for its
  // length.
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'a')), std::nullopt);
}
