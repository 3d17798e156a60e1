/*
 * Carries out the editor's timeline messages: moving the playhead and the in and out points,
 * editing scenes, playing the preview and choosing where to save. update_timeline passes a message
 * to a helper that changes s.page, and the helpers that move a point also stop playback, so that
 * ticks no longer drive the playhead. The in and out points are kept as text and parsed when
 * needed, with the clip's start or end standing in for unreadable text. During playback,
 * tick_editor_playback copies frames and position into the page and rewinds at the end.
 */
#include "app/timeline.h"

#include <fmt/format.h>

#include <cmath>
#include <system_error>
#include <utility>

#include "app/dialogs.h"
#include "app/options.h"
#include "app/preview_frames.h"
#include "app/status.h"
#include "app/view_facts.h"
#include "foundation/text.h"
#include "media/scene_export.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

using K = MessageKind;

constexpr std::uint8_t kClipOperation = 2;

// The in and out texts hold microseconds, so one frame at 24 fps, 1/24 s, becomes "0.041667".
std::string six_decimals(double seconds) { return fmt::format("{:.6f}", seconds); }

// min and max that pass over a NaN operand, as the range rules ask.
double clamp_nan(double x, double lo, double hi) { return std::fmin(std::fmax(x, lo), hi); }

Task focus_task(std::string id) {
  Task t;
  t.kind = Task::Kind::Focus;
  t.widget_id = std::move(id);
  return t;
}

// Used after the playhead jumps. The generation rises before the request, unlike for RefreshFrame,
// which asks again under the current one.
void refresh_playhead_frame(DesktopState& s) {
  ++s.frame_preview_generation;
  request_preview_frame(s);
}

std::vector<Scene> engine_scenes(const std::vector<SceneSpan>& spans) {
  std::vector<Scene> scenes;
  scenes.reserve(spans.size());
  for (const SceneSpan& span : spans) scenes.push_back(Scene{span.start, span.end});
  return scenes;
}

// Replaces the whole list and checks every scene. A split or merge shifts the indexes, so the old
// checks could point at other scenes; earlier unchecked choices are therefore not kept.
void take_scenes(DesktopState& s, const std::vector<Scene>& scenes, std::size_t selected) {
  s.page.scenes.clear();
  s.page.checked_scenes.clear();
  for (const Scene& scene : scenes) {
    s.page.checked_scenes.insert(s.page.scenes.size());
    s.page.scenes.push_back(SceneSpan{scene.start, scene.end});
  }
  s.page.selected_scene = selected;
}

// Keeps at least one frame between in and out where the clip allows it. With a 10 s clip at 25 fps
// a frame is 0.04 s: the playhead stops at 9.96, an in point with out at 4 stops at 3.96, and an
// out point with in at 2 stops at 2.04.
Task move_handle(DesktopState& s, const TimelineMove& move) {
  stop_editor_playback(s);
  if (s.page.media_probe) {
    const double d = s.page.media_probe->duration;
    // One frame, but no longer than the clip, so d - f does not fall below zero for a clip shorter
    // than a frame.
    const double f = std::fmin(1.0 / s.page.media_probe->fps, d);
    switch (move.handle) {
      case TimelineHandle::Playhead:
        s.page.playhead = std::fmin(move.seconds, std::fmax(d - f, 0.0));
        break;
      case TimelineHandle::In: {
        const double out = parse_f64(s.page.out_text).value_or(d);
        const double in = clamp_nan(move.seconds, 0.0, std::fmax(out - f, 0.0));
        s.page.in_text = six_decimals(in);
        s.page.playhead = in;
        break;
      }
      case TimelineHandle::Out: {
        const double in = parse_f64(s.page.in_text).value_or(0.0);
        // The lower limit is capped at the duration so that it cannot pass the upper one: with in
        // at 9.99 in a 10 s clip at 25 fps, 10.03 becomes 10.
        const double out = clamp_nan(move.seconds, std::fmin(in + f, d), d);
        s.page.out_text = six_decimals(out);
        // The out point is the end of the range, so the playhead goes one frame before it to show
        // the last frame kept: out at 4 shows 3.96.
        s.page.playhead = std::fmax(out - f, 0.0);
        break;
      }
    }
    refresh_playhead_frame(s);
  }
  // The handle gets the focus even when no media is loaded and nothing moved.
  return focus_task(timeline_handle_widget_id(move.handle));
}

void select_scene(DesktopState& s, std::int64_t index) {
  // Negative indexes are refused before the cast, which would turn them into huge unsigned values.
  if (index < 0 || static_cast<std::uint64_t>(index) >= s.page.scenes.size()) return;
  const SceneSpan scene = s.page.scenes[static_cast<std::size_t>(index)];
  s.page.selected_scene = static_cast<std::size_t>(index);
  s.page.in_text = six_decimals(scene.start);
  s.page.out_text = six_decimals(scene.end);
  s.page.playhead = scene.start;
  stop_editor_playback(s);
  refresh_playhead_frame(s);
}

