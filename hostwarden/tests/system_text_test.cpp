// labels: unit hostwarden_system
// The system routes' readers on fixture texts: docker's and systemctl's output, hostapd's file,
// /proc's tables and findmnt's line; and once on this machine's real /proc.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "hostwarden/system_text.hpp"
#include "testing/log_capture.hpp"

using namespace vardel::hostwarden;
using ::testing::HasSubstr;
using vardel::log::Level;
using vardel::testing::LogCapture;

namespace {

// Equal to 100 s, so a start stamp of 90000000 in the cases below gives a time_since_start of
// 10.0.
constexpr std::int64_t kNow = 100'000'000;  // the monotonic clock at the reading, in microseconds

// Reads through the stream buffer up to end of file, because files in /proc report a size of 0 and
// can't be read by length. A file that doesn't open gives an empty string.
std::string read_proc(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// ---- docker ----------------------------------------------------------------------------------------

TEST(DockerList, ReadsNamesAndStatusOnly) {
  // The Image key in the first line must be dropped, and the output is ordered by name, not by
  // input order.
  auto list = parse_docker_ps(
      "{\"Names\":\"tunnel\",\"Status\":\"Up 2 hours\",\"Image\":\"x\"}\n"
      "{\"Names\":\"certs\",\"Status\":\"Exited (0) 1 day ago\"}\n"
      "{\"Names\":\"tunnel\",\"Status\":\"Up 3 hours\"}\n");  // a later name replaces an earlier one
  ASSERT_TRUE(list) << list.error().display();
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(to_json(*list),
            "{\"certs\":{\"Names\":\"certs\",\"Status\":\"Exited (0) 1 day ago\"},"
            "\"tunnel\":{\"Names\":\"tunnel\",\"Status\":\"Up 3 hours\"}}");
  EXPECT_EQ(to_json(*parse_docker_ps("")), "{}");  // no phantom empty last line
  // Each bad line follows a good one: a single unreadable line fails the whole list, and the error
  // quotes that line alone. The cases cover text that isn't JSON, a missing Status, a Names of the
  // wrong type and a JSON value that isn't an object.
  for (std::string bad : {"not json", "{\"Names\":\"a\"}", "{\"Names\":1,\"Status\":\"s\"}", "[1]"}) {
    auto failed = parse_docker_ps("{\"Names\":\"a\",\"Status\":\"s\"}\n" + bad + "\n");
    ASSERT_FALSE(failed) << bad;
    EXPECT_EQ(failed.error().display(), "CustomError: Could not parse: " + bad + ".");
  }
}

// ---- systemctl ---------------------------------------------------------------------------------

TEST(SystemctlBlock, FieldsAndTheStaleExitRule) {
  // One systemctl block and the exact JSON it must give, with what as the label printed on
  // failure.
  struct Case {
    std::string what;
    std::string block;
    std::string json;
  };
  const std::string head = "Id=ostrand_x.service\nLoadState=loaded\nActiveState=active\nSubState=running\n";
  // An exit counts as stale when the main process started after it. In the first case the start at
  // 90 s is later than the exit at 80 s, so code, status and exit time all become null. In the
  // second the order is reversed, the exit stays, and the times are 100 - 80 = 20.0 and 100 - 90 =
  // 10.0.
  const Case cases[] = {
      {"running, restarted after an exit: the exit is stale",
       head + "MemoryCurrent=1234\nExecMainStartTimestampMonotonic=90000000\n"
              "ExecMainExitTimestampMonotonic=80000000\nExecMainCode=1\nExecMainStatus=3",
       "{\"Id\":\"ostrand_x.service\",\"MemoryCurrent\":1234,\"LoadState\":\"loaded\",\"ActiveState\":\"active\","
       "\"SubState\":\"running\",\"ExecMainCode\":null,\"ExecMainStatus\":null,\"time_since_start\":10.0,"
       "\"time_since_exit\":null}"},
      {"a finished one-shot keeps its exit",
       head + "ExecMainStartTimestampMonotonic=80000000\nExecMainExitTimestampMonotonic=90000000\n"
              "ExecMainCode=1\nExecMainStatus=0",
       "{\"Id\":\"ostrand_x.service\",\"MemoryCurrent\":null,\"LoadState\":\"loaded\",\"ActiveState\":\"active\","
       "\"SubState\":\"running\",\"ExecMainCode\":1,\"ExecMainStatus\":0,\"time_since_start\":20.0,"
       "\"time_since_exit\":10.0}"},
      {"start 0: never started, the exit goes",
       "Id=a\nExecMainStartTimestampMonotonic=0\nExecMainExitTimestampMonotonic=99000000\nExecMainCode=2\n",
       "{\"Id\":\"a\",\"MemoryCurrent\":null,\"LoadState\":null,\"ActiveState\":null,\"SubState\":null,"
       "\"ExecMainCode\":null,\"ExecMainStatus\":null,\"time_since_start\":null,\"time_since_exit\":null}"},
      {"no times at all keep the code", "Id=a\nExecMainCode=0\nExecMainStatus=+7",
       "{\"Id\":\"a\",\"MemoryCurrent\":null,\"LoadState\":null,\"ActiveState\":null,\"SubState\":null,"
       "\"ExecMainCode\":0,\"ExecMainStatus\":7,\"time_since_start\":null,\"time_since_exit\":null}"},
  };
  for (const auto& c : cases) {
    // The block is put in a list of one entry under the key "k", which is why the expected JSON
    // gets the same wrapping below.
    ServiceList list{{"k", parse_systemctl_show_group_to_struct(c.block, kNow)}};
    EXPECT_EQ(to_json(list), "{\"k\":" + c.json + "}") << c.what;
  }
}

// A value that can't be read leaves its own field null and doesn't fail the block, unlike the
// docker list, where one bad line is an error.
TEST(SystemctlBlock, NumbersThatDoNotReadGiveNull) {
  struct Case {
    std::string line;
    std::optional<std::uint32_t> memory;
    std::optional<double> since_start;
    std::optional<std::uint8_t> code;
  };
  // The limits come from the field types: 4294967295 is the largest 32-bit memory value and 255
  // the largest 8-bit exit code. Times are signed, so a start of -1000000 is read and gives
  // (100000000 + 1000000) / 1000000 = 101.0 s.
  const Case cases[] = {
      {"MemoryCurrent=[not set]", std::nullopt, std::nullopt, std::nullopt},
      {"MemoryCurrent=5000000000", std::nullopt, std::nullopt, std::nullopt},
      {"MemoryCurrent=4294967295", 4294967295u, std::nullopt, std::nullopt},
      {"MemoryCurrent=+42", 42u, std::nullopt, std::nullopt},
      {"MemoryCurrent=-1", std::nullopt, std::nullopt, std::nullopt},
      {"ExecMainStartTimestampMonotonic=9223372036854775808", std::nullopt, std::nullopt, std::nullopt},  // past i64
      {"ExecMainStartTimestampMonotonic=-1000000", std::nullopt, 101.0, std::nullopt},
      {"ExecMainStartTimestampMonotonic=+99000000", std::nullopt, 1.0, std::nullopt},
      {"ExecMainCode=256", std::nullopt, std::nullopt, std::nullopt},
      {"ExecMainCode=255", std::nullopt, std::nullopt, 255},
  };
  for (const auto& c : cases) {
    // The fields that a case doesn't set are expected to be null too, so each line is also checked
    // for not touching its neighbours.
    ServiceInfo info = parse_systemctl_show_group_to_struct("Id=a\n" + c.line, kNow);
    EXPECT_EQ(info.memory_current, c.memory) << c.line;
    EXPECT_EQ(info.time_since_start, c.since_start) << c.line;
    EXPECT_EQ(info.exec_main_code, c.code) << c.line;
  }
  // Without a clock both times stay null.
  ServiceInfo no_clock = parse_systemctl_show_group_to_struct("Id=a\nExecMainStartTimestampMonotonic=5", std::nullopt);
  EXPECT_EQ(no_clock.time_since_start, std::nullopt);
}

TEST(SystemctlBlock, OddLinesWarnAndGoOn) {
  // The capture has to exist before the parse call, or the warnings checked below would be missed.
  LogCapture capture(Level::Warn);
  // The indented LoadState line shows that spaces around a line are trimmed. The first SubState
  // has no "=" and is skipped with a warning, and the next one still sets the field.
  ServiceInfo info = parse_systemctl_show_group_to_struct(
      "Id=a=b\n  LoadState=loaded  \nColour=blue\nSubState\nSubState=dead\nActiveState\n", kNow);
  EXPECT_EQ(info.id, "a");  // between the first and the second "="
  EXPECT_EQ(info.load_state, "loaded");
  EXPECT_EQ(info.sub_state, "dead");
  EXPECT_EQ(info.active_state, std::nullopt);  // a known name alone leaves its field unchanged
  EXPECT_TRUE(capture.contains(Level::Warn, "hostwarden::routes", "Expected two parts separated by '=': Id=a=b"));
  EXPECT_TRUE(capture.contains(Level::Warn, "hostwarden::routes", "Unexpected field: Colour"));
  EXPECT_TRUE(capture.contains(Level::Warn, "hostwarden::routes", "Expected two parts separated by '=': SubState"));
  // A known name without a value gets the warning about the missing "=" and not the one about an
  // unknown field.
  EXPECT_FALSE(capture.contains(Level::Warn, "hostwarden::routes", "Unexpected field: SubState"));
}

TEST(SystemctlShow, BlocksByIdAndAMissingId) {
  // Blocks are separated by an empty line and stored under their Id. The single line end after the
  // last block must not open another, empty block.
  auto list = parse_systemctl_show(
      "Id=ostrand_a.service\nActiveState=active\n\nId=ostrand_candump_logger.service\nLoadState=not-found\n"
      "ActiveState=inactive\n\nId=ostrand_a.service\nActiveState=failed\n",
      kNow);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->at("ostrand_a.service").active_state, "failed");  // the later block replaces
  EXPECT_EQ(list->at("ostrand_candump_logger.service").load_state, "not-found");
  // One block without an Id fails the whole call, although the block before it is good; the error
  // quotes the block that lacks it.
  auto missing = parse_systemctl_show("Id=a\n\nLoadState=loaded", kNow);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "CustomError: Could not get Id for group: LoadState=loaded.");
}

