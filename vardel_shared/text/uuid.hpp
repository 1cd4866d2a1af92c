#pragma once

// Strict UUID text reading: the four standard text forms and nothing else.
//
//   hyphenated  67e55044-10b1-426f-9247-bb680e5fe0c8
//   simple      67e5504410b1426f9247bb680e5fe0c8
//   braced      {67e55044-10b1-426f-9247-bb680e5fe0c8}
//   URN         urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8
//
// Hex digits in either case. No blanks, no other grouping, no partial braces: a value from outside
// (Redis, the farm-management service) that is not exactly one of these is refused with the reason.

#include <expected>
#include <string>
#include <string_view>

#include <boost/uuid/uuid.hpp>

namespace vardel::utils {

using Uuid = boost::uuids::uuid;

// Why a text is no UUID. Display "invalid length: expected length 32 for simple format, found 3".
struct UuidError {
  std::string message;

  std::string display() const { return message; }
  // The debug form inside "UuidError(...)": the message quoted.
  std::string debug() const { return "Error(\"" + message + "\")"; }
  bool operator==(const UuidError&) const = default;
};

std::expected<Uuid, UuidError> parse_uuid(std::string_view text);

// (Written back as text with api_client::uuid_text: hyphenated lower case.)

}  // namespace vardel::utils
