// The SPI link against the simulated MCU at the default 1,000 exchanges per second for 10 s, with
// frames flowing both ways: exchanges achieved per second (goal: at least 99 % of the requested rate)
// and the CPU time of the exchange thread per second of wall time (goal: under 2 % of a core).
//
// The simulated MCU runs inside transfer(), on the exchange thread, so its (small) work is counted in
// that thread's CPU time too.
#include <benchmark/benchmark.h>

#include <sys/prctl.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mcu_comm/mcu_comm.hpp"
#include "testing/simulated_mcu.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vardel::mcu_comm::ChannelFrame;
using vardel::mcu_comm::McuComm;
using vardel::mcu_comm::McuCommSender;
using vardel::mcu_comm::McuCommSettings;
using vardel::testing::SimulatedMcu;

namespace {

constexpr auto kRun = 10s;
// Frames per 10 ms each way: 4,000 a second, 80 % of what 500 packets of ten slots can carry.
constexpr int kFramesPerTick = 40;

struct Counts {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  bool ended = false;
};

ChannelFrame frame_for(std::uint64_t n, std::uint8_t channel) {
  const std::uint8_t data[] = {static_cast<std::uint8_t>(n),
                               static_cast<std::uint8_t>(n >> 8),
                               static_cast<std::uint8_t>(n >> 16),
                               0,
                               1,
                               2,
                               3,
                               4};
  return ChannelFrame{*vardel::utils::CanFrame::make(*vardel::utils::CanId::extended(0x0CF00400), data), channel};
}

asio::awaitable<void> receive_all(McuComm* link, Counts* counts) {
  for (;;) {
    auto frame = co_await link->receive();
    if (!frame) {
      counts->ended = true;
      co_return;
    }
    ++counts->received;
  }
}

asio::awaitable<void> feed(McuCommSender sender, SimulatedMcu* mcu, Counts* counts,
                           std::chrono::steady_clock::time_point until) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  while (next < until) {
    for (int i = 0; i < kFramesPerTick; ++i) {
      const auto n = counts->sent++;
      sender.send(2, frame_for(n, 2).frame);
      mcu->queue_frame(frame_for(n, 3));
    }
    next += 10ms;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

double thread_cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void run_link(benchmark::State& state, std::uint32_t realtime_us) {
  for (auto _ : state) {
    auto mcu = std::make_shared<SimulatedMcu>(SimulatedMcu::Options{.max_recorded_blocks = 0});
    McuCommSettings settings;
    settings.spi_realtime_us = realtime_us;
    auto made = McuComm::make(SimulatedMcu::device(mcu), settings, "korvalin", "2026.3.1");
    if (!made) {
      state.SkipWithError(made.error().to_string().c_str());
      return;
    }
    std::optional<McuComm> link(std::move(*made));
    if (!mcu->wait_until([](const SimulatedMcu::Records& r) { return r.sync_state == 2; }, 5s)) {
      state.SkipWithError("no handshake");
      return;
    }
    const auto cpu_clock = *mcu->transfer_thread_cpu_clock();

    asio::io_context io(1);
    Counts counts;
    const auto start = std::chrono::steady_clock::now();
    const auto transfers_before = mcu->records().transfers;
    const double cpu_before = thread_cpu_seconds(cpu_clock);
    asio::cancellation_signal stop_receiving;
    asio::co_spawn(io, receive_all(&*link, &counts),
                   asio::bind_cancellation_slot(stop_receiving.slot(), asio::detached));
    asio::co_spawn(io, feed(link->sender(), mcu.get(), &counts, start + kRun), asio::detached);
    io.run_until(start + kRun);
    const double cpu = thread_cpu_seconds(cpu_clock) - cpu_before;
    const auto records = mcu->records();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double exchanges = static_cast<double>(records.transfers - transfers_before) / seconds;

    state.counters["exchanges_per_s"] = exchanges;
    state.counters["rate_percent"] = exchanges / settings.spi_buffer_hz * 100.0;
    state.counters["thread_cpu_percent"] = cpu / seconds * 100.0;
    state.counters["frames_in_per_s"] = static_cast<double>(counts.received) / seconds;
    state.counters["frames_out_per_s"] = static_cast<double>(records.frames.size()) / seconds;
    state.counters["deadline_policy"] = mcu->transfer_thread_policy() == 6 ? 1 : 0;
    state.counters["link_ended"] = counts.ended ? 1 : 0;
    std::printf(
        "SPI link, spi_realtime_us=%u (%s): %.1f exchanges/s (%.2f %% of %u), exchange thread CPU %.3f %% of a core, "
        "frames %0.f/s in, %.0f/s out\n",
        realtime_us, mcu->transfer_thread_policy() == 6 ? "SCHED_DEADLINE granted" : "normal policy", exchanges,
        exchanges / settings.spi_buffer_hz * 100.0, settings.spi_buffer_hz, cpu / seconds * 100.0,
        static_cast<double>(counts.received) / seconds, static_cast<double>(records.frames.size()) / seconds);
    // The receiving task ends before the link it receives from.
    stop_receiving.emit(asio::cancellation_type::terminal);
    io.run_for(100ms);
    link.reset();  // stops and joins the exchange thread
  }
}

// The floor of this machine: a thread that does nothing but sleep 1 ms a thousand times a second
// (no timer slack, like the exchange thread). Its CPU time is what the wake-ups alone cost here.
void BM_PlainSleepLoop(benchmark::State& state) {
  for (auto _ : state) {
    double cpu = 0;
    std::uint64_t wakes = 0;
    const auto start = std::chrono::steady_clock::now();
    std::thread sleeper([&] {
      (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
      const double before = thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      while (std::chrono::steady_clock::now() - start < kRun) {
        std::this_thread::sleep_for(1ms);
        ++wakes;
      }
      cpu = thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - before;
    });
    sleeper.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["wakes_per_s"] = static_cast<double>(wakes) / seconds;
    state.counters["thread_cpu_percent"] = cpu / seconds * 100.0;
    std::printf("Plain 1 ms sleep loop: %.1f wake-ups/s, thread CPU %.3f %% of a core\n",
                static_cast<double>(wakes) / seconds, cpu / seconds * 100.0);
  }
}

void BM_SpiLinkDefaults(benchmark::State& state) { run_link(state, 300); }
void BM_SpiLinkNormalPolicy(benchmark::State& state) { run_link(state, 0); }

}  // namespace

BENCHMARK(BM_PlainSleepLoop)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SpiLinkDefaults)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SpiLinkNormalPolicy)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
