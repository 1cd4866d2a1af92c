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

// A descriptor closed when its owner goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace vardel::hostwarden::update_util
