#pragma once

#include "app/desktop_state.h"
#include "app/task.h"

namespace vlmr {

// One timer tick: moves the controllers on, resumes an export that waited
// for the high-quality source, finishes the start-up checks of an update and
// applies every queued worker event.
Task apply_tick(DesktopState& state);

// The reference controllers of the pages that are not shown.
void poll_stored_workspaces(DesktopState& state);

}  // namespace vlmr
