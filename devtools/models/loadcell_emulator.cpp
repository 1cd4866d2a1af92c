/*
 * Simulates banks of load cells that emit readings on a fixed period and react to some requests.
 * LoadcellBank::poll() does the pacing for the three families: it sends the queued replies, then,
 * when a period is due, asks the family's reading() for a frame per speaking cell and calls
 * on_period(). The J1939 family fills that queue from receive(), while the Tolvan family only logs
 * requests there. One mutex guards the cells, the queue and the families' own state; reading() and
 * on_period() run with it held and must not lock it again.
 */
#include "devtools/models/loadcell_emulator.hpp"

#include <bit>
#include <cmath>
#include <utility>

#include "rigbridge/can_messages/messages.hpp"

namespace vardel::devtools::models {

namespace cm = rigbridge::can_messages;
using K = cm::MessageKind;

namespace {

constexpr std::uint8_t kJ1939Channel = 2;
constexpr std::uint32_t kSerialNumberRequest = 0xFF23;
constexpr std::uint32_t kAddressAccepted = 0xCCCCCC;

mcu_comm::ChannelFrame on(std::uint8_t channel, const cm::Messages& message) {
  return mcu_comm::ChannelFrame{.frame = message.encode(), .channel = channel};
}

// Kind is named by the caller, which fixes the record type and allows a braced list of fields as
// the argument.
template <K Kind>
cm::Messages with_record(const cm::RecordOf<Kind>& record) {
  return cm::Messages::make<Kind>(record);
}

}  // namespace

// ---- LoadcellBank ----------------------------------------------------------------------------------

LoadcellBank::LoadcellBank(std::size_t cells, std::uint8_t channel, Clock::duration period)
    : cells_(cells), channel_(channel), period_(period) {
  // Gives every cell a callable function from the start, as poll() calls it without checking for
  // an empty one.
  for (auto& cell : cells_) cell.weight = [](double) { return 0.0F; };
}

void LoadcellBank::set_weight(std::size_t cell, WeightFunction weight) {
  std::lock_guard lock(mutex_);
  // An index past the last cell is ignored.
  if (cell < cells_.size()) cells_[cell].weight = std::move(weight);
}
void LoadcellBank::set_weight(std::size_t cell, float weight) {
  // The other overload takes the lock. Taking it here as well would lock a non-recursive mutex
  // twice.
  set_weight(cell, [weight](double) { return weight; });
}
void LoadcellBank::set_silent(std::size_t cell, bool silent) {
  std::lock_guard lock(mutex_);
  if (cell < cells_.size()) cells_[cell].silent = silent;
}
void LoadcellBank::set_all_silent(bool silent) {
  std::lock_guard lock(mutex_);
  for (auto& cell : cells_) cell.silent = silent;
}
void LoadcellBank::set_silence(std::function<bool(double)> silent) {
  std::lock_guard lock(mutex_);
  silence_ = std::move(silent);
}
std::size_t LoadcellBank::cells() const {
  std::lock_guard lock(mutex_);
  return cells_.size();
}

void LoadcellBank::poll(Clock::time_point now, std::vector<mcu_comm::ChannelFrame>& out) {
  std::lock_guard lock(mutex_);
  // Replies go first and ahead of the pacing and silence checks, so they leave at the next poll
  // even between periods or while the bank's silence function holds.
  out.insert(out.end(), pending_.begin(), pending_.end());
  pending_.clear();
  // The first poll sets time zero for the weight and silence functions, and makes the first
  // readings due at once.
  if (!start_) {
    start_ = now;
    next_ = now;
  }
  if (now < *next_) return;
  *next_ += period_;
  // With a period of 50 ms and readings due at 100, a poll at 120 leaves the next due at 150, so
  // small delays do not add up. A poll at 400 finds 150 already past and sets 450.
  if (*next_ <= now) next_ = now + period_;  // a stalled link does not bring a burst
  const double seconds = std::chrono::duration<double>(now - *start_).count();
  // The schedule has already moved on, so a silent period is skipped, not postponed.
  if (silence_ && silence_(seconds)) return;
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    if (cells_[i].silent) continue;
    // The weight function runs under the lock, so it must not call this bank's setters or cells().
    if (auto frame = reading(i, cells_[i].weight(seconds))) out.push_back(*frame);
  }
  on_period(out);
}

