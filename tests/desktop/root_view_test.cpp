#include "desktop/root_view.h"

#include <gtest/gtest.h>

#include "app/status.h"
#include "app/worker_events.h"
#include "desktop/logo_mark.h"
#include "desktop/view_parts.h"
#include "desktop/workflow_page.h"
#include "desktop_test_support.h"

namespace vlmr {
namespace {

using testing::grey_at;
using testing::save_grab;
using testing::ShownShell;

TextView* text_in(QWidget* root, const char* name) { return root->findChild<TextView*>(name); }

TEST(RootView, SidebarTabsVersionAndBlankCardSpace) {
  ShownShell s;
  RootView* root = s.shell.root();
  const char* labels[] = {"Convert", "Grid Maker", "레퍼런스", "Library",
                          "Logs",    "CLI Guide",  "Settings", "피드백"};
  for (int i = 0; i < 8; ++i) {
    auto* tab = root->findChild<QPushButton*>(QStringLiteral("tab-%1").arg(i));
    ASSERT_TRUE(tab);
    auto* label = tab->findChild<TextView*>();
    EXPECT_EQ(label->text(), labels[i]);
    EXPECT_EQ(label->font().pixelSize(), 14);
    EXPECT_EQ(label->font().weight(), i == 0 ? QFont::Medium : QFont::Normal);
    auto* icon = tab->findChild<IconCanvas*>();
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->size(), QSize(15, 15));
  }
  EXPECT_EQ(text_in(root, "version")->text(), "VLMR Encoder 2.0.8");
  // With no work the card's place stays: 132 blank pixels above the logo.
  EXPECT_EQ(root->job_card()->height(), 132);
  EXPECT_FALSE(root->job_card()->badge()->isVisible());

  // Pro-dark: the sidebar is grey 33 and the selected tab grey 65.
  const QImage image = save_grab(s.shell.window(), "root-pro-dark");
  EXPECT_EQ(grey_at(image, QPoint(100, 600)), 33);
  EXPECT_EQ(grey_at(image, QPoint(10, 450)), 33);
  auto* selected = root->findChild<QPushButton*>("tab-0");
  const QPoint inside = selected->mapTo(s.shell.window(), QPoint(selected->width() - 8, 4));
  EXPECT_LT(inside.x(), 200);
  EXPECT_EQ(grey_at(image, inside), 65);
  auto* other = root->findChild<QPushButton*>("tab-1");
  EXPECT_EQ(grey_at(image, other->mapTo(s.shell.window(), QPoint(other->width() - 8, 4))), 33);
}

// The sidebar's mark is the program's own drawing in its 64 × 33 box: in
// every theme its ink shows over the sidebar at opacity 0.42, white on the
// dark themes and grey 32 on the light one.
TEST(RootView, SidebarLogoIsDrawnInTheThemesInk) {
  ShownShell s;
  RootView* root = s.shell.root();
  LogoMark* logo = root->logo();
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->size(), QSize(64, 33));
  for (const auto& [index, key] :
       {std::pair<std::int64_t, const char*>{2, "pro-dark"}, {1, "dark"}, {0, "light"}}) {
    s.shell.dispatch(message_number(MessageKind::SelectTheme, index));
    const QImage window = save_grab(s.shell.window(), std::string("root-logo-") + key);
    const QRect box(logo->mapTo(s.shell.window(), QPoint(0, 0)), logo->size());
    const QColor under = window.pixelColor(box.left() - 3, box.center().y());
    const QColor ink =
        std::string_view(key) == "light" ? QColor(32, 32, 32) : QColor(255, 255, 255);
    EXPECT_EQ(logo->ink(), ink) << key;
    const auto blend = [&](int a, int b) {
      return static_cast<int>(std::lround(b + 0.42 * (a - b)));
    };
    const QColor full(blend(ink.red(), under.red()), blend(ink.green(), under.green()),
                      blend(ink.blue(), under.blue()));
    // Inked pixels carry exactly the blend; a good part of the box is inked.
    int inked = 0;
    for (int y = box.top(); y <= box.bottom(); ++y)
      for (int x = box.left(); x <= box.right(); ++x) {
        const QColor c = window.pixelColor(x, y);
        if (std::abs(c.red() - full.red()) <= 2 && std::abs(c.green() - full.green()) <= 2 &&
            std::abs(c.blue() - full.blue()) <= 2)
          ++inked;
      }
    EXPECT_GT(inked, box.width() * box.height() / 4) << key;
    EXPECT_NE(under, full) << key;
  }
}

