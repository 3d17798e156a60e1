/*
 * Drives a real DesktopShell over a temporary data folder and checks what a user would meet:
 * window, fonts, themes, shortcuts, file chooser, focus order and pages. Input arrives as
 * dispatched messages or as simulated keys and clicks, and the results are read from the state,
 * the widgets or grabbed pixels. A test that writes to shell.state() directly follows it with a
 * Noop dispatch, which lets the views and the timer catch up. The TempDir is declared before its
 * shell, so the shell is destroyed first.
 */
#include "desktop/shell.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QFontDatabase>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>

#include "app/app_test_support.h"
#include "app/studio/theme.h"
#include "app/update.h"
#include "desktop/feedback_page.h"
#include "desktop/library_page.h"
#include "desktop/root_view.h"
#include "desktop/view_helpers.h"
#include "desktop/workflow_page.h"
#include "foundation/translate.h"
#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;

// The tool paths are fixed, so the tests that load a clip count on ffmpeg and ffprobe in /usr/bin.
// The folder passed here is also where the tests look for state.json.
DesktopState boot_in(const fs::path& folder) {
  return boot_app(BootInputs{.media_tools = MediaTools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"},
                             .data_folder = folder});
}

// Saves what the window shows, for a person looking at a failed run.
void save_grab(QWidget* window, const std::string& name) {
  const fs::path folder = fs::path(VLMR_BINARY_DIR) / "test-artifacts";
  fs::create_directories(folder);
  // The result of save() is dropped, so a picture that cannot be written does not fail a test. A
  // later grab of the same name replaces the earlier one.
  window->grab().save(QString::fromStdString((folder / (name + ".png")).string()));
}

// Skips hidden dialogs, since a dismissed one stays among the top-level widgets until it is
// deleted. It returns the first match, so it cannot show that there is no second one.
QFileDialog* open_chooser() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* dialog = qobject_cast<QFileDialog*>(w); dialog && dialog->isVisible()) return dialog;
  return nullptr;
}

TEST(DesktopShell, WindowSettingsAndFonts) {
  testing::TempDir dir;
  DesktopShell shell(boot_in(dir.path()));
  QWidget* window = shell.window();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  EXPECT_EQ(window->windowTitle(), "VLMR Encoder");
  EXPECT_EQ(window->size(), QSize(1440, 900));
  EXPECT_EQ(window->minimumSize(), QSize(1040, 700));
  EXPECT_EQ(QApplication::font().pixelSize(), 16);
  EXPECT_EQ(QApplication::font().family(), "Pretendard");
  const QStringList families = QFontDatabase::families();
  EXPECT_TRUE(families.contains("Pretendard"));
  EXPECT_TRUE(families.contains("Noto Sans CJK KR"));
  EXPECT_EQ(QApplication::focusWidget(), nullptr);
  EXPECT_EQ(shell.root()->workflow_page(0)->status_text()->qtext(), "영상 파일을 선택해주세요.");
  shell.state().language = 1;
  // The language was written straight into the state, which the labels do not notice by
  // themselves; the Noop makes the page read it again.
  shell.dispatch(Message(MessageKind::Noop));
  EXPECT_EQ(shell.root()->workflow_page(0)->status_text()->qtext(), "Choose a video file.");
  save_grab(window, "desktop-shell-start");
  // Starting up and refreshing leave no file behind, even with the language changed in memory.
  EXPECT_FALSE(fs::exists(dir / "state.json"));
}

// The window's first frame in Korean and English shows only letters that
// Pretendard holds, so Noto Sans CJK can wait until that frame is painted;
// a Japanese start needs it before.
TEST(DesktopShell, FirstFrameInKoreanAndEnglishNeedsNoCjkFace) {
  for (const std::uint8_t language : {0, 1, 2}) {
    testing::TempDir dir;
    DesktopState state = boot_in(dir.path());
    // Set before the shell takes the state over, so the first frame is already drawn in this
    // language rather than redrawn in it.
    state.language = language;
    DesktopShell shell(std::move(state));
    QWidget* window = shell.window();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    // Languages 0 and 1 must give false and 2 must give true. The cast to int prints a number on
    // failure, as a std::uint8_t would be streamed as a character.
    EXPECT_EQ(shows_letters_beyond_pretendard(window), language == 2) << int(language);
  }
}

