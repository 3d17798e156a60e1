#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/desktop_state.h"

namespace vlmr {

// Shows the text in the status line, noting the tab it was set on, and
// appends it to the log, which then keeps at most its last 100 lines.
void set_status(DesktopState& state, std::string text);

// The status of the main job's own page: set_status when that page is shown
// (or none is recorded); else the stored page's status line, and the log.
void route_job_status(DesktopState& state, std::string text);

// Appends to the log with the same trimming, leaving the status line; a
// run of tool remarks (toolrun/ffmpeg_lines.h) is one line that counts
// them.
void append_log_line(DesktopState& state, std::string text);

// The text of an install or restore report by its status; empty for a
// status outside the table.
std::string install_report_message(std::string_view status, std::string_view version,
                                   const std::optional<std::string>& error);

}  // namespace vlmr
