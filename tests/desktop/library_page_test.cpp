// The Library tab on the real window and core, over a data folder whose
// Library holds media made now.
#include "desktop/library_page.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QClipboard>
#include <QEnterEvent>
#include <QLineEdit>
#include <fstream>
#include <regex>

#include "app/library_test_support.h"
#include "app/status.h"
#include "desktop/item_menu.h"
#include "desktop/root_view.h"
#include "desktop/view_parts.h"
#include "desktop_test_support.h"
#include "foundation/translate.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using K = MessageKind;
using testing::save_grab;
using testing::ShownShell;

// Runs ffmpeg with the shared quiet options first and the caller's `args` after them, so the
// output path has to come last in `args`. `-y` overwrites an existing file and `-nostdin` keeps
// the tool from waiting for input.
void make_media(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-hide_banner", "-v", "error", "-nostdin", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  auto made =
      run_tool_with_limits("/usr/bin/ffmpeg", all, CancelFlag(), std::chrono::minutes(5), 1 << 20);
  // A fatal assertion returns from this function alone. The calling test records the failure but
  // goes on, without the file it asked for.
  ASSERT_TRUE(made) << made.error();
}

// A video-only H.264 pattern of `seconds`.
fs::path make_clip(const fs::path& path, int seconds) {
  // The lavfi source generates the picture, so no input file is needed. At 24 frames a second,
  // `seconds` = 2 gives 48 frames.
  make_media({"-f", "lavfi", "-i",
              fmt::format("testsrc2=size=320x240:rate=24:duration={}", seconds), "-c:v", "libx264",
              "-preset", "ultrafast", "-pix_fmt", "yuv420p", path.native()});
  // The path comes back whether or not the tool succeeded, which lets callers name and make a clip
  // in one expression.
  return path;
}

// The running ffmpeg children, one command line each. The name is the only filter, so any ffmpeg
// child counts, whatever started it. Tests that count hover decoders therefore wait for
// `thumbnails_done` first.
std::vector<std::string> decoders() { return testing::live_children("ffmpeg"); }

// A shown shell with shortcuts for the Library. The usual order is `add`, then `open_tab`, then
// `thumbnails_done`: items go straight into the store, opening the tab brings them to the page,
// and the wait lets the background work finish before anything is measured.
struct LibraryShell : ShownShell {
  DesktopState& state() { return shell.state(); }
  // The cast is unchecked and relies on the page at `kTabLibrary` being a `LibraryPage`. A null
  // page stays null.
  LibraryPage* page() { return static_cast<LibraryPage*>(shell.root()->page(kTabLibrary)); }
  // Appends to the loaded store without sending a message, so the page shows the item only after a
  // later dispatch or refresh. The file need not exist, which is how the tests make a missing
  // item.
  void add(const fs::path& path, std::string kind) {
    loaded_store(state())->state.library.push_back(
        LibraryItem{path, std::nullopt, 1, std::move(kind)});
  }
  // Also works when the Library is already the current tab: tests call it again after `add` to
  // bring the new items in. The posted events are delivered here so that pending layout work is
  // done before the caller looks at widgets.
  void open_tab() {
    shell.dispatch(message_number(K::SelectTab, kTabLibrary));
    QCoreApplication::sendPostedEvents();
  }
  // The shell's own timer applies the worker results.
  bool thumbnails_done() {
    // Each picture is a probe and a frame grab; a busy machine takes minutes.
    return QTest::qWaitFor([&] { return state().library_thumbs_pending == 0; }, 480000);
  }
  // Searches only the cards the page holds now. An item on another page of the list, or a missing
  // file that is still hidden, is recorded as a failure and gives null.
  LibraryCard* card_of(const fs::path& path) {
    for (std::size_t i = 0; i < page()->card_count(); ++i)
      if (page()->card(i)->path() == path.native()) return page()->card(i);
    ADD_FAILURE() << "no card for " << path;
    return nullptr;
  }
  // Sends the hover event straight to the widget, so the result doesn't depend on where the real
  // pointer is. The same point is given in widget, window and screen coordinates, as the event
  // requires.
  void enter(QWidget* widget) {
    const QPointF at(2, 2);
    QEnterEvent event(at, widget->mapTo(widget->window(), at), widget->mapToGlobal(at));
    QApplication::sendEvent(widget, &event);
  }
  void leave(QWidget* widget) {
    QEvent event(QEvent::Leave);
    QApplication::sendEvent(widget, &event);
  }
};

