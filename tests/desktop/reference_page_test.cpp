/*
 * Exercises the reference page and its output panel in a shown shell, from the empty page to
 * finished jobs. Most tests write fields of the desktop state, refresh, and compare labels and
 * enabled buttons. Others type into the link field or click as a user would and then look at the
 * state. Two tests run a job against a fake yt-dlp and check the library or the files that it
 * leaves in the test's own output folder.
 */
#include "desktop/reference_page.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <cmath>
#include <limits>

#include "desktop/edit_panel.h"
#include "desktop/root_view.h"
#include "desktop/timeline_widget.h"
#include "desktop/view_parts.h"
#include "desktop_test_support.h"
#include "reference/reference_test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using testing::save_grab;
using testing::ShownShell;
using K = MessageKind;

// The gate test sets an upper-case twin of this id against it, to show that links are compared
// with regard to letter case.
constexpr const char* kLink = "https://www.youtube.com/watch?v=abcdefghijk";

// Each test makes its own instance, so shell, state and temporary folder are not shared between
// tests. The page pointer is borrowed from the shell and is good only while the instance lives.
struct ReferenceTab : ShownShell {
  ReferencePage* page = nullptr;
  ReferenceTab() {
    shell.dispatch(message_number(K::SelectTab, kTabReference));
    page = dynamic_cast<ReferencePage*>(shell.root()->page(kTabReference));
    // ASSERT cannot be used in a constructor because it returns from the function, so a missing
    // page is recorded here without stopping the test.
    EXPECT_TRUE(page);
    fs::create_directories(dir.path() / "out");
    // Results go below the temporary folder, where the job tests look for them.
    shell.state().default_output_dir = dir.path() / "out";
  }
  DesktopState& state() { return shell.state(); }
  ReferencePanel* panel() { return page->panel(); }
  // A link prepared for editing with probed edit media of `seconds`.
  void prepare(double seconds, const fs::path& media) {
    // The link counts as prepared because reference_edit_url equals reference_url. Only the state
    // is written: no media file is made, and the caller has to refresh before the widgets follow.
    DesktopState& s = state();
    s.page.reference_url = kLink;
    s.page.reference_edit_url = kLink;
    s.page.edit_mode = true;
    MediaProbe probe;
    probe.path = media;
    probe.codec_name = "h264";
    probe.width = 160;
    probe.height = 120;
    probe.duration = seconds;
    s.page.media_probe = probe;
  }
};

// Drops the keys and keeps the labels in list order, so a comparison checks both wording and
// order.
std::vector<std::string> labels(const PickList* list) {
  std::vector<std::string> out;
  for (const auto& [key, label] : list->options()) out.push_back(label);
  return out;
}

TEST(ReferencePage, EmptyLinkPage) {
  ReferenceTab t;
  ReferencePage* page = t.page;
  EXPECT_TRUE(page->isVisible());
  EXPECT_EQ(page->title()->text(), "레퍼런스");
  EXPECT_EQ(page->title()->font().pixelSize(), 20);
  EXPECT_EQ(page->title()->font().weight(), QFont::Medium);
  EXPECT_EQ(page->whole_button()->label()->text(), "전체 영상");
  EXPECT_EQ(page->range_button()->label()->text(), "구간 추출");
  EXPECT_TRUE(page->whole_button()->isEnabled());
  // Reading again needs a link, so the button is off here; the mode buttons work without one.
  EXPECT_FALSE(page->refresh_button()->isEnabled());
  EXPECT_EQ(page->refresh_button()->label()->text(), "정보 다시 읽기");
  EXPECT_EQ(page->link_field()->placeholderText(), "영상 링크 · YouTube, X, Instagram, Vimeo 등");
  EXPECT_EQ(page->frame_text()->text(), "URL을 넣으면 썸네일이 여기에 크게 표시됩니다.");
  EXPECT_EQ(page->facts_title()->text(), "Reference");
  EXPECT_EQ(page->facts_length()->text(), "");
  EXPECT_FALSE(page->prepare_row()->isVisible());

  ReferencePanel* panel = t.panel();
  EXPECT_EQ(panel->width(), 300);
  EXPECT_EQ(panel->heading()->text(), "레퍼런스 출력");
  EXPECT_EQ(panel->section_label(0)->text(), "출력");
  EXPECT_EQ(panel->section_label(1)->text(), "씬 분할");
  EXPECT_EQ(panel->section_label(2)->text(), "상세");
  EXPECT_EQ(labels(panel->quality()),
            (std::vector<std::string>{"MP4 영상+음악", "영상만 (MP4)", "음악만 (MP3)", "1080",
                                      "720", "480", "360"}));
  EXPECT_EQ(panel->quality()->currentIndex(), 0);
  EXPECT_EQ(panel->start_label()->text(), "다운로드");
  EXPECT_FALSE(panel->start_button()->isEnabled());
  save_grab(t.shell.window(), "reference-empty");
}

