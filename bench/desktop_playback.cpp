// The editor's preview playback through the real window, offscreen: Space,
// then a 16 ms tick that applies the update and the view sync and lets the
// toolkit paint, as the shell's timer does. Prints one JSON line per pass:
// the playback record's counters, the tick interval and the GUI time per
// tick (p95), Space to first frame, stop, the app's own CPU use in cores
// (the decoders are children and not counted) and the resident size at the
// start and end of each pass. Passes loop the clip.
//
// usage: QT_QPA_PLATFORM=offscreen vlmr-bench-desktop-playback CLIP [PASSES]
#include <fmt/format.h>
#include <sys/resource.h>

#include <QApplication>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/workspace_views/audio_sink.h"
#include "desktop/shell.h"
#include "desktop/view_kit.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

double ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double p95(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * 95 / 100)];
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::size_t sink_underruns(vlmr::FakePcmSink::Record& record) {
  const std::lock_guard lock(record.mutex);
  return record.underruns;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CLIP [PASSES]\n", argv[0]);
    return 2;
  }
  const int passes = argc > 2 ? std::atoi(argv[2]) : 1;
  QApplication app(argc, argv);
  vlmr::register_embedded_fonts();
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / "vlmr-bench-desktop-playback";
  std::filesystem::create_directories(folder);
  const vlmr::MediaTools tools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};
  auto probe = vlmr::probe_media(tools, argv[1], vlmr::CancelFlag{});
  if (!probe) {
    std::fprintf(stderr, "%s\n", probe.error().c_str());
    return 1;
  }
  vlmr::DesktopShell shell(
      vlmr::boot_app(vlmr::BootInputs{.media_tools = tools, .data_folder = folder}));
  vlmr::DesktopState& s = shell.state();
  auto sink = std::make_shared<vlmr::FakePcmSink::Record>();
  s.playback_services.open_audio = [sink]() -> vlmr::Result<std::unique_ptr<vlmr::PcmSink>> {
    return std::unique_ptr<vlmr::PcmSink>(std::make_unique<vlmr::FakePcmSink>(sink, 48000.0));
  };
  shell.window()->resize(1440, 900);
  shell.window()->show();
  QApplication::processEvents();
  // The Convert editor in Clip mode over the whole clip.
  s.page.inputs = {probe->path};
  s.page.media_probe = *probe;
  s.page.operation = 2;
  s.page.in_text = "0.000000";
  s.page.out_text = fmt::format("{:.6f}", probe->duration);
  shell.dispatch(vlmr::Message(vlmr::MessageKind::Noop));
  QApplication::processEvents();

  for (int pass = 0; pass < passes; ++pass) {
    s.page.playhead = 0;
    // The fake device records every sample; only this pass's are kept, so
    // the resident size shows the app's own memory.
    std::size_t underruns = 0;
    {
      const std::lock_guard lock(sink->mutex);
      sink->samples.clear();
      sink->samples.shrink_to_fit();
      underruns = sink->underruns;
    }
    const long rss_start = rss_kib();
    const double cpu_start = cpu_seconds();
    const auto pressed = SteadyClock::now();
    shell.dispatch(vlmr::Message(vlmr::MessageKind::TogglePlayback));
    if (!s.playing) {
      std::fprintf(stderr, "%s\n", s.page.status_line.c_str());
      return 1;
    }
    std::optional<double> first_frame_ms;
    std::uint64_t shown = 0, dropped = 0;
    std::vector<double> intervals, gui;
    auto last_tick = SteadyClock::now();
    auto next_tick = last_tick;
    while (s.playing) {
      next_tick += std::chrono::milliseconds(16);
      std::this_thread::sleep_until(next_tick);
      const auto tick = SteadyClock::now();
      intervals.push_back(ms(tick - last_tick));
      last_tick = tick;
      const auto before = s.page.still_frame ? s.page.still_frame->id : 0;
      if (s.playback) shown = s.playback->frames_shown, dropped = s.playback->frames_dropped;
      shell.dispatch(vlmr::Message(vlmr::MessageKind::Tick));
      QApplication::processEvents();
      gui.push_back(ms(SteadyClock::now() - tick));
      if (!first_frame_ms && s.page.still_frame && s.page.still_frame->id != before)
        first_frame_ms = ms(SteadyClock::now() - pressed);
    }
    const double wall = ms(SteadyClock::now() - pressed) / 1000.0;
    const double cores = (cpu_seconds() - cpu_start) / wall;
    // Stop: a new start and an immediate toggle, timed on the toggle.
    s.page.playhead = 0;
    shell.dispatch(vlmr::Message(vlmr::MessageKind::TogglePlayback));
    const auto stop_start = SteadyClock::now();
    shell.dispatch(vlmr::Message(vlmr::MessageKind::TogglePlayback));
    const double stop_ms = ms(SteadyClock::now() - stop_start);
    const double source_frames = std::round(probe->duration * std::min(probe->fps, 60.0));
    fmt::print(
        "{{\"pass\": {}, \"source_frames\": {}, \"frames_shown\": {}, \"frames_dropped\": {}, "
        "\"shown_pct\": {:.2f}, \"first_frame_ms\": {:.1f}, \"stop_ms\": {:.1f}, "
        "\"tick_interval_p95_ms\": {:.2f}, \"gui_per_tick_p95_ms\": {:.3f}, \"app_cores\": {:.3f}, "
        "\"audio_underruns\": {}, \"rss_start_kib\": {}, \"rss_end_kib\": {}}}\n",
        pass, source_frames, shown, dropped, 100.0 * static_cast<double>(shown) / source_frames,
        first_frame_ms.value_or(-1), stop_ms, p95(intervals), p95(gui), cores,
        sink_underruns(*sink) - underruns, rss_start, rss_kib());
    std::fflush(stdout);
  }
  std::filesystem::remove_all(folder);
  return 0;
}
