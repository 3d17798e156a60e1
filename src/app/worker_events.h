#pragma once
// Applying what worker threads report, on the GUI thread.

#include <functional>
#include <optional>
#include <string>

#include "app/desktop_state.h"
#include "app/task.h"
#include "app/worker_channel.h"
#include "foundation/progress.h"

namespace vlmr {

// Applies one drained event. A task ends the tick (the events still queued
// wait for the next one); none lets the drain go on.
std::optional<Task> apply_worker_event(DesktopState& state, WorkerEvent event);

// Thread body beside a main job: forwards every progress event of the job
// as `Job` until every sender of the job's channel is gone.
void relay_job_progress(ProgressReceiver receiver, WorkerSender sender);

// The progress and log callbacks of the update and tool jobs.
std::function<void(std::string, float)> update_progress_callback(WorkerSender sender,
                                                                 std::uint64_t generation);
std::function<void(std::string)> tool_log_callback(WorkerSender sender, std::uint64_t generation);

// The report context: the current job title and the text.
void set_failure_context(DesktopState& state, std::string text);

// The range whose IN and OUT frames the previews should show.
std::optional<FrameRange> current_frame_range(const DesktopState& state);

// The page shown holds the range's IN and OUT thumbnails (a timeline page's
// edit panel, or the reference editor's): only then is their failure told.
bool range_frames_shown(const DesktopState& state);

// The ffmpeg and ffprobe paths of usable health rows.
Result<MediaTools> tools_from_health_rows(const std::vector<Health>& rows);

}  // namespace vlmr
