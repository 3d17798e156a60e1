#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "app/desktop_state.h"
#include "app/inputs.h"
#include "app/update.h"
#include "app/worker_events.h"
#include "test_support.h"
#include "toolrun/process.h"
#include "tools/tool_resolve.h"

namespace vlmr::testing {

// A state booted on a scratch data folder with fixed tool paths (the
// resolver is exercised by its own tests and by the boot test).
inline DesktopState boot_in(const std::filesystem::path& folder) {
  return boot_app(BootInputs{.media_tools = MediaTools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"},
                             .data_folder = folder});
}

// Applies every queued worker event, as the tick does: the probe and
// thumbnails, and the preview frames that follow a probe.
inline void drain_input_events(DesktopState& s) {
  while (auto event = s.worker_rx.try_recv()) (void)apply_worker_event(s, std::move(*event));
}

// Ticks every 80 ms, applying the events that arrived, until `done` holds
// (true) or a generous minute passes (false).
inline bool pump_until(DesktopState& s, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    (void)update_app(s, Message(MessageKind::Tick));
    drain_input_events(s);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
  }
  return false;
}

inline bool work_settled(const DesktopState& s) {
  return !s.page.probe_running && s.input_thumbs_pending == 0 && s.library_thumbs_pending == 0 &&
         !s.frame_preview_running && !s.range_frames_running;
}

// The real start: resolved tools and the data folder named by
// VLMR_STATE_DIR.
inline DesktopState boot_with_state_dir(const std::filesystem::path& folder) {
  ScopedEnv state_dir("VLMR_STATE_DIR", folder.string());
  return boot_app(
      BootInputs{.media_tools = resolve_ffmpeg_pair(), .data_folder = desktop_data_folder()});
}

// A video-only H.264 test pattern of `seconds` at 24 fps made with lavfi now
// (320×240 unless told), its folder created.
inline std::filesystem::path make_clip(const std::filesystem::path& path, double seconds,
                                       const std::string& size = "320x240") {
  std::filesystem::create_directories(path.parent_path());
  const std::string source =
      "testsrc2=size=" + size + ":rate=24:duration=" + std::to_string(seconds);
  auto made = run_tool_with_limits(
      "/usr/bin/ffmpeg",
      {"-hide_banner", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", source, "-c:v",
       "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", path.native()},
      CancelFlag(), std::chrono::minutes(5), 1 << 20);
  if (!made) ADD_FAILURE() << made.error();
  return path;
}

}  // namespace vlmr::testing
