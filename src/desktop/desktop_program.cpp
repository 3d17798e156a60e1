#include "desktop/desktop_program.h"

#include <QApplication>
#include <QSurfaceFormat>
#include <QWidget>
#include <cstdio>
#include <memory>
#include <thread>

#include "app/desktop_state.h"
#include "app/workspace/folder_claim.h"
#include "desktop/shell.h"
#include "desktop/window_requests.h"
#include "tools/tool_resolve.h"

namespace vlmr {

int run_desktop_program(int argc, char** argv, const std::function<void(DesktopShell&)>& started) {
  // Before anything else, so a terminate signal during start-up still ends
  // the program through the orderly path.
  install_quit_signals();
  // A window already open on this state folder is shown instead, before any
  // tool or toolkit starts; the lock is held until the last save is done.
  const std::filesystem::path folder = desktop_data_folder();
  FolderClaim claim = claim_state_folder(folder);
  if (claim.handed_over) return 0;
  if (!claim.refusal.empty()) {
    std::fprintf(stderr, "Error: %s\n", claim.refusal.c_str());
    return 1;
  }
  QSurfaceFormat format = QSurfaceFormat::defaultFormat();
  format.setSwapInterval(1);
  QSurfaceFormat::setDefaultFormat(format);
  QApplication app(argc, argv);
  // The main window's close ends the program explicitly (end_program).
  QApplication::setQuitOnLastWindowClosed(false);
  // Noto Sans CJK follows once the shell knows whether the first frame
  // needs it (DesktopShell).
  register_interface_fonts();

  // The window opens without waiting for the version checks; the pages
  // that need the tools show that they are being checked until the answer
  // arrives through the event loop.
  DesktopShell shell(boot_app(BootInputs{.media_tools = std::nullopt, .data_folder = folder}));
  watch_quit_signals();
  // The two version probes start once the first frame is painted: each
  // tool's own start takes tens of milliseconds of processor time, which
  // a busy or small machine would take from the window's start.
  std::thread answer;
  shell.after_first_frame([&shell, &answer] {
    answer = std::thread([&shell] {
      Result<MediaTools> resolved = resolve_ffmpeg_pair();
      QMetaObject::invokeMethod(
          &shell,
          [&shell, resolved = std::move(resolved)]() mutable {
            shell.take_media_tools(std::move(resolved));
          },
          Qt::QueuedConnection);
    });
  });
  std::unique_ptr<WindowRequests> requests;
  // Later starts are answered once the first frame is shown; until then
  // they keep asking, as they do while an owner starts.
  if (claim.owned())
    shell.after_first_frame(
        [&] { requests = std::make_unique<WindowRequests>(shell.window(), folder); });
  shell.window()->show();
  if (started) started(shell);
  QApplication::exec();
  if (answer.joinable()) answer.join();
  // Closing the window and a terminate signal end the same way: every job
  // is cancelled and waited for, then the settings are kept.
  shut_down(shell.state());
  return 0;
}

}  // namespace vlmr
