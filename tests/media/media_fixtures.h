#pragma once

// Small media made at test time for the grid and scene tests, and helpers
// for reading progress events.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/progress.h"
#include "mediain/media_probe.h"
#include "test_support.h"
#include "toolrun/process.h"

namespace vlmr::testing {

inline const MediaTools kRealTools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};
inline const std::filesystem::path kMisbehave =
    std::filesystem::path(VLMR_TEST_FAKES) / "misbehave";
inline const std::filesystem::path kLoggingFfmpeg =
    std::filesystem::path(VLMR_TEST_FAKES) / "logging-ffmpeg";

// Runs the real ffmpeg with `args` (after the usual quiet options).
inline void make_media(std::vector<std::string> args) {
  std::vector<std::string> full = {"-hide_banner", "-v", "error", "-nostdin", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  auto run = run_tool_with_limits(kRealTools.ffmpeg, full, CancelFlag{}, std::chrono::seconds(60),
                                  1 << 20);
  ASSERT_TRUE(run.ok()) << run.error();
}

// A clip of `seconds` of moving test pattern, H.264 in MP4.
inline std::filesystem::path make_clip(const std::filesystem::path& path, double seconds,
                                       const std::string& size = "64x48", int rate = 25) {
  make_media({"-f", "lavfi", "-i",
              "testsrc2=size=" + size + ":rate=" + std::to_string(rate) +
                  ":duration=" + std::to_string(seconds),
              "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", path.string()});
  return path;
}

// A 24 fps 320×240 clip with a 440 Hz tone.
inline bool make_clip_with_sound(const std::filesystem::path& clip, int seconds) {
  const std::string length = std::to_string(seconds);
  auto made = run_tool_with_limits("/usr/bin/ffmpeg",
                                   {"-hide_banner",
                                    "-loglevel",
                                    "error",
                                    "-nostdin",
                                    "-y",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "testsrc2=size=320x240:rate=24:duration=" + length,
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "sine=frequency=440:sample_rate=48000:duration=" + length,
                                    "-c:v",
                                    "libx264",
                                    "-pix_fmt",
                                    "yuv420p",
                                    "-preset",
                                    "ultrafast",
                                    "-c:a",
                                    "aac",
                                    "-shortest",
                                    clip.string()},
                                   CancelFlag{}, std::chrono::seconds(120), 1 << 20);
  if (!made) ADD_FAILURE() << made.error();
  return made.ok();
}

// Three different 2 s pictures back to back at 25 fps: hard cuts at 2 s and
// 4 s, 6 s in all.
inline std::filesystem::path make_cut_clip(const std::filesystem::path& path) {
  make_media({"-f",
              "lavfi",
              "-i",
              "testsrc2=size=160x120:rate=25:duration=2",
              "-f",
              "lavfi",
              "-i",
              "smptebars=size=160x120:rate=25:duration=2",
              "-f",
              "lavfi",
              "-i",
              "mandelbrot=size=160x120:rate=25",
              "-filter_complex",
              "[2:v]trim=duration=2[m];[0:v][1:v][m]concat=n=3:v=1:a=0,format=yuv420p[v]",
              "-map",
              "[v]",
              "-c:v",
              "libx264",
              "-preset",
              "ultrafast",
              path.string()});
  return path;
}

inline MediaProbe probe_of(const std::filesystem::path& path) {
  auto p = probe_media(kRealTools, path, CancelFlag{});
  EXPECT_TRUE(p.ok()) << p.error();
  return p.ok() ? *p : MediaProbe{};
}

inline std::vector<ProgressEvent> drain(ProgressReceiver& rx) {
  std::vector<ProgressEvent> events;
  while (auto e = rx.recv()) events.push_back(std::move(*e));
  return events;
}

inline std::vector<float> fractions(const std::vector<ProgressEvent>& events) {
  std::vector<float> out;
  for (const auto& e : events)
    if (auto* p = std::get_if<event::Progress>(&e)) out.push_back(p->fraction);
  return out;
}

// Names in `folder` (empty when it is gone).
inline std::vector<std::string> entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator(folder, error))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Waits (bounded) until a tool wrote its pid file.
// Waits until `file` has content; a busy machine may take long to get
// there, so the bound is two minutes of clock time.
inline bool wait_for_file(const std::filesystem::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!read_file(file).empty()) return true;
    ::usleep(10000);
  }
  return false;
}

}  // namespace vlmr::testing
