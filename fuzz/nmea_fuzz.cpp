// NMEA sentences and the location reports that carry them: any sentence is read within the fields a
// sentence has, any report gives a fix or an error, and a fix is a position on the globe.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "modem_control/gps.hpp"
#include "modem_control/mmcli_records.hpp"
#include "modem_control/nmea.hpp"
#include "text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vardel::modem_control;
  vardel::fuzz::Input in(data, size);
  const std::string_view text = in.rest();

  // The whole input as one sentence.
  const auto fields = split_nmea_fields(text);
  FUZZ_CHECK(!fields.empty() && fields.size() <= kMaxNmeaFields);
  if (auto rmc = NmeaGprmc::from_list(fields)) {
    FUZZ_CHECK(fields.size() >= 12);
    (void)rmc_timestamp(*rmc);
    (void)rmc->get_sog_kmh();
  }

  // The input as a location report: its first two lines are the coordinates, the others its
  // sentences.
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    lines.emplace_back(text.substr(start, end - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  mmcli::ModemLocation location;
  auto& gps = location.modem.location.gps;
  gps.latitude = lines.size() > 0 ? lines[0] : "";
  gps.longitude = lines.size() > 1 ? lines[1] : "";
  for (std::size_t i = 2; i < lines.size(); ++i) gps.nmea.push_back(lines[i]);
  if (auto fix = gps_data_from_location(location)) {
    FUZZ_CHECK(std::isfinite(fix->latitude) && std::fabs(fix->latitude) <= 90.0);
    FUZZ_CHECK(std::isfinite(fix->longitude) && std::fabs(fix->longitude) <= 180.0);
    if (!fix->timestamp.empty()) FUZZ_CHECK(fix->timestamp.ends_with("+00:00"));
  }
  // The same report as the modem manager prints it (text, as JSON holds it), read back.
  if (vardel::utils::is_valid_utf8(text)) {
    const std::string reply = write_mmcli_reply(location);
    auto read = read_mmcli_reply<mmcli::ModemLocation>(reply);
    FUZZ_CHECK(read.has_value() && *read == location);
  }
  return 0;
}