// Starts with an empty Library, then goes one item past a full page, and ends with the column
// arithmetic at exact widths.
TEST(LibraryPage, EmptyPagingAndColumns) {
  LibraryShell s;
  s.open_tab();
  LibraryPage* page = s.page();
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->empty_text()->isVisible());
  EXPECT_EQ(page->empty_text()->text(), "완료한 작업이 여기에 저장됩니다.");
  EXPECT_EQ(page->page_label()->text(), "0개 · 1페이지");
  EXPECT_FALSE(page->previous()->isEnabled());
  EXPECT_FALSE(page->next()->isEnabled());
  EXPECT_FALSE(page->undo()->isEnabled());
  EXPECT_EQ(page->search()->placeholderText(), "결과 검색");

  std::vector<fs::path> files;
  // 25 files are one more than the 24 cards of a page, the smallest number that enables the next
  // button and leaves a single card on page two.
  for (int i = 0; i < 25; ++i) {
    files.push_back(s.dir.path() / fmt::format("note{:02}.txt", i));
    std::ofstream(files.back()) << "x";
    s.add(files.back(), "txt");
  }
  s.open_tab();
  ASSERT_TRUE(s.thumbnails_done());
  EXPECT_FALSE(page->empty_text()->isVisible());
  EXPECT_EQ(page->card_count(), 24u);
  EXPECT_EQ(page->page_label()->text(), "25개 · 1페이지");
  ASSERT_TRUE(page->next()->isEnabled());
  save_grab(s.shell.window(), "library-page");
  // A full page fits the page area, header, filter and cards, down to the
  // window's minimum size, and the row holds as many cards as the page
  // counted columns: the scroll bar takes no more than its 10 pixels.
  for (const QSize size : {QSize(1440, 900), QSize(1040, 700)}) {
    s.shell.window()->resize(size);
    save_grab(s.shell.window(), fmt::format("library-page-{}", size.width()));
    EXPECT_EQ(s.shell.window()->size(), size);
    const QStringList clipped = testing::clipped_widgets(page);
    EXPECT_TRUE(clipped.isEmpty()) << clipped.join("\n").toStdString();
    // Three columns are needed for the row checks below: cards 0 to 2 share a row and card 3
    // starts the next one.
    ASSERT_EQ(page->columns(), 3) << size.width();
    EXPECT_EQ(page->card(2)->y(), page->card(0)->y()) << size.width();
    EXPECT_GT(page->card(3)->y(), page->card(0)->y()) << size.width();
  }
  QTest::mouseClick(page->next(), Qt::LeftButton);
  EXPECT_EQ(page->page_label()->text(), "25개 · 2페이지");
  EXPECT_EQ(page->card_count(), 1u);
  EXPECT_FALSE(page->next()->isEnabled());
  EXPECT_TRUE(page->previous()->isEnabled());
  // The new page's thumbnail is fetched.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return s.state().library_thumbnails.contains(files[24].native()); }, 120000));

  // Width, expected columns, expected card width. The numbers agree with 12 pixels taken off the
  // whole and 6 between cards: 517 - 12 = 505 for one column, 518 - 12 - 6 = 500 for two of 250,
  // and 774 - 12 - 12 = 750 for three of 250. One pixel, 517 to 518, decides between one and two
  // columns.
  const std::tuple<int, int, int> widths[] = {{517, 1, 505}, {518, 2, 250}, {774, 3, 250}};
  for (const auto& [width, columns, card] : widths) {
    // Sets the width on the page directly, without resizing the window. The page still shows its
    // second page, so card 0 is the only card.
    page->set_available_width(width);
    EXPECT_EQ(page->columns(), columns) << width;
    EXPECT_EQ(page->card(0)->width(), card) << width;
    // Cards keep a 16:10 shape with the height rounded to the nearest pixel: 505 gives 315.625, so
    // 316, and 250 gives 156.25, so 156.
    EXPECT_EQ(page->card(0)->height(), std::lround(card * 10.0 / 16.0)) << width;
  }
}

