// Every theme as the toolkit draws it: the colours are read back from the
// grabbed pixels of the real window (and of an open pick list's popup),
// never from the style sheet's text.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QCheckBox>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOptionButton>
#include <cmath>
#include <fstream>
#include <map>
#include <set>

#include "app/studio/theme.h"
#include "desktop/root_view.h"
#include "desktop/timeline_widget.h"
#include "desktop/view_kit.h"
#include "desktop/workflow_page.h"
#include "desktop_test_support.h"

namespace vlmr {
namespace {

using testing::save_grab;
using testing::ShownShell;

// The relative luminance of an sRGB colour, as contrast ratios use it.
double luminance(const QColor& c) {
  const auto linear = [](int channel) {
    const double v = channel / 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(c.red()) + 0.7152 * linear(c.green()) + 0.0722 * linear(c.blue());
}

double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// What a text in `area` reads as: the most common colour is what lies
// behind it, the pixel farthest from that in luminance is the glyphs' ink.
struct DrawnText {
  QColor behind, ink;
  double ratio() const { return contrast(behind, ink); }
};

DrawnText drawn_text(const QImage& image, const QRect& area) {
  std::map<QRgb, int> counts;
  const QRect inside = area.intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y)
    for (int x = inside.left(); x <= inside.right(); ++x) ++counts[image.pixel(x, y) | 0xff000000u];
  DrawnText text;
  int most = 0;
  for (const auto& [rgb, n] : counts)
    if (n > most) most = n, text.behind = QColor(rgb);
  text.ink = text.behind;
  for (const auto& [rgb, n] : counts)
    if (contrast(QColor(rgb), text.behind) > text.ratio()) text.ink = QColor(rgb);
  return text;
}

QRect area_in(QWidget* widget, QWidget* window) {
  return QRect(widget->mapTo(window, QPoint(0, 0)), widget->size());
}

bool near(const QColor& a, const Rgba& b, int tolerance = 6) {
  return std::abs(a.red() - b.r) <= tolerance && std::abs(a.green() - b.g) <= tolerance &&
         std::abs(a.blue() - b.b) <= tolerance;
}

void settle() {
  for (int pass = 0; pass < 4; ++pass) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

// The first shown widget of a kind under `root`.
template <class W>
W* first_shown(QWidget* root) {
  for (W* w : root->findChildren<W*>())
    if (w->isVisible()) return w;
  return nullptr;
}

TEST(ThemeContrast, EveryThemeDrawsReadableTextOnEveryKindOfWidget) {
  ShownShell s;
  QWidget* window = s.shell.window();
  window->resize(1440, 900);
  const char* kinds[] = {"pick list popup", "check box label", "primary button label",
                         "idle progress bar"};
  for (std::uint8_t index : {2, 1, 0}) {
    s.shell.dispatch(message_number(MessageKind::SelectTheme, index));
    const std::string theme = s.shell.state().theme_key;
    const StudioPalette p = studio_palette(build_theme(theme));
    for (const char* kind : kinds) {
      SCOPED_TRACE(theme + " · " + kind);
      const std::string what = kind;
      if (what == "pick list popup") {
        s.shell.dispatch(message_number(MessageKind::SelectTab, kTabConvert));
        settle();
        auto* list = first_shown<PickList>(window);
        ASSERT_TRUE(list);
        list->showPopup();
        QAbstractItemView* view = list->view();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view->window()));
        settle();
        const QImage popup = view->window()->grab().toImage();
        const QRect item = view->visualRect(view->model()->index(0, 0));
        const QPoint origin = view->viewport()->mapTo(view->window(), QPoint(0, 0));
        const DrawnText text = drawn_text(popup, item.translated(origin));
        EXPECT_GE(text.ratio(), 4.5)
            << text.behind.name().toStdString() << " / " << text.ink.name().toStdString();
        // The window with the popup drawn under its pick list.
        QImage shot = window->grab().toImage();
        {
          QPainter painter(&shot);
          painter.drawImage(list->mapTo(window, QPoint(0, list->height())), popup);
        }
        const auto folder = std::filesystem::path(VLMR_BINARY_DIR) / "test-artifacts";
        std::filesystem::create_directories(folder);
        shot.save(
            QString::fromStdString((folder / ("theme-" + theme + "-pick-list.png")).string()));
        list->hidePopup();
        settle();
      } else if (what == "check box label") {
        s.shell.dispatch(message_number(MessageKind::SelectTab, kTabSettings));
        s.shell.state().settings_section = 3;
        s.refresh();
        auto* box = window->findChild<QCheckBox*>("auto-copy-gif");
        ASSERT_TRUE(box && box->isVisible());
        const QImage shot = save_grab(window, "theme-" + theme + "-check-box");
        // The label only, right of the indicator.
        QRect label = area_in(box, window);
        label.setLeft(label.left() + 24);
        const DrawnText text = drawn_text(shot, label);
        EXPECT_GE(text.ratio(), 4.5)
            << text.behind.name().toStdString() << " / " << text.ink.name().toStdString();
      } else if (what == "primary button label") {
        s.shell.dispatch(message_number(MessageKind::SelectTab, kTabCliGuide));
        settle();
        StudioButton* button = nullptr;
        for (StudioButton* b : window->findChildren<StudioButton*>())
          if (b->isVisible() && b->property("studio").toString() == kPrimaryButton) button = b;
        ASSERT_TRUE(button && button->label());
        const QImage shot = save_grab(window, "theme-" + theme + "-primary-button");
        const DrawnText text = drawn_text(shot, area_in(button->label(), window));
        EXPECT_TRUE(near(text.behind, p.accent)) << text.behind.name().toStdString();
        EXPECT_GE(text.ratio(), 4.5)
            << text.behind.name().toStdString() << " / " << text.ink.name().toStdString();
      } else {
        s.shell.dispatch(message_number(MessageKind::SelectTab, kTabSettings));
        s.shell.state().settings_section = 2;
        s.shell.state().update_progress = 0.0f;
        s.refresh();
        auto* bar = window->findChild<QProgressBar*>("update-progress");
        ASSERT_TRUE(bar && bar->isVisible());
        ASSERT_EQ(bar->value(), 0);
        const QImage idle = save_grab(window, "theme-" + theme + "-progress");
        const QRect r = area_in(bar, window);
        // An empty track across the whole bar, set apart from the card.
        for (int x : {r.left() + 4, r.center().x(), r.right() - 4})
          EXPECT_TRUE(near(idle.pixelColor(x, r.center().y()), p.border))
              << x << " " << idle.pixelColor(x, r.center().y()).name().toStdString();
        const QColor card = idle.pixelColor(r.left() - 3, r.center().y());
        EXPECT_FALSE(near(card, p.border, 2)) << card.name().toStdString();
        // A full bar is the theme's primary colour.
        s.shell.state().update_progress = 1.0f;
        s.refresh();
        const QImage full = save_grab(window, "theme-" + theme + "-progress-full");
        EXPECT_TRUE(near(full.pixelColor(r.center()), build_theme(theme).primary))
            << full.pixelColor(r.center()).name().toStdString();
        s.shell.state().update_progress = 0.0f;
        s.refresh();
      }
    }
  }
}

// The ring of a control that holds the keyboard focus stands out from the
// control's own fill in every theme: on a sidebar tab, a selected tab, a
// pick list, a check box and a primary button.
TEST(ThemeContrast, TheFocusRingStandsOutInEveryTheme) {
  ShownShell s;
  QWidget* window = s.shell.window();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  for (std::uint8_t index : {2, 1, 0}) {
    s.shell.dispatch(message_number(MessageKind::SelectTheme, index));
    const std::string theme = s.shell.state().theme_key;
    for (const char* name : {"tab-3", "tab-5", "primary", "pick list", "check box"}) {
      SCOPED_TRACE(theme + " · " + name);
      const std::string what = name;
      s.shell.dispatch(message_number(MessageKind::SelectTab, what == "check box" ? kTabSettings
                                                              : what == "tab-3"   ? kTabConvert
                                                                                  : kTabCliGuide));
      if (what == "check box") {
        s.shell.state().settings_section = 3;
        s.refresh();
      }
      settle();
      QWidget* target = nullptr;
      if (what == "primary") {
        for (StudioButton* b : window->findChildren<StudioButton*>())
          if (b->isVisible() && b->property("studio").toString() == kPrimaryButton) target = b;
      } else if (what == "pick list") {
        target = first_shown<PickList>(window);
        if (!target) {
          s.shell.dispatch(message_number(MessageKind::SelectTab, kTabConvert));
          settle();
          target = first_shown<PickList>(window);
        }
      } else if (what == "check box") {
        target = window->findChild<QCheckBox*>("auto-copy-gif");
      } else {
        target = window->findChild<QWidget*>(QString::fromStdString(what));
      }
      ASSERT_TRUE(target && target->isVisible());
      const QRect r = area_in(target, window);
      const QImage before = save_grab(window, "focus-" + theme + "-" + what + "-before");
      target->setFocus(Qt::TabFocusReason);
      const QImage after = save_grab(window, "focus-" + theme + "-" + what);
      // The ring runs 2 px inside the edge; read at the middle of its top
      // side, against what it covers and what lies just under it.
      const int x = r.left() + r.width() / 2;
      const QColor ring = after.pixelColor(x, r.top() + 2);
      const QColor fill = before.pixelColor(x, r.top() + 2);
      const QColor inside = after.pixelColor(x, r.top() + 4);
      EXPECT_GE(contrast(ring, fill), 3.0)
          << ring.name().toStdString() << " on " << fill.name().toStdString();
      EXPECT_GE(contrast(ring, inside), 3.0)
          << ring.name().toStdString() << " beside " << inside.name().toStdString();
      target->clearFocus();
      settle();
      EXPECT_EQ(window->grab().toImage().pixelColor(x, r.top() + 2), fill);
    }
  }
}

// On every page and section, in every theme, each control the keyboard
// reaches shows a ring that stands out from what it covers and from what
// lies just inside it: Library cards and their "⋯" buttons, whose fill is
// dark in every theme, among them.
TEST(ThemeContrast, EveryFocusableControlShowsItsRingOnEveryPage) {
  ShownShell s;
  QWidget* window = s.shell.window();
  window->resize(1440, 900);
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  DesktopState& state = s.shell.state();
  const auto clip = s.dir.path() / "clip.mp4";
  std::ofstream(clip) << "x";
  loaded_store(state)->state.library = {LibraryItem{clip, std::nullopt, 1, "video"}};
  std::vector<std::vector<Message>> views;
  for (std::uint8_t tab = 0; tab < 8; ++tab)
    views.push_back({message_number(MessageKind::SelectTab, tab)});
  for (int section : {1, 2, 3})
    views.push_back({message_number(MessageKind::SelectTab, kTabConvert),
                     message_number(MessageKind::SelectWorkflowSection, section)});
  for (int section : {1, 2})
    views.push_back({message_number(MessageKind::SelectTab, kTabReference),
                     message_number(MessageKind::SelectReferenceSection, section)});
  for (int section = 1; section < 6; ++section)
    views.push_back({message_number(MessageKind::SelectTab, kTabSettings),
                     message_number(MessageKind::SelectSettingsSection, section)});
  std::size_t rings = 0, cards = 0, menus = 0;
  for (std::uint8_t index : {2, 1, 0}) {
    s.shell.dispatch(message_number(MessageKind::SelectTheme, index));
    const std::string theme = s.shell.state().theme_key;
    for (std::size_t v = 0; v < views.size(); ++v) {
      for (const Message& m : views[v]) s.shell.dispatch(m);
      settle();
      for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisible() || !w->isEnabled() || w->isWindow() ||
            w->focusPolicy() == Qt::NoFocus || w->width() < 12 || w->height() < 12 ||
            dynamic_cast<TimelineWidget*>(w) || w->visibleRegion().boundingRect() != w->rect())
          continue;
        const std::string name =
            fmt::format("{} {} view {}", theme, w->metaObject()->className(), v) +
            (w->objectName().isEmpty() ? "" : " #" + w->objectName().toStdString());
        SCOPED_TRACE(name);
        const QRect r = area_in(w, window);
        const QImage before = window->grab(r).toImage();
        w->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        const QImage after = window->grab(r).toImage();
        w->clearFocus();
        QCoreApplication::processEvents();
        ++rings;
        if (w->objectName() == "library-card") ++cards;
        if (w->property("studio").toString() == "menu_trigger") ++menus;
        const int x = r.width() / 2;
        const QColor ring = after.pixelColor(x, 2);
        const double covers = contrast(ring, before.pixelColor(x, 2));
        const double beside = contrast(ring, after.pixelColor(x, 4));
        if (covers < 3.0 || beside < 3.0) {
          after.save(
              QString::fromStdString((std::filesystem::path(VLMR_BINARY_DIR) / "test-artifacts" /
                                      ("ring-" + std::to_string(rings) + ".png"))
                                         .string()));
        }
        EXPECT_GE(covers, 3.0) << ring.name().toStdString() << " on "
                               << before.pixelColor(x, 2).name().toStdString();
        EXPECT_GE(beside, 3.0) << ring.name().toStdString() << " beside "
                               << after.pixelColor(x, 4).name().toStdString();
      }
    }
  }
  EXPECT_GE(cards, 3u);
  EXPECT_GE(menus, 3u);
  EXPECT_GT(rings, 300u);
}

