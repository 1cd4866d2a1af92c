/*
 * Builds a P-256 key and a certificate signed with that same key, then turns both into PEM text
 * through one memory-BIO helper. A failing checked step throws, and the smart pointers free what
 * was already made.
 */
#include "testing/test_certificate.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <stdexcept>

namespace vardel::testing {

namespace {

void check_step(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("make_certificate: ") + what + " failed");
}

template <class Write>
std::string pem_of(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check_step(bio != nullptr && write(bio.get()) == 1, "PEM writing");
  char* data = nullptr;
  // The data pointer belongs to the BIO, so the bytes are copied into a string before the BIO is
  // freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

CertificatePair make_certificate(const std::vector<std::string>& dns_names, std::int64_t not_after) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  check_step(key && cert, "EVP_EC_gen");
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Keeps the start at least an hour before the end, even for an end before 1970: 1'900'000'000
  // gives -3600, and -100 gives -3700.
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(std::min<std::int64_t>(not_after, 0) - 3600));
  check_step(ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(not_after)) != nullptr, "notAfter");
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!dns_names.empty()) {
    check_step(X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(dns_names[0].data()),
                                     static_cast<int>(dns_names[0].size()), -1, 0) == 1,
          "common name");
    std::string alt;
    // Two names a and b become "DNS:a,DNS:b", the list syntax the extension parser takes.
    for (const auto& dns : dns_names) alt += (alt.empty() ? "DNS:" : ",DNS:") + dns;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, alt.c_str());
    check_step(ext != nullptr, "subjectAltName");
    // The certificate takes a copy, so ext is still ours to free.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // The signature covers the fields set above, so signing comes last.
  check_step(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign");
  CertificatePair pair;
  pair.cert_pem = pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
  pair.key_pem =
      pem_of([&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return pair;
}

}  // namespace vardel::testing
