// Weight-log readers: any file content gives records or an error, never a crash; fed to the CSV
// reader in two pieces it gives the same records as whole.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "domain/csv.hpp"
#include "formats/csv_reader.hpp"

namespace {

using namespace vardel::utils;

// Gives the records of text fed as two chunks split at cut, or the first error from either feed or
// from finish, in which case records already gathered are dropped. cut must not exceed
// text.size(), or substr throws; a cut equal to the size makes the second chunk empty.
std::expected<std::vector<CsvRecord>, CsvError> read_pieces(std::string_view text, std::size_t cut) {
  CsvReader reader(CsvLimits{.max_field_bytes = 256, .max_fields = 32});
  std::vector<CsvRecord> records;
  if (auto r = reader.feed(text.substr(0, cut), records); !r) return std::unexpected(r.error());
  if (auto r = reader.feed(text.substr(cut), records); !r) return std::unexpected(r.error());
  if (auto r = reader.finish(records); !r) return std::unexpected(r.error());
  return records;
}

const std::string& scratch_file() {
  // In memory when the machine has a tmpfs there: a disk busy with other work stalls writes.
  static const std::string folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  // The process id keeps fuzz processes running side by side from overwriting each other's file.
  static const std::string path = folder + "/vardel_fuzz_csv_" + std::to_string(getpid());
  // Registered once, on the first call, and after path is built, so at exit the handler runs
  // before path is destroyed. An abort from FUZZ_CHECK skips it and leaves the file behind.
  static const bool cleanup = std::atexit([] { std::remove(path.c_str()); }) == 0;
  (void)cleanup;
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vardel::fuzz::Input in(data, size);
  const std::uint8_t control = in.byte();
  const std::string_view text = in.rest();

  const auto whole = read_pieces(text, text.size());
  // The cut falls anywhere from 0 to the text's size, both included: control 37 with 10 bytes
  // gives 37 % 11 = 4, so chunks of 4 and 6 bytes.
  const auto split = read_pieces(text, text.empty() ? 0 : control % (text.size() + 1));
  FUZZ_CHECK(whole.has_value() == split.has_value());
  if (whole) {
    FUZZ_CHECK(whole->size() == split->size());
    for (std::size_t i = 0; i < whole->size(); ++i) {
      FUZZ_CHECK((*whole)[i].fields == (*split)[i].fields);
      FUZZ_CHECK((*whole)[i].line == (*split)[i].line);
    }
  } else {
    FUZZ_CHECK(whole.error() == split.error());
  }

  {
    // The inner block closes the stream, flushing the text before a reader opens the file; trunc
    // drops the previous input.
    std::ofstream file(scratch_file(), std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const WeightLogLimits limits{.max_records = 2000, .max_json_line_bytes = 4096};
  switch (control % 4) {
    case 0:
      if (auto entries = read_csv_auto_parsed_weight_log(scratch_file(), limits)) {
        (void)parse_smart_filter_records(*entries);
        (void)parse_weight_detection_records(*entries);
      }
      break;
    case 1:
      (void)read_csv_smart_filter_records(scratch_file(), limits);
      break;
    case 2:
      (void)read_csv_weight_detection_records(scratch_file(), limits);
      break;
    case 3:
      if (auto entries = read_json_weight_detection_records(scratch_file(), limits)) {
        (void)parse_weight_detection_records_from_simplified_json_logs(std::move(*entries));
      }
      break;
  }
  return 0;
}
