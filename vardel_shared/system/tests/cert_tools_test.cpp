// labels: unit utilities
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "testing/temp_dir.hpp"
#include "system/cert_tools.hpp"
#include "system/cert_tools_async.hpp"

namespace {

using vardel::utils::CertInfo;
using vardel::utils::get_cert_expiry_error;
using vardel::utils::get_cert_expiry_warning;
using vardel::utils::get_cert_warning_timestamp;
using vardel::utils::parse_cert_info;
using vardel::utils::parse_expiry_timestamp;

// One common-name attribute: its ASN.1 type (V_ASN1_* or MBSTRING_UTF8) and raw bytes.
struct CommonName {
  int type;
  std::string bytes;
};

// What a test certificate should contain. The tests fill this by position, so the order of the
// members matters: {{utf8("x")}, "", 1, 0} means one common name, no alternative names, one copy
// and expiry at the epoch.
struct CertParams {
  std::vector<CommonName> common_names;
  std::string alt_names;  // X509V3 config text, e.g. "DNS:a.example,IP:10.0.0.1"; empty: no extension
  // How many times the same extension is added; it has no effect while alt_names is empty.
  int alt_name_copies = 1;
  std::int64_t not_after = 1'900'000'000;
};

// A self-signed certificate built with OpenSSL, as PEM text.
std::string make_cert_pem(const CertParams& params) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  EXPECT_TRUE(key && cert);
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions
  // such as the alternative names.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // ASN1_TIME_set picks the encoding by year: the short UTCTime up to 2049, GeneralizedTime from
  // 2050 on.
  EXPECT_NE(ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(params.not_after)), nullptr);
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& cn : params.common_names) {
    // MBSTRING_UTF8 makes OpenSSL check the text and choose a string type, while a V_ASN1_* type
    // stores the bytes unchecked, which is how the tests get malformed names into a certificate.
    // The explicit length keeps embedded zero bytes, and -1 with 0 appends each name as a separate
    // entry, in order.
    EXPECT_EQ(X509_NAME_add_entry_by_NID(name, NID_commonName, cn.type,
                                         reinterpret_cast<const unsigned char*>(cn.bytes.data()),
                                         static_cast<int>(cn.bytes.size()), -1, 0),
              1);
  }
  // Issuer equal to subject makes it self-issued. The name is copied here, so this has to follow
  // the loop that fills it.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  for (int i = 0; !params.alt_names.empty() && i < params.alt_name_copies; ++i) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, params.alt_names.c_str());
    EXPECT_NE(ext, nullptr);
    // X509_add_ext stores a duplicate of the extension, so this function still owns ext and frees
    // it.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers the fields set above, so signing comes after them; OpenSSL returns the
  // signature's size, or 0 on failure.
  EXPECT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own buffer, which goes away with bio on return, hence the copy.
  return std::string(data, static_cast<std::size_t>(size));
}

// Gives a well-formed PEM block that is not a certificate, for tests that need a valid block of
// the wrong kind.
std::string make_key_pem() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

CommonName utf8(std::string text) { return {MBSTRING_UTF8, std::move(text)}; }

TEST(CertInfo, NamesFromCommonNamesAndDnsAlternativeNames) {
  struct Case {
    const char* what;
    CertParams params;
    std::set<std::string> names;
  };
  // The BMPString holds two bytes per character, so its length 6 is given explicitly; as a plain C
  // string it would end at the first zero. The IA5String with bytes C3 A4 is kept although IA5 is
  // ASCII only: what decides for these text types is whether the bytes form valid UTF-8. With two
  // copies of the alternative-name extension, dup.example is dropped altogether rather than taken
  // from one of them, and the common name still counts.
  const std::vector<Case> cases = {
      {"common name also among the DNS names counts once",
       {{utf8("cart.example")}, "DNS:cart.example,DNS:alt.example"},
       {"alt.example", "cart.example"}},
      {"no alternative names: common names only",
       {{utf8("only.example"), utf8("second.example")}, ""},
       {"only.example", "second.example"}},
      {"addresses, e-mail names and URIs are not names",
       {{utf8("cn.example")}, "DNS:dns.example,IP:127.0.0.1,email:ops@example.org,URI:https://example.org/"},
       {"cn.example", "dns.example"}},
      {"printable, numeric and IA5 common names are read",
       {{{V_ASN1_PRINTABLESTRING, "printable"}, {V_ASN1_NUMERICSTRING, "12345"}, {V_ASN1_IA5STRING, "ia5.example"}},
        ""},
       {"12345", "ia5.example", "printable"}},
      {"a BMPString or T61String common name is skipped",
       {{{V_ASN1_BMPSTRING, std::string("\0b\0m\0p", 6)}, {V_ASN1_T61STRING, "t61"}, utf8("kept")}, ""},
       {"kept"}},
      {"a name of a text type whose bytes are not UTF-8 is skipped",
       {{{V_ASN1_PRINTABLESTRING, "\xff\xfe"}, {V_ASN1_IA5STRING, "ok\xc3\xa4"}, utf8("ok")}, "DNS:a.example"},
       {"a.example", "ok", "ok\xc3\xa4"}},
      {"non-ASCII UTF-8 is kept", {{utf8("gr\xc3\xa4nse.example")}, ""}, {"gr\xc3\xa4nse.example"}},
      {"a duplicated alternative-name extension adds nothing",
       {{utf8("cn.example")}, "DNS:dup.example", 2},
       {"cn.example"}},
      {"no subject at all", {{}, "DNS:a.example"}, {"a.example"}},
  };
  for (const auto& c : cases) {
    const auto info = parse_cert_info(make_cert_pem(c.params));
    ASSERT_TRUE(info.has_value()) << c.what;
    EXPECT_EQ(info->names, c.names) << c.what;
    EXPECT_EQ(info->expiry, c.params.not_after) << c.what;
  }
}

