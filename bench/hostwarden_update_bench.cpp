// Update archive checks: the metadata scan of a 200 MB archive (target: under 10 ms, under 1 MB
// read), and the tree hash and file digest over files in the page cache (target: 300 MB/s or more).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "hostwarden/update_archive.hpp"
#include "testing/temp_dir.hpp"
#include "testing/update_archive.hpp"

namespace {

namespace fs = std::filesystem;
namespace t = vardel::testing;

// Incompressible bytes (the archive on disk is as large as its content).
std::string noise(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  // The low bit keeps the state from being zero, which these shifts and xors would never leave.
  // Seed 100, for example, starts from 101.
  std::uint64_t x = seed | 1;
  // Writes whole 8-byte words; a size that is not a multiple of 8 would end in up to 7 zero bytes.
  // The sizes used below are all multiples.
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
  return out;
}

// The bytes this process has read through read() so far (/proc/self/io "rchar").
std::uint64_t bytes_read() {
  // rchar also counts reads answered from the page cache, so it shows what the scan asked for, not
  // what the disk delivered. The result is 0 if the file can't be read.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

struct Fixture {
  // The paths below are built from dir, so it has to stay the first member.
  t::TempDir dir{"hostwarden-bench"};
  fs::path archive = dir / "vardel_update";
  fs::path tree = dir / "tree";
  fs::path big = dir / "big";

  Fixture() {
    t::UpdateContents contents;
    contents.files = {t::file("bin/controller", noise(200'000'000, 7), 0755)};
    contents.hash = std::string(64, '0');
    t::make_update_archive(archive, t::update_members(contents));
    fs::create_directories(tree / "lib");
    // 64 files of 1 MB and 200 of 2000 bytes, 64.4 MB in all. BM_TreeHash repeats these figures
    // for its rate, so change both together.
    for (int i = 0; i < 64; ++i) t::write_file(tree / "lib" / fmt::format("part{}.so", i), noise(1'000'000, i + 1));
    for (int i = 0; i < 200; ++i) t::write_file(tree / fmt::format("small{}.txt", i), noise(2000, i + 100));
    t::write_file(big, noise(64'000'000, 99));
  }
};

// Built once, on the first call, and shared by the three benchmarks, which only read it. Each
// calls it ahead of its loop, which keeps the building out of the timing.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_MetadataScan200MB(benchmark::State& state) {
  auto& f = fixture();
  // One descriptor serves all iterations, so each must first seek back to the start, or the scan
  // would begin where the last one stopped.
  const int fd = ::open(f.archive.c_str(), O_RDONLY | O_CLOEXEC);
  std::uint64_t read_total = 0;
  for (auto _ : state) {
    ::lseek(fd, 0, SEEK_SET);
    const auto before = bytes_read();
    auto metadata = vardel::hostwarden::metadata_from_archive(fd);
    read_total += bytes_read() - before;
    if (!metadata || metadata->version != "2.0.0") state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(metadata);
  }
  ::close(fd);
  state.counters["archive_MB"] = static_cast<double>(fs::file_size(f.archive)) / 1e6;
  // Decimal kilobytes, so the 1 MB target reads as 1000 here.
  state.counters["read_KB_per_scan"] = static_cast<double>(read_total) / 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MetadataScan200MB)->Unit(benchmark::kMillisecond);

void BM_TreeHash(benchmark::State& state) {
  auto& f = fixture();
  // Fetched once outside the loop, so that only the hashing is timed.
  const auto unhashed = vardel::hostwarden::metadata_default_unhashed();
  for (auto _ : state) {
    auto hash = vardel::hostwarden::tree_hash(f.tree, "cart", unhashed);
    if (!hash) state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (64 * 1'000'000 + 200 * 2000));
}
BENCHMARK(BM_TreeHash)->Unit(benchmark::kMillisecond);

void BM_Sha256File(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto digest = vardel::hostwarden::sha256_file(f.big);
    if (!digest) state.SkipWithError("digest failed");
    benchmark::DoNotOptimize(digest);
  }
  // Must match the size of the file that Fixture writes to big.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64'000'000);
}
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
