// The window at its real sizes: every text a widget draws is its whole
// text (or ends in "…" where the widget shortens by design), no widget runs
// past what its parents show, and no two widgets of a row or column lie
// over each other.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QCheckBox>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <fstream>

#include "app/desktop_state.h"
#include "desktop/edit_panel.h"
#include "desktop/root_view.h"
#include "desktop/view_kit.h"
#include "desktop/workflow_page.h"
#include "desktop_test_support.h"

namespace vlmr {
namespace {

using K = MessageKind;
using testing::save_grab;
using testing::ShownShell;

QString name_of(QWidget* w) {
  QString name = w->metaObject()->className();
  for (QWidget* p = w; p; p = p->parentWidget())
    if (!p->objectName().isEmpty()) return name + " in #" + p->objectName();
  return name;
}

// What of `w` its parents let the window show, in window coordinates. A
// scroll area's view cuts sideways only: its column scrolls up and down.
QRect shown_part(QWidget* w) {
  QWidget* window = w->window();
  QRect shown(w->mapTo(window, QPoint(0, 0)), w->size());
  bool scrolled = false;
  for (QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget()) {
    QRect r(p->mapTo(window, QPoint(0, 0)), p->size());
    if (auto* area = qobject_cast<QAbstractScrollArea*>(p->parentWidget());
        area && area->viewport() == p)
      scrolled = true;
    if (scrolled) {
      r.setTop(shown.top());
      r.setBottom(shown.bottom());
    }
    shown = shown.intersected(r);
  }
  if (scrolled) return shown.intersected(QRect(0, shown.top(), window->width(), shown.height()));
  return shown.intersected(window->rect());
}

// The width a widget needs to draw its text whole, or 0 when it draws none
// (or wraps it, or shortens it with "…" by design).
int text_width(QWidget* w) {
  if (auto* text = dynamic_cast<TextView*>(w)) {
    if (text->qtext().isEmpty() || text->wraps() || text->elides()) return 0;
    return text->fontMetrics().horizontalAdvance(QString(text->qtext()).replace('\n', ' '));
  }
  if (auto* list = qobject_cast<QComboBox*>(w)) {
    const QString shown = list->currentIndex() >= 0 ? list->currentText() : list->placeholderText();
    if (shown.isEmpty()) return 0;
    QStyleOptionComboBox option;
    option.initFrom(list);
    option.editable = false;
    option.frame = true;
    option.currentText = shown;
    option.subControls = QStyle::SC_All;
    const QRect field = list->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                      QStyle::SC_ComboBoxEditField, list);
    // The field's text is drawn inside its edit rectangle; what the arrow
    // and the frame take is the rest of the width.
    return list->fontMetrics().horizontalAdvance(shown) + 2 + (list->width() - field.width());
  }
  if (auto* box = qobject_cast<QCheckBox*>(w))
    return box->text().isEmpty() ? 0 : box->sizeHint().width();
  if (auto* field = qobject_cast<QLineEdit*>(w)) {
    if (field->text().isEmpty()) return 0;
    const QMargins m = field->textMargins();
    return field->fontMetrics().horizontalAdvance(field->text()) + m.left() + m.right() + 6;
  }
  return 0;
}

// Every fault of the window as one line.
QStringList cut_texts(QWidget* window) {
  QStringList faults;
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (!w->isVisible() || w->isWindow() || w->size().isEmpty()) continue;
    const int need = text_width(w);
    const QRect shown = shown_part(w);
    if (need > 0 && (w->width() < need || shown.width() < need ||
                     shown.left() > w->mapTo(window, QPoint(0, 0)).x()))
      faults << QStringLiteral("%1: needs %2 px, has %3, shows %4")
                    .arg(name_of(w))
                    .arg(need)
                    .arg(w->width())
                    .arg(shown.width());
  }
  // Neighbours in a row or a column.
  for (QBoxLayout* layout : window->findChildren<QBoxLayout*>()) {
    std::vector<QWidget*> items;
    for (int i = 0; i < layout->count(); ++i)
      if (QWidget* w = layout->itemAt(i)->widget(); w && w->isVisible() && !w->size().isEmpty())
        items.push_back(w);
    for (std::size_t a = 0; a < items.size(); ++a)
      for (std::size_t b = a + 1; b < items.size(); ++b)
        if (items[a]->geometry().intersects(items[b]->geometry()))
          faults << QStringLiteral("%1 lies over %2").arg(name_of(items[a]), name_of(items[b]));
  }
  return faults;
}

struct Size {
  int width, height;
};
constexpr Size kSizes[] = {{1040, 700}, {1440, 900}, {1920, 1080}};

