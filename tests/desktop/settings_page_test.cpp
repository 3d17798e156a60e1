/*
 * Drives the Settings page inside a shown shell and checks what its widgets then say, whether they
 * are enabled and whether they are visible. Most tests write fields of the shared DesktopState by
 * hand, carry them to the page with the shell's refresh() or the page's own sync(), and read
 * widgets back by object name. A written field shows only after one of those two calls. Clicks go
 * the other way: through the shell, where the state itself is checked, or into a recording sender,
 * where only the sent messages are.
 */
#include "desktop/settings_page.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QProgressBar>
#include <QStyleOptionComboBox>
#include <nlohmann/json.hpp>
#include <vector>

#include "desktop/root_view.h"
#include "desktop_test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using testing::save_grab;
using testing::ShownShell;

// Looks a widget up by object name and by type, TextView unless another is given. The check is
// EXPECT because ASSERT cannot be used in a function that returns a value; a missing widget is
// logged under its name and null goes back to the caller.
template <class W = TextView>
W* find(QWidget* root, const char* name) {
  W* w = root->findChild<W*>(name);
  EXPECT_TRUE(w) << name;
  return w;
}

// The text comes from the button's inner label view, not from the text property of the button
// itself.
std::string label(QWidget* root, const char* name) {
  return find<StudioButton>(root, name)->label()->text();
}
// Qt reports the effective state here, so a button inside a disabled parent counts as disabled
// too.
bool enabled(QWidget* root, const char* name) {
  return find<StudioButton>(root, name)->isEnabled();
}

// The shown shell on the Settings tab, set by hand so that entering the tab
// starts no tool check behind the test.
struct SettingsShell : ShownShell {
  SettingsPage* page;
  SettingsShell() {
    shell.state().tab = kTabSettings;
    // The cast is not checked at run time: the page kept at kTabSettings has to be a SettingsPage.
    page = static_cast<SettingsPage*>(shell.root()->page(kTabSettings));
    refresh();
  }
  // Opens a section without sending a message. The numbers follow the order of the section tabs: 0
  // display, 1 OCIO / Pipeline, 2 app update, 3 media tools, 4 presets, 5 error report.
  void show_section(std::uint8_t section) {
    shell.state().settings_section = section;
    refresh();
  }
};

TEST(SettingsPage, TitleTabsAndTheSelectedCard) {
  SettingsShell s;
  ASSERT_TRUE(s.page);
  TextView* title = find(s.page, "settings-title");
  EXPECT_EQ(title->text(), "Settings");
  EXPECT_EQ(title->font().pixelSize(), 22);
  EXPECT_EQ(title->font().weight(), QFont::Medium);
  const char* tabs[] = {"화면 설정",   "OCIO / Pipeline", "앱 업데이트",
                        "미디어 도구", "프리셋",          "오류 보고서"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(s.page->section_tab(i)->label()->text(), tabs[i]);
    EXPECT_EQ(s.page->section_tab(i)->label()->font().pixelSize(), 12);
  }
  EXPECT_TRUE(s.page->card(0)->isVisible());

  // The feedback section keeps its tab label under the heading "피드백",
  // and its button leaves for the Feedback tab.
  s.shell.state().job_running = true;  // tabs and the button still work
  QTest::mouseClick(s.page->section_tab(5), Qt::LeftButton);
  EXPECT_EQ(s.shell.state().settings_section, 5);
  EXPECT_EQ(s.page->section_tab(5)->property("studio").toString(), kSelectedSegment);
  // An unset property also reads as an empty string, so this holds whether the mark was cleared or
  // never set.
  EXPECT_EQ(s.page->section_tab(0)->property("studio").toString(), "");
  EXPECT_FALSE(s.page->card(0)->isVisible());
  ASSERT_TRUE(s.page->card(5)->isVisible());
  EXPECT_EQ(find(s.page->card(5), "heading")->text(), "피드백");
  QTest::mouseClick(find<StudioButton>(s.page, "write-feedback"), Qt::LeftButton);
  EXPECT_EQ(s.shell.state().tab, kTabFeedback);
  // Leaving for the Feedback tab must not reset the section, so a return to Settings finds section
  // 5 still open.
  EXPECT_EQ(s.shell.state().settings_section, 5);

  // The title stays the English word in English too.
  s.shell.state().job_running = false;
  s.shell.state().tab = kTabSettings;
  s.shell.state().language = 1;
  s.refresh();
  EXPECT_EQ(title->text(), "Settings");
  s.shell.state().language = 0;
}

