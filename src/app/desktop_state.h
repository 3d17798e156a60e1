#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "app/hover_preview.h"
#include "app/image.h"
#include "app/pending_slots.h"
#include "app/worker_channel.h"
#include "app/workspace/state_file.h"
#include "app/workspace_views/playback.h"
#include "convert/pipeline_color.h"
#include "convert/preset.h"
#include "foundation/progress.h"
#include "foundation/result.h"
#include "mediain/media_probe.h"
#include "reference/reference_preview.h"
#include "report/error_report.h"
#include "tools/tool_health.h"
#include "update/app_update.h"
#include "update/prepared_update.h"
#include "update/updates.h"

namespace vlmr {

using Clock = std::chrono::steady_clock;

// A thumbnail as the views show it: the picture (when there is one), its
// caption and the media facts; `exists` is false for a Library item whose
// file was missing.
struct ThumbnailEntry {
  std::optional<ImageHandle> image;
  std::string caption;
  std::optional<MediaProbe> probe;
  bool exists = true;
  // Why no thumbnail could be made, in the words of the step that failed;
  // empty when one was, or when the file is no media at all.
  std::string failure;
};

struct SceneSpan {
  double start = 0;
  double end = 0;
  bool operator==(const SceneSpan&) const = default;
};

// An ask that a running job refused, and when.
struct JobRefusal {
  Clock::time_point at;
  bool file = false;  // a file was asked for; else a control that waits was pressed
};

// Page numbers of the tab bar.
inline constexpr std::uint8_t kTabConvert = 0, kTabGrid = 1, kTabReference = 2, kTabLibrary = 3,
                              kTabLogs = 4, kTabCliGuide = 5, kTabSettings = 6, kTabFeedback = 7;
inline constexpr std::uint8_t kNoWorkspace = 255;
inline constexpr std::uint8_t kSourceRangeIdle = 2;
inline constexpr std::size_t kLogLineLimit = 100;

// One workflow page's state: the loaded page's lives in
// `DesktopState::page`, the others wait in `DesktopState::workspaces`, and a
// page switch moves the record as a whole.
struct Workspace {
  // Held by pointer: the controllers can be neither copied nor assigned.
  // Moved with the page, so their work goes on while it is hidden.
  std::unique_ptr<DensePreviewState> dense_preview = std::make_unique<DensePreviewState>();
  std::unique_ptr<ReferencePreviewState> reference_preview = new_reference_preview_state();
  // The OCIO configuration in force when the page was last left (for a new
  // page, the one its options name); another one on return asks for the
  // colour spaces again.
  std::optional<std::filesystem::path> config_when_left;

  // Media tools and files
  std::vector<std::filesystem::path> inputs;
  std::optional<MediaProbe> media_probe;
  // What the first input's start holds, once read (a picture's name only
  // guesses); none until then and for a video.
  std::optional<PictureContent> first_input_content;
  bool probe_running = false;
  std::optional<std::string> save_location;
  bool custom_save_location = false;
  std::optional<std::filesystem::path> batch_output;

  // Preview and timeline
  double playhead = 0;
  std::string in_text = "0.000";
  std::string out_text;
  std::optional<ImageHandle> still_frame;
  std::optional<std::pair<ImageHandle, ImageHandle>> range_frames;
  std::optional<FrameRange> range_frames_key;
  std::vector<ImageHandle> filmstrip;
  std::vector<float> waveform;
  std::optional<std::string> edit_assets;  // the prepared edit proxy's path
  std::optional<MediaProbe> proxy_probe;
  bool snap = true;
  bool frame_display = false;
  bool edit_mode = false;
  std::vector<SceneSpan> scenes;
  std::optional<std::size_t> selected_scene;
  std::set<std::size_t> checked_scenes;
  std::string scene_mode = "selected_range";
  bool export_scenes_gif = false;

  // Workflow options as typed
  std::uint8_t operation = 0;
  // The user picked the card; opened files it takes keep it.
  bool operation_chosen = false;
  std::uint8_t codec = 0;
  // The codec the page had before Clip / GIF set GIF; it comes back when the
  // page leaves Clip / GIF unless the user picked another meanwhile.
  std::optional<std::uint8_t> codec_before_clip;
  std::uint8_t crf = 18;
  std::string width_text, height_text;
  bool custom_size = false;
  std::string fps_text = "24";
  std::string start_frame_text = "1001";
  bool burn_timecode = false, burn_frame_number = false;
  std::string gif_fps_text = "15";
  bool gif_loop = true;
  std::uint8_t gif_quality = 0;
  std::uint8_t prores_profile = 2;
  std::uint8_t image_format = 0;
  std::string jpeg_quality_text = "90";
  std::string columns_text = "4", rows_text = "5";
  std::string cell_width_text = "640", cell_height_text = "360";
  std::string grid_sizing = "원본 기준";
  std::string grid_background_text = "black";
  bool grid_filename = false;
  std::uint8_t color_purpose = 0;
  std::string color_space_search;
  std::string input_space = "ACES - ACEScg", output_space = "Output - sRGB";
  std::string plane_text = "beauty";
  bool all_planes = false;
  std::string threshold_text = "0.32", min_scene_text = "0.5";
  std::string download_quality = "best";
  std::string preset_name;
  bool preset_editing = false;

