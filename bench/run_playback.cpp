// Plays one clip the way the editor's 16 ms tick does and prints the
// playback record's counters and timings as one JSON line.
//
// usage: vlmr-bench-playback CLIP FPS [WIDTH HEIGHT]
// Sound goes to a sink paced like a 48 kHz device, which counts underruns.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "app/workspace_views/playback.h"
#include "mediain/media_probe.h"

using namespace vlmr;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Drives a playback from a single loop: wait for the next tick, take a due frame, ask for
// position, exit message and end, and note how long that took. The fake sound sink writes into a
// record that main shares, so its counters can still be read once playback is gone. Stopping is
// timed separately after the loop.
double ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, so sorting leaves the caller's order alone. 200 values give index 190; the bound
// keeps the index inside the list.
double p95(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * 95 / 100)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CLIP FPS [WIDTH HEIGHT]\n", argv[0]);
    return 2;
  }
  const MediaTools tools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};
  auto probe = probe_media(tools, argv[1], CancelFlag{});
  if (!probe) {
    std::fprintf(stderr, "%s\n", probe.error().c_str());
    return 1;
  }
  const double fps = std::stod(argv[2]);
  // A size counts only when both numbers are given; a width alone leaves 960 x 540.
  const std::uint32_t width = argc > 4 ? std::stoul(argv[3]) : 960;
  const std::uint32_t height = argc > 4 ? std::stoul(argv[4]) : 540;
  auto sink = std::make_shared<FakePcmSink::Record>();
  PlaybackServices services{.open_audio = [sink]() -> Result<std::unique_ptr<PcmSink>> {
    return std::unique_ptr<PcmSink>(std::make_unique<FakePcmSink>(sink, 48000.0));
  }};

  // Taken before the start call, so the first-frame time includes starting up.
  const auto pressed = SteadyClock::now();  // Space
  auto started =
      start_playback(tools.ffmpeg, *probe, width, height, true, 0, probe->duration, fps, services);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  auto& playback = *started;
  std::optional<double> first_frame_ms;
  std::vector<double> intervals, tick_work;
  auto last_tick = SteadyClock::now();
  auto next_tick = last_tick;
  while (true) {
    // Advances from the previous due time, not from now, so small delays don't add up. After a 40
    // ms stall the overdue ticks follow without sleeping until the schedule is caught up.
    next_tick += std::chrono::milliseconds(16);
    std::this_thread::sleep_until(next_tick);
    const auto tick = SteadyClock::now();
    intervals.push_back(ms(tick - last_tick));
    last_tick = tick;
    auto frame = take_due_frame(*playback);
    if (frame && !first_frame_ms) first_frame_ms = ms(SteadyClock::now() - pressed);
    (void)playback_position(*playback);
    if (auto exit = poll_playback_exit(*playback)) std::fprintf(stderr, "%s\n", exit->c_str());
    // Acted on only after the work time is stored, so the last tick is counted too.
    const bool finished = is_playback_finished(*playback);
    tick_work.push_back(ms(SteadyClock::now() - tick));
    if (finished) break;
  }
  // Copied now because the reset below leaves no playback to read from.
  const std::uint64_t shown = playback->frames_shown, dropped = playback->frames_dropped;
  const auto stop_start = SteadyClock::now();
  playback.reset();
  const double stop_ms = ms(SteadyClock::now() - stop_start);
  // Kept as a double so the percentages divide without truncation: 10 s at 24 fps is 240 frames,
  // and 228 shown give 95.00.
  const double source_frames = std::round(probe->duration * fps);
  std::size_t underruns, samples;
  {
    const std::lock_guard lock(sink->mutex);
    underruns = sink->underruns;
    samples = sink->samples.size();
  }
  fmt::print(
      "{{\"fps\": {}, \"source_frames\": {}, \"frames_shown\": {}, \"frames_dropped\": {}, "
      "\"shown_pct\": {:.2f}, \"dropped_pct\": {:.2f}, \"first_frame_ms\": {:.1f}, "
      "\"stop_ms\": {:.1f}, \"tick_interval_p95_ms\": {:.2f}, \"tick_work_p95_ms\": {:.3f}, "
      "\"audio_samples\": {}, \"audio_underruns\": {}}}\n",
      fps, source_frames, shown, dropped, 100.0 * shown / source_frames,
      100.0 * dropped / source_frames, first_frame_ms.value_or(-1), stop_ms, p95(intervals),
      p95(tick_work), samples, underruns);
  return 0;
}