TEST(SettingsPage, ChoosingLightSavesItAtOnceAndTheWindowTurnsLight) {
  SettingsShell s;
  // Theme cards are numbered like the SelectTheme values: 0 light, 1 dark, 2 pro-dark. A fresh
  // state starts on card 2.
  EXPECT_EQ(find<StudioButton>(s.page, "theme-card-2")->property("studio").toString(),
            kSelectedSegment);
  QTest::mouseClick(find<StudioButton>(s.page, "theme-card-0"), Qt::LeftButton);
  EXPECT_EQ(s.shell.last_message(), MessageKind::SelectTheme);
  EXPECT_EQ(s.shell.state().theme_key, "light");
  // The state file is read right after the click with no wait, so the save has to be finished
  // within the handling of the click itself.
  const auto saved = nlohmann::json::parse(testing::read_file(s.dir / "state.json"));
  EXPECT_EQ(saved["settings"]["theme"], "light");
  EXPECT_EQ(s.shell.root()->theme_key(), "light");
  EXPECT_EQ(find<StudioButton>(s.page, "theme-card-0")->property("studio").toString(),
            kSelectedSegment);
  EXPECT_EQ(find<StudioButton>(s.page, "theme-card-2")->property("studio").toString(), "");
  const QImage image = save_grab(s.shell.window(), "settings-light");
  // A pixel 4 in from the bottom right corner samples the page's background. Lightness runs from 0
  // to 255, so a value above 200 can only come from a light surface.
  const QColor page =
      image.pixelColor(s.shell.window()->width() - 4, s.shell.window()->height() - 4);
  EXPECT_GT(page.lightness(), 200);

  // A key that is none of the three, compared by its bytes, selects none.
  s.shell.state().theme_key = "Light";
  s.refresh();
  for (const char* card : {"theme-card-0", "theme-card-1", "theme-card-2"})
    EXPECT_EQ(find<StudioButton>(s.page, card)->property("studio").toString(), "") << card;
}

TEST(SettingsPage, BackgroundButtonsFollowTheLoadAndSendTheirMessages) {
  SettingsShell s;
  std::vector<MessageKind> sent;
  // Only the kinds are kept. The state changes that would follow such clicks are written by hand
  // below, so no file chooser or image load is needed.
  s.page->set_sender([&](Message m) { sent.push_back(m.kind); });
  DesktopState& state = s.shell.state();
  EXPECT_EQ(label(s.page, "background-choose"), "배경 이미지 선택");
  EXPECT_FALSE(enabled(s.page, "background-reset"));
  EXPECT_EQ(find(s.page, "background-name")->text(), "기본 배경");
  EXPECT_FALSE(find(s.page, "background-error")->isVisible());
  QTest::mouseClick(find<StudioButton>(s.page, "background-choose"), Qt::LeftButton);

  // While an image loads, a second choice is blocked but reset is open, even though no background
  // path is set yet.
  state.background_loading = true;
  s.page->sync(state);
  EXPECT_EQ(label(s.page, "background-choose"), "불러오는 중…");
  EXPECT_FALSE(enabled(s.page, "background-choose"));
  EXPECT_TRUE(enabled(s.page, "background-reset"));
  QTest::mouseClick(find<StudioButton>(s.page, "background-reset"), Qt::LeftButton);

  state.background_loading = false;
  state.background_error = "배경 이미지는 64 MiB 이하로 선택해주세요.";
  // The name shown is the last part of the path, if that part names a file: "/pictures/sky.png"
  // gives "sky.png". The last part of "/pictures/.." is ".." and "/" has none, so both fall back
  // to the default background's name.
  const std::pair<const char*, const char*> names[] = {
      {"/pictures/sky.png", "sky.png"}, {"/pictures/..", "기본 배경"}, {"/", "기본 배경"}};
  for (const auto& [path, name] : names) {
    state.background_path = path;
    s.page->sync(state);
    EXPECT_EQ(find(s.page, "background-name")->text(), name) << path;
  }
  EXPECT_TRUE(find(s.page, "background-error")->isVisible());
  EXPECT_EQ(find(s.page, "background-error")->text(), *state.background_error);
  // The exact list also proves that the repeated sync calls sent nothing themselves and that each
  // click sent one message.
  EXPECT_EQ(sent, (std::vector<MessageKind>{MessageKind::ChooseBackgroundImage,
                                            MessageKind::ResetBackgroundImage}));
  state.background_path.reset();
  state.background_error.reset();
}