TEST(RootView, TabButtonsSwitchPagesAndKeepTheWidgetCount) {
  ShownShell s;
  RootView* root = s.shell.root();
  QTest::mouseClick(root->findChild<QPushButton*>("tab-3"), Qt::LeftButton);
  EXPECT_EQ(s.shell.last_message(), MessageKind::SelectTab);
  EXPECT_EQ(s.shell.state().tab, 3);
  EXPECT_TRUE(root->findChild<QWidget*>("page-3")->isVisible());
  EXPECT_FALSE(root->findChild<QWidget*>("page-0")->isVisible());
  EXPECT_EQ(root->findChild<QPushButton*>("tab-3")->findChild<TextView*>()->font().weight(),
            QFont::Medium);
  // Pages may build their rows on first show, and the Settings tab's tool
  // check adds a log card when it ends; after that the count holds.
  for (int i = 0; i < 8; ++i) s.shell.dispatch(message_number(MessageKind::SelectTab, i));
  QTRY_VERIFY_WITH_TIMEOUT(!s.shell.state().tool_running, 120000);
  s.shell.dispatch(message_number(MessageKind::SelectTab, kTabLogs));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  const auto widgets = root->findChildren<QWidget*>().size();
  for (int i = 0; i < 1000; ++i) s.shell.dispatch(message_number(MessageKind::SelectTab, i % 8));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(root->findChildren<QWidget*>().size(), widgets);
}

// Every tab shows its own page inside the page area's 16-pixel padding (the
// Reference page pads its main column, its settings panel is a column of
// the window), with nothing cut off, at the start size and at the minimum.
TEST(RootView, EveryTabShowsItsOwnPage) {
  ShownShell s;
  RootView* root = s.shell.root();
  QWidget* area = root->findChild<QWidget*>("page-area");
  ASSERT_TRUE(area);
  for (const QSize size : {QSize(1440, 900), QSize(1040, 700)}) {
    s.shell.window()->resize(size);
    for (std::uint8_t tab = 0; tab < 8; ++tab) {
      SCOPED_TRACE("tab " + std::to_string(tab) + " at " + std::to_string(size.width()));
      s.shell.dispatch(message_number(MessageKind::SelectTab, tab));
      QWidget* page = tab < 2 ? static_cast<QWidget*>(root->workflow_page(tab)) : root->page(tab);
      ASSERT_NE(page, nullptr);
      EXPECT_TRUE(page->isVisible());
      const std::string name = "tab-" + std::to_string(tab) + (size.width() < 1440 ? "-min" : "");
      EXPECT_FALSE(save_grab(s.shell.window(), name).isNull());
      EXPECT_EQ(s.shell.window()->size(), size);
      EXPECT_EQ(area->geometry(), QRect(200, 0, size.width() - 200, size.height()));
      if (tab == kTabReference) {
        EXPECT_EQ(page->geometry(), area->rect());
        QWidget* main = page->findChild<QWidget*>("reference-main");
        ASSERT_TRUE(main);
        EXPECT_EQ(main->layout()->contentsMargins(), QMargins(16, 16, 16, 16));
        EXPECT_EQ(main->geometry().topLeft(), QPoint(0, 0));
        EXPECT_EQ(main->height(), area->height());
        QWidget* panel = page->findChild<QWidget*>("reference-panel");
        ASSERT_TRUE(panel);
        EXPECT_EQ(panel->mapTo(area, QPoint(panel->width(), 0)).x(), area->width());
      } else {
        EXPECT_EQ(page->geometry(), area->rect().adjusted(16, 16, -16, -16));
      }
      const QStringList clipped = testing::clipped_widgets(page);
      EXPECT_TRUE(clipped.isEmpty()) << clipped.join("\n").toStdString();
    }
  }
}

