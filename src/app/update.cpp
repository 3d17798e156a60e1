/*
 * Applies messages to the desktop state one at a time. update_app asks the busy gate first; a kind
 * that passes goes to route_message, which records a job title where there is one and then looks
 * for a handler. The library, feedback and timeline handlers are asked in turn, and the first that
 * returns a task ends the search; the switch takes what they leave. The gate reads install_running
 * and job_running, so code that sets or clears them decides which later messages get through.
 * Opening a tab can send a second message through update_app from inside the first.
 */
#include "app/update.h"

#include <fmt/format.h>

#include "app/background.h"
#include "app/desktop_integration.h"
#include "app/dialogs.h"
#include "app/edit_cache.h"
#include "app/feedback.h"
#include "app/inputs.h"
#include "app/job_start.h"
#include "app/library.h"
#include "app/maintenance.h"
#include "app/options.h"
#include "app/pages/job_title.h"
#include "app/preview_frames.h"
#include "app/status.h"
#include "app/studio/theme.h"
#include "app/tick.h"
#include "app/timeline.h"
#include "foundation/text.h"

namespace vlmr {
namespace {

using K = MessageKind;

constexpr std::string_view kPageNames[] = {"Convert", "Grid Maker", "레퍼런스"};
// Indexed by the state's language number, so the order carries meaning: 2 is saved as "ja". A
// fifth code needs the bounds in save_display_setting and in the SelectLanguage case raised with
// it.
constexpr std::string_view kLanguageCodes[] = {"ko", "en", "ja", "zh"};

// A number past the three workspace pages reads as page 0, which keeps the lookup inside the
// array.
std::string_view page_name(std::uint8_t page) { return kPageNames[page < 3 ? page : 0]; }

// Returns the matching literal, not a view of the argument, so the result outlives the string
// passed in. Text outside the list becomes "unknown" and so never reaches the job title as typed.
std::string_view download_quality_key(const std::string& quality) {
  for (std::string_view known : {"best", "bestvideo", "bestaudio", "1080", "720", "480", "360"})
    if (quality == known) return known;
  return "unknown";
}

// The ranges are positions from message_index, so renumbering the kinds changes which ones skip
// the busy gate. 118 lies between the two ranges and goes through the ordinary checks.
bool is_feedback_message(K kind) {
  const auto i = message_index(kind);
  return (i >= 108 && i <= 117) || (i >= 119 && i <= 121);
}

void forget_hover(DesktopState& s) {
  s.hovered_item.reset();
  s.hover_preview = HoverPreview{};
}

// Runs even while a job or an install is going on, because the gate lets SelectTab through in both
// cases. Choosing the tab already shown skips the export drop below but still closes the menu,
// forgets the hover, restarts the thumbnails and scrolls up.
Task select_tab(DesktopState& s, std::uint8_t t) {
  if (t > kTabFeedback) return Task::none();
  if (t != s.tab) {
    // An export that waits for the high-quality source is dropped.
    if (s.source_range_phase != kSourceRangeIdle) {
      reset_source_cache_state(*s.source_range_cache);
      // The waiting export counts as a running job, so the flag has to fall together with the
      // wait; left set, the gate would go on refusing edits for a job that no longer exists.
      s.job_running = false;
    }
    s.source_range_phase = kSourceRangeIdle;
  }
  // The first three tabs each have a workspace and the later ones do not. Opening Settings from
  // Grid Maker therefore leaves the grid workspace active, and job titles still name it.
  if (t < 3) {
    switch_workspace(s, t);
    s.workflow_page = t;
    resume_preview_work(s);
  }
  s.tab = t;
  s.open_item_menu.reset();
  forget_hover(s);
  if (t != kTabReference) reset_source_cache_state(*s.source_range_cache);
  // The old thumbnails and page number are cleared before start_library_thumbnails runs below, so
  // the work begins from the first page and not from where the last visit ended.
  if (t == kTabLibrary) {
    s.library_thumbnails.clear();
    s.library_page = 0;
  }
  start_library_thumbnails(s);
  start_input_thumbnails(s);
  // The tool check starts by itself when there are no rows yet and neither a tool task nor a job
  // is running. It goes through update_app, so the busy gate applies to it as well; for example, a
  // running install refuses it.
  if (t == kTabSettings && s.tool_rows.empty() && !s.tool_running && !s.job_running)
    (void)update_app(s, Message(K::CheckTools));
  return Task::scroll_all_to_top();
}

// Writes theme and language into the loaded settings and nothing else, so values typed on the
// Settings page but not yet saved stay out of the file. Without a loaded store the choice still
// holds in the state but is not written.
void save_display_setting(DesktopState& s) {
  StateStore* store = loaded_store(s);
  if (!store) return;
  store->state.settings.theme = s.theme_key;
  store->state.settings.language = std::string(kLanguageCodes[s.language < 4 ? s.language : 0]);
  if (auto saved = save_state_file(*store); !saved) set_status(s, saved.error());
}

}  // namespace

// Checks run from the widest permission to the narrowest. The kinds accepted at the top pass
// whatever is running; the rest must satisfy the install list and then the job list, each only
// while its own flag is set.
bool passes_busy_gate(const DesktopState& s, K kind) {
  if (is_feedback_message(kind)) return true;
  // A copy touches nothing the job uses.
  if (kind == K::CopyText) return true;
  // Moving the focus changes no state, and is how the keyboard reaches a
  // Cancel button while the work runs.
  if (kind == K::FocusNext) return true;
  // A listed kind breaks out instead of returning true, because a job may be running too and its
  // list must agree. With both flags set Cancel passes, while OpenOutputFolder is stopped here
  // although the job list has it.
  if (s.install_running) {
    switch (kind) {
      case K::Cancel:
      case K::Tick:
      case K::SelectTab:
      case K::WindowFocusChanged:
      case K::CancelUpdateWork:
        break;
      default:
        return false;
    }
  }
  if (s.job_running) {
    switch (kind) {
      case K::Cancel:
      case K::OpenOutputFolder:
      case K::Tick:
      case K::SelectTab:
      case K::SelectReferenceSection:
      case K::SelectWorkflowSection:
      case K::SelectSettingsSection:
      case K::ToggleJobLog:
      case K::WindowFocusChanged:
      case K::CancelFeedbackSend:
      case K::CheckForUpdate:
      case K::DownloadUpdate:
      case K::InstallStepDone:
      case K::CancelUpdateWork:
      case K::CancelToolWork:
        return true;
      // New kinds land here and are refused during a job until they are listed, so a message that
      // ends or cancels running work has to be added by hand.
      default:
        return false;
    }
  }
  return true;
}

// Reads the state without changing it, and names the page by active_workspace, not by the visible
// tab. A title says that a start was asked for, not that the handler went on to start the job.
std::optional<std::string> job_title_for(const DesktopState& s, const Message& m) {
  switch (m.kind) {
    case K::PrepareReferenceEdit:
      return "Reference · YouTube 편집용 다운로드 · quality=1080 · MP4 H.264 + AAC";
    case K::ExportReferenceClip:
      return fmt::format("Reference · 구간 내보내기 · {}", codec_choice_label(s.page.codec));
    case K::PrepareEditCache:
      return "Reference · 편집 프리뷰 준비";
    case K::SaveLocationChosen:
      // A dialog closed without a choice has no path and starts nothing, so it must not replace
      // the last job's title. With a path the message counts as a start and shares the titles
      // below.
      if (!m.path()) return std::nullopt;
      [[fallthrough]];
    case K::StartEncode:
    case K::StartConversion:
      if (s.active_workspace == kTabGrid)
        return fmt::format("Grid Maker · 그리드 영상 제작 · {}", codec_choice_label(s.page.codec));
      return fmt::format("{} · {} · {}", page_name(s.active_workspace),
                         operation_card_name(s.page.operation),
                         card_output_label(s.page.operation, s.page.codec, s.page.image_format));
    case K::DetectScenes:
      return fmt::format("{} · 씬 분석", page_name(s.active_workspace));
    case K::ExportScenes:
      return fmt::format("{} · 씬 일괄 내보내기 · {}", page_name(s.active_workspace),
                         s.page.export_scenes_gif ? "GIF" : "H.264 MP4");
    // "bestaudio" is titled MP3, "bestvideo" as video only, and other values as video with AAC. A
    // quality of 720 gives "quality=720 · MP4 H.264 + AAC".
    case K::StartDownload: {
      const std::string_view format = s.page.download_quality == "bestaudio" ? "MP3"
                                      : s.page.download_quality == "bestvideo"
                                          ? "MP4 H.264 · video only"
                                          : "MP4 H.264 + AAC";
      return fmt::format("Reference · YouTube 다운로드 · quality={} · {}",
                         download_quality_key(s.page.download_quality), format);
    }
    default:
      return std::nullopt;
  }
}

// Both numbers are parsed and checked before the store is touched, so a bad entry leaves the
// earlier settings whole. Theme and language are not written here, since save_display_setting
// stores them as soon as they are chosen.
void save_settings(DesktopState& s) {
  const auto workers = parse_whole_number<std::uint64_t>(s.workers_text);
  const auto retries = parse_whole_number<std::uint64_t>(s.retries_text);
  if (!workers || !retries) {
    set_status(s, "동시 작업 수와 재시도는 정수로 입력해주세요.");
    return;
  }
  // Both limits are inclusive: 16 workers with 0 retries is accepted, while 0 or 17 workers or 4
  // retries is refused. Parsing is unsigned, so there is no negative range to test.
  if (*workers < 1 || *workers > 16 || *retries > 3) {
    set_status(s, "동시 작업은 1–16, 재시도는 0–3으로 설정해주세요.");
    return;
  }
  StateStore* store = loaded_store(s);
  if (!store) return;
  Settings& settings = store->state.settings;
  settings.crf = s.page.crf;
  settings.output_dir = s.default_output_dir;
  settings.ocio_config = settings_ocio_path(s.ocio_config);
  settings.workers = *workers;
  settings.retries = *retries;
  settings.auto_copy_gif = s.auto_copy_gif;
  settings.error_reporting_enabled = s.error_reporting_enabled;
  if (auto saved = save_state_file(*store); !saved) {
    set_status(s, saved.error());
    return;
  }
  set_status(s, "설정 저장 완료");
}

namespace {

Task route_message(DesktopState& s, Message m) {
  // This comes before the handlers, so anything they record about a failure belongs to the new
  // job. The earlier failure context and feedback report are dropped here; otherwise a report
  // could describe the previous job under the new title.
  if (auto title = job_title_for(s, m)) {
    s.job_title = std::move(*title);
    s.failure_context.reset();
    s.feedback_report.reset();
    s.feedback_reviewed = false;
    s.feedback_status.clear();
  }
  // An engaged optional means the handler took the message, even if its task is empty. The message
  // is not moved into these calls because the next handler or the switch may still need it.
  if (auto task = update_library(s, m)) return std::move(*task);
  if (auto task = update_feedback(s, m)) return std::move(*task);
  if (auto task = update_timeline(s, m)) return std::move(*task);
  switch (m.kind) {
    case K::Tick:
      return apply_tick(s);
    case K::StartEncode:
      return start_encode(s);
    case K::StartConversion:
      return start_conversion(s);
    case K::StartDownload:
      return start_download(s);
    case K::DetectScenes:
      return detect_scenes(s);
    case K::PrepareEditCache:
      return prepare_edit_cache(s);
    case K::PrepareReferenceEdit:
      return prepare_reference_edit(s);
    case K::ExportScenes:
      return export_scenes(s);
    case K::ExportReferenceClip:
      return export_reference_clip(s);
    case K::Cancel:
      return cancel_main_job(s);
    case K::SelectTab:
      return select_tab(s, static_cast<std::uint8_t>(m.number()));
    case K::SelectReferenceSection:
      s.reference_section = static_cast<std::uint8_t>(m.number());
      return Task::scroll_to_top("reference-settings");
    case K::SelectWorkflowSection:
      if (s.tab == kTabGrid) {
        s.grid_section = static_cast<std::uint8_t>(m.number());
      } else {
        s.convert_section = static_cast<std::uint8_t>(m.number());
      }
      return Task::scroll_to_top("workflow-settings");
    case K::SelectSettingsSection:
      s.settings_section = static_cast<std::uint8_t>(m.number());
      return Task::scroll_to_top("settings-content");
    case K::ToggleJobLog:
      s.show_job_log = m.flag();
      return Task::none();
    case K::WindowFocusChanged:
      s.window_focused = m.flag();
      if (!s.window_focused) forget_hover(s);
      return Task::none();
    case K::ChangeLibraryPage:
      // The sign gives the direction: a negative number steps back and stops at page 0, and zero
      // or more steps forward. The page must change before the thumbnails start, as they are
      // loaded for the page then current.
      if (m.number() < 0) {
        if (s.library_page > 0) --s.library_page;
      } else {
        ++s.library_page;
      }
      start_library_thumbnails(s);
      return Task::scroll_all_to_top();
    case K::SetAutoCopyGif:
      s.auto_copy_gif = m.flag();
      return Task::none();
    case K::SelectTheme: {
      // The range is tested before the cast, so an index outside 0 to 2 becomes ProDark and not an
      // invalid enum value.
      const auto index = m.number();
      s.theme_key = std::string(theme_key_text(
          index >= 0 && index <= 2 ? static_cast<ThemeKey>(index) : ThemeKey::ProDark));
      save_display_setting(s);
      return Task::none();
    }
    case K::SelectLanguage: {
      const auto index = m.number();
      s.language = index >= 0 && index <= 3 ? static_cast<std::uint8_t>(index) : 0;
      save_display_setting(s);
      return Task::none();
    }
    case K::SaveSettings:
      save_settings(s);
      return Task::none();
    case K::CheckTools:
    case K::RepairTools:
    case K::RollbackTools:
    case K::CancelToolWork:
    case K::CheckForUpdate:
    case K::DownloadUpdate:
    case K::CleanUpdateCache:
    case K::CancelUpdateWork:
    case K::InstallUpdate:
    case K::RollbackApp:
    case K::InstallStepDone:
      return update_maintenance(s, m).value_or(Task::none());
    case K::ChooseBackgroundImage:
    case K::BackgroundImagePicked:
    case K::BackgroundImageLoaded:
    case K::ResetBackgroundImage:
      return update_background(s, m);
    case K::FocusNext:
      // Tab never reaches the toolkit's own focus chain, so this is how the
      // focus moves.
      return Task::focus_next(m.flag());
    case K::FileDropped:
    case K::AddFilesDialog:
    case K::FilesAdded:
    case K::SelectInput:
    case K::MoveInput:
    case K::RemoveSelectedInput:
    case K::ChangeInputPage:
    case K::AutoGridLayout:
    case K::SetSourceKind:
    case K::InputsChanged:
      return update_inputs(s, m);
    case K::OpenMediaDialog:
      // From a page without inputs the chosen files are loaded where they
      // show: on Convert.
      if (s.tab != kTabConvert && s.tab != kTabGrid)
        return Task::both(select_tab(s, kTabConvert), update_inputs(s, m));
      return update_inputs(s, m);
    case K::SetCrf:
    case K::SetBurnTimecode:
    case K::SetBurnFrameNumber:
    case K::GifFpsTextChanged:
    case K::SetGifLoop:
    case K::SetGifQuality:
    case K::SetProResProfile:
    case K::WorkersTextChanged:
    case K::RetriesTextChanged:
    case K::FpsTextChanged:
    case K::StartFrameTextChanged:
    case K::SetImageFormat:
    case K::JpegQualityTextChanged:
    case K::GridBackgroundTextChanged:
    case K::SetGridFilename:
    case K::CellWidthTextChanged:
    case K::CellHeightTextChanged:
    case K::ColorSpaceSearchChanged:
    case K::ThresholdTextChanged:
    case K::MinSceneLengthTextChanged:
    case K::SetSceneExportGif:
    case K::PlaneTextChanged:
    case K::SetAllPlanes:
    case K::DownloadQualityChanged:
    case K::SetShowToolDetails:
    case K::PresetNameChanged:
    case K::SetPresetEditing:
    case K::SetOutputFormat:
    case K::WidthTextChanged:
    case K::HeightTextChanged:
    case K::ResolutionPresetChosen:
    case K::GridResolutionPreset:
    case K::ColumnsTextChanged:
    case K::RowsTextChanged:
    case K::SetColorPurpose:
    case K::InputColorSpaceChosen:
    case K::OutputColorSpaceChosen:
    case K::ResetOcioConfig:
    case K::ChooseOcioConfig:
    case K::OcioConfigChosen:
    case K::ReferenceUrlChanged:
    case K::RetryReferencePreview:
    case K::ApplyBuiltinPreset:
    case K::ApplySavedPreset:
    case K::SavePreset:
      return update_options(s, m);
    case K::OpenOutputFolder:
    case K::ChooseDefaultOutputDir:
    case K::ClearDefaultOutputDir:
    case K::ClearSaveLocation:
    case K::DefaultOutputDirChosen:
    case K::OpenFile:
    case K::CopyText:
    case K::CopyGif:
    case K::RevealInFolder:
    case K::ClearLog:
    case K::SaveDiagnosticReport:
    case K::DiagnosticReportPathChosen:
      return update_desktop_integration(s, m);
    default:
      // The handlers of the other kinds arrive with their features; until
      // then their messages pass the gate and change nothing.
      return Task::none();
  }
}

}  // namespace

Task update_app(DesktopState& s, Message m) {
  if (!passes_busy_gate(s, m.kind)) {
    background_load_refused(s, m);
    // A shortcut or a drop has no control to look disabled, and a press on
    // one that does may go unseen: the job card says why nothing happened.
    if (s.job_running && (m.kind == K::OpenMediaDialog || m.kind == K::FileDropped ||
                          m.kind == K::WaitingControlPressed))
      s.refused_during_job = JobRefusal{Clock::now(), m.kind != K::WaitingControlPressed};
    return Task::none();
  }
  // Read before the message is moved into route_message; afterwards its contents can no longer be
  // relied on.
  const bool tick = m.kind == K::Tick;
  Task task = route_message(s, std::move(m));
  // The range the high-quality source is cached for follows each edit on
  // the Reference page; the timer runs only while that cache works, not for
  // as long as the page shows prepared edit media.
  if (!tick && s.tab == kTabReference) refresh_source_cache_state(s);
  return task;
}

}  // namespace vlmr
