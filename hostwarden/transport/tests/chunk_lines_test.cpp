// labels: unit hostwarden
// The chunk lines and trailers of a chunked request body, read by the sans-I/O HTTP/1.1 reader from
// bytes cut at every offset: a chunk line holds its size and extensions in the grammar's bytes only
// (no bare LF, CR, NUL, DEL or other control byte, also inside a quoted value) and a trailer is
// never folded, so that a front end that ends lines at a bare LF frames the same requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "hostwarden/transport/http1_reader.hpp"

namespace chunk_lines_test {

using vardel::hostwarden::Http1Reader;
using Step = Http1Reader::Step;
using namespace std::string_literals;

// What the reader made of a connection's bytes.
struct Reading {
  std::vector<std::string> paths;   // each head it let through
  std::vector<std::string> bodies;  // each body it ended
  int refused = 0;                  // the refusal's status; 0 when none
  bool operator==(const Reading&) const = default;
};

// Reads requests from `wire` as a connection would, the bytes arriving in two reads cut at `cut`.
Reading read_cut(std::string_view wire, std::size_t cut) {
  Http1Reader reader;
  Reading reading;
  std::array<std::string_view, 2> reads{wire.substr(0, cut), wire.substr(cut)};
  std::size_t next = 0;
  auto arrive = [&]() {
    while (next < reads.size() && reads[next].empty()) ++next;
    if (next == reads.size()) return false;
    std::span<char> room = reader.prepare();
    const std::size_t n = std::min(room.size(), reads[next].size());
    std::copy_n(reads[next].data(), n, room.data());
    reader.commit(n);
    reads[next].remove_prefix(n);
    return true;
  };
  for (;;) {
    reader.begin();
    Step step = reader.read_head();
    for (; step == Step::NeedMore; step = reader.read_head()) {
      if (!arrive()) return reading;
    }
    if (step == Step::Refused) {
      reading.refused = reader.refusal().status;
      return reading;
    }
    reading.paths.push_back(reader.head().path);
    std::string body;
    std::array<char, 7> piece{};
    for (;;) {
      std::size_t got = 0;
      step = reader.read_body(piece, got);
      body.append(piece.data(), got);
      if (step == Step::Done) break;
      if (step == Step::Refused) {
        reading.refused = reader.refusal().status;
        return reading;
      }
      if (step == Step::NeedMore && !arrive()) return reading;
    }
    reading.bodies.push_back(body);
  }
}

const std::string kHead =
    "POST /api/power HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kSmuggled = "GET /api/online HTTP/1.1\r\nHost: x\r\n\r\n";

struct ChunkCase {
  const char* what;
  std::string body;  // the chunked body after the head; the smuggled GET follows it
};

// The reader makes `expected` of the case's bytes wherever they are cut (one report for each case).
void expect_at_every_cut(const ChunkCase& c, const Reading& expected) {
  const std::string wire = kHead + c.body + kSmuggled;
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    const Reading reading = read_cut(wire, cut);
    if (reading == expected) continue;
    ADD_FAILURE() << c.what << ", cut at " << cut << ": status " << reading.refused << ", " << reading.paths.size()
                  << " heads, " << reading.bodies.size() << " bodies";
    return;
  }
}

TEST(ChunkLines, AByteTheGrammarExcludesEndsTheConnectionWith400AndNothingAfterItIsRead) {
  const ChunkCase cases[] = {
      {"bare LF in a quoted extension value", "2;a=\"\nx\"\r\n60\r\n0\r\n\r\n"},
      {"NUL in a quoted extension value", "2;a=\"\0x\"\r\n60\r\n0\r\n\r\n"s},
      {"DEL in a quoted extension value", "2;a=\"\x7fx\"\r\n60\r\n0\r\n\r\n"},
      {"another control byte in a quoted extension value", "2;a=\"\x0bx\"\r\n60\r\n0\r\n\r\n"},
      {"bare CR in a quoted extension value", "2;a=\"\rx\"\r\n60\r\n0\r\n\r\n"},
      {"bare LF after a backslash in a quoted value", "2;a=\"\\\nx\"\r\n60\r\n0\r\n\r\n"},
      {"NUL after a backslash in a quoted value", "2;a=\"\\\0x\"\r\n60\r\n0\r\n\r\n"s},
      {"bare LF in a token extension value", "2;a=b\nc\r\n60\r\n0\r\n\r\n"},
      {"bare LF in an extension name", "2;a\nb=c\r\n60\r\n0\r\n\r\n"},
      {"bare LF ending the size line", "2\n60\r\n0\r\n\r\n"},
      {"bare LF in the last chunk's quoted extension", "2\r\n60\r\n0;a=\"\nx\"\r\n\r\n"},
      {"obs-fold in a trailer (space)", "2\r\n60\r\n0\r\nX-Trail: a\r\n b\r\n\r\n"},
      {"obs-fold in a trailer (tab)", "2\r\n60\r\n0\r\nX-Trail: a\r\n\tb\r\n\r\n"},
  };
  for (const auto& c : cases) expect_at_every_cut(c, {.paths = {"/api/power"}, .bodies = {}, .refused = 400});
}

TEST(ChunkLines, ExtensionsAndTrailersOfTheGrammarAreRead) {
  const ChunkCase cases[] = {
      {"token and quoted values", "2;a=b;c=\"d e\"\r\n60\r\n0\r\n\r\n"},
      {"blanks around the separators", "2 ; a = b ;\tc =\t\"d\"\r\n60\r\n0\r\n\r\n"},
      {"a name alone", "2;a\r\n60\r\n0;z\r\n\r\n"},
      {"an empty quoted value", "2;a=\"\"\r\n60\r\n0\r\n\r\n"},
      {"tab and the printable bytes in a quoted value", "2;a=\"\t !#[]~\"\r\n60\r\n0\r\n\r\n"},
      {"obs-text in a quoted value", "2;a=\"\x80\xff\"\r\n60\r\n0\r\n\r\n"},
      {"quoted pairs", "2;a=\"\\\"\\\\\\\t\\ \\\x80\"\r\n60\r\n0\r\n\r\n"},
      {"trailers", "2\r\n60\r\n0\r\nX-Trail: a b\r\nX-Other:\tc\r\n\r\n"},
  };
  for (const auto& c : cases) expect_at_every_cut(c, {.paths = {"/api/power", "/api/online"}, .bodies = {"60", ""}});
}

}  // namespace chunk_lines_test
