#pragma once

// The records of the modem manager's JSON replies (mmcli -J), declared from mmcli_records.def.
// Reading follows the tool's output: every leaf is a JSON string or a list of strings, kept exactly
// as the reply holds it; unknown keys are skipped, a repeated key, a missing required key or text
// after the top-level object rejects the whole reply. Pure: no Asio.
//
//   auto details = read_mmcli_reply<mmcli::ManagedModem>(reply);   // std::expected<_, JsonError>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/json.hpp"

namespace vardel::modem_control::mmcli {

using Text = std::string;
using List = std::vector<std::string>;

#define MODEM_MEMBER_REQUIRED(Type) Type
#define MODEM_MEMBER_OPTIONAL(Type) std::optional<Type>
#define MODEM_RECORD(Name) struct Name {
#define MODEM_FIELD(member, key, Type, presence) MODEM_MEMBER_##presence(Type) member{};
#define MODEM_END(Name)                         \
  bool operator==(const Name&) const = default; \
  }                                             \
  ;
#include "modem_control/mmcli_records.def"
#undef MODEM_RECORD
#undef MODEM_FIELD
#undef MODEM_END
#undef MODEM_MEMBER_REQUIRED
#undef MODEM_MEMBER_OPTIONAL

}  // namespace vardel::modem_control::mmcli

namespace vardel::utils {

#define MODEM_RECORD(Name)                                                                     \
  template <>                                                                                  \
  struct JsonCodec<::vardel::modem_control::mmcli::Name> {                                     \
    static std::expected<::vardel::modem_control::mmcli::Name, JsonError> read(const Json& v); \
    static void write(std::string& out, const ::vardel::modem_control::mmcli::Name& record);   \
  };
#define MODEM_FIELD(member, key, Type, presence)
#define MODEM_END(Name)
#include "modem_control/mmcli_records.def"
#undef MODEM_RECORD
#undef MODEM_FIELD
#undef MODEM_END

}  // namespace vardel::utils

namespace vardel::modem_control {

// One whole reply of the tool as the record T (strict: see the top of this file).
template <class T>
std::expected<T, utils::JsonError> read_mmcli_reply(std::string_view reply) {
  return utils::from_json_text<T>(reply);
}

// The reply text of a record, as the tool would print it (optional members that are absent are
// left out).
template <class T>
std::string write_mmcli_reply(const T& record) {
  return utils::to_json_text(record);
}

}  // namespace vardel::modem_control
