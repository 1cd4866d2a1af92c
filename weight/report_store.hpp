#pragma once

// The unload reports waiting to be sent again, kept on disk so that neither a restart nor a power
// cut loses one: a file per report in the controller's state folder, named by its place in the
// queue (twenty digits, ".json"), holding the report's JSON body. A file is written whole under a
// temporary name, synced, renamed into place and its folder synced before the report counts as
// queued; it is removed (the folder synced) once the report leaves the queue. What a cut can leave
// is a temporary (removed at the next start) or a whole file: a file that does not read as a whole
// report all the same (a damaged disk) is set aside under its name with ".damaged" added, said at
// WARN and skipped; the others are sent. A file that cannot be read now (the disk, no descriptor
// left) is left as it is for the next start. A report the service refuses for what it holds is set
// aside the same way (".refused", then ".refused-2", ".refused-3", ...: the refusals counted so far):
// it leaves the queue, but a record of an unload is never deleted unsent. Refusals are counted at
// most one per kRefusalSpacing (the file's modification time is that of its last counted refusal),
// so that a restart loop or an outage of a few hours cannot shelve a report. At each start the
// reports set aside are counted (said at WARN) and offered again, each until kMostRefusals refusals
// have been counted (a service that was restarting or held a stale token takes it later); a damaged
// one that reads whole after all is queued again too. A report is written before its first attempt, so
// that a cut while that attempt waits for its answer loses nothing either: the service may get a
// report once more for every cut or time-out while it answers (the dates and weights tell a copy).
//
// The unload in progress is kept beside them, in kOpenUnloadFile, as its report would read were it to
// end at its lowest weight so far (written when it starts and again as it goes on). When it ends, that
// file is written with the final report and renamed into the queue in one step, so that a cut leaves
// either the unload in progress or its report, never both. A report's name ends in ".end" until the
// service has been told the unload ended (the notice that follows its first attempt): a cut before
// that notice makes the next start attempt the report and send the notice again. Found at a start,
// the unload in progress ended with the program: it is queued the same way, ended at its last saved
// weight and the date of that weight; one too small to report (ended within its first second) is
// queued under a name ending in ".end-only": only its end notice is sent, once, and the file goes.

#include <chrono>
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

// A report refused this many times (at its first run and at later starts, counted at most one per
// kRefusalSpacing) is kept, never sent again.
inline constexpr std::uint32_t kMostRefusals = 5;
inline constexpr std::chrono::hours kRefusalSpacing{1};

inline constexpr std::string_view kOpenUnloadFile = "open-unload.json";

// A report found on disk at the start: its file, the refusals its name records, the report, and
// whether the service is still to be told that its unload ended (for an unload too small to report,
// `end_only`: that notice is all that is still due).
struct StoredReport {
  std::string file;
  std::uint32_t refusals = 0;
  api_client::UnloadPacket packet;
  bool end_due = false;
  bool end_only = false;
};

class ReportStore {
 public:
  explicit ReportStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // What earlier runs left to send, in queue order, the reports set aside that are offered again
  // among them; none when the folder is missing (the first report saved makes it). Removes
  // temporaries and sets damaged files aside, said at WARN with the count of reports set aside.
  std::vector<StoredReport> load();

  // The name the next queued report takes (its place behind every report queued before).
  std::string next_name();
  // The same for a report whose unload end notice is still to be sent, and the name it takes once
  // that notice went out.
  std::string next_name_end_due();
  static std::string end_sent_name(const std::string& file);
  // Writes the unload in progress durably, over the last one.
  std::expected<void, utils::IoError> save_open(const api_client::UnloadPacket& packet) const;
  // The unload in progress ended with `packet` as its report: written over it, then renamed to
  // `name` (durably). Safe to call from another thread than next_name's.
  std::expected<void, utils::IoError> close_open(const std::string& name, const api_client::UnloadPacket& packet) const;
  // The unload in progress ended without a report (too small): its file goes.
  void remove_open() const;
  // Writes the report durably under `name`; safe to call from another thread than next_name's.
  std::expected<void, utils::IoError> save(const std::string& name, const api_client::UnloadPacket& packet) const;
  // Removes a report that has left the queue (durably); a failure is said at WARN.
  void remove(const std::string& name) const;
  // Moves a report out of the queue under `aside_name` (durably); the path it now has, or the error
  // (said at WARN by the caller).
  std::expected<std::filesystem::path, utils::IoError> set_aside(const std::string& name,
                                                                 const std::string& aside_name) const;
  // The service refused the report `name`, whose name counts `refusals` so far: its file is set aside
  // (durably), and the refusal is counted (the file renamed, its time set to now) when it is its
  // first, or when the last counted one is at least kRefusalSpacing old. A clock set back before
  // that time restarts the spacing from now.
  struct Refused {
    std::filesystem::path path;  // the file's path now
    std::uint32_t refusals = 0;  // the refusals its name counts now
    bool counted = false;
  };
  std::expected<Refused, utils::IoError> refuse(const std::string& name, std::uint32_t refusals) const;
  // The name a report file takes when it has been refused `refusals` times in all.
  static std::string refused_name(const std::string& file, std::uint32_t refusals);

  const std::filesystem::path& folder() const noexcept { return folder_; }

 private:
  // The unload in progress that an earlier run left, queued as its report (load()).
  std::optional<StoredReport> end_open();
  std::filesystem::path folder_;
  std::uint64_t next_ = 1;
};

// The report back from its JSON body (as UnloadPacket::to_json writes it); nullopt for anything
// else, a cut body among them.
std::optional<api_client::UnloadPacket> unload_packet_from_json(std::string_view text);

}  // namespace vardel::weight
