#pragma once
// The silent preview of a Library item that plays in its card while the
// pointer rests on it: the first at most 6 s at 320 × 180, looped, through
// the editor's playback pieces. Only the GUI thread touches the record.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/image.h"
#include "app/workspace_views/playback.h"
#include "mediain/media_probe.h"

namespace vlmr {

inline constexpr std::uint32_t kHoverPreviewWidth = 320;
inline constexpr std::uint32_t kHoverPreviewHeight = 180;
inline constexpr double kHoverPreviewSeconds = 6.0;
inline constexpr double kHoverPreviewFps = 24.0;
// A pointer that only sweeps across the cards starts no decoder.
inline constexpr std::chrono::milliseconds kHoverPreviewDelay{300};

struct HoverPreview {
  std::unique_ptr<PreviewPlayback> playback;
  std::optional<ImageHandle> frame;  // RGBA, 320 × 180
  std::optional<std::string> path;
  std::optional<std::chrono::steady_clock::time_point> since;
  // This path's preview has ended for good (nothing to play, or it failed).
  bool done = false;
};

// Records the hovered path (or none). A change of path ends the running
// playback at once and starts the wait anew; the same path changes nothing.
void set_hovered_media(HoverPreview& hover, const std::optional<std::string>& path,
                       std::chrono::steady_clock::time_point now);

// One step of the preview, on every tick while the tools are known.
// `facts`: the media facts of the hovered item's Library thumbnail, none
// while it has not arrived or has none. `active`: the Library tab is shown
// in a focused window with no item menu open, no job and no probe running;
// otherwise the decoder stops but the hover stays.
void tick_hover_preview(HoverPreview& hover, const MediaTools& tools,
                        const std::optional<MediaProbe>& facts, bool active,
                        std::chrono::steady_clock::time_point now);

// Whether a file may play as a hover preview: a positive duration and a
// video or GIF extension.
bool hover_preview_playable(const MediaProbe& facts);

}  // namespace vlmr