// Builds a tool row from the fields that the tests vary most. The others keep their defaults, and
// an empty version stands for a tool that reported none.
Health row(std::string name, std::string status, bool available, std::string version = {}) {
  Health h;
  h.name = std::move(name);
  h.status = std::move(status);
  h.available = available;
  h.version = std::move(version);
  return h;
}

TEST(SettingsPage, ToolCardsShowStatusVersionAndPathsOnRequest) {
  SettingsShell s;
  DesktopState& state = s.shell.state();
  s.show_section(3);
  // With no tool rows the whole card container is hidden, not just empty.
  EXPECT_FALSE(find<QWidget>(s.page, "tool-cards")->isVisible());
  Health limited = row("ffmpeg", "limited", true, "ffmpeg version 6");
  limited.architectures = {"arm64", "x86_64"};
  limited.warnings = {"HTTPS/TLS 미지원"};
  limited.path = "/opt/ff/ffmpeg";
  limited.origin = "PATH";
  // The count and the list of attempts differ on purpose: the summary line must say 2 from this
  // field, although only one attempt below carries an error.
  limited.failed_candidates = 2;
  limited.attempts = {{"/bad/ffmpeg", "override", "exit 3"}, {"/opt/ff/ffmpeg", "PATH", {}}};
  Health error = row("deno", "error", false);
  error.error = "실행 실패";
  state.tool_rows = {limited, row("ffprobe", "ok", true), row("yt-dlp", "missing", false), error};
  s.refresh();
  const auto& cards = s.page->tool_cards();
  ASSERT_EQ(cards.size(), 4u);
  EXPECT_TRUE(find<QWidget>(s.page, "tool-cards")->isVisible());
  EXPECT_EQ(cards[0]->width(), 300);
  const char* statuses[] = {"일부 기능 제한", "정상", "없음", "실행 오류"};
  // A missing version reads differently by availability: ffprobe is available, so its text adds
  // that it ran, while yt-dlp and deno get the plain text.
  const char* versions[] = {"ffmpeg version 6", "버전 정보 없음 · 실행 확인", "버전 정보 없음",
                            "버전 정보 없음"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(cards[i]->status()->text(), statuses[i]);
    EXPECT_EQ(cards[i]->version()->text(), versions[i]);
  }
  EXPECT_EQ(cards[0]->architectures()->text(), "arm64 / x86_64");
  // A version line that wraps pushes the next line down instead of hiding
  // under it.
  state.tool_rows[0].version =
      "ffmpeg version 6.1.1-3ubuntu5 Copyright (c) 2000-2023 the FFmpeg developers built with gcc";
  s.refresh();
  save_grab(s.shell.window(), "settings-tool-long-version");
  TextView* version = cards[0]->version();
  // The view must be at least as tall as its text needs at this width, or the last line would be
  // cut off.
  EXPECT_GE(version->height(), version->heightForWidth(version->width()));
  // Proves that the text really wraps; with a single line the checks around it would pass without
  // testing anything.
  EXPECT_GT(version->heightForWidth(version->width()), version->line_height());
  EXPECT_GE(cards[0]->architectures()->y(), version->geometry().bottom());
  state.tool_rows[0].version = "ffmpeg version 6";
  s.refresh();
  // With details off, only the warning and the fallback summary remain; paths, origin and single
  // attempts are left out.
  EXPECT_EQ(cards[0]->detail_lines(),
            (std::vector<std::string>{"HTTPS/TLS 미지원", "앞선 경로 2개 실패 · 대체 경로 사용"}));
  EXPECT_TRUE(cards[3]->findChild<TextView*>("tool-error")->isVisible());

  // The page still has the shell's sender here, so the click reaches the state and comes back to
  // the cards without a refresh in the test.
  find<QCheckBox>(s.page, "tool-details")->click();
  EXPECT_TRUE(state.show_tool_details);
  EXPECT_EQ(
      cards[0]->detail_lines(),
      (std::vector<std::string>{"HTTPS/TLS 미지원", "/opt/ff/ffmpeg", "PATH",
                                "앞선 경로 2개 실패 · 대체 경로 사용", "/bad/ffmpeg: exit 3"}));
  // This row has neither path nor origin: the empty path stays as an empty line and the empty
  // origin becomes a dash. The successful attempt of the first card, whose error is empty, adds no
  // line at all.
  EXPECT_EQ(cards[1]->detail_lines(), (std::vector<std::string>{"", "—"}));

  // A card's repair names its tool.
  std::vector<Message> sent;
  // Whole messages are kept this time, because the text that names the tool matters as well as the
  // kind.
  s.page->set_sender([&](Message m) { sent.push_back(std::move(m)); });
  QTest::mouseClick(cards[2]->repair(), Qt::LeftButton);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, MessageKind::RepairTools);
  EXPECT_EQ(sent[0].text(), "yt-dlp");

  // Going from four rows to one must also drop the three surplus cards.
  state.tool_rows.resize(1);
  s.page->sync(state);
  EXPECT_EQ(s.page->tool_cards().size(), 1u);
}

