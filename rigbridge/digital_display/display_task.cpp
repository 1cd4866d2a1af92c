/*
 * One coroutine holds the weight, unit, tare, step, density and display type in locals; parameter
 * watches update them and a timer sends the current showing. All watches are opened first, and one
 * that fails ends the task before a frame is sent. A DigitalDisplayTermRes frame then goes out
 * once, ahead of the loop. In the loop a weight delivery does the conversion, while a tick formats
 * the stored result and sends it through send_dorrow_frames or send_kelvane_frame.
 */
#include "rigbridge/digital_display/display_task.hpp"

#include <utility>

#include "async/select.hpp"
#include "reloadable_log/log.hpp"
#include "rigbridge/digital_display/display.hpp"
#include "rigbridge/main_mcu_comm/service_logic.hpp"
#include "rigbridge/main_mcu_comm/task_support.hpp"
#include "timing/interval_runner.hpp"
#include "domain/weight_utils.hpp"

namespace vardel::rigbridge::digital_display {

namespace cm = can_messages;
namespace params = parameter_store::params;
using main_mcu_comm::failed;
using main_mcu_comm::kLogTarget;
using main_mcu_comm::TaskContext;
using main_mcu_comm::TaskResult;

boost::asio::awaitable<TaskResult> run_display_every(TaskContext context, std::chrono::steady_clock::duration period) {
  // These values stand in until the first deliveries: ticks before a weight show 0, and a weight
  // that arrives before its crop is converted with density 60.
  float shown = 0.0F;
  utils::DisplayUnit unit = utils::DisplayUnit::Kilograms;
  float tare = 0.0F;
  utils::DisplayStepResolution step = utils::DisplayStepResolution::One;
  float density = 60.0F;

  auto weight_watch = context.store.get_watch(params::WEIGHT_EMA);
  if (!weight_watch) co_return failed(std::move(weight_watch.error()));
  auto unit_watch = context.store.get_watch(params::MASTER_SELECTED_UNIT);
  if (!unit_watch) co_return failed(std::move(unit_watch.error()));
  auto tare_watch = context.store.get_watch(params::MASTER_TEMPORARY_TARE_POINT);
  if (!tare_watch) co_return failed(std::move(tare_watch.error()));
  auto step_watch = context.store.get_watch(params::MASTER_STEP_RESOLUTION);
  if (!step_watch) co_return failed(std::move(step_watch.error()));
  auto crop_watch = context.store.get_watch(params::ACTIVE_CROP);
  if (!crop_watch) co_return failed(std::move(crop_watch.error()));
  // A display type that cannot be read is the Dorrow form until one is written.
  std::uint8_t display_type = 0;
  // Read up front as well as watched, because a tick may be picked before the type watch delivers
  // and would then go out in the Dorrow form.
  if (auto read = co_await context.store.get(params::DIGITAL_DISPLAY_TYPE)) {
    display_type = static_cast<std::uint8_t>(std::to_underlying(*read));
  }
  auto type_watch = context.store.get_watch(params::DIGITAL_DISPLAY_TYPE);
  if (!type_watch) co_return failed(std::move(type_watch.error()));
  context.sender.send(kDisplayChannel, cm::Messages::make<cm::MessageKind::DigitalDisplayTermRes>({.enable = 0}));
  utils::IntervalRunner tick(period);
  tick.fire_immediately();

  for (;;) {
    // With several sources ready, any of them may be taken first, so no case may count on another
    // having run. The case numbers follow the argument order, with the tick last.
    auto ready = co_await async::select(async::SelectPolicy::RandomStart, *weight_watch, *tare_watch, *crop_watch,
                                        *unit_watch, *step_watch, *type_watch, tick);
    // A closed watch belongs to a task set that is going; it is passed over.
    switch (ready.index()) {
      case 0:
        if (const auto& w = std::get<0>(ready)) {
          // The tare comes off before the conversion, so it must be in the same unit as
          // WEIGHT_EMA, not in the selected one.
          shown = utils::convert_and_apply_step_resolution(unit, std::to_underlying(step), *w - tare, density);
        }
        break;
      case 1:
        if (const auto& t = std::get<1>(ready)) tare = *t;
        break;
      case 2:
        if (const auto& crop = std::get<2>(ready)) density = crop->density;
        break;
      case 3:
        if (const auto& u = std::get<3>(ready)) unit = *u;
        break;
      case 4:
        if (const auto& s = std::get<4>(ready)) step = *s;
        break;
      case 5:
        if (const auto& d = std::get<5>(ready)) display_type = static_cast<std::uint8_t>(std::to_underlying(*d));
        break;
      // The tick sends even when nothing has changed, so the display is refreshed each period.
      default:
        LOG_TRACE(kLogTarget, "Display weight before conversion: {} ", shown);
        if (display_type == 0) {
          send_dorrow_frames(context.sender, shown, unit);
        } else {
          send_kelvane_frame(context.sender, shown, unit, display_type);
        }
        break;
    }
  }
}

boost::asio::awaitable<TaskResult> run_display(TaskContext context) {
  return run_display_every(std::move(context), kDisplayPeriod);
}

// There is no suspension point in this loop, and the order matters: a broadcast header has to
// precede its data packets.
void send_dorrow_frames(const main_mcu_comm::McuCommSender& sender, float shown, utils::DisplayUnit unit) {
  for (const auto& message : dorrow_messages(format_weight_data(unit, shown))) sender.send(kDisplayChannel, message);
}

void send_kelvane_frame(const main_mcu_comm::McuCommSender& sender, float shown, utils::DisplayUnit unit,
                        std::uint8_t display_type) {
  // Built once, so both channels carry an identical record.
  const auto message = kelvane_message(shown, unit, display_type);
  sender.send(kKelvaneFirstChannel, message);
  sender.send(kDisplayChannel, message);
}

}  // namespace vardel::rigbridge::digital_display
