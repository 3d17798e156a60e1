/*
 * Plays a short looping preview for the hovered item. Setting the hovered path stamps the time;
 * each tick then waits out the delay, starts a playback, takes the frame that is due and restarts
 * the playback when it finishes. The `done` mark stops further attempts until the hovered path is
 * set anew.
 */
#include "app/hover_preview.h"

#include <algorithm>

#include "foundation/text.h"

namespace vlmr {

namespace {

// Path, start time and `done` are kept, so a preview that was only inactive resumes without a
// second wait.
void stop(HoverPreview& hover) {
  // Dropping the playback kills and reaps its decoder and joins its reader.
  hover.playback.reset();
  hover.frame.reset();
}

void end_for_good(HoverPreview& hover) {
  stop(hover);
  hover.done = true;
}

}  // namespace

bool hover_preview_playable(const MediaProbe& facts) {
  // Written as a negation so that a NaN duration is refused too.
  if (!(facts.duration > 0)) return false;
  const std::string name = facts.path.filename().native();
  const auto dot = name.rfind('.');
  // A leading dot starts no extension: ".mp4" is refused, while "clip.MP4" passes as "mp4".
  if (dot == std::string::npos || dot == 0) return false;
  const std::string extension = ascii_lower(name.substr(dot + 1));
  for (std::string_view playable : {"webm", "mp4", "mov", "mkv", "gif", "avi", "m4v"})
    if (extension == playable) return true;
  return false;
}

void set_hovered_media(HoverPreview& hover, const std::optional<std::string>& path,
                       std::chrono::steady_clock::time_point now) {
  if (!hover.path && !path) return;
  if (hover.path && path && *hover.path == *path) return;
  stop(hover);
  hover.path = path;
  hover.since = path ? std::optional(now) : std::nullopt;
  hover.done = false;
}

void tick_hover_preview(HoverPreview& hover, const MediaTools& tools,
                        const std::optional<MediaProbe>& facts, bool active,
                        std::chrono::steady_clock::time_point now) {
  if (!active) {
    stop(hover);
    return;
  }
  if (hover.done || !hover.since) return;
  if (now - *hover.since < kHoverPreviewDelay) return;
  if (!facts) {
    // Facts that arrive later do not clear this mark; the caller must set the path to none and
    // back, because setting the same path changes nothing.
    hover.done = true;
    return;
  }
  if (!hover_preview_playable(*facts)) {
    end_for_good(hover);
    return;
  }
  if (hover.playback && is_playback_finished(*hover.playback)) {
    // A playback that ended without one frame would only end the same way
    // again: starting it every tick would run a decoder every 40 ms.
    const bool showed_nothing = hover.playback->frames_shown == 0;
    hover.playback.reset();
    if (showed_nothing) {
      end_for_good(hover);
      return;
    }
  }
  if (!hover.playback) {
    // Each loop starts at 0 and covers the shorter of file and limit: 2.5 s of a 2.5 s file, 6 s
    // of a 90 s one.
    auto started =
        start_playback(tools.ffmpeg, *facts, kHoverPreviewWidth, kHoverPreviewHeight, false, 0,
                       std::min(facts->duration, kHoverPreviewSeconds), kHoverPreviewFps);
    if (!started) {
      end_for_good(hover);
      return;
    }
    hover.playback = std::move(*started);
  }
  if (auto frame = take_due_frame(*hover.playback))
    hover.frame = rgba_image(std::move(frame->rgba), kHoverPreviewWidth, kHoverPreviewHeight);
  if (poll_playback_exit(*hover.playback)) end_for_good(hover);
}

}  // namespace vlmr
