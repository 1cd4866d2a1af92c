// labels: unit codec
// Worked vectors and edge cases of the machine link's codec: literal frames in, typed values out,
// and back. The bytes here are written out by hand, independent of the tables.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "rigbridge/can_messages/messages.hpp"
#include "rigbridge/can_messages/tests/frames.hpp"

namespace {

using namespace vardel::rigbridge::can_messages;
using codec_test::bytes_of;
using codec_test::ext;
using codec_test::std_id;
using vardel::utils::CanError;
using Bytes = std::vector<std::uint8_t>;

// Decodes and expects a message of kind K; returns its payload.
template <MessageKind K>
RecordOf<K> decode_as(const CanFrame& frame) {
  // Uses EXPECT, because ASSERT returns without a value and so does not compile in a function that
  // returns one. After a failure the caller carries on with a default record and its own checks
  // report further mismatches.
  auto m = Messages::try_from(frame);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().to_string());
  if (!m) return {};
  EXPECT_EQ(m->kind(), K) << m->debug();
  const auto* payload = m->get_if<K>();
  // get_if gives null when the message is of another kind, which the EXPECT_EQ above has already
  // recorded.
  return payload != nullptr ? *payload : RecordOf<K>{};
}

// Meant for frames that must fail. If one decodes after all, the returned InvalidMultiplexId
// differs from the kind the caller expects, so the comparison fails too. The debug text is
// evaluated just on failure, when there is a message to print.
CanError::Kind error_of(const CanFrame& frame) {
  auto m = Messages::try_from(frame);
  EXPECT_FALSE(m.has_value()) << m->debug();
  return m ? CanError::Kind::InvalidMultiplexId : m.error().kind();
}

// The kind has to be named by the caller because it cannot be deduced: several kinds share one
// record, such as the angle sensors. Naming it also lets callers pass a braced initializer for the
// payload.
template <MessageKind K>
Bytes encoded(const RecordOf<K>& payload) {
  return bytes_of(Messages::make<K>(payload).encode());
}

// ---- identifiers -------------------------------------------------------------------------------------

TEST(CodecIdentifiers, StandardAndExtendedIdentifiersNeverMix) {
  const Bytes eight(8, 0);
  // Load cell nodes sit at 0x580 plus the node number, so 0x58C is node 12, the last one. The
  // number after it, 0x58D, exists as an extended identifier and must be unknown as a standard
  // one.
  EXPECT_EQ(Messages::try_from(std_id(0x58C, eight))->kind(), MessageKind::CanOpenLoadcell12);
  EXPECT_EQ(Messages::try_from(std_id(0x581, eight))->kind(), MessageKind::CanOpenLoadcell1);
  EXPECT_EQ(Messages::try_from(ext(0x58D, {3}))->kind(), MessageKind::ReaddressTolvan);

  auto unknown_std = Messages::try_from(std_id(0x58D, eight));
  ASSERT_FALSE(unknown_std);
  EXPECT_EQ(unknown_std.error(), CanError::unknown_message_id(*CanId::standard(0x58D)));
  // The text prints the identifier in decimal: 0x58D is 1421.
  EXPECT_EQ(unknown_std.error().to_string(), "UnknownMessageId(Standard(StandardId(1421)))");

  // 0x580 would be node 0, just below the first load cell, and has no message.
  auto below = Messages::try_from(std_id(0x580, eight));
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().to_string(), "UnknownMessageId(Standard(StandardId(1408)))");

  // The reverse of the case above: 0x581 is known as a standard identifier and unknown as an
  // extended one.
  auto unknown_ext = Messages::try_from(ext(0x581, eight));
  ASSERT_FALSE(unknown_ext);
  EXPECT_EQ(unknown_ext.error().to_string(), "UnknownMessageId(Extended(ExtendedId(1409)))");
  // The identifier is checked before the length: an unknown identifier never reports a size.
  EXPECT_EQ(error_of(ext(0x1EA26F1E, {})), CanError::Kind::UnknownMessageId);
}

TEST(CodecIdentifiers, TolvanIdentifiersFollowModuleThenCell) {
  // Rows are modules 1 to 3 and columns are cells 1 to 4, hence the - 1 on both indexes below.
  const MessageKind expected[3][4] = {
      {MessageKind::Tolvan1loadcell1, MessageKind::Tolvan1loadcell2, MessageKind::Tolvan1loadcell3,
       MessageKind::Tolvan1loadcell4},
      {MessageKind::Tolvan2loadcell1, MessageKind::Tolvan2loadcell2, MessageKind::Tolvan2loadcell3,
       MessageKind::Tolvan2loadcell4},
      {MessageKind::Tolvan3loadcell1, MessageKind::Tolvan3loadcell2, MessageKind::Tolvan3loadcell3,
       MessageKind::Tolvan3loadcell4},
  };
  for (std::uint32_t m = 1; m <= 3; ++m) {
    for (std::uint32_t c = 1; c <= 4; ++c) {
      // The cell goes into the second lowest byte and the module into the lowest. Module 1 with
      // cell 1 gives 0x8100 + 0xB5, so 0x18FF81B5; module 3 with cell 4 gives 0x18FF84B7.
      const std::uint32_t id = 0x18FF0000 + (0x80 + c) * 0x100 + (0xB4 + m);
      auto msg = Messages::try_from(ext(id, Bytes(8, 0)));
      ASSERT_TRUE(msg) << std::hex << id;
      EXPECT_EQ(msg->kind(), expected[m - 1][c - 1]) << msg->name();
      // Checks the opposite direction, from kind to identifier, so that sending and receiving
      // agree.
      EXPECT_EQ(message_id(expected[m - 1][c - 1]), *CanId::extended(id));
    }
  }
  // Two literal identifiers guard the formula itself; a mistake in it could otherwise go unnoticed
  // if the table had the same one.
  EXPECT_EQ(message_id(MessageKind::Tolvan1loadcell1).raw(), 0x18FF81B5U);
  EXPECT_EQ(message_id(MessageKind::Tolvan3loadcell4).raw(), 0x18FF84B7U);
}

// ---- lengths -------------------------------------------------------------------------------------------

