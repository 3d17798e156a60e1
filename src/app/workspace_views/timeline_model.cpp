/*
 * Maps between time and x on the timeline strip and lays out what the widget paints, as plain
 * numbers without any toolkit call. Pointer and key input is turned into a time, clamped to the
 * duration, and then pulled to a scene edge or, for pointer input, a whole frame. draw_timeline
 * goes the other way: it reads a Timeline and fills a TimelinePaint, whose order list says which
 * element goes over which. The functions share no state, and the Timeline passed in is not
 * changed.
 */
#include "app/workspace_views/timeline_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace vlmr {

std::string_view timeline_handle_name(TimelineHandle handle) {
  switch (handle) {
    case TimelineHandle::Playhead:
      return "Playhead";
    case TimelineHandle::In:
      return "In";
    case TimelineHandle::Out:
      return "Out";
  }
  // Reached only by a value outside the enumerators.
  return "Playhead";
}

// The argument order matters for NaN: both comparisons fail on it, so the result is lo.
double clamp_crossing(double x, double lo, double hi) { return std::max(lo, std::min(x, hi)); }

std::string format_timeline_time(double time, bool frame_mode, double fps) {
  // NaN, infinite and negative times all read as 0, which also keeps the unsigned cast below in
  // range.
  if (!std::isfinite(time) || time < 0) time = 0;
  if (frame_mode) {
    const double f = std::isfinite(fps) && fps >= 10 && fps <= 240 ? fps : 30;
    // 1.5 s at 24 fps gives "36f"; with an fps of 0 it counts 30 and gives "45f".
    return fmt::format("{:.0f}f", std::round(time * f));
  }
  // Rounding to whole milliseconds comes before the split into fields, so the carry reaches the
  // minutes: 59.9996 s becomes 60000 ms and reads "00:01:00.000", not 60 seconds.
  const double rounded = std::round(time * 1000);
  // Past 2^63 ms the clock reads its largest value rather than wrapping.
  const std::uint64_t ms = rounded >= 9.2e18 ? std::numeric_limits<std::int64_t>::max()
                                             : static_cast<std::uint64_t>(rounded);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", ms / 3600000, (ms / 60000) % 60, (ms / 1000) % 60,
                     ms % 1000);
}

// The duration counts as at least 0.001 s, so an empty timeline does not divide by zero. The
// result is not clamped: a time past the duration lies right of the strip, and callers that need
// it inside clamp it themselves.
double timeline_x(const Timeline& timeline, double time, double width) {
  return time / std::max(timeline.duration, 0.001) * width;
}

// At 24 fps, 1.03 s is frame 24.72, so it goes to frame 25 at about 1.0417 s. The clamp comes
// last, so the end of the timeline stays reachable even where it falls between two frames.
double timeline_whole_frame(const Timeline& timeline, double time) {
  return clamp_crossing(std::round(time * timeline.fps) / timeline.fps, 0, timeline.duration);
}

double snap_to_scene_boundary(const Timeline& timeline, TimelineHandle handle,
                              TimelineModifiers modifiers, double time) {
  if (!timeline.snap || handle == TimelineHandle::Playhead || modifiers.ctrl || modifiers.alt ||
      modifiers.logo || timeline.scenes.empty())
    return time;
  std::optional<double> nearest;
  for (const Scene& scene : timeline.scenes) {
    for (double edge : {scene.start, scene.end}) {
      // The start and end of the timeline do not attract a handle; the clamping in the callers
      // already stops it there.
      if (!(edge > 0 && edge < timeline.duration)) continue;
      // The strict comparison keeps the first of two equally near edges.
      if (!nearest || std::abs(edge - time) < std::abs(*nearest - time)) nearest = edge;
    }
  }
  // With an edge at 4 s, a time of 4.1 s gives 4 s, while 4.2 s comes back unchanged.
  if (nearest && std::abs(*nearest - time) <= kSceneSnapSeconds) return *nearest;
  return time;
}

double timeline_drag_time(const Timeline& timeline, TimelineHandle handle,
                          TimelineModifiers modifiers, double x, double width) {
  // Clamping before the snap lets a drag beyond either end of the strip hold the handle at that
  // end.
  const double t =
      clamp_crossing(x / std::max(width, 1.0) * timeline.duration, 0, timeline.duration);
  const double snapped = snap_to_scene_boundary(timeline, handle, modifiers, t);
  // A snapped edge skips the frame rounding, so a cut between two frames is hit exactly. An
  // unchanged t means that no edge moved it.
  if (snapped != t) return snapped;
  return timeline_whole_frame(timeline, t);
}

