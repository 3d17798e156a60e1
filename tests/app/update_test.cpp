/*
 * Checks how update_app treats messages: which kinds pass while work runs, how job titles are set,
 * and how navigation, dialogs and settings change the state. Cases boot a state in a temporary
 * folder, send messages and compare fields, returned tasks or the saved state.json. The busy gate
 * comes before any handler, so a refused message must return no task and leave the fingerprint
 * unchanged. Settings tests rely on the store holding either a loaded state or an error text, and
 * in the second case the file on disk must stay as it was.
 */
#include "app/update.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "app/dialogs.h"
#include "app/status.h"
#include "app/subscription.h"
#include "app_test_support.h"
#include "tools/tool_resolve.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using K = MessageKind;

// The fields a handler could touch, as one comparable text.
std::string fingerprint(const DesktopState& s) {
  // Log lines and workspaces enter by count only, so an edit inside an existing log line goes
  // unnoticed here. A field that a new handler writes has to be added, or the gate test cannot see
  // it change.
  std::string out =
      fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", s.tab, s.active_workspace,
                  s.reference_section, s.convert_section, s.grid_section, s.settings_section,
                  s.show_job_log, s.window_focused, s.page.status_line, s.log_lines.size(),
                  s.job_title.value_or("-"), s.theme_key, s.language, s.library_page,
                  s.auto_copy_gif, s.workspaces.size(), s.feedback_status);
  return out;
}

// Called only for kinds the gate should refuse. The payload still matters: SelectTab with 1 would
// change the tab in the fingerprint if the gate let it through.
Message sample(K kind) {
  switch (kind) {
    case K::SelectTab:
    case K::SelectTheme:
    case K::SelectLanguage:
    case K::ChangeLibraryPage:
    case K::SelectReferenceSection:
    case K::SelectWorkflowSection:
    case K::SelectSettingsSection:
      return message_number(kind, 1);
    case K::SaveLocationChosen:
      return Message(kind, OptionalPath{fs::path("/tmp/x.mp4")});
    default:
      return message_flag(kind, true);
  }
}

TEST(BusyGate, TableOfEveryKindInFiveStates) {
  // The numbers are positions in MessageKind. A kind inserted in the middle shifts the ones after
  // it, and these sets must then be renumbered.
  std::set<std::size_t> feedback;
  for (std::size_t i = 108; i <= 121; ++i)
    if (i != 118) feedback.insert(i);
  // 103, a copy, touches nothing the work uses.
  std::set<std::size_t> job = {13, 42,  43,  44,  45,  84,  85,  86, 87,
                               95, 103, 121, 127, 128, 130, 133, 134};
  job.insert(feedback.begin(), feedback.end());
  std::set<std::size_t> install = {13, 42, 44, 45, 95, 103, 133};
  install.insert(feedback.begin(), feedback.end());
  // The set is taken by value, so adding a kind for one row leaves the shared base set as it was.
  auto with = [](std::set<std::size_t> set, std::size_t extra) {
    set.insert(extra);
    return set;
  };
  struct Row {
    const char* name;
    bool job, install;
    std::uint8_t tab;
    std::optional<std::set<std::size_t>> passing;  // none: everything passes
  };
  // An install sets both flags, and the narrower set then decides: kinds such as 43 and 84 pass
  // during a plain job but not during an install.
  const Row rows[] = {
      {"idle", false, false, 0, std::nullopt},
      {"job", true, false, 0, job},
      {"install", true, true, 0, install},
      {"install on tab 7", true, true, 7, with(install, 103)},
      {"job on tab 7", true, false, 7, with(job, 103)},
  };
  testing::TempDir dir;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < kMessageKindCount; ++i) {
      const auto kind = static_cast<K>(i);
      // A fresh state for each kind keeps the effect of one message from reaching the next check.
      DesktopState s = testing::boot_in(dir.path());
      s.job_running = row.job;
      s.install_running = row.install;
      s.tab = row.tab;
      const bool expected = !row.passing || row.passing->contains(i);
      EXPECT_EQ(passes_busy_gate(s, kind), expected) << row.name << " " << message_kind_name(kind);
      if (!expected) {
        const std::string before = fingerprint(s);
        EXPECT_TRUE(update_app(s, sample(kind)).is_none());
        EXPECT_EQ(fingerprint(s), before) << row.name << " " << message_kind_name(kind);
      }
    }
  }
}

