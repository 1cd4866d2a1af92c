#pragma once

// Small pieces the update modules share: their log target, the error constructors they use, a
// descriptor that closes itself and a text as a JSON string.

#include <unistd.h>

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "hostwarden/util.hpp"
#include "errors/io_error.hpp"
#include "formats/json.hpp"
#include "system/unique_fd.hpp"

namespace vardel::hostwarden::update_util {

inline constexpr std::string_view kTarget = "hostwarden::update";

inline MainError io_errno(int err) { return MainError::io_error(utils::IoError::from_errno(err)); }
inline MainError io_code(std::error_code code) { return MainError::io_error(utils::IoError::from_os(code)); }
inline MainError io_text(std::string text) {
  return MainError::io_error(utils::IoError::custom(utils::IoErrorKind::Other, std::move(text)));
}

inline std::string json_string(std::string_view text) {
  std::string out;
  utils::append_json_string(out, text);
  return out;
}

using Fd = utils::UniqueFd;

}  // namespace vardel::hostwarden::update_util