TEST(RootView, JobCardCountsAndCancels) {
  ShownShell s;
  DesktopState& state = s.shell.state();
  JobCardView* card = s.shell.root()->job_card();
  state.job_running = true;
  state.job_label = "Convert · Video · H.264 · MP4";
  state.job_started_at = Clock::now() - std::chrono::milliseconds(7400);
  state.stage_fraction = 0.999f;
  s.refresh();
  EXPECT_EQ(card->badge()->text(), "● 작업 진행 중");
  EXPECT_EQ(card->title()->text(), "Convert · Video …");
  EXPECT_EQ(card->hint()->text(), "화면 이동 가능 · 조작은 잠시 대기");
  EXPECT_EQ(card->elapsed()->text(), "0:07 경과");
  EXPECT_EQ(card->cancel()->label()->text(), "작업 취소");
  EXPECT_TRUE(card->cancel()->isEnabled());
  EXPECT_EQ(card->findChild<ProgressRowView*>("job-progress")->shown().percent, "99%");
  save_grab(s.shell.window(), "root-job-card");
  QTest::mouseClick(card->cancel(), Qt::LeftButton);
  EXPECT_EQ(s.shell.last_message(), MessageKind::Cancel);

  state.job_cancel.set();
  state.job_started_at = Clock::now() - std::chrono::seconds(750);
  s.refresh();
  EXPECT_EQ(card->title()->text(), "취소 처리 중");
  EXPECT_FALSE(card->cancel()->isEnabled());
  EXPECT_EQ(card->elapsed()->text(), "12:30 경과");

  state.job_running = false;
  state.page.probe_running = true;
  s.refresh();
  EXPECT_EQ(card->badge()->text(), "● 불러오는 중");
  EXPECT_EQ(card->title()->text(), "미디어 분석 중…");
  EXPECT_EQ(card->hint()->text(), "미디어 정보를 읽고 있어요");
  EXPECT_FALSE(card->cancel()->isVisible());
  EXPECT_FALSE(card->elapsed()->isVisible());
  EXPECT_EQ(card->height(), 132);
}

// A frame conversion says its stage with a count on the card and in the
// footer, in the chosen language: of one input, and of one input among
// several queued ones.
TEST(RootView, AFrameJobShowsItsStageWithItsCount) {
  ShownShell s;
  DesktopState& state = s.shell.state();
  JobCardView* card = s.shell.root()->job_card();
  TextView* footer = s.shell.root()->workflow_page(0)->status_text();
  state.job_running = true;
  state.job_started_at = Clock::now();
  struct Stage {
    const char* told;
    const char* shown[4];
  };
  const Stage stages[] = {
      {"프레임 변환 · 3/10",
       {"프레임 변환 · 3/10", "Converting frames · 3/10", "フレーム変換 · 3/10", "转换帧 · 3/10"}},
      {"입력 2/3 · 프레임 변환 · 4/10",
       {"입력 2/3 · 프레임 변환 · 4/10", "Input 2/3 · converting frames · 4/10",
        "入力 2/3 · フレーム変換 · 4/10", "输入 2/3 · 转换帧 · 4/10"}},
      {"입력 3/3 · 프레임 추출",
       {"입력 3/3 · 프레임 추출", "Input 3/3 · extracting frames", "入力 3/3 · フレーム抽出",
        "输入 3/3 · 提取帧"}},
  };
  for (const Stage& stage : stages)
    for (std::uint8_t language : {0, 1, 2, 3}) {
      SCOPED_TRACE(stage.shown[language]);
      state.language = language;  // a running job holds the language picker
      (void)apply_worker_event(state, worker::Job{event::Stage{stage.told}});
      (void)apply_worker_event(state, worker::Job{event::Progress{0.3f}});
      s.refresh();
      EXPECT_EQ(footer->text().rfind(stage.shown[language], 0), 0u) << footer->text();
      // The card's title is cut to its width: what it shows begins the stage.
      const std::string title = card->title()->text();
      const std::string shown = title.substr(0, title.rfind("…"));
      EXPECT_FALSE(shown.empty());
      EXPECT_EQ(std::string(stage.shown[language]).rfind(shown, 0), 0u) << title;
    }
}