TEST(SettingsPage, ToolActionsFollowTheJobFlags) {
  SettingsShell s;
  DesktopState& state = s.shell.state();
  // A row is needed before the section opens, so that there is a card whose repair button can be
  // checked below.
  state.tool_rows = {row("ffmpeg", "ok", true)};
  s.show_section(3);
  const char* actions[] = {"tools-refresh", "tools-repair-all", "tools-rollback"};
  EXPECT_EQ(label(s.page, "tools-refresh"), "도구 상태 새로고침");
  for (const char* name : actions) EXPECT_TRUE(enabled(s.page, name)) << name;
  EXPECT_FALSE(enabled(s.page, "tools-cancel"));

  // Two flags work together: tool_running locks the actions and opens cancel, while tool_repairing
  // only chooses between the repair and the check wording.
  state.tool_running = true;
  state.tool_repairing = true;
  s.page->sync(state);
  EXPECT_EQ(label(s.page, "tools-refresh"), "복구 중…");
  EXPECT_EQ(label(s.page, "tools-cancel"), "복구 취소");
  for (const char* name : actions) EXPECT_FALSE(enabled(s.page, name)) << name;
  EXPECT_FALSE(s.page->tool_cards()[0]->repair()->isEnabled());
  EXPECT_TRUE(enabled(s.page, "tools-cancel"));
  state.tool_repairing = false;
  s.page->sync(state);
  EXPECT_EQ(label(s.page, "tools-refresh"), "점검 중…");
  EXPECT_EQ(label(s.page, "tools-cancel"), "점검 취소");

  state.tool_running = false;
  // An encode job locks the same three tool actions as a tool job does, but saving the settings
  // stays possible.
  state.job_running = true;
  s.page->sync(state);
  for (const char* name : actions) EXPECT_FALSE(enabled(s.page, name)) << name;
  EXPECT_TRUE(enabled(s.page, "save-settings"));
  state.job_running = false;

  // media_tools holds either the pair of paths or an error text, and the summary shows whichever
  // is there.
  state.media_tools = MediaTools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};
  s.page->sync(state);
  EXPECT_EQ(find(s.page, "tools-summary")->text(),
            "FFmpeg\n/usr/bin/ffmpeg\n\nFFprobe\n/usr/bin/ffprobe");
  state.media_tools = std::string("ffmpeg를 실행할 수 없습니다.");
  s.page->sync(state);
  EXPECT_EQ(find(s.page, "tools-summary")->text(), "ffmpeg를 실행할 수 없습니다.");
}

