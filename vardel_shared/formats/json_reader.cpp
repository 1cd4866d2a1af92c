// The strict JSON reader. A text is read by our own lexer straight into the tree (or, for a lone
// scalar, into a JsonScalar); nlohmann's SAX parser reads it again only when ours refuses it, so
// that every refused text gets the same error as before, worded by the reader that defines the
// grammar we accept. Both readers accept the same texts and build the same trees: the unit tests
// compare them on a table of hard cases and on the fuzz corpus.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "formats/json.hpp"
#include "text/utf8.hpp"

namespace vardel::utils {

namespace {

// What a value costs in the tree, roughly: its slot (a Json, twice over for the spare room of a
// growing array), plus the heap blocks of a container, an object member or a long string. Both
// readers count alike, so they refuse the same texts.
constexpr std::size_t kSlotCost = 2 * sizeof(Json);
constexpr std::size_t kObjectCost = sizeof(Json::object_t) + 16;
constexpr std::size_t kArrayCost = sizeof(Json::array_t) + 16;
constexpr std::size_t kMemberCost = 64 + sizeof(Json::string_t);  // map node, key
constexpr std::size_t string_cost(std::size_t size) { return sizeof(Json::string_t) + (size > 15 ? size + 17 : 0); }

// ---- the reference reader: nlohmann's lexer and parser -----------------------------------------------

// Builds the tree from nlohmann's SAX events. Returning false stops the parser at once, so the first
// violation is the error reported and nothing after it is read.
class StrictTreeBuilder {
 public:
  bool null() { return charge(0) && put(nullptr); }
  bool boolean(bool v) { return charge(0) && put(v); }
  bool number_integer(Json::number_integer_t v) { return charge(0) && put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return charge(0) && put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    // The lexer turns 1e400 into an infinity; such a number has no value we could carry.
    if (!std::isfinite(v)) return fail(fmt::format("number out of range: {}", text));
    return charge(0) && put(v);
  }
  bool string(Json::string_t& v) { return charge(string_cost(v.size())) && put(std::move(v)); }
  bool binary(Json::binary_t& /*unused*/) { return fail("unexpected binary value"); }

