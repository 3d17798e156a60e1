/*
 * Applies to the desktop state, on the GUI thread, what worker threads report, and builds the
 * callbacks and the relay that send such reports. apply_worker_event finds the page a main job's
 * result belongs to, then visits the event with Applier, which stores the result or its error. For
 * numbered slots, a generation that differs from the one in the state marks an answer as stale,
 * and it is dropped before any flag or thread is touched. Main-job results go through JobPage, so
 * they reach the page that started the job even when another one is shown.
 */
#include "app/worker_events.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <type_traits>

#include "app/desktop_integration.h"
#include "app/inputs.h"
#include "app/job_workers.h"
#include "app/pages/job_title.h"
#include "app/preview_frames.h"
#include "app/status.h"
#include "app/update.h"
#include "app/workspace/library_store.h"
#include "app/workspace_views/workflow_layout.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "foundation/translate.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

// The operation number a page gets when a reference link is opened for editing, the same 2 that
// Applier tests before it prepares edit media.
constexpr std::uint8_t kClipOperation = 2;

// The fields of the page a main job's result lands on: the loaded page, or
// the stored record of a page that is not shown, changed in place so that
// the visible page's playback and workers go on undisturbed.
struct JobPage {
  DesktopState& state;
  // Null stands for the loaded page. Otherwise it points into `state.workspaces`, so it holds only
  // while that record stays there.
  Workspace* hidden = nullptr;

  // These accessors choose the record on each call and not at construction, because
  // apply_worker_event may still set `hidden` on a finished JobPage. They return references, so a
  // write lands in the chosen record.
  std::string& status_line() { return hidden ? hidden->status_line : state.page.status_line; }
  float& job_progress() { return hidden ? hidden->job_progress : state.page.job_progress; }
  std::optional<fs::path>& batch_output() {
    return hidden ? hidden->batch_output : state.page.batch_output;
  }
  std::optional<std::string>& save_location() {
    return hidden ? hidden->save_location : state.page.save_location;
  }
  const std::vector<fs::path>& inputs() { return hidden ? hidden->inputs : state.page.inputs; }
  std::vector<SceneSpan>& scenes() { return hidden ? hidden->scenes : state.page.scenes; }
  std::optional<std::size_t>& selected_scene() {
    return hidden ? hidden->selected_scene : state.page.selected_scene;
  }
  std::set<std::size_t>& checked_scenes() {
    return hidden ? hidden->checked_scenes : state.page.checked_scenes;
  }
  std::optional<fs::path> first_input() {
    const auto& list = inputs();
    return list.empty() ? std::nullopt : std::optional<fs::path>(list.front());
  }
  // A hidden page's line is written straight into its record, and the text is then logged here.
  // The copy into `status_line` must come before the move into the log.
  void status(std::string text) {
    if (!hidden) {
      set_page_status(state, state.active_workspace, std::move(text));
      return;
    }
    hidden->status_line = text;
    append_log_line(state, std::move(text));
  }
};

// The stored record of the page that started the main job, when that page
// is not the one shown.
Workspace* hidden_job_page(DesktopState& s) {
  // Null covers three cases: no page is noted for the job, its page is the one shown, or its
  // record is no longer stored. JobPage then falls back to the loaded page.
  if (s.job_workspace == kNoWorkspace || s.job_workspace == s.active_workspace) return nullptr;
  auto it = s.workspaces.find(s.job_workspace);
  return it == s.workspaces.end() ? nullptr : &it->second;
}

// Picks the events whose outcome belongs to the page that started the job. Stage, log and progress
// events stay out, so they never count as a job's end in apply_worker_event.
bool is_routed(const WorkerEvent& event) {
  if (std::holds_alternative<worker::ReferenceEditReady>(event) ||
      std::holds_alternative<worker::EditCacheReady>(event) ||
      std::holds_alternative<worker::ScenesDetected>(event))
    return true;
  if (const auto* job = std::get_if<worker::Job>(&event))
    return std::holds_alternative<JobFinished>(job->event) ||
           std::holds_alternative<event::BatchOutput>(job->event);
  return false;
}