double timeline_time_at_x(const Timeline& timeline, double x, double width) {
  // Seconds per pixel. On a strip of 1000 px for 100 s this is 0.1, so the 8 px reach below is 0.8
  // s; unlike the fixed 0.15 s for handles, it grows with the duration.
  const double scale = timeline.duration / std::max(width, 1.0);
  const double t = x * scale;
  if (timeline.snap && !timeline.scenes.empty()) {
    std::optional<double> nearest;
    for (const Scene& scene : timeline.scenes) {
      // Edges at 0 and at the duration count here too, unlike in snap_to_scene_boundary.
      for (double edge : {scene.start, scene.end})
        if (!nearest || std::abs(edge - t) < std::abs(*nearest - t)) nearest = edge;
    }
    // The scene list is not empty here, so nearest holds a value.
    if (std::abs(*nearest - t) <= 8 * scale) return *nearest;
  }
  return timeline_whole_frame(timeline, t);
}

// The end is exclusive, so with scenes 0..4 and 4..9 the time 4 belongs to the second, and 9 to
// none.
std::optional<std::size_t> timeline_scene_at(const Timeline& timeline, double time) {
  for (std::size_t i = 0; i < timeline.scenes.size(); ++i)
    if (timeline.scenes[i].start <= time && time < timeline.scenes[i].end) return i;
  return std::nullopt;
}

TimelineHandle timeline_handle_at(const Timeline& timeline, double x, double y, double width) {
  const double d = std::max(timeline.duration, 0.001);
  // IN is tested first and wins where both handles are in reach. The distance must be under 10 px;
  // exactly 10 falls through to the playhead.
  if (y > 20 && std::abs(x - timeline.in_time / d * width) < 10) return TimelineHandle::In;
  if (y > 20 && std::abs(x - timeline.out_time / d * width) < 10) return TimelineHandle::Out;
  return TimelineHandle::Playhead;
}

double timeline_key_time(const Timeline& timeline, TimelineHandle handle, TimelineKey key,
                         TimelineModifiers modifiers) {
  const double value = handle == TimelineHandle::In    ? timeline.in_time
                       : handle == TimelineHandle::Out ? timeline.out_time
                                                       : timeline.playhead;
  const double step = modifiers.shift ? 1.0 : 0.1;
  // A 60 s timeline pages by 3 s; one of 20 s or less pages by 1 s.
  const double big = std::max(timeline.duration / 20, 1.0);
  double t = value;
  switch (key) {
    case TimelineKey::Left:
    case TimelineKey::Down:
      t = value - step;
      break;
    case TimelineKey::Right:
    case TimelineKey::Up:
      t = value + step;
      break;
    case TimelineKey::Home:
      t = 0;
      break;
    case TimelineKey::End:
      t = timeline.duration;
      break;
    case TimelineKey::PageDown:
      t = value - big;
      break;
    case TimelineKey::PageUp:
      t = value + big;
      break;
  }
  // Key steps are not rounded to whole frames. Shift only sets the step, while the other modifiers
  // turn snapping off inside snap_to_scene_boundary.
  return snap_to_scene_boundary(timeline, handle, modifiers,
                                clamp_crossing(t, 0, timeline.duration));
}

namespace {

constexpr TimelineColor rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b, float alpha = 1.0f) {
  return TimelineColor{r, g, b, alpha};
}

constexpr TimelineColor kWhite = rgb(255, 255, 255);
constexpr TimelineColor kMarker = rgb(229, 229, 229);
// The width a 10 px label takes per character, on the safe side, and the
// least gap left between two labels or a caption and a handle.
constexpr double kCharWidth = 6;
constexpr double kLabelGap = 8;
constexpr double kHandleWidth = 4;

// Counts bytes, which equals characters for the ASCII labels drawn here: a clock text of 12
// characters takes 72 px.
double label_width(std::string_view text) { return kCharWidth * static_cast<double>(text.size()); }