TEST(CertInfo, CommonNameOfMalformedUtf8IsSkippedAndTheRestIsRead) {
  // OpenSSL's reader refuses a UTF8String that is not UTF-8 as bad DER; the certificate's expiry
  // and its other names must still be read (the fault check and the renewer need the expiry).
  struct Case {
    const char* what;
    CertParams params;
    std::set<std::string> names;
  };
  const std::vector<Case> cases = {
      {"common name bytes start with FF FE",
       {{{V_ASN1_UTF8STRING,
          "\xff\xfe"
          "cart.example"},
         utf8("ok")},
        "DNS:a.example",
        1,
        1'800'000'000},
       {"a.example", "ok"}},
      {"the only common name, no alternative names", {{{V_ASN1_UTF8STRING, "\xff\xfe"}}, ""}, {}},
      {"an overlong form among valid common names",
       {{utf8("first"), {V_ASN1_UTF8STRING, "\xc0\xaf"}, utf8("last")}, ""},
       {"first", "last"}},
  };
  for (const auto& c : cases) {
    const auto pem = make_cert_pem(c.params);
    // Building the certificate may leave errors queued in this thread; clearing them first ties
    // the ERR_peek_error check below to the parsing calls alone.
    ERR_clear_error();
    const auto info = parse_cert_info(pem);
    ASSERT_TRUE(info.has_value()) << c.what;
    EXPECT_EQ(info->names, c.names) << c.what;
    EXPECT_EQ(info->expiry, c.params.not_after) << c.what;
    EXPECT_EQ(parse_expiry_timestamp(pem), c.params.not_after) << c.what;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.what;  // nothing left on OpenSSL's error queue
  }
}

TEST(CertInfo, ExpiryIsNotAfterInUnixSeconds) {
  // The values cover the epoch itself, an ordinary time with odd seconds, and
  // 2050-01-01T00:00:00Z, the first second stored as GeneralizedTime instead of UTCTime.
  for (const std::int64_t not_after : {std::int64_t{0}, std::int64_t{1'700'000'123}, std::int64_t{2'524'608'000},
                                       std::int64_t{253'402'300'799} /* 9999-12-31T23:59:59Z */}) {
    EXPECT_EQ(parse_expiry_timestamp(make_cert_pem({{utf8("x")}, "", 1, not_after})), not_after) << not_after;
  }
}

TEST(CertInfo, OnlyTheFirstPemBlockCounts) {
  const auto first = make_cert_pem({{utf8("first")}, "", 1, 2'000'000'000});
  const auto second = make_cert_pem({{utf8("second")}, "", 1, 2'100'000'000});
  const auto chain = parse_cert_info("leading text\n" + first + second);
  ASSERT_TRUE(chain.has_value());
  EXPECT_EQ(chain->names, std::set<std::string>{"first"});
  EXPECT_EQ(chain->expiry, 2'000'000'000);

  // A key block first: the first block is no certificate, so nothing, even with one behind it.
  EXPECT_FALSE(parse_cert_info(make_key_pem() + first).has_value());
}

TEST(CertInfo, UnreadableInputGivesNothing) {
  const auto good = make_cert_pem({{utf8("x")}, ""});
  std::string corrupt_base64 = good;
  // The BEGIN line takes 28 characters with its line break, so index 40 falls in the first line of
  // base64, where '!' is not a legal character.
  corrupt_base64[40] = '!';
  std::string truncated = good;
  // Drops the END line and keeps the whole body, so only the missing footer can be the reason for
  // refusal.
  truncated.erase(truncated.find("-----END"));
  std::string flipped_der = good;
  flipped_der[30] = flipped_der[30] == 'A' ? 'B' : 'A';  // still base64, no longer the same DER
  std::string mismatched = good;
  // 15 is the length of "END CERTIFICATE"; only the footer's last letter changes, so it no longer
  // matches the BEGIN line.
  mismatched.replace(mismatched.find("END CERTIFICATE"), 15, "END CERTIFICATX");
  // The last input is a good certificate behind more than kMaxCertFileBytes of spaces. Leading
  // text is otherwise skipped, so it is the size that has to get it refused.
  const std::vector<std::string> inputs = {
      "",
      "no pem here",
      "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n",
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
      corrupt_base64,
      truncated,
      mismatched,
      std::string(vardel::utils::kMaxCertFileBytes + 1, ' ') + good,
  };
  for (const auto& input : inputs) {
    // Only the first 80 characters go into the failure message, since one input is larger than the
    // size limit.
    EXPECT_FALSE(parse_cert_info(input).has_value()) << input.substr(0, 80);
    EXPECT_FALSE(parse_expiry_timestamp(input).has_value());
  }
  // A changed byte in the middle of the DER either fails to parse or is still some certificate;
  // what matters is that it does not crash.
  (void)parse_cert_info(flipped_der);
}

TEST(CertExpiry, WarningWindowAndErrorToTheSecond) {
  const std::int64_t expiry = 1'900'000'000;
  const auto warning = get_cert_warning_timestamp(expiry);
  // 2'592'000 seconds are 30 days of 86'400, so the warning starts at 1'897'408'000 for this
  // expiry.
  ASSERT_EQ(warning, expiry - 2'592'000);

  struct Case {
    std::int64_t now;
    bool warning;
    bool error;
  };
  // The warning holds from its start up to, but not including, the expiry; from that very second
  // on the error takes its place, so no row has both set.
  const Case cases[] = {
      {*warning - 1, false, false}, {*warning, true, false},   {expiry - 1, true, false},
      {expiry, false, true},        {expiry + 1, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_cert_expiry_warning(*warning, expiry, c.now), c.warning) << c.now;
    EXPECT_EQ(get_cert_expiry_error(expiry, c.now), c.error) << c.now;
  }
}

TEST(CertExpiry, CurrentTimeIsUsedWithoutAnInjectedNow) {
  // The functions read the clock again after this line, so the margins of 10, 1800 and 3600
  // seconds keep a slow run from changing the answers.
  const std::int64_t now = vardel::utils::unix_now_seconds();
  EXPECT_TRUE(get_cert_expiry_error(now - 10));
  EXPECT_FALSE(get_cert_expiry_error(now + 3600));
  EXPECT_TRUE(get_cert_expiry_warning(now - 10, now + 3600));
  EXPECT_FALSE(get_cert_expiry_warning(now + 1800, now + 3600));
}

TEST(CertExpiry, WarningTimeRefusesMissingOrUnrepresentableExpiry) {
  EXPECT_EQ(get_cert_warning_timestamp(std::nullopt), std::nullopt);
  // Both extremes have to be refused; for INT64_MIN the subtraction itself would overflow. An
  // expiry of 0 is valid and gives a negative time, not one clamped to zero, and the last second
  // of year 9999 is still accepted.
  EXPECT_EQ(get_cert_warning_timestamp(INT64_MAX), std::nullopt);
  EXPECT_EQ(get_cert_warning_timestamp(INT64_MIN), std::nullopt);
  EXPECT_EQ(get_cert_warning_timestamp(0), -2'592'000);
  EXPECT_EQ(get_cert_warning_timestamp(253'402'300'799), 253'402'300'799 - 2'592'000);
}

// Runs the coroutine to its end on a local event loop, with a one-thread pool handed in for the
// blocking work, and returns its value to the synchronous test.
std::optional<std::int64_t> expiry_via_loop(const std::string& path) {
  boost::asio::io_context loop;
  boost::asio::thread_pool pool(1);
  // The outer optional tells whether the completion handler ran at all, the inner one whether an
  // expiry was found; a plain optional could not tell the two apart.
  std::optional<std::optional<std::int64_t>> result;
  boost::asio::co_spawn(loop, vardel::utils::get_cert_expiry_timestamp(pool.get_executor(), path),
                        [&](std::exception_ptr error, std::optional<std::int64_t> value) {
                          EXPECT_FALSE(error);
                          result = value;
                        });
  // run() returns once the loop has no work left, so the handler's reference to result is used
  // only while this function is still active.
  loop.run();
  pool.join();
  EXPECT_TRUE(result.has_value());
  return result.value_or(std::nullopt);
}

TEST(CertExpiry, ReadsTheFileOffTheLoop) {
  vardel::testing::TempDir dir;
  const auto cert_path = dir.path() / "bundle.crt";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read below.
  std::ofstream(cert_path) << make_cert_pem({{utf8("x")}, "", 1, 1'950'000'000});
  EXPECT_EQ(expiry_via_loop(cert_path.string()), 1'950'000'000);

  EXPECT_EQ(expiry_via_loop((dir.path() / "missing.crt").string()), std::nullopt);
  EXPECT_EQ(expiry_via_loop(dir.path().string()), std::nullopt);  // a folder

  const auto key_path = dir.path() / "private.key";
  std::ofstream(key_path) << make_key_pem();
  EXPECT_EQ(expiry_via_loop(key_path.string()), std::nullopt);

  const auto big_path = dir.path() / "big.crt";
  // The valid certificate comes first and would be enough on its own, but the line breaks after it
  // push the file past the limit by the certificate's own length, and the whole file is refused.
  std::ofstream(big_path) << make_cert_pem({{utf8("x")}, ""}) << std::string(vardel::utils::kMaxCertFileBytes, '\n');
  EXPECT_EQ(expiry_via_loop(big_path.string()), std::nullopt);
}

}  // namespace