TEST(SettingsPage, UpdateSectionButtonsStatusAndBar) {
  SettingsShell s;
  DesktopState& state = s.shell.state();
  s.show_section(2);
  EXPECT_EQ(find(s.page, "update-version")->text(), "VLMR Encoder 2.0.8");
  EXPECT_EQ(find(s.page, "update-status")->text(), "업데이트 정보를 아직 확인하지 않았습니다.");
  EXPECT_EQ(label(s.page, "update-install"), "업데이트하고 다시 시작");
  EXPECT_FALSE(enabled(s.page, "update-install"));
  EXPECT_FALSE(enabled(s.page, "update-rollback"));
  EXPECT_TRUE(enabled(s.page, "update-clean"));
  EXPECT_FALSE(enabled(s.page, "update-cancel"));

  state.release_check = std::string("업데이트 서버 HTTP 404 Not Found");
  // The report is copied into the state, so a later change to this local one needs a new
  // assignment. Rollback opens for the status "installed" and closes again for "failed" at the
  // end.
  Report report;
  report.status = "installed";
  state.install_report = report;
  s.page->sync(state);
  EXPECT_EQ(find(s.page, "update-status")->text(),
            "업데이트 확인 실패: 업데이트 서버 HTTP 404 Not Found");
  EXPECT_TRUE(enabled(s.page, "update-rollback"));
  state.tool_running = true;  // a tool job blocks a restore, not a cleanup
  s.page->sync(state);
  EXPECT_FALSE(enabled(s.page, "update-rollback"));
  EXPECT_TRUE(enabled(s.page, "update-clean"));
  state.tool_running = false;

  state.update_running = true;
  state.update_status_text = "업데이트 캐시 정리 중…";
  // Progress outside 0 to 1 is clamped: 1.5 fills the bar to its maximum, and -0.2 further down
  // leaves it at 0.
  state.update_progress = 1.5f;
  s.page->sync(state);
  EXPECT_EQ(label(s.page, "update-check"), "확인 중…");
  EXPECT_FALSE(enabled(s.page, "update-check"));
  EXPECT_FALSE(enabled(s.page, "update-rollback"));
  EXPECT_FALSE(enabled(s.page, "update-clean"));
  EXPECT_TRUE(enabled(s.page, "update-cancel"));
  EXPECT_FALSE(enabled(s.page, "update-install"));
  EXPECT_EQ(find(s.page, "update-activity")->text(), "업데이트 캐시 정리 중…");
  auto* bar = find<QProgressBar>(s.page, "update-progress");
  EXPECT_EQ(bar->value(), bar->maximum());
  state.update_progress = -0.2f;
  s.page->sync(state);
  EXPECT_EQ(bar->value(), 0);
  state.update_running = false;

  report.status = "failed";
  state.install_report = report;
  s.page->sync(state);
  EXPECT_FALSE(enabled(s.page, "update-rollback"));
}

