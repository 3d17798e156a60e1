#pragma once
// The editor panel's messages: the timeline handles, scenes, playback,
// frame steps, IN and OUT, and where a single-file result is saved.

#include <optional>

#include "app/desktop_state.h"
#include "app/message.h"
#include "app/task.h"

namespace vlmr {

// The handler of the panel's kinds; none for every other kind.
std::optional<Task> update_timeline(DesktopState& state, const Message& message);

// Ends the editor playback: its decoders and sound stop at once.
void stop_editor_playback(DesktopState& state);

// The tick's share of the playback: the due frame, the playhead, decoder
// failures, and the end of the range.
void tick_editor_playback(DesktopState& state);

// The focus target of each handle.
const char* timeline_handle_widget_id(TimelineHandle handle);

}  // namespace vlmr
