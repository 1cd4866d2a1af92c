// One location reply of the modem manager read the way the modem status program reads it every
// second: the JSON reply into its record, the RMC sentence picked and read, its date and time turned
// into an RFC 3339 timestamp, and the fix built. Target: under 20 us per reply.
#include <benchmark/benchmark.h>

#include <string>

#include "modem_control/gps.hpp"
#include "modem_control/mmcli_records.hpp"

namespace {

const std::string kReply =
    R"({"modem":{"location":{"3gpp":{"cid":"0A1B2C3","lac":"--","mcc":"310","mnc":"260","tac":"00A1"},)"
    R"("cdma-bs":{"latitude":"--","longitude":"--"},"gps":{"altitude":"212.400000","latitude":"48.117300",)"
    R"("longitude":"11.517867","nmea":["$GPGGA,120000.00,4807.0380,N,01131.0720,E,1,08,0.9,212.4,M,47.0,M,,*6F",)"
    R"("$GPRMC,120000.50,A,4807.0380,N,01131.0720,E,5.4,84.4,131226,,,A*5E",)"
    R"("$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39","$GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00*74"],)"
    R"("utc":"120000.50"}}}})"
    "\n";

}  // namespace

static void BM_LocationReplyToFix(benchmark::State& state) {
  using namespace vardel::modem_control;
  for (auto _ : state) {
    auto location = read_mmcli_reply<mmcli::ModemLocation>(kReply);
    auto fix = gps_data_from_location(*location);
    benchmark::DoNotOptimize(fix);
    if (!fix || fix->timestamp != "2026-12-13T12:00:00.500+00:00") state.SkipWithError("reply not read");
  }
}
BENCHMARK(BM_LocationReplyToFix);

BENCHMARK_MAIN();
