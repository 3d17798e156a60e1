// The editor end to end, in process, offscreen, on the real window and
// core with the real ffmpeg: open a clip, choose Clip / GIF, play it with
// sound to a private ALSA "default" that writes a file, set IN and OUT by
// key, start, and check the result's length.

#include <alsa/asoundlib.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <fstream>
#include <sstream>

#include "app/subscription.h"
#include "desktop/edit_panel.h"
#include "desktop/root_view.h"
#include "desktop/view_parts.h"
#include "desktop/workflow_page.h"
#include "desktop_test_support.h"
#include "toolrun/process.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const MediaTools kTools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};

// Lets the shell's timer run until `done` holds or a generous minute passes.
bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    QTest::qWait(20);
  }
  return done();
}

std::string command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

TEST(EditorRun, OpenChooseClipPlaySetInOutByKeyAndStart) {
  testing::TempDir dir;
  testing::TempDir home;
  testing::ScopedEnv home_env("HOME", home.path().string());
  testing::ScopedEnv alsa_env("ALSA_CONFIG_PATH", std::nullopt);
  testing::ScopedEnv state_dir("VLMR_STATE_DIR", (dir / "state").string());
  const fs::path captured = home.path() / "captured.raw";
  testing::write_file(home.path() / ".asoundrc",
                      "pcm.!default { type file; slave.pcm \"null\"; file \"" + captured.string() +
                          "\"; format \"raw\" }\n");
  ::snd_config_update_free_global();

  const fs::path clip = dir / "clip.mp4";
  ASSERT_TRUE(testing::make_clip_with_sound(clip, 3));

  DesktopShell shell(boot_app(BootInputs{.media_tools = kTools, .data_folder = dir / "state"}));
  DesktopState& s = shell.state();
  QWidget* window = shell.window();
  window->resize(1440, 900);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

  shell.dispatch(Message(MessageKind::InputsChanged, PathList{std::vector<fs::path>{clip}}));
  ASSERT_TRUE(wait_until([&] { return s.page.media_probe.has_value() && !s.page.probe_running; }));
  WorkflowPage* page = shell.root()->workflow_page(0);
  auto* clip_type = page->findChild<StudioButton*>("type-2");
  ASSERT_TRUE(clip_type);
  QTest::mouseClick(clip_type, Qt::LeftButton);
  EXPECT_EQ(s.page.operation, 2);
  // Choosing Clip prepares the edit cache first; play waits for it.
  ASSERT_TRUE(wait_until([&] { return !s.job_running; })) << s.page.status_line;
  EXPECT_EQ(s.page.status_line, "프록시·필름스트립·파형 준비 완료");

  QTest::keyClick(window, Qt::Key_Space);
  ASSERT_TRUE(s.playing) << s.page.status_line;
  ASSERT_TRUE(s.playback);
  const std::string decoder = command_line(s.playback->video_process.pid());
  EXPECT_NE(decoder.find("scale=960:540"), std::string::npos) << decoder;
  EXPECT_EQ(parent_of(s.playback->video_process.pid()), getpid());
  EXPECT_TRUE(wait_until([&] { return fs::exists(captured) && fs::file_size(captured) > 0; }));
  // Clip playback ends back at IN.
  ASSERT_TRUE(wait_until([&] { return !s.playing; }));
  EXPECT_EQ(s.page.playhead, 0.0);
  // Played out, the window is idle again: no timer, the player and its
  // device gone.
  EXPECT_TRUE(wait_until([&] { return !shell.timer().isActive(); }));
  EXPECT_FALSE(s.playback);

  for (int i = 0; i < 12; ++i) QTest::keyClick(window, Qt::Key_Right);
  QTest::keyClick(window, Qt::Key_I);
  for (int i = 0; i < 24; ++i) QTest::keyClick(window, Qt::Key_Right);
  QTest::keyClick(window, Qt::Key_O);
  EXPECT_EQ(s.page.in_text, "0.500000");
  EXPECT_EQ(s.page.out_text, "1.500000");

  ASSERT_TRUE(page->start_button()->isEnabled()) << page->start_label()->text();
  QTest::mouseClick(page->start_button(), Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return !s.job_running; }));
  std::optional<fs::path> result;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    if (entry.path().extension() == ".gif") result = entry.path();
  ASSERT_TRUE(result) << s.page.status_line;
  auto probe = probe_media(kTools, *result, CancelFlag{});
  ASSERT_TRUE(probe.ok()) << probe.error();
  EXPECT_NEAR(probe->duration, 1.0, 0.1);
  // The GIF result is on the clipboard as a file link and as GIF content.
  EXPECT_EQ(s.page.status_line, "작업 완료 · " + result->string());
  const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->urls(),
            QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString(result->string()))});
  EXPECT_EQ(copied->data("text/uri-list").trimmed(),
            QUrl::fromLocalFile(QString::fromStdString(result->string())).toEncoded());
  EXPECT_EQ(copied->data("image/gif").toStdString(), testing::read_file(*result));

  // Once the follow-up pictures are in, nothing keeps the timer going.
  EXPECT_TRUE(wait_until([&] { return !shell.timer().isActive(); }));
  EXPECT_EQ(app_subscription(s), Subscription{});
}

// The share of the pixels of the box's centre that are not near black.
double lit_share(const QImage& image) {
  if (image.width() < 40 || image.height() < 40) return 0.0;
  const QRect centre(image.width() / 2 - 20, image.height() / 2 - 20, 40, 40);
  int lit = 0, all = 0;
  for (int y = centre.top(); y <= centre.bottom(); ++y)
    for (int x = centre.left(); x <= centre.right(); ++x, ++all) {
      const QColor c = image.pixelColor(x, y);
      if (std::max({c.red(), c.green(), c.blue()}) > 40) ++lit;
    }
  return all ? static_cast<double>(lit) / all : 0.0;
}