TEST(CodecLengths, FixedLengthsAreExactAndCheckedBeforeAnyField) {
  struct Case {
    const char* what;
    CanFrame frame;
    // An empty value means the frame must decode; otherwise it holds the kind of error expected.
    std::optional<CanError::Kind> error;
  };
  // The angle sensor is tried one byte short, exact and one byte long, because a fixed length
  // rejects both sides. Messages with a header byte reject an empty frame, although the sequence
  // behind the header may be empty.
  const Case cases[] = {
      {"angle sensor, 7 bytes", ext(0x1EA26F1D, Bytes(7, 0)), std::nullopt},
      {"angle sensor, 6 bytes", ext(0x1EA26F1D, Bytes(6, 0)), CanError::Kind::InvalidPayloadSize},
      {"angle sensor, 8 bytes", ext(0x1EA26F1D, Bytes(8, 0)), CanError::Kind::InvalidPayloadSize},
      {"reset initiated, empty", ext(0x1E00F5F5, {}), std::nullopt},
      {"reset initiated, 1 byte", ext(0x1E00F5F5, {0}), CanError::Kind::InvalidPayloadSize},
      {"emergency gate shut, 1 byte", ext(0x1E0000EE, {0}), CanError::Kind::InvalidPayloadSize},
      {"readdress tolvan, 2 bytes", ext(0x58D, {1, 2}), CanError::Kind::InvalidPayloadSize},
      {"canopen, 7 bytes", std_id(0x581, Bytes(7, 0)), CanError::Kind::InvalidPayloadSize},
      // An undefined parameter id in a frame of the wrong length reports the length.
      {"parameter8 id 0, 4 bytes", ext(0x1ECF6008, {0, 0, 0, 0}), CanError::Kind::InvalidPayloadSize},
      {"log fragment, empty", ext(0x1FCA2106, {}), CanError::Kind::InvalidPayloadSize},
      {"config event, empty", ext(0x1ECF6000, {}), CanError::Kind::InvalidPayloadSize},
      {"test mode response, empty", ext(0x1E735744, {}), CanError::Kind::InvalidPayloadSize},
      {"loadcell weight, 4 bytes", ext(0x1802F0FF, {1, 0, 0, 0}), CanError::Kind::InvalidPayloadSize},
  };
  for (const Case& c : cases) {
    // The optional decides which way the check goes. ASSERT_FALSE comes first because error() may
    // be read just when no message was produced.
    auto m = Messages::try_from(c.frame);
    if (c.error) {
      ASSERT_FALSE(m) << c.what;
      EXPECT_EQ(m.error().kind(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(m) << c.what;
    }
  }
}

TEST(CodecLengths, SequencesWithoutHeaderTakeTheWholePayloadAtEveryLength) {
  const Bytes full{0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37};
  // Zero is included on purpose: without a header an empty frame is a valid message with an empty
  // sequence.
  for (std::size_t n = 0; n <= 8; ++n) {
    const Bytes bytes(full.begin(), full.begin() + n);
    const auto find = decode_as<MessageKind::UniqueChipFind>(ext(0x1E00F12D, bytes));
    EXPECT_EQ(bytes_of(find.id.span()), bytes) << n;
    const auto reset = decode_as<MessageKind::UniqueChipReset>(ext(0x1E0000F5, bytes));
    EXPECT_EQ(bytes_of(reset.id.span()), bytes) << n;
    const auto display = decode_as<MessageKind::DigitalDisplay>(ext(0x18FE03C0, bytes));
    EXPECT_EQ(bytes_of(display.ascii.span()), bytes) << n;
    // And back: the frame length is the sequence length.
    const CanFrame out = Messages::make<MessageKind::DigitalDisplay>(display).encode();
    // No length byte travels on the bus, so the frame length is the one place where the receiver
    // can learn the sequence length.
    EXPECT_EQ(out.dlc(), n);
    EXPECT_EQ(bytes_of(out), bytes);
  }
}

TEST(CodecLengths, SequencesAfterAHeaderTakeTheRestOfTheFrame) {
  // Starts at 1 because the header byte is required. At that length the sequence behind it is
  // empty.
  for (std::size_t n = 1; n <= 8; ++n) {
    // The level is in the low 3 bits and the log id in the upper 5: 0x2C is 5 * 8 + 4, and 4 is
    // Info.
    Bytes bytes{0x2C};  // Info, log id 5
    for (std::size_t i = 1; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(0x40 + i));
    const auto log = decode_as<MessageKind::LogFragment>(ext(0x1FCA2106, bytes));
    EXPECT_EQ(log.log_text.size(), n - 1);
    EXPECT_EQ(bytes_of(log.log_text.span()), Bytes(bytes.begin() + 1, bytes.end()));
    EXPECT_EQ(encoded<MessageKind::LogFragment>(log), bytes);

    // Just the header byte changes between the three messages; the tail stays as it was, so the
    // same bytes are read as log text, event payload and response data.
    bytes[0] = 0x56;
    const auto event = decode_as<MessageKind::ConfigEvent>(ext(0x1ECF6000, bytes));
    EXPECT_EQ(event.event_id, ConfigEventId::FindVersion);
    EXPECT_EQ(bytes_of(event.event_payload.span()), Bytes(bytes.begin() + 1, bytes.end()));

    bytes[0] = 0x99;
    const auto response = decode_as<MessageKind::TestModeResponse>(ext(0x1E735744, bytes));
    // The response id is compared as a plain number, not as an enumerator, unlike the event id
    // above.
    EXPECT_EQ(response.response_id, 0x99);
    EXPECT_EQ(encoded<MessageKind::TestModeResponse>(response), bytes);
  }
}

TEST(CodecLengths, AnOverlongSequenceLengthSendsOnlyTheCapacity) {
  // `len` is a public field; a value past the capacity must not read or write past the buffer.
  LogFragment log{.log_level = LogLevels::Warn, .log_id = 1};
  log.log_text.bytes = {1, 2, 3, 4, 5, 6, 7};
  // The buffer holds 7 bytes, so a length of 200 is cut to 7. With the header byte that fills the
  // frame: 8 bytes, starting with 1 * 8 + 5 = 0x0D for log id 1 and Warn.
  log.log_text.len = 200;
  const CanFrame frame = Messages::make<MessageKind::LogFragment>(log).encode();
  EXPECT_EQ(frame.dlc(), 8);
  EXPECT_EQ(bytes_of(frame), (Bytes{0x0D, 1, 2, 3, 4, 5, 6, 7}));
  // Both from and push_back refuse an eighth byte and report it through their result, while a
  // direct write to `len` is not checked until encoding.
  EXPECT_FALSE(Seq7::from(Bytes(8, 0)).has_value());
  Seq7 seq = *Seq7::from(Bytes(7, 1));
  EXPECT_FALSE(seq.push_back(2));
}

// ---- codes -----------------------------------------------------------------------------------------------

TEST(CodecCodes, UndefinedEnumerationAndSelectorCodesAreInvalidSignalValues) {
  struct Case {
    const char* what;
    CanFrame frame;
    // Each frame has a length its message accepts, so a failure can come from the code alone.
    bool valid;
  };
  // Codes are tried on both sides of a boundary where possible. The weight selector is the low 4
  // bits, so 13 and 15 fit the field but name no cell. The offset selectors 17 and 20 enclose the
  // defined 18 and 19. Two-byte ids travel low byte first, so {0xC1, 0x44} is 0x44C1.
  const Case cases[] = {
      {"log level 1", ext(0x1FCA2106, {0x01}), false},
      {"log level 0 (Partial)", ext(0x1FCA2106, {0x00}), true},
      {"log level 7 (Fatal)", ext(0x1FCA2106, {0x07}), true},
      {"config event 0x21", ext(0x1ECF6000, {0x21}), false},
      {"config event 0x20", ext(0x1ECF6000, {0x20}), true},
      {"parameter id 0", ext(0x1ECF6008, {0x00, 0x00, 0x01}), false},
      {"parameter id 0x44C1", ext(0x1ECF6008, {0xC1, 0x44, 0x01}), true},
      {"list32 parameter id 0xFFFF", ext(0x1ECF6132, {0xFF, 0xFF, 0, 0, 0, 0, 0}), false},
      {"weight selector 0", ext(0x1802F0FF, {0x00, 0, 0, 0, 0}), false},
      {"weight selector 13", ext(0x1802F0FF, {0x0D, 0, 0, 0, 0}), false},
      {"weight selector 15", ext(0x1802F0FF, {0x0F, 0, 0, 0, 0}), false},
      {"weight selector 12", ext(0x1802F0FF, {0x0C, 0, 0, 0, 0}), true},
      {"tare selector 14", ext(0x1801F0FF, {0x0E, 0, 0, 0, 0}), false},
      {"tare selector 1", ext(0x1801F0FF, {0x01, 0, 0, 0, 0}), true},
      {"process data selector 100", ext(0x0CCBFF41, {0, 0, 100, 0, 0, 0, 0, 0}), false},
      {"process data selector 241", ext(0x0CCBFF41, {0, 0, 241, 0, 0, 0, 0, 0}), true},
      {"config selector 3", ext(0x18EF41F5, {3, 0, 0, 0, 0, 0, 0, 0}), false},
      {"offset selector 17", ext(0x0CCBFFF5, {17, 0, 0, 0, 0, 0, 0, 0}), false},
      {"offset selector 20", ext(0x0CCBFFF5, {20, 0, 0, 0, 0, 0, 0, 0}), false},
  };
  for (const Case& c : cases) {
    auto m = Messages::try_from(c.frame);
    // Comparing has_value with the expectation tests both outcomes in one line, and the loop goes
    // on to the remaining cases after a mismatch.
    EXPECT_EQ(m.has_value(), c.valid) << c.what;
    // A bad selector is a bad signal, never InvalidMultiplexId.
    if (!m) {
      EXPECT_EQ(m.error().kind(), CanError::Kind::InvalidSignalValue) << c.what;
    }
  }
}

// ---- MCU records -----------------------------------------------------------------------------------------

TEST(CodecMcuRecords, LogFragment) {
  const auto info = decode_as<MessageKind::LogFragment>(ext(0x1FCA2106, {0x2C, 0x41, 0x42}));
  EXPECT_EQ(info.log_level, LogLevels::Info);
  EXPECT_EQ(info.log_id, 5);
  EXPECT_EQ(bytes_of(info.log_text.span()), (Bytes{0x41, 0x42}));

  // A single header byte is the shortest valid log frame. 0x07 gives level 7 and log id 0, and the
  // text comes out empty.
  const auto fatal = decode_as<MessageKind::LogFragment>(ext(0x1FCA2106, {0x07}));
  EXPECT_EQ(fatal.log_level, LogLevels::Fatal);
  EXPECT_EQ(fatal.log_id, 0);
  EXPECT_EQ(fatal.log_text.size(), 0U);

  const LogFragment out{.log_level = LogLevels::Info, .log_id = 5, .log_text = *Seq7::from(Bytes{0x41, 0x42})};
  const CanFrame frame = Messages::make<MessageKind::LogFragment>(out).encode();
  // The identifier and length are checked apart from the bytes, as bytes_of shows neither the
  // identifier nor whether it is extended.
  EXPECT_EQ(frame.id(), *CanId::extended(0x1FCA2106));
  EXPECT_EQ(frame.dlc(), 3);
  EXPECT_EQ(bytes_of(frame), (Bytes{0x2C, 0x41, 0x42}));
  // log_id is 5 bits: 33 keeps its low bits (1).
  EXPECT_EQ(encoded<MessageKind::LogFragment>({.log_level = LogLevels::Trace, .log_id = 33}), (Bytes{0x0A}));
}

TEST(CodecMcuRecords, ParameterMessages) {
  // Both fields go low byte first: id 0x44C1 becomes C1 44 and 0x3F800000 becomes 00 00 80 3F.
  EXPECT_EQ(
      encoded<MessageKind::Parameter32>({.param_id = MicrocontrollerParameterId::FoldAngle, .param_value = 0x3F800000}),
      (Bytes{0xC1, 0x44, 0x00, 0x00, 0x80, 0x3F}));
  // The list form has the same layout with the index appended after the value, which makes the
  // frame one byte longer.
  EXPECT_EQ(encoded<MessageKind::ParameterList32>(
                {.param_id = MicrocontrollerParameterId::FoldAngle, .param_value = 0x3F800000, .param_list_index = 2}),
            (Bytes{0xC1, 0x44, 0x00, 0x00, 0x80, 0x3F, 0x02}));
  EXPECT_EQ(
      encoded<MessageKind::Parameter8>({.param_id = MicrocontrollerParameterId::AutoControlsEnabled, .param_value = 1}),
      (Bytes{0xC9, 0x14, 0x01}));
  EXPECT_EQ(encoded<MessageKind::ParameterList8>(
                {.param_id = MicrocontrollerParameterId::LoadcellType, .param_value = 3, .param_list_index = 9}),
            (Bytes{0xC5, 0x86, 0x03, 0x09}));

  // The weight shared with the MCU: 1234.5 travels as its IEEE 754 pattern 0x449A5000.
  const float weight = 1234.5F;
  // Stops the test if the float's bit pattern is not the expected one, since the bytes further
  // down are worked out from it.
  ASSERT_EQ(std::bit_cast<std::uint32_t>(weight), 0x449A5000U);
  const auto frame = Messages::make<MessageKind::Parameter32>({.param_id = MicrocontrollerParameterId::WeightEma,
                                                               .param_value = std::bit_cast<std::uint32_t>(weight)})
                         .encode();
  EXPECT_EQ(frame.id(), *CanId::extended(0x1ECF6032));
  // WeightEma is 0xEC55, sent as 55 EC, followed by 0x449A5000 low byte first.
  EXPECT_EQ(bytes_of(frame), (Bytes{0x55, 0xEC, 0x00, 0x50, 0x9A, 0x44}));
  const auto back = decode_as<MessageKind::Parameter32>(frame);
  EXPECT_EQ(back.param_id, MicrocontrollerParameterId::WeightEma);
  // param_value is an integer that carries the float's bits. Converting it by value instead of
  // bit_cast would give a number above a billion.
  EXPECT_EQ(std::bit_cast<float>(back.param_value), 1234.5F);

  const auto p8 = decode_as<MessageKind::Parameter8>(ext(0x1ECF6008, {0xC1, 0x44, 0x07}));
  EXPECT_EQ(p8.param_id, MicrocontrollerParameterId::FoldAngle);
  EXPECT_EQ(p8.param_value, 7);
  // The counters come back from the MCU as Parameter32 with ids 1 to 4.
  const auto counter = decode_as<MessageKind::Parameter32>(ext(0x1ECF6032, {0x02, 0x00, 0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(counter.param_id, MicrocontrollerParameterId::TravelDistance);
  EXPECT_EQ(counter.param_value, 0x12345678U);
}

TEST(CodecMcuRecords, DiagnosticsIdentityAndTracing) {
  const auto stats = decode_as<MessageKind::DiagnosticStats>(ext(0x1ED1A657, {0x11, 0x22, 0xAA, 0xBB, 0xCC, 0xDD}));
  EXPECT_EQ(stats.id, 0x11);
  EXPECT_EQ(stats.key, 0x22);
  // These four bytes stay an array in wire order; they are not joined into a number.
  EXPECT_EQ(stats.value, (Bytes4{0xAA, 0xBB, 0xCC, 0xDD}));

  const auto snapshot = decode_as<MessageKind::DebugTracingSnapshot>(ext(0x1EDB678C, {0x05, 0x01, 0x02, 0x03}));
  EXPECT_EQ(snapshot.kind, 5);
  // The count takes the three bytes after the kind, low byte first, which makes it a 24-bit
  // number.
  EXPECT_EQ(snapshot.count, 0x030201U);

  const auto stamp = decode_as<MessageKind::DebugTracingTimestamp>(ext(0x1EDB6787, {1, 2, 3, 4, 5, 6, 7, 0x88}));
  // The high byte 0x88 sets bit 63, so the check also shows that the value is handled as unsigned
  // over its full 64 bits.
  EXPECT_EQ(stamp.timestamp, 0x8807060504030201ULL);

  const auto chip = decode_as<MessageKind::UniqueChipId>(ext(0x1E00001D, {1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(chip.id, (Bytes8{1, 2, 3, 4, 5, 6, 7, 8}));

  const auto version = decode_as<MessageKind::HardwareVersion>(ext(0x1E000056, {0xFE, 0xFF, 0x80}));
  // The first version is a signed 16-bit number, so FE FF is -2. The second is a signed byte, so
  // 0x80 is -128.
  EXPECT_EQ(version.controller_version, -2);
  EXPECT_EQ(version.expansion_version, -128);
  EXPECT_EQ(encoded<MessageKind::HardwareVersion>(version), (Bytes{0xFE, 0xFF, 0x80}));
}

TEST(CodecMcuRecords, TestModeAndChipTest) {
  // Seven-bit outputs: 0x80 keeps its low 7 bits, 0.
  TestModeOutput out{};
  // With 7-bit fields packed back to back, the bit that 0x80 sets would land in out2. The zero in
  // byte 0 below shows that it is cut off instead.
  out.out1 = 0x80;
  out.out9 = 0x7F;
  EXPECT_EQ(bytes_of(out.pack().span()), (Bytes{0, 0, 0, 0, 0, 0, 0, 0x7F}));
  out.out1 = 0x7F;
  out.out2 = 0x01;
  // out1 fills bits 0 to 6 and out2 starts at bit 7, so 0x7F and 1 share the first byte as 0xFF.
  // The ninth output starts at 8 * 7 = bit 56, in the last byte.
  EXPECT_EQ(bytes_of(out.pack().span()), (Bytes{0xFF, 0, 0, 0, 0, 0, 0, 0x7F}));
  const auto back = TestModeOutput::unpack(Bytes{0xFF, 0, 0, 0, 0, 0, 0, 0xFF});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->out1, 0x7F);
  EXPECT_EQ(back->out2, 1);
  EXPECT_EQ(back->out9, 0x7F);  // bit 63 is not part of out9

  const auto input = TestModeInput::unpack(Bytes(8, 0xFF));
  ASSERT_TRUE(input);
  // Six 9-bit inputs, whose largest value is 511, and four flags use 6 * 9 + 4 = 58 bits. Packing
  // all ones therefore fills seven bytes and leaves 0x03 in the eighth.
  for (auto ain : {input->ain1, input->ain2, input->ain3, input->ain4, input->ain5, input->ain6}) EXPECT_EQ(ain, 511);
  EXPECT_TRUE(input->din1 && input->din2 && input->din3 && input->din4);
  EXPECT_EQ(bytes_of(input->pack().span()), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03}));

  TestModeConfig config{.flags = 0x0ABCDEF, .mask = 0xFFFFFFF, .interval = 7};
  auto packed = config.pack();
  // The interval is sent as half its value with the fraction dropped: 7 becomes 3, which decodes
  // to 6 below. Odd values therefore do not survive a round trip.
  EXPECT_EQ(packed.bytes[7], 3);
  // flags and mask take 28 bits each, so they meet inside byte 3: its low half is the top of the
  // flags, 0, and its high half the bottom of the mask, 0xF.
  EXPECT_EQ(bytes_of(packed.span()), (Bytes{0xEF, 0xCD, 0xAB, 0xF0, 0xFF, 0xFF, 0xFF, 0x03}));
  const auto decoded = TestModeConfig::unpack(Bytes{0, 0, 0, 0, 0, 0, 0, 3});
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->interval, 6);
  config.interval = 0x200;
  // Half of 0x200 is 0x100, which needs 9 bits; the 8-bit field keeps the low ones, 0.
  EXPECT_EQ(config.pack().bytes[7], 0);
  EXPECT_EQ(TestModeConfig::unpack(Bytes(7, 0)).error().kind(), CanError::Kind::InvalidPayloadSize);

  const UniqueChipTest chip{.id = {9, 8, 7, 6, 5, 4, 3, 2}};
  EXPECT_EQ(bytes_of(chip.pack().span()), (Bytes{9, 8, 7, 6, 5, 4, 3, 2}));
  for (MessageKind k :
       {MessageKind::UniqueChipTestBegin, MessageKind::UniqueChipTestSalt, MessageKind::UniqueChipTestIsActive,
        MessageKind::UniqueChipTestMpuFlash, MessageKind::UniqueChipTestMcuFram, MessageKind::UniqueChipTestEnd}) {
    // The six messages have the same payload layout, so the identifier alone decides which kind
    // comes out.
    auto m = Messages::try_from(*CanFrame::make(message_id(k), chip.pack().span()));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind(), k);
  }
}

TEST(CodecMcuRecords, PtoStatesAndAlarms) {
  // State is bit 0 of the first byte. Bit 1 is set as well to show that decoding ignores it.
  const auto pto = decode_as<MessageKind::Pto>(ext(0x1E000D70, {0x03, 0x34, 0x12}));
  EXPECT_TRUE(pto.state);
  EXPECT_EQ(pto.speed, 0x1234);
  EXPECT_EQ(encoded<MessageKind::Pto>(pto), (Bytes{0x01, 0x34, 0x12}));  // bit 1 is not ours to send

  // The three state messages have neighbouring identifiers but separate records, so the same byte
  // position means something different in each of them.
  const auto states = decode_as<MessageKind::States>(ext(0x1E57A735, {1, 2, 3, 4, 5}));
  EXPECT_EQ(states.fold, 1);
  EXPECT_EQ(states.gate_supervisor, 5);
  const auto zellum = decode_as<MessageKind::StatesZellum>(ext(0x1E57A737, {1, 2, 3, 4, 5}));
  EXPECT_EQ(zellum.hitch_float, 2);
  EXPECT_EQ(zellum.tarp, 5);
  const auto korvalin = decode_as<MessageKind::StatesKorvalin>(ext(0x1E57A736, {7, 8, 9}));
  EXPECT_EQ(korvalin.hillside_assist, 9);

  EXPECT_TRUE(decode_as<MessageKind::AutoFoldFailed>(ext(0x1E414646, {0x01})).state);
  // 0xFE has all bits set but bit 0 and must read as false. Treating any nonzero byte as true
  // would get this wrong.
  EXPECT_FALSE(decode_as<MessageKind::AugerUnfolded>(ext(0x1C283E41, {0xFE})).state);
  EXPECT_TRUE(decode_as<MessageKind::VirtualControlDisconnect>(ext(0x1EDF4325, {0xFF})).alarm);
  // A message without fields encodes to an empty frame, and its identifier is all the receiver
  // gets.
  EXPECT_EQ(bytes_of(Messages::make<MessageKind::EmergencyGateShut>({}).encode()), Bytes{});
  EXPECT_EQ(Messages::make<MessageKind::EmergencyGateShut>({}).encode().id(), *CanId::extended(0x1E0000EE));
  EXPECT_EQ(Messages::try_from(ext(0x1E0000EF, {}))->kind(), MessageKind::AutoGateCloseForSpeedAlarm);

  const auto wheel = decode_as<MessageKind::WheelSpeed>(ext(0x1E000D71, {0x00, 0x00, 0x80, 0x3F, 0xFF}));
  // The speed is kept as an integer with the float's bits: 0x3F800000 is 1.0. The direction is a
  // signed byte, so 0xFF is -1.
  EXPECT_EQ(std::bit_cast<float>(wheel.speed), 1.0F);
  EXPECT_EQ(wheel.direction, -1);
  const auto sensors = decode_as<MessageKind::SysSensors>(ext(0x1E5E2508, {0, 0, 0x20, 0x42, 0, 0, 0x40, 0x41}));
  // The bytes read low first as 0x42200000 and 0x41400000, the patterns of 40.0 and 12.0.
  EXPECT_EQ(std::bit_cast<float>(sensors.temperature), 40.0F);
  EXPECT_EQ(std::bit_cast<float>(sensors.voltage), 12.0F);
}

TEST(CodecMcuRecords, AngleSensorsShareOneCoding) {
  const MessageKind kinds[] = {MessageKind::AngleSensorFold,
                               MessageKind::AngleSensorGate1,
                               MessageKind::AngleSensorGate2,
                               MessageKind::AngleSensorPivot,
                               MessageKind::AngleSensorSpoutRotate,
                               MessageKind::AngleSensorHillsideFrontLeft,
                               MessageKind::AngleSensorHillsideFrontRight,
                               MessageKind::AngleSensorHillsideRearLeft,
                               MessageKind::AngleSensorHillsideRearRight,
                               MessageKind::TiltSensorHillsideAssist};
  for (MessageKind k : kinds) {
    const CanId id = message_id(k);
    // FF 7F sets bits 0 to 14, the largest voltage, and leaves bit 15, the error flag, clear. The
    // frame 00 80 further down does the opposite.
    auto volts = Messages::try_from(*CanFrame::make(id, Bytes{0xFF, 0x7F, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(volts) << message_name(k);
    EXPECT_EQ(volts->kind(), k);
    // The message name comes first and the record name second. The tilt sensor shares the layout
    // but has a record type of its own, hence the special case in the expected text.
    EXPECT_EQ(volts->debug(),
              std::string(message_name(k)) + "(" +
                  (k == MessageKind::TiltSensorHillsideAssist ? "TiltSensorHillsideAssist" : "AngleSensor") +
                  " { voltage: 32767, error: false, absolute_angle: 0.0, position: 0.0 })");
    auto error = Messages::try_from(*CanFrame::make(id, Bytes{0x00, 0x80, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(error);
    EXPECT_NE(error->debug().find("voltage: 0, error: true, absolute_angle: 0.0, position: 0.0"), std::string::npos)
        << error->debug();
  }

  // Position 100.0 percent is raw 0x7FFFE (bits 36 to 55).
  const AngleSensor full{.position = 100.0F};
  // 100 divided by the factor 0.0001907353 is about 524286.8, and the fraction is dropped: 524286
  // is 0x7FFFE. The field starts in the upper half of byte 4, hence E0 FF 7F.
  EXPECT_EQ(bytes_of(full.pack().span()), (Bytes{0, 0, 0, 0, 0xE0, 0xFF, 0x7F}));
  // Raw 0x80000 is the most negative 20-bit value.
  const auto lowest = AngleSensor::unpack(Bytes{0, 0, 0, 0, 0, 0, 0x80});
  ASSERT_TRUE(lowest);
  EXPECT_NEAR(lowest->position, -100.00023, 1e-4);
  // The raw value is -2^19 = -524288. The comparison is exact, with the factor given by its bits,
  // so a factor with a different last digit would fail.
  EXPECT_EQ(lowest->position, -524288.0F * std::bit_cast<float>(0x3948001EU));
  // Absolute angle raw 0xFFFFF (bits 16 to 35).
  const auto widest = AngleSensor::unpack(Bytes{0, 0, 0xFF, 0xFF, 0x0F, 0, 0});
  ASSERT_TRUE(widest);
  EXPECT_NEAR(widest->absolute_angle, 360.00003, 1e-4);
  // This field is unsigned: 20 set bits are 1048575 and not -1, which gives about 360 degrees.
  EXPECT_EQ(widest->absolute_angle, 1048575.0F * std::bit_cast<float>(0x39B4000CU));
  // The voltage is 15 bits: its top bit is dropped, and does not leak into `error`.
  const AngleSensor volts{.voltage = 0x8005};
  EXPECT_EQ(bytes_of(volts.pack().span()), (Bytes{0x05, 0x00, 0, 0, 0, 0, 0}));
  // Past +100 percent the 20-bit field wraps to a negative raw value.
  const AngleSensor over{.position = 100.1F};
  const auto wrapped = AngleSensor::unpack(over.pack().span());
  ASSERT_TRUE(wrapped);
  EXPECT_LT(wrapped->position, 0.0F);
  EXPECT_EQ(AngleSensor::unpack(Bytes(8, 0)).error().kind(), CanError::Kind::InvalidPayloadSize);
}

TEST(CodecMcuRecords, JoystickStateAndVirtualJoystick) {
  // The type is the top 3 bits of byte 1, so 0xE0 gives 7 with the timeout bit just below it
  // clear.
  const auto type = decode_as<MessageKind::JoystickState>(ext(0x1EA24A53, {0, 0xE0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(type.js_type, 7);
  EXPECT_FALSE(type.js_timeout);
  // The axes are signed 16-bit numbers in bytes 2 to 5, tested at both ends of the range: 00 80 is
  // -32768 and FF 7F is 32767.
  const auto axis = decode_as<MessageKind::JoystickState>(ext(0x1EA24A53, {0, 0, 0x00, 0x80, 0xFF, 0x7F, 0, 0x80}));
  EXPECT_EQ(axis.x_axis_cmd, -32768);
  EXPECT_EQ(axis.y_axis_cmd, 32767);
  EXPECT_TRUE(axis.button_hsa_tilt_right);  // bit 63
  EXPECT_FALSE(axis.button_hsa_tilt_left);
  // In byte 6, 0x0F fills the 3-bit bus number and also the flag that follows it at bit 51.
  const auto buttons = decode_as<MessageKind::JoystickState>(ext(0x1EA24A53, {0x01, 0x10, 0, 0, 0, 0, 0x0F, 0}));
  EXPECT_TRUE(buttons.button_a_press);
  EXPECT_TRUE(buttons.js_timeout);  // bit 12
  EXPECT_EQ(buttons.js_bus, 7);     // bits 48 to 50
  EXPECT_TRUE(buttons.physical_online);

  JoystickVirtual command{};
  command.fold_press = true;
  command.hitch_float = true;
  command.spout_rotate = -2;
  command.hsa_lower_right = true;
  // The three flags appear as single bits 0, 15 and 53, and -2 appears as FE FF in bytes 2 and 3.
  // The remaining bits stay zero, so no flag spills into a neighbour.
  EXPECT_EQ(encoded<MessageKind::JoystickVirtual>(command), (Bytes{0x01, 0x80, 0xFE, 0xFF, 0, 0, 0x20}));
}

// ---- bus device records ----------------------------------------------------------------------------------

TEST(CodecBusRecords, JoystickAxesAreScaledAndSaturated) {
  struct Case {
    float axis;
    std::uint16_t raw;
  };
  // The raw value is (axis + 1) / 0.0004884 with the fraction dropped: 0.0 gives 2047.5, sent as
  // 2047, and 1.0 gives 4095. 32.0 would need about 67567 counts, so it stops at 65535; values
  // below -1 stop at 0, and NaN is sent as 0.
  const Case cases[] = {
      {0.0F, 2047},   {-1.0F, 0},         {1.0F, 4095},
      {32.0F, 65535}, {1000.0F, 65535},   {std::numeric_limits<float>::infinity(), 65535},
      {-2.0F, 0},     {std::nanf(""), 0},
  };
  for (const Case& c : cases) {
    // The same value goes into both axes, so one case checks both positions in the frame.
    const Joystick js{.x_axis_pos = c.axis, .y_axis_pos = c.axis};
    const auto bytes = encoded<MessageKind::Joystick>(js);
    ASSERT_EQ(bytes.size(), 8U);
    EXPECT_EQ(bytes[0] | (bytes[1] << 8), c.raw) << c.axis;
    EXPECT_EQ(bytes[2] | (bytes[3] << 8), c.raw) << c.axis;
  }
  // The default payload is a centred stick, which is raw 2047 = 0x07FF on both axes and not a
  // frame of zeros.
  EXPECT_EQ(encoded<MessageKind::Joystick>({}), (Bytes{0xFF, 0x07, 0xFF, 0x07, 0, 0, 0, 0}));

  const auto top = decode_as<MessageKind::Joystick>(ext(0x00EF0010, {0xFF, 0x0F, 0xFF, 0xFF, 0, 0, 0, 0}));
  // 0x0FFF is 4095 * 0.0004884 - 1 = 0.999998. The field is 16 bits wide, so 0xFFFF decodes to
  // about 31.0, well outside the usual range of the stick.
  EXPECT_NEAR(top.x_axis_pos, 0.999998, 1e-6);
  EXPECT_NEAR(top.y_axis_pos, 31.0073, 1e-4);
  EXPECT_EQ(decode_as<MessageKind::Joystick>(ext(0x00EF0010, Bytes(8, 0))).x_axis_pos, -1.0F);

  // Buttons: a e b f c at bits 40 to 44, d at 46 (45 unused), centres at 48 and 49.
  const auto pressed = decode_as<MessageKind::Joystick>(ext(0x00EF0010, {0, 0, 0, 0, 0, 0x20, 0x03, 0}));
  EXPECT_FALSE(pressed.button_a_state || pressed.button_c_state || pressed.button_d_state);
  EXPECT_TRUE(pressed.x_axis_at_center_state && pressed.y_axis_at_center_state);
  const Joystick d{.button_e_state = true, .button_d_state = true};
  const auto bytes = encoded<MessageKind::Joystick>(d);
  // Button e is bit 41 and d is bit 46, so they are bits 1 and 6 of byte 5: 0x02 + 0x40.
  EXPECT_EQ(bytes[5], 0x42);
}

TEST(CodecBusRecords, CanOpenLoadcells) {
  const Bytes sdo{0x40, 0x01, 0x60, 0x00, 0xF6, 0xFF, 0xFF, 0xFF};
  const auto cell = CanOpenLoadcell::unpack(sdo);
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->read_write, 0x40);
  EXPECT_EQ(cell->index, 0x6001);
  EXPECT_EQ(cell->sub_index, 0);
  // The last four bytes are a signed number in steps of 0.1: 0xFFFFFFF6 is -10, hence -1.0.
  EXPECT_EQ(cell->data, -1.0F);
  EXPECT_EQ(bytes_of(cell->pack().span()), sdo);
  for (std::uint32_t node = 1; node <= 12; ++node) {
    auto m = Messages::try_from(std_id(0x580 + node, sdo));
    ASSERT_TRUE(m);
    // Relies on the twelve kinds being declared in node order without gaps, so that node n is the
    // first kind plus n - 1.
    EXPECT_EQ(static_cast<std::size_t>(m->kind()), static_cast<std::size_t>(MessageKind::CanOpenLoadcell1) + node - 1);
  }
}

TEST(CodecBusRecords, TolvanModules) {
  const auto minus_one =
      decode_as<MessageKind::Tolvan1loadcell1>(ext(0x18FF81B5, {0xFE, 0xFF, 0xFF, 0xFF, 0x40, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(minus_one.excitation_voltage, -2);
  EXPECT_EQ(minus_one.gain, 0x40);
  EXPECT_EQ(minus_one.reading, -1);
  // The reading is a signed 24-bit number in the last three bytes. 0x800000 is its lowest value,
  // -8388608, and has to be extended to the wider integer of the record.
  const auto lowest = TolvanLoadcell::unpack(Bytes{0, 0, 0, 0, 0, 0x00, 0x00, 0x80});
  ASSERT_TRUE(lowest);
  EXPECT_EQ(lowest->reading, -8388608);
  // Encoding is checked at both ends of the range, with the first five bytes zero, which shows
  // that the sign does not spill below or outside the field.
  EXPECT_EQ(bytes_of(TolvanLoadcell{.reading = -8388608}.pack().span()), (Bytes{0, 0, 0, 0, 0, 0, 0, 0x80}));
  EXPECT_EQ(bytes_of(TolvanLoadcell{.reading = 0x7FFFFF}.pack().span()), (Bytes{0, 0, 0, 0, 0, 0xFF, 0xFF, 0x7F}));

  // 0x85 sets bits 0, 2 and 7, which are modules 1, 3 and 8; bit n belongs to module n + 1.
  const auto online = decode_as<MessageKind::TolvansOnline>(ext(0x597, {0x85}));
  EXPECT_TRUE(online.tolvan1status);
  EXPECT_FALSE(online.tolvan2status);
  EXPECT_TRUE(online.tolvan3status);
  EXPECT_TRUE(online.tolvan8status);
  EXPECT_EQ(encoded<MessageKind::ReaddressTolvan>({.tolvan = 2}), (Bytes{0x02}));
}

TEST(CodecBusRecords, J1939LoadcellsAndDisplay) {
  // The request is a 24-bit number sent low byte first, so the zero at its top comes last.
  EXPECT_EQ(encoded<MessageKind::J1939loadcellRequest>({.data = 0x00FF23}), (Bytes{0x23, 0xFF, 0x00}));
  EXPECT_EQ(encoded<MessageKind::J1939setAddr>({.dest_addr = 0x81, .new_addr = 0x05}),
            (Bytes{0x81, 0x05, 0x00, 0x00, 0x00}));
  EXPECT_EQ(encoded<MessageKind::J1939reset>({.dest_addr = 0xFF}), (Bytes{0xFF}));
  // One address byte comes first, then the float's bits low byte first, the same 0x449A5000 as in
  // the parameter test.
  const auto weight = decode_as<MessageKind::J1939weightResponse>(ext(0x18FF6000, {0x83, 0x00, 0x50, 0x9A, 0x44}));
  EXPECT_EQ(weight.source_address, 0x83);
  EXPECT_EQ(std::bit_cast<float>(weight.weight), 1234.5F);
  const auto serial = decode_as<MessageKind::J1939snresponse>(ext(0x18FF2300, {0x84, 0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(serial.serial_number, 0x12345678U);

  // The fields have mixed widths: the length 0x0123 goes out as 23 01 and the 24-bit pgn as 03 FE
  // 00, so a wrong width would shift the bytes after it.
  const DigitalDisplayBamHeader header{
      .od_dummy = 0x20, .message_length = 0x0123, .packets = 3, .reserved = 0xFF, .pgn = 0x00FE03};
  EXPECT_EQ(encoded<MessageKind::DigitalDisplayBamHeader>(header),
            (Bytes{0x20, 0x23, 0x01, 0x03, 0xFF, 0x03, 0xFE, 0x00}));
  const DigitalDisplayBamData data{.sequence_number = 1, .data = 0x0102030405060708ULL};
  // 56 bits: the top byte of the value is dropped.
  EXPECT_EQ(encoded<MessageKind::DigitalDisplayBamData>(data), (Bytes{0x01, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02}));
  const BroadcastWeightMovingAvg avg{.weight = 0x449A5000, .unit = 1, .display_type = 2, .reserved = 0xFFFF};
  EXPECT_EQ(encoded<MessageKind::BroadcastWeightMovingAvg>(avg), (Bytes{0x00, 0x50, 0x9A, 0x44, 1, 2, 0xFF, 0xFF}));
}

TEST(CodecBusRecords, LoadcellWeightAndTareBroadcast) {
  // The selector takes the low 4 bits and the weight the next 32, in steps of 0.1. 1234.5 is 12345
  // = 0x3039, so the number sent is 0x30391, as bytes 91 03 03.
  const auto first = *loadcell_weight_for_cell(1, 1234.5F);
  EXPECT_EQ(first.loadcell_weight_multiplexor, LoadcellWeightMultiplexor::_1);
  EXPECT_EQ(first.loadcell_weight1, 1234.5F);
  const CanFrame frame = Messages::make<MessageKind::LoadcellWeight>(first).encode();
  EXPECT_EQ(frame.id(), *CanId::extended(0x1802F0FF));
  EXPECT_EQ(frame.dlc(), 5);
  EXPECT_EQ(bytes_of(frame), (Bytes{0x91, 0x03, 0x03, 0x00, 0x00}));
  const auto back = decode_as<MessageKind::LoadcellWeight>(frame);
  EXPECT_EQ(back.loadcell_weight_multiplexor, LoadcellWeightMultiplexor::_1);
  EXPECT_EQ(back.loadcell_weight1, 1234.5F);
  EXPECT_EQ(selected_weight(back), 1234.5F);

  // -1.0 is -10 steps, 0xFFFFFFF6 in 32 bits. Shifted up by 4 with selector 12 it is 0xFFFFFFF6C,
  // so the upper half of the last byte stays clear: 0F.
  const LoadcellWeight twelfth{.loadcell_weight_multiplexor = LoadcellWeightMultiplexor::_12,
                               .loadcell_weight12 = -1.0F};
  EXPECT_EQ(encoded<MessageKind::LoadcellWeight>(twelfth), (Bytes{0x6C, 0xFF, 0xFF, 0xFF, 0x0F}));
  EXPECT_EQ(decode_as<MessageKind::LoadcellWeight>(ext(0x1802F0FF, {0x6C, 0xFF, 0xFF, 0xFF, 0x0F})).loadcell_weight12,
            -1.0F);

  // Only the selected value is sent; the others do not leak into the frame.
  LoadcellWeight noisy = twelfth;
  noisy.loadcell_weight1 = 5.0F;
  EXPECT_EQ(encoded<MessageKind::LoadcellWeight>(noisy), (Bytes{0x6C, 0xFF, 0xFF, 0xFF, 0x0F}));
  // The text follows the same rule as the frame and leaves out the values that are not selected,
  // even if they hold something.
  EXPECT_EQ(debug(noisy), "LoadcellWeight { loadcell_weight_multiplexor: _12, loadcell_weight12: -1.0 }");

  // The tare message uses the same coding as the weight, so the same cell and value give the same
  // bytes. The identifier tells them apart.
  const auto tare = *loadcell_tare_for_cell(12, -1.0F);
  EXPECT_EQ(encoded<MessageKind::LoadcellTarePoint>(tare), (Bytes{0x6C, 0xFF, 0xFF, 0xFF, 0x0F}));
  EXPECT_EQ(selected_tare(tare), -1.0F);
  for (unsigned cell = 1; cell <= 12; ++cell) {
    const auto w = loadcell_weight_for_cell(cell, 10.0F);
    ASSERT_TRUE(w);
    // 10.0 is 100 steps, 0x64. Above the 4-bit selector that is 0x640, so the cell number is all
    // that changes in the first byte.
    EXPECT_EQ(encoded<MessageKind::LoadcellWeight>(*w), (Bytes{static_cast<std::uint8_t>(0x40 | cell), 0x06, 0, 0, 0}));
  }
  // Cell numbers run from 1 to 12. The helpers answer anything else with an empty result, which
  // callers have to check before using it, as they do not fall back to another cell.
  EXPECT_FALSE(loadcell_weight_for_cell(0, 1.0F));
  EXPECT_FALSE(loadcell_weight_for_cell(13, 1.0F));
  // The cast makes a selector that has no enumerator. No weight belongs to it, so the result is
  // empty and not 0.0.
  EXPECT_FALSE(
      selected_weight(LoadcellWeight{.loadcell_weight_multiplexor = static_cast<LoadcellWeightMultiplexor>(0)}));
}

TEST(CodecBusRecords, MoistureSensor) {
  // The selector is byte 2 and the value starts at byte 4. Selector 141 picks a one-byte value, so
  // the 0xFF in byte 5 does not enter it.
  const auto work = decode_as<MessageKind::FarmTrxProcessData>(ext(0x0CCBFF41, {0, 0, 141, 0, 0x03, 0xFF, 0, 0}));
  EXPECT_EQ(work.farm_trxmultiplexor, FarmTrxProcessDataMultiplexor::_141);
  EXPECT_EQ(work.actual_work_state, 3);
  EXPECT_EQ(work.moisture, 0U);  // not selected
  // The 9s lie in bytes outside the selector and the value, and must have no effect. The value
  // itself is signed here.
  const auto temp = decode_as<MessageKind::FarmTrxProcessData>(ext(0x0CCBFF41, {9, 9, 241, 9, 0xFE, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(temp.temperature, -2);
  const auto moist = decode_as<MessageKind::FarmTrxProcessData>(ext(0x0CCBFF41, {0, 0, 99, 0, 0x10, 0x27, 0, 0}));
  // 10 27 is 0x2710, or 10000. The debug text again shows the selected value alone.
  EXPECT_EQ(moist.moisture, 10000U);
  EXPECT_EQ(debug(moist), "FarmTrxProcessData { farm_trxmultiplexor: _99, moisture: 10000 }");

  // Selector 19 is 0x13 and sends set_offset in byte 4.
  EXPECT_EQ(encoded<MessageKind::FarmTrxMoistureOffset>(
                {.offset_multiplexor = OffsetMultiplexor::_19, .set_offset = 5, .ddi = 0}),
            (Bytes{0x13, 0, 0, 0, 0x05, 0, 0, 0}));
  // With selector 18 the 99 in set_offset is not selected and must not reach the frame. The ddi
  // value 224 = 0xE0 is sent with either selector.
  EXPECT_EQ(encoded<MessageKind::FarmTrxMoistureOffset>(
                {.offset_multiplexor = OffsetMultiplexor::_18, .request_offset = 0, .set_offset = 99, .ddi = 224}),
            (Bytes{0x12, 0, 0, 0xE0, 0, 0, 0, 0}));
  // The two calls use the same byte, byte 2, for different settings, so a receiver has to look at
  // the selector before reading it.
  EXPECT_EQ(encoded<MessageKind::FarmTrxVeskDefined>(
                {.farm_trx_config_multiplexor = FarmTrxConfigMultiplexor::_2, .set_crop_type = 7}),
            (Bytes{0x02, 0, 0x07, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encoded<MessageKind::FarmTrxVeskDefined>(
                {.farm_trx_config_multiplexor = FarmTrxConfigMultiplexor::_1, .enable_can_termination = 1}),
            (Bytes{0x01, 0, 0x01, 0, 0, 0, 0, 0}));
  // Selector 0 is a defined code here and selects a frame of zeros, while the load cell messages
  // reject 0.
  EXPECT_EQ(encoded<MessageKind::FarmTrxVeskDefined>({.farm_trx_config_multiplexor = FarmTrxConfigMultiplexor::_0}),
            (Bytes(8, 0)));
  const auto response = decode_as<MessageKind::FarmTrxOffsetResponse>(ext(0x0CCBF541, {1, 2, 3, 4, 0x2A, 0, 0, 0}));
  // The response is the number in the last four bytes; the first four hold other values, which do
  // not enter it.
  EXPECT_EQ(response.response, 42U);
}

// ---- the typed API and debug texts -------------------------------------------------------------------

TEST(CodecApi, MatchingAVariant) {
  const Messages m = Messages::make<MessageKind::AngleSensorPivot>(AngleSensor{.voltage = 12});
  EXPECT_TRUE(m.is<MessageKind::AngleSensorPivot>());
  EXPECT_EQ(m.name(), "AngleSensorPivot");
  ASSERT_NE(m.get_if<MessageKind::AngleSensorPivot>(), nullptr);
  EXPECT_EQ(m.get_if<MessageKind::AngleSensorPivot>()->voltage, 12);
  EXPECT_EQ(m.get_if<MessageKind::AngleSensorFold>(), nullptr);  // same record, other message
  EXPECT_EQ(m.record_id(), RecordId::AngleSensor);
  // Equality covers the kind and the payload: another voltage makes two messages differ, and so
  // does another kind with an equal payload, as the last line shows.
  EXPECT_EQ(m, Messages::make<MessageKind::AngleSensorPivot>(AngleSensor{.voltage = 12}));
  EXPECT_NE(m, Messages::make<MessageKind::AngleSensorPivot>(AngleSensor{.voltage = 13}));
  // A route's predicate: the kind, and for the counters the parameter id inside Parameter32.
  const Messages counter = Messages::make<MessageKind::Parameter32>(
      {.param_id = MicrocontrollerParameterId::TravelUptime, .param_value = 9});
  // get_if returns a pointer to the payload, or null for another kind. It is checked before use,
  // and one call replaces a separate test of the kind.
  const auto* p32 = counter.get_if<MessageKind::Parameter32>();
  ASSERT_NE(p32, nullptr);
  EXPECT_EQ(p32->param_id, MicrocontrollerParameterId::TravelUptime);
  EXPECT_EQ(counter.get_if<MessageKind::Parameter8>(), nullptr);
  // Copies are plain values.
  Messages copy;
  // A default-constructed message is the variant with index 0, not an empty state, so there is no
  // special case to test for.
  EXPECT_EQ(copy.kind(), MessageKind::Joystick);
  copy = counter;
  EXPECT_EQ(copy, counter);
  EXPECT_NE(m, Messages::make<MessageKind::AngleSensorFold>(AngleSensor{.voltage = 12}));
}

TEST(CodecApi, DebugTexts) {
  // The outer name is the message and the inner one is the record. Here they are the same word.
  EXPECT_EQ(Messages::make<MessageKind::Pto>({.state = true, .speed = 412}).debug(),
            "Pto(Pto { state: true, speed: 412 })");
  // A record without fields prints its name alone, without braces.
  EXPECT_EQ(Messages::make<MessageKind::ResetInitiated>({}).debug(), "ResetInitiated(ResetInitiated)");
  const auto log = Messages::try_from(ext(0x1FCA2106, {0x2C, 0x41, 0x42}));
  ASSERT_TRUE(log);
  // Sequence bytes print as decimal numbers and not as characters, so text that is not printable
  // stays readable: 0x41 is 65.
  EXPECT_EQ(log->debug(), "LogFragment(LogFragment { log_level: Info, log_id: 5, log_text: [65, 66] })");
  // The formatter and debug() must give the same text, so callers may use either in logs.
  EXPECT_EQ(fmt::format("{}", *log), log->debug());
  EXPECT_EQ(
      Messages::make<MessageKind::Parameter8>({.param_id = MicrocontrollerParameterId::FoldAngle, .param_value = 1})
          .debug(),
      "Parameter8(Parameter8 { param_id: FoldAngle, param_value: 1 })");
  EXPECT_EQ(debug(DiagnosticStats{.id = 1, .key = 2, .value = {170, 187, 204, 221}}),
            "DiagnosticStats { id: 1, key: 2, value: [170, 187, 204, 221] }");
  EXPECT_EQ(debug(HardwareVersion{.controller_version = -3, .expansion_version = 4}),
            "HardwareVersion { controller_version: -3, expansion_version: 4 }");
  EXPECT_EQ(fmt::format("{}", LogLevels::Warn), "Warn");
  // Code 1 has no enumerator. It prints as the type with the number, so an undefined value can
  // still be logged.
  EXPECT_EQ(fmt::format("{}", static_cast<LogLevels>(1)), "LogLevels(1)");
  EXPECT_EQ(fmt::format("{}", FarmTrxProcessDataMultiplexor::_241), "_241");
  // A bare record can be formatted too; it has no outer message name, as the record does not know
  // which message carries it.
  EXPECT_EQ(fmt::format("{}", CanOpenLoadcell{.data = 0.5F}),
            "CanOpenLoadcell { read_write: 0, index: 0, sub_index: 0, data: 0.5 }");
}

}  // namespace