// One item of each kind (video, sound, folder, missing file, plain file with a long name) goes
// through the same page, so that each face can be told from the others.
TEST(LibraryPage, CardFacesBadgesNamesAndTheTooltip) {
  LibraryShell s;
  const fs::path clip = make_clip(s.dir.path() / "clip.mp4", 2);
  const fs::path sound = s.dir.path() / "sound.wav";
  make_media({"-f", "lavfi", "-i", "sine=duration=1", sound.native()});
  const fs::path folder = s.dir.path() / "frames";
  fs::create_directories(folder);
  const fs::path missing = s.dir.path() / "gone.mp4";
  // 96 letters and ".txt" make 100 characters, well past the 80 a title keeps.
  const fs::path long_name = s.dir.path() / (std::string(96, 'n') + ".txt");
  std::ofstream(long_name) << "x";
  s.add(clip, "mp4");
  s.add(sound, "wav");
  s.add(folder, "directory");
  s.add(missing, "mp4");
  s.add(long_name, "txt");
  s.open_tab();
  // Before any thumbnail: the loading face, no badge, a present file's menu.
  LibraryCard* video = s.card_of(clip);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->glyph()->text(), "▧");
  EXPECT_EQ(video->status()->text(), "불러오는 중…");
  EXPECT_FALSE(video->badge_box()->isVisible());
  EXPECT_EQ(video->menu()->entries().size(), 5u);
  ASSERT_TRUE(s.thumbnails_done());

  // Opening the tab made the video's thumbnail in the cache.
  bool cached = false;
  // The whole file name has to match: 16 lowercase hex digits and ".jpg". The iterator throws if
  // the cache folder was never made, which also fails the test.
  for (const auto& entry : fs::directory_iterator(s.dir.path() / "library-thumbnails"))
    cached |= std::regex_match(entry.path().filename().string(), std::regex("[0-9a-f]{16}\\.jpg"));
  EXPECT_TRUE(cached);
  EXPECT_TRUE(video->picture()->isVisible());
  EXPECT_NE(video->picture()->image_id(), 0u);
  EXPECT_EQ(video->badge()->text(), "00:02");
  EXPECT_EQ(video->kind()->text(), "MP4");

  LibraryCard* audio = s.card_of(sound);
  EXPECT_EQ(audio->glyph()->text(), "♪");
  EXPECT_EQ(audio->status()->text(), "오디오");
  EXPECT_EQ(audio->menu()->entries().size(), 4u);  // no "Convert로 가져오기"
  LibraryCard* frames = s.card_of(folder);
  EXPECT_EQ(frames->glyph()->text(), "▤");
  EXPECT_EQ(frames->status()->text(), "시퀀스 · 결과 모음");
  EXPECT_EQ(frames->kind()->text(), "모음");

  // The missing file is hidden until asked for.
  EXPECT_EQ(s.page()->card_count(), 4u);
  // Until this flag is set, the page holds four of the five items, and `card_of` would find no
  // card for the missing one.
  s.shell.dispatch(message_flag(K::ShowMissingItems, true));
  LibraryCard* gone = s.card_of(missing);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status()->text(), "파일을 찾을 수 없음");
  EXPECT_FALSE(gone->exists());
  std::vector<std::string> actions;
  // Compares the action keys, not the drawn labels. With the file gone, only the entries that need
  // no file are left: copying the path and removing the item.
  for (const auto& e : gone->menu()->entries()) actions.push_back(e.action);
  EXPECT_EQ(actions, (std::vector<std::string>{"경로 복사", "라이브러리에서 제거"}));

  // Badges from the media facts.
  for (const auto& [seconds, badge] : {std::pair{59.2, "01:00"}, std::pair{3725.0, "1:02:05"}}) {
    // Changes the duration in the state and lets the refresh redraw the badge. This needs the
    // probe that the finished thumbnail left there. Part seconds round up, so 59.2 becomes 60 and
    // shows as 01:00, while 3725 is 3600 + 120 + 5 and shows as 1:02:05.
    s.state().library_thumbnails[clip.native()].probe->duration = seconds;
    s.refresh();
    EXPECT_EQ(video->badge()->text(), badge);
  }

  LibraryCard* named = s.card_of(long_name);
  const std::string name = long_name.filename().string();
  ASSERT_EQ(name.size(), 100u);
  EXPECT_EQ(named->title()->text(), name.substr(0, 80) + "…");
  EXPECT_EQ(named->tooltip_timer().interval(), 650);
  // The tooltip belongs to the title box, so the hover goes there and not to the card. It starts
  // the 650 ms timer, and nothing may show before that runs out.
  s.enter(named->title_box());
  EXPECT_TRUE(named->tooltip_timer().isActive());
  // The tooltip may not have been created yet, so the pointer is tested before its visibility.
  EXPECT_FALSE(named->tooltip() && named->tooltip()->isVisible());
  ASSERT_TRUE(QTest::qWaitFor([&] { return named->tooltip() && named->tooltip()->isVisible(); }));
  QStringList shown;
  // The tooltip gives the whole name that the title cut short, then the size of the one-byte file.
  for (auto* t : named->tooltip()->findChildren<TextView*>()) shown << t->qtext();
  EXPECT_EQ(shown, (QStringList{QString::fromStdString(name), "1 bytes"}));
  save_grab(s.shell.window(), "library-cards");
  s.leave(named->title_box());
  EXPECT_FALSE(named->tooltip()->isVisible());
}

