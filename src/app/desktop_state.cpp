/*
 * Builds the application state at start-up, swaps workflow pages, stops background work and saves
 * the settings. boot_app reads the saved settings into plain fields of DesktopState, and
 * persist_settings copies those fields back into the store. A store that failed to load holds its
 * error text instead, so start-up uses fallback values and saving is refused. Most worker slots
 * pair a CancelFlag with a thread: the flag is set first, then the thread is joined. The active
 * workflow page lives in `page` and pages visited earlier wait in `workspaces`; switch_workspace
 * moves whole records between the two.
 */
#include "app/desktop_state.h"

#include "app/background.h"
#include "app/inputs.h"
#include "app/job_workers.h"
#include "app/maintenance.h"
#include "app/status.h"
#include "app/studio/theme.h"
#include "app/workflow_options.h"
#include "foundation/paths.h"
#include "foundation/text.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

// Cancels one slot's work and waits for it.
void stop_slot(CancelFlag& cancel, std::thread& thread) {
  if (!thread.joinable()) return;
  // The flag must be set before the join, or the wait would last until the work ended by itself.
  cancel.set();
  thread.join();
}

// The number must match the place in kLanguageCodes: "ja" gives 2 here, and persist_settings
// writes entry 2, "ja", back. An unknown code becomes 0 and is saved as "ko".
std::uint8_t language_index(std::string_view code) {
  if (code == "en") return 1;
  if (code == "ja") return 2;
  if (code == "zh") return 3;
  return 0;
}

constexpr std::string_view kLanguageCodes[] = {"ko", "en", "ja", "zh"};

bool same_optional_path(const std::optional<fs::path>& a, const std::optional<fs::path>& b) {
  // Two absent paths count as equal; one absent and one present do not.
  if (!a || !b) return !a && !b;
  return a->native() == b->native() || same_path_components(*a, *b);
}

bool has_space(const std::vector<ColorSpaceInfo>& spaces, const std::string& name) {
  for (const auto& s : spaces)
    if (s.name == name) return true;
  return false;
}

}  // namespace

// Destroying a std::thread that is still joinable terminates the process, so the slots are joined
// first. This also runs for a state that was moved from.
DesktopState::~DesktopState() { cancel_all_work(*this); }

fs::path desktop_data_folder() { return state_dir(); }

StateStore* loaded_store(DesktopState& state) { return std::get_if<StateStore>(&state.store); }
const StateStore* loaded_store(const DesktopState& state) {
  return std::get_if<StateStore>(&state.store);
}

namespace {

void apply_media_tools_answer(DesktopState& s, Result<MediaTools> tools) {
  if (tools) {
    s.media_tools = std::move(*tools);
    s.page.status_line = "영상 파일을 선택해주세요.";
  } else {
    s.page.status_line = tools.error();
    s.media_tools = tools.error();
  }
}

}  // namespace

void apply_media_tools(DesktopState& s, Result<MediaTools> tools) {
  // Once an answer has been taken, a later one must not overwrite the tools or restart the probe.
  if (!s.media_tools_checking) return;
  s.media_tools_checking = false;
  // A status line the user has caused since start-up stays.
  const bool status_untouched = s.page.status_line == kMediaToolsCheckingText;
  // apply_media_tools_answer writes the status line on success and on failure, so the user's text
  // is kept here and put back.
  const std::string status = s.page.status_line;
  apply_media_tools_answer(s, std::move(tools));
  if (!status_untouched) s.page.status_line = status;
  // Inputs chosen while the tools were checked are looked at now.
  if (std::holds_alternative<MediaTools>(s.media_tools) && !s.page.inputs.empty() &&
      !s.page.media_probe && !s.page.probe_running) {
    restart_probe(s);
    start_input_thumbnails(s);
  }
}

