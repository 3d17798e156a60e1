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

std::string six_decimals(double seconds) { return fmt::format("{:.6f}", seconds); }

// min and max that pass over a NaN operand, as the range rules ask.
double clamp_nan(double x, double lo, double hi) { return std::fmin(std::fmax(x, lo), hi); }

Task focus_task(std::string id) {
  Task t;
  t.kind = Task::Kind::Focus;
  t.widget_id = std::move(id);
  return t;
}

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

void take_scenes(DesktopState& s, const std::vector<Scene>& scenes, std::size_t selected) {
  s.scenes.clear();
  s.checked_scenes.clear();
  for (const Scene& scene : scenes) {
    s.checked_scenes.insert(s.scenes.size());
    s.scenes.push_back(SceneSpan{scene.start, scene.end});
  }
  s.selected_scene = selected;
}

Task move_handle(DesktopState& s, const TimelineMove& move) {
  stop_editor_playback(s);
  if (s.media_probe) {
    const double d = s.media_probe->duration;
    const double f = std::fmin(1.0 / s.media_probe->fps, d);
    switch (move.handle) {
      case TimelineHandle::Playhead:
        s.playhead = std::fmin(move.seconds, std::fmax(d - f, 0.0));
        break;
      case TimelineHandle::In: {
        const double out = parse_f64(s.out_text).value_or(d);
        const double in = clamp_nan(move.seconds, 0.0, std::fmax(out - f, 0.0));
        s.in_text = six_decimals(in);
        s.playhead = in;
        break;
      }
      case TimelineHandle::Out: {
        const double in = parse_f64(s.in_text).value_or(0.0);
        const double out = clamp_nan(move.seconds, std::fmin(in + f, d), d);
        s.out_text = six_decimals(out);
        s.playhead = std::fmax(out - f, 0.0);
        break;
      }
    }
    refresh_playhead_frame(s);
  }
  return focus_task(timeline_handle_widget_id(move.handle));
}

void select_scene(DesktopState& s, std::int64_t index) {
  if (index < 0 || static_cast<std::uint64_t>(index) >= s.scenes.size()) return;
  const SceneSpan scene = s.scenes[static_cast<std::size_t>(index)];
  s.selected_scene = static_cast<std::size_t>(index);
  s.in_text = six_decimals(scene.start);
  s.out_text = six_decimals(scene.end);
  s.playhead = scene.start;
  stop_editor_playback(s);
  refresh_playhead_frame(s);
}

void split_scene(DesktopState& s) {
  if (!s.media_probe) return;
  auto scenes = engine_scenes(s.scenes);
  auto split = split_scene_at(scenes, s.playhead, s.media_probe->fps);
  if (!split) {
    set_status(s, split.error());
    return;
  }
  take_scenes(s, scenes, *split);
  set_status(s, fmt::format("수동 분할 · {}개 씬", s.scenes.size()));
}

void merge_scene(DesktopState& s) {
  if (!s.selected_scene) return;
  auto scenes = engine_scenes(s.scenes);
  auto merged = merge_scene_with_neighbour(scenes, *s.selected_scene);
  if (!merged) {
    set_status(s, merged.error());
    return;
  }
  take_scenes(s, scenes, *merged);
  set_status(s, fmt::format("씬 병합 · {}개 씬", s.scenes.size()));
}

void toggle_playback(DesktopState& s) {
  if (s.playing) {
    stop_editor_playback(s);
    return;
  }
  EditorPreviewInputs inputs;
  inputs.media_tools = s.media_tools;
  inputs.edit_proxy = s.proxy_probe;
  inputs.input = s.media_probe;
  inputs.reference_edit_prepared = s.reference_edit_url.has_value();
  inputs.clip_conversion = s.operation == kClipOperation;
  inputs.in_text = s.in_text;
  inputs.out_text = s.out_text;
  inputs.playhead = s.playhead;
  auto preview = start_editor_preview(inputs, s.playback_services);
  if (!preview) {
    set_status(s, preview.error());
    return;
  }
  // A notice (no sound) replaces the status without a log line.
  if (auto notice = std::exchange(preview->playback->audio_warning, std::nullopt))
    s.status_line = std::move(*notice);
  s.playhead = preview->start;
  s.frame_preview_cancel.set();
  ++s.frame_preview_generation;
  s.playback = std::move(preview->playback);
  s.playing = true;
}