void settle(ShownShell& s) {
  s.refresh();
  for (int pass = 0; pass < 4; ++pass) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

// The Convert page with a probed clip: at each size, in each conversion
// type and with the scene section open, the editor column and the settings
// beside it draw every text whole; the time readout in every language.
TEST(LayoutFit, TheEditorFitsItsColumnAtEverySizeAndType) {
  ShownShell s;
  DesktopState& state = s.shell.state();
  state.page.inputs = {s.dir.path() / "a_rather_long_clip_name_for_the_editor.mp4"};
  MediaProbe probe;
  probe.path = state.page.inputs.front();
  probe.codec_name = "h264";
  probe.width = 1920;
  probe.height = 1080;
  probe.duration = 3725.5;
  probe.fps = 29.97;
  probe.has_audio = true;
  state.page.media_probe = probe;
  state.media_tools = std::string("도구 없음");
  state.page.in_text = "1234.567000";
  state.page.out_text = "3600.250000";
  state.page.playhead = 1234.5;
  state.page.scenes = {{0, 1800}, {1800, 3725.5}};
  QWidget* window = s.shell.window();
  for (const Size size : kSizes) {
    window->resize(size.width, size.height);
    for (int view = 0; view < 8; ++view) {
      const bool scenes = view == 7;
      state.page.operation = static_cast<std::uint8_t>(scenes ? 0 : view);
      state.convert_section = scenes ? 2 : 0;
      for (std::uint8_t language : {0, 1, 2, 3}) {
        // The whole window once per view; the other languages for what
        // changes with them.
        state.language = language;
        settle(s);
        const std::string name =
            fmt::format("fit-{}x{}-{}-{}", size.width, size.height,
                        scenes ? "scenes" : fmt::format("type{}", view), language);
        SCOPED_TRACE(name);
        const QStringList faults = cut_texts(window);
        if (!faults.isEmpty()) save_grab(window, name);
        EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
        EditPanel* panel = s.shell.root()->workflow_page(0)->editor()->edit_panel();
        if (panel->isVisible()) {
          EXPECT_TRUE(panel->readout()->text().find(" / ") != std::string::npos);
          EXPECT_GE(panel->readout()->width(),
                    panel->readout()->fontMetrics().horizontalAdvance(panel->readout()->qtext()));
        }
      }
    }
  }
}

// Every page and section at the least and the default window size, in
// every language: closed pick lists show their value whole, names too long
// for a Library card end in "…", nothing runs past its parents.
TEST(LayoutFit, EveryPageShowsWholeTextsInEveryLanguage) {
  ShownShell s;
  DesktopState& state = s.shell.state();
  const auto folder = s.dir.path() / "renders";
  std::filesystem::create_directories(folder);
  const auto long_name = s.dir.path() / (std::string(70, 'n') + "_final_grade.txt");
  std::ofstream(long_name) << "x";
  loaded_store(state)->state.library = {LibraryItem{long_name, std::nullopt, 1, "txt"},
                                        LibraryItem{folder, std::nullopt, 2, "directory"}};
  struct View {
    std::uint8_t tab;
    std::optional<Message> section;
  };
  std::vector<View> views;
  for (std::uint8_t tab = 0; tab < 8; ++tab) views.push_back({tab, std::nullopt});
  for (int section : {1, 2, 3})
    views.push_back({kTabConvert, message_number(K::SelectWorkflowSection, section)});
  for (int section : {0, 1, 3})
    views.push_back({kTabGrid, message_number(K::SelectWorkflowSection, section)});
  for (int section : {0, 1, 2})
    views.push_back({kTabReference, message_number(K::SelectReferenceSection, section)});
  for (int section = 0; section < 6; ++section)
    views.push_back({kTabSettings, message_number(K::SelectSettingsSection, section)});
  QWidget* window = s.shell.window();
  for (const Size size : {kSizes[0], kSizes[1]}) {
    window->resize(size.width, size.height);
    for (std::size_t v = 0; v < views.size(); ++v) {
      s.shell.dispatch(message_number(K::SelectTab, views[v].tab));
      if (views[v].section) s.shell.dispatch(*views[v].section);
      for (std::uint8_t language : {0, 1, 2, 3}) {
        s.shell.dispatch(message_number(K::SelectLanguage, language));
        settle(s);
        const std::string name =
            fmt::format("fit-page-{}x{}-view{}-{}", size.width, size.height, v, language);
        SCOPED_TRACE(name);
        const QStringList faults = cut_texts(window);
        if (!faults.isEmpty()) save_grab(window, name);
        EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
        if (views[v].tab == kTabLibrary) {
          bool long_card = false;
          for (TextView* title : window->findChildren<TextView*>("card-title"))
            if (title->isVisible() && title->qtext().startsWith("nnnn")) {
              long_card = true;
              EXPECT_LT(title->width(), title->fontMetrics().horizontalAdvance(title->qtext()));
              EXPECT_TRUE(title->elides());
            }
          EXPECT_TRUE(long_card);
        }
      }
    }
  }
}

// Pick lists in every language, Chinese and Japanese with their taller
// faces among them: the text's ink lies inside the list's padding, and the
// focus ring, drawn outside the text, leaves every pixel of it as it was.
TEST(LayoutFit, PickListsHoldTheirTextInsideTheirPadding) {
  ShownShell s;
  QWidget* window = s.shell.window();
  window->resize(kSizes[1].width, kSizes[1].height);
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  s.shell.state().color_spaces = {{"ACEScg", "ACES"}, {"Rec.709", "Display"}};
  const Message views[] = {
      message_number(K::SelectTab, kTabConvert), message_number(K::SelectWorkflowSection, 2),
      message_number(K::SelectTab, kTabGrid), message_number(K::SelectTab, kTabSettings)};
  int measured = 0;
  for (const Message& view : views) {
    s.shell.dispatch(view);
    for (std::uint8_t language : {2, 3, 0, 1}) {
      s.shell.dispatch(message_number(K::SelectLanguage, language));
      settle(s);
      for (PickList* list : window->findChildren<PickList*>()) {
        const QString shown =
            list->currentIndex() >= 0 ? list->currentText() : list->placeholderText();
        if (!list->isVisible() || shown.isEmpty() ||
            list->visibleRegion().boundingRect() != list->rect())
          continue;
        const std::string name =
            fmt::format("pick-list-{}-{}-{}", measured, language, list->objectName().toStdString());
        SCOPED_TRACE(name + " " + shown.toStdString());
        list->clearFocus();
        const QImage plain = list->grab().toImage();
        list->setFocus(Qt::TabFocusReason);
        settle(s);
        const QImage focused = list->grab().toImage();
        list->clearFocus();
        // The text's ink: what differs from the fill inside the frame, left
        // of the arrow.
        const QColor fill = plain.pixelColor(plain.width() / 2, 3);
        QRect ink;
        for (int y = 1; y < plain.height() - 1; ++y)
          for (int x = 1; x < plain.width() - 24; ++x) {
            const QColor c = plain.pixelColor(x, y);
            if (std::abs(c.lightness() - fill.lightness()) > 40) ink |= QRect(x, y, 1, 1);
          }
        ASSERT_FALSE(ink.isEmpty());
        ++measured;
        if (ink.top() < 4 || ink.bottom() > plain.height() - 5 || ink.left() < 4)
          save_grab(list, name);
        EXPECT_GE(ink.top(), 4) << plain.height();
        EXPECT_LE(ink.bottom(), plain.height() - 5) << plain.height();
        EXPECT_GE(ink.left(), 4);
        // The ring is there, and nowhere over the text.
        EXPECT_NE(focused.pixelColor(plain.width() / 2, 2), plain.pixelColor(plain.width() / 2, 2));
        for (int y = ink.top(); y <= ink.bottom(); ++y)
          for (int x = ink.left(); x <= ink.right(); ++x)
            ASSERT_EQ(focused.pixel(x, y), plain.pixel(x, y)) << x << "," << y;
      }
    }
  }
  EXPECT_GE(measured, 16);
  s.shell.dispatch(message_number(K::SelectLanguage, 0));
}

// A status line on the Settings page leaves every control where it was.
TEST(LayoutFit, TheSettingsStatusLineMovesNothing) {
  ShownShell s;
  DesktopState& state = s.shell.state();
  s.shell.dispatch(message_number(K::SelectTab, kTabSettings));
  settle(s);
  QWidget* window = s.shell.window();
  QWidget* tabs = window->findChild<QWidget*>("settings-tabs");
  QWidget* content = window->findChild<QWidget*>("settings-content");
  ASSERT_TRUE(tabs && content);
  const QPoint tabs_at = tabs->mapTo(window, QPoint(0, 0));
  const QPoint content_at = content->mapTo(window, QPoint(0, 0));
  state.notice_tab = kTabSettings;
  state.notice = "설정을 저장했습니다.";
  settle(s);
  auto* status = window->findChild<TextView*>("settings-status");
  ASSERT_TRUE(status && status->isVisible());
  save_grab(window, "settings-status-line");
  EXPECT_EQ(tabs->mapTo(window, QPoint(0, 0)), tabs_at);
  EXPECT_EQ(content->mapTo(window, QPoint(0, 0)), content_at);
}

}  // namespace
}  // namespace vlmr