// In timeline mode (Clip / GIF, or the scene split section) the preview box
// takes the height the edit panel leaves, at every usual window size, and
// Space shows the played frames in it.
TEST(EditorRun, TimelineModePreviewFillsTheFreeHeightAndShowsThePlayedFrame) {
  testing::TempDir dir;
  testing::ScopedEnv state_dir("VLMR_STATE_DIR", (dir / "state").string());
  const fs::path clip = testing::make_clip(dir / "clip.mp4", 2, "320x240", 24);

  DesktopShell shell(boot_app(BootInputs{.media_tools = kTools, .data_folder = dir / "state"}));
  DesktopState& s = shell.state();
  QWidget* window = shell.window();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  shell.dispatch(Message(MessageKind::InputsChanged, PathList{std::vector<fs::path>{clip}}));
  ASSERT_TRUE(wait_until([&] { return s.page.media_probe.has_value() && !s.page.probe_running; }));
  WorkflowPage* page = shell.root()->workflow_page(0);
  QWidget* box = page->editor()->preview_box();

  const auto check_sizes = [&](const std::string& mode) {
    for (const QSize size : {QSize(1040, 700), QSize(1440, 900), QSize(1920, 1080)}) {
      const std::string name = fmt::format("editor-{}-{}x{}", mode, size.width(), size.height());
      window->resize(size);
      testing::save_grab(window, name);
      EXPECT_GE(box->height(), 140) << name;
      EXPECT_TRUE(box->isVisible()) << name;
      ASSERT_TRUE(page->editor()->edit_panel()->isVisible()) << name;
      // A played frame, not the still one from before.
      const std::uint64_t before = s.page.still_frame ? s.page.still_frame->id : 0;
      QTest::keyClick(window, Qt::Key_Space);
      ASSERT_TRUE(s.playing) << s.page.status_line;
      ASSERT_TRUE(wait_until([&] {
        return !s.playing ||
               (s.page.still_frame && s.page.still_frame->id != before && s.page.playhead > 0.2);
      }));
      const QImage shown = testing::save_grab(box, name + "-playing");
      if (s.playing) QTest::keyClick(window, Qt::Key_Space);
      ASSERT_FALSE(s.playing);
      EXPECT_GT(lit_share(shown), 0.5) << name;
    }
  };
  // The scene split section of the Convert page.
  shell.dispatch(message_number(MessageKind::SelectWorkflowSection, 2));
  check_sizes("scenes");
  shell.dispatch(message_number(MessageKind::SelectWorkflowSection, 0));
  auto* clip_type = page->findChild<StudioButton*>("type-2");
  ASSERT_TRUE(clip_type);
  QTest::mouseClick(clip_type, Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return !s.job_running; })) << s.page.status_line;
  check_sizes("clip");
}

// With no sound device at all (ALSA's default names a card that is not
// there, as on a machine without one), Space still plays the picture and
// the status line says so in plain words, in the interface language.
TEST(EditorRun, WithoutASoundDeviceThePicturePlaysAndTheStatusSaysWhy) {
  testing::TempDir dir;
  testing::TempDir home;
  testing::ScopedEnv home_env("HOME", home.path().string());
  testing::ScopedEnv alsa_env("ALSA_CONFIG_PATH", std::nullopt);
  testing::ScopedEnv state_dir("VLMR_STATE_DIR", (dir / "state").string());
  testing::write_file(home.path() / ".asoundrc", "pcm.!default { type hw; card 31 }\n");
  ::snd_config_update_free_global();
  const fs::path clip = dir / "clip.mp4";
  ASSERT_TRUE(testing::make_clip_with_sound(clip, 2));

  DesktopShell shell(boot_app(BootInputs{.media_tools = kTools, .data_folder = dir / "state"}));
  DesktopState& s = shell.state();
  QWidget* window = shell.window();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  shell.dispatch(Message(MessageKind::InputsChanged, PathList{std::vector<fs::path>{clip}}));
  ASSERT_TRUE(wait_until([&] { return s.page.media_probe.has_value() && !s.page.probe_running; }));
  ASSERT_TRUE(s.page.media_probe->has_audio);

  QTest::keyClick(window, Qt::Key_Space);
  ASSERT_TRUE(s.playing) << s.page.status_line;
  ASSERT_TRUE(s.playback);
  EXPECT_FALSE(s.playback->audio_process);
  WorkflowPage* page = shell.root()->workflow_page(0);
  EXPECT_EQ(page->status_text()->text(), "오디오 장치를 찾을 수 없습니다");

  // The decoded frames reach the preview while the clock runs.
  auto* preview = page->editor()->preview_box()->findChild<PictureView*>();
  ASSERT_TRUE(preview);
  ASSERT_TRUE(wait_until([&] {
    return s.playing && s.page.still_frame && s.page.still_frame->width == 960 &&
           s.page.playhead > 0.5;
  })) << s.page.status_line;
  EXPECT_EQ(preview->image_id(), s.page.still_frame->id);
  EXPECT_EQ(page->status_text()->text(), "오디오 장치를 찾을 수 없습니다");
  ASSERT_TRUE(wait_until([&] { return !s.playing; }));
  EXPECT_FALSE(s.playback);

  const std::pair<std::int64_t, const char*> languages[] = {
      {1, "No audio device found"},
      {2, "オーディオデバイスが見つかりません"},
      {3, "找不到音频设备"}};
  for (const auto& [language, text] : languages) {
    shell.dispatch(message_number(MessageKind::SelectLanguage, language));
    EXPECT_EQ(page->status_text()->text(), text);
  }
}

}  // namespace
}  // namespace vlmr
