// The desktop program's first job of one card, started as a user starts
// it: the inputs named by VLMR_TEST_INPUTS (one path a line) are opened,
// the card VLMR_TEST_CARD (0–6) is clicked once the page has looked at
// them, then the start button once it can start.
//
// What the window paints is what the user sees: from the click on the
// start button on, every paint of the footer's status line or of the start
// button prints "paint <1 if the button is enabled, else 0> <status line>"
// (a line only when it differs from the one before), with " (no result
// yet)" after a completion whose result is not there. Once the job has
// been over for three seconds (so that a job that comes back is seen),
// "ended <status line>" follows and the window closes.
#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/desktop_program.h"
#include "desktop/root_view.h"
#include "desktop/shell.h"
#include "desktop/view_kit.h"
#include "desktop/view_parts.h"
#include "desktop/workflow_page.h"
#include "desktop_driver.h"

namespace {

using vlmr::DesktopShell;
using vlmr::Message;
using vlmr::MessageKind;

using vlmr::driver::poll;
using vlmr::driver::say;

// Prints the footer as each paint of its status line or start button
// shows it, and whether the result a completion names is there yet.
class FooterPaints : public QObject {
 public:
  FooterPaints(DesktopShell& shell, vlmr::WorkflowPage* page) : shell_(shell), page_(page) {
    page->status_text()->installEventFilter(this);
    page->start_button()->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      const vlmr::DesktopState& s = shell_.state();
      constexpr std::string_view kDone = "작업 완료 · ";
      const bool missing = !s.job_running && s.page.status_line.starts_with(kDone) &&
                           !std::filesystem::exists(s.page.status_line.substr(kDone.size()));
      const std::string line = std::string("paint ") +
                               (page_->start_button()->isEnabled() ? "1 " : "0 ") +
                               page_->status_text()->text() + (missing ? " (no result yet)" : "");
      if (line != last_) say(last_ = line);
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  DesktopShell& shell_;
  vlmr::WorkflowPage* page_;
  std::string last_;
};

std::vector<std::filesystem::path> inputs_named(const char* text) {
  std::vector<std::filesystem::path> paths;
  std::istringstream lines(text ? text : "");
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) paths.emplace_back(line);
  return paths;
}

bool settled(const vlmr::DesktopState& s) {
  return !s.media_tools_checking && !s.page.probe_running && !s.job_running;
}

void watch_the_job(DesktopShell& shell, vlmr::WorkflowPage* page) {
  new FooterPaints(shell, page);
  QTest::mouseClick(page->start_button(), Qt::LeftButton);
  if (!shell.state().job_running) return say("refused: " + shell.state().page.status_line);
  say("pressed");
  using Clock = std::chrono::steady_clock;
  poll(shell, [&shell, over = std::optional<Clock::time_point>()]() mutable {
    if (shell.state().job_running) {
      over.reset();
      return false;
    }
    if (!over) over = Clock::now();
    if (Clock::now() - *over < std::chrono::seconds(3)) return false;
    say("ended " + shell.state().page.status_line);
    shell.window()->close();
    return true;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::filesystem::path> inputs = inputs_named(std::getenv("VLMR_TEST_INPUTS"));
  const char* card = std::getenv("VLMR_TEST_CARD");
  if (inputs.empty() || !card) return std::fprintf(stderr, "VLMR_TEST_INPUTS or _CARD unset\n"), 2;
  const std::string card_name = std::string("type-") + card;
  return vlmr::run_desktop_program(argc, argv, [inputs, card_name](DesktopShell& shell) {
    shell.dispatch(Message(MessageKind::InputsChanged, vlmr::PathList{inputs}));
    poll(shell, [&shell, card_name] {
      if (!settled(shell.state())) return false;
      auto* button = shell.window()->findChild<vlmr::StudioButton*>(card_name.c_str());
      if (!button) {
        say("no card " + card_name);
        shell.window()->close();
        return true;
      }
      QTest::mouseClick(button, Qt::LeftButton);
      vlmr::WorkflowPage* page = shell.root()->workflow_page(0);
      // Clip / GIF prepares its edit media first, as a job of its own.
      poll(shell, [&shell, page] {
        if (!settled(shell.state()) || !page->start_button()->isEnabled()) return false;
        watch_the_job(shell, page);
        return true;
      });
      return true;
    });
  });
}