DesktopState boot_app(BootInputs inputs) {
  DesktopState s;
  auto [tx, rx] = worker_channel();
  s.worker_tx = std::move(tx);
  s.worker_rx = std::move(rx);

  if (inputs.media_tools) {
    apply_media_tools_answer(s, std::move(*inputs.media_tools));
  } else {
    s.media_tools_checking = true;
    s.media_tools = std::string(kMediaToolsCheckingText);
    s.page.status_line = std::string(kMediaToolsCheckingText);
  }

  auto loaded = load_state_file(inputs.data_folder);
  if (loaded) {
    s.store = std::move(*loaded);
  } else {
    s.store = loaded.error();
  }
  // Points into s.store, so it is taken after the assignment above. Null means the load failed,
  // and the settings below then take their fallbacks.
  const StateStore* store = loaded_store(s);
  const Settings defaults;
  const Settings& settings = store ? store->state.settings : defaults;

  s.page.crf = store ? settings.crf : 18;
  s.default_output_dir = store ? settings.output_dir : std::nullopt;
  s.ocio_config = store && settings.ocio_config ? *settings.ocio_config : resolve_ocio_config();
  if (auto spaces = list_ocio_colorspaces(*s.ocio_config)) {
    s.color_spaces = std::move(*spaces);
  } else {
    s.ocio_error = spaces.error();
  }
  s.workers_text = std::to_string(store ? settings.workers : 2);
  s.retries_text = std::to_string(store ? settings.retries : 1);
  s.auto_copy_gif = store ? settings.auto_copy_gif : true;
  s.error_reporting_enabled = store ? settings.error_reporting_enabled : false;
  s.theme_key = std::string(theme_key_text(
      store ? parse_theme_name(settings.theme).value_or(ThemeKey::ProDark) : ThemeKey::ProDark));
  s.language = store ? language_index(settings.language) : 0;

  if (store) {
    if (settings.background_image) s.background_path = settings.background_image->string();
    // A saved image that no longer loads keeps its path; the failure shows
    // on the Settings page.
    load_saved_background(s);
    s.prepared_update = load_prepared_update(inputs.data_folder);
    if (auto bundle = current_app_bundle_path()) {
      // Two layers are checked before `**report` is moved out: the read succeeded, and it yielded
      // a report.
      if (auto report = read_install_report(inputs.data_folder, *bundle); report && *report) {
        s.install_report = std::move(**report);
        s.install_intent_pending = s.install_report->status == "intent";
        s.update_status_text = install_report_message(
            s.install_report->status, s.install_report->version, s.install_report->error);
      }
    }
  }

  s.startup_ack_pending = env_value("VLMR_UPDATE_ACK").has_value();
  s.startup_deadline = Clock::now() + std::chrono::seconds(40);

  s.base_options = default_preset_options();
  // The preset defaults are in place before the snapshot reads the state. switch_workspace later
  // hands the result to new_workspace for a page opened for the first time.
  s.base_options = snapshot_workflow_options(s);
  return s;
}

void stop_preview_work(DesktopState& s) {
  s.playing = false;
  s.playback.reset();
  // All three flags are set before the first join, so the workers wind down side by side instead
  // of one after another.
  s.probe_cancel.set();
  s.frame_preview_cancel.set();
  s.range_frames_cancel.set();
  join_finished(s.range_frames_thread);
  join_finished(s.probe_thread);
  join_finished(s.frame_preview_thread);
  // Each stopped slot gets a fresh flag for its next start.
  s.probe_cancel = CancelFlag();
  s.frame_preview_cancel = CancelFlag();
  s.range_frames_cancel = CancelFlag();
  // The number the stopped work started under is no longer the current one.
  // range_frames_generation stays as it is, because it counts workers started.
  ++s.probe_generation;
  ++s.frame_preview_generation;
  s.frame_preview_running = false;
  s.range_frames_running = false;
}

Workspace new_workspace(Options options, std::uint8_t page) {
  Workspace w;
  if (page == kTabReference) {
    options.codec = Codec::Gif;
    options.width = "480";
    w.operation = 2;
  } else if (page == kTabGrid) {
    options.grid_sizing = "전체 해상도 지정";
    options.width = "1920";
    options.height = "1080";
    w.operation = 0;
  } else {
    w.operation = 0;
  }
  // Runs after the page's own changes to `options`, so that they reach the page's fields, and
  // before the next line moves `options.config` out.
  set_page_option_fields(w, options);
  w.config_when_left = std::move(options.config);
  w.in_text = "0.000";
  w.out_text = "0.000";
  return w;
}

void switch_workspace(DesktopState& s, std::uint8_t page) {
  if (page > 2 || page == s.active_workspace) return;
  stop_preview_work(s);
  // Recorded while the page is still loaded, so that the record carries it into `workspaces` and
  // the check below can use it on return.
  s.page.config_when_left = s.ocio_config;
  Workspace next;
  if (auto it = s.workspaces.find(page); it != s.workspaces.end()) {
    next = std::move(it->second);
    // The emptied entry goes, so the active page is not also listed among the waiting ones.
    s.workspaces.erase(it);
  } else {
    next = new_workspace(s.base_options, page);
  }
  // Stores the old page under its old number, so active_workspace may change only afterwards.
  // Going from 0 to 2 files the old record under 0, puts page 2 in s.page, then sets the number to
  // 2.
  s.workspaces.insert_or_assign(s.active_workspace, std::exchange(s.page, std::move(next)));
  s.active_workspace = page;
  const Workspace& w = s.page;
  // Asks for new colour spaces only when three things hold: the configuration differs from the one
  // recorded, the operation is 4 or higher, and a chosen space is missing from the current list.
  if (!same_optional_path(w.config_when_left, s.ocio_config) && w.operation >= 4 &&
      (!has_space(s.color_spaces, w.input_space) || !has_space(s.color_spaces, w.output_space)))
    s.ocio_error = "현재 OCIO 설정에서 색공간을 다시 선택해주세요.";
}

