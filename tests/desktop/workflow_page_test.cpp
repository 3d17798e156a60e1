/*
 * Drives the Convert and Grid Maker pages inside a shown shell and checks what they display, which
 * message the start button sends and what finished jobs leave on disk. A test either sets fields
 * of the state and calls refresh(), which carries them into the widgets, or dispatches messages
 * and clicks, which go through the shell's own handling. Probes and jobs advance while Qt handles
 * events, so tests wait on state flags with QTest::qWaitFor before reading a result. Widgets are
 * looked up by object name, so renaming one breaks the lookups here.
 */
#include "desktop/workflow_page.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>
#include <tuple>

#include "app/job_start.h"
#include "app/workspace_views/input_kind.h"
#include "app/workspace_views/start_gate.h"
#include "desktop/root_view.h"
#include "desktop/view_parts.h"
#include "desktop/workflow_settings.h"
#include "desktop_test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using testing::grey_at;
using testing::save_grab;
using testing::ShownShell;

template <class W = TextView>
W* find(QWidget* root, const char* name) {
  // A missing widget is reported but null is still returned, because gtest's ASSERT macros cannot
  // be used in a function that returns a value. Callers that go on to use the pointer rely on the
  // name being present.
  W* w = root->findChild<W*>(name);
  EXPECT_TRUE(w) << name;
  return w;
}

// Makes up the facts of a 3 second clip without reading the path, so a page can be made ready to
// start with no file on disk.
MediaProbe video_probe(const fs::path& path) {
  MediaProbe probe;
  probe.path = path;
  probe.codec_name = "h264";
  probe.width = 320;
  probe.height = 240;
  probe.duration = 3.0;
  return probe;
}

TEST(ConvertPage, EmptyPage) {
  ShownShell s;
  WorkflowPage* page = s.shell.root()->workflow_page(0);
  auto* title = find(page, "page-title");
  EXPECT_EQ(title->text(), "Convert");
  EXPECT_EQ(title->font().pixelSize(), 24);
  EXPECT_EQ(title->font().weight(), QFont::Medium);
  EXPECT_EQ(find(page, "page-intro")->text(), "파일을 넣고, 원하는 형식으로 변환하세요.");
  EXPECT_EQ(find<StudioButton>(page, "open-files")->label()->text(), "파일 선택");
  // With no inputs there is nothing to add to or clear, so these two stay disabled while the
  // button that opens files is the way in.
  EXPECT_FALSE(find<StudioButton>(page, "add-files")->isEnabled());
  EXPECT_FALSE(find<StudioButton>(page, "clear-files")->isEnabled());
  auto* first = find<StudioButton>(page, "type-0");
  EXPECT_EQ(first->height(), 60);
  // A card holds two text views, the title first and the detail second. The checks depend on that
  // child order.
  auto texts = first->findChildren<TextView*>();
  ASSERT_EQ(texts.size(), 2);
  EXPECT_EQ(texts[0]->text(), "영상 변환");
  EXPECT_EQ(texts[1]->text(), "MP4 / MOV 리뷰·납품");
  texts = find<StudioButton>(page, "type-6")->findChildren<TextView*>();
  EXPECT_EQ(texts[0]->text(), "EXR 레이어 추출");
  EXPECT_EQ(texts[1]->text(), "AOV / Plane");
  EXPECT_FALSE(find<StudioButton>(page, "recommend-type")->isEnabled());
  auto* drop = find<QWidget>(page, "drop-zone");
  EXPECT_TRUE(drop->isVisible());
  QStringList drop_texts;
  for (auto* t : drop->findChildren<TextView*>()) drop_texts << t->qtext();
  EXPECT_TRUE(drop_texts.contains("INPUT"));
  EXPECT_TRUE(drop_texts.contains("여기에 파일을 드롭하세요"));
  EXPECT_TRUE(drop_texts.contains("영상 · 이미지 · 이미지 시퀀스"));
  StudioButton* start = page->start_button();
  EXPECT_EQ(start->width(), 205);
  EXPECT_EQ(page->start_label()->text(), "변환 시작");
  EXPECT_FALSE(start->isEnabled());
  EXPECT_EQ(page->location_text()->text(), "소스 옆에 자동 저장");
  const QImage image = save_grab(s.shell.window(), "convert-empty");
  // The point is 4 px in from the button's left edge at half its height. The ready test reads the
  // same point, so 65 here and 222 there are the disabled and enabled fills.
  EXPECT_EQ(grey_at(image, start->mapTo(s.shell.window(), QPoint(4, start->height() / 2))), 65);
}