// A check box's states in every theme as drawn: a ticked box stands out
// from an unticked one and its tick from its box; focused, it shows the
// ring alone, with nothing filled behind its label.
TEST(ThemeContrast, CheckBoxStatesStandApartInEveryTheme) {
  ShownShell s;
  QWidget* window = s.shell.window();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  for (std::uint8_t index : {0, 1, 2}) {
    s.shell.dispatch(message_number(MessageKind::SelectTheme, index));
    const std::string theme = s.shell.state().theme_key;
    s.shell.dispatch(message_number(MessageKind::SelectTab, kTabSettings));
    s.shell.state().settings_section = 3;
    s.refresh();
    auto* box = window->findChild<QCheckBox*>("auto-copy-gif");
    ASSERT_TRUE(box && box->isVisible());
    QStyleOptionButton option;
    option.initFrom(box);
    const QRect indicator = box->style()
                                ->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box)
                                .translated(box->mapTo(window, QPoint(0, 0)));
    struct State {
      const char* name;
      bool ticked, focused;
    };
    std::map<std::string, QImage> shots;
    for (const State state : {State{"unticked", false, false}, State{"ticked", true, false},
                              State{"ticked-focused", true, true}}) {
      SCOPED_TRACE(theme + " · " + state.name);
      s.shell.state().auto_copy_gif = state.ticked;
      s.refresh();
      if (state.focused) {
        box->setFocus(Qt::TabFocusReason);
      } else {
        box->clearFocus();
      }
      settle();
      ASSERT_EQ(box->isChecked(), state.ticked);
      shots[state.name] = save_grab(window, "check-box-" + theme + "-" + state.name);
    }
    SCOPED_TRACE(theme);
    // The box's fill, read inside its top edge, above the tick.
    const QPoint fill_at(indicator.center().x(), indicator.top() + 3);
    const QColor unticked = shots["unticked"].pixelColor(fill_at);
    const QColor ticked = shots["ticked"].pixelColor(fill_at);
    EXPECT_GE(contrast(unticked, ticked), 3.0)
        << unticked.name().toStdString() << " / " << ticked.name().toStdString();
    const DrawnText tick = drawn_text(shots["ticked"], indicator.adjusted(2, 2, -2, -2));
    EXPECT_GE(contrast(tick.ink, ticked), 3.0)
        << tick.ink.name().toStdString() << " on " << ticked.name().toStdString();
    // Focused, the label has the ground it has unfocused: no filled box.
    QRect label = area_in(box, window).adjusted(0, 5, 0, -5);
    label.setLeft(indicator.right() + 4);
    label.setWidth(std::min(label.width(), 200));
    EXPECT_EQ(drawn_text(shots["ticked-focused"], label).behind,
              drawn_text(shots["ticked"], label).behind);
    box->clearFocus();
  }
}

