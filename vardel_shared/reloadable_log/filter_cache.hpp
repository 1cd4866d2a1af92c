#pragma once

// The cached, reloadable filter file "main.log.filter".

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "reloadable_log/filter.hpp"

namespace vardel::reloadable_log {

// Largest filter file read; a bigger one counts as unreadable (the base filter alone applies).
inline constexpr std::size_t kMaxFilterFileBytes = 64 * 1024;

// The cleaned text of the filter file, or nothing when it is missing, unreadable, too large or not
// valid UTF-8. Blocking: runs on the blocking pool in the runtime.
std::optional<std::string> read_filter_directives(const std::filesystem::path& path);

class FilterCache {
 public:
  // Builds the cache and reads the file once (as changed() does).
  static boost::asio::awaitable<FilterCache> make(std::filesystem::path path);
  // The same without a runtime: reads the file on the calling thread.
  static FilterCache make_now(std::filesystem::path path);

  // Re-reads the file; true when the cleaned text differs from the cached one (which is then kept).
  boost::asio::awaitable<bool> changed();
  bool changed_now();

  // The filter for the cached directives: the base, then the directives. Directives that cannot be
  // parsed are skipped and reported through note.
  Filter build(const std::function<void(std::string_view)>& note = {}) const;

  const std::filesystem::path& path() const noexcept { return path_; }
  const std::optional<std::string>& directives() const noexcept { return directives_; }

 private:
  explicit FilterCache(std::filesystem::path path) : path_(std::move(path)) {}
  bool store(std::optional<std::string> fresh);

  std::filesystem::path path_;
  std::optional<std::string> directives_;
};

}  // namespace vardel::reloadable_log