// Follows one menu through the keyboard, an outside press, a right click on another card and a
// choice made in English. The steps build on each other, since the highlight left by one is where
// the next starts.
TEST(LibraryPage, ItemMenuKeysClicksAndPlace) {
  LibraryShell s;
  const fs::path first = s.dir.path() / "first.txt", second = s.dir.path() / "second.txt";
  std::ofstream(first) << "x";
  std::ofstream(second) << "y";
  s.add(first, "txt");
  s.add(second, "txt");
  s.open_tab();
  ASSERT_TRUE(s.thumbnails_done());
  LibraryCard* card = s.card_of(first);
  LibraryMenu* menu = card->menu();
  QTest::mouseClick(menu->button(), Qt::LeftButton);
  ASSERT_EQ(s.state().open_item_menu, first.native());
  ASSERT_TRUE(menu->list());
  EXPECT_TRUE(menu->list()->isVisible());
  // The list is a child of the window and not of the card, so the card and the page can't clip it.
  EXPECT_EQ(menu->list()->parentWidget(), s.shell.window());
  EXPECT_EQ(menu->list()->width(), 220);
  const QPoint button_right = menu->mapTo(s.shell.window(), QPoint(menu->width(), 0));
  // `QRect::right()` is the last pixel inside, one less than the edge: a list 220 wide at x = 100
  // has `right()` 319. Adding 1 gives the edge that must meet the button's.
  EXPECT_EQ(menu->list()->geometry().right() + 1, button_right.x());
  EXPECT_EQ(card->frame()->property("studio").toString(), "card_outline_highlighted");
  save_grab(s.shell.window(), "library-menu");

  // Up first highlights the last entry; both arrows wrap.
  const std::size_t n = menu->entries().size();
  ASSERT_EQ(n, 5u);
  QWidget* window = s.shell.window();
  // The keys go to the window, not the list, so this also checks that the window hands them to the
  // open menu.
  QTest::keyClick(window, Qt::Key_Up);
  EXPECT_EQ(menu->hovered(), n - 1);
  QTest::keyClick(window, Qt::Key_Down);
  EXPECT_EQ(menu->hovered(), 0u);
  QTest::keyClick(window, Qt::Key_Up);
  EXPECT_EQ(menu->hovered(), n - 1);
  QTest::keyClick(window, Qt::Key_Escape);
  EXPECT_FALSE(s.state().open_item_menu);
  EXPECT_FALSE(menu->list());

  // A press outside closes it; the highlight stays with the widget.
  QTest::mouseClick(menu->button(), Qt::LeftButton);
  ASSERT_TRUE(s.state().open_item_menu);
  EXPECT_EQ(menu->hovered(), n - 1);
  QTest::mouseClick(s.page(), Qt::LeftButton, {}, QPoint(s.page()->width() / 2, 8));
  EXPECT_FALSE(s.state().open_item_menu);
  // A right press on another card opens that card's menu.
  QTest::mouseClick(menu->button(), Qt::LeftButton);
  // The first menu is still open here. The state holds a single open path, so opening the second
  // card's menu replaces the first.
  QTest::mouseClick(s.card_of(second), Qt::RightButton, {}, QPoint(40, 40));
  EXPECT_EQ(s.state().open_item_menu, second.native());
  s.shell.dispatch(Message(K::CloseItemMenu));

  // In English, Enter sends the Korean action key.
  std::vector<Message> sent;
  // Records the two messages under test instead of carrying them out, and passes the rest to the
  // shell. Without that forwarding the menu could not open or close.
  s.page()->set_sender([&](Message m) {
    if (m.kind == K::ItemMenuAction || m.kind == K::OpenFile) {
      sent.push_back(std::move(m));
    } else {
      s.shell.dispatch(std::move(m));
    }
  });
  s.shell.dispatch(message_number(K::SelectLanguage, 1));
  QTest::mouseClick(menu->button(), Qt::LeftButton);
  ASSERT_TRUE(menu->list());
  // Three presses from the last of five entries go 4, 0, 1, 2, the same place they would reach
  // with no highlight at all.
  QTest::keyClick(window, Qt::Key_Down);
  QTest::keyClick(window, Qt::Key_Down);
  QTest::keyClick(window, Qt::Key_Down);
  ASSERT_EQ(menu->entries()[*menu->hovered()].action, "폴더에서 보기");
  QTest::keyClick(window, Qt::Key_Return);
  ASSERT_EQ(sent.size(), 1u);
  const auto* action = std::get_if<MenuAction>(&sent[0].payload);
  ASSERT_TRUE(action);
  EXPECT_EQ(action->path, first.native());
  EXPECT_EQ(action->entry.key, "폴더에서 보기");
  // The key stays Korean in every language because actions are matched by it. Only the label
  // follows the chosen language.
  EXPECT_EQ(action->entry.label, translate(1, "폴더에서 보기"));
  // A double click opens a present file.
  QTest::mouseDClick(card, Qt::LeftButton, {}, QPoint(40, 40));
  // A double click also delivers ordinary presses and releases. Exactly one more message shows
  // that those send nothing of their own.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].kind, K::OpenFile);
  EXPECT_EQ(sent[1].text(), first.native());
}

