// The cost of the view sync after a dispatch: the root and the Convert page
// with 200 inputs, offscreen. Prints the p50/p95 of three passes: an
// unchanged state (and the widget writes it made), a status line that
// changes every time, and 1000 tab switches with the widget count and the
// resident size before and after (and after 3000 more).
//
// usage: QT_QPA_PLATFORM=offscreen vlmr-bench-desktop-view-sync [ROUNDS]
#include <QApplication>
#include <QEventLoop>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/root_view.h"
#include "desktop/shell.h"
#include "desktop/view_kit.h"
#include "step_timing.h"

namespace {

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 500;
  QApplication app(argc, argv);
  vlmr::register_embedded_fonts();
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "vlmr-bench-sync";
  std::filesystem::create_directories(folder);
  vlmr::DesktopShell shell(vlmr::boot_app(
      vlmr::BootInputs{.media_tools = vlmr::MediaTools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"},
                       .data_folder = folder}));
  shell.window()->show();
  QApplication::processEvents();
  for (int i = 0; i < 200; ++i)
    shell.state().page.inputs.push_back(folder / ("shot_" + std::to_string(i) + ".mov"));
  const vlmr::Message noop(vlmr::MessageKind::Noop);
  shell.dispatch(noop);
  QApplication::processEvents();

  const auto writes = vlmr::widget_writes();
  const Figures same = measure(rounds, [&](int) { shell.dispatch(noop); });
  const auto same_writes = vlmr::widget_writes() - writes;
  const Figures status = measure(rounds, [&](int i) {
    shell.state().page.status_line = "status " + std::to_string(i);
    shell.dispatch(noop);
  });
  QApplication::processEvents();
  // Pages build their rows on first show and the Settings tab's tool check
  // adds a log line when it ends: show every tab once and let that settle
  // before the switches are counted.
  for (std::uint8_t tab = 0; tab < 8; ++tab)
    shell.dispatch(vlmr::message_number(vlmr::MessageKind::SelectTab, tab));
  const auto settle_until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (shell.state().tool_running && std::chrono::steady_clock::now() < settle_until)
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  for (std::uint8_t tab = 0; tab < 8; ++tab)
    shell.dispatch(vlmr::message_number(vlmr::MessageKind::SelectTab, tab));
  QApplication::processEvents();
  const auto widgets = shell.root()->findChildren<QWidget*>().size();
  const long rss_before = rss_kib();
  auto switch_tab = [&](int i) {
    shell.dispatch(vlmr::message_number(vlmr::MessageKind::SelectTab, i % 8));
    if (i % 100 == 0) QApplication::processEvents();
  };
  const Figures tabs = measure(1000, switch_tab);
  shell.dispatch(vlmr::message_number(vlmr::MessageKind::SelectTab, 0));
  QApplication::processEvents();
  const long rss_1000 = rss_kib();
  for (int i = 0; i < 3000; ++i) switch_tab(i);
  shell.dispatch(vlmr::message_number(vlmr::MessageKind::SelectTab, 0));
  QApplication::processEvents();
  std::printf("unchanged sync: p50 %.3f ms, p95 %.3f ms, widget writes %llu over %d passes\n",
              same.p50_ms, same.p95_ms, static_cast<unsigned long long>(same_writes), rounds);
  std::printf("status change:  p50 %.3f ms, p95 %.3f ms\n", status.p50_ms, status.p95_ms);
  std::printf("tab switch:     p50 %.3f ms, p95 %.3f ms\n", tabs.p50_ms, tabs.p95_ms);
  std::printf("widgets %lld -> %lld, RSS %ld -> %ld KiB after 1000 switches, %ld KiB after 4000\n",
              static_cast<long long>(widgets),
              static_cast<long long>(shell.root()->findChildren<QWidget*>().size()), rss_before,
              rss_1000, rss_kib());
  shell.state().page.inputs.clear();
  std::filesystem::remove_all(folder);
  return 0;
}
