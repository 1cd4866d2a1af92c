/*
 * Reads the names and the expiry out of a PEM certificate and works out from the expiry whether it
 * is near or past. The text passes through a PEM search, a base64 decoder and OpenSSL's reader; if
 * OpenSSL refuses the bytes, a small DER walker re-tags badly encoded names and the read is tried
 * once more. Failures along the way come back as an empty optional. The time checks are plain
 * comparisons on Unix seconds, with overloads that supply the current clock. No state is shared
 * between calls except OpenSSL's error queue, which is put back on return.
 */
#include "system/cert_tools.hpp"

#include <chrono>
#include <fstream>
#include <memory>
#include <vector>

#include <date/date.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "system/openssl_first.hpp"

namespace vardel::utils {

namespace {

constexpr std::string_view kCertToolsTarget = "utils::cert_tools";

struct X509Deleter {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};
struct GeneralNamesDeleter {
  void operator()(GENERAL_NAMES* names) const noexcept { GENERAL_NAMES_free(names); }
};

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The value 0 to 63 of a base64 character, or -1 for others. '=' gives -1 too, so padding in a
// wrong place is refused by the same check as a stray character.
int base64_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; white space between characters is skipped.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (const char c : text) {
    if (!is_space(c)) compact.push_back(c);
  }
  // Padding is required, so a length that is not a multiple of four is refused, and so is a text
  // of white space only.
  if (compact.empty() || compact.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(compact.size() / 4 * 3);
  for (std::size_t i = 0; i < compact.size(); i += 4) {
    const bool last = i + 4 == compact.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = compact[i + k];
      // '=' counts as padding only in the last two places of the last group. Its zero bits fill
      // the triple and the byte they belong to is not written.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after '='
      v[k] = base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make three bytes: "TWE=" gives 19, 22, 4 and 0, so the triple is 0x4D6100;
    // with one padding character the bytes 4D and 61 are written.
    const unsigned triple = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(static_cast<unsigned char>(triple >> 16));
    if (padding < 2) out.push_back(static_cast<unsigned char>((triple >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<unsigned char>(triple & 0xFF));
  }
  return out;
}

// The decoded contents of the first "-----BEGIN x-----" ... "-----END x-----" block, whatever its
// label; nothing when the first block is malformed.
std::optional<std::vector<unsigned char>> first_pem_block(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  const auto begin = text.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  const auto label_start = begin + kBegin.size();
  const auto label_end = text.find(kDashes, label_start);
  if (label_end == std::string_view::npos) return std::nullopt;
  const std::string_view label = text.substr(label_start, label_end - label_start);
  // A label lies on one line. Without this check, a BEGIN line lacking its closing dashes would
  // borrow those of a later line and take the text between as its label.
  if (label.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  const auto body_start = label_end + kDashes.size();
  // The end marker must repeat the label, so an END line of another kind does not close the block.
  std::string end_marker = "-----END ";
  end_marker.append(label).append(kDashes);
  const auto body_end = text.find(end_marker, body_start);
  if (body_end == std::string_view::npos) return std::nullopt;
  return decode_base64(text.substr(body_start, body_end - body_start));
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const unsigned char* data, std::size_t size) noexcept {
  std::size_t i = 0;
  while (i < size) {
    const unsigned char c = data[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    // The smallest code point that needs this many bytes; a smaller result is an overlong form. C0
    // 80 decodes to 0, below 0x80, and is refused.
    std::uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // i is below size here, so the subtraction cannot wrap. The lead byte and its extra bytes must
    // all fit.
    if (size - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const unsigned char cc = data[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// The text is copied by its stored length, so a zero byte inside is kept rather than ending it. An
// empty string gives an empty text, not nothing.
std::optional<std::string> utf8_text(const ASN1_STRING* value) {
  if (value == nullptr) return std::nullopt;
  const unsigned char* data = ASN1_STRING_get0_data(value);
  const int length = ASN1_STRING_length(value);
  if (length < 0 || (length > 0 && data == nullptr)) return std::nullopt;
  const auto size = static_cast<std::size_t>(length);
  if (!valid_utf8(data, size)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(data), size);
}

// One DER element within [pos, end): its tag byte, where its contents start and end. Only what a
// certificate's outer layers use: single-byte tags, definite lengths of at most four bytes.
struct DerElement {
  unsigned char tag = 0;
  std::size_t content = 0;
  std::size_t end = 0;
};

// Callers pass the end of the enclosing element, so an inner element that claims to reach past its
// parent is refused. That end must not exceed der.size(), since the bytes are indexed without a
// further check.
std::optional<DerElement> der_element(const std::vector<unsigned char>& der, std::size_t pos, std::size_t end) {
  if (pos + 2 > end || (der[pos] & 0x1F) == 0x1F) return std::nullopt;
  DerElement e;
  e.tag = der[pos];
  std::size_t length = der[pos + 1];
  std::size_t content = pos + 2;
  // With the high bit set, the low seven bits tell how many length bytes follow: 82 01 0A means
  // two bytes, giving 266. A count of zero is the indefinite form and is refused.
  if (length & 0x80) {
    const std::size_t bytes = length & 0x7F;
    if (bytes == 0 || bytes > 4 || content + bytes > end) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | der[content + i];
    content += bytes;
  }
  // content is at most end here, so comparing with the space left cannot wrap, whatever length the
  // bytes claim.
  if (length > end - content) return std::nullopt;
  e.content = content;
  e.end = content + length;
  return e;
}

// OpenSSL refuses a whole certificate when a name attribute of type UTF8String holds bytes that are
// not UTF-8 (it converts every name to a canonical form while reading). Such an attribute is
// re-tagged as T61String, which is read as bytes and never taken as a name, so that the other facts
// of the certificate (expiry, the other names) are still read. The signature no longer matches,
// which does not matter here: these facts are read, not trusted. Returns whether anything changed.
bool retag_invalid_utf8_names(std::vector<unsigned char>& der) {
  // Tag and replacement are one byte each, so the edit is made in place: no length of an enclosing
  // element changes and the offsets already taken stay valid.
  constexpr unsigned char kSequence = 0x30;
  constexpr unsigned char kSet = 0x31;
  constexpr unsigned char kUtf8String = 0x0C;
  constexpr unsigned char kT61String = 0x14;
  const auto cert = der_element(der, 0, der.size());
  if (!cert || cert->tag != kSequence) return false;
  const auto tbs = der_element(der, cert->content, cert->end);
  if (!tbs || tbs->tag != kSequence) return false;
  // version [0] (optional), serialNumber, signature, issuer, validity, subject.
  std::vector<DerElement> fields;
  // Seven fields are enough: the optional version and the six after it. Later parts of the
  // certificate are not walked.
  for (std::size_t pos = tbs->content; pos < tbs->end && fields.size() < 7;) {
    const auto field = der_element(der, pos, tbs->end);
    if (!field) return false;
    fields.push_back(*field);
    pos = field->end;
  }
  // The version field, when present, shifts the others by one. The issuer is then fields[3] and
  // the subject fields[5]; without it they are fields[2] and fields[4].
  const std::size_t first = !fields.empty() && fields[0].tag == 0xA0 ? 1 : 0;
  if (fields.size() < first + 5) return false;
  bool changed = false;
  for (const DerElement& name : {fields[first + 2], fields[first + 4]}) {
    if (name.tag != kSequence) continue;
    for (std::size_t rdn_pos = name.content; rdn_pos < name.end;) {
      const auto rdn = der_element(der, rdn_pos, name.end);
      // The walk cannot go on past a malformed element, but earlier edits still count, so the
      // caller makes its second read with them.
      if (!rdn) return changed;
      rdn_pos = rdn->end;
      if (rdn->tag != kSet) continue;
      for (std::size_t pos = rdn->content; pos < rdn->end;) {
        const auto attribute = der_element(der, pos, rdn->end);
        // This leaves only the current set: rdn_pos already points at the next one.
        if (!attribute) break;
        pos = attribute->end;
        if (attribute->tag != kSequence) continue;
        const auto type = der_element(der, attribute->content, attribute->end);
        if (!type) continue;
        const auto value = der_element(der, type->end, attribute->end);
        if (!value || value->tag != kUtf8String) continue;
        if (valid_utf8(der.data() + value->content, value->end - value->content)) continue;
        // The value follows the type directly, so its tag byte sits where the type ends.
        der[type->end] = kT61String;
        changed = true;
      }
    }
  }
  return changed;
}

// T61String is not in the list, which is what keeps the attributes changed by
// retag_invalid_utf8_names out of the names.
bool is_text_string_type(int type) noexcept {
  return type == V_ASN1_UTF8STRING || type == V_ASN1_NUMERICSTRING || type == V_ASN1_PRINTABLESTRING ||
         type == V_ASN1_IA5STRING;
}

std::optional<std::int64_t> unix_seconds(const ASN1_TIME* time) {
  // OpenSSL takes a null time to mean the current time, so without this check a missing expiry
  // would read as now.
  if (time == nullptr) return std::nullopt;
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  // tm counts years from 1900 and months from 0, the calendar from 0 and from 1: 124 and 0 become
  // January 2024.
  const date::year_month_day ymd{date::year{tm.tm_year + 1900}, date::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                 date::day{static_cast<unsigned>(tm.tm_mday)}};
  if (!ymd.ok()) return std::nullopt;
  const auto days = date::sys_days{ymd}.time_since_epoch().count();
  // Whole days since 1970 plus the time of day: 2 January 1970, 00:00:01 gives 86,401.
  return std::int64_t{days} * 86'400 + std::int64_t{tm.tm_hour} * 3600 + std::int64_t{tm.tm_min} * 60 + tm.tm_sec;
}

// The Unix seconds our calendar can show as a date (years −32767 to 32767).
std::int64_t first_representable_second() {
  return std::int64_t{date::sys_days{date::year::min() / date::January / 1}.time_since_epoch().count()} * 86'400;
}
// Midnight of the last day plus 86,399, so that the whole of that day is included.
std::int64_t last_representable_second() {
  return std::int64_t{date::sys_days{date::year::max() / date::December / 31}.time_since_epoch().count()} * 86'400 +
         86'399;
}

}  // namespace

std::optional<CertInfo> parse_cert_info(std::string_view pem) {
  if (pem.size() > kMaxCertFileBytes) return std::nullopt;
  // A refused certificate leaves errors on OpenSSL's per-thread queue, where a later TLS call on
  // this thread would find them: drop whatever this function adds.
  ERR_set_mark();
  // Declared ahead of the certificate objects, so it is destroyed after them and also drops errors
  // raised while they are freed. It runs on every return.
  struct PopErrors {
    ~PopErrors() { ERR_pop_to_mark(); }
  } pop_errors;

  auto der = first_pem_block(pem);
  if (!der || der->empty()) return std::nullopt;
  // d2i_X509 moves the pointer it is given, so it gets a local cursor and the buffer can be read
  // again from its start.
  auto read = [](const std::vector<unsigned char>& bytes) {
    const unsigned char* cursor = bytes.data();
    return std::unique_ptr<X509, X509Deleter>(d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size())));
  };
  auto cert = read(*der);
  // The bytes are changed only after OpenSSL has refused them as they came; a certificate it
  // accepts is read unaltered.
  if (!cert && retag_invalid_utf8_names(*der)) cert = read(*der);
  if (!cert) return std::nullopt;

  CertInfo info;
  const auto expiry = unix_seconds(X509_get0_notAfter(cert.get()));
  // The expiry is required, while names are optional: a certificate without usable names still
  // gives a result, with an empty set.
  if (!expiry) return std::nullopt;
  info.expiry = *expiry;

  if (const X509_NAME* subject = X509_get_subject_name(cert.get())) {
    // The search starts after the index it is given, so -1 covers the first entry, and a negative
    // result ends the loop. A subject may hold several common names.
    for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
      const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
      if (value == nullptr || !is_text_string_type(ASN1_STRING_type(value))) continue;
      if (auto text = utf8_text(value)) info.names.insert(std::move(*text));
    }
  }

  // Absent, duplicated (OpenSSL refuses to pick one) or undecodable: no names from here.
  int critical = 0;
  std::unique_ptr<GENERAL_NAMES, GeneralNamesDeleter> alt_names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, &critical, nullptr)));
  if (alt_names) {
    const int count = sk_GENERAL_NAME_num(alt_names.get());
    for (int i = 0; i < count; ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(alt_names.get(), i);
      if (name == nullptr || name->type != GEN_DNS) continue;
      // The text is copied out because the entry is freed with alt_names. The set merges a DNS
      // name that equals a common name.
      if (auto text = utf8_text(name->d.dNSName)) info.names.insert(std::move(*text));
    }
  }
  return info;
}

std::optional<std::int64_t> parse_expiry_timestamp(std::string_view pem) {
  auto info = parse_cert_info(pem);
  if (!info) return std::nullopt;
  return info->expiry;
}

std::optional<std::int64_t> read_cert_expiry_timestamp(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string bytes;
  char chunk[16 * 1024];
  // The last read usually comes up short and sets the fail state, yet its bytes count: they are
  // appended before the loop tests the stream again. The size check in each round stops an
  // oversized file about one chunk past the limit.
  while (file) {
    file.read(chunk, sizeof chunk);
    bytes.append(chunk, static_cast<std::size_t>(file.gcount()));
    if (bytes.size() > kMaxCertFileBytes) return std::nullopt;
  }
  // End of file is the normal way out of the loop; bad() singles out a real read error, after
  // which the bytes may be incomplete.
  if (file.bad()) return std::nullopt;
  return parse_expiry_timestamp(bytes);
}

std::optional<std::int64_t> get_cert_warning_timestamp(std::optional<std::int64_t> expiry) {
  if (!expiry) {
    LOG_WARN_CONDITION(kCertToolsTarget, "Expiry Datetime provided was None.");
    return std::nullopt;
  }
  // The range check comes before the subtraction, which therefore cannot overflow. An expiry of
  // 1,000,000,000 gives a warning time of 997,408,000.
  if (*expiry < first_representable_second() || *expiry > last_representable_second()) {
    LOG_WARN_CONDITION(kCertToolsTarget, "Unable to generate expiry Datetime.");
    return std::nullopt;
  }
  return *expiry - kCertWarningSeconds;
}

std::int64_t unix_now_seconds() noexcept {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The moment is a parameter, so one reading of the clock can serve both this check and the warning
// check; the shorter overloads each read the clock themselves.
bool get_cert_expiry_error(std::int64_t expiry, std::int64_t now) noexcept { return now >= expiry; }
bool get_cert_expiry_error(std::int64_t expiry) noexcept { return get_cert_expiry_error(expiry, unix_now_seconds()); }

// With a warning at 100 and an expiry at 200, this is true from 100 to 199; at 200 the error check
// takes over.
bool get_cert_expiry_warning(std::int64_t warning, std::int64_t expiry, std::int64_t now) noexcept {
  return warning <= now && now < expiry;
}
bool get_cert_expiry_warning(std::int64_t warning, std::int64_t expiry) noexcept {
  return get_cert_expiry_warning(warning, expiry, unix_now_seconds());
}

}  // namespace vardel::utils
