#include "reloadable_log/text.hpp"

namespace vardel::reloadable_log {

void append_sanitized_utf8(std::string& out, std::string_view text) {
  utils::append_utf8_lossy(out, text, kLogUtf8Replacement);
}

std::string sanitize_utf8(std::string_view text) { return utils::utf8_lossy(text, kLogUtf8Replacement); }

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!text.empty()) {
    const char c = text[0];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      text.remove_prefix(utils::append_utf8_sequence(out, text, kLogUtf8Replacement));
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
    text.remove_prefix(1);
  }
  out += '"';
}

}  // namespace vardel::reloadable_log
