// One clean-up pass over a log tree of 20,000 files in 1,000 folders: measure, walk the whole tree
// reading each compressed log's time, pick the oldest and (here, without deleting) remove it. Every
// deletion of a real run costs one such pass, so this is the price per deleted file.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "spacereaper/reaper.hpp"
#include "testing/temp_dir.hpp"

namespace {

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 20;

// Every folder holds kFilesPerFolder files; `gz_every` says which are compressed logs (1: all of
// them, 2: every second one, the others plain .log files). Times are spread so that the oldest is
// somewhere in the middle of the walk.
void build_tree(const std::filesystem::path& root, int gz_every) {
  int n = 0;
  for (int folder = 0; folder < kFolders; ++folder) {
    const auto dir = root / fmt::format("program_{}", folder);
    std::filesystem::create_directory(dir);
    for (int file = 0; file < kFilesPerFolder; ++file, ++n) {
      const bool gz = file % gz_every == 0;
      const auto path = dir / fmt::format("main.log.{}{}", file, gz ? ".gz" : "");
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) throw std::runtime_error("cannot create " + path.string());
      const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000 + (n * 7919) % 100'000, 0}};
      ::futimens(fd, times);
      ::close(fd);
    }
  }
}

void BM_SpacereaperOnePass(benchmark::State& state) {
  vardel::testing::TempDir tmp("spacereaper-bench");
  build_tree(tmp.path(), static_cast<int>(state.range(0)));
  using namespace vardel::spacereaper;
  const Configuration config{.free_bytes = std::numeric_limits<std::uint64_t>::max(), .path = tmp.path().string()};

  int measures = 0;
  std::string chosen;
  Seams seams{
      // The real statvfs, then "below the target" once and "reached" once: exactly one pass per run.
      .measure = [&](const std::string& path) -> std::expected<std::uint64_t, int> {
        auto real = measure_free_space(path);
        benchmark::DoNotOptimize(real);
        return measures++ % 2 == 0 ? 0 : std::numeric_limits<std::uint64_t>::max();
      },
      .walk = dir_walk,
      .remove = [&](const HeldFile& file) -> std::expected<void, vardel::utils::IoError> {
        chosen = file.path();
        return {};
      },
  };
  for (auto _ : state) {
    const int status = run(config, seams, [](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
    if (status != kExitTargetReached || chosen.empty()) state.SkipWithError("the pass did not pick a file");
  }
  state.counters["files"] = kFolders * kFilesPerFolder;
}
BENCHMARK(BM_SpacereaperOnePass)->Arg(1)->Arg(2)->ArgName("gz_every")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