TEST(JobTitles, SetBeforeTheHandlerAndClearThePreviousTraces) {
  testing::TempDir dir;
  struct Case {
    std::uint8_t tab;
    std::function<void(DesktopState&)> setup;
    Message message;
    std::optional<std::string> title;
  };
  // A title is built from the tab and the page as they stand when the message arrives; operation 1
  // with image format 2, for instance, gives "영상 → 이미지 · exr". The quality "4k" is not a known one
  // and is written as "unknown", so free text does not reach the title. A save dialog closed
  // without a path starts no job and gets no title.
  const Case cases[] = {
      {0, {}, Message(K::StartConversion), "Convert · 영상 변환 · H.264 · MP4"},
      {0, [](DesktopState& s) { s.page.operation = 1, s.page.image_format = 2; },
       Message(K::StartEncode), "Convert · 영상 → 이미지 · exr"},
      {1, [](DesktopState& s) { s.page.codec = 1; }, Message(K::StartConversion),
       "Grid Maker · 그리드 영상 제작 · H.265 · MP4"},
      {2, {}, Message(K::ExportReferenceClip), "Reference · 구간 내보내기 · GIF"},
      {2, {}, Message(K::DetectScenes), "레퍼런스 · 씬 분석"},
      {0, [](DesktopState& s) { s.page.export_scenes_gif = true; }, Message(K::ExportScenes),
       "Convert · 씬 일괄 내보내기 · GIF"},
      {2, [](DesktopState& s) { s.page.download_quality = "bestaudio"; }, Message(K::StartDownload),
       "Reference · YouTube 다운로드 · quality=bestaudio · MP3"},
      {2, [](DesktopState& s) { s.page.download_quality = "4k"; }, Message(K::StartDownload),
       "Reference · YouTube 다운로드 · quality=unknown · MP4 H.264 + AAC"},
      {0, {}, Message(K::SaveLocationChosen, OptionalPath{}), std::nullopt},
      {0,
       {},
       Message(K::SaveLocationChosen, OptionalPath{fs::path("/o/a.mp4")}),
       "Convert · 영상 변환 · H.264 · MP4"},
  };
  for (const auto& c : cases) {
    DesktopState s = testing::boot_in(dir.path());
    // The tab is selected before the setup runs, because switching tabs swaps s.page and would
    // discard the setup's edits.
    update_app(s, message_number(K::SelectTab, c.tab));
    if (c.setup) c.setup(s);
    s.failure_context = std::pair<std::string, std::string>{"t", "d"};
    s.feedback_status = "old";
    update_app(s, c.message);
    EXPECT_EQ(s.job_title, c.title) << message_kind_name(c.message.kind);
    // A start removes both old traces, the failure context and the feedback status; a cancelled
    // dialog must leave both in place.
    EXPECT_EQ(s.failure_context.has_value(), !c.title.has_value());
    EXPECT_EQ(s.feedback_status.empty(), c.title.has_value());
  }
  // A running job's title survives a second start, which the gate refuses.
  DesktopState s = testing::boot_in(dir.path());
  s.job_title = "running";
  s.job_running = true;
  update_app(s, Message(K::StartConversion));
  EXPECT_EQ(s.job_title, "running");
}

