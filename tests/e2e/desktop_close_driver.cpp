// The desktop program with a scripted start, for the cases that close it
// while it works: it opens the clip named by VLMR_TEST_CLIP, sets the
// quality to 20 (kept only by the closing save), starts the encode once the
// tools are known and the probe has ended, and then prints "started" on its
// standard output.
//
// With VLMR_TEST_CLOSE_WITH set, it then opens that kind of window or page
// beside the running job, closes the main window as its close button does
// and prints "closed": "chooser" (the media chooser, opened before the
// start), "chooser-answered" (a chooser opened and dismissed before the
// start), "pick-list" (a pick list's popup), "tooltip", "clip-page" (Clip /
// GIF visited before the start), "reference", "library", "settings",
// "logs" (the page shown), "cancelled-job" (a first job cancelled, then a
// second started).
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QFileDialog>
#include <QObject>
#include <QTimer>
#include <QToolTip>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop/desktop_program.h"
#include "desktop/root_view.h"
#include "desktop/shell.h"
#include "desktop_driver.h"

namespace {

using vlmr::DesktopShell;
using vlmr::Message;
using vlmr::MessageKind;

using vlmr::driver::poll;
using vlmr::driver::say;

// The window kinds opened before the encode starts.
void before_start(DesktopShell& shell, const std::string& kind) {
  if (kind == "chooser" || kind == "chooser-answered") {
    shell.dispatch(Message(MessageKind::OpenMediaDialog));
    if (kind == "chooser-answered")
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* chooser = qobject_cast<QFileDialog*>(w)) chooser->reject();
  }
}

// The window kinds opened beside the running job.
void beside_job(DesktopShell& shell, const std::string& kind) {
  if (kind == "pick-list") {
    for (QComboBox* list : shell.root()->findChildren<QComboBox*>()) {
      if (!list->isVisible()) continue;
      list->showPopup();
      break;
    }
  } else if (kind == "tooltip") {
    QToolTip::showText(shell.window()->mapToGlobal(QPoint(200, 200)), "tooltip", shell.window());
  } else if (kind == "reference" || kind == "library" || kind == "logs" || kind == "settings") {
    const int tab = kind == "reference" ? vlmr::kTabReference
                    : kind == "library" ? vlmr::kTabLibrary
                    : kind == "logs"    ? vlmr::kTabLogs
                                        : vlmr::kTabSettings;
    shell.dispatch(vlmr::message_number(MessageKind::SelectTab, tab));
  }
}

void close_soon(DesktopShell& shell) {
  QTimer::singleShot(500, &shell, [&shell] {
    shell.window()->close();
    say("closed");
  });
}

void start_encode(DesktopShell& shell, const std::string& kind, bool again) {
  shell.dispatch(Message(MessageKind::StartEncode));
  const vlmr::DesktopState& s = shell.state();
  if (!s.job_running) return say("refused: " + s.page.status_line);
  if (kind == "cancelled-job" && !again) {
    // A first job cancelled and ended; then the one the close meets.
    shell.dispatch(Message(MessageKind::Cancel));
    poll(shell, [&shell, kind] {
      if (shell.state().job_running) return false;
      start_encode(shell, kind, true);
      return true;
    });
    return;
  }
  say("started");
  if (kind.empty()) return;
  beside_job(shell, kind);
  close_soon(shell);
}

}  // namespace

int main(int argc, char** argv) {
  const char* clip = std::getenv("VLMR_TEST_CLIP");
  if (!clip) return std::fprintf(stderr, "VLMR_TEST_CLIP is not set\n"), 2;
  const char* with = std::getenv("VLMR_TEST_CLOSE_WITH");
  const std::string kind = with ? with : "";
  return vlmr::run_desktop_program(argc, argv, [clip, kind](DesktopShell& shell) {
    shell.dispatch(
        Message(MessageKind::InputsChanged, vlmr::PathList{{std::filesystem::path(clip)}}));
    shell.dispatch(vlmr::message_number(MessageKind::SetCrf, 20));
    poll(shell, [&shell, kind] {
      const vlmr::DesktopState& s = shell.state();
      if (s.media_tools_checking || s.page.probe_running) return false;
      if (!s.page.media_probe) {
        say("not probed: " + s.page.status_line);
        return true;
      }
      if (kind == "clip-page") {
        // Clip / GIF prepares its edit media, cut short here; then back to
        // Video conversion.
        shell.dispatch(vlmr::message_number(MessageKind::SetSourceKind, 2));
        shell.dispatch(Message(MessageKind::Cancel));
        poll(shell, [&shell, kind] {
          if (shell.state().job_running) return false;
          shell.dispatch(vlmr::message_number(MessageKind::SetSourceKind, 0));
          start_encode(shell, kind, false);
          return true;
        });
        return true;
      }
      before_start(shell, kind);
      start_encode(shell, kind, false);
      return true;
    });
  });
}
