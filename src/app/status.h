#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/desktop_state.h"

namespace vlmr {

// Shows the text in the status line of the page shown, and appends it to
// the log, which then keeps at most its last 100 lines. A page's status
// line holds only what happened on that page: another page's status line
// stays as it was.
void set_status(DesktopState& state, std::string text);

// The same for page `tab`, shown or not: what a page's work answers after
// the page was left lands on that page (a workflow page not made yet has
// no status line; the text goes to the log alone).
void set_page_status(DesktopState& state, std::uint8_t tab, std::string text);

// The status of the main job's own page (the loaded workflow page when none
// is recorded), and the log.
void route_job_status(DesktopState& state, std::string text);

// The status line of page `tab` when it is no workflow page; empty when
// none was set on it since another page's.
std::string_view page_notice(const DesktopState& state, std::uint8_t tab);

// Appends to the log with the same trimming, leaving the status line; a
// run of tool remarks (toolrun/ffmpeg_lines.h) is one line that counts
// them.
void append_log_line(DesktopState& state, std::string text);

// The text of an install or restore report by its status; empty for a
// status outside the table.
std::string install_report_message(std::string_view status, std::string_view version,
                                   const std::optional<std::string>& error);

}  // namespace vlmr