// The error text of a routed event, kept as the report context.
std::optional<std::string> routed_error(const WorkerEvent& event) {
  // A batch folder event is routed too but carries no Result, so it falls through to the empty
  // return at the end.
  if (const auto* e = std::get_if<worker::ReferenceEditReady>(&event))
    if (!e->result) return e->result.error();
  if (const auto* e = std::get_if<worker::EditCacheReady>(&event))
    if (!e->result) return e->result.error();
  if (const auto* e = std::get_if<worker::ScenesDetected>(&event))
    if (!e->result) return e->result.error();
  if (const auto* e = std::get_if<worker::Job>(&event))
    if (const auto* end = std::get_if<JobFinished>(&e->event); end && !end->result)
      return end->result.error();
  return std::nullopt;
}

// Whether `path` is `folder` or lies inside it, component by component.
bool path_within_folder(const fs::path& path, const fs::path& folder) {
  // Comparing components and not text keeps "/a/bc" out of "/a/b": the last components "bc" and
  // "b" differ, though one text begins with the other. The normalizing is purely lexical, so "."
  // and ".." are folded without asking the disk.
  auto p = path.lexically_normal(), f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

// Gives times the form of the page's IN and OUT texts: 30 becomes "30.000000".
std::string six_decimals(double seconds) { return fmt::format("{:.6f}", seconds); }

void record_results(JobPage& page, const fs::path& path, bool announce) {
  // Without a loaded store nothing is recorded and nothing is said. A failed save is told even
  // when `announce` is false; that flag silences only the success message.
  StateStore* store = loaded_store(page.state);
  if (!store) return;
  auto added = add_job_results_to_library(*store, path, page.first_input());
  if (!added) {
    page.status(fmt::format("결과 생성됨 / Library 저장 실패: {}", added.error()));
  } else if (announce) {
    page.status(fmt::format("일괄 결과 {}개를 Library에 추가했습니다.", *added));
  }
}

// Applies one event of the main job; a finished GIF result gives the
// clipboard copy when the setting asks for it.
std::optional<Task> apply_job_event(DesktopState& s, JobPage& page, JobEvent event) {
  if (auto* stage = std::get_if<event::Stage>(&event)) {
    s.job_label = std::move(stage->text);
    // A new stage has no known fraction until its first Progress event arrives.
    s.stage_fraction.reset();
  } else if (auto* progress = std::get_if<event::Progress>(&event)) {
    const float p = progress->fraction;
    // A fraction that is not a number says nothing about the progress.
    if (!std::isfinite(p)) return std::nullopt;
    // The stage fraction stops short of full: a reported 1.0 is stored as 0.999.
    s.stage_fraction = std::clamp(p, 0.0f, 0.999f);
    float& value = page.job_progress();
    // The page's bar never moves back here. With the bar at 0.6, a later stage that reports 0.1
    // leaves it at 0.6, while `stage_fraction` does follow down to 0.1.
    value = std::max(value, p);
  } else if (auto* log = std::get_if<event::Log>(&event)) {
    append_log_line(s, std::move(log->line));
  } else if (auto* batch = std::get_if<event::BatchOutput>(&event)) {
    // The folder is remembered until the job ends, so that the end can tell whether its path was
    // already put into the library.
    page.batch_output() = batch->folder;
    record_results(page, batch->folder, true);
    page.save_location() = batch->folder.string();
  } else if (auto* end = std::get_if<JobFinished>(&event)) {
    // The flag falls and the thread is joined before the result is looked at, so a failed job
    // gives up its slot just as a successful one does. apply_worker_event relies on both when it
    // decides to forget the job's page.
    s.job_running = false;
    join_finished(s.job_thread);
    if (!end->result) {
      page.status(end->result.error());
      return std::nullopt;
    }
    const fs::path path = std::move(*end->result);
    page.job_progress() = 1.0f;
    page.status(fmt::format("작업 완료 · {}", path.string()));
    // Taking the folder also clears it on the page. If the final path is this same folder, a
    // second recording would add the batch's results again.
    const auto batch = std::exchange(page.batch_output(), std::nullopt);
    // A batch folder was recorded when it was published.
    if (!batch || !same_library_path(*batch, path)) record_results(page, path, false);
    std::optional<Task> copy;
    // The extension is lowered first, so ".GIF" counts as well. A failed copy changes just the
    // status text: the result is already recorded, and its path still becomes the save location
    // below.
    if (s.auto_copy_gif && ascii_lower(path.extension().string()) == ".gif") {
      auto copied = copy_gif_to_clipboard(path);
      if (copied) {
        copy = std::move(*copied);
      } else {
        page.status(fmt::format("작업 완료 / GIF 복사 실패: {}", copied.error()));
      }
    }
    page.save_location() = path.string();
    return copy;
  }
  return std::nullopt;
}

void apply_scenes(DesktopState& s, JobPage& page, worker::ScenesDetected e) {
  s.job_running = false;
  join_finished(s.job_thread);
  if (!e.result) {
    page.status(e.result.error());
    return;
  }
  page.job_progress() = 1.0f;
  const std::size_t n = e.result->size();
  page.status(fmt::format("씬 분석 완료 · {}개", n));
  auto& scenes = page.scenes();
  scenes.clear();
  for (const Scene& scene : *e.result) scenes.push_back({scene.start, scene.end});
  // The selection is an index into the list just replaced, so it can't be carried over.
  page.selected_scene().reset();
  auto& checked = page.checked_scenes();
  checked.clear();
  // Every scene found starts out checked. The set holds indexes into `scenes`, so three scenes
  // give 0, 1 and 2.
  for (std::size_t i = 0; i < n; ++i) checked.insert(i);
}

// The page is the loaded one or a stored one.
void apply_edit_assets(const DesktopState& s, Workspace& page, EditAssets assets) {
  page.job_progress = 1.0f;
  page.filmstrip.clear();
  for (const fs::path& frame : assets.filmstrip) page.filmstrip.push_back(file_image(frame));
  page.waveform = assets.waveform;
  // Reset before probing, so that missing tools or a failed probe leave no value instead of the
  // previous clip's. current_frame_range then falls back to `media_probe`.
  page.proxy_probe.reset();
  if (const auto* tools = std::get_if<MediaTools>(&s.media_tools))
    if (auto probe = probe_media(*tools, assets.proxy, CancelFlag())) page.proxy_probe = *probe;
  // The stored proxy path doubles as the sign that edit media is ready: Applier and
  // apply_workflow_options test it before they ask for a new preparation.
  page.edit_assets = assets.proxy.string();
}

void apply_reference_edit(DesktopState& s, Workspace& page, ReferenceEdit edit, std::string link) {
  // Read first, because `edit.source` is moved into the page further down.
  const double duration = edit.source.duration;
  page.inputs = {edit.source.path};
  // The whole source becomes one scene, checked from the start, so index 0 in `checked_scenes`
  // refers to this entry.
  page.scenes = {SceneSpan{0, duration}};
  page.checked_scenes = {0};
  page.selected_scene.reset();
  page.scene_mode = "selected_range";
  page.playhead = 0;
  page.in_text = "0.000000";
  // The first OUT point lies at most 30 seconds in: a source of 12.5 seconds gives "12.500000",
  // one of 95 seconds gives "30.000000".
  page.out_text = six_decimals(std::min(duration, 30.0));
  page.media_probe = std::move(edit.source);
  page.reference_preview->info = std::move(edit.metadata);
  apply_edit_assets(s, page, std::move(edit.assets));
  page.reference_edit_url = std::move(link);
  page.operation = kClipOperation;
  page.save_location.reset();
  page.custom_save_location = false;
}

// Has one overload per alternative of WorkerEvent, so std::visit fails to compile when a new
// alternative is added without one. An overload returns a Task when the tick has to end with it,
// and nullopt to let the drain go on.
struct Applier {
  DesktopState& s;
  JobPage& page;

  std::optional<Task> operator()(worker::Job e) {
    return apply_job_event(s, page, std::move(e.event));
  }
  std::optional<Task> operator()(worker::ScenesDetected e) {
    apply_scenes(s, page, std::move(e));
    return std::nullopt;
  }
  // The input workers' events are applied by the inputs module.
  std::optional<Task> operator()(worker::MediaProbed e) {
    // Must come first: the test below reads the page's `media_probe` as this call leaves it. A
    // running main job holds the preparation back, since both use the same job slot.
    apply_media_probed(s, std::move(e));
    // A Clip / GIF card kept for a new clip prepares its edit media as
    // choosing the card does.
    if (s.page.operation == 2 && s.page.media_probe && !s.page.edit_assets && !s.job_running)
      return update_app(s, Message(MessageKind::PrepareEditCache));
    return std::nullopt;
  }
  std::optional<Task> operator()(worker::InputContentRead e) {
    apply_input_content_read(s, std::move(e));
    return std::nullopt;
  }
  std::optional<Task> operator()(worker::InputThumbnail e) {
    apply_input_thumbnail(s, std::move(e));
    return std::nullopt;
  }
  std::optional<Task> operator()(worker::LibraryThumbnail e) {
    apply_library_thumbnail(s, std::move(e));
    return std::nullopt;
  }
  std::optional<Task> operator()(worker::FeedbackSent e) {
    // Checked before the join. Joining for a stale answer would wait on whatever thread now
    // occupies `feedback_thread`.
    if (e.generation != s.feedback_generation || !s.feedback_sending) return std::nullopt;
    s.feedback_sending = false;
    join_finished(s.feedback_thread);
    if (!e.result) {
      s.feedback_status = e.result.error();
    } else {
      // The suffix appears only when the result carries a text; an empty one leaves the plain
      // message.
      s.feedback_status =
          fmt::format("피드백 접수 완료{}", *e.result ? fmt::format(" · {}", **e.result) : "");
    }
    // Cleared after a failure as well as after a success.
    s.feedback_reviewed = false;
    return std::nullopt;
  }
  std::optional<Task> operator()(worker::UpdateCacheCleaned e) {
    if (e.generation != s.update_generation || !s.update_running) return std::nullopt;
    s.update_running = false;
    s.update_cleaning = false;
    join_finished(s.update_thread);
    if (!e.result) {
      s.update_status_text = fmt::format("업데이트 캐시 정리 실패: {}", e.result.error());
    } else {
      const UpdateCacheCleanup& summary = *e.result;
      // A prepared update is forgotten when its bundle was removed itself or lay inside a removed
      // folder. Otherwise the state would keep pointing at files that are gone.
      if (s.prepared_update) {
        const fs::path bundle = s.prepared_update->bundle;
        for (const fs::path& removed : summary.removed)
          if (path_within_folder(bundle, removed)) {
            s.prepared_update.reset();
            break;
          }
      }
      const std::string suffix = summary.cancelled ? translate(s.language, " · 취소됨") : "";
      // The size is shown in units of 1048576 bytes, so 5242880 bytes read as 5.0 MB.
      s.update_status_text = translate(
          s.language,
          fmt::format("업데이트 캐시 정리 · {}개 · {:.1f} MB · 보존 {}개 · 실패 {}개{}",
                      summary.removed.size(), static_cast<double>(summary.bytes) / 1048576.0,
                      summary.kept, summary.failures.size(), suffix));
      for (const std::string& failure : summary.failures) set_page_status(s, kTabSettings, failure);
    }
    // Set after the single failures, so the summary is the last status the page receives.
    set_page_status(s, kTabSettings, s.update_status_text);
    return std::nullopt;
  }
  std::optional<Task> operator()(worker::InstallPlanReady e) {
    // Tests `install_running` and not `update_running`, so a plan whose install is no longer under
    // way is dropped.
    if (e.generation != s.update_generation || !s.install_running) return std::nullopt;
    s.update_running = false;
    s.update_progress_active = false;
    s.install_running = false;
    join_finished(s.update_thread);
    // Also gives back `job_running`. On success the flag stays as it is, because the app is about
    // to exit.
    auto refuse = [&](std::string text) {
      s.job_running = false;
      s.update_status_text = text;
      set_page_status(s, kTabSettings, std::move(text));
    };
    if (!e.result) {
      refuse(fmt::format("앱 설치 준비 실패: {}", e.result.error()));
      return std::nullopt;
    }
    // Saved before the helper starts, while the install can still be refused: once the helper
    // runs, the app goes straight on to exit.
    if (auto saved = persist_settings(s); !saved) {
      refuse(fmt::format("앱 종료 전 설정 저장 실패: {}", saved.error()));
      // Task::none() is a filled optional, so this path ends the tick, unlike the nullopt returned
      // by the other refusals.
      return Task::none();
    }
    if (auto launched = launch_update_helper(std::move(*e.result)); !launched) {
      refuse(fmt::format("앱 설치 시작 실패: {}", launched.error()));
      return std::nullopt;
    }
    // Reached only once the helper has started, so a refused install leaves the other work
    // running.
    cancel_all_work(s);
    return Task::exit();
  }
  std::optional<Task> operator()(worker::UpdateDownloaded e) {
    if (e.generation != s.update_generation || !s.update_progress_active) return std::nullopt;
    s.update_running = false;
    s.update_progress_active = false;
    join_finished(s.update_thread);
    // True when an install waits for exactly this download. It has to be worked out before the
    // failure path resets `pending_install_step`; an empty optional compares unequal to any
    // generation.
    const bool install_waits = s.pending_install_step == e.generation;
    if (!e.result) {
      // Only a waiting install gives back `job_running`. For a plain download the flag may belong
      // to an unrelated main job.
      if (install_waits) s.job_running = false;
      s.pending_install_step.reset();
      s.update_status_text = fmt::format("업데이트 다운로드 실패: {}", e.result.error());
      set_page_status(s, kTabSettings, s.update_status_text);
      return std::nullopt;
    }
    s.update_status_text = fmt::format("VLMR Encoder {} 다운로드와 검증 완료", e.result->version);
    set_page_status(s, kTabSettings, s.update_status_text);
    s.update_progress = 1.0f;
    s.prepared_update = std::move(*e.result);
    // The install goes on at once with its next step, ending this tick.
    if (install_waits)
      return update_app(
          s, message_number(MessageKind::InstallStepDone, static_cast<std::int64_t>(e.generation)));
    return std::nullopt;
  }
  std::optional<Task> operator()(worker::UpdateProgress e) {
    if (e.generation != s.update_generation || !s.update_progress_active) return std::nullopt;
    s.update_status_text = std::move(e.message);
    // Not-a-number is sorted out first, because std::clamp would let it through: both of its
    // comparisons are false for such a value.
    s.update_progress = std::isnan(e.fraction) ? 0.0f : std::clamp(e.fraction, 0.0f, 1.0f);
    return std::nullopt;
  }
  std::optional<Task> operator()(worker::UpdateChecked e) {
    if (e.generation != s.update_generation || !s.update_running) return std::nullopt;
    s.update_running = false;
    join_finished(s.update_thread);
    if (!e.result) {
      set_page_status(s, kTabSettings, fmt::format("업데이트 확인 실패: {}", e.result.error()));
      // `release_check` holds either the error text or the status. On success the reason has to be
      // read before the status is moved into it.
      s.release_check = e.result.error();
    } else {
      set_page_status(s, kTabSettings, e.result->reason);
      s.release_check = std::move(*e.result);
    }
    return std::nullopt;
  }
  std::optional<Task> operator()(worker::ToolsRepaired e) {
    if (e.generation != s.tool_generation || !s.tool_repairing) return std::nullopt;
    // Both flags fall and the thread is joined before the new check is requested below, because a
    // check reports through the same `tool_running` and `tool_thread`.
    s.tool_running = false;
    s.tool_repairing = false;
    join_finished(s.tool_thread);
    if (!e.result) {
      set_page_status(s, kTabSettings, fmt::format("미디어 도구 복구 실패: {}", e.result.error()));
      return std::nullopt;
    }
    set_page_status(s, kTabSettings, "미디어 도구 복구 완료");
    (void)update_app(s, Message(MessageKind::CheckTools));
    return std::nullopt;
  }
  std::optional<Task> operator()(worker::ToolLog e) {
    // Lines that arrive after the repair has ended are dropped, so they can't replace its final
    // status.
    if (e.generation != s.tool_generation || !s.tool_repairing) return std::nullopt;
    set_page_status(s, kTabSettings, fmt::format("도구 복구: {}", e.line));
    return std::nullopt;
  }
  std::optional<Task> operator()(worker::ToolsChecked e) {
    if (e.generation != s.tool_generation || !s.tool_running) return std::nullopt;
    s.tool_running = false;
    join_finished(s.tool_thread);
    if (!e.result) {
      set_page_status(s, kTabSettings, e.result.error());
      return std::nullopt;
    }
    // `media_tools` takes either the paths or the error text, so an earlier set of paths doesn't
    // survive a failed check. apply_edit_assets probes only while it holds paths.
    if (auto tools = tools_from_health_rows(*e.result)) {
      s.media_tools = std::move(*tools);
    } else {
      s.media_tools = tools.error();
    }
    // Counted before the rows are moved into `tool_rows`.
    const auto ok = std::count_if(e.result->begin(), e.result->end(),
                                  [](const Health& row) { return row.status == "ok"; });
    s.tool_rows = std::move(*e.result);
    set_page_status(s, kTabSettings, fmt::format("미디어 도구 점검 완료 · 정상 {}/6", ok));
    return std::nullopt;
  }
  std::optional<Task> operator()(worker::RangeFrame e) {
    // A late answer of a worker stopped with its page must not free the
    // slot of the worker running now, or the next request would wait for it.
    if (e.generation != s.range_frames_generation) return std::nullopt;
    s.range_frames_running = false;
    // A cancelled grab stores no frames, so the page's key is cleared along with it. Otherwise the
    // frames are kept only if the page still asks for the same range; IN or OUT edited during the
    // grab makes them outdated.
    if (s.range_frames_cancel.is_set()) {
      s.page.range_frames_key.reset();
    } else if (const auto current = current_frame_range(s);
               current && same_frame_range(*current, e.range)) {
      if (e.result) {
        s.page.range_frames = {jpeg_image(std::move(e.result->first)),
                               jpeg_image(std::move(e.result->second))};
      } else if (range_frames_shown(s)) {
        set_page_status(s, s.active_workspace, fmt::format("구간 썸네일: {}", e.result.error()));
      }
    }
    // Asked after the slot is free and whatever the outcome was, so a range that changed during
    // the grab gets its own frames.
    request_range_frames(s);
    return std::nullopt;
  }
  std::optional<Task> operator()(worker::ReferenceEditReady e) {
    s.job_running = false;
    join_finished(s.job_thread);
    // The page's present link, brought into the form that `e.link` is compared with below.
    const std::string link =
        reference_link(page.hidden ? page.hidden->reference_url : s.page.reference_url);
    if (!e.result) {
      // Said even when the link changed meanwhile: the job's own text is gone.
      (page.hidden ? page.hidden->reference_edit_failed_url : s.page.reference_edit_failed_url) =
          e.link;
      page.status(fmt::format("레퍼런스 편집 준비 실패: {}", e.result.error()));
      return std::nullopt;
    }
    // A success for a link the page no longer holds is dropped, though the job's slot was already
    // freed above.
    if (e.link != link) return std::nullopt;
    // Still and scrub frames asked for before the new media carry the old number and are ignored
    // from here on.
    ++s.frame_preview_generation;
    if (page.hidden) {
      apply_reference_edit(s, *page.hidden, std::move(*e.result), std::move(e.link));
    } else {
      apply_reference_edit(s, s.page, std::move(*e.result), std::move(e.link));
    }
    page.status("레퍼런스 편집 준비 완료");
    // Preview work serves the page on screen, so a hidden page only gets its record filled.
    if (!page.hidden) {
      start_dense_preview_cache(s);
      request_preview_frame(s);
    }
    return std::nullopt;
  }
  std::optional<Task> operator()(worker::EditCacheReady e) {
    s.job_running = false;
    join_finished(s.job_thread);
    const auto& probe = page.hidden ? page.hidden->media_probe : s.page.media_probe;
    // Comes before the error check, so a failure for a clip that has since been replaced isn't
    // reported either.
    if (!probe || !same_library_path(probe->path, e.source)) return std::nullopt;
    if (!e.result) {
      page.status(e.result.error());
      return std::nullopt;
    }
    // Read now, because the result is moved away before the status is written.
    const bool reused = e.result->reused;
    ++s.frame_preview_generation;
    if (page.hidden) {
      apply_edit_assets(s, *page.hidden, std::move(*e.result));
    } else {
      apply_edit_assets(s, s.page, std::move(*e.result));
    }
    page.status(reused ? "편집 캐시 재사용 완료" : "프록시·필름스트립·파형 준비 완료");
    if (!page.hidden) {
      start_dense_preview_cache(s);
      request_preview_frame(s);
    }
    return std::nullopt;
  }
  std::optional<Task> operator()(worker::StillFrame e) {
    // Only the running worker's answer frees its slot: a late one from a
    // worker stopped with its page would make the next request join the
    // new, uncancelled grab on the GUI thread.
    if (e.generation != s.frame_worker_generation) return std::nullopt;
    // Two numbers are compared with the event's: one tells which worker runs, the other which
    // picture is wanted. If worker 7 answers after the wanted number rose to 8, its slot is freed,
    // its picture is dropped and a new one is requested. During playback no request is made.
    s.frame_preview_running = false;
    if (e.generation != s.frame_preview_generation || s.playing) {
      if (!s.playing) request_preview_frame(s);
      return std::nullopt;
    }
    if (e.result) {
      s.page.still_frame = jpeg_image(std::move(*e.result));
    } else {
      set_page_status(s, s.active_workspace, e.result.error());
    }
    return std::nullopt;
  }
  std::optional<Task> operator()(worker::ScrubFrame e) {
    // Scrub tiles occupy no worker slot, so a stale one is simply dropped. They write the same
    // `still_frame` as the full grab, so whichever valid picture arrives last is shown.
    if (e.generation != s.frame_preview_generation || s.playing) return std::nullopt;
    s.page.still_frame = rgba_image(std::move(e.tile.pixels), e.tile.width, e.tile.height);
    return std::nullopt;
  }
};

}  // namespace

