#pragma once
// The Library page's messages that change the lists or the page's state.

#include <string>

#include "app/desktop_state.h"
#include "app/message.h"
#include "app/task.h"

namespace vlmr {

// Handles the Library messages; none for other kinds.
std::optional<Task> update_library(DesktopState& state, const Message& message);

// Advances the hover preview of the hovered Library item by one tick, with
// the media facts of its Library thumbnail.
void tick_library_hover(DesktopState& state, Clock::time_point now);

}  // namespace vlmr