TEST(Navigation, TabsSectionsFocusAndLibraryPages) {
  testing::TempDir dir;
  DesktopState s = testing::boot_in(dir.path());
  EXPECT_EQ(update_app(s, message_number(K::SelectTab, 1)).kind, Task::Kind::ScrollAllToTop);
  // The first visit to a tab fills its page with that tab's defaults: 1920 × 1080 here, and codec
  // 4 with width 480 on tab 2 further down.
  EXPECT_EQ(s.page.width_text, "1920");
  EXPECT_EQ(s.page.height_text, "1080");
  EXPECT_EQ(s.page.grid_sizing, "전체 해상도 지정");
  EXPECT_EQ(s.page.in_text, "0.000");
  EXPECT_EQ(s.page.out_text, "0.000");
  EXPECT_TRUE(s.page.snap);
  auto section = update_app(s, message_number(K::SelectWorkflowSection, 3));
  EXPECT_EQ(section.widget_id, "workflow-settings");
  // The section message goes to the tab in view: the grid's section changes while the convert page
  // keeps its own.
  EXPECT_EQ(s.grid_section, 3);
  EXPECT_EQ(s.convert_section, 0);

  update_app(s, message_number(K::SelectTab, 2));
  EXPECT_EQ(s.page.codec, 4);
  EXPECT_EQ(s.page.width_text, "480");
  EXPECT_EQ(s.page.operation, 2);
  EXPECT_EQ(s.workspaces.size(), 2u);
  update_app(s, message_number(K::SelectTab, 0));
  EXPECT_EQ(s.active_workspace, 0);
  EXPECT_EQ(s.page.width_text, "");
  // Going back to a known workspace takes its page up again and does not add another, so the count
  // stays at 2.
  EXPECT_EQ(s.workspaces.size(), 2u);
  update_app(s, message_number(K::SelectTab, 1));
  EXPECT_EQ(s.page.width_text, "1920");  // the page kept its state

  update_app(s, message_number(K::SelectTab, 3));
  // Tab 3 has no page of its own; the workspace last used, 1, stays active behind it.
  EXPECT_EQ(s.active_workspace, 1);
  // The page number is unsigned and already 0, so a step back has to stop there and not wrap round
  // to a huge value.
  update_app(s, message_number(K::ChangeLibraryPage, -1));
  EXPECT_EQ(s.library_page, 0u);
  update_app(s, message_number(K::ChangeLibraryPage, 1));
  EXPECT_EQ(s.library_page, 1u);

  Task focus = update_app(s, message_flag(K::FocusNext, true));
  EXPECT_EQ(focus.kind, Task::Kind::FocusNext);
  EXPECT_TRUE(focus.backwards);

  s.hovered_item = "/a.mp4";
  update_app(s, message_flag(K::WindowFocusChanged, false));
  EXPECT_FALSE(s.window_focused);
  // Losing the window focus also drops the hovered item, so no stale hover remains while the
  // window is in the background.
  EXPECT_FALSE(s.hovered_item);
}

TEST(Dialogs, CtrlOOpensTheMediaChooserAndACancelChangesNothing) {
  testing::TempDir dir;
  DesktopState s = testing::boot_in(dir.path());
  // Follows the whole path of a shortcut: key event to message, message to dialog task, dialog
  // result to answer message.
  RuntimeEvent ctrl_o{.kind = RuntimeEvent::Kind::KeyPressed, .physical = 'O', .ctrl = true};
  auto message = map_runtime_event(ctrl_o);
  ASSERT_TRUE(message);
  Task task = update_app(s, *message);
  ASSERT_EQ(task.kind, Task::Kind::Dialog);
  EXPECT_EQ(task.dialog.kind, FileDialog::Kind::OpenFiles);
  EXPECT_EQ(task.dialog.title, "미디어 선택");
  EXPECT_EQ(task.dialog.answer, K::InputsChanged);

  const std::string before = fingerprint(s);
  // A cancelled dialog still produces its answer message, but with no paths. The handler must read
  // that as "leave the inputs alone" and not as an empty selection.
  Message answer = dialog_answer(task.dialog, std::nullopt);
  EXPECT_EQ(answer.kind, K::InputsChanged);
  EXPECT_FALSE(answer.paths().has_value());
  EXPECT_TRUE(update_app(s, answer).is_none());
  EXPECT_EQ(fingerprint(s), before);

  s.language = 1;
  EXPECT_EQ(open_media_dialog(s.language).title, "Choose media");
  EXPECT_EQ(pick_files_dialog(3).title, "添加文件");
  // Only the form of the name is checked: a positive number without leading zeros between the
  // prefix and the suffix.
  EXPECT_THAT(diagnostic_report_dialog(0, "{}").suggested_name.value(),
              ::testing::MatchesRegex("vlmr-diagnostic-[1-9][0-9]*\\.json"));
}