TEST(ConvertPage, StartButtonFollowsTheGateAndTheJob) {
  ShownShell s;
  DesktopState& state = s.shell.state();
  WorkflowPage* page = s.shell.root()->workflow_page(0);
  const fs::path clip = s.dir.path() / "clip.mp4";
  // Written straight into the state, so no probe starts; the made-up probe below supplies the
  // facts the start gate needs.
  state.page.inputs = {clip};
  state.page.media_probe = video_probe(clip);
  s.refresh();
  StudioButton* start = page->start_button();
  ASSERT_TRUE(start->isEnabled());
  // With an input present the page names the folder beside the source, in place of the general
  // sentence the empty page shows.
  EXPECT_EQ(page->location_text()->text(), (s.dir.path() / "VellamoraVFX_Converted").string());
  const QImage image = save_grab(s.shell.window(), "convert-ready");
  EXPECT_EQ(grey_at(image, start->mapTo(s.shell.window(), QPoint(4, start->height() / 2))), 222);
  // The arrow on the accent is drawn in the text-on-accent grey.
  auto* arrow = find<IconCanvas>(page, "start-arrow");
  EXPECT_EQ(grey_at(image, arrow->mapTo(s.shell.window(), QPoint(7, 7))), 25);
  // Each press starts a real job on files that are not there; the shell's
  // timer carries it to its end before the next step.
  const auto job_ended = [&] {
    // qWaitFor keeps handling events while it polls, which lets the shell's timer run; a plain
    // sleep would leave job_running set. The limit is two minutes.
    return QTest::qWaitFor([&] { return !state.job_running; }, 120000);
  };
  QTest::mouseClick(start, Qt::LeftButton);
  // One video goes out as StartEncode. With a second input the same button sends StartConversion,
  // as the next step checks.
  EXPECT_EQ(s.shell.last_message(), MessageKind::StartEncode);
  // The job has to end before the next press, because the start button is disabled while one runs.
  ASSERT_TRUE(job_ended());

  state.page.inputs.push_back(s.dir.path() / "second.mp4");
  s.refresh();
  QTest::mouseClick(start, Qt::LeftButton);
  EXPECT_EQ(s.shell.last_message(), MessageKind::StartConversion);
  ASSERT_TRUE(job_ended());

  state.page.probe_running = true;
  s.refresh();
  EXPECT_EQ(page->start_label()->text(), "미디어 분석 중…");
  // A running probe holds back the start but not the choice of an output folder, and shows no
  // cancel button because no job is running.
  EXPECT_FALSE(start->isEnabled());
  EXPECT_TRUE(find<StudioButton>(page, "choose-output-dir")->isEnabled());
  EXPECT_FALSE(find<StudioButton>(page, "cancel")->isVisible());

  state.page.probe_running = false;
  // Sets only the flag, with no job behind it, so the running look can be checked without a race
  // against a real job ending.
  state.job_running = true;
  // The folder is really created, so the saved location points at something that exists when the
  // page decides which buttons may act.
  fs::create_directories(s.dir.path() / "VellamoraVFX_Converted");
  state.page.save_location = (s.dir.path() / "VellamoraVFX_Converted").string();
  s.refresh();
  EXPECT_EQ(page->start_label()->text(), "실행 중…");
  EXPECT_FALSE(start->isEnabled());
  // Only cancel and the result folder act while the job runs (the section
  // tabs of the settings panel always do).
  std::vector<QString> active;
  for (auto* b : page->findChildren<StudioButton*>())
    if (b->isVisible() && b->isEnabled() && !b->objectName().startsWith("section-"))
      active.push_back(b->objectName());
  // The comparison is on order as well as names: findChildren walks the widgets in child order, so
  // cancel has to come before the folder button.
  EXPECT_EQ(active, (std::vector<QString>{"cancel", "open-output-folder"}));
  // Cleared by hand, since no real job will do it; left set, it would keep the start button
  // disabled for the rest of the test.
  state.job_running = false;

  state.page.save_location.reset();
  // Back to one input before the scene section is opened, so the scene export concerns a single
  // video.
  state.page.inputs.resize(1);
  s.shell.dispatch(message_number(MessageKind::SelectWorkflowSection, 2));
  EXPECT_EQ(page->start_label()->text(), "씬 내보내기 · 0개");
  EXPECT_FALSE(start->isEnabled());
  // Opening section 2 changes both the label and the message of the same button, so a press would
  // export scenes instead of encoding the file.
  EXPECT_EQ(page->start_message(), MessageKind::ExportScenes);
  // With media facts the count is the number of ranges the selection gives.
  MediaProbe probe;
  probe.duration = 10;
  state.page.media_probe = probe;
  state.page.scenes = {SceneSpan{0, 4}, SceneSpan{4, 7.5}, SceneSpan{7.5, 10}};
  // Three spans cover the 10 seconds. Taking all gives 3, checking the first and last gives 2, and
  // checking none gives 0, which also disables the button.
  for (const auto& [mode, checked, count] :
       std::vector<std::tuple<std::string, std::vector<std::size_t>, int>>{
           {"all_scenes", {}, 3}, {"checked_scenes", {0, 2}, 2}, {"checked_scenes", {}, 0}}) {
    state.page.scene_mode = mode;
    state.page.checked_scenes = {checked.begin(), checked.end()};
    s.refresh();
    EXPECT_EQ(page->start_label()->text(), fmt::format("씬 내보내기 · {}개", count)) << mode;
    EXPECT_EQ(start->isEnabled(), count > 0) << mode;
  }
}