// ---- CANopen -----------------------------------------------------------------------------------------

CanOpenLoadcellEmulator::CanOpenLoadcellEmulator(std::size_t nodes, std::uint8_t channel, Clock::duration period)
    : LoadcellBank(std::min<std::size_t>(nodes, 12), channel, period) {}

// The constructor caps the nodes at twelve, so the index always has an entry in kKinds.
std::optional<mcu_comm::ChannelFrame> CanOpenLoadcellEmulator::reading(std::size_t index, float weight) {
  cm::CanOpenLoadcell record{};
  record.data = weight;
  static constexpr K kKinds[] = {K::CanOpenLoadcell1, K::CanOpenLoadcell2,  K::CanOpenLoadcell3,  K::CanOpenLoadcell4,
                                 K::CanOpenLoadcell5, K::CanOpenLoadcell6,  K::CanOpenLoadcell7,  K::CanOpenLoadcell8,
                                 K::CanOpenLoadcell9, K::CanOpenLoadcell10, K::CanOpenLoadcell11, K::CanOpenLoadcell12};
  // The twelve variants share the record: encode one and give the frame the node's identifier.
  mcu_comm::ChannelFrame frame = on(channel_, with_record<K::CanOpenLoadcell1>(record));
  frame.frame = *utils::CanFrame::make(cm::message_id(kKinds[index]), frame.frame.data());
  return frame;
}

// ---- Tolvan --------------------------------------------------------------------------------------------

TolvanModuleEmulator::TolvanModuleEmulator(std::size_t modules, std::int32_t excitation_voltage, std::uint8_t gain,
                                           Clock::duration period)
    : LoadcellBank(std::min<std::size_t>(modules, 3) * 4, mcu_comm::kMcuChannel, period),
      excitation_voltage_(excitation_voltage),
      gain_(gain) {}

// The index counts cells across modules, four to each: index 5 is the second cell of module 2. The
// constructor's cap of three modules keeps it within the twelve kinds.
std::optional<mcu_comm::ChannelFrame> TolvanModuleEmulator::reading(std::size_t index, float weight) {
  static constexpr K kKinds[] = {K::Tolvan1loadcell1, K::Tolvan1loadcell2, K::Tolvan1loadcell3, K::Tolvan1loadcell4,
                                 K::Tolvan2loadcell1, K::Tolvan2loadcell2, K::Tolvan2loadcell3, K::Tolvan2loadcell4,
                                 K::Tolvan3loadcell1, K::Tolvan3loadcell2, K::Tolvan3loadcell3, K::Tolvan3loadcell4};
  // The inverse of the controller's module formula with its defaults (full scale 30000, 2.0).
  const double raw = static_cast<double>(weight) * excitation_voltage_ * gain_ * 2.0 / (30000.0 * 1000.0);
  cm::TolvanLoadcell record{};
  record.excitation_voltage = excitation_voltage_;
  record.gain = gain_;
  // With the default excitation 5 and gain 128, a weight of 1000000 gives 42.67 and is sent as 43.
  // Weights that differ by less than one count can give the same reading.
  record.reading = static_cast<std::int32_t>(std::lround(raw));
  mcu_comm::ChannelFrame frame = on(channel_, with_record<K::Tolvan1loadcell1>(record));
  frame.frame = *utils::CanFrame::make(cm::message_id(kKinds[index]), frame.frame.data());
  return frame;
}

void TolvanModuleEmulator::on_period(std::vector<mcu_comm::ChannelFrame>& out) {
  std::array<bool, 8> online{};
  // Cells 4 to 7 fall to online[1], and one speaking cell is enough for its module. A module that
  // was not created has no cells and stays reported as offline.
  for (std::size_t i = 0; i < cells_.size(); ++i) online[i / 4] = online[i / 4] || !cells_[i].silent;
  cm::TolvansOnline report{};
  report.tolvan1status = online[0];
  report.tolvan2status = online[1];
  report.tolvan3status = online[2];
  out.push_back(on(mcu_comm::kMcuChannel, with_record<K::TolvansOnline>(report)));
}

