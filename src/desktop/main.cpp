// The desktop program: started by `vlmr-encoder` with no arguments.
#include <QApplication>
#include <QSurfaceFormat>
#include <QWidget>
#include <future>

#include "app/desktop_state.h"
#include "desktop/shell.h"
#include "tools/tool_resolve.h"

int main(int argc, char** argv) {
  // Before anything else, so a terminate signal during start-up still ends
  // the program through the orderly path.
  vlmr::install_quit_signals();
  // The two version probes run while the toolkit starts.
  auto tools = std::async(std::launch::async, [] { return vlmr::resolve_ffmpeg_pair(); });

  QSurfaceFormat format = QSurfaceFormat::defaultFormat();
  format.setSwapInterval(1);
  QSurfaceFormat::setDefaultFormat(format);
  QApplication app(argc, argv);
  vlmr::register_embedded_fonts();

  vlmr::DesktopShell shell(vlmr::boot_app(
      vlmr::BootInputs{.media_tools = tools.get(), .data_folder = vlmr::desktop_data_folder()}));
  vlmr::watch_quit_signals();
  shell.window()->show();
  QApplication::exec();
  // Closing the window and a terminate signal end the same way: every job
  // is cancelled and waited for, then the settings are kept.
  vlmr::shut_down(shell.state());
  return 0;
}
