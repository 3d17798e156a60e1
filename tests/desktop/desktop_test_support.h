#pragma once

#include <QAbstractScrollArea>
#include <QApplication>
#include <QImage>
#include <QStringList>
#include <QTest>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <string>

#include "app/desktop_state.h"
#include "desktop/edit_panel.h"
#include "desktop/root_view.h"
#include "desktop/shell.h"
#include "desktop/workflow_page.h"
#include "media/media_fixtures.h"
#include "test_support.h"
#include "toolrun/process.h"

namespace vlmr::testing {

inline DesktopState boot_in(const std::filesystem::path& folder) {
  return boot_app(BootInputs{.media_tools = MediaTools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"},
                             .data_folder = folder});
}

// Saves what a widget shows under build/test-artifacts, for the pixel
// probes and for a person looking at a failed run; returns the image.
inline QImage save_grab(QWidget* widget, const std::string& name) {
  const std::filesystem::path folder = std::filesystem::path(VLMR_BINARY_DIR) / "test-artifacts";
  std::filesystem::create_directories(folder);
  // The layouts settle in the event loop, as they do before a real paint;
  // a nested layout asks its parent again, one pass per level.
  for (int pass = 0; pass < 4; ++pass) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
  const QImage image = widget->grab().toImage();
  image.save(QString::fromStdString((folder / (name + ".png")).string()));
  return image;
}

// The shown widgets under `parent` that stick out of their own parent: the
// toolkit cuts them off there. A scroll area's content may be taller than
// its view, never wider.
inline void find_clipped(QWidget* parent, const QString& path, QStringList& clipped) {
  const auto* area = qobject_cast<QAbstractScrollArea*>(parent->parentWidget());
  const bool scrolled = area && area->viewport() == parent;
  for (QWidget* child : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (!child->isVisible() || child->isWindow() || child->size().isEmpty()) continue;
    const QString name = path + "/" + child->metaObject()->className() +
                         (child->objectName().isEmpty() ? "" : "#" + child->objectName());
    const QRect r = child->geometry();
    const bool inside = scrolled ? r.left() >= 0 && r.right() <= parent->rect().right()
                                 : parent->rect().contains(r);
    if (!inside)
      clipped << QStringLiteral("%1 at %2,%3 %4x%5 in %6x%7")
                     .arg(name)
                     .arg(r.x())
                     .arg(r.y())
                     .arg(r.width())
                     .arg(r.height())
                     .arg(parent->width())
                     .arg(parent->height());
    find_clipped(child, name, clipped);
  }
}

inline QStringList clipped_widgets(QWidget* root) {
  QStringList clipped;
  find_clipped(root, root->objectName(), clipped);
  return clipped;
}

// The grey level of a pixel that is expected to be grey.
inline int grey_at(const QImage& image, QPoint point) { return image.pixelColor(point).red(); }

// A shown window of the real shell over a booted state in a scratch folder.
struct ShownShell {
  TempDir dir;
  ScopedEnv state_dir{"VLMR_STATE_DIR", dir.path().string()};
  DesktopShell shell{boot_in(dir.path())};
  ShownShell() {
    shell.window()->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(shell.window()));
  }
  ~ShownShell() {
    // The tests set job flags by hand; no thread is behind them.
    shell.state().job_running = false;
    shell.state().page.probe_running = false;
  }
  void refresh() {
    shell.dispatch(Message(MessageKind::Noop));
    QCoreApplication::sendPostedEvents();
  }
};

// The probe of a 10 s H.264 clip at 25 fps, 320×240.
inline MediaProbe ten_seconds(const std::filesystem::path& path) {
  MediaProbe probe;
  probe.path = path;
  probe.codec_name = "h264";
  probe.width = 320;
  probe.height = 240;
  probe.duration = 10.0;
  probe.fps = 25.0;
  return probe;
}

// The Convert page in Clip mode with a probed 10 s clip at 25 fps.
inline EditPanel* clip_panel(ShownShell& s) {
  DesktopState& state = s.shell.state();
  state.page.inputs = {s.dir.path() / "clip.mp4"};
  state.page.media_probe = ten_seconds(state.page.inputs.front());
  state.media_tools = std::string("도구 없음");
  state.page.operation = 2;
  state.page.in_text = "2.000000";
  state.page.out_text = "8.000000";
  s.refresh();
  EditPanel* panel = s.shell.root()->workflow_page(0)->editor()->edit_panel();
  EXPECT_TRUE(panel->isVisible());
  return panel;
}

}  // namespace vlmr::testing