// The open list goes with a choice, Escape, a press outside and a page
// change, however the page changes; nothing of it stays drawn or clickable
// over another page.
TEST(LibraryPage, ItemMenuNeverOutlivesItsPage) {
  LibraryShell s;
  const fs::path file = s.dir.path() / "note.txt";
  std::ofstream(file) << "x";
  s.add(file, "txt");
  s.open_tab();
  ASSERT_TRUE(s.thumbnails_done());
  QWidget* window = s.shell.window();
  // Looks through the whole window, because the lists are the window's children and would not be
  // found under the page. Hidden lists don't count.
  const auto shown_lists = [&] {
    int n = 0;
    for (auto* list : window->findChildren<ItemMenuList*>()) n += list->isVisible() ? 1 : 0;
    return n;
  };
  // Finds the card anew on each call, so it still works after the page was left and opened again.
  // The result can be null if the menu didn't open.
  const auto open = [&]() -> ItemMenuList* {
    LibraryMenu* menu = s.card_of(file)->menu();
    QTest::mouseClick(menu->button(), Qt::LeftButton);
    EXPECT_EQ(s.state().open_item_menu, file.native());
    EXPECT_EQ(shown_lists(), 1);
    return menu->list();
  };
  // The middle of an entry's row in list coordinates, with rows starting 1 pixel down. With rows
  // of 30 pixels, entry 2 is at y = 1 + 60 + 15 = 76. For an unknown action the failure is
  // recorded and a null point returned, which QTest takes as the widget's centre.
  const auto row_centre = [](ItemMenuList* list, std::string_view action, LibraryMenu* menu) {
    for (std::size_t i = 0; i < menu->entries().size(); ++i)
      if (menu->entries()[i].action == action)
        return QPoint(list->width() / 2,
                      1 + static_cast<int>(i) * list->row_height() + list->row_height() / 2);
    ADD_FAILURE() << "no entry " << action;
    return QPoint();
  };

  // A click on an entry acts and closes the list.
  ItemMenuList* list = open();
  ASSERT_TRUE(list);
  QTest::mouseClick(list, Qt::LeftButton, {},
                    row_centre(list, "경로 복사", s.card_of(file)->menu()));
  EXPECT_EQ(page_notice(s.state(), kTabLibrary), "클립보드에 복사했습니다.");
  EXPECT_FALSE(s.state().open_item_menu);
  EXPECT_EQ(shown_lists(), 0);

  // Escape, and a press on the page beside the card.
  open();
  QTest::keyClick(window, Qt::Key_Escape);
  EXPECT_EQ(shown_lists(), 0);
  open();
  QTest::mouseClick(s.page(), Qt::LeftButton, {}, QPoint(s.page()->width() - 4, 8));
  EXPECT_FALSE(s.state().open_item_menu);
  EXPECT_EQ(shown_lists(), 0);

  // A sidebar tab: the Settings page shows alone, and a press where the
  // list stood reaches that page, not an entry.
  list = open();
  // The place has to be taken while the list is open, since it is needed after the list is gone.
  const QRect stood(list->mapTo(window, QPoint(0, 0)), list->size());
  QTest::mouseClick(window->findChild<QWidget*>("tab-6"), Qt::LeftButton);
  EXPECT_EQ(s.state().tab, kTabSettings);
  EXPECT_FALSE(s.state().open_item_menu);
  EXPECT_EQ(shown_lists(), 0);
  save_grab(window, "library-menu-after-page-change");
  EXPECT_NE(window->childAt(stood.center())->objectName(), "item-menu-list");

  // An entry that leaves the page.
  s.open_tab();
  list = open();
  QTest::mouseClick(list, Qt::LeftButton, {},
                    row_centre(list, "Convert로 가져오기", s.card_of(file)->menu()));
  EXPECT_EQ(s.state().tab, kTabConvert);
  EXPECT_EQ(shown_lists(), 0);

  // A shortcut page change (the state alone moves) from an open list.
  s.open_tab();
  open();
  // No mouse press takes part here, so the page change itself has to close the list.
  s.shell.dispatch(message_number(K::SelectTab, kTabLogs));
  EXPECT_EQ(shown_lists(), 0);
  s.open_tab();
  EXPECT_EQ(shown_lists(), 0);
}