// A control that waits for a job looks so at a glance, in every theme and
// language: its text and its border both fade toward what lies behind
// them, on the file buttons, a card, the chosen card and "저장 위치".
TEST(ThemeContrast, AControlThatWaitsForAJobLooksDisabledInEveryTheme) {
  ShownShell s;
  QWidget* window = s.shell.window();
  DesktopState& state = s.shell.state();
  state.page.inputs = {s.dir.path() / "clip.mp4"};
  state.page.media_probe = testing::ten_seconds(state.page.inputs.front());
  state.page.operation = 0;
  const char* names[] = {"open-files", "add-files", "type-2", "type-0", "choose-output-dir"};
  for (std::uint8_t index : {2, 1, 0}) {
    s.shell.dispatch(message_number(MessageKind::SelectTheme, index));
    const std::string theme = s.shell.state().theme_key;
    for (std::uint8_t language = 0; language < 4; ++language) {
      state.language = language;
      state.job_running = false;
      s.refresh();
      settle();
      const QImage idle = save_grab(window, "waiting-" + theme + "-idle");
      state.job_running = true;
      s.refresh();
      settle();
      const QImage busy = save_grab(window, "waiting-" + theme + "-" + std::to_string(language));
      for (const char* name : names) {
        SCOPED_TRACE(theme + " · " + std::to_string(language) + " · " + name);
        auto* button = s.shell.root()->workflow_page(0)->findChild<StudioButton*>(name);
        ASSERT_TRUE(button && button->isVisible());
        ASSERT_FALSE(button->isEnabled());
        // The border at the middle of the top edge, against the fill just
        // inside it.
        const QPoint edge = button->mapTo(window, QPoint(button->width() / 2, 0));
        const QPoint inside = edge + QPoint(0, 3);
        const double idle_edge = contrast(idle.pixelColor(edge), idle.pixelColor(inside));
        const double busy_edge = contrast(busy.pixelColor(edge), busy.pixelColor(inside));
        EXPECT_LT(busy_edge, idle_edge - 0.1) << idle.pixelColor(edge).name().toStdString() << " → "
                                              << busy.pixelColor(edge).name().toStdString();
        // Every text of the control, at well under its usual contrast.
        for (TextView* text : button->findChildren<TextView*>()) {
          if (!text->isVisible() || text->text().empty()) continue;
          const DrawnText before = drawn_text(idle, area_in(text, window));
          const DrawnText after = drawn_text(busy, area_in(text, window));
          EXPECT_LT(after.ratio(), 0.6 * before.ratio())
              << text->text() << ": " << before.ink.name().toStdString() << " on "
              << before.behind.name().toStdString() << " → " << after.ink.name().toStdString()
              << " on " << after.behind.name().toStdString();
          EXPECT_GE(after.ratio(), 1.5) << text->text();
        }
      }
    }
  }
  state.job_running = false;
  state.language = 0;
}