void TolvanModuleEmulator::receive(const mcu_comm::ChannelFrame& frame) {
  if (frame.channel != mcu_comm::kMcuChannel) return;
  auto message = cm::Messages::try_from(frame.frame);
  if (!message) return;
  if (const auto* request = message->get_if<K::ReaddressTolvan>()) {
    // The request is only recorded: no reply is queued and the module keeps its readings as they
    // were.
    std::lock_guard lock(mutex_);
    readdress_.push_back(request->tolvan);
  }
}

std::vector<std::uint8_t> TolvanModuleEmulator::readdress_requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can read it while receive() adds more.
  return readdress_;
}

// ---- J1939 -----------------------------------------------------------------------------------------------

J1939LoadcellEmulator::J1939LoadcellEmulator(std::vector<Identity> cells, Clock::duration period)
    : LoadcellBank(cells.size(), kJ1939Channel, period) {
  // states_ runs parallel to cells_: the same index is the same cell in both, which reading() and
  // receive() rely on.
  for (const auto& cell : cells) states_.push_back({cell.serial_number, cell.address, std::nullopt, std::nullopt});
}

std::optional<mcu_comm::ChannelFrame> J1939LoadcellEmulator::reading(std::size_t index, float weight) {
  // The float travels as its raw bit pattern, not converted to an integer: 1.0F is sent as
  // 0x3F800000.
  return on(channel_, with_record<K::J1939weightResponse>(
                          {.source_address = states_[index].address, .weight = std::bit_cast<std::uint32_t>(weight)}));
}

void J1939LoadcellEmulator::receive(const mcu_comm::ChannelFrame& frame) {
  if (frame.channel != kJ1939Channel) return;
  auto message = cm::Messages::try_from(frame.frame);
  if (!message) return;
  std::lock_guard lock(mutex_);
  // Every speaking cell sees the message, as on a shared bus. A serial number request carries no
  // address here and draws one reply per cell; the other requests are matched against the cell's
  // address.
  for (std::size_t i = 0; i < states_.size(); ++i) {
    if (cells_[i].silent) continue;
    State& cell = states_[i];
    if (const auto* request = message->get_if<K::J1939loadcellRequest>()) {
      if (request->data != kSerialNumberRequest) continue;
      pending_.push_back(on(channel_, with_record<K::J1939snresponse>(
                                          {.source_address = cell.address, .serial_number = cell.serial_number})));
    } else if (const auto* set = message->get_if<K::J1939setAddr>()) {
      // A new address that does not fit in one byte is ignored without a reply.
      if (set->dest_addr != cell.address || set->new_addr > 0xFF) continue;
      // The offer does not change the address yet, so the reply below and the write and reset that
      // follow still use the old one.
      cell.offered = static_cast<std::uint8_t>(set->new_addr);
      pending_.push_back(on(channel_, with_record<K::J1939setAddrResponse>(
                                          {.source_address = cell.address, .response = kAddressAccepted})));
    } else if (const auto* write = message->get_if<K::J1939writeParam>()) {
      // A write without an accepted offer before it gets no reply.
      if (write->dest_addr != cell.address || !cell.offered) continue;
      cell.kept = cell.offered;
      pending_.push_back(
          on(channel_, with_record<K::J1939writeParamResponse>({.source_address = cell.address, .response = 1})));
    } else if (const auto* reset = message->get_if<K::J1939reset>()) {
      if (reset->dest_addr != cell.address) continue;
      // A cell at 0x80 offered 0x81 moves there only if a write came between the offer and this
      // reset. Without the write it stays at 0x80 and the offer is forgotten.
      if (cell.kept) cell.address = *cell.kept;
      cell.offered.reset();
      cell.kept.reset();
    }
  }
}

std::uint8_t J1939LoadcellEmulator::address(std::size_t index) const {
  std::lock_guard lock(mutex_);
  // An index past the end gives 0, which a cell could also have as its address.
  return index < states_.size() ? states_[index].address : 0;
}

}  // namespace vardel::devtools::models