TEST(LibraryPage, HoverPreviewRunsOneDecoderOnlyForRestingOnAVideo) {
  LibraryShell s;
  const fs::path clip = make_clip(s.dir.path() / "clip.mp4", 2);
  const fs::path still = s.dir.path() / "still.png";
  make_media({"-f", "lavfi", "-i", "color=c=blue:s=64x36", "-frames:v", "1", still.native()});
  const fs::path sound = s.dir.path() / "sound.wav";
  make_media({"-f", "lavfi", "-i", "sine=duration=1", sound.native()});
  s.add(clip, "mp4");
  s.add(still, "png");
  s.add(sound, "wav");
  s.open_tab();
  ASSERT_TRUE(s.thumbnails_done());
  // Nothing may be left over from the thumbnails, or the counts below would not be about the hover
  // alone.
  ASSERT_TRUE(decoders().empty());
  DesktopState& state = s.state();

  // A short rest starts nothing.
  LibraryCard* video = s.card_of(clip);
  s.enter(video);
  ASSERT_TRUE(state.hover_preview.since);
  // Measures from the moment the page itself noted, not from when this test got round to looking.
  // The 200 ms stay under the 0.3 s rest that starts playback.
  const auto since = *state.hover_preview.since;
  while (Clock::now() < since + std::chrono::milliseconds(200)) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_FALSE(state.hover_preview.playback);
  }
  s.leave(video);
  EXPECT_FALSE(state.hover_preview.path);
  EXPECT_TRUE(decoders().empty());

  // Resting on it plays it in the card with one silent small decoder.
  s.enter(video);
  ASSERT_TRUE(QTest::qWaitFor([&] { return state.hover_preview.frame.has_value(); }, 60000));
  const auto running = decoders();
  ASSERT_EQ(running.size(), 1u);
  // The spaces make this match the whole `-an` argument, ffmpeg's switch for no audio, and not
  // part of a longer word.
  EXPECT_NE(running[0].find(" -an "), std::string::npos);
  EXPECT_NE(running[0].find("scale=320:180"), std::string::npos);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return video->picture()->image_id() == state.hover_preview.frame->id; }, 10000));
  EXPECT_EQ(video->frame()->property("studio").toString(), "card_outline_highlighted");
  save_grab(s.shell.window(), "library-hover");
  s.leave(video);
  // Checked straight after leaving, with no wait: the player must be dropped and its process gone
  // by the time the leave event returns.
  EXPECT_FALSE(state.hover_preview.playback);
  EXPECT_TRUE(decoders().empty());

  // Stills and sound never play.
  for (const fs::path& path : {still, sound}) {
    LibraryCard* card = s.card_of(path);
    s.enter(card);
    // Past the 0.3 s rest the hover is settled; a busy machine ticks late.
    QTest::qWait(600);
    // Waiting for `done` tells a hover that was decided against from one that has merely not
    // started yet.
    EXPECT_TRUE(QTest::qWaitFor([&] { return state.hover_preview.done; }, 30000)) << path;
    EXPECT_FALSE(state.hover_preview.playback) << path;
    EXPECT_TRUE(decoders().empty()) << path;
    s.leave(card);
  }
}