// With the scene split section left open, only the cards that cut clips of
// their video export scenes; every other card's start button is its own and
// agrees with its footer. Video → Images then makes images, not a scene.
TEST(ConvertPage, TheStartButtonIsTheChosenCardsOwn) {
  // Section 2 is opened once and left chosen while the loop visits each card, so any card that
  // wrongly took over the scene export would show it in its label, message or tab.
  ShownShell s;
  DesktopState& state = s.shell.state();
  WorkflowPage* page = s.shell.root()->workflow_page(0);
  QWidget* window = s.shell.window();
  const fs::path clip = testing::make_clip(s.dir.path() / "clip.mp4", 1.0);
  // A real one second clip is used because the last part of the test runs a conversion and counts
  // its files.
  s.shell.dispatch(Message(MessageKind::InputsChanged, PathList{{clip}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return state.page.media_probe.has_value(); }, 60000));
  // The probe result and the end of any job are separate conditions, so both are waited for before
  // the first card is clicked.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !state.job_running; }, 60000));
  s.shell.dispatch(message_number(MessageKind::SelectWorkflowSection, 2));
  auto* scene_tab = find<StudioButton>(window, "section-2");
  ASSERT_TRUE(scene_tab);
  struct Case {
    int card;
    bool scenes;
    const char* format;  // the footer's format
  };
  // Cards 0 and 2 cut clips of the video and keep the scene split; the other five must hide it and
  // start their own conversion.
  for (const Case c : {Case{0, true, "H.264 · MP4"}, Case{1, false, "PNG"}, Case{2, true, "GIF"},
                       Case{3, false, "H.264 · MP4"}, Case{4, false, "EXR · ACEScg"},
                       Case{5, false, "PNG"}, Case{6, false, "PNG"}}) {
    SCOPED_TRACE(c.card);
    // Looked up without find() so that a missing card stops the test at the assertion below
    // instead of at the click.
    auto* button = window->findChild<StudioButton*>(QStringLiteral("type-%1").arg(c.card));
    ASSERT_TRUE(button);
    button->click();
    // Clip / GIF prepares its edit media first.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state.job_running; }, 60000));
    s.refresh();
    EXPECT_EQ(scene_tab->isVisible(), c.scenes);
    auto* section = window->findChild<QWidget*>("section-scenes");
    // The section may not have been built yet, so a null pointer counts the same as a hidden one.
    EXPECT_EQ(section && section->isVisible(), c.scenes);
    EXPECT_EQ(page->start_message() == MessageKind::ExportScenes, c.scenes);
    EXPECT_EQ(page->start_label()->text().starts_with("씬 내보내기"), c.scenes)
        << page->start_label()->text();
    if (!c.scenes) {
      EXPECT_EQ(page->start_label()->text(), "변환 시작");
    }
    // Only the beginning is compared, which leaves the rest of the footer free to change.
    EXPECT_TRUE(page->summary_text()->text().starts_with(c.format)) << page->summary_text()->text();
  }

  // A real run of Video → Images with the section still chosen.
  window->findChild<StudioButton*>("type-1")->click();
  s.refresh();
  // The status line is printed on failure, since it is the page's own account of its state.
  ASSERT_TRUE(page->start_button()->isEnabled()) << state.page.status_line;
  QTest::mouseClick(page->start_button(), Qt::LeftButton);
  EXPECT_EQ(s.shell.last_message(), MessageKind::StartConversion);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !state.job_running; }, 120000));
  // The checks below dereference this location, so the test has to stop here if the run saved
  // nothing.
  ASSERT_TRUE(state.page.save_location) << state.page.status_line;
  std::size_t images = 0, others = 0;
  // The conditional picks which counter to raise, so each regular file adds one to images or to
  // others. A run that cut a scene would leave a file that is not a .png and raise the second.
  for (const auto& entry : fs::recursive_directory_iterator(*state.page.save_location))
    if (entry.is_regular_file()) ++(entry.path().extension() == ".png" ? images : others);
  EXPECT_GT(images, 0u) << *state.page.save_location;
  EXPECT_EQ(others, 0u) << *state.page.save_location;
  // Looks one level up as well, because a scene export could have made its folder beside the
  // result instead of inside it.
  for (const auto& entry :
       fs::directory_iterator(fs::path(*state.page.save_location).parent_path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("Scenes")) << entry.path();
}

// The footer's status lines of a run through the shell, one per change,
// from the press of the start button to the job's end.
std::vector<std::string> footer_lines_of_a_run(ShownShell& s, WorkflowPage* page) {
  // Neighbouring repeats are folded: readings A, A, B, A are kept as A, B, A. The lines are
  // sampled by polling, so one that comes and goes between two polls is not recorded.
  std::vector<std::string> lines;
  const auto record = [&] {
    const std::string& line = page->status_text()->text();
    // The first reading is stored whatever it says, so the returned list is never empty and back()
    // can be used on it.
    if (lines.empty() || lines.back() != line) lines.push_back(line);
  };
  QTest::mouseClick(page->start_button(), Qt::LeftButton);
  // Read straight after the press, before any more events are handled, to catch a line still left
  // over from an earlier run.
  record();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        // Recorded before the flag is tested, so the poll that sees the job end still stores the
        // line shown at that moment.
        record();
        return !s.shell.state().job_running;
      },
      120000));
  // Catches a last change of the line between the final poll and the return.
  record();
  return lines;
}

// The footer says the work is complete only once it is: a second run says
// nothing of the first one's result while its own frames convert.
TEST(ConvertPage, TheFooterSaysCompletedOnlyOnceTheJobHasCompleted) {
  // Declared before the shell, so the variable is set while the shell is built and is put back
  // only after the shell is gone.
  testing::ScopedEnv config("VLMR_OCIO_CONFIG",
                            (fs::path(VLMR_SOURCE_DIR) / "assets/aces_1.2/config.ocio").string());
  ShownShell s;
  DesktopState& state = s.shell.state();
  WorkflowPage* page = s.shell.root()->workflow_page(0);
  QWidget* window = s.shell.window();
  const fs::path clip = testing::make_clip(s.dir.path() / "clip.mp4", 0.5);
  s.shell.dispatch(Message(MessageKind::InputsChanged, PathList{{clip}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return state.page.media_probe.has_value(); }, 60000));
  // Card 4 turns the clip into EXR frames, and those frames become the input of the second run on
  // card 5.
  window->findChild<StudioButton*>("type-4")->click();
  s.refresh();
  ASSERT_TRUE(page->start_button()->isEnabled()) << state.page.status_line;
  // This first run leaves its completed line and saved location in the shell. The second run uses
  // the same shell on purpose, to show that the old result does not come through.
  std::vector<std::string> lines = footer_lines_of_a_run(s, page);
  ASSERT_TRUE(state.page.save_location) << state.page.status_line;
  ASSERT_TRUE(lines.back().starts_with("작업 완료 · ")) << lines.back();

  std::vector<fs::path> frames;
  for (const auto& entry : fs::recursive_directory_iterator(*state.page.save_location))
    if (entry.path().extension() == ".exr") frames.push_back(entry.path());
  // Directory iteration has no fixed order, so the frames are sorted by name before they are
  // handed over as a sequence.
  std::sort(frames.begin(), frames.end());
  ASSERT_FALSE(frames.empty());
  s.shell.dispatch(Message(MessageKind::InputsChanged, PathList{frames}));
  // The first frame's start is read before the card may start.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !state.page.probe_running; }, 60000));
  window->findChild<StudioButton*>("type-5")->click();
  s.refresh();
  ASSERT_TRUE(page->start_button()->isEnabled()) << state.page.status_line;
  lines = footer_lines_of_a_run(s, page);
  ASSERT_FALSE(lines.empty());
  // Covers all lines but the last. Writing i + 1 < size() avoids subtracting from an unsigned
  // size, which would wrap round on an empty list.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    EXPECT_FALSE(lines[i].starts_with("작업 완료")) << i << ": " << lines[i];
  EXPECT_TRUE(lines.back().starts_with("작업 완료 · ")) << lines.back();
}

