// The desktop shell offscreen: ticks, wake-ups (context switches of every
// thread) and CPU time while idle, then ticks a second with a job flag set,
// the resident size, and each tab idle in turn.
//
// usage: QT_QPA_PLATFORM=offscreen vlmr-bench-desktop-idle [SECONDS]
#include <sys/resource.h>

#include <QApplication>
#include <QEventLoop>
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

// Voluntary and involuntary switches of every thread of this process.
long long context_switches() {
  long long total = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.find("ctxt_switches:") != std::string::npos)
        total += std::stoll(line.substr(line.find(':') + 1));
  }
  return total;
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
  std::printf("resident %ld KiB\n", rss_kib());
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
