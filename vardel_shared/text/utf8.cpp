/*
 * Splits bytes into well-formed UTF-8 sequences and invalid parts, and builds checking, lossy
 * copying and quoting on that. utf8_sequence_at makes every decision about validity. The
 * whole-text functions jump over ASCII first and call it only at a byte of 0x80 or more, then move
 * on by the length it returns. That length is at least 1, so their loops always advance.
 * debug_quote works on text that has already been through the lossy copy.
 */
#include "text/utf8.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace vardel::utils {

Utf8Sequence utf8_sequence_at(std::string_view s) noexcept {
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 < 0x80) return {1, true};
  std::size_t need = 0;
  // Bounds for the second byte only; later bytes use 0x80 to 0xBF. The lead bytes E0 and F0 raise
  // the lower bound to shut out overlong forms, ED lowers the upper one to shut out surrogates,
  // and F4 does so to stop at U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, the overlong leads C0 and C1, and F5 to FF cannot start a sequence.
    return {1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // The i bytes before this point were acceptable, so they form the invalid part. The offending
    // byte is not counted and is examined again as a possible start: E2 82 "z" gives length 2 and
    // leaves "z".
    if (i >= s.size()) return {i, false};
    const auto b = static_cast<std::uint8_t>(s[i]);
    const std::uint8_t l = i == 1 ? lo : 0x80;
    const std::uint8_t h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return {i, false};
  }
  return {need + 1, true};
}

namespace {

// Index of the first byte at or after i that is not ASCII (bytes.size() if none). Eight bytes per
// step: log lines and JSON are mostly ASCII, and every line passes through here.
std::size_t skip_ascii(std::string_view bytes, std::size_t i) noexcept {
  while (i + 8 <= bytes.size()) {
    std::uint64_t word;
    // memcpy because the position need not be aligned for a 64-bit read.
    std::memcpy(&word, bytes.data() + i, 8);
    // The mask tests the top bit of all eight bytes at once, in any byte order. The loop below
    // then finds which byte it was.
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < bytes.size() && static_cast<std::uint8_t>(bytes[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while ((i = skip_ascii(bytes, i)) < bytes.size()) {
    const Utf8Sequence seq = utf8_sequence_at(bytes.substr(i));
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

namespace {

void append_replacement(std::string& out, std::size_t invalid_bytes, Utf8Replacement mode) {
  const std::size_t count = mode == Utf8Replacement::EachByte ? invalid_bytes : 1;
  for (std::size_t k = 0; k < count; ++k) out += kReplacementCharacter;
}

}  // namespace

std::size_t append_utf8_sequence(std::string& out, std::string_view bytes, Utf8Replacement mode) {
  const Utf8Sequence seq = utf8_sequence_at(bytes);
  if (seq.valid) {
    out.append(bytes.substr(0, seq.length));
  } else {
    append_replacement(out, seq.length, mode);
  }
  return seq.length;
}

void append_utf8_lossy(std::string& out, std::string_view bytes, Utf8Replacement mode) {
  // Valid runs are copied whole, not sequence by sequence.
  std::size_t copied = 0;
  std::size_t i = 0;
  while ((i = skip_ascii(bytes, i)) < bytes.size()) {
    const Utf8Sequence seq = utf8_sequence_at(bytes.substr(i));
    if (!seq.valid) {
      // `copied` is where the bytes not yet written begin. For "a\xFFz" this writes "a" at i = 1,
      // then one U+FFFD, and sets copied to 2; the last append adds "z".
      out.append(bytes.substr(copied, i - copied));
      append_replacement(out, seq.length, mode);
      copied = i + seq.length;
    }
    i += seq.length;
  }
  out.append(bytes.substr(copied));
}

std::string utf8_lossy(std::string_view bytes, Utf8Replacement mode) {
  std::string out;
  // Only a starting size: a single invalid byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes, mode);
  return out;
}

std::string debug_quote(std::string_view text) {
  // Replacing invalid bytes first lets the loop copy bytes of 0x80 and above one at a time and
  // still give valid UTF-8.
  const std::string valid = utf8_lossy(text);
  std::string out = "\"";
  for (char c : valid) {
    // char may be signed; without the cast, bytes from 0x80 up could be negative and be escaped as
    // control characters.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace vardel::utils