// The focus ring of a handle at `x`: 14 px around it, kept inside the strip.
constexpr double kFocusRingWidth = 14;
// On an 800 px strip the ring of a handle at 0 starts at 0 and that of one at 800 starts at 786. A
// strip narrower than the ring gives 0.
double focus_ring_left(double x, double w) {
  return std::min(std::max(w - kFocusRingWidth, 0.0), std::max(x - kFocusRingWidth / 2, 0.0));
}

// Collects elements by kind and notes their painting order. The order entry goes in first because
// the vector's size before the push is the index the new element gets.
struct Painter {
  TimelinePaint paint;
  void rect(double x, double y, double w, double h, TimelineColor c) {
    paint.order.push_back({TimelinePaint::Kind::Rect, paint.rects.size()});
    paint.rects.push_back({x, y, w, h, c});
  }
  void text(double x, double y, float size, std::string t, TimelineColor c) {
    paint.order.push_back({TimelinePaint::Kind::Text, paint.texts.size()});
    paint.texts.push_back({x, y, size, std::move(t), c});
  }
};

}  // namespace

TimelinePaint draw_timeline(const Timeline& tl, TimelineFocus focus, double w, double height) {
  Painter p;
  if (w < 1 || height < 1) return std::move(p.paint);
  const auto x_of = [&](double t) { return timeline_x(tl, t, w); };

  p.rect(0, 0, w, height, rgb(15, 15, 15));

  const double spacing = tl.frame_mode ? 70 : 100;
  // The lower bound of 2 also keeps the divisions by n away from zero.
  const int n = static_cast<int>(clamp_crossing(std::floor(w / spacing), 2, 8));
  // Each label is centred on its tick inside the strip; one that would
  // touch the label before it is left out, except the end's, which takes
  // the place of the one before it.
  struct Label {
    double x, width;
    std::string text;
  };
  std::vector<Label> labels;
  for (int i = 0; i <= n; ++i) {
    const double tick = i * w / n;
    // The tick is drawn even when its label is left out below.
    p.rect(tick, 16, 1, 8, rgb(94, 94, 94));
    std::string text = format_timeline_time(i * tl.duration / n, tl.frame_mode, tl.fps);
    const double width = label_width(text);
    const double x = std::min(std::max(w - width, 0.0), std::max(tick - width / 2, 0.0));
    const auto touches = [&] {
      return !labels.empty() && x < labels.back().x + labels.back().width + kLabelGap;
    };
    // Past this line a touching label can only be the end's. On a 300 px strip with 72 px clock
    // labels they would start at 0, 64, 164 and 228: the second touches the first and is skipped,
    // the end touches the third and removes it, and 0 and 228 remain. The first label is never
    // removed; if the end still touches it, the end's is dropped.
    if (touches() && i < n) continue;
    while (touches() && labels.size() > 1) labels.pop_back();
    if (touches()) continue;
    labels.push_back({x, width, std::move(text)});
  }
  // Painted after the loop, since the end label may still take out earlier ones.
  for (Label& label : labels) p.text(label.x, 0, 10, std::move(label.text), rgb(164, 164, 164));

  if (tl.filmstrip_count == 0) {
    p.rect(0, 28, w, 46, rgb(32, 32, 32));
  } else {
    const double k = static_cast<double>(tl.filmstrip_count);
    for (std::size_t i = 0; i < tl.filmstrip_count; ++i) {
      // Only the slot is recorded, with the index of the picture that belongs in it.
      p.paint.order.push_back({TimelinePaint::Kind::Image, p.paint.images.size()});
      p.paint.images.push_back({i, static_cast<double>(i) * w / k, 28, w / k, 46});
    }
  }

  const double in_x = x_of(tl.in_time), out_x = x_of(tl.out_time);
  // Dims what lies outside IN..OUT. It must follow the filmstrip in the order to darken it.
  p.rect(0, 28, std::max(in_x, 0.0), 46, rgb(0, 0, 0, 0.6f));
  p.rect(out_x, 28, std::max(w - out_x, 0.0), 46, rgb(0, 0, 0, 0.6f));
  p.rect(in_x, 27, std::max(out_x - in_x, 0.0), 2, kMarker);

  if (!tl.waveform.empty()) {
    const double k = static_cast<double>(tl.waveform.size());
    const double bar = std::max(w / k, 1.0);
    for (std::size_t i = 0; i < tl.waveform.size(); ++i) {
      const double level = clamp_crossing(tl.waveform[i], 0, 1);
      const double h = 24 * (std::isnan(level) ? 0 : level);
      p.rect(static_cast<double>(i) * w / k, 92 - h / 2, bar, std::max(h, 1.0), rgb(145, 145, 145));
    }
  }

  for (std::size_t j = 0; j < tl.scenes.size(); ++j) {
    const double x0 = x_of(tl.scenes[j].start), x1 = x_of(tl.scenes[j].end);
    const bool selected = tl.selected_scene == j;
    // One pixel is left free on either side, so adjoining scenes show a gap of 2 px; a very short
    // scene keeps a width of 1.
    p.rect(x0 + 1, kSceneBandTop, std::max(x1 - x0 - 2, 1.0), 24,
           selected ? rgb(229, 229, 229, 0.45f) : rgb(40, 40, 40));
    if (x1 - x0 > 30) p.text(x0 + 5, 117, 11, fmt::format("{:02}", j + 1), kWhite);
  }

  // The captions sit beside their handles, clear of the focus ring drawn
  // around a handle: IN before its handle and OUT after its own where the
  // strip leaves room, else on the other side; OUT follows IN's caption when
  // the two would meet (an empty timeline has both handles at its start).
  const double in_left = clamp_crossing(in_x - kHandleWidth / 2, 0, w - kHandleWidth);
  const double out_left = clamp_crossing(out_x - kHandleWidth / 2, 0, w - kHandleWidth);
  const double in_ring = focus_ring_left(in_x, w), out_ring = focus_ring_left(out_x, w);
  const double in_width = label_width("IN"), out_width = label_width("OUT");
  // Beyond the ring's line, which is drawn across its edge.
  constexpr double kBeside = 3;
  double in_caption = in_ring - kBeside - in_width;
  if (in_caption < 0) in_caption = in_ring + kFocusRingWidth + kBeside;
  double out_caption = out_ring + kFocusRingWidth + kBeside;
  if (out_caption + out_width > w) out_caption = out_ring - kBeside - out_width;
  const auto overlap = [](double a, double aw, double b, double bw) {
    return a < b + bw && b < a + aw;
  };
  // OUT is tested against IN's caption and against IN's ring, both widened by kBeside on either
  // side.
  if (overlap(out_caption, out_width, in_caption - kBeside, in_width + 2 * kBeside) ||
      overlap(out_caption, out_width, in_ring - kBeside, kFocusRingWidth + 2 * kBeside)) {
    // With both handles at 0 on an 800 px strip, each caption first lands at 17. IN's is 12 px
    // wide and ends at 29, so OUT's moves to 37.
    out_caption = std::max(in_caption + in_width, in_ring + kFocusRingWidth) + kLabelGap;
    // Both handles at the strip's end: OUT goes before IN's caption.
    if (out_caption + out_width > w)
      out_caption = std::min(in_caption, in_ring) - kLabelGap - out_width;
  }
  // Last resort for strips too narrow for the placement above: a caption may then overlap, but its
  // left edge does not go below 0.
  in_caption = clamp_crossing(in_caption, 0, w - in_width);
  out_caption = clamp_crossing(out_caption, 0, w - out_width);
  for (const auto& [left, caption, label] :
       {std::tuple{in_left, in_caption, "IN"}, std::tuple{out_left, out_caption, "OUT"}}) {
    p.rect(left, 24, kHandleWidth, 82, kMarker);
    p.text(caption, 76, 10, label, kWhite);
  }

  const double playhead_x = x_of(tl.playhead);
  p.paint.order.push_back({TimelinePaint::Kind::Line, p.paint.lines.size()});
  p.paint.lines.push_back({clamp_crossing(playhead_x, 0, w), 18, 140, 2, rgb(225, 145, 30)});

  // One ring at most; the playhead goes before IN and IN before OUT. It is added last and so lies
  // over the rest.
  std::optional<double> focused;
  if (focus.playhead) {
    focused = playhead_x;
  } else if (focus.in) {
    focused = in_x;
  } else if (focus.out) {
    focused = out_x;
  }
  if (focused) {
    p.paint.order.push_back({TimelinePaint::Kind::Outline, p.paint.outlines.size()});
    p.paint.outlines.push_back(
        {focus_ring_left(*focused, w), 24, kFocusRingWidth, 82, 1.5f, kWhite});
  }
  // paint is a member of the local, so without the move it would be copied.
  return std::move(p.paint);
}

}  // namespace vlmr