  // Reference page
  std::string reference_url;
  std::optional<std::string> reference_edit_url;
  // The link whose last edit preparation failed, until the next one starts.
  std::optional<std::string> reference_edit_failed_url;

  // Job status
  std::string status_line;
  float job_progress = 0;

  // The controllers compare by identity: a record equals only the one it
  // was moved from.
  bool operator==(const Workspace&) const = default;
};

// The whole in-memory state of the desktop application; owned and changed
// by the GUI thread alone. Dropping it cancels and waits for all work.
struct DesktopState {
  DesktopState() = default;
  DesktopState(const DesktopState&) = delete;
  DesktopState& operator=(const DesktopState&) = delete;
  DesktopState(DesktopState&&) = default;
  DesktopState& operator=(DesktopState&&) = default;
  ~DesktopState();

  // Navigation and layout
  std::uint8_t tab = 0;
  std::uint8_t active_workspace = 0;
  std::uint8_t workflow_page = 0;
  std::uint8_t reference_section = 0;
  std::uint8_t convert_section = 0;
  std::uint8_t grid_section = 0;
  std::uint8_t settings_section = 0;
  bool show_job_log = false;
  bool window_focused = true;
  // The sidebar's mark is drawn by the view in the theme's ink, so there is
  // no recoloured picture pair to keep.

  // Persisted state and settings mirrors
  std::variant<StateStore, std::string> store = std::string();
  std::uint8_t language = 0;
  std::string theme_key = "pro-dark";
  bool auto_copy_gif = true;
  bool error_reporting_enabled = false;
  std::string workers_text = "2";
  std::string retries_text = "1";
  std::optional<std::filesystem::path> default_output_dir;
  std::optional<std::filesystem::path> ocio_config;
  std::vector<ColorSpaceInfo> color_spaces;
  std::optional<std::string> ocio_error;
  Options base_options;

  // Media tools and files
  std::variant<MediaTools, std::string> media_tools = std::string();
  // The start-up version checks have not answered yet.
  bool media_tools_checking = false;
  std::uint64_t selected_input = 0;
  std::uint64_t input_page = 0;

  // Preview and timeline
  std::unique_ptr<PreviewPlayback> playback;
  PlaybackServices playback_services;  // the clock and sound output; tests replace them
  bool playing = false;
  // The loaded workflow page.
  Workspace page;

  // Reference page
  // One per application; held by pointer so the state can move.
  std::unique_ptr<SourceCacheState> source_range_cache = std::make_unique<SourceCacheState>();
  std::uint8_t source_range_phase = kSourceRangeIdle;

  // Job status and messages
  // The status line of a page that is no workflow page (Library,
  // Settings…) and that page; a workflow page's own is its `status_line`.
  std::string notice;
  std::uint8_t notice_tab = kTabLibrary;
  std::vector<std::string> log_lines;
  // The tool remarks the last log line counts; 0 when that line is another.
  std::size_t log_remarks = 0;
  std::string job_label = "작업 준비";
  std::optional<Clock::time_point> job_started_at;
  // The last ask the job refused (a file asked for by Ctrl+O or a drop, or
  // a press on a control that waits for the job): the job card says for a
  // moment why nothing happened.
  std::optional<JobRefusal> refused_during_job;
  std::optional<float> stage_fraction;
  std::optional<std::string> job_title;
  std::optional<std::pair<std::string, std::string>> failure_context;

  // Background work: one slot per kind of work.
  CancelFlag job_cancel;
  std::thread job_thread;
  bool job_running = false;
  std::uint8_t job_workspace = kNoWorkspace;

  CancelFlag update_cancel;
  std::thread update_thread;
  std::uint64_t update_generation = 0;
  bool update_running = false, update_progress_active = false, update_cleaning = false,
       install_running = false;

  CancelFlag tool_cancel;
  std::thread tool_thread;
  std::uint64_t tool_generation = 0;
  bool tool_running = false, tool_repairing = false;

  CancelFlag feedback_cancel;
  std::thread feedback_thread;
  std::uint64_t feedback_generation = 0;
  bool feedback_sending = false;

  CancelFlag probe_cancel;
  std::thread probe_thread;
  std::uint64_t probe_generation = 0;