// ---- hostapd ------------------------------------------------------------------------------------

TEST(Hostapd, LoadTakesTheLastLineOfEachKind) {
  // The line ignore_broadcast_ssid=0 stands after the last ssid line and also contains "ssid=", so
  // a search anywhere in the line would give "0" as the ssid. The space after "wpa_passphrase="
  // belongs to the value and must survive.
  const std::string file =
      "interface=wlan0\nssid=Old\nssid=Cart 1\nignore_broadcast_ssid=0\nwpa_passphrase= secret pass\n"
      "#channel=3\ncountry_code=US\nchannel=6\n";
  auto config = parse_hostapd(file);
  ASSERT_TRUE(config);
  EXPECT_EQ(to_json(*config),
            "{\"ssid\":\"Cart 1\",\"passphrase\":\" secret pass\",\"country_code\":\"US\",\"channel\":6}");
  // The carriage return of a CRLF file must not end up in the ssid.
  EXPECT_EQ(to_json(*parse_hostapd("ssid=a\r\n")),
            "{\"ssid\":\"a\",\"passphrase\":null,\"country_code\":null,\"channel\":null}");
  auto bad = parse_hostapd("channel=abc\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "ParseIntError");
  // Digits alone aren't enough: a number too large for the channel's type is an error too.
  EXPECT_FALSE(parse_hostapd("channel=99999999999\n"));
}

TEST(Hostapd, WifiResponseKeysInOrder) {
  EXPECT_EQ(to_json(WifiResponse{"Saved new WiFi settings", "Cart 1"}),
            "{\"message\":\"Saved new WiFi settings\",\"ssid\":\"Cart 1\"}");
  // A missing ssid is written as null; the key isn't left out.
  EXPECT_EQ(to_json(WifiResponse{"Applied", std::nullopt}), "{\"message\":\"Applied\",\"ssid\":null}");
}

TEST(Hostapd, ValidationInTheTablesOrder) {
  // Starts from a config with nothing set, lets the caller change it, and returns the validation
  // message, or nullopt when the config passes. It takes any callable, so each case can set just
  // the fields it needs.
  auto with = [](auto set) {
    WifiConfig c;
    set(c);
    return validate_wifi(c);
  };
  // The broken field already holds the result: validation runs while the table below is being
  // built, and the loop after it just compares.
  struct Case {
    std::string what;
    std::optional<std::string> broken;
    std::optional<std::string> expected;
  };
  // Lengths are tried on both sides of each limit: 32 and 33 for the ssid, 7, 8, 63 and 64 for the
  // passphrase. Cases for a later rule satisfy the earlier ones: the non-ASCII passphrase is 9
  // bytes long, so its length passes. A trailing CR is also unprintable, but the line ending rule
  // comes first and supplies the message.
  const Case cases[] = {
      {"nothing", with([](WifiConfig&) {}), std::nullopt},
      {"ssid 32", with([](WifiConfig& c) { c.ssid = std::string(32, 's'); }), std::nullopt},
      {"ssid 33", with([](WifiConfig& c) { c.ssid = std::string(33, 's'); }),
       "SSID can't be longer than 32 characters"},
      {"ssid empty", with([](WifiConfig& c) { c.ssid = ""; }), "SSID can't be empty"},
      {"ssid LF", with([](WifiConfig& c) { c.ssid = "a\nb"; }), "SSID can't contain line ending characters"},
      {"pass 7", with([](WifiConfig& c) { c.passphrase = std::string(7, 'p'); }),
       "Passphrase can't be shorter than 8 characters"},
      {"pass 8", with([](WifiConfig& c) { c.passphrase = std::string(8, 'p'); }), std::nullopt},
      {"pass 63", with([](WifiConfig& c) { c.passphrase = std::string(63, 'p'); }), std::nullopt},
      {"pass 64", with([](WifiConfig& c) { c.passphrase = std::string(64, 'p'); }),
       "Passphrase can't be longer than 63 characters"},
      {"pass CR", with([](WifiConfig& c) { c.passphrase = "password\r"; }),
       "Passphrase can't contain line ending characters"},
      {"pass non-ASCII", with([](WifiConfig& c) { c.passphrase = "passw\xc3\xb6rd"; }),
       "Passphrase must be printable ASCII"},
      {"pass tab", with([](WifiConfig& c) { c.passphrase = "pass\tword"; }), "Passphrase must be printable ASCII"},
      {"country us", with([](WifiConfig& c) { c.country_code = "us"; }), "Country code is invalid"},
      {"country USA", with([](WifiConfig& c) { c.country_code = "USA"; }), "Country code must be 2 characters"},
      {"country DE", with([](WifiConfig& c) { c.country_code = "DE"; }), std::nullopt},
      {"channel 0", with([](WifiConfig& c) { c.channel = 0; }), "Channel must be between 1 and 11"},
      {"channel 1", with([](WifiConfig& c) { c.channel = 1; }), std::nullopt},
      {"channel 11", with([](WifiConfig& c) { c.channel = 11; }), std::nullopt},
      {"channel 12", with([](WifiConfig& c) { c.channel = 12; }), "Channel must be between 1 and 11"},
      {"first rule wins", with([](WifiConfig& c) {
         // Both fields break a rule, and the ssid's message has to win because the ssid is checked
         // before the channel.
         c.ssid = "";
         c.channel = 0;
       }),
       "SSID can't be empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.broken, c.expected) << c.what;
}

// Each case gives the old file, the changes and the exact new file. Fields that aren't set leave
// their lines alone, and comments and unknown keys pass through unchanged.
TEST(Hostapd, RewriteGoldens) {
  const std::string file = "# hotspot\ninterface=wlan0\nssid=Old\nssid=Second\nwpa_passphrase=oldpass1\nchannel=6\n";
  // The ssid here is the one the rewrite reports: the config's when it sets one, otherwise the
  // last one in the old text, or nullopt if there is none.
  struct Case {
    std::string what;
    std::string old_text;
    WifiConfig config;
    std::string text;
    std::optional<std::string> ssid;
  };
  // A key that exists is replaced where it stands, and a missing one is added at the end. That is
  // why channel=11 keeps its place while country_code=US follows it. When the old text lacks a
  // final line end, one is added first, so the new key doesn't run into "interface=wlan0".
  const Case cases[] = {
      {"ssid only: the first ssid= line",
       file,
       {.ssid = "Cart 2"},
       "# hotspot\ninterface=wlan0\nssid=Cart 2\nssid=Second\nwpa_passphrase=oldpass1\nchannel=6\n",
       "Cart 2"},
      {"{} keeps everything; the file's last ssid is in effect", file, {}, file, "Second"},
      {"country code appended, then channel replaced",
       file,
       {.country_code = "US", .channel = 11},
       "# hotspot\ninterface=wlan0\nssid=Old\nssid=Second\nwpa_passphrase=oldpass1\nchannel=11\ncountry_code=US\n",
       "Second"},
      {"missing keys appended in order",
       "interface=wlan0",
       {.ssid = "S", .passphrase = "password", .channel = 3},
       "interface=wlan0\nssid=S\nwpa_passphrase=password\nchannel=3\n",
       "S"},
      {"a CRLF file comes out LF-ended",
       "ssid=a\r\n# c\r\nchannel=1\r\n",
       {.channel = 2},
       "ssid=a\n# c\nchannel=2\n",
       "a"},
      {"no ssid anywhere", "channel=1\n", {}, "channel=1\n", std::nullopt},
  };
  for (const auto& c : cases) {
    HostapdRewrite rewrite = rewrite_hostapd(c.old_text, c.config);
    EXPECT_EQ(rewrite.text, c.text) << c.what;
    EXPECT_EQ(rewrite.ssid, c.ssid) << c.what;
  }
}

// ---- /proc and findmnt --------------------------------------------------------------------------

TEST(ProcTables, UptimeAndLoadAverage) {
  // Exactly two pieces are required. The count is checked before the numbers are read, so "1 2 3"
  // gives the format error and "abc 1" the number error.
  EXPECT_EQ(parse_uptime("12345.67 54321.00\n").value(), 12345.67);
  auto three = parse_uptime("1 2 3");
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().display(), "CustomError: Failed to parse `/proc/uptime` output");
  EXPECT_EQ(parse_uptime("abc 1").error().display(), "ParseFloatError");

  // All five pieces must be there, though just the first three are returned. Four pieces are
  // refused even when the three loads among them are fine.
  auto loads = parse_loadavg("0.10 0.20 0.30 1/234 5678\n");
  ASSERT_TRUE(loads);
  EXPECT_EQ(*loads, (std::array<double, 3>{0.10, 0.20, 0.30}));
  EXPECT_EQ(parse_loadavg("0.10 0.20 0.30 1/234").error().display(),
            "CustomError: Failed to parse `/proc/loadavg` output");
  EXPECT_EQ(parse_loadavg("0.1 x 0.3 1/2 3").error().display(), "ParseFloatError");
}

TEST(ProcTables, Findmnt) {
  // The third piece is the total, the fourth the used bytes and the last the mount path, while
  // DiskUsage takes path, used, total. Sizes are unsigned, so the -5 below is an error.
  auto disk = parse_findmnt("/dev/sda1 ext4 1000 400 600 40% /home\n");
  ASSERT_TRUE(disk);
  EXPECT_EQ(*disk, (DiskUsage{"/home", 400, 1000}));
  EXPECT_EQ(parse_findmnt("").error().display(), "CustomError: Failed to parse `findmnt` output");
  EXPECT_EQ(parse_findmnt("/dev/sda1 ext4 1000 x 600 40% /home").error().display(), "ParseIntError");
  EXPECT_EQ(parse_findmnt("/dev/sda1 ext4 -5 400 600 40% /home").error().display(), "ParseIntError");
}

TEST(ProcTables, Meminfo) {
  struct Case {
    std::string what;
    std::string text;
    // The initialisers below follow the order used, shared, compressed, buffers, cache, available,
    // total, swap used, swap total.
    MemoryUsage expected;  // in KiB here, times 1024 below
  };
  // In the typical case cache is Cached plus SReclaimable less Shmem, 200 + 20 - 30 = 190, and
  // swap used is 400 - 100 = 300; SwapCached doesn't enter into it. In the third case free and
  // cached make 240, more than the total of 100, so used falls back to 100 - 40 = 60. The floors
  // matter because the values are unsigned, and 100 - 150 would wrap to a huge number.
  const Case cases[] = {
      {"typical",
       "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    500 kB\nBuffers:          50 kB\n"
       "Cached:          200 kB\nSwapCached:       77 kB\nShmem:            30 kB\nSReclaimable:     20 kB\n"
       "SwapTotal:       400 kB\nSwapFree:        100 kB\nZswap:            10 kB\nZswapped:         40 kB\n",
       {620, 30, 40, 50, 190, 500, 1000, 300, 400}},
      {"the last line wins; missing counters are 0",
       "MemTotal: 10 kB\nMemTotal: 100 kB\nMemFree: 90 kB\n",
       {10, 0, 0, 0, 0, 0, 100, 0, 0}},
      {"a sum above total: total minus free; available above total: free",
       "MemTotal: 100 kB\nMemFree: 40 kB\nCached: 200 kB\nMemAvailable: 150 kB\n",
       {60, 0, 0, 0, 200, 40, 100, 0, 0}},
      {"floors: free above total, shmem above cache, swap free above total",
       "MemTotal: 100 kB\nMemFree: 150 kB\nShmem: 10 kB\nSwapTotal: 5 kB\nSwapFree: 9 kB\n",
       {0, 10, 0, 0, 0, 0, 100, 0, 5}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    auto memory = parse_meminfo(c.text);
    ASSERT_TRUE(memory) << c.what;
    // The table is const, so a copy is scaled from KiB to bytes. A field added to MemoryUsage must
    // join this list as well, or its expected value stays in KiB.
    MemoryUsage e = c.expected;
    for (auto* f : {&e.used_bytes, &e.shared_bytes, &e.compressed_bytes, &e.buffers_bytes, &e.cache_bytes,
                    &e.available_bytes, &e.total_bytes, &e.swap_used_bytes, &e.swap_total_bytes})
      *f *= 1024;
    EXPECT_EQ(*memory, e) << c.what;
  }
  EXPECT_EQ(parse_meminfo("MemTotal: lots kB\n").error().display(), "ParseIntError");
  // Sums saturate instead of wrapping.
  auto huge = parse_meminfo("MemTotal: 18446744073709551615 kB\nMemFree: 18446744073709551615 kB\nCached: 5 kB\n");
  ASSERT_TRUE(huge);
  // Wrapping would give 2^64 - 1024 here, so the exact maximum tells saturation from overflow.
  EXPECT_EQ(huge->total_bytes, UINT64_MAX);
}

TEST(ProcTables, CpuSamplesAndDifferences) {
  // The kernel counts guest time inside user and nice time as well, so it is taken out there:
  // normal is 100 - 9 = 91 and nice 20 - 10 = 10. Kernel is 30 + 6 + 7 = 43 and virtual 8 + 9 + 10
  // = 27. The total adds the first eight numbers, 576, so guest time isn't counted twice. The cpu0
  // line is for one core and must not be mixed in.
  auto sample = parse_cpu_sample("cpu  100 20 30 400 5 6 7 8 9 10\ncpu0 1 2 3 4 5 6 7 8 9 10\n");
  ASSERT_TRUE(sample);
  EXPECT_EQ(*sample, (CpuUsage{.nice = 10, .normal = 91, .kernel = 43, .virtual_ = 27, .total = 576}));
  // Eight numbers are too few, because the last two guest columns are needed for the sums above.
  EXPECT_EQ(parse_cpu_sample("cpu  1 2 3 4 5 6 7 8\n").error().display(),
            "CustomError: Failed to parse `/proc/stat` output");
  EXPECT_EQ(parse_cpu_sample("intr 5\n").value(), CpuUsage{});  // no cpu line: zeros
  EXPECT_EQ(parse_cpu_sample("cpu  1 2 3 4 5 6 7 8 9 x\n").error().display(), "ParseIntError");
  // Normal goes back from 91 to 90 between the samples, and the difference must be 0, not a
  // wrapped unsigned number. The others are plain: 15 - 10 = 5, 50 - 43 = 7 and 600 - 576 = 24.
  CpuUsage later{.nice = 15, .normal = 90, .kernel = 50, .virtual_ = 27, .total = 600};
  EXPECT_EQ(cpu_difference(later, *sample),
            (CpuUsage{.nice = 5, .normal = 0, .kernel = 7, .virtual_ = 0, .total = 24}));
}

TEST(ProcTables, NumberReaders) {
  EXPECT_EQ(parse_f64("0.5"), 0.5);
  EXPECT_EQ(parse_f64("+60"), 60.0);
  EXPECT_EQ(parse_f64("-1"), -1.0);
  EXPECT_EQ(parse_f64("1e3"), 1000.0);
  EXPECT_TRUE(std::isinf(*parse_f64("INF")));
  EXPECT_TRUE(std::isinf(*parse_f64("Infinity")));
  EXPECT_TRUE(std::isnan(*parse_f64("NaN")));
  // The C library's strtod would accept "nan(1)", " 1" and "0x10", and would stop early at "1.0x".
  // This reader takes the whole text or nothing.
  for (std::string bad : {"", "abc", "1.0x", "+-1", "nan(1)", " 1", "0x10"}) EXPECT_FALSE(parse_f64(bad)) << bad;
  EXPECT_EQ(parse_u64("+7"), 7u);
  EXPECT_FALSE(parse_u64("-7"));
  // A run of mixed whitespace counts as one separator, and whitespace at either end gives no empty
  // pieces. The pieces are views into the input, which must outlive them.
  EXPECT_EQ(split_pieces("  a\tb \r\n c\f"), (std::vector<std::string_view>{"a", "b", "c"}));
}

// The values differ from machine to machine, so the checks are limited to relations that hold on a
// running Linux system: some memory exists, used doesn't exceed total, and some processor time has
// passed.
TEST(ProcTables, TheRealProcReads) {
  EXPECT_TRUE(parse_uptime(read_proc("/proc/uptime")));
  EXPECT_TRUE(parse_loadavg(read_proc("/proc/loadavg")));
  auto memory = parse_meminfo(read_proc("/proc/meminfo"));
  ASSERT_TRUE(memory);
  EXPECT_GT(memory->total_bytes, 0u);
  EXPECT_LE(memory->used_bytes, memory->total_bytes);
  auto cpu = parse_cpu_sample(read_proc("/proc/stat"));
  ASSERT_TRUE(cpu);
  EXPECT_GT(cpu->total, 0u);
}

TEST(SystemStatsJson, FieldsInOrder) {
  // With cpu left empty the key still appears, as null.
  SystemStats stats{.uptime = 5.5, .load_average = {0.1, 0.2, 0.3}, .disk = {"/", 1, 2}, .memory = {}, .cpu = {}};
  EXPECT_EQ(to_json(stats),
            "{\"uptime\":5.5,\"load_average\":[0.1,0.2,0.3],\"disk\":{\"mount_path\":\"/\",\"used_bytes\":1,"
            "\"total_bytes\":2},\"memory\":{\"used_bytes\":0,\"shared_bytes\":0,\"compressed_bytes\":0,"
            "\"buffers_bytes\":0,\"cache_bytes\":0,\"available_bytes\":0,\"total_bytes\":0,\"swap_used_bytes\":0,"
            "\"swap_total_bytes\":0},\"cpu\":null}");
  stats.cpu = CpuUsage{1, 2, 3, 4, 5};
  // The member is named virtual_ because virtual is a C++ keyword, but the JSON key has no
  // underscore. The second closing brace in the pattern shows that cpu is the last field of the
  // object.
  EXPECT_THAT(to_json(stats), HasSubstr("\"cpu\":{\"nice\":1,\"normal\":2,\"kernel\":3,\"virtual\":4,\"total\":5}}"));
}