TEST(DesktopShell, ThemeIsSavedAtOnceAndPaintsItsBase) {
  testing::TempDir dir;
  DesktopShell shell(boot_in(dir.path()));
  QWidget* window = shell.window();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  for (std::int64_t index : {0, 1, 2}) {
    shell.dispatch(message_number(MessageKind::SelectTheme, index));
    // The expected colour is built from the key the dispatch left in the state, not from the
    // index, so key and pixels must agree.
    const StudioTheme theme = build_theme(shell.state().theme_key);
    const Rgba base = studio_palette(theme).base;
    // The pixel check uses window coordinates on this image, which holds at a display scale of 1.
    const QImage image = window->grab().toImage();
    save_grab(window, "desktop-theme-" + shell.state().theme_key);
    // The page area's margin, right of the sidebar.
    EXPECT_EQ(image.pixelColor(window->width() - 4, 4), QColor(base.r, base.g, base.b))
        << shell.state().theme_key;
  }
  // The loop left index 2 chosen, so this is a real change back to 1. The file is read straight
  // after the dispatch, with no event loop turn and the shell still alive, which is what saving at
  // once means.
  shell.dispatch(message_number(MessageKind::SelectTheme, 1));
  EXPECT_NE(testing::read_file(dir / "state.json").find(R"("theme": "dark")"), std::string::npos);
}

TEST(DesktopShell, CtrlOOpensTheChooserAndACancelChangesNothing) {
  testing::TempDir dir;
  DesktopShell shell(boot_in(dir.path()));
  QWidget* window = shell.window();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  const std::string status = shell.state().page.status_line;
  QTest::keyClick(window, Qt::Key_O, Qt::ControlModifier);
  // The QPointer turns null when the dialog is deleted, so the check after the cancel tells a
  // deleted chooser from a hidden one.
  QPointer<QFileDialog> dialog = open_chooser();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->windowTitle(), "미디어 선택");
  EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
  save_grab(dialog, "desktop-media-chooser");
  dialog->reject();
  // Outside a running event loop, processEvents() alone does not carry out a deleteLater().
  // Sending the deferred deletes explicitly is what lets the pointer become null.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  EXPECT_TRUE(dialog.isNull());
  EXPECT_EQ(shell.state().page.status_line, status);
  EXPECT_TRUE(shell.state().page.inputs.empty());
}