// Every conversion type's first run after start-up, in a window of its
// own: from the press of the start button until the job has ended the
// footer never says the work is complete and the start button stays
// disabled; then the footer says so.
TEST(ConvertPage, EachTypesFirstRunSaysCompletedOnlyAtItsEnd) {
  testing::ScopedEnv config("VLMR_OCIO_CONFIG",
                            (fs::path(VLMR_SOURCE_DIR) / "assets/aces_1.2/config.ocio").string());
  // Lives outside the loop, so the seven shells share one set of source files that is removed when
  // the test ends.
  testing::TempDir media;
  const fs::path clip = testing::make_clip(media / "clip.mp4", 0.5);
  fs::create_directories(media / "png");
  // Writes three 64×48 frames. ffmpeg numbers the files from 1, so the pattern gives f.0001.png to
  // f.0003.png, the names rebuilt in the loop below.
  testing::make_media({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10", "-frames:v", "3",
                       (media / "png/f.%04d.png").string()});
  std::vector<fs::path> exr, png;
  for (int i = 1; i <= 3; ++i) {
    png.push_back(media / fmt::format("png/f.{:04}.png", i));
    exr.push_back(media / fmt::format("exr/shot.{:04}.exr", i));
    fs::create_directories(exr.back().parent_path());
    // Each EXR frame is one flat colour in three half-float channels, enough for a card that only
    // needs a readable sequence.
    auto made = run_tool_with_limits("/usr/bin/oiiotool",
                                     {"--pattern", "constant:color=0.5,0.2,0.1", "64x48", "3", "-d",
                                      "half", "-o", exr.back().string()},
                                     CancelFlag{}, std::chrono::seconds(60), 1 << 20);
    ASSERT_TRUE(made) << made.error();
  }
  struct Case {
    int card;
    std::vector<fs::path> inputs;
  };
  // Pairs each card with an input it can take: the clip for 0, 1, 2 and 4, the PNG sequence for 3,
  // the EXR sequence for 5 and a single EXR for 6.
  const Case cases[] = {{0, {clip}}, {1, {clip}}, {2, {clip}},       {3, png},
                        {4, {clip}}, {5, exr},    {6, {exr.front()}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.card);
    // Built anew for each card, so no earlier run has left a finished status line or a result
    // behind.
    ShownShell s;
    DesktopState& state = s.shell.state();
    WorkflowPage* page = s.shell.root()->workflow_page(0);
    s.shell.dispatch(Message(MessageKind::InputsChanged, PathList{c.inputs}));
    QTest::mouseClick(
        s.shell.window()->findChild<StudioButton*>(fmt::format("type-{}", c.card).c_str()),
        Qt::LeftButton);
    // Clip / GIF prepares its edit media first, as a job of its own.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !state.page.probe_running && !state.job_running; }, 120000));
    s.refresh();
    ASSERT_TRUE(page->start_button()->isEnabled()) << state.page.status_line;
    QTest::mouseClick(page->start_button(), Qt::LeftButton);
    // The job has to be running right after the press. Otherwise the watch below would end on its
    // first poll, collect nothing and pass without having seen a run.
    ASSERT_TRUE(state.job_running) << state.page.status_line;
    std::vector<std::string> early;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          // Tested first, because once the job has ended a completed line and an enabled button
          // are both allowed.
          if (!state.job_running) return true;
          const std::string line = page->status_text()->text();
          // Two faults share one list: a completed line shown too soon and a start button enabled
          // too soon. The text kept is the footer's line in either case.
          if (line.starts_with("작업 완료") || page->start_button()->isEnabled())
            early.push_back(line);
          return false;
        },
        120000));
    // gtest evaluates the streamed part only when the check fails, so front() is never called on
    // an empty list.
    EXPECT_TRUE(early.empty()) << early.front();
    // Brings the widgets up to the finished state before the final line is read, as the watch may
    // stop before they have been updated.
    s.refresh();
    EXPECT_TRUE(page->status_text()->text().starts_with("작업 완료")) << state.page.status_line;
  }
}

// An animated PNG named .png is a video to the cards, as its content says:
// the page reads its start, probes it, keeps the video card and converts
// every frame; a still PNG beside it stays a picture.
TEST(ConvertPage, AnAnimatedPngNamedPngConvertsAsAVideo) {
  ShownShell s;
  DesktopState& state = s.shell.state();
  WorkflowPage* page = s.shell.root()->workflow_page(0);
  const fs::path anim = s.dir.path() / "anim.png", still = s.dir.path() / "still.png";
  const std::string pattern = "testsrc2=size=64x48:rate=10:duration=1";
  // Ten frames at 10 per second, written as an animated PNG under a plain .png name, so only the
  // content tells it from the still.
  testing::make_media({"-f", "lavfi", "-i", pattern, "-plays", "0", "-f", "apng", anim.string()});
  testing::make_media({"-f", "lavfi", "-i", pattern, "-frames:v", "1", still.string()});

  s.shell.dispatch(Message(MessageKind::InputsChanged, PathList{{still}}));
  // A still never gets a media probe, so the wait is on the probe flag here and on the probe
  // itself for the animation below.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !state.page.probe_running; }, 60000));
  EXPECT_EQ(state.page.first_input_content, PictureContent::kStill);
  // The still moves the page to the ACES PNG operation; the animation opened next has to bring it
  // back to Video.
  EXPECT_EQ(state.page.operation, static_cast<std::uint8_t>(ConvertOperation::AcesPng));
  EXPECT_FALSE(state.page.media_probe);

  s.shell.dispatch(Message(MessageKind::InputsChanged, PathList{{anim}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return state.page.media_probe.has_value(); }, 60000))
      << state.page.status_line;
  EXPECT_EQ(state.page.first_input_content, PictureContent::kAnimation);
  EXPECT_EQ(state.page.operation, static_cast<std::uint8_t>(ConvertOperation::Video));
  s.refresh();
  // The selected look is carried by the studio property, so the card's highlight is checked along
  // with the operation in the state.
  EXPECT_EQ(find<StudioButton>(page, "type-0")->property("studio").toString(),
            QString(kSelectedSegment));
  ASSERT_TRUE(page->start_button()->isEnabled()) << state.page.status_line;
  QTest::mouseClick(page->start_button(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !state.job_running; }, 120000));
  ASSERT_TRUE(state.page.save_location) << state.page.status_line;
  const MediaProbe result = testing::probe_of(*state.page.save_location);
  EXPECT_FALSE(result.still);
  // A result holding only the first frame would last about 0.1 s, far outside the allowed 0.85 to
  // 1.15.
  EXPECT_NEAR(result.duration, 1.0, 0.15) << *state.page.save_location;
}