bool same_frame_range(const FrameRange& a, const FrameRange& b) {
  // Comparing bits makes a not-a-number time equal to itself, which == would deny, and keeps 0.0
  // and -0.0 apart.
  return same_library_path(a.path, b.path) &&
         std::bit_cast<std::uint64_t>(a.start) == std::bit_cast<std::uint64_t>(b.start) &&
         std::bit_cast<std::uint64_t>(a.last) == std::bit_cast<std::uint64_t>(b.last);
}

void set_failure_context(DesktopState& s, std::string text) {
  // The title is worked out now and stored beside the text, so later changes to the page don't
  // alter it.
  s.failure_context = std::pair(current_job_title(s.job_title, s.active_workspace, s.page.operation,
                                                  s.page.codec, s.page.image_format),
                                std::move(text));
}

std::optional<FrameRange> current_frame_range(const DesktopState& s) {
  // The proxy is preferred, and its length, rate and path are then used together, so the times fit
  // the file the range names.
  const MediaProbe* media = s.page.proxy_probe   ? &*s.page.proxy_probe
                            : s.page.media_probe ? &*s.page.media_probe
                                                 : nullptr;
  if (!media) return std::nullopt;
  const auto in = parse_f64(s.page.in_text);
  const auto out = parse_f64(s.page.out_text);
  // IN needs its own test: std::min below would turn a not-a-number IN into the last frame's time,
  // which looks valid. A not-a-number OUT passes through to `last` and is caught by the isfinite
  // check.
  if (!in || !out || std::isnan(*in)) return std::nullopt;
  // The last frame is the picture's, which may end before the container.
  const double d = picture_length(*media);
  // The length of one frame. Rates below 1, zero included, count as 1, which avoids a division by
  // zero.
  const double f = 1.0 / std::max(media->fps, 1.0);
  // OUT is exclusive, so the last frame starts one frame earlier. At 10 seconds and 25 fps a frame
  // is 0.04: IN 2 and OUT 5 give 2 and 4.96, and OUT 12 is held at 9.96. IN 20 with OUT 5 gives
  // 9.96 for both, so `last` never lies before `start`.
  const double start = std::min(std::max(d - f, 0.0), std::max(*in, 0.0));
  const double last = std::min(std::max(*out - f, start), std::max(d - f, start));
  if (!std::isfinite(start) || !std::isfinite(last)) return std::nullopt;
  return FrameRange{media->path, start, last};
}