// One chooser at a time, modal to the window: a double click on "파일 선택"
// and every later ask while it is open bring the one chooser forward, so no
// forgotten chooser is left to replace the inputs later.
TEST(DesktopShell, OneChooserAtATimeModalToTheWindow) {
  testing::TempDir dir;
  const fs::path clip = dir / "clip.mp4";
  testing::make_clip(clip, 1);
  DesktopShell shell(boot_in(dir / "data"));
  QWidget* window = shell.window();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  // Counts the visible choosers, because open_chooser() stops at the first and would miss a
  // second.
  const auto choosers = [] {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<QFileDialog*>(w) && w->isVisible()) ++n;
    return n;
  };
  auto* open = shell.root()->workflow_page(0)->findChild<QWidget*>("drop-open");
  // The button may carry either name. "drop-open" wins if it exists, even when hidden, and the
  // visibility check below then fails.
  if (!open) open = shell.root()->workflow_page(0)->findChild<QWidget*>("open-files");
  ASSERT_TRUE(open && open->isVisible());
  // The click goes to the window handle, and Qt finds the widget from the position, so the
  // button's centre is mapped into window coordinates.
  QTest::mouseDClick(window->windowHandle(), Qt::LeftButton, {},
                     open->mapTo(window, open->rect().center()));
  QCoreApplication::processEvents();
  QPointer<QFileDialog> dialog = open_chooser();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(choosers(), 1);
  // Window modality blocks the dialog's parent window, so the parent has to be the main window.
  EXPECT_EQ(dialog->parentWidget(), window);
  EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
  EXPECT_TRUE(dialog->isModal());
  // Twenty more asks, as a scripted run piled up: still the one chooser.
  for (int i = 0; i < 20; ++i) shell.dispatch(Message(MessageKind::OpenMediaDialog));
  shell.dispatch(Message(MessageKind::AddFilesDialog));
  QCoreApplication::processEvents();
  EXPECT_EQ(choosers(), 1);
  // A count of one would also fit a chooser that was closed and replaced; the same pointer shows
  // it is the first one.
  EXPECT_EQ(open_chooser(), dialog.data());
  // Typed into the chooser's name field, as a user may: the chooser brought
  // forward holds the focus there.
  auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
  ASSERT_TRUE(name);
  name->setText(QString::fromStdString(clip.string()));
  static_cast<QDialog*>(dialog.data())->accept();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  EXPECT_TRUE(dialog.isNull());
  EXPECT_EQ(choosers(), 0);
  // Exactly one entry: the repeated asks did not add the clip again.
  EXPECT_EQ(shell.state().page.inputs, std::vector<fs::path>{clip});
  // Answered, it lets the next ask open a chooser of its own.
  shell.dispatch(Message(MessageKind::AddFilesDialog));
  QPointer<QFileDialog> next = open_chooser();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->windowTitle(), QString::fromStdString(translate(0, "파일 추가")));
  next->reject();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  EXPECT_EQ(choosers(), 0);
  EXPECT_EQ(shell.state().page.inputs, std::vector<fs::path>{clip});
  // Choosing the clip started background work. It is given up to 60 seconds to end while the shell
  // and the clip's folder still exist.
  ASSERT_TRUE(QTest::qWaitFor([&] { return testing::work_settled(shell.state()); }, 60000));
}

TEST(DesktopShell, CtrlOAddsTheChosenClipThenProbesAndPicturesIt) {
  testing::TempDir dir;
  const fs::path clip = dir / "clip.mp4";
  testing::make_clip(clip, 3);
  DesktopShell shell(boot_in(dir / "data"));
  QWidget* window = shell.window();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  QTest::keyClick(window, Qt::Key_O, Qt::ControlModifier);
  QPointer<QFileDialog> dialog = open_chooser();
  ASSERT_TRUE(dialog);
  dialog->selectFile(QString::fromStdString(clip.string()));
  // QFileDialog keeps its accept() protected; the dialog's own is public.
  static_cast<QDialog*>(dialog.data())->accept();
  QCoreApplication::processEvents();
  EXPECT_EQ(shell.state().page.inputs, std::vector<fs::path>{clip});
  EXPECT_TRUE(shell.timer().isActive());  // the probe and thumbnails keep it ticking
  DesktopState& s = shell.state();
  // At most 750 rounds of 80 ms, so about 60 seconds. In each round the state takes in its pending
  // events first and the Noop then brings the page and timer up to date.
  for (int i = 0; i < 750 && !testing::work_settled(s); ++i) {
    QTest::qWait(80);
    testing::drain_input_events(s);
    shell.dispatch(Message(MessageKind::Noop));
  }
  ASSERT_TRUE(testing::work_settled(s));
  EXPECT_EQ(s.page.status_line, "h264 · 320×240 · 24.000 fps · 3.000초");
  EXPECT_EQ(shell.root()->workflow_page(0)->status_text()->text(), s.page.status_line);
  // Asserted before at(), which throws on a missing key. The map is keyed by the path's native
  // string.
  ASSERT_TRUE(s.input_thumbnails.contains(clip.native()));
  EXPECT_TRUE(s.input_thumbnails.at(clip.native()).image);
  EXPECT_FALSE(shell.timer().isActive());
  save_grab(window, "desktop-media-chosen");
}

