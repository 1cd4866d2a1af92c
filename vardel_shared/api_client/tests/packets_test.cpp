// labels: unit http_clients
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

#include "api_client/api_error.hpp"
#include "api_client/certificate_bundle.hpp"
#include "api_client/packets.hpp"
#include "testing/process_runner.hpp"
#include "testing/temp_dir.hpp"

// A namespace of its own: this file shares a unity batch with the other tests below its top folder.
namespace packets_test {

using namespace vardel::api_client;
using ::testing::HasSubstr;
using vardel::testing::make_tgz;
using vardel::testing::TempDir;

namespace {

// The milliseconds are added to the seconds, so a time before 1970 is written as the lower whole
// second plus a positive rest: at(-1, 500) is -1 + 0.5, half a second before the epoch.
UtcTime at(std::int64_t seconds, std::int64_t millis = 0) {
  return UtcTime(std::chrono::seconds(seconds)) + std::chrono::milliseconds(millis);
}

}  // namespace

TEST(UnloadPacket, JsonHasSortedKeysWholeSecondsAndWidenedFloats) {
  // The members are given in declaration order, which debug() keeps, while to_json() sorts its
  // keys; the two expected texts below therefore list the same values differently.
  UnloadPacket p{.total_weight = 0.1F,
                 .start_weight = 7.0F,
                 .end_weight = std::numeric_limits<float>::infinity(),
                 .start_date = at(-1, 500),  // half a second before 1970: floored to -1
                 .end_date = at(1772348709, 999),
                 .truckload_id = std::nullopt};
  // A float is widened to double before printing, so 0.1F shows the digits of its nearest float.
  // JSON has no infinity, hence null. Both dates lose their milliseconds by rounding down: .999
  // does not carry into the next second, and -0.5 gives -1, where plain truncation would give 0.
  EXPECT_EQ(p.to_json(), R"({"end_date":1772348709,"end_weight":null,"start_date":-1,"start_weight":7.0,)"
                         R"("total_weight":0.10000000149011612,"truckload_id":null})");
  // Parsed from the braced, upper-case form to show that the output is the plain lower-case one
  // whatever the input looked like.
  p.truckload_id = boost::uuids::string_generator()("{67E55044-10B1-426F-9247-BB680E5FE0C8}");
  EXPECT_THAT(p.to_json(), HasSubstr(R"("truckload_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"));
  // Unlike the JSON, the debug text keeps the milliseconds, prints the float as 0.1 without
  // widening it and spells infinity as inf.
  EXPECT_EQ(p.debug(),
            "UnloadPacket { total_weight: 0.1, start_weight: 7.0, end_weight: inf, "
            "start_date: 1969-12-31T23:59:59.500Z, end_date: 2026-03-01T07:05:09.999Z, "
            "truckload_id: Some(67e55044-10b1-426f-9247-bb680e5fe0c8) }");
}

TEST(Packets, SmallBodies) {
  // The byte FF can't occur in UTF-8, so it comes out as U+FFFD (EF BF BD) and the body stays
  // valid JSON.
  EXPECT_EQ(AlarmPacket{"a \"b\"\n\xFF"}.to_json(), "{\"message\":\"a \\\"b\\\"\\n\xEF\xBF\xBD\"}");
  EXPECT_EQ(sync_status_updated_json("Unknown", ""), R"({"detail":"","status":"Unknown"})");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((PortRequestPacket{std::nullopt, "SSH"}.to_json()), R"({"port":null,"protocol":"SSH"})");
  // The largest 32-bit unsigned value must not turn negative on the way out.
  EXPECT_EQ((PortRequestPacket{4294967295u, "SSH"}.to_json()), R"({"port":4294967295,"protocol":"SSH"})");
  EXPECT_EQ(fields_by_ids_path({}), "/api/farm-management/fields/");
  // Form encoding and path encoding differ: here a space becomes + and ~ is escaped, while in a
  // path segment a space becomes %20. The é is escaped as its two UTF-8 bytes.
  EXPECT_EQ(form_urlencode({{"a b", "x&y=z/é~*"}}), "a+b=x%26y%3Dz%2F%C3%A9%7E*");
  EXPECT_EQ(encode_path_segment("korvalin"), "korvalin");
  // Escaping the slash keeps the value a single segment, so "../" can't climb to another path; the
  // dots themselves stay.
  EXPECT_EQ(encode_path_segment("../x y?"), "..%2Fx%20y%3F");
}

TEST(AssetType, StrictConversionFromCode) {
  EXPECT_EQ(asset_type_from_code(0), AssetType::GrainCart);
  EXPECT_EQ(asset_type_from_code(2), AssetType::Combine);
  EXPECT_EQ(asset_type_from_code(3), std::nullopt);
  // Cut to eight bits, 256 would become 0, a valid code, so the range has to be checked on the
  // full value.
  EXPECT_EQ(asset_type_from_code(256), std::nullopt);
  EXPECT_TRUE(vardel::utils::from_json_text<AssetType>("1").has_value());
  EXPECT_FALSE(vardel::utils::from_json_text<AssetType>("3").has_value());
  EXPECT_FALSE(vardel::utils::from_json_text<AssetType>("\"1\"").has_value());
}

TEST(HardwarePort, ReadsObjectOrOneElementArray) {
  using vardel::utils::from_json_text;
  EXPECT_EQ(from_json_text<HardwarePort>(R"({"port":7022,"extra":[1,2]})"), (HardwarePort{7022}));
  EXPECT_EQ(from_json_text<HardwarePort>("[7022]"), (HardwarePort{7022}));
  for (const char* bad : {R"({"port":-1})", R"({"port":1.5})", R"({"port":4294967296})", R"({})", R"({"port":null})",
                          R"({"port":1,"port":2})", "[]", "7022"}) {
    // The list covers a negative, a fraction, one above the 32-bit maximum, a missing, a null and
    // a repeated key, an empty array and a bare number.
    EXPECT_FALSE(from_json_text<HardwarePort>(bad).has_value()) << bad;
  }
  EXPECT_EQ(from_json_text<HardwarePort>("[]").error().to_string(),
            "invalid length 0, expected struct HardwarePort with 1 element");
}

TEST(ApiError, DisplayAndDebugNameTheVariant) {
  ApiError request = RequestError(RequestErrorKind::Connect, "http://localhost:7650/x", "Couldn't connect to server");
  EXPECT_EQ(request.display(),
            "RequestError: error sending request for url (http://localhost:7650/x): Couldn't connect to server");
  EXPECT_THAT(request.debug(), ::testing::StartsWith("RequestError("));
  ApiError json = vardel::utils::JsonError("missing field `port`");
  EXPECT_EQ(json.display(), "JsonError: missing field `port`");
  EXPECT_EQ(json.variant_name(), "JsonError");
  ApiError io = vardel::utils::IoError::from_errno(ENOENT);
  EXPECT_EQ(io.display(), "IoError: No such file or directory (os error 2)");
  EXPECT_EQ(io.debug(), "IoError(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");
  EXPECT_EQ(fmt::format("{}", io), io.display());
}

// Two time-outs of one request are one condition, whatever figures their details carry; another
// kind or another URL is another.
TEST(ApiError, ConditionLeavesOutTheFiguresOfTheDetail) {
  const std::string url = "http://h/api/upload/status";
  const ApiError first = RequestError(RequestErrorKind::Timeout, url, "timed out after 30001 ms with 5 bytes");
  const ApiError second = RequestError(RequestErrorKind::Timeout, url, "timed out after 30000 ms with 9 bytes");
  EXPECT_EQ(first.condition(), second.condition());
  EXPECT_NE(first.condition(), ApiError(RequestError(RequestErrorKind::Connect, url, "refused")).condition());
  EXPECT_NE(first.condition(),
            ApiError(RequestError(RequestErrorKind::Timeout, "http://h/api/upload/device", "x")).condition());
  const ApiError io = vardel::utils::IoError::from_errno(ENOENT);
  // An I/O error's text has no figures that vary between attempts, so its condition is the whole
  // display text.
  EXPECT_EQ(io.condition(), io.display());
}

TEST(CertificateBundle, DecompressedSizeIsLimited) {
  TempDir dir;
  const std::string past_limit = std::to_string(kMaxCertificateArchiveBytes + 1);
  // A small compressed body whose skipped member alone inflates past the limit.
  const auto bomb = make_tgz(dir.path(), "printf K > privkey.pem && printf C > bundle.cert && head -c " + past_limit +
                                             " /dev/zero > filler && tar -czf out.tgz privkey.pem bundle.cert filler");
  // Shows that the refusal below comes from the inflated size, as the compressed body is small.
  EXPECT_LT(bomb.size(), 64u * 1024);
  auto too_big = unpack_certificate_bundle(bomb);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_THAT(too_big.error().display(), HasSubstr("exceeds"));

  // The commands work on the files left by the call before, so the order of these calls matters.
  // The filler now comes first and fits the limit: unpacking must skip it and still find both
  // members.
  const auto fine = make_tgz(dir.path(),
                             "rm out.tgz && head -c 100000 /dev/zero > filler && "
                             "tar -czf out.tgz filler privkey.pem bundle.cert");
  auto ok = unpack_certificate_bundle(fine);
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(*ok, (CertificateBundle{"K", "C"}));

  // Empties bundle.cert but leaves it in the archive: a member that is present with no content is
  // refused too, and the error names it.
  const auto empty_chain =
      make_tgz(dir.path(), "rm out.tgz && : > bundle.cert && tar -czf out.tgz privkey.pem bundle.cert");
  auto no_chain = unpack_certificate_bundle(empty_chain);
  ASSERT_FALSE(no_chain.has_value());
  EXPECT_THAT(no_chain.error().display(), HasSubstr("bundle.cert"));

  EXPECT_FALSE(unpack_certificate_bundle("").has_value());
  EXPECT_FALSE(unpack_certificate_bundle(fine.substr(0, fine.size() / 2)).has_value());  // truncated
}

}  // namespace packets_test