  bool start_object(std::size_t /*unused*/) { return charge(kObjectCost) && open(Json::object()); }
  bool key(Json::string_t& k) {
    if (!charge(kMemberCost + string_cost(k.size()))) return false;
    auto& object = stack_.back()->get_ref<Json::object_t&>();
    // One lookup: try_emplace leaves k alone when the key is there already.
    auto [member, inserted] = object.try_emplace(std::move(k));
    if (!inserted) return fail(json_errors::duplicate_field(k).message());
    pending_ = &member->second;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*unused*/) { return charge(kArrayCost) && open(Json::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const Json::exception& ex) {
    // Drop nlohmann's "[json.exception.parse_error.101] " tag; keep position and reason.
    std::string_view what = ex.what();
    if (!what.empty() && what.front() == '[') {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return fail(std::string(what));
  }

  std::expected<Json, JsonError> result() && {
    if (error_) return std::unexpected(std::move(*error_));
    return std::move(root_);
  }

 private:
  // Builds the value in its slot (no temporary tree node to move).
  template <class V>
  Json* put(V&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      auto& array = top->get_ref<Json::array_t&>();
      return &array.emplace_back(std::forward<V>(v));
    }
    *pending_ = Json(std::forward<V>(v));
    return pending_;
  }

  bool open(Json&& container) {
    if (stack_.size() >= kMaxJsonDepth) {
      return fail(fmt::format("recursion limit exceeded: nesting deeper than {}", kMaxJsonDepth));
    }
    stack_.push_back(put(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  // Counts a value before it is built; refuses it when the tree would outgrow its budget.
  bool charge(std::size_t extra) {
    tree_bytes_ += kSlotCost + extra;
    if (tree_bytes_ <= kMaxJsonTreeBytes) return true;
    return fail(fmt::format("JSON value too large: its tree would take more than {} bytes", kMaxJsonTreeBytes));
  }

  bool fail(std::string message) {
    if (!error_) error_.emplace(std::move(message));
    return false;
  }

  Json root_;
  std::vector<Json*> stack_;
  Json* pending_ = nullptr;
  std::optional<JsonError> error_;
  std::size_t tree_bytes_ = 0;
};

// ---- our lexer -----------------------------------------------------------------------------------------

// A number as parse_json types it.
struct Number {
  JsonScalar::Kind kind = JsonScalar::Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t integer_value = 0;
  double float_value = 0;
};

inline bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when one of the 8 bytes ends a run of plain string bytes: '"', '\\', a control character or
// a byte of a multi-byte UTF-8 sequence. The lowest flagged byte is the first such byte.
inline std::uint64_t string_stops(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (ones * '"');
  const std::uint64_t backslash = w ^ (ones * '\\');
  return (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((w - ones * 0x20) & ~w) | w) & highs;
}

// Reads tokens from the text. Every function returns false on anything nlohmann's lexer refuses;
// the caller then stops (the reference reader words the error).
class Lexer {
 public:
  explicit Lexer(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {
    // nlohmann skips one byte order mark at the very start.
    if (text.size() >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
  }

  void skip_blanks() {
    while (p_ != end_ && is_blank(*p_)) ++p_;
  }
  // The end of the text, or a NUL byte between tokens: nlohmann's lexer ends the input there (it
  // reads C strings alike) and ignores what follows, so ours does too.
  bool at_end() const { return p_ == end_ || *p_ == '\0'; }
  // The next byte, or 0 at the end (no token starts with 0, so the caller refuses it either way).
  char peek() const { return p_ != end_ ? *p_ : '\0'; }
  void advance() { ++p_; }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // A string at p_ (on its opening quote). `out` points into the text when the string holds no
  // escape, into `buffer` otherwise.
  bool string(std::string_view& out, std::string& buffer, bool& escaped) {
    ++p_;
    const char* run = p_;
    escaped = false;
    for (;;) {
      // Plain bytes, eight at a time while eight remain.
      while (end_ - p_ >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p_, 8);
        const std::uint64_t stops = string_stops(w);
        if (stops != 0) {
          p_ += static_cast<unsigned>(__builtin_ctzll(stops)) / 8;
          break;
        }
        p_ += 8;
      }
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (escaped) {
          buffer.append(run, p_);
          out = buffer;
        } else {
          out = std::string_view(run, static_cast<std::size_t>(p_ - run));
        }
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escaped) {
          escaped = true;
          buffer.clear();
        }
        buffer.append(run, p_);
        if (!escape(buffer)) return false;
        run = p_;
        continue;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const auto sequence = utf8_sequence_at(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
        if (!sequence.valid) return false;
        p_ += sequence.length;
        continue;
      }
      ++p_;  // a plain byte in the last seven
    }
  }

  // A number at p_ (on its '-' or first digit), with nlohmann's grammar and types: integers without
  // fraction or exponent that fit 64 bits are integers, everything else a double.
  bool number(Number& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) {
        const auto digit = static_cast<std::uint64_t>(*p_ - '0');
        overflow |= __builtin_mul_overflow(magnitude, 10, &magnitude);
        overflow |= __builtin_add_overflow(magnitude, digit, &magnitude);
        ++p_;
      }
    }
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      is_float = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      is_float = true;
    }
    if (!is_float && !overflow) {
      if (!negative) {
        out.kind = JsonScalar::Kind::Unsigned;
        out.unsigned_value = magnitude;
        return true;
      }
      constexpr auto min_magnitude = std::uint64_t{1} << 63;
      if (magnitude <= min_magnitude) {
        out.kind = JsonScalar::Kind::Integer;
        out.integer_value = magnitude == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                                       : -static_cast<std::int64_t>(magnitude);
        return true;
      }
    }
    // A fraction, an exponent or an integer beyond 64 bits: the nearest double, as strtod gives it.
    out.kind = JsonScalar::Kind::Float;
    const auto [end, ec] = std::from_chars(start, p_, out.float_value);
    if (ec == std::errc::result_out_of_range) {
      // Beyond the double range either way: strtod's own answer (an infinity, refused below, or a
      // zero or subnormal, kept).
      const std::string token(start, p_);
      out.float_value = std::strtod(token.c_str(), nullptr);
    } else if (ec != std::errc() || end != p_) {
      return false;
    }
    // The lexer turns 1e400 into an infinity; such a number has no value we could carry.
    return std::isfinite(out.float_value);
  }

 private:
  // One escape at p_ (on its backslash), appended to `out` decoded.
  bool escape(std::string& out) {
    ++p_;
    if (p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    int code = hex4();
    if (code < 0) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      // A high surrogate must be followed by the escape of a low one.
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      const int low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      return false;
    }
    append_utf8(out, static_cast<std::uint32_t>(code));
    return true;
  }

  int hex4() {
    if (end_ - p_ < 4) return -1;
    int code = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(p_[i]);
      if (digit < 0) return -1;
      code = code << 4 | digit;
    }
    p_ += 4;
    return code;
  }

