#include "tlsforge/certs.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "system/cert_tools.hpp"
#include "system/openssl_first.hpp"
#include "tlsforge/pair_files.hpp"

namespace vardel::tlsforge {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

utils::IoError invalid(std::string text) {
  return utils::IoError::custom(utils::IoErrorKind::InvalidData, std::move(text));
}

// The delivered pair is read with this in place of OpenSSL's default passphrase callback, which
// would prompt on the terminal (or read standard input) from the runtime thread: an encrypted key,
// or a PEM block marked encrypted, is refused like any other unusable bundle.
int refuse_passphrase(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*user*/) { return -1; }

asio::awaitable<void> pause(std::chrono::milliseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(span);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::expected<void, utils::IoError> check_bundle(const api_client::CertificateBundle& bundle) {
  return check_pair(bundle.certificate_chain, bundle.private_key);
}

std::expected<void, utils::IoError> check_pair(std::string_view certificate_chain, std::string_view private_key) {
  using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
  Bio cert_bio(BIO_new_mem_buf(certificate_chain.data(), static_cast<int>(certificate_chain.size())), BIO_free);
  Bio key_bio(BIO_new_mem_buf(private_key.data(), static_cast<int>(private_key.size())), BIO_free);
  if (!cert_bio || !key_bio) return std::unexpected(invalid("out of memory"));
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(cert_bio.get(), nullptr, refuse_passphrase, nullptr), X509_free);
  if (!cert) return std::unexpected(invalid("the certificate chain does not begin with a PEM X.509 certificate"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, refuse_passphrase, nullptr), EVP_PKEY_free);
  if (!key) return std::unexpected(invalid("the private key is not a PEM private key"));
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return std::unexpected(invalid("the private key does not match the certificate"));
  }
  return {};
}

std::expected<void, utils::IoError> write_certs(const fs::path& folder, const api_client::CertificateBundle& bundle) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(utils::IoError::from_os(ec));
  auto replaced = replace_files(
      folder, {{"private.key", bundle.private_key, kKeyMode}, {"bundle.crt", bundle.certificate_chain, kBundleMode}});
  if (!replaced) return std::unexpected(replaced.error().error);
  return {};
}

std::expected<void, utils::IoError> check_installed_pair(const fs::path& folder) {
  auto read = [](const fs::path& path) -> std::expected<std::string, utils::IoError> {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected(utils::IoError::from_os(ec));
    if (size > utils::kMaxCertFileBytes) return std::unexpected(invalid("file too large"));
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(utils::IoError::from_errno(errno != 0 ? errno : EIO));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(utils::IoError::from_errno(EIO));
    return bytes;
  };
  auto cert = read(folder / "bundle.crt");
  if (!cert) return std::unexpected(cert.error());
  auto key = read(folder / "private.key");
  if (!key) return std::unexpected(key.error());
  return check_pair(*cert, *key);
}

namespace {

// Asks until an answer comes: the new pair is served only after the restart.
asio::awaitable<void> restart_web_server(api_client::HostwardenClient hostwarden, std::chrono::milliseconds retry) {
  bool answered = false;
  while (!answered) {
    std::string container(kWebServerContainer);
    auto restarted = co_await hostwarden.restart_container(std::move(container));
    answered = restarted.has_value();
    if (answered) {
      LOG_INFO(kCertsTarget, "Nginx container restarted.");
    } else {
      LOG_ERROR(kCertsTarget, "Failed to restart nginx container: {}", restarted.error());
      co_await pause(retry);
    }
  }
}

// One request and what follows from its answer; true when the pass is done (nothing newer, or the
// pair written), false when the request must be made again after the retry pause.
asio::awaitable<bool> request_once(const Configuration& config, const api_client::CloudClient& cloud,
                                   const api_client::HostwardenClient& hostwarden, std::optional<std::int64_t> expiry,
                                   RenewTiming timing) {
  const long retry_seconds = std::chrono::duration_cast<std::chrono::seconds>(timing.retry).count();
  std::string product_line(kProductLine);
  auto answer = co_await cloud.check_certificate(config.cloud_token, std::move(product_line), expiry);
  if (!answer) {
    LOG_ERROR_CONDITION(kCertsTarget, "Certificate request failed: {}. Retrying in {}s...", answer.error(),
                        retry_seconds);
    co_return false;
  }
  if (!*answer) {
    LOG_INFO(kCertsTarget, "Cloud has no newer certificate. Rechecking in {}h.",
             std::chrono::duration_cast<std::chrono::hours>(timing.recheck).count());
    co_return true;
  }
  if (auto usable = check_bundle(**answer); !usable) {
    LOG_ERROR_CONDITION(kCertsTarget, "Certificate request failed: {}. Retrying in {}s...",
                        api_client::ApiError(usable.error()), retry_seconds);
    co_return false;
  }
  // Named first: g++ 12 destroys a lambda temporary of a co_await expression twice.
  auto write = [folder = config.cert_folder, bundle = std::move(**answer)] { return write_certs(folder, bundle); };
  auto written = co_await async::run_blocking(std::move(write));
  if (!written) {
    LOG_ERROR_CONDITION(kCertsTarget, "Failed to write certificates: {}. Retrying in {}s...", written.error().display(),
                        retry_seconds);
    co_return false;
  }
  LOG_INFO(kCertsTarget, "Certificates renewed and written to '{}'.", config.cert_folder.string());
  co_await restart_web_server(hostwarden, timing.retry);
  co_return true;
}

}  // namespace

asio::awaitable<std::expected<void, MainTlsforgeError>> renew_certs(Configuration config, api_client::CloudClient cloud,
                                                                    api_client::HostwardenClient hostwarden,
                                                                    RenewTiming timing) {
  auto clear = [folder = config.cert_folder] { return remove_pair_temporaries(folder, {"private.key", "bundle.crt"}); };
  if (const int removed = co_await async::run_blocking(std::move(clear)); removed > 0) {
    LOG_INFO(kCertsTarget, "Removed {} unfinished write(s) of the pair in '{}'.", removed, config.cert_folder.string());
  }
  for (;;) {
    std::string path = (config.cert_folder / "bundle.crt").string();
    auto read = [path] { return utils::read_cert_expiry_timestamp(path); };
    std::optional<std::int64_t> expiry = co_await async::run_blocking(std::move(read));
    if (expiry) {
      LOG_INFO(kCertsTarget, "Current cert expiry: Unix timestamp {}.", *expiry);
      // A key that is not the certificate's (empty, cut, or left from another pair by a cut between
      // the two renames) makes the pair as good as missing: the cloud is asked as if nothing were there.
      auto check = [folder = config.cert_folder] { return check_installed_pair(folder); };
      auto matched = co_await async::run_blocking(std::move(check));
      if (!matched) {
        LOG_WARN(kCertsTarget, "The key beside the cert at '{}' is unusable ({}); will request a new pair from cloud.",
                 path, matched.error().display());
        expiry.reset();
      }
    } else {
      LOG_WARN(kCertsTarget, "No valid cert at '{}'; will request one from cloud.", path);
    }
    // The expiry read above stays for every retry of this pass.
    while (!co_await request_once(config, cloud, hostwarden, expiry, timing)) co_await pause(timing.retry);
    co_await pause(timing.recheck);
  }
}

}  // namespace vardel::tlsforge