bool range_frames_shown(const DesktopState& s) {
  if (s.active_workspace == kTabReference) return s.page.edit_mode;
  return (s.active_workspace == kTabConvert || s.active_workspace == kTabGrid) &&
         timeline_mode(s.page.operation, s.convert_section) && s.page.media_probe.has_value();
}

Result<MediaTools> tools_from_health_rows(const std::vector<Health>& rows) {
  // A row counts only if it is available and has a path, so a tool that is listed but unusable
  // gives the same error as one not listed.
  auto find = [&](std::string_view name) -> Result<fs::path> {
    for (const Health& row : rows)
      if (row.name == name && row.available && row.path) return *row.path;
    return fail(fmt::format("{}를 실행할 수 없습니다.", name));
  };
  auto ffmpeg = find("ffmpeg");
  if (!ffmpeg) return std::move(ffmpeg).take_error();
  auto ffprobe = find("ffprobe");
  if (!ffprobe) return std::move(ffprobe).take_error();
  // The image tool reads what ffmpeg cannot; without it those are ffmpeg's.
  auto oiiotool = find("oiiotool");
  return MediaTools{std::move(*ffmpeg), std::move(*ffprobe),
                    oiiotool ? std::move(*oiiotool) : fs::path()};
}

void relay_job_progress(ProgressReceiver receiver, WorkerSender sender) {
  // Visiting is needed because the job's events and JobEvent are different variants. Each event is
  // moved out and wrapped in turn, which keeps the job's order.
  while (auto event = receiver.recv()) {
    std::visit([&](auto&& e) { sender.send(worker::Job{JobEvent(std::forward<decltype(e)>(e))}); },
               std::move(*event));
  }
}