  static void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | code >> 6);
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | code >> 12);
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | code >> 18);
      out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  const char* p_;
  const char* end_;
};

// ---- our tree reader -----------------------------------------------------------------------------------

// Reads a whole text into a tree by recursive descent (the depth limit bounds the recursion).
// Elements of arrays wait on one shared stack until their array closes, so each array is allocated
// once at its final size.
class TreeReader {
 public:
  explicit TreeReader(std::string_view text) : lexer_(text) {}

  bool read(Json& root) {
    lexer_.skip_blanks();
    if (!value(root, 0)) return false;
    lexer_.skip_blanks();
    return lexer_.at_end();
  }

 private:
  bool value(Json& slot, std::size_t depth) {
    switch (lexer_.peek()) {
      case '{':
        return object(slot, depth);
      case '[':
        return array(slot, depth);
      case '"': {
        std::string_view text;
        bool escaped = false;
        if (!lexer_.string(text, buffer_, escaped) || !charge(string_cost(text.size()))) return false;
        slot = Json(Json::value_t::string);
        slot.get_ref<Json::string_t&>().assign(text);
        return true;
      }
      case 't':
        if (!lexer_.literal("true") || !charge(0)) return false;
        slot = true;
        return true;
      case 'f':
        if (!lexer_.literal("false") || !charge(0)) return false;
        slot = false;
        return true;
      case 'n':
        if (!lexer_.literal("null")) return false;
        return charge(0);  // the slot is null already
      default: {
        Number n;
        if (lexer_.peek() != '-' && !is_digit(lexer_.peek())) return false;
        if (!lexer_.number(n) || !charge(0)) return false;
        switch (n.kind) {
          case JsonScalar::Kind::Unsigned:
            slot = Json(static_cast<Json::number_unsigned_t>(n.unsigned_value));
            break;
          case JsonScalar::Kind::Integer:
            slot = Json(static_cast<Json::number_integer_t>(n.integer_value));
            break;
          default:
            slot = Json(static_cast<Json::number_float_t>(n.float_value));
        }
        return true;
      }
    }
  }

  bool object(Json& slot, std::size_t depth) {
    if (!charge(kObjectCost) || depth >= kMaxJsonDepth) return false;
    lexer_.advance();
    slot = Json(Json::value_t::object);
    auto& members = slot.get_ref<Json::object_t&>();
    lexer_.skip_blanks();
    if (lexer_.peek() == '}') {
      lexer_.advance();
      return true;
    }
    for (;;) {
      if (lexer_.peek() != '"') return false;
      std::string_view key;
      bool escaped = false;
      if (!lexer_.string(key, buffer_, escaped) || !charge(kMemberCost + string_cost(key.size()))) return false;
      auto [member, inserted] = members.try_emplace(Json::string_t(key));
      if (!inserted) return false;
      lexer_.skip_blanks();
      if (lexer_.peek() != ':') return false;
      lexer_.advance();
      lexer_.skip_blanks();
      if (!value(member->second, depth + 1)) return false;
      lexer_.skip_blanks();
      const char c = lexer_.peek();
      lexer_.advance();
      if (c == '}') return true;
      if (c != ',') return false;
      lexer_.skip_blanks();
    }
  }