// Moves over a full page of videos as a pointer would and samples the number of decoders all the
// way, so that an overlap between one card's decoder and the next one's is caught.
TEST(LibraryPage, SweepingAcross24CardsNeverRunsTwoDecoders) {
  LibraryShell s;
  const fs::path clip = make_clip(s.dir.path() / "clip.mp4", 1);
  std::vector<fs::path> copies;
  for (int i = 0; i < 24; ++i) {
    copies.push_back(s.dir.path() / fmt::format("copy{:02}.mp4", i));
    fs::copy_file(clip, copies.back());
    s.add(copies.back(), "mp4");
  }
  s.open_tab();
  ASSERT_TRUE(s.thumbnails_done());
  ASSERT_EQ(s.page()->card_count(), 24u);
  std::size_t most = 0, started = 0;
  for (std::size_t i = 0; i < 24; ++i) {
    LibraryCard* card = s.page()->card(i);
    s.enter(card);
    // Most cards are only crossed; every sixth is rested on.
    const auto until = Clock::now() + std::chrono::milliseconds(i % 6 == 5 ? 800 : 60);
    // Cards 5, 11, 17 and 23 get 800 ms, past the 0.3 s rest. The other twenty get 60 ms, too
    // short to start anything.
    bool ran = false;
    while (Clock::now() < until) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      most = std::max(most, decoders().size());
      ran |= s.state().hover_preview.playback != nullptr;
    }
    started += ran;
    s.leave(card);
    // Samples once more after leaving, before the next card is entered, to catch a decoder that
    // outlives its card.
    most = std::max(most, decoders().size());
  }
  EXPECT_LE(most, 1u);
  // Without this, a sweep in which nothing ever played would pass. One is enough, as a busy
  // machine may not start all four in time.
  EXPECT_GE(started, 1u);
  EXPECT_TRUE(decoders().empty());
}