void nudge_playhead(DesktopState& s, std::int64_t frames) {
  stop_editor_playback(s);
  if (!s.media_probe) return;
  const double step = 1.0 / s.media_probe->fps;
  s.playhead = clamp_nan(s.playhead + static_cast<double>(frames) * step, 0.0,
                         std::fmax(s.media_probe->duration - step, 0.0));
  refresh_playhead_frame(s);
}

void set_in_at_playhead(DesktopState& s) {
  stop_editor_playback(s);
  if (!s.media_probe) return;
  const double out = parse_f64(s.out_text).value_or(s.media_probe->duration);
  s.in_text = six_decimals(std::fmin(s.playhead, std::fmax(out - 1.0 / s.media_probe->fps, 0.0)));
  request_range_frames(s);
}

void set_out_at_playhead(DesktopState& s) {
  stop_editor_playback(s);
  if (!s.media_probe) return;
  const double in = parse_f64(s.in_text).value_or(0.0);
  s.out_text = six_decimals(
      std::fmin(std::fmax(s.playhead, in + 1.0 / s.media_probe->fps), s.media_probe->duration));
  request_range_frames(s);
}

Task choose_save_location(DesktopState& s) {
  if (s.job_running) return Task::none();
  const std::string_view extension = codec_file_extension(s.codec);
  const auto parent = resolve_output_parent(s);
  std::string name;
  if (auto path = default_reference_output_path(s, parent, unix_seconds_now()))
    name = utf8_lossy(path->filename().native());
  if (name.empty()) {
    std::string stem = "output";
    if (s.media_probe) stem = utf8_lossy(s.media_probe->path.stem().native());
    name = fmt::format("{}_conv.{}", stem, extension);
  }
  std::optional<fs::path> folder;
  std::error_code error;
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

void stop_editor_playback(DesktopState& s) {
  s.playing = false;
  s.playback.reset();
}

void tick_editor_playback(DesktopState& s) {
  if (!s.playback) return;
  PreviewPlayback& playback = *s.playback;
  if (auto frame = take_due_frame(playback))
    s.still_frame = rgba_image(std::move(frame->rgba), kEditorPreviewWidth, kEditorPreviewHeight);
  s.playhead = playback_position(playback);
  if (auto failure = poll_playback_exit(playback)) set_status(s, std::move(*failure));
  if (!is_playback_finished(playback)) return;
  stop_editor_playback(s);
  s.playhead = s.operation == kClipOperation || s.reference_edit_url
                   ? parse_f64(s.in_text).value_or(0.0)
                   : 0.0;
  refresh_playhead_frame(s);
}

std::optional<Task> update_timeline(DesktopState& s, const Message& m) {
  switch (m.kind) {
    case K::MoveTimelineHandle: {
      const auto* move = std::get_if<TimelineMove>(&m.payload);
      return move_handle(s, move ? *move : TimelineMove{});
    }
    case K::SetFrameDisplay:
      s.frame_display = m.flag();
      return Task::none();
    case K::SetSnap:
      s.snap = m.flag();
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
          check && check->index < s.scenes.size()) {
        if (check->flag) {
          s.checked_scenes.insert(check->index);
        } else {
          s.checked_scenes.erase(check->index);
        }
      }
      return Task::none();
    case K::SceneSelectionModeChanged:
      s.scene_mode = m.text();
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
      stop_editor_playback(s);
      (m.kind == K::InTextChanged ? s.in_text : s.out_text) = m.text();
      request_range_frames(s);
      return Task::none();
    case K::RefreshFrame:
      request_preview_frame(s);
      return Task::none();
    case K::SetEditMode:
      s.edit_mode = m.flag();
      stop_editor_playback(s);
      return Task::none();
    case K::ChooseSaveLocation:
      return choose_save_location(s);
    case K::SaveLocationChosen:
      if (m.path()) {
        s.save_location = m.path()->string();
        s.custom_save_location = true;
      }
      return Task::none();
    default:
      return std::nullopt;
  }
}

}  // namespace vlmr