  bool array(Json& slot, std::size_t depth) {
    if (!charge(kArrayCost) || depth >= kMaxJsonDepth) return false;
    lexer_.advance();
    lexer_.skip_blanks();
    slot = Json(Json::value_t::array);
    if (lexer_.peek() == ']') {
      lexer_.advance();
      return true;
    }
    const std::size_t first = pending_.size();
    for (;;) {
      Json element;
      if (!value(element, depth + 1)) return false;
      pending_.push_back(std::move(element));
      lexer_.skip_blanks();
      const char c = lexer_.peek();
      lexer_.advance();
      if (c == ']') break;
      if (c != ',') return false;
      lexer_.skip_blanks();
    }
    auto& elements = slot.get_ref<Json::array_t&>();
    elements.reserve(pending_.size() - first);
    for (std::size_t i = first; i < pending_.size(); ++i) elements.push_back(std::move(pending_[i]));
    pending_.resize(first);
    return true;
  }

  bool charge(std::size_t extra) {
    tree_bytes_ += kSlotCost + extra;
    return tree_bytes_ <= kMaxJsonTreeBytes;
  }

  Lexer lexer_;
  std::string buffer_;
  std::vector<Json> pending_;
  std::size_t tree_bytes_ = 0;
};

}  // namespace

// ---- the public readers ----------------------------------------------------------------------------------

namespace {
JsonError text_too_long(std::size_t size) {
  return JsonError(fmt::format("JSON text of {} bytes is longer than the limit of {}", size, kMaxJsonTextBytes));
}
}  // namespace

std::expected<Json, JsonError> parse_json(std::string_view text) {
  if (text.size() > kMaxJsonTextBytes) return std::unexpected(text_too_long(text.size()));
  // The tree of a refused text is gone before the reference reader builds its own.
  if (auto tree = json_detail::parse_json_fast(text)) return std::move(*tree);
  return json_detail::parse_json_reference(text);
}

// Fills JsonScalar (its friend).
class JsonScalarReader {
 public:
  static bool read(std::string_view text, JsonScalar& out) {
    if (text.size() > kMaxJsonTextBytes) return false;
    Lexer lexer(text);
    lexer.skip_blanks();
    std::size_t cost = kSlotCost;
    switch (lexer.peek()) {
      case '"': {
        std::string_view view;
        if (!lexer.string(view, out.decoded_, out.escaped_)) return false;
        out.kind_ = JsonScalar::Kind::String;
        out.view_ = out.escaped_ ? std::string_view() : view;
        cost += string_cost(view.size());
        break;
      }
      case 't':
      case 'f':
        out.kind_ = JsonScalar::Kind::Boolean;
        out.boolean_ = lexer.peek() == 't';
        if (!lexer.literal(out.boolean_ ? "true" : "false")) return false;
        break;
      case 'n':
        out.kind_ = JsonScalar::Kind::Null;
        if (!lexer.literal("null")) return false;
        break;
      default: {
        Number n;
        if (lexer.peek() != '-' && !is_digit(lexer.peek())) return false;
        if (!lexer.number(n)) return false;
        out.kind_ = n.kind;
        out.unsigned_ = n.unsigned_value;
        out.integer_ = n.integer_value;
        out.float_ = n.float_value;
      }
    }
    lexer.skip_blanks();
    return lexer.at_end() && cost <= kMaxJsonTreeBytes;
  }
};

bool read_json_scalar(std::string_view text, JsonScalar& out) { return JsonScalarReader::read(text, out); }

namespace json_detail {

std::optional<Json> parse_json_fast(std::string_view text) {
  if (text.size() > kMaxJsonTextBytes) return std::nullopt;
  Json root;
  if (!TreeReader(text).read(root)) return std::nullopt;
  return root;
}

std::expected<Json, JsonError> parse_json_reference(std::string_view text) {
  if (text.size() > kMaxJsonTextBytes) return std::unexpected(text_too_long(text.size()));
  StrictTreeBuilder builder;
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, /*strict=*/true,
                                  /*ignore_comments=*/false);
  auto result = std::move(builder).result();
  if (!ok && result) return std::unexpected(JsonError("invalid JSON"));  // defensive: parser stopped silently
  return result;
}

}  // namespace json_detail

}  // namespace vardel::utils