// A card picked in the window stays when the file opened next is an
// animation under a still's name (an APNG, a GIF named .png): the choice is
// weighed once the content has been read, never on the name's guess.
TEST(ConvertPage, APickedCardStaysForAnAnimationNamedAsAStill) {
  testing::ScopedEnv ocio("VLMR_OCIO_CONFIG", VLMR_SOURCE_DIR "/assets/aces_1.2/config.ocio");
  ShownShell s;
  DesktopState& state = s.shell.state();
  QWidget* window = s.shell.window();
  WorkflowPage* page = s.shell.root()->workflow_page(0);
  const fs::path apng = s.dir.path() / "anim.png", gif = s.dir.path() / "gif.png";
  const std::string pattern = "testsrc2=size=64x48:rate=10:duration=1";
  testing::make_media({"-f", "lavfi", "-i", pattern, "-plays", "0", "-f", "apng", apng.string()});
  testing::make_media({"-f", "lavfi", "-i", pattern, "-f", "gif", gif.string()});
  // Content reading and any job a card starts both have to be over before the state is final;
  // either could still change it.
  const auto settled = [&] {
    return QTest::qWaitFor([&] { return !state.page.probe_running && !state.job_running; }, 120000);
  };
  // Three cards by two files gives six passes through one shell, so each pass begins by clearing
  // the inputs.
  for (const std::uint8_t card : {2, 1, 4}) {
    for (const fs::path& file : {apng, gif}) {
      SCOPED_TRACE(::testing::Message() << int(card) << " " << file.filename());
      s.shell.dispatch(Message(MessageKind::InputsChanged, PathList{std::vector<fs::path>{}}));
      auto* button = find<StudioButton>(page, fmt::format("type-{}", card).c_str());
      ASSERT_TRUE(button->isVisible() && button->isEnabled());
      // Sent to the window rather than to the button, so Qt finds the target by position as it
      // does for a real click, and a widget lying over the card would receive it instead. This is
      // why the card must be visible first.
      QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {},
                        button->mapTo(window, button->rect().center()));
      QCoreApplication::processEvents();
      ASSERT_EQ(state.page.operation, card);
      // The chooser's answer.
      s.shell.dispatch(Message(MessageKind::InputsChanged, PathList{{file}}));
      // Checked at once, while the content may still be unread, and again after everything has
      // settled, so neither the name nor the content may replace the choice.
      EXPECT_EQ(state.page.operation, card);
      ASSERT_TRUE(QTest::qWaitFor([&] { return state.page.media_probe.has_value(); }, 60000))
          << state.page.status_line;
      ASSERT_TRUE(settled());
      EXPECT_EQ(state.page.first_input_content, PictureContent::kAnimation);
      EXPECT_EQ(state.page.operation, card);
      s.refresh();
      EXPECT_EQ(button->property("studio").toString(), QString(kSelectedSegment));
    }
  }
}

