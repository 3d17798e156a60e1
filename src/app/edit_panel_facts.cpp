/*
 * Derives the edit panel's texts and timeline value from the state on each call, keeping nothing
 * between calls. Range texts that do not parse fall back to the start and the end of the media.
 */
#include "app/edit_panel_facts.h"

#include <fmt/format.h>

#include <algorithm>

#include "foundation/text.h"
#include "foundation/translate.h"

namespace vlmr {

namespace {

constexpr std::string_view kWorkspaceNames[] = {"Convert", "Grid", "Downloader"};

// Limits x to 0..hi: with hi 10, -2 gives 0 and 12 gives 10. A NaN becomes 0, because fmax returns
// its other argument.
double within(double x, double hi) { return std::fmin(std::fmax(x, 0.0), hi); }

}  // namespace

EditPanelFacts edit_panel_facts(const DesktopState& s, bool interactive) {
  EditPanelFacts f;
  const MediaProbe* media = s.page.media_probe ? &*s.page.media_probe : nullptr;
  const double duration = media ? media->duration : 0.0;
  const double fps = media ? media->fps : 24.0;
  const double in = parse_f64(s.page.in_text).value_or(0.0);
  const double out = parse_f64(s.page.out_text).value_or(duration);
  auto time = [&](double t) { return format_timeline_time(t, s.page.frame_display, fps); };

  Timeline& t = f.timeline;
  t.selected_scene = s.page.selected_scene;
  for (const SceneSpan& span : s.page.scenes) t.scenes.push_back(Scene{span.start, span.end});
  t.waveform = s.page.waveform;
  t.filmstrip_count = s.page.filmstrip.size();
  // Without media the timeline is one second long, while the readout's duration is 0. That is why
  // the OUT time below falls back to this value and not to `out`.
  t.duration = media ? duration : 1.0;
  t.fps = media ? fps : 24.0;
  t.playhead = s.page.playhead;
  t.in_time = within(in, t.duration);
  t.out_time = within(parse_f64(s.page.out_text).value_or(t.duration), t.duration);
  t.frame_mode = s.page.frame_display;
  t.snap = s.page.snap;
  t.enabled = media && interactive;
  // Workspace and path together, such as "Grid:/a/b.mp4"; an index past the table counts as
  // Convert.
  t.key = fmt::format("{}:{}", kWorkspaceNames[s.active_workspace < 3 ? s.active_workspace : 0],
                      media ? utf8_lossy(media->path.native()) : std::string());

  f.readout = fmt::format("{} / {}", time(s.page.playhead), time(duration));
  f.in_label = fmt::format("IN {}", time(in));
  f.out_label = fmt::format("OUT {}", time(out));
  // An OUT before IN, such as 3 and 5, shows a length of zero.
  f.length = time(std::max(out - in, 0.0));
  f.playing = s.playing;
  return f;
}

std::string scene_check_label(std::uint8_t language, std::size_t index, const SceneSpan& scene) {
  return fmt::format("{} {} · {:.2f}–{:.2f}", translate(language, "컷"), index + 1, scene.start,
                     scene.end);
}

}  // namespace vlmr