TEST(DesktopShell, KeysGoThroughTheEventFilter) {
  testing::TempDir dir;
  DesktopShell shell(boot_in(dir.path()));
  QWidget* window = shell.window();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  QTest::keyClick(window, Qt::Key_I, Qt::ShiftModifier);
  EXPECT_EQ(shell.last_message(), MessageKind::SetInAtPlayhead);
  // The modifier decides: plain O sets the out point, while Ctrl+O opens the chooser.
  QTest::keyClick(window, Qt::Key_O);
  EXPECT_EQ(shell.last_message(), MessageKind::SetOutAtPlayhead);
  QTest::keyClick(window, Qt::Key_Space);
  EXPECT_EQ(shell.last_message(), MessageKind::TogglePlayback);
  // A Hangul layout types "ㅑ" on the physical I key (X11 key code 31).
  QKeyEvent hangul(QEvent::KeyPress, 0, Qt::NoModifier, 31, 0, 0, QStringLiteral("ㅑ"));
  shell.dispatch(Message(MessageKind::Noop));
  QApplication::sendEvent(window, &hangul);
  EXPECT_EQ(shell.last_message(), MessageKind::SetInAtPlayhead);
  // last_message() would still hold SetInAtPlayhead; after this Noop, an Alt+O that dispatches
  // nothing leaves Noop in place.
  shell.dispatch(Message(MessageKind::Noop));
  QTest::keyClick(window, Qt::Key_O, Qt::AltModifier);
  EXPECT_EQ(shell.last_message(), MessageKind::Noop);
}

TEST(DesktopShell, OneTimerFollowsTheSubscription) {
  testing::TempDir dir;
  DesktopShell shell(boot_in(dir.path()));
  shell.window()->show();
  EXPECT_FALSE(shell.timer().isActive());
  // Long enough for three ticks at 80 ms, so a count of zero means that no timer ran.
  QTest::qWait(300);
  EXPECT_EQ(shell.ticks(), 0u);

  shell.state().job_running = true;
  shell.dispatch(Message(MessageKind::Noop));
  EXPECT_TRUE(shell.timer().isActive());
  EXPECT_EQ(shell.timer().interval(), 80);
  const auto changes = shell.subscription_changes();
  QTest::qWait(1000);
  // About 12 a second; a busy machine may deliver fewer, never a burst.
  EXPECT_GE(shell.ticks(), 3u);
  // 1000 ms at 80 ms gives 12 or 13 ticks; 14 leaves a little room for a wait that overruns.
  EXPECT_LE(shell.ticks(), 14u);
  EXPECT_EQ(shell.subscription_changes(), changes);  // ticks do not restart it

  shell.state().playing = true;
  shell.dispatch(Message(MessageKind::Noop));
  // The job is still marked as running, so the shorter playback interval wins over 80 ms.
  EXPECT_EQ(shell.timer().interval(), 16);
  shell.state().playing = false;
  shell.state().job_running = false;
  shell.dispatch(Message(MessageKind::Noop));
  EXPECT_FALSE(shell.timer().isActive());
}

TEST(ViewHelpers, PaddedSectionAndLocalizedText) {
  QWidget fixed;
  fixed.setFixedSize(200, 100);
  std::unique_ptr<QFrame> section(padded_section(&fixed));
  section->adjustSize();
  // 16 px of padding on each side: 200 + 32 = 232 and 100 + 32 = 132.
  EXPECT_EQ(section->size(), QSize(232, 132));
  EXPECT_EQ(section->property("studio").toString(), "panel");
  section->layout()->removeWidget(&fixed);
  // `fixed` lives on the stack but became a child of the section, which is destroyed first and
  // would delete it. Taking it out of the layout and clearing its parent prevents that.
  fixed.setParent(nullptr);

  std::unique_ptr<QLabel> label(localized_text(1, "GIF 복사"));
  EXPECT_TRUE(label->text().contains("Copy GIF"));
  EXPECT_EQ(label->font().pixelSize(), 13);
  EXPECT_EQ(label->font().family(), "Pretendard");
}

