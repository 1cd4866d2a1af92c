#pragma once

// The files that brenic-sim (the log-upload service's stand-in) has received: one file per machine
// serial and file name, under one folder, at most a given number of bytes in all (the oldest go
// first). Plain file work, no I/O loop, so tests drive it on a temp folder.
//
//   FOLDER/<serial>/<file name>     a received file ("no-serial" for an empty serial)
//   FOLDER/.incoming/<n>            an upload being received (gone once kept or refused)

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vardel::devtools::models {

class UploadStore {
 public:
  // Longest file name or serial taken (a file-system name's limit).
  static constexpr std::size_t kMaxNameBytes = 255;

  // Takes over what FOLDER already holds (oldest by modification time first) and removes uploads a
  // previous run left unfinished. Creating the folder can fail: `error()` tells then.
  UploadStore(std::filesystem::path folder, std::uintmax_t keep_bytes);

  // "serial/name" for a file of that name from the machine with that serial; nullopt when either
  // cannot be a file name here (empty name, ".", "..", a "/", too long).
  static std::optional<std::string> key(std::string_view serial, std::string_view name);

  bool holds(const std::string& key) const { return held_.contains(key); }
  // A new, empty place for an upload to be written to; then `keep` it or `discard` it.
  std::filesystem::path incoming();
  static void discard(const std::filesystem::path& incoming);
  // Keeps the written upload under `key` (replacing a file of that key), then removes the oldest
  // files until at most keep_bytes remain; returns the keys removed.
  std::expected<std::vector<std::string>, std::string> keep(const std::filesystem::path& incoming,
                                                            const std::string& key);

  std::uintmax_t bytes() const { return bytes_; }
  std::uintmax_t keep_bytes() const { return keep_bytes_; }
  std::size_t files() const { return order_.size(); }
  const std::string& error() const { return error_; }

 private:
  struct Kept {
    std::string key;
    std::uintmax_t size;
  };
  void forget(const std::string& key);

  std::filesystem::path folder_;
  std::uintmax_t keep_bytes_;
  std::uintmax_t bytes_ = 0;
  std::deque<Kept> order_;  // oldest first
  std::unordered_set<std::string> held_;
  std::uint64_t next_incoming_ = 0;
  std::string error_;
};

}  // namespace vardel::devtools::models