// "경로 복사", "라이브러리 비우기" and a preset save answer on their own page;
// a status set on another page is not shown there.
TEST(LibraryPage, ConfirmationsShowOnThePageWhereTheActionWasTaken) {
  LibraryShell s;
  const fs::path file = s.dir.path() / "shot.txt";
  std::ofstream(file) << "x";
  s.add(file, "txt");
  // Set before the Library is opened, so it belongs to the page shown at that moment and the
  // Library's own line must stay empty.
  set_status(s.state(), "영상 파일을 선택해주세요.");
  s.open_tab();
  ASSERT_TRUE(s.thumbnails_done());
  auto* notice = s.page()->findChild<TextView*>("library-status");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->text(), "");

  LibraryMenu* menu = s.card_of(file)->menu();
  QTest::mouseClick(menu->button(), Qt::LeftButton);
  ASSERT_TRUE(menu->list());
  const auto& entries = menu->entries();
  const auto copy = std::find_if(entries.begin(), entries.end(),
                                 [](const auto& e) { return e.action == "경로 복사"; });
  ASSERT_NE(copy, entries.end());
  // The loop includes `copy` itself, because the first press only reaches entry 0: an entry at
  // index 3 takes four presses.
  for (auto i = entries.begin(); i <= copy; ++i) QTest::keyClick(s.shell.window(), Qt::Key_Down);
  QTest::keyClick(s.shell.window(), Qt::Key_Return);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), file.native());
  s.refresh();
  EXPECT_EQ(notice->text(), "클립보드에 복사했습니다.");
  EXPECT_TRUE(notice->isVisible());

  QTest::mouseClick(s.page()->findChild<StudioButton*>("library-clear"), Qt::LeftButton);
  s.refresh();
  EXPECT_EQ(notice->text(), "라이브러리 기록을 비웠습니다. 되돌릴 수 있습니다.");
  s.shell.dispatch(message_number(K::SelectLanguage, 1));
  // The line on screen changes language with no new action, so the notice is translated when drawn
  // and not when it is set. Korean is chosen again right after, for the comparisons that follow.
  EXPECT_EQ(notice->text(), translate(1, "라이브러리 기록을 비웠습니다. 되돌릴 수 있습니다."));
  s.shell.dispatch(message_number(K::SelectLanguage, 0));

  s.shell.dispatch(message_number(K::SelectTab, kTabSettings));
  s.shell.dispatch(message_number(K::SelectSettingsSection, 4));
  auto* settings_notice =
      s.shell.root()->page(kTabSettings)->findChild<TextView*>("settings-status");
  ASSERT_TRUE(settings_notice);
  EXPECT_NE(settings_notice->text(), "라이브러리 기록을 비웠습니다. 되돌릴 수 있습니다.");
  // The name has to be sent first, since the save message carries none and uses what the state
  // holds.
  s.shell.dispatch(message_text(K::PresetNameChanged, "review"));
  s.shell.dispatch(Message(K::SavePreset));
  s.refresh();
  // Checks the state and the widget separately, so a failure shows whether the notice was not set
  // or not drawn.
  EXPECT_EQ(page_notice(s.state(), kTabSettings), "프리셋 저장 완료");
  EXPECT_EQ(settings_notice->text(), "프리셋 저장 완료");
  EXPECT_TRUE(settings_notice->isVisible());
  save_grab(s.shell.window(), "settings-preset-saved");
  // Back on the Library, the Settings status is not its own.
  s.open_tab();
  EXPECT_EQ(notice->text(), "");
}

}  // namespace
}  // namespace vlmr
