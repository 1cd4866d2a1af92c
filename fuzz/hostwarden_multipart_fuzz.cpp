// The upload's multipart/form-data reader: any body, fed whole and in pieces cut anywhere, gives the
// same fields with the same bytes or fails the same way; a field's data never holds the
// delimiter, and the reader never hands out more bytes than it was given. Any Content-Type gives a
// boundary the reader can use, or none.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "hostwarden/multipart.hpp"

namespace {

using vardel::hostwarden::MultipartEvent;
using vardel::hostwarden::MultipartReader;

// One field as the upload sees it: its header lines and name, all its data, and whether its end
// was seen.
struct Field {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string name;
  std::string data;
  bool ended = false;
  bool operator==(const Field&) const = default;
};

struct Outcome {
  std::vector<Field> fields;
  std::optional<std::string> error;
  bool done = false;
  std::size_t data_bytes = 0;
  bool operator==(const Outcome& other) const {
    return fields == other.fields && error == other.error && done == other.done;
  }
};

// Pulls every event the reader has; false once it failed.
bool drain(MultipartReader& reader, Outcome& out) {
  for (;;) {
    auto event = reader.next();
    if (!event) {
      out.error = event.error();
      return false;
    }
    if (!*event) return true;
    switch ((*event)->kind) {
      case MultipartEvent::Kind::FieldStart:
        FUZZ_CHECK(out.fields.empty() || out.fields.back().ended);
        out.fields.push_back({std::move((*event)->headers), std::move((*event)->name), {}, false});
        FUZZ_CHECK(out.fields.back().headers.size() <= vardel::hostwarden::kMaxPartHeaders);
        break;
      case MultipartEvent::Kind::Data:
        FUZZ_CHECK(!out.fields.empty() && !out.fields.back().ended);
        FUZZ_CHECK(!(*event)->data.empty());
        out.data_bytes += (*event)->data.size();
        out.fields.back().data += (*event)->data;
        break;
      case MultipartEvent::Kind::FieldEnd:
        FUZZ_CHECK(!out.fields.empty() && !out.fields.back().ended);
        out.fields.back().ended = true;
        break;
    }
  }
}

Outcome read_body(const std::string& boundary, std::string_view body, const std::vector<std::size_t>& cuts) {
  Outcome out;
  MultipartReader reader(boundary);
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    if (cut < at || cut > body.size()) continue;
    reader.push(body.substr(at, cut - at));
    at = cut;
    if (!drain(reader, out)) return out;
  }
  reader.push(body.substr(at));
  if (!drain(reader, out)) return out;
  reader.finish();
  drain(reader, out);
  out.done = reader.done();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vardel::fuzz::Input in(data, size);
  const std::uint8_t control = in.byte();
  // The first part of the input is a Content-Type, to the first line break.
  const std::string_view rest = in.rest();
  const std::size_t line_end = rest.find('\n');
  const std::string_view content_type = rest.substr(0, line_end);
  const std::string_view body = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 1);

  auto boundary = vardel::hostwarden::multipart_boundary(content_type);
  if (boundary) {
    FUZZ_CHECK(!boundary->empty() && boundary->size() <= vardel::hostwarden::kMaxBoundaryBytes);
    FUZZ_CHECK(boundary->find_first_of("\r\n") == std::string::npos);
  } else {
    boundary = "B";
  }

  const Outcome whole = read_body(*boundary, body, {});
  // Cut every (control & 15) + 1 bytes, and once at a point the control byte picks.
  std::vector<std::size_t> cuts;
  const std::size_t step = (control & 15) + 1;
  for (std::size_t at = step; at < body.size(); at += step) cuts.push_back(at);
  const Outcome pieces = read_body(*boundary, body, cuts);
  const Outcome once = read_body(*boundary, body, {body.empty() ? 0 : (control * 131u) % body.size()});
  FUZZ_CHECK(whole == pieces);
  FUZZ_CHECK(whole == once);

  FUZZ_CHECK(whole.data_bytes <= body.size());
  const std::string delimiter = "\r\n--" + *boundary;
  for (const auto& field : whole.fields) FUZZ_CHECK(field.data.find(delimiter) == std::string::npos);
  if (whole.done) FUZZ_CHECK(!whole.error);
  return 0;
}