TEST(ReferencePage, FactsOfTheLink) {
  ReferenceTab t;
  // This refers to the preview inside the state, so each change below shows with the next refresh.
  ReferencePreviewState& preview = *t.state().page.reference_preview;
  ReferenceInfo info;
  info.title = std::string(96, 'T');
  info.duration = 83.4567;
  preview.info = info;
  t.refresh();
  // 83.4567 seconds are 1 minute and 23.4567 seconds, and the fraction is rounded to 457
  // milliseconds.
  EXPECT_EQ(t.page->facts_length()->text(), "00:01:23.457");
  // Titles may take 95 characters, the ellipsis included: 96 letters are cut to 94 plus the
  // ellipsis, while the 95 letters below stay whole.
  EXPECT_EQ(t.page->facts_title()->text(), std::string(94, 'T') + "…");
  info.title = std::string(95, 'U');
  info.duration.reset();
  preview.info = info;
  t.refresh();
  EXPECT_EQ(t.page->facts_title()->text(), std::string(95, 'U'));
  // An unknown length leaves the label empty, although the formatter itself turns a missing value
  // into zeros.
  EXPECT_EQ(t.page->facts_length()->text(), "");

  // A failed thumbnail says so; a notice shows under the facts.
  preview.thumbnail_error = "timeout";
  preview.notice = "공개 영상 게시물 링크를 입력해주세요.";
  t.refresh();
  EXPECT_EQ(t.page->frame_text()->text(), "썸네일을 불러오지 못했습니다.");
  EXPECT_TRUE(t.page->notice()->isVisible());
  EXPECT_EQ(t.page->notice()->text(), "공개 영상 게시물 링크를 입력해주세요.");
  preview.info_loading = true;
  // The thumbnail error is still set at this point, so the loading text takes precedence over the
  // failure text.
  t.refresh();
  EXPECT_EQ(t.page->frame_text()->text(), "썸네일을 불러오는 중입니다.");
  preview.info_loading = false;

  // A thumbnail fills the frame instead of the text.
  preview.thumbnail = RgbaImage{4, 2, std::vector<std::uint8_t>(32, 255)};
  // An image of 4 by 2 pixels with four channels needs 4 * 2 * 4 = 32 bytes. The old error is
  // still set, so a picture also wins over the failure text.
  t.refresh();
  EXPECT_TRUE(t.page->picture()->isVisible());
  EXPECT_FALSE(t.page->frame_text()->isVisible());
}

