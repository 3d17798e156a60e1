#pragma once
// The pictures of the editor: the frame at the playhead and the IN and OUT
// frames of the range. Nothing here decodes on the GUI thread; at most one
// worker of each kind runs, and a stale result asks again for the newest.

#include <cstdint>
#include <optional>

#include "app/desktop_state.h"
#include "app/worker_channel.h"
#include "reference/reference_preview.h"

namespace vlmr {

// Shows the cached atlas tile at the playhead at once when there is one and
// starts (or marks stale) the playhead worker; requests the range frames
// first.
void request_preview_frame(DesktopState& state);
// Starts the IN/OUT worker when the current range differs from the one
// requested last.
void request_range_frames(DesktopState& state);
// After a workspace was swapped in: restarts an interrupted probe and asks
// for the pictures it lacks.
void resume_preview_work(DesktopState& state);
// Builds the dense scrub atlas of the loaded media when the tools, the edit
// proxy and the state file are there.
void start_dense_preview_cache(DesktopState& state);

// The media the pictures come from: the edit proxy, else the probed input.
const MediaProbe* preview_source(const DesktopState& state);

// Worker bodies, open for tests.
void scrub_frame_worker(WorkerSender tx, MediaTools tools, MediaProbe source,
                        std::optional<ReferenceMediaInfo> atlas, CancelFlag cancel, double time,
                        std::uint64_t generation);
void frame_grab_worker(WorkerSender tx, MediaTools tools, MediaProbe source, FrameRange range,
                       CancelFlag cancel, std::uint64_t generation);

}  // namespace vlmr