std::string reference_link(std::string_view typed) {
  return std::string(trim_unicode_whitespace(typed));
}

bool reference_preview_busy(const ReferencePreviewState& preview) {
  return preview.debounce_until.has_value() || preview.info_loading || preview.thumbnail_loading ||
         !preview.workers.empty();
}

bool dense_preview_busy(const DensePreviewState& preview) {
  return preview.building || preview.worker.has_value();
}

bool any_workspace_busy(const DesktopState& s) {
  // Covers the waiting pages only; the loaded page's controllers are not looked at here.
  for (const auto& [page, w] : s.workspaces)
    if (dense_preview_busy(*w.dense_preview) || reference_preview_busy(*w.reference_preview))
      return true;
  return false;
}

// May run twice, from shut_down and again from the destructor; stop_slot returns at once for a
// thread already joined.
void cancel_all_work(DesktopState& s) {
  s.playing = false;
  s.playback.reset();
  // A state that was moved from holds no controller.
  if (s.page.reference_preview) cancel_reference_workers(*s.page.reference_preview);
  if (s.page.dense_preview) cancel_dense_preview(*s.page.dense_preview);
  stop_slot(s.feedback_cancel, s.feedback_thread);
  s.feedback_sending = false;
  ++s.feedback_generation;
  cancel_tool_job(s);
  cancel_update_job(s);
  // Every remaining slot is flagged before any is waited for, so they wind
  // down together.
  const std::pair<CancelFlag*, std::thread*> rest[] = {
      {&s.probe_cancel, &s.probe_thread},
      {&s.frame_preview_cancel, &s.frame_preview_thread},
      {&s.range_frames_cancel, &s.range_frames_thread},
      {&s.library_thumbs_cancel, &s.library_thumbs_thread},
      {&s.input_thumbs_cancel, &s.input_thumbs_thread}};
  for (const auto& [cancel, thread] : rest)
    if (thread->joinable()) cancel->set();
  join_finished(s.input_thumbs_thread);
  join_finished(s.probe_thread);
  join_finished(s.frame_preview_thread);
  join_finished(s.range_frames_thread);
  join_finished(s.library_thumbs_thread);
  s.input_thumbs_pending = 0;
  s.input_thumbs_asked.clear();
  // The job is flagged only here, after the other slots have been joined.
  stop_slot(s.job_cancel, s.job_thread);
}

Status persist_settings(DesktopState& s) {
  StateStore* store = loaded_store(s);
  // Without a loaded store nothing is written, so a state file that could not be read is not
  // replaced by fallback values.
  if (!store) return fail(std::get<std::string>(s.store));
  Settings& settings = store->state.settings;
  settings.crf = s.page.crf;
  settings.output_dir = s.default_output_dir;
  settings.ocio_config = settings_ocio_path(s.ocio_config);
  // Text that is no whole number from 1 to 16 leaves the stored count alone: "8" is saved, while
  // "0", "17" or an empty field keeps the earlier value. Retries below work the same way with 0 to
  // 3.
  if (auto workers = parse_whole_number<std::uint64_t>(s.workers_text);
      workers && *workers >= 1 && *workers <= 16)
    settings.workers = *workers;
  if (auto retries = parse_whole_number<std::uint64_t>(s.retries_text); retries && *retries <= 3)
    settings.retries = *retries;
  settings.auto_copy_gif = s.auto_copy_gif;
  settings.error_reporting_enabled = s.error_reporting_enabled;
  settings.theme = s.theme_key;
  settings.background_image =
      s.background_path ? std::optional<fs::path>(*s.background_path) : std::nullopt;
  // An index outside the table falls back to entry 0, so the array is not read past its end.
  settings.language = std::string(kLanguageCodes[s.language < 4 ? s.language : 0]);
  return save_state_file(*store);
}

void shut_down(DesktopState& s) {
  cancel_all_work(s);
  (void)persist_settings(s);
}

}  // namespace vlmr