// The hint is longer than the card is wide in most languages: it wraps, the
// card grows to hold every line, and nothing below it is pushed out of the
// card or over the logo.
TEST(RootView, JobCardHintWrapsInsideTheCardInEveryLanguage) {
  ShownShell s;
  DesktopState& state = s.shell.state();
  JobCardView* card = s.shell.root()->job_card();
  QWidget* window = s.shell.window();
  TextView* version = text_in(s.shell.root(), "version");
  const char* names[] = {"ko", "en", "ja", "zh"};
  int wrapped = 0;
  for (const QSize size : {QSize(1440, 900), QSize(1040, 700)})
    for (std::uint8_t language : {0, 1, 2, 3}) {
      window->resize(size);
      s.shell.dispatch(message_number(MessageKind::SelectLanguage, language));
      for (const int form : {0, 1, 2}) {
        // A job with and without its progress bar, and the loading form.
        const bool job = form < 2, bar = form == 1;
        SCOPED_TRACE(std::string(names[language]) + (job ? " job" : " loading") +
                     (bar ? " bar" : ""));
        state.job_running = job;
        state.page.probe_running = !job;
        state.job_started_at = Clock::now();
        state.stage_fraction = bar ? std::optional<float>(0.42f) : std::nullopt;
        s.refresh();
        TextView* hint = card->hint();
        ASSERT_TRUE(hint->isVisible());
        ASSERT_FALSE(hint->text().empty());
        EXPECT_GE(hint->height(), hint->heightForWidth(hint->width()));
        EXPECT_TRUE(card->rect().contains(hint->geometry()));
        if (hint->heightForWidth(hint->width()) > hint->line_height()) ++wrapped;
        // The lines below the hint start under its last line and stay in the
        // card; the card ends above the logo block.
        QWidget* below[] = {card->elapsed(), card->findChild<QWidget*>("job-progress"),
                            card->cancel()};
        for (QWidget* w : below) {
          if (!w->isVisible()) continue;
          EXPECT_GT(w->geometry().top(), hint->geometry().bottom());
          EXPECT_TRUE(card->rect().contains(w->geometry())) << w->objectName().toStdString();
        }
        EXPECT_EQ(card->height(),
                  std::max(kJobCardHeight, card->layout()->totalHeightForWidth(card->width())));
        EXPECT_LE(card->mapTo(window, QPoint(0, card->height())).y(),
                  s.shell.root()->logo()->mapTo(window, QPoint(0, 0)).y());
        // The card's last control keeps clear space above the logo.
        QWidget* last = card->cancel()->isVisible() ? static_cast<QWidget*>(card->cancel())
                                                    : card->findChild<QWidget*>("job-progress");
        EXPECT_GE(s.shell.root()->logo()->mapTo(window, QPoint(0, 0)).y() -
                      last->mapTo(window, QPoint(0, last->height())).y(),
                  10);
        EXPECT_LT(card->mapTo(window, QPoint(0, card->height())).y(),
                  version->mapTo(window, QPoint(0, 0)).y());
        save_grab(window, std::string("root-job-card-") + names[language] + "-" +
                              std::to_string(size.width()) +
                              (job ? (bar ? "-bar" : "") : "-loading"));
      }
    }
  // The English and Japanese job hints really take more than one line.
  EXPECT_GE(wrapped, 4);
  state.job_running = false;
  state.page.probe_running = false;
  s.refresh();
  EXPECT_EQ(card->height(), kJobCardHeight);
}

