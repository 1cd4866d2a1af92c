#pragma once

// The Wi-Fi save: WifiConfig::save (declared in system_text.hpp with the hotspot's settings) is
// defined in wifi_save.cpp with the queue that serialises the saves and the file work below.
//
// What a power cut or a kill can leave of the hotspot's configuration, and what the service does
// with it. A save replaces the file whole (write_file_atomically), so a cut leaves the old file or
// the new one, and perhaps a temporary holding the passphrase; a file another tool wrote in place
// can still be left empty or NUL-filled by a cut. The service keeps a copy of the last whole
// file it saw, ".<name>.whole" beside it (mode 0600: it holds the passphrase), to rebuild from.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "errors/io_error.hpp"

namespace vardel::hostwarden {

// Why a hostapd file's text is not whole: "it is empty" or "it holds NUL bytes", the two things a
// cut leaves; nothing for any other text (a last line without its end, CRLF ends: a person's or
// another tool's whole file).
std::optional<std::string> hostapd_damage(std::string_view text);

// ".<name>.whole" beside the file.
std::filesystem::path hostapd_whole_copy(const std::filesystem::path& conf);

// The file the configuration's name stands for: the name itself, or where it leads when it is a
// symbolic link (read and saved there, as the reader follows it; the link stays).
std::filesystem::path hostapd_file_itself(const std::filesystem::path& conf);

// At the service's start (blocking): removes the temporaries of saves that never finished; a
// damaged file is said at WARN and rebuilt from the whole copy when there is one; a whole file
// becomes the copy. Failures are said at WARN.
void prepare_hostapd_file(const std::filesystem::path& conf);

// The text a save rewrites: the file's when it is whole; when it is damaged (said at WARN), the
// whole copy's; an IoError (InvalidData) when it is damaged and no whole copy is kept, so that the
// save is refused rather than written into a cut file. Blocking.
std::expected<std::string, utils::IoError> hostapd_text_for_save(const std::filesystem::path& conf);

// After a save: the copy follows the file (a failure is said at WARN). Blocking.
void keep_hostapd_whole_copy(const std::filesystem::path& conf, std::string_view text);

}  // namespace vardel::hostwarden
