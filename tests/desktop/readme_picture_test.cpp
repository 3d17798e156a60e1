// The picture of the Convert page in the README, made by the real window
// and core offscreen over the real ffmpeg: a clip in the editor with its
// filmstrip, waveform and an IN/OUT range set by key. scripts/readme-picture
// runs this case and copies the grab to docs/.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "desktop/root_view.h"
#include "desktop/view_parts.h"
#include "desktop/workflow_page.h"
#include "desktop_test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;

TEST(ReadmePicture, ConvertPageWithAClipInTheEditor) {
  testing::TempDir dir;
  testing::ScopedEnv state_dir("VLMR_STATE_DIR", (dir / "state").string());
  const fs::path clip = dir / "media" / "street_plate_v012.mp4";
  fs::create_directories(clip.parent_path());
  testing::make_media({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=24:duration=8", "-f",
                       "lavfi", "-i", "sine=frequency=220:beep_factor=6:duration=8", "-c:v",
                       "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                       "-shortest", clip.string()});

  DesktopShell shell(testing::boot_in(dir / "state"));
  DesktopState& s = shell.state();
  QWidget* window = shell.window();
  window->resize(1440, 900);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  shell.dispatch(message_number(MessageKind::SelectLanguage, 1));

  shell.dispatch(Message(MessageKind::InputsChanged, PathList{std::vector<fs::path>{clip}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return s.page.media_probe && !s.page.probe_running; }, 120000))
      << s.page.status_line;
  // Clip / GIF opens the editor and prepares its proxy, filmstrip and waveform.
  auto* clip_type = shell.root()->workflow_page(0)->findChild<StudioButton*>("type-2");
  ASSERT_TRUE(clip_type);
  QTest::mouseClick(clip_type, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !s.job_running; }, 300000)) << s.page.status_line;
  ASSERT_TRUE(s.page.edit_assets) << s.page.status_line;

  // IN at 2 s and OUT at 5.5 s, by the keys a user presses.
  for (int i = 0; i < 48; ++i) QTest::keyClick(window, Qt::Key_Right);
  QTest::keyClick(window, Qt::Key_I);
  for (int i = 0; i < 84; ++i) QTest::keyClick(window, Qt::Key_Right);
  QTest::keyClick(window, Qt::Key_O);
  EXPECT_EQ(s.page.in_text, "2.000000");
  EXPECT_EQ(s.page.out_text, "5.500000");
  // The frames of the playhead and the range come from the decoder.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return !s.page.probe_running && s.input_thumbs_pending == 0 && !s.frame_preview_running &&
               !s.range_frames_running;
      },
      120000))
      << s.page.status_line;
  QTest::qWait(200);

  const QImage picture = testing::save_grab(window, "readme-convert-page");
  EXPECT_EQ(picture.size(), QSize(1440, 900) * window->devicePixelRatio());
}

}  // namespace
}  // namespace vlmr