TEST(RootView, ArrowIconPaintsItsShaft) {
  IconCanvas icon(nullptr, IconKind::Arrow, false);
  set_view_theme(build_theme("pro-dark"));
  QImage image(15, 15, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  icon.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
  // The shaft runs from 1.875 to 13.125 at y 7.5: full pixels 2..12 of row
  // 7 are covered; column 0 and 14 are not.
  EXPECT_GT(image.pixelColor(6, 7).alpha(), 100);
  EXPECT_EQ(image.pixelColor(6, 7).red(), 237);
  EXPECT_EQ(image.pixelColor(0, 7).alpha(), 0);
  EXPECT_EQ(image.pixelColor(6, 2).alpha(), 0);
}

TEST(RootView, APickedBackgroundLoadsAwayAndShowsFaintly) {
  ShownShell s;
  const std::filesystem::path file = s.dir.path() / "bg.png";
  QImage picture(100, 50, QImage::Format_RGB32);
  picture.fill(QColor(255, 0, 0));
  ASSERT_TRUE(picture.save(QString::fromStdString(file.string())));
  // A spot where the window's own background shows: the Convert header
  // between its title and its buttons.
  const QPoint spot(900, 40);
  const QImage before = save_grab(s.shell.window(), "background-none");
  s.shell.dispatch(Message(MessageKind::BackgroundImagePicked, OptionalPath(file)));
  EXPECT_TRUE(s.shell.state().background_loading);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !s.shell.state().background_loading; }, 60000));
  const DesktopState& state = s.shell.state();
  ASSERT_TRUE(state.background_image) << state.background_error.value_or("");
  EXPECT_EQ(state.background_image->width, 2560u);
  EXPECT_EQ(state.background_image->height, 1280u);
  EXPECT_EQ(s.shell.root()->background_id(), state.background_image->id);
  const QImage after = save_grab(s.shell.window(), "background-picture");
  EXPECT_GT(after.pixelColor(spot).red(), before.pixelColor(spot).red() + 40);
  EXPECT_NEAR(after.pixelColor(spot).green(), before.pixelColor(spot).green() * 0.68, 2);

  s.shell.dispatch(Message(MessageKind::ResetBackgroundImage));
  EXPECT_EQ(s.shell.root()->background_id(), 0u);
}

// Each page's status line shows only what happened on it, in the chosen
// language: the Reference footer keeps its own line after a copy on
// Feedback, the Convert footer after a preset saved in Settings, and the
// Convert footer is empty once its inputs are cleared.
TEST(RootView, APagesStatusLineShowsOnlyWhatHappenedOnIt) {
  ShownShell s;
  DesktopState& state = s.shell.state();
  const auto dispatch = [&](Message m) {
    s.shell.dispatch(std::move(m));
    s.refresh();
  };
  dispatch(message_number(MessageKind::SelectLanguage, 1));
  dispatch(message_number(MessageKind::SelectTab, kTabReference));
  auto* reference = s.shell.root()->page(kTabReference)->findChild<TextView*>("status-line");
  ASSERT_TRUE(reference);
  const std::string before = reference->text();
  dispatch(message_number(MessageKind::SelectTab, kTabFeedback));
  dispatch(message_text(MessageKind::CopyText, "report"));
  dispatch(message_number(MessageKind::SelectTab, kTabReference));
  EXPECT_EQ(reference->text(), before);
  EXPECT_NE(reference->text(), "Copied to the clipboard.");

  dispatch(message_number(MessageKind::SelectLanguage, 3));
  dispatch(message_number(MessageKind::SelectTab, kTabConvert));
  const std::filesystem::path clip = testing::make_clip(s.dir.path() / "clip.mp4", 0.5);
  state.page.inputs = {clip};
  state.page.media_probe = testing::probe_of(clip);
  set_status(state, "프록시·필름스트립·파형 준비 완료");
  WorkflowPage* convert = s.shell.root()->workflow_page(0);
  dispatch(message_number(MessageKind::SelectTab, kTabSettings));
  dispatch(message_text(MessageKind::PresetNameChanged, "review"));
  dispatch(Message(MessageKind::SavePreset));
  dispatch(message_number(MessageKind::SelectTab, kTabConvert));
  EXPECT_EQ(convert->status_text()->text(), "代理·胶片条·波形准备完成");
  QTest::mouseClick(convert->findChild<StudioButton*>("clear-files"), Qt::LeftButton);
  s.refresh();
  EXPECT_TRUE(state.page.inputs.empty());
  EXPECT_EQ(convert->status_text()->text(), "");
  dispatch(message_number(MessageKind::SelectLanguage, 0));
}

}  // namespace
}  // namespace vlmr