TEST(SettingsPage, OcioOutputAndPresetSections) {
  SettingsShell s;
  DesktopState& state = s.shell.state();
  state.ocio_config.reset();
  s.show_section(1);
  EXPECT_EQ(find(s.page, "ocio-path")->text(), "");
  EXPECT_TRUE(enabled(s.page, "ocio-choose"));
  EXPECT_EQ(find(s.page, "output-text")->text(), "소스 옆에 자동 저장");
  EXPECT_FALSE(enabled(s.page, "output-reset"));
  // Without working media tools both OCIO buttons are locked, whereas the output folder buttons do
  // not depend on them.
  state.media_tools = std::string("ffmpeg를 실행할 수 없습니다.");
  state.default_output_dir = "/renders/out";
  s.page->sync(state);
  EXPECT_FALSE(enabled(s.page, "ocio-choose"));
  EXPECT_FALSE(enabled(s.page, "ocio-reset"));
  EXPECT_TRUE(enabled(s.page, "output-choose"));
  EXPECT_TRUE(enabled(s.page, "output-reset"));
  EXPECT_EQ(find(s.page, "output-text")->text(), "/renders/out");
  state.default_output_dir.reset();

  auto* store = loaded_store(state);
  ASSERT_TRUE(store);
  // Two presets share a name to separate position from content: the button is found by its index,
  // preset-1, but its message carries the name "web".
  store->state.presets = {{"web", {}}, {"web", {}}};
  s.show_section(4);
  std::vector<Message> sent;
  s.page->set_sender([&](Message m) { sent.push_back(std::move(m)); });
  QTest::mouseClick(find<StudioButton>(s.page, "preset-1"), Qt::LeftButton);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, MessageKind::ApplySavedPreset);
  EXPECT_EQ(sent[0].text(), "web");
  // A running job blocks applying a preset, which would change settings, but not saving one.
  state.job_running = true;
  s.page->sync(state);
  EXPECT_FALSE(enabled(s.page, "preset-0"));
  EXPECT_TRUE(enabled(s.page, "save-preset"));
  state.job_running = false;
  // The store now holds an error text in place of its loaded content, so the pointer taken from it
  // above must not be used past this line. The list disappears, yet the save button stays visible.
  state.store = std::string("상태 파일 읽기 실패");
  s.page->sync(state);
  EXPECT_FALSE(find<QWidget>(s.page, "preset-list")->isVisible());
  EXPECT_TRUE(find<StudioButton>(s.page, "save-preset")->isVisible());
}

}  // namespace
}  // namespace vlmr

namespace vlmr {
namespace {

// The language list at the default window size, in every theme: the field
// and its open popup show "简体中文" whole, in the field's own font.
TEST(SettingsPage, TheLanguageListShowsEveryNameWhole) {
  SettingsShell s;
  ASSERT_EQ(s.shell.window()->size(), QSize(1440, 900));
  // Language 3 is the entry "简体中文", which the field has to show in each theme below.
  s.shell.dispatch(message_number(MessageKind::SelectLanguage, 3));
  auto* combo = find<PickList>(s.page, "language");
  const char* themes[] = {"light", "dark", "pro-dark"};
  for (int theme : {0, 1, 2}) {
    SCOPED_TRACE(themes[theme]);
    s.shell.dispatch(message_number(MessageKind::SelectTheme, theme));
    s.refresh();
    ASSERT_EQ(combo->currentText(), QString::fromUtf8("简体中文"));
    // The option is filled by hand so that the style can be asked for the text area alone, without
    // the frame and the arrow. That area, not the full width of the field, has to hold the name.
    QStyleOptionComboBox field;
    field.initFrom(combo);
    field.currentText = combo->currentText();
    const QRect edit = combo->style()->subControlRect(QStyle::CC_ComboBox, &field,
                                                      QStyle::SC_ComboBoxEditField, combo);
    EXPECT_GE(edit.width(), combo->fontMetrics().horizontalAdvance(combo->currentText()));

    combo->showPopup();
    QAbstractItemView* view = combo->view();
    // The popup's sizes are read only once it is visible, since its list is laid out on showing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->isVisible(); }, 5000));
    EXPECT_EQ(view->font().pixelSize(), combo->font().pixelSize());
    // An entry is elided when its row needs more than the list's width.
    const int width = view->viewport()->width();
    // The column's hint covers the widest entry as a whole; the loop then checks each row, so that
    // a failure names its entry.
    EXPECT_GE(width, view->sizeHintForColumn(0));
    for (int row = 0; row < combo->count(); ++row) {
      SCOPED_TRACE(combo->itemText(row).toStdString());
      EXPECT_GE(width, view->sizeHintForIndex(view->model()->index(row, 0)).width());
      // Strictly less, because the bare text must leave some room for the row's own padding.
      EXPECT_LT(view->fontMetrics().horizontalAdvance(combo->itemText(row)), width);
    }
    save_grab(view->window(), std::string("settings-language-list-") + themes[theme]);
    // Closed before the next theme is chosen, so that each pass opens and measures the popup
    // afresh.
    combo->hidePopup();
  }
}

}  // namespace
}  // namespace vlmr