TEST(DesktopShell, TabMovesTheFocusThroughTheMessage) {
  testing::TempDir dir;
  DesktopShell shell(boot_in(dir.path()));
  QWidget* window = shell.window();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  QTest::keyClick(window, Qt::Key_Tab);
  EXPECT_EQ(shell.last_message(), MessageKind::FocusNext);
  // Qt reports Shift+Tab as Key_Backtab. Both directions share one message kind, so the kind alone
  // does not tell them apart.
  QTest::keyClick(window, Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(shell.last_message(), MessageKind::FocusNext);
}

// The first frame waits for the start page alone. A tab chosen before its
// page is made shows that page at once with its fields in the Tab order; the
// pages and sections made after the first frame show the current state.
TEST(DesktopShell, PagesMadeAfterTheStartShowTheCurrentState) {
  testing::TempDir dir;
  DesktopShell shell(boot_in(dir.path()));
  RootView* root = shell.root();
  QWidget* window = shell.window();
  for (std::uint8_t tab = 1; tab < 8; ++tab) EXPECT_FALSE(root->page_built(tab)) << int(tab);
  // Changed while tabs 1 to 7 have no page yet, so a page made later must pick up English from the
  // state.
  shell.state().language = 1;
  shell.dispatch(Message(MessageKind::Noop));
  window->show();

  // Clicked without waiting for the window to be exposed, so the choice can come before the first
  // frame.
  QTest::mouseClick(root->findChild<QWidget*>("tab-7"), Qt::LeftButton);
  EXPECT_EQ(shell.state().tab, kTabFeedback);
  EXPECT_FALSE(root->page_built(kTabLibrary));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  auto* feedback = static_cast<FeedbackPage*>(root->page(kTabFeedback));
  EXPECT_TRUE(feedback->isVisible());
  EXPECT_EQ(feedback->title()->text(), translate(1, "피드백"));
  // The sidebar's tabs come first, then the page's controls.
  const auto in_field = [] {
    QWidget* w = QApplication::focusWidget();
    return qobject_cast<QPlainTextEdit*>(w) || qobject_cast<QLineEdit*>(w);
  };
  // Tabs until a text field has the focus, giving up after 60 presses so that a broken focus order
  // cannot loop forever.
  for (int i = 0; i < 60 && !in_field(); ++i) QTest::keyClick(window, Qt::Key_Tab);
  ASSERT_TRUE(QApplication::focusWidget());
  EXPECT_TRUE(feedback->isAncestorOf(QApplication::focusWidget()));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_A);
  const DesktopState& state = shell.state();
  // Whichever of the three fields came first got the letter. Joined, they equal "a" only if one
  // holds it and the others are empty.
  EXPECT_EQ(state.feedback_text + state.feedback_steps + state.feedback_contact, "a");

  // Runs the event loop until both pages exist, as they are made after the first frame without
  // being asked for.
  QTRY_VERIFY(root->page_built(kTabLibrary) && root->page_built(kTabSettings));
  auto* library = static_cast<LibraryPage*>(root->page(kTabLibrary));
  EXPECT_FALSE(library->isVisible());
  EXPECT_EQ(library->empty_text()->text(), translate(1, "완료한 작업이 여기에 저장됩니다."));
  // A settings section made while hidden shows the state once picked.
  shell.dispatch(message_number(MessageKind::SelectTab, kTabConvert));
  shell.dispatch(message_number(MessageKind::SelectWorkflowSection, 3));
  // This section is picked here for the first time, long after the language changed, so its
  // placeholder must already be English.
  auto* presets = root->workflow_page(0)->findChild<PickList*>("builtin-presets");
  ASSERT_TRUE(presets);
  EXPECT_TRUE(presets->isVisible());
  EXPECT_EQ(presets->placeholderText().toStdString(), translate(1, "기본 프리셋"));
  for (std::uint8_t tab = 0; tab < 8; ++tab) {
    shell.dispatch(message_number(MessageKind::SelectTab, tab));
    EXPECT_TRUE(root->page_built(tab)) << int(tab);
    // Tabs 0 and 1 are workflow pages with an accessor of their own; 2 to 7 come from page().
    EXPECT_TRUE(tab < 2 ? root->workflow_page(tab)->isVisible() : root->page(tab)->isVisible())
        << int(tab);
  }
  save_grab(window, "desktop-shell-pages-made-late");
}

}  // namespace
}  // namespace vlmr