// The settings panel while a job runs, in every theme and language: its
// text fields (GIF FPS, FPS, start frame, IN/OUT, sensitivity), check
// boxes and pick lists fade as the buttons do, their edges and their texts
// toward what lies behind them.
TEST(ThemeContrast, TheSettingsPanelWaitsForAJobInEveryTheme) {
  ShownShell s;
  QWidget* window = s.shell.window();
  DesktopState& state = s.shell.state();
  state.page.inputs = {s.dir.path() / "clip.mp4"};
  state.page.media_probe = testing::ten_seconds(state.page.inputs.front());
  state.media_tools = std::string("도구 없음");
  auto* panel = window->findChild<QWidget*>("convert-settings");
  ASSERT_TRUE(panel);
  auto* scroll = panel->findChild<QScrollArea*>();
  ASSERT_TRUE(scroll && scroll->widget());
  struct View {
    std::uint8_t operation, section, codec;
  };
  // GIF output, the clip's extra options, the scene section.
  const View views[] = {{0, 0, 4}, {2, 1, 0}, {0, 2, 0}};
  std::set<std::string> kinds;
  for (std::uint8_t index : {2, 1, 0}) {
    s.shell.dispatch(message_number(MessageKind::SelectTheme, index));
    const std::string theme = s.shell.state().theme_key;
    for (const View& view : views) {
      state.page.operation = view.operation;
      state.page.codec = view.codec;
      state.convert_section = view.section;
      for (std::uint8_t language = 0; language < 4; ++language) {
        const std::string name =
            fmt::format("panel-waiting-{}-{}{}-{}", theme, view.operation, view.section, language);
        SCOPED_TRACE(name);
        state.language = language;
        state.job_running = false;
        s.refresh();
        const QImage idle = save_grab(window, name + "-idle");
        std::vector<QWidget*> controls;
        for (QWidget* w : scroll->widget()->findChildren<QWidget*>())
          if (w->isVisible() && (qobject_cast<QLineEdit*>(w) || qobject_cast<QCheckBox*>(w) ||
                                 qobject_cast<QComboBox*>(w)))
            controls.push_back(w);
        state.job_running = true;
        s.refresh();
        const QImage busy = save_grab(window, name);
        for (QWidget* control : controls) {
          const std::string kind = control->metaObject()->className();
          SCOPED_TRACE(kind);
          kinds.insert(kind);
          ASSERT_FALSE(control->isEnabled());
          QRect text_area = area_in(control, window);
          // The edge at the middle of the top, against what lies beside it:
          // the field's fill, or for a check box the panel above its box.
          QPoint edge = control->mapTo(window, QPoint(control->width() / 2, 0));
          QPoint beside = edge + QPoint(0, 3);
          if (auto* box = qobject_cast<QCheckBox*>(control)) {
            QStyleOptionButton option;
            option.initFrom(box);
            const QRect indicator = box->style()
                                        ->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box)
                                        .translated(box->mapTo(window, QPoint(0, 0)));
            edge = QPoint(indicator.center().x(), indicator.top());
            beside = edge - QPoint(0, 2);
            text_area.setLeft(indicator.right() + 4);
          } else if (auto* field = qobject_cast<QLineEdit*>(control)) {
            if (field->text().isEmpty()) text_area = QRect();
          }
          const double idle_edge = contrast(idle.pixelColor(edge), idle.pixelColor(beside));
          const double busy_edge = contrast(busy.pixelColor(edge), busy.pixelColor(beside));
          EXPECT_LT(busy_edge, idle_edge - 0.1)
              << idle.pixelColor(edge).name().toStdString() << " → "
              << busy.pixelColor(edge).name().toStdString();
          if (text_area.isEmpty()) continue;
          const DrawnText before = drawn_text(idle, text_area);
          const DrawnText after = drawn_text(busy, text_area);
          EXPECT_LT(after.ratio(), 0.6 * before.ratio())
              << before.ink.name().toStdString() << " on " << before.behind.name().toStdString()
              << " → " << after.ink.name().toStdString() << " on "
              << after.behind.name().toStdString();
          EXPECT_GE(after.ratio(), 1.5);
        }
      }
    }
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"QCheckBox", "QLineEdit", "vlmr::PickList"}));
  state.job_running = false;
  state.language = 0;
}

}  // namespace
}  // namespace vlmr
