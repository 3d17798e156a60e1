/*
 * Runs a media probe on its own thread and hands over the result only after joining it, so result_
 * needs no lock.
 */
#include "batch/probe_ahead.h"

#include <system_error>
#include <utility>

#include "toolrun/pinned_files.h"

namespace vlmr {

ProbeAhead::ProbeAhead(const MediaTools& tools, const std::filesystem::path& source,
                       const CancelFlag& cancel, MediaProbeMemo* memo) {
  try {
    // The capture reads current_tool_inputs() on the constructing thread, before the new one
    // starts.
    thread_ = std::thread([this, tools, source, cancel, memo, inputs = current_tool_inputs()] {
      ToolInputsScope scope(inputs);
      result_.emplace(probe_media_using(tools, source, cancel, memo));
    });
  } catch (const std::system_error&) {
    // No thread: the attempt probes for itself.
  }
}

ProbeAhead::~ProbeAhead() {
  if (thread_.joinable()) thread_.join();
}

std::optional<Result<MediaProbe>> ProbeAhead::take() {
  if (thread_.joinable()) thread_.join();
  // A moved-from optional stays engaged; the exchange empties it, so a second take() returns
  // nothing.
  return std::exchange(result_, std::nullopt);
}

}  // namespace vlmr
