// The desktop program with a scripted start, for the cases that close it
// from outside while it works: it opens the clip named by VLMR_TEST_CLIP,
// sets the quality to 20 (kept only by the closing save), starts the encode
// once the tools are known and the probe has ended, and then prints
// "started" on its standard output.
#include <QObject>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "desktop/desktop_program.h"
#include "desktop/shell.h"

int main(int argc, char** argv) {
  const char* clip = std::getenv("VLMR_TEST_CLIP");
  if (!clip) return std::fprintf(stderr, "VLMR_TEST_CLIP is not set\n"), 2;
  using vlmr::MessageKind;
  return vlmr::run_desktop_program(argc, argv, [clip](vlmr::DesktopShell& shell) {
    shell.dispatch(
        vlmr::Message(MessageKind::InputsChanged, vlmr::PathList{{std::filesystem::path(clip)}}));
    shell.dispatch(vlmr::message_number(MessageKind::SetCrf, 20));
    auto* poll = new QTimer(&shell);
    QObject::connect(poll, &QTimer::timeout, &shell, [&shell, poll] {
      const vlmr::DesktopState& s = shell.state();
      if (s.media_tools_checking || s.page.probe_running) return;
      poll->stop();
      if (!s.page.media_probe) {
        std::printf("not probed: %s\n", s.page.status_line.c_str());
        std::fflush(stdout);
        return;
      }
      shell.dispatch(vlmr::Message(MessageKind::StartEncode));
      std::printf(s.job_running ? "started\n" : "refused: %s\n", s.page.status_line.c_str());
      std::fflush(stdout);
    });
    poll->start(50);
  });
}
