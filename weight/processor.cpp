/*
 * Runs the weighing loop as one coroutine that waits on three parameter watchers and an interval.
 * An interval tick reads the inputs from the store into the supervisor, lets it compute with the
 * smart filter, and writes the outputs back. Tare and calibration requests are served between
 * ticks, never during one, because each handler is awaited before the next wait. A failed store
 * operation ends the loop with an error, while a single unusable parameter only leaves the last
 * held value in place.
 */
#include "weight/processor.hpp"

#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "async/select.hpp"
#include "disable/disable.hpp"
#include "parameter_store/tuple_read.hpp"
#include "reloadable_log/log.hpp"
#include "timing/interval_runner.hpp"
#include "weight/drop_on_close.hpp"

namespace vardel::weight {

namespace asio = boost::asio;
namespace params = parameter_store::params;
using parameter_store::MemberRead;
using parameter_store::ParameterStore;

namespace {

// Who writes a parameter decides what a missing value means.
enum class Writer : bool { Others, Us };

// Applies one member of a tuple read: a value is taken (and ends its warning); a value missing from
// an output of our own reads as neutral without a word; otherwise the field keeps what it holds and the
// parameter is warned about (ReadWarnings).
template <class T, class Field, class Neutral>
void take(MemberRead<T>& read, Field& field, std::string_view name, Writer writer, ReadWarnings& warnings,
          Neutral neutral) {
  if (read) {
    field = std::move(*read);
    warnings.usable(name);
    return;
  }
  // Before our own first write the parameter may simply not exist yet, so this is no reason to
  // warn. An own output that is present but unreadable still falls through to the warning below.
  if (read.error().missing() && writer == Writer::Us) {
    field = neutral;
    return;
  }
  warnings.unusable(name, read.error().text());
}

template <class T, class Field>
void take(MemberRead<T>& read, Field& field, std::string_view name, Writer writer, ReadWarnings& warnings) {
  // The neutral value is the field's default: zero for a number, an empty list for a vector.
  take(read, field, name, writer, warnings, Field{});
}

WeightError processor_store_error(parameter_store::ParameterStoreError e) { return WeightError::store(std::move(e)); }

// Takes the new offsets from the supervisor, clears the request, stores the offsets and only then
// reports the tare as finished. A failed write returns early, so tare_finish is not reached. The
// pointers refer to objects in run_processor's frame, which outlives this call because it awaits
// it.
asio::awaitable<ProcessorResult> serve_tare(WeightProcessorSupervisor* sup, SmartFilter* filter, ParameterStore store) {
  std::vector<float> offsets = sup->tare_begin(*filter);
  if (auto w = co_await store.set(params::WEIGHT_FSM_REQUEST_TARE, false); !w) {
    co_return std::unexpected(processor_store_error(std::move(w.error())));
  }
  if (auto w = co_await store.set(params::LOADCELLS_OFFSET, std::move(offsets)); !w) {
    co_return std::unexpected(processor_store_error(std::move(w.error())));
  }
  sup->tare_finish();
  co_return ProcessorResult{};
}

asio::awaitable<ProcessorResult> serve_calibration(WeightProcessorSupervisor* sup, ParameterStore store,
                                                   ReadWarnings* warnings) {
  // Reads the two reference values afresh instead of using those of the last tick, so values
  // stored together with the request are taken into account.
  auto read = co_await parameter_store::get_members(
      store, std::tuple{params::WEIGHT_CALIBRATION_CART, params::WEIGHT_CALIBRATION_SCALE});
  if (!read) co_return std::unexpected(processor_store_error(std::move(read.error())));
  // Starting from the supervisor's values gives take something to keep when a member is unusable.
  float cart = sup->calibration_cart;
  float scale = sup->calibration_scale;
  take(std::get<0>(*read), cart, "WEIGHT_CALIBRATION_CART", Writer::Others, *warnings);
  take(std::get<1>(*read), scale, "WEIGHT_CALIBRATION_SCALE", Writer::Others, *warnings);
  const float factor = sup->calibrate_begin(cart, scale);
  // The factor is stored before the request is cleared, so a failure here leaves the request
  // standing in the store.
  if (auto w = co_await store.set(params::WEIGHT_CALIBRATION_FACTOR, factor); !w) {
    co_return std::unexpected(processor_store_error(std::move(w.error())));
  }
  if (auto w = co_await store.set(params::WEIGHT_FSM_REQUEST_CALIBRATE, false); !w) {
    co_return std::unexpected(processor_store_error(std::move(w.error())));
  }
  sup->calibrate_finish();
  co_return ProcessorResult{};
}

}  // namespace

void ReadWarnings::unusable(std::string_view name, std::string_view reason) {
  // Remembers the name so that usable can announce the recovery. The warning itself is repeated on
  // every call, while the recovery is logged once.
  stale_.emplace(name);
  LOG_WARN(kProcessorTarget, "{} has no usable value ({}); going on with the last good one", name, reason);
}

void ReadWarnings::usable(std::string_view name) {
  auto stale = stale_.find(name);
  // The normal case: nothing was wrong with this parameter, so nothing is logged.
  if (stale == stale_.end()) return;
  stale_.erase(stale);
  LOG_INFO(kProcessorTarget, "{} is usable again", name);
}

// Collects all inputs in a local copy and applies them in one go at the end. If any of the three
// group reads fails, the supervisor keeps its previous inputs untouched, although warnings from
// earlier groups have already been recorded.
asio::awaitable<ProcessorResult> get_local_parameters(WeightProcessorSupervisor* supervisor, ParameterStore store,
                                                      ReadWarnings* warnings) {
  // Begins with the values now held, because take leaves a field alone when its parameter is
  // unusable.
  ProcessorInputs in = supervisor->inputs();
  ReadWarnings& w = *warnings;
  {
    auto read = co_await parameter_store::get_members(
        store, std::tuple{params::LOADCELL_COUNT, params::LOADCELLS_ONLINE, params::LOADCELLS_WEIGHT,
                          params::LOADCELLS_WEIGHT_TARED, params::LOADCELLS_REVERSAL, params::LOADCELLS_OFFSET});
    // Two levels of failure: an error here means the whole read failed and is passed up, while
    // errors of single members are left to take.
    if (!read) co_return std::unexpected(processor_store_error(std::move(read.error())));
    auto& [count, online, weight, tared, reversal, offset] = *read;
    take(count, in.loadcell_count, "LOADCELL_COUNT", Writer::Others, w);
    take(online, in.loadcells_online, "LOADCELLS_ONLINE", Writer::Others, w);
    take(weight, in.loadcells_weight, "LOADCELLS_WEIGHT", Writer::Others, w);
    take(tared, in.loadcells_weight_tared, "LOADCELLS_WEIGHT_TARED", Writer::Us, w);
    take(reversal, in.loadcells_reversal, "LOADCELLS_REVERSAL", Writer::Others, w);
    // Serving a tare writes this parameter too, yet it counts as foreign: a missing value must
    // keep the offsets in use, not reset them to an empty list. The calibration factor below is
    // treated the same way.
    take(offset, in.loadcells_offset, "LOADCELLS_OFFSET", Writer::Others, w);
  }
  {
    auto read = co_await parameter_store::get_members(
        store,
        std::tuple{params::WEIGHT_CART, params::WEIGHT_AXLE, params::WEIGHT_HITCH, params::WEIGHT_EMA_ALPHA,
                   params::WEIGHT_CALIBRATION_FACTOR, params::WEIGHT_CALIBRATION_CART, params::WEIGHT_CALIBRATION_SCALE,
                   params::WEIGHT_OVERLOAD_THRESHOLD_REAR, params::WEIGHT_OVERLOAD_THRESHOLD_FRONT});
    if (!read) co_return std::unexpected(processor_store_error(std::move(read.error())));
    auto& [cart, axle, hitch, alpha, factor, cal_cart, cal_scale, rear, front] = *read;
    take(cart, in.weight_cart, "WEIGHT_CART", Writer::Us, w);
    take(axle, in.weight_axle, "WEIGHT_AXLE", Writer::Us, w);
    take(hitch, in.weight_hitch, "WEIGHT_HITCH", Writer::Us, w);
    take(alpha, in.weight_ema_alpha, "WEIGHT_EMA_ALPHA", Writer::Others, w);
    take(factor, in.calibration_factor, "WEIGHT_CALIBRATION_FACTOR", Writer::Others, w);
    take(cal_cart, in.calibration_cart, "WEIGHT_CALIBRATION_CART", Writer::Others, w);
    take(cal_scale, in.calibration_scale, "WEIGHT_CALIBRATION_SCALE", Writer::Others, w);
    take(rear, in.overload_threshold_rear, "WEIGHT_OVERLOAD_THRESHOLD_REAR", Writer::Others, w);
    take(front, in.overload_threshold_front, "WEIGHT_OVERLOAD_THRESHOLD_FRONT", Writer::Others, w);
  }
  {
    auto read =
        co_await parameter_store::get_members(store, std::tuple{params::ACTIVE_CROP, params::LOADCELL_HITCH_POSITION});
    if (!read) co_return std::unexpected(processor_store_error(std::move(read.error())));
    auto& [crop, hitch_position] = *read;
    // Only the density of the crop is needed, so the crop read is turned into a float read that
    // carries either the density or the crop's own error. That lets take handle it like the other
    // members.
    MemberRead<float> density = std::unexpected(parameter_store::MemberError::missing_value());
    if (crop) {
      density = crop->density;
    } else {
      density = std::unexpected(crop.error());
    }
    take(density, in.active_crop_density, "ACTIVE_CROP", Writer::Others, w);
    take(hitch_position, in.loadcell_hitch_position, "LOADCELL_HITCH_POSITION", Writer::Others, w);
  }
  supervisor->apply(in);
  co_return ProcessorResult{};
}

// Writes a single snapshot of the outputs in four steps and stops at the first failure. Groups
// written before that stay in the store, so readers can see new weights next to an older
// distribution.
asio::awaitable<ProcessorResult> set_local_parameters(const WeightProcessorSupervisor* supervisor,
                                                      ParameterStore store) {
  const ProcessorOutputs out = supervisor->outputs();
  if (auto r = co_await store.set(params::LOADCELLS_WEIGHT_TARED, out.loadcells_weight_tared); !r) {
    co_return std::unexpected(processor_store_error(std::move(r.error())));
  }
  parameter_store::ParameterStore::Result<void> weights;
  // The alpha is an input set by others, so it is written back only when it had to be clamped.
  // Writing it on every tick could overwrite a value stored since the last read.
  if (out.weight_ema_alpha_clamped) {
    weights = co_await store.set(
        std::tuple{params::WEIGHT_FSM_STATE, params::WEIGHT_CART, params::WEIGHT_AXLE, params::WEIGHT_HITCH,
                   params::WEIGHT_EMA, params::WEIGHT_EMA_ALPHA, params::WEIGHT_EMA_VOLUME},
        {out.state, out.weight_cart, out.weight_axle, out.weight_hitch, out.weight_ema, out.weight_ema_alpha,
         out.weight_ema_volume});
  } else {
    weights = co_await store.set(
        std::tuple{params::WEIGHT_FSM_STATE, params::WEIGHT_CART, params::WEIGHT_AXLE, params::WEIGHT_HITCH,
                   params::WEIGHT_EMA, params::WEIGHT_EMA_VOLUME},
        {out.state, out.weight_cart, out.weight_axle, out.weight_hitch, out.weight_ema, out.weight_ema_volume});
  }
  if (!weights) co_return std::unexpected(processor_store_error(std::move(weights.error())));
  if (auto r = co_await store.set(
          std::tuple{params::SMART_FILTER_WEIGHT, params::SMART_FILTER_NOISE, params::SMART_FILTER_NOISE_LOWER,
                     params::SMART_FILTER_NOISE_UPPER, params::SMART_FILTER_CONFIDENCE, params::UNLOAD_RATE},
          {out.smart_filter_weight, out.smart_filter_noise, out.smart_filter_noise_lower, out.smart_filter_noise_upper,
           out.smart_filter_confidence, out.unload_rate});
      !r) {
    co_return std::unexpected(processor_store_error(std::move(r.error())));
  }
  if (auto r = co_await store.set(params::WEIGHT_DISTRIBUTION, out.weight_distribution); !r) {
    co_return std::unexpected(processor_store_error(std::move(r.error())));
  }
  co_return ProcessorResult{};
}

// Owns the supervisor, filter and warnings for the whole run and lends them to the helpers by
// pointer. Apart from the early exit when disabled, it returns only with an error.
asio::awaitable<ProcessorResult> run_processor(WeightProcessorSupervisor supervisor, ParameterStore store,
                                               ProcessorOptions options) {
  if (disable::returning_early("run_processor", kProcessorTarget)) co_return ProcessorResult{};
  LOG_INFO(kProcessorTarget, "[ Weight Processor ]");
  SmartFilter filter(SmartFilter::Parts{}, options.now);
  utils::IntervalRunner interval(options.interval);
  interval.enable();
  ReadWarnings warnings;
  // The supervisor gets its stored inputs before the first event, so a tare or calibration request
  // arriving ahead of the first tick does not work on initial values.
  if (auto r = co_await get_local_parameters(&supervisor, store, &warnings); !r) co_return r;

  auto online = store.get_watch(params::LOADCELLS_ONLINE);
  if (!online) co_return std::unexpected(processor_store_error(std::move(online.error())));
  auto tare = store.get_watch(params::WEIGHT_FSM_REQUEST_TARE);
  if (!tare) co_return std::unexpected(processor_store_error(std::move(tare.error())));
  auto calibrate = store.get_watch(params::WEIGHT_FSM_REQUEST_CALIBRATE);
  if (!calibrate) co_return std::unexpected(processor_store_error(std::move(calibrate.error())));
  // The wrappers hold references to the watchers, which must therefore stay alive as long as the
  // loop. Without them a closed watcher could keep ending the wait.
  DropOnClose online_source(*online);
  DropOnClose tare_source(*tare);
  DropOnClose calibrate_source(*calibrate);

  for (;;) {
    // The index of the result follows the argument order: online, tare, calibrate, interval. A new
    // source needs its case at the matching position, and the interval is handled by default.
    auto ready = co_await async::select(async::SelectPolicy::RandomStart, online_source, tare_source, calibrate_source,
                                        interval);
    ProcessorResult served;
    switch (ready.index()) {
      case 0:
        // An empty value means the watcher has closed; the supervisor then keeps its last online
        // state.
        if (auto& value = std::get<0>(ready)) supervisor.on_loadcells_online(*value);
        break;
      case 1:
        // Only true is a request. A false, such as the one written when a request has been served,
        // and a closed watcher are both passed over.
        if (auto& value = std::get<1>(ready); value && *value) {
          served = co_await serve_tare(&supervisor, &filter, store);
        }
        break;
      case 2:
        if (auto& value = std::get<2>(ready); value && *value) {
          served = co_await serve_calibration(&supervisor, store, &warnings);
        }
        break;
      default:
        served = co_await get_local_parameters(&supervisor, store, &warnings);
        // Nothing is computed or written from a failed read; the error reaches the check after the
        // switch.
        if (served) {
          supervisor.tick(filter);
          served = co_await set_local_parameters(&supervisor, store);
        }
        break;
    }
    // Cases that await nothing leave served at its default, which is success, so only a store
    // error ends the loop.
    if (!served) co_return served;
  }
}

}  // namespace vardel::weight
