/*
 * Generates the JSON reader and writer of each record by including one definition list twice, with
 * the record macros given a different meaning each time. A reader checks for an object, fills the
 * members through RecordReader and returns its verdict; a writer sends the same members through
 * ObjectWriter. Member order and keys therefore have a single source.
 */
#include "modem_control/mmcli_records.hpp"

namespace vardel::utils {

namespace mm = ::vardel::modem_control::mmcli;

#define MODEM_READ_REQUIRED required
#define MODEM_READ_OPTIONAL optional
#define MODEM_RECORD(Name)                                                                     \
  std::expected<mm::Name, JsonError> JsonCodec<mm::Name>::read(const Json& v) {                \
    /* The tool prints objects only: no record is read from an array. */                       \
    if (!v.is_object()) return std::unexpected(json_errors::invalid_type(v, "struct " #Name)); \
    RecordReader reader(v, #Name, 0);                                                          \
    mm::Name record;
// Token pasting picks the reader call: a field marked REQUIRED becomes reader.required(key,
// record.member), one marked OPTIONAL becomes reader.optional.
#define MODEM_FIELD(member, key, Type, presence) reader.MODEM_READ_##presence(key, record.member);
#define MODEM_END(Name)                    \
  return reader.finish(std::move(record)); \
  }
#include "modem_control/mmcli_records.def"
#undef MODEM_RECORD
#undef MODEM_FIELD
#undef MODEM_END
#undef MODEM_READ_REQUIRED
#undef MODEM_READ_OPTIONAL

namespace {
template <class T>
void write_member(ObjectWriter& writer, std::string_view key, const T& value) {
  writer.field(key, value);
}
// Overload resolution prefers this more specialised template for optional members, so an absent
// value writes no key at all.
template <class T>
void write_member(ObjectWriter& writer, std::string_view key, const std::optional<T>& value) {
  if (value) writer.field(key, *value);
}
}  // namespace

#define MODEM_RECORD(Name)                                                    \
  void JsonCodec<mm::Name>::write(std::string& out, const mm::Name& record) { \
    ObjectWriter writer(out);
#define MODEM_FIELD(member, key, Type, presence) write_member(writer, key, record.member);
#define MODEM_END(Name) \
  writer.finish();      \
  }
#include "modem_control/mmcli_records.def"
#undef MODEM_RECORD
#undef MODEM_FIELD
#undef MODEM_END

}  // namespace vardel::utils