TEST(ConvertPage, SettingsSectionsAndTheirControls) {
  ShownShell s;
  DesktopState& state = s.shell.state();
  // Found once and used throughout; the later refreshes update this panel in place rather than
  // replace it.
  QWidget* panel = s.shell.root()->findChild<QWidget*>("convert-settings");
  ASSERT_TRUE(panel);
  QStringList tabs;
  for (int n : {0, 1, 2, 3})
    tabs << find<StudioButton>(panel, QStringLiteral("section-%1").arg(n).toLatin1())
                ->findChild<TextView*>()
                ->qtext();
  EXPECT_EQ(tabs, (QStringList{"출력 설정", "추가 옵션", "씬 분할", "프리셋"}));
  EXPECT_EQ(find(panel, "settings-heading")->text(), "리뷰·메신저 공유");

  auto* codec = find<PickList>(panel, "codec");
  EXPECT_EQ(codec->count(), 5);
  state.page.operation = 3;
  s.refresh();
  // The codec list depends on the operation: five entries for video conversion and four for
  // operation 3, the sequence to video card.
  EXPECT_EQ(codec->count(), 4);
  EXPECT_EQ(find(panel, "settings-heading")->text(), "시퀀스 리뷰 영상");
  state.page.operation = 0;
  state.page.crf = 60;
  s.refresh();
  auto* crf = find<SliderRow>(panel, "crf-row");
  // The slider stops at 51 while the number field keeps the 60 held in the state, so showing a
  // value out of range does not rewrite it.
  EXPECT_EQ(crf->slider()->value(), 51);
  EXPECT_EQ(crf->number()->text(), "60");
  EXPECT_EQ(crf->caption()->text(), "화질 · CRF");
  auto* resolution = find<PickList>(panel, "resolution");
  ASSERT_EQ(resolution->count(), 8);
  EXPECT_EQ(resolution->itemText(0), "원본 유지 (Original)");
  EXPECT_EQ(resolution->itemText(7), "직접 입력 (Custom)...");
  EXPECT_EQ(resolution->currentIndex(), 0);

  state.page.codec = 4;
  s.refresh();
  auto* quality = find<PickList>(panel, "gif-quality");
  EXPECT_EQ(quality->itemText(0), "Balanced");
  EXPECT_EQ(quality->itemText(2), "Small");
  EXPECT_EQ(find<QWidget>(panel, "gif-options")->findChild<QCheckBox*>()->text(), "반복");

  state.page.operation = 1;
  s.refresh();
  // The JPEG quality field belongs to image format 1 only, so it is hidden under the format that
  // was set before.
  EXPECT_FALSE(find<QWidget>(panel, "jpeg-quality")->isVisible());
  state.page.image_format = 1;
  s.refresh();
  EXPECT_TRUE(find<QWidget>(panel, "jpeg-quality")->isVisible());
  EXPECT_EQ(find<LabeledField>(panel, "jpeg-quality")->caption()->text(), "JPEG 품질 · 1–100");

  state.page.operation = 5;
  // Each entry is a name, a family and an optional data flag. The third has the flag set, which
  // adds Data to its label in the input list.
  state.color_spaces = {
      {"ACES - ACEScg", "ACES"}, {"Output - sRGB", "Output"}, {"Raw", "Utility", true}};
  s.refresh();
  auto* purpose = find<PickList>(panel, "colour-purpose");
  ASSERT_EQ(purpose->count(), 6);
  EXPECT_EQ(purpose->itemText(0), "자동 추천");
  EXPECT_EQ(purpose->itemText(5), "직접 선택");
  EXPECT_EQ(find(panel, "colour-summary")->text(), "ACES - ACEScg → Output - sRGB");
  auto* input = find<PickList>(panel, "input-space");
  EXPECT_EQ(input->count(), 3);
  EXPECT_EQ(input->itemText(2), "Utility · Raw · Data");
  // Stray spaces and mixed case are used on purpose: the search still finds ACES - ACEScg, and the
  // other two entries drop out of the list.
  state.page.color_space_search = "  acesCG ";
  s.refresh();
  EXPECT_EQ(input->count(), 1);
  EXPECT_EQ(input->currentIndex(), 0);

  // Each page keeps its own section.
  s.shell.dispatch(message_number(MessageKind::SelectWorkflowSection, 1));
  EXPECT_EQ(find(panel, "recommendation")->text(),
            "영상 파일로 인식했습니다. 기본 납품 영상 변환을 추천합니다.");
  // Convert was left on section 1, yet the grid page opens on its output section, so the chosen
  // section is not shared between the pages.
  s.shell.dispatch(message_number(MessageKind::SelectTab, 1));
  QWidget* grid_panel = s.shell.root()->findChild<QWidget*>("grid-settings");
  EXPECT_TRUE(find<QWidget>(grid_panel, "section-output")->isVisible());
  QStringList grid_tabs;
  for (auto* b : grid_panel->findChildren<StudioButton*>())
    if (b->objectName().startsWith("section-")) grid_tabs << b->findChild<TextView*>()->qtext();
  // The grid has no scene split tab, and its presets still answer to section number 3, as the next
  // dispatch shows.
  EXPECT_EQ(grid_tabs, (QStringList{"레이아웃", "추가 옵션", "프리셋"}));
  s.shell.dispatch(message_number(MessageKind::SelectWorkflowSection, 3));
  auto* builtin = find<PickList>(grid_panel, "builtin-presets");
  EXPECT_EQ(builtin->placeholderText(), "기본 프리셋");
  EXPECT_EQ(builtin->itemText(0), "MP4 리뷰");
  EXPECT_EQ(builtin->itemText(2), "ACEScg → Rec.709 프리뷰");
  EXPECT_EQ(find<PickList>(grid_panel, "saved-presets")->placeholderText(), "내 프리셋");
  s.shell.dispatch(message_number(MessageKind::SelectTab, 0));
  // The grid moved to section 3 in the meantime, and Convert still returns to section 1.
  EXPECT_TRUE(find<QWidget>(panel, "section-extra")->isVisible());
}

// The output section's blocks that the start does not show are made when
// first shown, in their place on the page and in the Tab order; the colour
// purpose list is as wide as its widest entry in every language without
// making its popup.
TEST(ConvertPage, OutputBlocksAreMadeInTheirPlaceWhenFirstShown) {
  ShownShell s;
  DesktopState& state = s.shell.state();
  QWidget* panel = s.shell.root()->findChild<QWidget*>("convert-settings");
  ASSERT_TRUE(panel);
  // Must run before any state change, since the first refresh that needs a block creates it.
  for (const char* name : {"gif-options", "image-block", "colour-block"})
    EXPECT_FALSE(panel->findChild<QWidget*>(name)) << name;
  state.page.codec = 4;
  s.refresh();
  auto* section = find<QWidget>(panel, "section-output");
  auto* codec = find<QWidget>(panel, "codec");
  auto* gif = find<QWidget>(panel, "gif-options");
  auto* resolution = find<QWidget>(panel, "resolution");
  EXPECT_TRUE(gif->isVisible());
  // Checks the place on screen: the GIF block sits below the codec list and above the resolution.
  EXPECT_LT(codec->geometry().bottom(), gif->geometry().top());
  EXPECT_LT(gif->geometry().bottom(), resolution->geometry().top());
  // findChildren follows child order, so a block made late and merely added at the end would be
  // listed after the resolution and fail here.
  const QList<QWidget*> order = section->findChildren<QWidget*>();
  EXPECT_LT(order.indexOf(codec), order.indexOf(gif));
  EXPECT_LT(order.indexOf(gif), order.indexOf(resolution));

  state.page.operation = 5;
  for (const std::uint8_t language : {0, 1, 2, 3}) {
    state.language = language;
    s.refresh();
    auto* purpose = find<PickList>(panel, "colour-purpose");
    // The popup's item view is made by QComboBox when first needed. Finding none shows that the
    // width was worked out without it.
    EXPECT_FALSE(purpose->findChild<QAbstractItemView*>()) << int(language);
    // A plain combo box under the same parent picks up the same styling. With the same font and
    // entries its size hint serves as the expected width, and it is destroyed at the end of each
    // pass.
    QComboBox fitted(purpose->parentWidget());
    fitted.setFont(purpose->font());
    fitted.setSizeAdjustPolicy(QComboBox::AdjustToContents);
    for (int i = 0; i < purpose->count(); ++i) fitted.addItem(purpose->itemText(i));
    // As wide as the toolkit would make it; as tall as its padding and the
    // tallest language's face ask, which may be taller.
    EXPECT_EQ(purpose->sizeHint().width(), fitted.sizeHint().width()) << int(language);
    EXPECT_GE(purpose->sizeHint().height(), fitted.sizeHint().height()) << int(language);
    // The hint alone is not enough: the layout must also have given the list that width.
    EXPECT_EQ(purpose->width(), fitted.sizeHint().width()) << int(language);
  }
}