void split_scene(DesktopState& s) {
  if (!s.page.media_probe) return;
  // The split works on a converted copy, so a refusal leaves the scenes, checks and selection as
  // they were. On success the returned index becomes the selected scene.
  auto scenes = engine_scenes(s.page.scenes);
  auto split = split_scene_at(scenes, s.page.playhead, s.page.media_probe->fps);
  if (!split) {
    set_status(s, split.error());
    return;
  }
  take_scenes(s, scenes, *split);
  set_status(s, fmt::format("수동 분할 · {}개 씬", s.page.scenes.size()));
}

// Needs a selected scene but no probe, since joining two scenes does not depend on the frame rate.
// As with a split, a refusal changes only the status.
void merge_scene(DesktopState& s) {
  if (!s.page.selected_scene) return;
  auto scenes = engine_scenes(s.page.scenes);
  auto merged = merge_scene_with_neighbour(scenes, *s.page.selected_scene);
  if (!merged) {
    set_status(s, merged.error());
    return;
  }
  take_scenes(s, scenes, *merged);
  set_status(s, fmt::format("씬 병합 · {}개 씬", s.page.scenes.size()));
}

void toggle_playback(DesktopState& s) {
  if (s.playing) {
    stop_editor_playback(s);
    return;
  }
  EditorPreviewInputs inputs;
  inputs.media_tools = s.media_tools;
  inputs.edit_proxy = s.page.proxy_probe;
  inputs.input = s.page.media_probe;
  inputs.reference_edit_prepared = s.page.reference_edit_url.has_value();
  inputs.clip_conversion = s.page.operation == kClipOperation;
  inputs.in_text = s.page.in_text;
  inputs.out_text = s.page.out_text;
  inputs.playhead = s.page.playhead;
  // The state changes only after a successful start; a failure leaves the playhead and the still
  // frame alone.
  auto preview = start_editor_preview(inputs, s.playback_services);
  if (!preview) {
    set_status(s, preview.error());
    return;
  }
  // A notice (no sound) replaces the status without a log line.
  if (auto notice = std::exchange(preview->playback->audio_warning, std::nullopt))
    s.page.status_line = std::move(*notice);
  s.page.playhead = preview->start;
  // Playback now supplies still_frame itself, so the pending still request is cancelled and its
  // generation retired.
  s.frame_preview_cancel.set();
  ++s.frame_preview_generation;
  s.playback = std::move(preview->playback);
  s.playing = true;
}

void nudge_playhead(DesktopState& s, std::int64_t frames) {
  stop_editor_playback(s);
  if (!s.page.media_probe) return;
  const double step = 1.0 / s.page.media_probe->fps;
  // One step is a frame: at 25 fps, -1 takes the playhead from 1.00 to 0.96. The upper limit is
  // the start of the last frame, and the lower one is zero.
  s.page.playhead = clamp_nan(s.page.playhead + static_cast<double>(frames) * step, 0.0,
                              std::fmax(s.page.media_probe->duration - step, 0.0));
  refresh_playhead_frame(s);
}

// Leaves the playhead where it is, unlike dragging the in handle, and so asks for the range frames
// only. With out at 4 and 25 fps, a playhead at 5 gives an in point of 3.96.
void set_in_at_playhead(DesktopState& s) {
  stop_editor_playback(s);
  if (!s.page.media_probe) return;
  const double out = parse_f64(s.page.out_text).value_or(s.page.media_probe->duration);
  s.page.in_text =
      six_decimals(std::fmin(s.page.playhead, std::fmax(out - 1.0 / s.page.media_probe->fps, 0.0)));
  request_range_frames(s);
}

void set_out_at_playhead(DesktopState& s) {
  stop_editor_playback(s);
  if (!s.page.media_probe) return;
  const double in = parse_f64(s.page.in_text).value_or(0.0);
  // The duration is applied last, so it wins over the one-frame minimum when the in point lies at
  // the very end.
  s.page.out_text =
      six_decimals(std::fmin(std::fmax(s.page.playhead, in + 1.0 / s.page.media_probe->fps),
                             s.page.media_probe->duration));
  request_range_frames(s);
}

