// Message codec: any frame decodes to a message or an error; a message prints, encodes to a frame
// of its own identifier and length, and that frame decodes again to a message of the same kind.
#include <cstdint>
#include <iterator>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "rigbridge/can_messages/messages.hpp"
#include "rigbridge/can_messages/tables.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vardel::rigbridge::can_messages;
  using vardel::utils::CanFrame;
  using vardel::utils::CanId;
  vardel::fuzz::Input in(data, size);
  const std::uint8_t control = in.byte();
  std::optional<CanId> id;
  if (control & 0x80) {
    // Any identifier.
    std::uint32_t raw = 0;
    for (int i = 0; i < 4; ++i) raw = raw << 8 | in.byte();
    id = control & 0x40 ? CanId::extended(raw & CanId::kExtendedMax) : CanId::standard(raw & CanId::kStandardMax);
  } else {
    // A message of the table, mostly.
    const auto& row = tables::kMessageRows[(std::size_t{control} << 8 | in.byte()) % std::size(tables::kMessageRows)];
    id = row.can_id();
  }
  const std::string_view bytes = in.take(CanFrame::kMaxData);
  auto frame = CanFrame::make(*id, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  FUZZ_CHECK(frame.has_value());
  auto message = Messages::try_from(*frame);
  if (!message) {
    (void)message.error().to_string();
    return 0;
  }
  (void)message->debug();
  (void)fmt::format("{}", *message);
  const CanFrame encoded = message->encode();
  FUZZ_CHECK(encoded.id() == frame->id());
  auto again = Messages::try_from(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->kind() == message->kind());
  // Not the same bits: a scaled value is truncated toward zero when encoded (the wire's rule), so
  // a decoded value may come back one count lower each time round.
  const CanFrame twice = again->encode();
  FUZZ_CHECK(twice.id() == encoded.id());
  FUZZ_CHECK(twice.data().size() == encoded.data().size());
  return 0;
}