// With every part made ahead of use, the Grid Maker's panel holds only the
// sections it has a tab for.
TEST(GridPage, MakesOnlyTheSectionsItShows) {
  ShownShell s;
  // Builds one part per call until the function returns false. The limit of 1000 keeps the test
  // from hanging if it never does.
  for (int i = 0; i < 1000 && s.shell.root()->build_next_part(s.shell.state()); ++i) {
  }
  QWidget* grid_panel = s.shell.root()->findChild<QWidget*>("grid-settings");
  ASSERT_TRUE(grid_panel);
  for (const char* name : {"section-output", "section-extra", "section-presets"})
    EXPECT_TRUE(grid_panel->findChild<QWidget*>(name)) << name;
  // The Convert panel does have this section, so the absence here is the grid's own choice and not
  // a part that was skipped everywhere.
  EXPECT_FALSE(grid_panel->findChild<QWidget*>("section-scenes"));
  QWidget* convert_panel = s.shell.root()->findChild<QWidget*>("convert-settings");
  ASSERT_TRUE(convert_panel);
  EXPECT_TRUE(convert_panel->findChild<QWidget*>("section-scenes"));
}

TEST(ConvertPage, EditorPaneListsInputsAndSizesThePreview) {
  ShownShell s;
  DesktopState& state = s.shell.state();
  for (int i = 0; i < 250; ++i)
    state.page.inputs.push_back(s.dir.path() / ("shot_" + std::to_string(i) + ".mov"));
  state.page.probe_running = true;
  s.refresh();
  EditorPane* editor = s.shell.root()->workflow_page(0)->editor();
  EXPECT_EQ(editor->list_header()->text(), "입력 파일 · 250개");
  // The header counts all 250 inputs, but rows are made for 200 at most, which bounds the number
  // of widgets on long lists.
  EXPECT_EQ(editor->rows(), 200u);
  EXPECT_EQ(editor->placeholder()->text(), "미리보기 준비 중…");
  // The preview height follows the pane between two bounds: 1000 px gives 280, 200 px gives 140,
  // and 300 px falls between them at 156.
  for (const auto& [height, box] : {std::pair{1000, 280}, {300, 156}, {200, 140}}) {
    editor->sync(state, QSize(800, height));
    // Either the current height or the maximum may match, so the check does not depend on the
    // layout having been applied already.
    EXPECT_EQ(
        editor->preview_box()->height() == box || editor->preview_box()->maximumHeight() == box,
        true)
        << height;
  }
  save_grab(s.shell.window(), "convert-250-inputs");

  // A second sync of the same state writes to no widget.
  state.page.probe_running = false;
  // This refresh takes in the changed probe flag, so the one counted below meets a state the
  // widgets already show.
  s.refresh();
  const auto before = widget_writes();
  s.refresh();
  EXPECT_EQ(widget_writes(), before);
}

TEST(GridPage, TwentyOneInputsOnFourByFive) {
  ShownShell s;
  DesktopState& state = s.shell.state();
  s.shell.dispatch(message_number(MessageKind::SelectTab, 1));
  // Without inputs there is no first page.
  EXPECT_EQ(find(s.shell.root()->workflow_page(1), "page-label")->text(), "0 / 0");
  for (int i = 0; i < 21; ++i)
    state.page.inputs.push_back(s.dir.path() / ("name" + std::to_string(i) + ".mov"));
  state.page.grid_sizing = "셀 크기 지정";
  s.refresh();
  WorkflowPage* page = s.shell.root()->workflow_page(1);
  // Four columns by five rows hold 20 cells, so the 21st file needs a second page.
  EXPECT_EQ(find(page, "page-label")->text(), "1 / 2");
  EXPECT_EQ(find(page, "count-line")->text(), "21개 파일 · 2개 결과 · 왼쪽부터 순서대로 배치");
  // 2560 over 4 columns and 1800 over 5 rows come to 640×360 for a cell.
  EXPECT_EQ(find(page, "grid-size")->text(), "2560×1800 px · 4×5");
  EXPECT_EQ(find(page, "selection-label")->text(), "01  name0.mov");
  EXPECT_EQ(page->start_label()->text(), "그리드 만들기");
  // On the first of two pages there is nowhere to go back to, while the next button has a page to
  // show.
  EXPECT_FALSE(find<StudioButton>(page, "page-prev")->isEnabled());
  EXPECT_TRUE(find<StudioButton>(page, "page-next")->isEnabled());
  EXPECT_TRUE(page->start_button()->isEnabled());
  save_grab(s.shell.window(), "grid-21-inputs");

  // The page warns above 2^27 pixels only.
  state.page.columns_text = "2", state.page.rows_text = "1";
  // 2 × 8192 wide by 8192 high is 134,217,728 pixels, exactly 2^27, which is still allowed.
  state.page.cell_width_text = "8192", state.page.cell_height_text = "8192";
  s.refresh();
  EXPECT_FALSE(find<QWidget>(page, "grid-size-warning")->isVisible());
  EXPECT_TRUE(page->start_button()->isEnabled());
  // 3 × 8192 wide by 5462 high is 134,234,112 pixels, 16,384 over the limit. At 5461 it would
  // still fit, so this is the smallest height that warns.
  state.page.columns_text = "3", state.page.cell_height_text = "5462";
  s.refresh();
  EXPECT_TRUE(find<QWidget>(page, "grid-size-warning")->isVisible());
  EXPECT_FALSE(page->start_button()->isEnabled());
}