TEST(DisplaySettings, ThemeAndLanguageSaveAtOnceAutoCopyDoesNot) {
  testing::TempDir dir;
  DesktopState s = testing::boot_in(dir.path());
  update_app(s, message_flag(K::SetAutoCopyGif, false));
  EXPECT_FALSE(s.auto_copy_gif);
  EXPECT_FALSE(fs::exists(dir / "state.json"));
  update_app(s, message_number(K::SelectTheme, 1));
  EXPECT_EQ(s.theme_key, "dark");
  EXPECT_NE(testing::read_file(dir / "state.json").find(R"("theme": "dark")"), std::string::npos);
  // The toggle is false in memory, yet the file says true: saving the theme does not carry along
  // the switch that has not been saved.
  EXPECT_NE(testing::read_file(dir / "state.json").find(R"("auto_copy_gif": true)"),
            std::string::npos);
  update_app(s, message_number(K::SelectLanguage, 3));
  EXPECT_NE(testing::read_file(dir / "state.json").find(R"("language": "zh")"), std::string::npos);

  // After a load error nothing is written, and nothing is said.
  testing::TempDir broken;
  // Schema 2 is refused on load, so the store holds an error. The language still changes in
  // memory, while the file must keep its exact bytes, even through shut_down.
  testing::write_file(broken / "state.json", R"({"schema": 2})");
  DesktopState b = testing::boot_in(broken.path());
  const auto log_size = b.log_lines.size();
  update_app(b, message_number(K::SelectLanguage, 2));
  EXPECT_EQ(b.language, 2);
  EXPECT_EQ(b.log_lines.size(), log_size);
  EXPECT_EQ(testing::read_file(broken / "state.json"), R"({"schema": 2})");
  shut_down(b);
  EXPECT_EQ(testing::read_file(broken / "state.json"), R"({"schema": 2})");
}

TEST(SaveSettings, ChecksTheTypedNumbersFirst) {
  struct Case {
    std::string workers, retries, status;
    bool saved;
  };
  // Two checks run in turn. A leading space, a minus sign or a lone "+" fails as a number; 0 and
  // 17 are numbers but lie outside 1 to 16. A plus sign before digits is accepted, and both ends
  // of the retry range, 0 and 3, can be saved.
  const Case cases[] = {
      {" 4", "1", "동시 작업 수와 재시도는 정수로 입력해주세요.", false},
      {"4", "-1", "동시 작업 수와 재시도는 정수로 입력해주세요.", false},
      {"+", "1", "동시 작업 수와 재시도는 정수로 입력해주세요.", false},
      {"0", "1", "동시 작업은 1–16, 재시도는 0–3으로 설정해주세요.", false},
      {"17", "1", "동시 작업은 1–16, 재시도는 0–3으로 설정해주세요.", false},
      {"16", "3", "설정 저장 완료", true},
      {"+4", "0", "설정 저장 완료", true},
  };
  for (const auto& c : cases) {
    // Each row needs its own folder, because the presence of state.json is what shows whether the
    // settings were saved.
    testing::TempDir dir;
    DesktopState s = testing::boot_in(dir.path());
    s.workers_text = c.workers;
    s.retries_text = c.retries;
    update_app(s, Message(K::SaveSettings));
    EXPECT_EQ(s.page.status_line, c.status) << c.workers;
    EXPECT_EQ(fs::exists(dir / "state.json"), c.saved) << c.workers;
  }
}