// Milliseconds are rounded, so 0.0005 gives 1 ms. Hours neither wrap at 24 nor stop at two digits:
// 3600000.5 seconds are 1000 hours and a half second. Negative, NaN, infinite and missing values
// all give zeros.
TEST(ReferencePage, DurationTexts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::pair<std::optional<double>, std::string> cases[] = {
      {83.4567, "00:01:23.457"},     {3600000.5, "1000:00:00.500"},
      {0.0005, "00:00:00.001"},      {-2.0, "00:00:00.000"},
      {nan, "00:00:00.000"},         {std::numeric_limits<double>::infinity(), "00:00:00.000"},
      {std::nullopt, "00:00:00.000"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(reference_duration_text(seconds), text);
}

TEST(ReferencePage, ModesAndTheirButtons) {
  ReferenceTab t;
  DesktopState& s = t.state();
  s.page.reference_url = kLink;
  t.refresh();
  // A valid link and an idle preview allow reading it again and a download.
  EXPECT_TRUE(t.page->refresh_button()->isEnabled());
  EXPECT_TRUE(t.panel()->start_button()->isEnabled());
  // The panel's one start button serves several jobs; start_message tells which message it stands
  // for in the current mode and section.
  EXPECT_EQ(t.panel()->start_message(), K::StartDownload);

  s.page.edit_mode = true;
  t.refresh();
  EXPECT_TRUE(t.page->prepare_row()->isVisible());
  EXPECT_EQ(t.page->prepare_button()->label()->text(), "프리뷰·구간 편집 준비");
  EXPECT_TRUE(t.page->prepare_button()->isEnabled());
  EXPECT_EQ(t.page->prepare_hint()->text(), "프리뷰를 준비하면 구간을 편집할 수 있습니다.");
  EXPECT_EQ(t.panel()->start_label()->text(), "선택 구간 내보내기");
  // The same link that allowed a download is not enough in range mode, where it has to be prepared
  // first.
  EXPECT_FALSE(t.panel()->start_button()->isEnabled());
  EXPECT_EQ(labels(t.panel()->codec()),
            (std::vector<std::string>{"H.264 · MP4", "H.265 · MP4", "ProRes 422 · MOV",
                                      "ProRes 4444 · MOV", "GIF"}));

  // Section 1 turns the start button into the scene batch, whose label counts the clips; with
  // nothing prepared the count is 0 and the button stays off.
  s.reference_section = 1;
  t.refresh();
  EXPECT_EQ(t.panel()->start_label()->text(), "씬 일괄 내보내기 · 0개");
  EXPECT_FALSE(t.panel()->start_button()->isEnabled());

  // While a job runs the link and the mode stay as they are.
  s.job_running = true;
  // The flag is set by hand and no job runs. The running label replaces the scene batch label
  // although section 1 is still chosen.
  t.refresh();
  EXPECT_TRUE(t.page->link_field()->isReadOnly());
  EXPECT_FALSE(t.page->whole_button()->isEnabled());
  EXPECT_EQ(t.panel()->start_label()->text(), "실행 중…");
}

// Range mode holds the edit panel, live once the link is prepared; its key
// hint shows while the page is at least 780 pixels tall.
TEST(ReferencePage, RangeModeShowsTheEditPanelAndItsKeyHintOnATallPage) {
  ReferenceTab t;
  DesktopState& s = t.state();
  s.page.edit_mode = true;
  t.refresh();
  EditPanel* panel = t.page->edit_panel();
  ASSERT_TRUE(panel->isVisible());
  // Range mode alone shows the panel, but its timeline stays dead until the link has edit media.
  EXPECT_FALSE(panel->timeline()->timeline().enabled);
  t.prepare(10.0, t.dir.path() / "edit.mp4");
  t.refresh();
  EXPECT_TRUE(panel->timeline()->timeline().enabled);
  // The timeline key contains the media path, so other media give another key.
  EXPECT_EQ(panel->timeline()->timeline().key, "Downloader:" + (t.dir / "edit.mp4").string());
  // The hint check below means something only on a page that is tall enough, so the test stops
  // here if the window came out too small.
  ASSERT_GE(t.page->height() - 32, 780);
  EXPECT_TRUE(panel->hint()->isVisible());
  EXPECT_EQ(panel->hint()->text(),
            "Tab 선택 · 방향키 0.1초 / Shift 1초 · Home/End · Alt 스냅 해제");
  testing::save_grab(t.shell.window(), "reference-range-mode");
  t.shell.window()->resize(1040, 700);
  // Delivers the events that the resize has queued, so that the layout and the hint have settled
  // before the check. A window 700 pixels high cannot hold a page of 780.
  QCoreApplication::sendPostedEvents();
  EXPECT_FALSE(panel->hint()->isVisible());
  s.page.edit_mode = false;
  t.refresh();
  EXPECT_FALSE(panel->isVisible());
}

TEST(ReferencePage, PreparedLinkAndTheSceneBatchGate) {
  ReferenceTab t;
  DesktopState& s = t.state();
  t.prepare(10.0, t.dir.path() / "edit.mp4");
  s.page.in_text = "1.000";
  s.page.out_text = "3.000";
  t.refresh();
  EXPECT_EQ(t.page->prepare_button()->label()->text(), "프리뷰 다시 준비");
  EXPECT_EQ(t.page->prepare_hint()->text(), "타임라인에서 IN/OUT을 선택하세요.");
  // Preparation and a range of 1 to 3 seconds within the 10 second media are enough for an export.
  EXPECT_TRUE(t.panel()->start_button()->isEnabled());
  // A link that differs in letter case only is not the prepared one.
  s.page.reference_url = "https://www.youtube.com/watch?v=ABCDEFGHIJK";
  t.refresh();
  EXPECT_EQ(t.page->prepare_button()->label()->text(), "프리뷰·구간 편집 준비");
  EXPECT_FALSE(t.panel()->start_button()->isEnabled());
  s.page.reference_url = kLink;

  // A chosen result file that exists blocks the one-file range export but
  // not the scene batch, which writes a folder of its own.
  const fs::path chosen = t.dir.path() / "taken.mp4";
  // The content does not matter; that the file exists is what blocks the export.
  testing::write_file(chosen, "x");
  s.page.save_location = chosen.string();
  s.page.custom_save_location = true;
  t.refresh();
  EXPECT_FALSE(t.panel()->start_button()->isEnabled());
  s.reference_section = 1;
  t.refresh();
  // The batch counts 1 here for the same range, whereas the unprepared link in the modes test gave
  // 0.
  EXPECT_EQ(t.panel()->start_label()->text(), "씬 일괄 내보내기 · 1개");
  EXPECT_TRUE(t.panel()->start_button()->isEnabled());
  EXPECT_EQ(t.panel()->start_message(), K::ExportScenes);

  // Checked scenes show one box each.
  s.page.scene_mode = "checked_scenes";
  s.page.scenes = {{0, 4.0}, {4.0, 12.5}, {12.5, 15.0}};
  // Checked scenes are stored as indexes from zero while the labels count from one: index 2 is cut
  // 3, from 12.5 to 15 seconds.
  s.page.checked_scenes = {2};
  t.refresh();
  // The boxes are fetched by index below, so a wrong count has to end the test first.
  ASSERT_EQ(t.panel()->scene_boxes(), 3u);
  EXPECT_EQ(t.panel()->scene_box(2)->text(), "컷 3 · 12.50–15.00");
  EXPECT_TRUE(t.panel()->scene_box(2)->isChecked());
  EXPECT_FALSE(t.panel()->scene_box(0)->isChecked());
  // A click checks the scene in the state, like the workflow page's boxes.
  t.panel()->scene_box(0)->click();
  // The click adds index 0 and leaves the earlier choice of 2 in place.
  EXPECT_EQ(s.page.checked_scenes, (std::set<std::size_t>{0, 2}));
}

// Waits, with the window's own timer ticking, until the job has ended.
bool job_ends(ReferenceTab& t) {
  // Gives false if the job is still running after 120 seconds, which is why callers wrap it in
  // ASSERT_TRUE.
  return QTest::qWaitFor([&] { return !t.state().job_running; }, 120000);
}

TEST(ReferencePage, ALinkDownloadsIntoTheLibrary) {
  ReferenceTab t;
  // The fake has to be in place before the click that starts the job.
  testing::FakeYtDlpEnv fake(t.dir);
  QLineEdit* link = t.page->link_field();
  link->setFocus();
  QTest::keyClicks(link, kLink);
  EXPECT_EQ(t.state().page.reference_url, kLink);
  ASSERT_TRUE(t.panel()->start_button()->isEnabled());
  QTest::mouseClick(t.panel()->start_button(), Qt::LeftButton);
  // The click itself sets the flag. If it were set later, job_ends could see an idle state and
  // return before the job had begun.
  EXPECT_TRUE(t.state().job_running);
  ASSERT_TRUE(job_ends(t));
  const StateStore* store = loaded_store(t.state());
  ASSERT_TRUE(store);
  // The downloaded video is a Library item of its own.
  const auto& library = store->state.library;
  const auto video = std::find_if(library.begin(), library.end(),
                                  [](const LibraryItem& item) { return item.kind == "mp4"; });
  // The iterator is dereferenced below, so the test must stop when no video was found; the status
  // line then tells why.
  ASSERT_NE(video, library.end()) << t.state().page.status_line;
  EXPECT_TRUE(fs::exists(video->path)) << video->path;
  // Searching backwards from position 0 can match only at the start, so this checks that the path
  // begins with the output folder.
  EXPECT_EQ(video->path.string().rfind((t.dir.path() / "out").string(), 0), 0u) << video->path;
  t.refresh();
  EXPECT_TRUE(t.panel()->open_folder()->isVisible());
}

TEST(ReferencePage, SceneBatchOfALinkIsCutFromTheLinksSource) {
  ReferenceTab t;
  testing::FakeYtDlpEnv fake(t.dir);
  // The fake reports 4 seconds, the same length as the prepared probe and the link's info below.
  testing::ScopedEnv duration("VLMR_FAKE_YTDLP_DURATION", "4");
  DesktopState& s = t.state();
  // The edit media are not there: the clips must come from the link.
  t.prepare(4.0, t.dir.path() / "missing-edit-media.mp4");
  ReferenceInfo info;
  info.id = "abc123XYZ_0";
  info.title = "Test clip";
  info.duration = 4.0;
  s.page.reference_preview->info = info;
  s.page.in_text = "0.500";
  s.page.out_text = "2.500";
  s.reference_section = 1;
  t.refresh();
  ASSERT_TRUE(t.panel()->start_button()->isEnabled());
  QTest::mouseClick(t.panel()->start_button(), Qt::LeftButton);
  ASSERT_TRUE(job_ends(t));
  std::vector<std::string> clips;
  // The batch writes into a folder of its own whose name starts with "Scenes_". Only the .mp4
  // names in it are collected, so other files there do not upset the count.
  for (const auto& entry : fs::directory_iterator(t.dir.path() / "out"))
    if (entry.path().filename().string().rfind("Scenes_", 0) == 0)
      for (const auto& name : testing::folder_names(entry.path()))
        if (fs::path(name).extension() == ".mp4") clips.push_back(name);
  ASSERT_EQ(clips.size(), 1u) << s.page.status_line;
  // The name is built from the link's title, with the blank in "Test clip" turned into an
  // underscore, and a shot number that starts at 001.
  EXPECT_EQ(clips.front().rfind("Test_clip_shot_001_", 0), 0u) << clips.front();
  // The whole video was fetched once for the cache the clips are cut from.
  bool whole = false;
  // A whole download is a call that names the link but neither asks for the JSON description nor
  // limits itself to sections.
  for (const auto& call : fake.calls())
    if (std::find(call.begin(), call.end(), kLink) != call.end() &&
        std::find(call.begin(), call.end(), "--dump-single-json") == call.end() &&
        std::find(call.begin(), call.end(), "--download-sections") == call.end())
      whole = true;
  EXPECT_TRUE(whole);
}

// The link field keeps what the user types, blanks between words and at
// the end included; the link is used without its surrounding blanks.
TEST(ReferencePage, TheLinkFieldKeepsWhatIsTyped) {
  ReferenceTab t;
  QLineEdit* link = t.page->link_field();
  link->setFocus();
  struct Case {
    const char* typed;
    const char* link;
  };
  // In " a  b " the outer blanks are dropped from the link while the two blanks between the
  // letters stay.
  for (const Case c : {Case{"hello world", "hello world"}, Case{" a  b ", "a  b"},
                       Case{"https://example.com/v?x=1 ", "https://example.com/v?x=1"}}) {
    SCOPED_TRACE(c.typed);
    link->clear();
    // Field and state are both emptied, so nothing typed in the previous case is left over.
    t.shell.dispatch(message_text(K::ReferenceUrlChanged, ""));
    QTest::keyClicks(link, c.typed);
    EXPECT_EQ(link->text().toStdString(), c.typed);
    // The state holds the text as typed, outer blanks included. Trimming happens in
    // reference_link, and the preview keeps the trimmed form.
    EXPECT_EQ(t.state().page.reference_url, c.typed);
    EXPECT_EQ(reference_link(t.state().page.reference_url), c.link);
    EXPECT_EQ(t.state().page.reference_preview->url_text, c.link);
  }
}

}  // namespace
}  // namespace vlmr
