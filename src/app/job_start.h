#pragma once
// The main job slot: the starters of the main jobs, their cancel, and the
// running-job label.

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "app/desktop_state.h"
#include "app/pages/output_folder.h"
#include "app/task.h"
#include "convert/pipeline.h"
#include "foundation/result.h"

namespace vlmr {

// Message handlers.
Task start_encode(DesktopState& state);
Task start_conversion(DesktopState& state);
Task start_download(DesktopState& state);
Task detect_scenes(DesktopState& state);
Task export_scenes(DesktopState& state);
Task export_reference_clip(DesktopState& state);
Task cancel_main_job(DesktopState& state);

// Starts the main job's thread. A thread the system refuses leaves the slot
// idle with the reason in the status line.
void launch_main_thread(DesktopState& state, std::function<void()> body,
                        std::function<void(std::string)> on_error);

// The running job's label: the label and the time since it was set.
void set_job_status(DesktopState& state, std::string text);
// "{label}{1–3 dots} · m:ss"; "취소 처리 중" for the label while cancelling.
std::string job_status_label(const DesktopState& state, bool cancelling,
                             Clock::time_point now = Clock::now());

Result<EncodeRequest> build_encode_request(const DesktopState& state);
Result<RenderSettings> read_render_settings(const DesktopState& state);

// What decides the output parent of the state's page.
OutputFolderQuery output_folder_query(const DesktopState& state);
// The output parent, created with its missing parents.
Result<std::filesystem::path> prepare_output_parent(const DesktopState& state);
// "{word}_{nanoseconds}" inside the parent, every character of the word
// that is not a letter, digit or "-" written as "_".
std::filesystem::path new_job_folder(const std::filesystem::path& parent, std::string_view word);

// Keeps the high-quality cache request of the Reference page in step with
// its link and range, unless an export waits for it.
void refresh_source_cache_state(DesktopState& state);

// The scene ranges an export would cut, as the scene export reads them.
nlohmann::json scene_selection_json(const DesktopState& state);

// The data folder of the state file, or the default one.
std::filesystem::path app_data_folder(const DesktopState& state);

}  // namespace vlmr
