// The desktop shell offscreen: ticks, wake-ups (context switches of every
// thread) and CPU time while idle, then ticks a second with a job flag set,
// the resident size, each tab idle in turn, and the window's wake-ups in the
// 5 s after preview playback has played to its end, after a conversion has
// ended and after a chooser was closed (with the timer's state and the
// threads left).
//
// usage: QT_QPA_PLATFORM=offscreen vlmr-bench-desktop-idle [SECONDS]
#include <sys/resource.h>

#include <QApplication>
#include <QEventLoop>
#include <QFileDialog>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/shell.h"
#include "tools/tool_resolve.h"

namespace {

namespace fs = std::filesystem;

// Voluntary and involuntary switches of every thread of this process,
// those that have ended included: a sum over the threads alive now would
// lose an ended thread's count and could go below zero between readings.
long long context_switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Sleeps in the event loop with one timer, so the wait itself costs one
// wake-up.
void wait_ms(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

std::size_t thread_count() {
  std::size_t n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    (void)task;
    ++n;
  }
  return n;
}

// Waits in the event loop until `done` holds, at most `seconds`.
template <class F>
bool wait_for(F done, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (done()) return true;
    wait_ms(100);
  }
  return done();
}

// The window's wake-ups over 5 s once what came before has settled.
void print_settled(const char* what, vlmr::DesktopShell& shell) {
  wait_for([&] { return !shell.timer().isActive(); }, 30);
  wait_ms(500);
  const auto ticks = shell.ticks();
  const long long switches = context_switches();
  const bool timer_before = shell.timer().isActive();
  wait_ms(5000);
  const QWidget* focus = QApplication::focusWidget();
  std::printf("after %s 5 s: timer %s, %llu ticks, %lld context switches, %zu threads, focus %s\n",
              what, timer_before || shell.timer().isActive() ? "running" : "stopped",
              static_cast<unsigned long long>(shell.ticks() - ticks), context_switches() - switches,
              thread_count(), focus ? focus->metaObject()->className() : "none");
}

bool make_clip(const fs::path& clip) {
  const std::string command =
      "/usr/bin/ffmpeg -hide_banner -v error -nostdin -y -f lavfi -i "
      "testsrc2=size=320x180:rate=24:duration=2 -f lavfi -i sine=frequency=440:duration=2 "
      "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest '" +
      clip.string() + "'";
  return std::system(command.c_str()) == 0;
}

// Playback to its end, a conversion, a chooser opened and closed; the
// wake-ups after each.
void after_work(vlmr::DesktopShell& shell, const fs::path& folder) {
  const fs::path clip = folder / "clip.mp4";
  if (!make_clip(clip)) {
    std::printf("after playback: no clip made\n");
    return;
  }
  shell.dispatch(vlmr::message_number(vlmr::MessageKind::SelectTab, vlmr::kTabConvert));
  // The window active, as a user's is: a focused field's cursor would blink.
  shell.window()->activateWindow();
  shell.dispatch(vlmr::Message(vlmr::MessageKind::InputsChanged, vlmr::PathList{{clip}}));
  wait_for([&] { return shell.state().page.media_probe.has_value(); }, 30);
  wait_for([&] { return !shell.timer().isActive(); }, 30);
  shell.dispatch(vlmr::Message(vlmr::MessageKind::TogglePlayback));
  if (!shell.state().playing) {
    std::printf("after playback: not played: %s\n", shell.state().page.status_line.c_str());
    return;
  }
  wait_for([&] { return !shell.state().playing; }, 30);
  print_settled("playback", shell);

  shell.dispatch(vlmr::Message(vlmr::MessageKind::StartEncode));
  wait_for([&] { return !shell.state().job_running; }, 120);
  print_settled("a conversion", shell);

  shell.dispatch(vlmr::Message(vlmr::MessageKind::OpenMediaDialog));
  wait_ms(300);
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* chooser = qobject_cast<QFileDialog*>(w)) chooser->reject();
  print_settled("a chooser", shell);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  QApplication app(argc, argv);
  vlmr::register_embedded_fonts();
  const fs::path folder = fs::temp_directory_path() / "vlmr-bench-desktop-idle";
  vlmr::DesktopShell shell(vlmr::boot_app(
      vlmr::BootInputs{.media_tools = vlmr::resolve_ffmpeg_pair(), .data_folder = folder}));
  shell.window()->show();
  wait_ms(1000);

  const auto ticks0 = shell.ticks();
  const long long switches0 = context_switches();
  const double cpu0 = cpu_seconds();
  wait_ms(seconds * 1000);
  const auto idle_ticks = shell.ticks() - ticks0;
  const long long idle_switches = context_switches() - switches0;
  const double idle_cpu = cpu_seconds() - cpu0;

  shell.state().job_running = true;
  shell.dispatch(vlmr::Message(vlmr::MessageKind::Noop));
  const auto ticks1 = shell.ticks();
  wait_ms(seconds * 1000);
  const double job_rate = double(shell.ticks() - ticks1) / seconds;
  shell.state().job_running = false;
  shell.dispatch(vlmr::Message(vlmr::MessageKind::Noop));

  std::printf(
      "idle %d s: %llu ticks, %lld context switches of all threads, "
      "%.3f s CPU (%.3f %%)\n",
      seconds, static_cast<unsigned long long>(idle_ticks), idle_switches, idle_cpu,
      100.0 * idle_cpu / seconds);
  std::printf("job flag %d s: %.1f ticks/s\n", seconds, job_rate);

  // Every tab in turn: shown, its own start-up work (the Settings tab's
  // tool check) let to end, then idle.
  const int per_tab = std::max(1, seconds / 3);
  for (std::uint8_t tab = 0; tab < 8; ++tab) {
    shell.dispatch(vlmr::message_number(vlmr::MessageKind::SelectTab, tab));
    for (int i = 0; i < 600 && shell.state().tool_running; ++i) wait_ms(100);
    wait_ms(500);
    const auto before = shell.ticks();
    const long long switches_before = context_switches();
    wait_ms(per_tab * 1000);
    std::printf("tab %u idle %d s: %llu ticks, %lld context switches\n", tab, per_tab,
                static_cast<unsigned long long>(shell.ticks() - before),
                context_switches() - switches_before);
  }
  after_work(shell, folder);
  std::printf("resident %ld KiB\n", rss_kib());
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