std::function<void(std::string, float)> update_progress_callback(WorkerSender sender,
                                                                 std::uint64_t generation) {
  // The callback owns its sender, so it stays usable after this function returns. Applier compares
  // the generation fixed here with the state's, so messages of an older run are ignored.
  return [sender = std::move(sender), generation](std::string message, float fraction) {
    sender.send(worker::UpdateProgress{std::move(message), generation, fraction});
  };
}

std::function<void(std::string)> tool_log_callback(WorkerSender sender, std::uint64_t generation) {
  return [sender = std::move(sender), generation](std::string line) {
    sender.send(worker::ToolLog{std::move(line), generation});
  };
}

std::optional<Task> apply_worker_event(DesktopState& s, WorkerEvent event) {
  // Worked out before the visit, which moves the event away.
  const bool routed = is_routed(event);
  if (auto error = routed ? routed_error(event) : std::nullopt)
    set_failure_context(s, std::move(*error));
  JobPage page{s, routed ? hidden_job_page(s) : nullptr};
  // Progress of a job on a hidden page raises that page's bar.
  if (const auto* job = std::get_if<worker::Job>(&event);
      job && std::holds_alternative<event::Progress>(job->event))
    page.hidden = hidden_job_page(s);
  auto task = std::visit(Applier{s, page}, std::move(event));
  // Forgets the job's page only when a routed event left neither a running job nor a thread to
  // join. A batch folder arrives while the job still runs, so the page stays known for the
  // JobFinished that follows.
  if (routed && !s.job_running && !s.job_thread.joinable()) s.job_workspace = kNoWorkspace;
  return task;
}

}  // namespace vlmr