  CancelFlag frame_preview_cancel;
  std::thread frame_preview_thread;
  std::uint64_t frame_preview_generation = 0, frame_worker_generation = 0;
  bool frame_preview_running = false;

  CancelFlag range_frames_cancel;
  std::thread range_frames_thread;
  std::uint64_t range_frames_generation = 0;  // counts the range workers started
  bool range_frames_running = false;

  CancelFlag input_thumbs_cancel;
  std::thread input_thumbs_thread;
  std::uint64_t input_thumbs_generation = 0;
  std::uint64_t input_thumbs_pending = 0;
  // The pictures the running batch was started for.
  std::vector<std::filesystem::path> input_thumbs_asked;

  CancelFlag library_thumbs_cancel;
  std::thread library_thumbs_thread;
  std::uint64_t library_thumbs_pending = 0;

  std::optional<std::uint64_t> pending_install_step;
  float update_progress = 0;
  bool install_intent_pending = false;
  bool startup_ack_pending = false;
  Clock::time_point startup_deadline;
  // The last release check: its answer or its error text.
  std::optional<std::variant<UpdateStatus, std::string>> release_check;
  std::optional<Prepared> prepared_update;
  std::optional<Report> install_report;
  std::string update_status_text;
  std::vector<Health> tool_rows;
  bool show_tool_details = false;

  WorkerSender worker_tx;
  WorkerReceiver worker_rx;

  // Library page
  std::uint64_t library_page = 0;
  std::string library_search;
  std::string library_filter = "All";
  bool show_history = false;
  bool show_missing = false;
  std::optional<std::string> open_item_menu;
  std::optional<std::string> hovered_item;
  HoverPreview hover_preview;
  std::map<std::string, ThumbnailEntry> library_thumbnails;
  std::map<std::string, ThumbnailEntry> input_thumbnails;

  // Feedback page
  std::string feedback_subject = "auto";
  std::string feedback_category = "bug";
  std::string feedback_contact;
  std::string feedback_text, feedback_steps;
  bool attach_diagnostics = true;
  std::optional<FeedbackSubmission> feedback_report;
  bool feedback_reviewed = false;
  std::string feedback_status;

  // Theme and background
  std::optional<std::string> background_path;
  std::optional<ImageHandle> background_image;
  std::optional<std::string> background_error;
  std::uint64_t background_request = 0;
  bool background_loading = false;

  // The workflow pages not shown now, by page number.
  std::unordered_map<std::uint8_t, Workspace> workspaces;
};

// What start-up takes from outside: the media tool resolution (started
// early by the caller, so it overlaps the toolkit's start) and the data
// folder. No resolution yet: the window opens while the version checks
// run, and their answer comes through apply_media_tools.
struct BootInputs {
  std::optional<Result<MediaTools>> media_tools = Result<MediaTools>(fail(""));
  std::filesystem::path data_folder;
};

// What `media_tools` holds, and the status line shows, until the start-up
// version checks answer; every job that needs the tools refuses with it.
inline constexpr std::string_view kMediaToolsCheckingText = "미디어 도구 확인 중…";

// Takes the answer of the start-up tool resolution that boot_app did not
// wait for, and probes inputs chosen meanwhile; does nothing once an answer
// was taken.
void apply_media_tools(DesktopState& state, Result<MediaTools> tools);

// The data folder: `VLMR_STATE_DIR` as given, else the per-user folder.
std::filesystem::path desktop_data_folder();

// Builds the state once, when the window opens.
DesktopState boot_app(BootInputs inputs);

// Makes `page` (0..2) the active workflow page, storing the page left in
// `workspaces`; other numbers and the page already active change nothing.
void switch_workspace(DesktopState& state, std::uint8_t page);
void stop_preview_work(DesktopState& state);
// A page's first state, from the options every page starts with.
Workspace new_workspace(Options options, std::uint8_t page);
// The link a typed Reference link text stands for: the text without its
// surrounding blanks, which stay in the field while the user types.
std::string reference_link(std::string_view typed);
// True while a link waits out its debounce or a worker still has to be
// joined, so the timer keeps ticking.
bool reference_preview_busy(const ReferencePreviewState& preview);
// True while an atlas build runs or its ended worker waits to be joined.
bool dense_preview_busy(const DensePreviewState& preview);
bool any_workspace_busy(const DesktopState& state);

// Stops every background activity and waits for every worker thread.
void cancel_all_work(DesktopState& state);

// The store, when the state file loaded.
StateStore* loaded_store(DesktopState& state);
const StateStore* loaded_store(const DesktopState& state);

// Copies the settings mirrors into the store and saves; the load error
// text when the file could not be read at start-up.
Status persist_settings(DesktopState& state);

// Tear-down: cancel_all_work, then persist_settings (its error ignored).
void shut_down(DesktopState& state);

}  // namespace vlmr
