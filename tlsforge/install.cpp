/*
 * Installs a certificate pair from one folder into another, unless the pair already there is
 * intact, has the same DNS names and expires no sooner. The source is read and checked in full
 * before the destination is looked at, so a bad source is an error even when the installed pair
 * would have been kept. Decisions along the way are printed to standard error, and
 * run_install_command logs the outcome and turns it into an exit code.
 */
#include "tlsforge/install.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "reloadable_log/log.hpp"
#include "text/utf8.hpp"
#include "tlsforge/certs.hpp"
#include "tlsforge/pair_files.hpp"

namespace vardel::tlsforge {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tlsforge";

// write() may take only part of the line, say 60 of 100 bytes, so the loop sends the remaining 40
// next. On an error or a zero return the rest is dropped silently, and the install goes on without
// the message.
void print(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(2, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The whole file, or the error (a folder, a file larger than a certificate bundle can be, ...).
std::expected<std::string, utils::IoError> read_whole(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(utils::IoError::from_os(ec));
  // Checked before reading, so that an oversized file is refused without being loaded into memory.
  if (size > utils::kMaxCertFileBytes) {
    return std::unexpected(utils::IoError::custom(utils::IoErrorKind::InvalidData, "file too large"));
  }
  std::ifstream in(path, std::ios::binary);
  // The stream itself has no error code to give; EIO stands in when errno is zero, so a failed
  // open is not reported as error number 0.
  if (!in) return std::unexpected(utils::IoError::from_errno(errno != 0 ? errno : EIO));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(utils::IoError::from_errno(EIO));
  return bytes;
}

}  // namespace

// The set iterates in sorted order, so equal sets give equal text; an empty one gives "{}".
std::string names_in_set_notation(const std::set<std::string>& names) {
  std::string out = "{";
  bool first = true;
  for (const auto& name : names) {
    if (!first) out += ", ";
    out += utils::debug_quote(name);
    first = false;
  }
  return out + "}";
}

// Unreadable and unparseable both come back as nullopt and not as an error, because to
// install_certs either means that there is nothing worth keeping.
std::optional<utils::CertInfo> read_existing_cert_info(const fs::path& path) {
  auto bytes = read_whole(path);
  if (!bytes) {
    print(fmt::format("tlsforge install: no readable cert at {} ({}); will install.\n", path.string(),
                      bytes.error().display()));
    return std::nullopt;
  }
  auto info = utils::parse_cert_info(*bytes);
  if (!info) {
    print(fmt::format("tlsforge install: existing cert at {} is unparseable; will replace.\n", path.string()));
  }
  return info;
}

std::expected<void, InstallError> install_certs(const fs::path& source, const fs::path& destination) {
  const fs::path source_cert = source / "bundle.crt";
  const fs::path source_key = source / "private.key";
  auto cert = read_whole(source_cert);
  if (!cert) return std::unexpected(InstallError::source_cert_missing(source_cert.string(), cert.error()));
  auto key = read_whole(source_key);
  if (!key) return std::unexpected(InstallError::source_key_missing(source_key.string(), key.error()));
  auto info = utils::parse_cert_info(*cert);
  if (!info) return std::unexpected(InstallError::source_cert_unparseable(source_cert.string()));
  // A pair the web server would refuse is not installed.
  if (auto matched = check_pair(*cert, *key); !matched)
    return std::unexpected(InstallError::source_pair_mismatch(source_key.string(), matched.error()));

  // The checks run from strongest reason to weakest: an unusable pair, then other names, then a
  // later expiry. Names therefore win over dates: with expiries of 2000 installed and 1500 new,
  // differing names still install the new pair, while equal names keep the old one. Without
  // readable certificate info the whole block is skipped and the install goes ahead.
  if (auto existing = read_existing_cert_info(destination / "bundle.crt")) {
    // An installed certificate is only as good as its key: an empty or cut key, or one left from
    // another pair (a cut between the two renames of an earlier install), is replaced like a
    // missing pair.
    if (auto matched = check_installed_pair(destination); !matched) {
      print(fmt::format("tlsforge install: existing key at {} is not the key of its cert ({}); will replace.\n",
                        (destination / "private.key").string(), matched.error().display()));
    } else if (existing->names != info->names) {
      print(fmt::format("tlsforge install: cert DNS names differ (existing: {}, new: {}); installing.\n",
                        names_in_set_notation(existing->names), names_in_set_notation(info->names)));
    } else if (info->expiry > existing->expiry) {
      print(fmt::format("tlsforge install: new cert expires later (existing: {}, new: {}); installing.\n",
                        existing->expiry, info->expiry));
    } else {
      // Equal expiries end here too, so running the same install again writes nothing.
      print(fmt::format(
          "tlsforge install: existing cert is at least as recent (existing expiry: {}, new expiry: {}); keeping.\n",
          existing->expiry, info->expiry));
      return {};
    }
  }

  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return std::unexpected(InstallError::install_io(destination.string(), utils::IoError::from_os(ec)));
  // Writes the bytes that were checked above and does not read the source again, so a source file
  // changed in the meantime cannot get in unchecked.
  auto replaced = replace_files(destination, {{"bundle.crt", *cert, kBundleMode}, {"private.key", *key, kKeyMode}});
  if (!replaced)
    return std::unexpected(InstallError::install_io(replaced.error().path.string(), replaced.error().error));
  print(fmt::format("tlsforge install: installed certs from {} to {}.\n", source.string(), destination.string()));
  return {};
}

// Returns nullopt, before anything is logged, when the arguments are not an install command, so
// the caller can tell that from a finished one. Otherwise the result is the exit code: 0 when
// installed or kept, 2 for every failure. Arguments after the destination are ignored.
std::optional<int> run_install_command(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "--install") return std::nullopt;
  LOG_INFO(kTarget, "Installing Certs");
  std::string failure;
  // args[0] is the option itself, so one argument means that the source is missing and two that
  // the destination is.
  if (args.size() < 2) {
    LOG_ERROR(kTarget, "{}", kInstallUsage);
    failure = "Failed to find source directory";
  } else if (args.size() < 3) {
    LOG_ERROR(kTarget, "{}", kInstallUsage);
    failure = "Failed to find destination directory";
  } else if (auto installed = install_certs(args[1], args[2]); !installed) {
    LOG_ERROR(kTarget, "tlsforge install failed: {}", installed.error());
    failure = "Failed to install certs";
  } else {
    LOG_INFO(kTarget, "Certs successfully installed");
    return 0;
  }
  // The cause was logged in the branch above; this adds the summary, such as
  // "CertInstallationError: Failed to install certs".
  LOG_ERROR(kTarget, "{}", MainTlsforgeError::cert_installation(failure).display());
  return 2;
}

}  // namespace vardel::tlsforge
