#pragma once

// The facts the Convert and Grid Maker views read, gathered from the state
// once per view pass: the Qt-free view helpers take these records, so they
// never see the whole state.

#include <filesystem>
#include <optional>
#include <vector>

#include "app/desktop_state.h"
#include "app/workspace_views/job_texts.h"
#include "app/workspace_views/output_summary.h"
#include "app/workspace_views/start_gate.h"

namespace vlmr {

// The output parent of the current page's next job, or the reason there is
// none: the shared resolution, asked with the state's facts.
Result<std::filesystem::path> resolve_output_parent(const DesktopState& state);

GridFields grid_fields(const DesktopState& state);
SummaryFields summary_fields(const DesktopState& state);
// The probed inputs of the shown grid page, for the source sizing.
std::vector<MediaProbe> grid_page_probes(const DesktopState& state);
Result<GridLayout> grid_layout(const DesktopState& state);

// The facts of the start gate; `output_parent` (resolve_output_parent) and
// `result_exists` (whether the page's result path exists) are the answers
// of this view pass, so each is looked up on disk once.
StartGateFacts start_gate_facts(const DesktopState& state,
                                const Result<std::filesystem::path>& output_parent,
                                bool result_exists);

// How many ranges the scene export would write for the current selection
// over the probed duration; 0 without a probe or when the selection does
// not parse.
std::size_t scene_export_count(const DesktopState& state);

// The main job's elapsed time on the monotonic clock at `now`.
Elapsed job_elapsed(const DesktopState& state, Clock::time_point now);

// The job card of the sidebar, from the shown page and every saved one.
JobCardFacts job_card_facts(const DesktopState& state, Clock::time_point now);

}  // namespace vlmr
