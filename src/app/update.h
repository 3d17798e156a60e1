#pragma once

#include "app/desktop_state.h"
#include "app/message.h"
#include "app/task.h"

namespace vlmr {

// Applies one message on the GUI thread: the busy gate, the job title of a
// job-start message, then the handler. Returns the follow-up task for the
// shell. Never fails; a refused message changes nothing.
Task update_app(DesktopState& state, Message message);

// Whether the busy gate lets a message of this kind act now.
bool passes_busy_gate(const DesktopState& state, MessageKind kind);

// The title a job-start message leaves in `job_title`, or none for other
// messages (and for a cancelled save dialog).
std::optional<std::string> job_title_for(const DesktopState& state, const Message& message);

// The Settings page's save action.
void save_settings(DesktopState& state);

}  // namespace vlmr
