#pragma once

// The logging core behind the front (log.hpp): which outputs are installed, the reloadable filter,
// and in-process event sinks (the tests' log capture).
//
// Readers (every enabled()/emit(), from any thread, the SPI thread included) never wait: the
// installed outputs and the reloadable filter are immutable snapshots published through atomic
// pointers. A replaced snapshot is kept for the life of the process, since a reader may still hold
// it; replacements happen only at set-up and on a changed filter after SIGHUP, so that is a few
// hundred bytes per reload.
//
// Until outputs are installed, events of level INFO and above go to standard error, so that nothing
// logged during start-up (or by a test that sets up no logging) is silently lost.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "reloadable_log/filter.hpp"
#include "reloadable_log/format.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/writer.hpp"

namespace vardel::reloadable_log {

struct OutputSpec {
  enum class Accept : std::uint8_t {
    Reloadable,  // targets without ">", under the reloadable filter
    Fixed,       // targets without ">", under fixed_filter
    Prefixed,    // every level of the targets that begin with ">" followed by extra_name
  };
  Accept accept = Accept::Reloadable;
  bool json = false;
  TextLayout layout = TextLayout::Full;
  std::shared_ptr<Writer> writer;
  std::shared_ptr<const Filter> fixed_filter;
  std::string extra_name;
};

// Receives events synchronously on the thread that logs them (targets with ">" included).
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void on_event(const Event& event) = 0;
};

// Installs the outputs as the process-wide log sink. Fails with "failed to set global default
// subscriber" when outputs are installed already.
std::expected<void, std::string> install_outputs(std::vector<OutputSpec> outputs, Filter reloadable);
// Back to the standard-error fallback (the outputs' writers are not stopped here).
void uninstall_outputs();
bool outputs_installed() noexcept;

// Swaps the reloadable filter; fails when no outputs are installed.
std::expected<void, std::string> set_reloadable_filter(Filter filter);
// The reloadable filter in force (for tests and the filter's text form).
std::string reloadable_filter_text();

// In-process sinks take every event at or above their level.
void add_event_sink(EventSink* sink, log::Level min_level);
void remove_event_sink(EventSink* sink);

}  // namespace vardel::reloadable_log
