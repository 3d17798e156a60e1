#include "desktop/desktop_program.h"

#include <QApplication>
#include <QSurfaceFormat>
#include <QWidget>
#include <future>
#include <thread>

#include "app/desktop_state.h"
#include "desktop/shell.h"
#include "tools/tool_resolve.h"

namespace vlmr {

int run_desktop_program(int argc, char** argv, const std::function<void(DesktopShell&)>& started) {
  // Before anything else, so a terminate signal during start-up still ends
  // the program through the orderly path.
  install_quit_signals();
  // The two version probes run while the toolkit starts.
  auto tools = std::async(std::launch::async, [] { return resolve_ffmpeg_pair(); });

  QSurfaceFormat format = QSurfaceFormat::defaultFormat();
  format.setSwapInterval(1);
  QSurfaceFormat::setDefaultFormat(format);
  QApplication app(argc, argv);
  // The main window's close ends the program explicitly (end_program).
  QApplication::setQuitOnLastWindowClosed(false);
  register_embedded_fonts();

  // The window opens without waiting for the version checks; the pages
  // that need the tools show that they are being checked until the answer
  // arrives through the event loop.
  DesktopShell shell(
      boot_app(BootInputs{.media_tools = std::nullopt, .data_folder = desktop_data_folder()}));
  watch_quit_signals();
  shell.window()->show();
  std::thread answer([&shell, &tools] {
    Result<MediaTools> resolved = tools.get();
    QMetaObject::invokeMethod(
        &shell,
        [&shell, resolved = std::move(resolved)]() mutable {
          shell.take_media_tools(std::move(resolved));
        },
        Qt::QueuedConnection);
  });
  if (started) started(shell);
  QApplication::exec();
  answer.join();
  // Closing the window and a terminate signal end the same way: every job
  // is cancelled and waited for, then the settings are kept.
  shut_down(shell.state());
  return 0;
}

}  // namespace vlmr
