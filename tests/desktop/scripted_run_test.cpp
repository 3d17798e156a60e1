// A user's whole first conversion through the real window over the real
// core and tools: Ctrl+O, the probe, "변환 시작", the job's end, and the
// idle program after it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QEventLoop>
#include <QFileDialog>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <regex>

#include "app/app_test_support.h"
#include "app/workspace/state_file.h"
#include "desktop/root_view.h"
#include "desktop/shell.h"
#include "desktop/view_parts.h"
#include "desktop/workflow_page.h"
#include "foundation/json_io.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;

QFileDialog* open_chooser() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* dialog = qobject_cast<QFileDialog*>(w); dialog && dialog->isVisible()) return dialog;
  return nullptr;
}

// The processes whose parent is this one.
int child_processes() {
  int count = 0;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testing::read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 &&
        std::to_string(ppid) == self)
      ++count;
  }
  return count;
}

int threads_of_this_process() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) count += entry.exists();
  return count;
}

TEST(ScriptedRun, OpenProbeConvertAndRestAfterwards) {
  testing::TempDir dir;
  const fs::path clip = testing::make_clip(dir / "media" / "clip.mp4", 3);
  const fs::path data = dir / "state";
  DesktopShell shell(testing::boot_with_state_dir(data));
  DesktopState& s = shell.state();
  QWidget* window = shell.window();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

  // Ctrl+O, and the chooser answers with the clip.
  QTest::keyClick(window, Qt::Key_O, Qt::ControlModifier);
  QPointer<QFileDialog> dialog = open_chooser();
  ASSERT_TRUE(dialog);
  dialog->selectFile(QString::fromStdString(clip.string()));
  static_cast<QDialog*>(dialog.data())->accept();
  // Only the shell's own timer carries the probe and the thumbnails.
  ASSERT_TRUE(QTest::qWaitFor([&] { return testing::work_settled(s); }, 120000));
  ASSERT_TRUE(s.page.media_probe) << s.page.status_line;
  WorkflowPage* page = shell.root()->workflow_page(0);
  StudioButton* start = page->start_button();
  ASSERT_TRUE(start->isEnabled()) << s.page.status_line;
  const int threads_before = threads_of_this_process();

  QTest::mouseClick(start, Qt::LeftButton);
  EXPECT_EQ(shell.last_message(), MessageKind::StartEncode);
  EXPECT_TRUE(s.job_running) << s.page.status_line;
  EXPECT_EQ(page->start_label()->text(), "실행 중…");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !s.job_running; }, 300000));
  ASSERT_TRUE(s.page.save_location);
  const fs::path result = *s.page.save_location;
  EXPECT_EQ(s.page.status_line, "작업 완료 · " + result.string());
  EXPECT_EQ(result.parent_path(), dir / "media" / "VellamoraVFX_Converted");
  EXPECT_TRUE(
      std::regex_match(result.filename().string(), std::regex(R"(clip_conv_\d{6}(_\d+)?\.mp4)")))
      << result;

  // The result is as long as the clip, to the frame.
  auto probe = probe_media(MediaTools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"}, result, CancelFlag());
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_NEAR(probe->duration, 3.0, 1.0 / 24);
  // The Library of the state file holds it.
  auto saved = load_state_file(data);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(saved->state.library.size(), 1u);
  EXPECT_EQ(saved->state.library[0].path, result);
  EXPECT_EQ(saved->state.library[0].source, clip);

  // Two seconds of rest: no tick, no timer, no wake-up of the event loop
  // but the one that ends the wait, no child process, the job's thread gone.
  EXPECT_FALSE(shell.timer().isActive());
  const auto ticks = shell.ticks();
  int wakeups = 0;
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  // The last sync's layout and paint land first.
  QTest::qWait(300);
  const auto counting =
      QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [&] { ++wakeups; });
  QEventLoop rest;
  QTimer::singleShot(2000, &rest, &QEventLoop::quit);
  rest.exec();
  QObject::disconnect(counting);
  EXPECT_EQ(shell.ticks(), ticks);
  EXPECT_FALSE(shell.timer().isActive());
  EXPECT_LE(wakeups, 2);
  EXPECT_EQ(child_processes(), 0);
  EXPECT_EQ(threads_of_this_process(), threads_before);
}

}  // namespace
}  // namespace vlmr