Task choose_save_location(DesktopState& s) {
  if (s.job_running) return Task::none();
  const std::string_view extension = codec_file_extension(s.page.codec);
  const auto parent = resolve_output_parent(s);
  std::string name;
  if (auto path = default_reference_output_path(s, parent, unix_seconds_now()))
    name = utf8_lossy(path->filename().native());
  // Without a default name, the media's stem is used: "trip.mov" with the extension "mp4" gives
  // "trip_conv.mp4", and no media gives "output_conv.mp4".
  if (name.empty()) {
    std::string stem = "output";
    if (s.page.media_probe) stem = utf8_lossy(s.page.media_probe->path.stem().native());
    name = fmt::format("{}_conv.{}", stem, extension);
  }
  std::optional<fs::path> folder;
  std::error_code error;
  // The dialog starts in the output folder only if it exists; the error code overload keeps a
  // failed lookup from throwing.
  if (parent && fs::is_directory(*parent, error)) folder = *parent;
  return Task::open_dialog(result_file_dialog(s.language, extension, std::move(name), folder));
}

}  // namespace

const char* timeline_handle_widget_id(TimelineHandle handle) {
  switch (handle) {
    case TimelineHandle::In:
      return "timeline-in";
    case TimelineHandle::Out:
      return "timeline-out";
    case TimelineHandle::Playhead:
      break;
  }
  return "timeline-playhead";
}

// Clears the flag and the player together; calling it when nothing plays does no harm, so the
// edits call it without a check.
void stop_editor_playback(DesktopState& s) {
  s.playing = false;
  s.playback.reset();
}

void tick_editor_playback(DesktopState& s) {
  if (!s.playback) return;
  PreviewPlayback& playback = *s.playback;
  if (auto frame = take_due_frame(playback))
    s.page.still_frame =
        rgba_image(std::move(frame->rgba), kEditorPreviewWidth, kEditorPreviewHeight);
  s.page.playhead = playback_position(playback);
  if (auto failure = poll_playback_exit(playback))
    set_page_status(s, s.active_workspace, std::move(*failure));
  // Tested after the frame, position and exit failure are taken, so the last tick of a playback
  // still delivers them.
  if (!is_playback_finished(playback)) return;
  // Destroys the object that `playback` refers to, so the reference must not be used from here on.
  stop_editor_playback(s);
  // Clip conversion and a prepared reference rewind to the in point, so "2.500000" gives 2.5;
  // otherwise the playhead returns to the start of the media.
  s.page.playhead = s.page.operation == kClipOperation || s.page.reference_edit_url
                        ? parse_f64(s.page.in_text).value_or(0.0)
                        : 0.0;
  refresh_playhead_frame(s);
}

// None means the message is not a timeline one, while Task::none() means it was handled and needs
// no follow-up.
std::optional<Task> update_timeline(DesktopState& s, const Message& m) {
  switch (m.kind) {
    case K::MoveTimelineHandle: {
      const auto* move = std::get_if<TimelineMove>(&m.payload);
      return move_handle(s, move ? *move : TimelineMove{});
    }
    case K::SetFrameDisplay:
      s.page.frame_display = m.flag();
      return Task::none();
    case K::SetSnap:
      s.page.snap = m.flag();
      return Task::none();
    case K::SelectScene:
      select_scene(s, m.number());
      return Task::none();
    case K::SplitSceneAtPlayhead:
      split_scene(s);
      return Task::none();
    case K::MergeScene:
      merge_scene(s);
      return Task::none();
    case K::ToggleSceneChecked:
      if (const auto* check = std::get_if<IndexFlag>(&m.payload);
          check && check->index < s.page.scenes.size()) {
        if (check->flag) {
          s.page.checked_scenes.insert(check->index);
        } else {
          s.page.checked_scenes.erase(check->index);
        }
      }
      return Task::none();
    case K::SceneSelectionModeChanged:
      s.page.scene_mode = m.text();
      return Task::none();
    case K::TogglePlayback:
      toggle_playback(s);
      return Task::none();
    case K::NudgePlayhead:
      nudge_playhead(s, m.number());
      return Task::none();
    case K::SetInAtPlayhead:
      set_in_at_playhead(s);
      return Task::none();
    case K::SetOutAtPlayhead:
      set_out_at_playhead(s);
      return Task::none();
    case K::InTextChanged:
    case K::OutTextChanged:
      // The text is stored as typed, even when it is not a number, so that half-finished input
      // stays in the field.
      stop_editor_playback(s);
      (m.kind == K::InTextChanged ? s.page.in_text : s.page.out_text) = m.text();
      request_range_frames(s);
      return Task::none();
    case K::RefreshFrame:
      request_preview_frame(s);
      return Task::none();
    case K::SetEditMode:
      s.page.edit_mode = m.flag();
      stop_editor_playback(s);
      return Task::none();
    case K::ChooseSaveLocation:
      return choose_save_location(s);
    case K::SaveLocationChosen:
      // A cancelled dialog carries no path and keeps the location chosen before.
      if (m.path()) {
        s.page.save_location = m.path()->string();
        s.page.custom_save_location = true;
      }
      return Task::none();
    default:
      return std::nullopt;
  }
}

}  // namespace vlmr
