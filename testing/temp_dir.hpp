#pragma once

#include <filesystem>
#include <string>

namespace vardel::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when the owner goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vardel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Whole-file helpers for test assertions.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace vardel::testing