TEST(GridPage, PreviewCellsFitThePaneAndPaintTheBackground) {
  ShownShell s;
  DesktopState& state = s.shell.state();
  // Set on the state without telling the shell, because the test syncs a preview of its own; it is
  // put back at the end.
  state.tab = 1;
  state.page.grid_sizing = "셀 크기 지정";
  state.page.grid_background_text = "#00FF00";
  Sender sender;
  GridPreview preview(nullptr, sender);
  preview.resize(1000, 600);
  preview.sync(state, true);
  const QRectF cell = preview.cell_rect(0);
  // Five rows in 600 px leave 120 px each, and a 640×360 cell at that height is 213.33 wide.
  // Filling the 1000 px width instead would make cells 250 wide and about 141 high, too tall for
  // five rows.
  EXPECT_NEAR(cell.width(), 213.33, 0.01);
  EXPECT_NEAR(cell.height(), 120.0, 0.001);
  QImage image = save_grab(&preview, "grid-preview-green");
  EXPECT_EQ(image.pixelColor(cell.topLeft().toPoint() + QPoint(3, 3)), QColor(0, 255, 0));
  // Five hex digits are not a complete colour, so the cell falls back to black rather than keep
  // the earlier green.
  state.page.grid_background_text = "#00FF0";
  preview.sync(state, true);
  image = save_grab(&preview, "grid-preview-black");
  EXPECT_EQ(image.pixelColor(cell.topLeft().toPoint() + QPoint(3, 3)), QColor(0, 0, 0));
  state.tab = 0;
}

TEST(WorkflowPage, ScrollAreasAreFoundByTheirIds) {
  ShownShell s;
  RootView* root = s.shell.root();
  for (const char* id : {"workflow-settings", "workflow-sources", "workflow-editor"})
    EXPECT_TRUE(qobject_cast<QScrollArea*>(root->registered(id))) << id;
  auto* area = qobject_cast<QScrollArea*>(root->registered("workflow-settings"));
  EXPECT_TRUE(area->isVisible());
  s.shell.state().page.operation = 5;
  s.refresh();
  // Made short so that the content overflows. Without a scroll range setValue(40) would be clamped
  // to 0, and the last check would pass without testing anything.
  area->resize(area->width(), 120);
  area->verticalScrollBar()->setValue(40);
  s.shell.dispatch(message_number(MessageKind::SelectWorkflowSection, 0));
  // Choosing a section returns the settings to the top, even when the panel was scrolled.
  EXPECT_EQ(area->verticalScrollBar()->value(), 0);
}

// A card converts what it shows: after a visit to Clip / GIF, Video
// conversion takes the whole file with the codec it had before GIF (or the
// one the user picked since), and Clip / GIF keeps its range and GIF.
TEST(ConvertPage, LeavingClipGivesBackTheCodecAndTheWholeFile) {
  ShownShell s;
  DesktopState& state = s.shell.state();
  QWidget* window = s.shell.window();
  // The file is never created; the made-up probe stands for it, as the test only builds requests
  // and does not run them.
  const fs::path clip = s.dir.path() / "clip.mp4";
  constexpr auto kH264 = static_cast<std::uint8_t>(Codec::H264);
  constexpr auto kProRes = static_cast<std::uint8_t>(Codec::ProRes);
  constexpr auto kGif = static_cast<std::uint8_t>(Codec::Gif);
  struct Case {
    const char* name;
    std::uint8_t before;                       // the page's codec before Clip / GIF
    std::optional<std::uint8_t> picked_in;     // a codec picked while on Clip / GIF
    std::optional<std::uint8_t> picked_after;  // a codec picked on Video conversion
    std::uint8_t expected;
  };
  for (const Case c :
       {Case{"default", kH264, {}, {}, kH264}, Case{"ProRes before", kProRes, {}, {}, kProRes},
        Case{"picked while on the clip", kH264, kProRes, {}, kProRes},
        Case{"picked after", kH264, {}, kProRes, kProRes}}) {
    SCOPED_TRACE(c.name);
    // Empties the page between cases, so the range and codec remembered by one case cannot leak
    // into the next.
    s.shell.dispatch(Message(MessageKind::InputsChanged, PathList{std::vector<fs::path>{}}));
    state.media_tools = std::string("도구 없음");
    state.page.inputs = {clip};
    MediaProbe probe = video_probe(clip);
    // Longer than the 5 second range Clip / GIF starts with, so a range left behind would show as
    // an end of 5 instead of 12.
    probe.duration = 12.0;
    state.page.media_probe = probe;
    state.page.codec = c.before;
    s.refresh();
    // An ASSERT inside this lambda leaves only the lambda, not the test.
    auto card = [&](int kind) {
      auto* button = window->findChild<StudioButton*>(QStringLiteral("type-%1").arg(kind));
      ASSERT_TRUE(button);
      button->click();
    };
    card(2);
    EXPECT_EQ(state.page.codec, kGif);
    auto clip_request = build_encode_request(state);
    ASSERT_TRUE(clip_request) << clip_request.error();
    EXPECT_DOUBLE_EQ(clip_request->start, 0.0);
    EXPECT_DOUBLE_EQ(clip_request->end, 5.0);
    // A codec picked while on Clip / GIF is the user's newest choice, so it takes the place of the
    // one remembered from before.
    if (c.picked_in) s.shell.dispatch(message_number(MessageKind::SetOutputFormat, *c.picked_in));
    card(0);
    if (c.picked_after)
      s.shell.dispatch(message_number(MessageKind::SetOutputFormat, *c.picked_after));
    EXPECT_EQ(state.page.codec, c.expected);
    auto request = build_encode_request(state);
    ASSERT_TRUE(request) << request.error();
    EXPECT_DOUBLE_EQ(request->start, 0.0);
    EXPECT_DOUBLE_EQ(request->end, 12.0);
    EXPECT_EQ(static_cast<std::uint8_t>(request->codec), c.expected);
    // The editor's range stays for the next visit to Clip / GIF.
    EXPECT_EQ(state.page.out_text, "5.000000");
  }
}

}  // namespace
}  // namespace vlmr
