#pragma once

// The installation mode: copies a certificate pair from one folder into another when the source
// certificate names other DNS names or expires later than the one already there. Progress lines go
// to standard error. Blocking (file work only): the program runs it on the blocking pool.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tlsforge/error.hpp"
#include "system/cert_tools.hpp"

namespace vardel::tlsforge {

inline constexpr std::string_view kInstallUsage = "Usage: tlsforge --install <src_dir> <dst_dir>";

// The destination certificate's facts, or nothing (with the line saying why on standard error).
std::optional<utils::CertInfo> read_existing_cert_info(const std::filesystem::path& path);

// Installed or kept: success. The destination is only touched when installing; a failed
// installation leaves no temp file behind.
std::expected<void, InstallError> install_certs(const std::filesystem::path& source,
                                                const std::filesystem::path& destination);

// {"a.example", "b.example"}: the names in ascending order, quoted.
std::string names_in_set_notation(const std::set<std::string>& names);

// The command line's frame: nothing when the first argument is not "--install"; otherwise the
// installation with its log lines, and the exit status (0 installed or kept, 2 failed).
std::optional<int> run_install_command(const std::vector<std::string>& args);

}  // namespace vardel::tlsforge
