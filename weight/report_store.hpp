#pragma once

// The unload reports waiting to be sent again, kept on disk so that neither a restart nor a power
// cut loses one: a file per report in the controller's state folder, named by its place in the
// queue (twenty digits, ".json"), holding the report's JSON body. A file is written whole under a
// temporary name, synced, renamed into place and its folder synced before the report counts as
// queued; it is removed (the folder synced) once the report leaves the queue. What a cut can leave
// is a temporary (removed at the next start) or a whole file: a file that does not read as a whole
// report all the same (a damaged disk) is set aside under its name with ".damaged" added, said at
// WARN and skipped; the others are sent. A report the service refuses is set aside the same way
// (".refused"): it leaves the queue, but a record of an unload is never deleted unsent. A report is
// written before its first attempt, so that a cut while that attempt waits for its answer loses
// nothing either (at worst the service hears it twice).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api_client/packets.hpp"
#include "errors/io_error.hpp"

namespace vardel::weight {

class ReportStore {
 public:
  explicit ReportStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // What earlier runs left, in queue order (file name, report); none when the folder is missing (the
  // first report saved makes it). Removes temporaries and sets damaged files aside, said at WARN.
  std::vector<std::pair<std::string, api_client::UnloadPacket>> load();

  // The name the next queued report takes (its place behind every report queued before).
  std::string next_name();
  // Writes the report durably under `name`; safe to call from another thread than next_name's.
  std::expected<void, utils::IoError> save(const std::string& name, const api_client::UnloadPacket& packet) const;
  // Removes a report that has left the queue (durably); a failure is said at WARN.
  void remove(const std::string& name) const;
  // Moves a report out of the queue under its name with `suffix` added (durably); the path it now
  // has, or the error (said at WARN by the caller).
  std::expected<std::filesystem::path, utils::IoError> set_aside(const std::string& name,
                                                                 std::string_view suffix) const;

  const std::filesystem::path& folder() const noexcept { return folder_; }

 private:
  std::filesystem::path folder_;
  std::uint64_t next_ = 1;
};

// The report back from its JSON body (as UnloadPacket::to_json writes it); nullopt for anything
// else, a cut body among them.
std::optional<api_client::UnloadPacket> unload_packet_from_json(std::string_view text);

}  // namespace vardel::weight
