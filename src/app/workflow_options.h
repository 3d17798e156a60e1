#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/desktop_state.h"
#include "app/task.h"

namespace vlmr {

inline constexpr std::string_view kOperationNames[] = {
    "Video", "VideoSequence", "Clip", "SequenceVideo", "MovAces", "AcesPng", "ExrExtract"};

// The page's option fields as an options record; never fails, changes
// nothing.
Options snapshot_workflow_options(const DesktopState& state);

// Copies the record's page fields into the page; the application-wide
// workers, retries and OCIO configuration stay as they are.
void set_page_option_fields(Workspace& page, const Options& options);

// Applies a record (a preset's result) to the page, switching to Convert or
// Grid Maker as its "tool" says; `name` goes into the status line.
Task apply_workflow_options(DesktopState& state, const Options& options, std::string_view name);

// Chooses the input and output colour spaces of the colour purpose; a
// missing space becomes `ocio_error` and the status line.
void apply_color_purpose(DesktopState& state);

// The entry named `full`, else one whose lower-case name contains it, then
// the same with `short_name`; "OCIO 설정에 필요한 색공간이 없습니다: {full} / {short}".
Result<std::string> find_color_space(const std::vector<ColorSpaceInfo>& spaces,
                                     std::string_view full, std::string_view short_name);

// (input, output) for a purpose index 0..5.
Result<std::pair<std::string, std::string>> color_spaces_for_purpose(
    std::uint8_t purpose, const std::vector<ColorSpaceInfo>& spaces, bool mov_aces,
    const std::string& input_space, const std::string& output_space);

}  // namespace vlmr
