// Decode and encode of typical machine-link frames. The link carries up to 5,000 frames a second in
// each direction, so one decode or encode should stay well under a microsecond.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "rigbridge/can_messages/messages.hpp"

namespace {

using namespace vardel::rigbridge::can_messages;
using vardel::utils::CanFrame;
using vardel::utils::CanId;

// The result of make is dereferenced unchecked, so the identifier and byte count must be ones it
// accepts; the cases below pass fixed frames, built before timing starts.
CanFrame frame(CanId id, std::span<const std::uint8_t> bytes) { return *CanFrame::make(id, bytes); }

// The caller builds the frame once and passes it by reference, so the loop times try_from alone.
// DoNotOptimize keeps the compiler from dropping a decode whose result nobody reads.
void decode_frame(benchmark::State& state, const CanFrame& f) {
  for (auto _ : state) {
    auto m = Messages::try_from(f);
    benchmark::DoNotOptimize(m);
  }
}

void BM_DecodeAngleSensor(benchmark::State& state) {
  const std::array<std::uint8_t, 7> bytes{0x34, 0x12, 0xFF, 0xFF, 0x0F, 0x00, 0x40};
  decode_frame(state, frame(*CanId::extended(0x1EA26F1D), bytes));
}
BENCHMARK(BM_DecodeAngleSensor);

void BM_DecodeJoystickState(benchmark::State& state) {
  // 30 fields: the widest record.
  const std::array<std::uint8_t, 8> bytes{0x55, 0xE5, 0x00, 0x80, 0xFF, 0x7F, 0x0F, 0xF0};
  decode_frame(state, frame(*CanId::extended(0x1EA24A53), bytes));
}
BENCHMARK(BM_DecodeJoystickState);

void BM_DecodeCanOpenLoadcell(benchmark::State& state) {
  const std::array<std::uint8_t, 8> bytes{0x40, 0x01, 0x60, 0x00, 0xF6, 0xFF, 0xFF, 0xFF};
  // 0x583 fits the 11 bits of a standard identifier (at most 0x7FF); the other decode cases use
  // 29-bit extended ones.
  decode_frame(state, frame(*CanId::standard(0x583), bytes));
}
BENCHMARK(BM_DecodeCanOpenLoadcell);

void BM_DecodeParameter32(benchmark::State& state) {
  const std::array<std::uint8_t, 6> bytes{0x02, 0x00, 0x78, 0x56, 0x34, 0x12};
  decode_frame(state, frame(*CanId::extended(0x1ECF6032), bytes));
}
BENCHMARK(BM_DecodeParameter32);

void BM_DecodeUnknownIdentifier(benchmark::State& state) {
  const std::array<std::uint8_t, 8> bytes{};
  // The result is not inspected here or in the other decode cases, so a decode that ends in an
  // error is timed like any other.
  decode_frame(state, frame(*CanId::extended(0x18FF0001), bytes));
}
BENCHMARK(BM_DecodeUnknownIdentifier);

void BM_EncodeParameter32(benchmark::State& state) {
  // Built once outside the loop and const, so each pass encodes the same message and construction
  // is not timed.
  const Messages m = Messages::make<MessageKind::Parameter32>(
      {.param_id = MicrocontrollerParameterId::WeightEma, .param_value = 0x449A5000});
  for (auto _ : state) {
    auto f = m.encode();
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_EncodeParameter32);

void BM_EncodeLoadcellWeight(benchmark::State& state) {
  // The helper's result is dereferenced unchecked too: the cell number must be one it accepts.
  const Messages m = Messages::make<MessageKind::LoadcellWeight>(*loadcell_weight_for_cell(7, 1234.5F));
  for (auto _ : state) {
    auto f = m.encode();
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_EncodeLoadcellWeight);

void BM_EncodeJoystickVirtual(benchmark::State& state) {
  // The braces initialise every field, so those not set below have defined values when encoded.
  JoystickVirtual command{};
  command.fold_press = true;
  command.spout_rotate = -120;
  const Messages m = Messages::make<MessageKind::JoystickVirtual>(command);
  for (auto _ : state) {
    auto f = m.encode();
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_EncodeJoystickVirtual);

}  // namespace

BENCHMARK_MAIN();