TEST(PersistSettings, KeepsStoredNumbersUnlessTheTextIsInRange) {
  testing::TempDir dir;
  DesktopState s = testing::boot_in(dir.path());
  // Unlike SaveSettings, persist_settings does not fail on bad text: it succeeds and keeps the
  // stored count, here the default 2. A half-typed number therefore cannot block the saving of
  // other settings.
  for (const char* bad : {"abc", "0", "17"}) {
    s.workers_text = bad;
    ASSERT_TRUE(persist_settings(s));
    EXPECT_EQ(loaded_store(s)->state.settings.workers, 2u) << bad;
  }
  s.workers_text = "+4";
  s.theme_key = "light";
  ASSERT_TRUE(persist_settings(s));
  EXPECT_EQ(loaded_store(s)->state.settings.workers, 4u);
  EXPECT_NE(testing::read_file(dir / "state.json").find(R"("theme": "light")"), std::string::npos);
}

TEST(Boot, SettingsThemeLanguageAndToolResolution) {
  struct Case {
    std::string file;
    std::string theme;
    std::uint8_t language;
  };
  // "system" resolves to dark and "windows" to light. Names are matched with their case, so "Dark"
  // is unknown and falls back to pro-dark; "EN" and "en-US" likewise end at language 0.
  const Case cases[] = {
      {R"({"settings": {"theme": "system", "language": "EN"}})", "dark", 0},
      {R"({"settings": {"theme": "windows", "language": "ja"}})", "light", 2},
      {R"({"settings": {"theme": "Dark", "language": "en-US"}})", "pro-dark", 0},
      {R"({"settings": {"theme": "light", "language": "zh"}})", "light", 3},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::write_file(dir / "state.json", c.file);
    DesktopState s = testing::boot_in(dir.path());
    EXPECT_EQ(s.theme_key, c.theme) << c.file;
    EXPECT_EQ(s.language, c.language) << c.file;
  }

  // A schema it cannot read: defaults, and the error kept in the store.
  testing::TempDir dir;
  // The file asks for 9 workers and the light theme, so the defaults of 2 and pro-dark show that
  // nothing was taken from the refused file.
  testing::write_file(dir / "state.json",
                      R"({"schema": 2, "settings": {"workers": 9, "theme": "light"}})");
  DesktopState s = testing::boot_in(dir.path());
  EXPECT_EQ(std::get<std::string>(s.store), "지원하지 않는 설정 버전입니다. 원본을 유지합니다.");
  EXPECT_EQ(s.workers_text, "2");
  EXPECT_EQ(s.retries_text, "1");
  EXPECT_EQ(s.theme_key, "pro-dark");
  EXPECT_EQ(s.page.crf, 18);
  EXPECT_EQ(s.page.status_line, "영상 파일을 선택해주세요.");
  // Saving returns the stored load error, which keeps the unreadable original from being
  // overwritten with defaults.
  EXPECT_EQ(persist_settings(s).error(), "지원하지 않는 설정 버전입니다. 원본을 유지합니다.");

  // The real resolver, and its error in the status line when a tool is
  // missing.
  testing::TempDir real;
  // The colour configuration comes from the source tree, so the colour space check does not depend
  // on what the machine has set.
  testing::ScopedEnv ocio("VLMR_OCIO_CONFIG", VLMR_SOURCE_DIR "/assets/aces_1.2/config.ocio");
  DesktopState resolved =
      boot_app(BootInputs{.media_tools = resolve_ffmpeg_pair(), .data_folder = real.path()});
  EXPECT_TRUE(std::holds_alternative<MediaTools>(resolved.media_tools));
  EXPECT_EQ(resolved.page.status_line, "영상 파일을 선택해주세요.");
  EXPECT_FALSE(resolved.color_spaces.empty()) << resolved.ocio_error.value_or("");
  // A failed lookup is kept as text in media_tools and also replaces the usual prompt in the
  // status line; boot itself still completes.
  DesktopState missing = boot_app(
      BootInputs{.media_tools = fail("ffmpeg를 찾을 수 없습니다."), .data_folder = real.path()});
  EXPECT_EQ(std::get<std::string>(missing.media_tools), "ffmpeg를 찾을 수 없습니다.");
  EXPECT_EQ(missing.page.status_line, "ffmpeg를 찾을 수 없습니다.");
}

}  // namespace
}  // namespace vlmr
