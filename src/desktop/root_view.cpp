#include "desktop/root_view.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPalette>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <algorithm>

#include "app/studio/theme.h"
#include "app/view_facts.h"
#include "desktop/feedback_page.h"
#include "desktop/library_page.h"
#include "desktop/logo_mark.h"
#include "desktop/logs_page.h"
#include "desktop/reference_page.h"
#include "desktop/settings_page.h"
#include "desktop/timeline_widget.h"
#include "desktop/view_parts.h"
#include "desktop/workflow_page.h"
#include "foundation/translate.h"

namespace vlmr {
namespace {

constexpr std::string_view kTabLabels[] = {"Convert", "Grid Maker", "레퍼런스", "Library",
                                           "Logs",    "CLI Guide",  "Settings", "피드백"};

// The view of each tab past the workflow pages, one line per tab.
PageView* make_page(std::uint8_t tab, QWidget* area, RootView& root) {
  switch (tab) {
    case kTabReference:
      return new ReferencePage(area, root);
    case kTabLibrary:
      return new LibraryPage(area, root);
    case kTabLogs:
      return new LogsPage(area, root);
    case kTabCliGuide:
      return new CliGuidePage(area, root);
    case kTabSettings:
      return new SettingsPage(area, root);
    case kTabFeedback:
      return new FeedbackPage(area, root);
    default:
      return nullptr;
  }
}

}  // namespace

RootView::RootView() {
  setObjectName("studio-root");
  setAttribute(Qt::WA_StyledBackground, true);
  setFocusPolicy(Qt::NoFocus);
  setAcceptDrops(true);
  auto* layout = row(this, 0);

  // Sidebar: tabs, a flexible gap, the job card and the logo.
  QFrame* sidebar = styled_frame(this, "sunken");
  sidebar->setObjectName("sidebar");
  sidebar->setFixedWidth(200);
  auto* side = column(sidebar, 0, 20);
  auto* tab_column = new QVBoxLayout();
  tab_column->setSpacing(6);
  for (std::uint8_t i = 0; i < 8; ++i) {
    auto* button = new StudioButton(sidebar, kNavigation, kPad11x14);
    button->setObjectName(QStringLiteral("tab-%1").arg(i));
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    button->content()->setSpacing(10);
    button->content()->addWidget(new IconCanvas(button, static_cast<IconKind>(i), false));
    tab_labels_[i] = new TextView(button, 14);
    button->content()->addWidget(tab_labels_[i]);
    button->content()->addStretch(1);
    button->on_press(
        [this](Message m) {
          if (sender_) sender_(std::move(m));
        },
        [i] { return message_number(MessageKind::SelectTab, i); });
    tabs_[i] = button;
    tab_column->addWidget(button);
  }
  side->addLayout(tab_column);
  side->addStretch(1);
  job_card_ = new JobCardView(sidebar);
  side->addWidget(job_card_);
  // Clear space under the card's last control, so that its cancel button
  // never reads as lying on the logo.
  side->addSpacing(kJobCardGap);
  auto* logo = new QVBoxLayout();
  logo->setSpacing(10);
  logo_ = new LogoMark(sidebar);
  logo->addWidget(logo_);
  version_ = new TextView(sidebar, 10, false, TextView::Tone::Muted);
  version_->setObjectName("version");
  version_->set_text("VLMR Encoder 2.0.8");
  logo->addWidget(version_);
  side->addLayout(logo);
  layout->addWidget(sidebar);

  // Pages: one persistent widget each, inside the area's padding (a stacked
  // layout gives its pages its whole rectangle and ignores its own margins).
  page_area_ = new QWidget(this);
  page_area_->setObjectName("page-area");
  page_padding_ = column(page_area_, 0, kPageAreaPadding);
  pages_ = new QStackedLayout();
  page_padding_->addLayout(pages_);
  layout->addWidget(page_area_, 1);
}

void RootView::set_sender(Sender sender) {
  sender_ = sender;
  job_card_->set_sender(sender);
  for (WorkflowPage* page : workflow_pages_)
    if (page) page->set_sender(sender);
  for (PageView* page : other_pages_)
    if (page) page->set_sender(sender);
}

QWidget* RootView::page_widget(std::uint8_t tab) {
  if (tab >= 8) return nullptr;
  if (QWidget* made = page_widgets_[tab]) return made;
  QWidget* page = nullptr;
  if (tab < 2) {
    workflow_pages_[tab] = new WorkflowPage(page_area_, *this, tab);
    if (sender_) workflow_pages_[tab]->set_sender(sender_);
    page = workflow_pages_[tab];
  } else if (PageView* view = make_page(tab, page_area_, *this)) {
    if (sender_) view->set_sender(sender_);
    other_pages_[tab] = view;
    page = view;
  } else {
    page = new QWidget(page_area_);
  }
  page->setObjectName(QStringLiteral("page-%1").arg(tab));
  page_widgets_[tab] = page;
  // The layout shows its first page and hides every later one.
  pages_->addWidget(page);
  return page;
}

bool RootView::build_next_part(const DesktopState& state) { return make_next_part(&state); }

bool RootView::make_next_part(const DesktopState* state) {
  // The hidden parts of a workflow page first: the first inputs or the
  // first section picked need them.
  for (WorkflowPage* page : workflow_pages_)
    if (page && page->build_next_part()) return true;
  for (std::uint8_t tab = 0; tab < 8; ++tab) {
    if (page_widgets_[tab]) continue;
    QWidget* page = page_widget(tab);
    // Polished now rather than on the first visit of its tab.
    page->ensurePolished();
    if (!state) return true;
    if (tab < 2)
      workflow_pages_[tab]->sync(*state);
    else if (other_pages_[tab])
      other_pages_[tab]->sync(*state);
    return true;
  }
  return false;
}

WorkflowPage* RootView::workflow_page(std::uint8_t tab) {
  return tab < 2 ? static_cast<WorkflowPage*>(page_widget(tab)) : nullptr;
}

PageView* RootView::page(std::uint8_t tab) {
  if (tab < 2 || tab >= 8) return nullptr;
  page_widget(tab);
  return other_pages_[tab];
}

void RootView::register_widget(const std::string& id, QWidget* widget, bool focusable) {
  widget->setObjectName(QString::fromStdString(id));
  registry_[id].emplace_back(widget);
  if (focusable) widget->setFocusPolicy(Qt::ClickFocus);
}

std::vector<QWidget*> RootView::all_registered(const std::string& id) {
  // The widget may be on a part not made yet.
  if (!registry_.contains(id))
    while (make_next_part(nullptr)) {
    }
  return made_registered(id);
}

std::vector<QWidget*> RootView::made_registered(const std::string& id) const {
  std::vector<QWidget*> out;
  if (const auto it = registry_.find(id); it != registry_.end())
    for (const auto& w : it->second)
      if (w) out.push_back(w);
  return out;
}

QWidget* RootView::registered(const std::string& id) {
  const auto all = all_registered(id);
  for (QWidget* w : all)
    if (w->isVisible()) return w;
  return all.empty() ? nullptr : all.front();
}

std::vector<QWidget*> RootView::focus_stops() {
  // The views make their controls in reading order, so the tree's order is
  // the focus order: the sidebar, then the page top to bottom. The timeline
  // strip is no stop of its own: its three handle stops are
  // its children, and the strip holding the focus stands for the stop of
  // its focused handle.
  std::vector<QWidget*> stops;
  for (QWidget* w : findChildren<QWidget*>())
    if (w->focusPolicy() != Qt::NoFocus && w->isVisible() && w->isEnabled() &&
        !dynamic_cast<TimelineWidget*>(w))
      stops.push_back(w);
  return stops;
}

namespace {

// The stop nearest to `place` in the tree order (after it, or before it
// going backwards), also when `place` itself is no stop now.
QWidget* stop_beside(QWidget* root, const std::vector<QWidget*>& stops, QWidget* place,
                     bool backwards) {
  QWidget* before = nullptr;
  bool passed = false;
  std::size_t s = 0;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (w == place) {
      passed = true;
      if (backwards) break;
      continue;
    }
    const bool stop = s < stops.size() && stops[s] == w;
    if (stop) ++s;
    if (!stop) continue;
    if (passed) return w;
    before = w;
  }
  if (backwards) return before ? before : stops.back();
  return stops.front();
}

}  // namespace

void RootView::set_tab_detour(QWidget* from, QWidget* into) {
  detour_from_ = from;
  detour_into_ = into;
}

void RootView::focus_next(bool backwards) {
  const std::vector<QWidget*> candidates = focus_stops();
  QPointer<QWidget> from = detour_from_, into = detour_into_;
  detour_from_ = detour_into_ = nullptr;
  if (candidates.empty()) return;
  QWidget* focused = QApplication::focusWidget();
  if (const auto* timeline = dynamic_cast<TimelineWidget*>(focused))
    focused = timeline->focused_stop();
  if (!focused) focused = parked_focus_;
  parked_focus_ = nullptr;
  QWidget* target = nullptr;
  if (!backwards && into && focused && focused == from) {
    for (QWidget* w : candidates)
      if (into->isAncestorOf(w)) {
        target = w;
        break;
      }
  }
  if (!target) {
    const auto current = std::find(candidates.begin(), candidates.end(), focused);
    if (current != candidates.end()) {
      const auto i = static_cast<std::size_t>(current - candidates.begin());
      target = candidates[backwards ? (i + candidates.size() - 1) % candidates.size()
                                    : (i + 1) % candidates.size()];
    } else if (focused) {
      target = stop_beside(this, candidates, focused, backwards);
    } else {
      target = backwards ? candidates.back() : candidates.front();
    }
  }
  target->setFocus(backwards ? Qt::BacktabFocusReason : Qt::TabFocusReason);
  // A control below the fold of a scrolled column comes into view.
  for (QWidget* w = target->parentWidget(); w && w != this; w = w->parentWidget())
    if (auto* area = qobject_cast<QScrollArea*>(w)) area->ensureWidgetVisible(target, 8, 8);
}

bool RootView::focusNextPrevChild(bool next) {
  // The toolkit asks this too when the focused control is disabled or
  // hidden (a job starts, a button goes away): the focus then waits for
  // that control instead of jumping to the window's first one.
  QWidget* focused = QApplication::focusWidget();
  if (focused && isAncestorOf(focused) && (!focused->isEnabled() || !focused->isVisible())) {
    parked_focus_ = focused;
    focused->clearFocus();
    return true;
  }
  focus_next(!next);
  return true;
}

QWidget* RootView::shown_start_button() {
  if (shown_tab_ < 0 || shown_tab_ >= 8) return nullptr;
  const auto tab = static_cast<std::size_t>(shown_tab_);
  if (tab < 2) return workflow_pages_[tab] ? workflow_pages_[tab]->start_button() : nullptr;
  if (auto* reference = qobject_cast<ReferencePage*>(other_pages_[tab]))
    return reference->panel()->start_button();
  return nullptr;
}

void RootView::restore_parked_focus(bool idle) {
  if (!parked_focus_) return;
  if (QWidget* now = QApplication::focusWidget(); now && now->window() == this) {
    parked_focus_ = nullptr;  // the user moved on
    return;
  }
  QWidget* target = nullptr;
  if (parked_focus_->isVisible() && parked_focus_->isEnabled()) {
    target = parked_focus_;
  } else if (!parked_focus_->parentWidget() || !parked_focus_->parentWidget()->isVisible()) {
    parked_focus_ = nullptr;  // its page went away: the focus goes with it
    return;
  } else if (idle && !parked_focus_->isVisible()) {
    // A control gone for good (a cancel button after its job, also the
    // sidebar card's): the start button the job gave back, else the one
    // before it on the page.
    if (QWidget* start = shown_start_button(); start && start->isVisible() && start->isEnabled()) {
      target = start;
    } else if (const std::vector<QWidget*> stops = focus_stops(); !stops.empty()) {
      target = stop_beside(this, stops, parked_focus_, true);
    }
  }
  if (!target) return;
  parked_focus_ = nullptr;
  target->setFocus(Qt::OtherFocusReason);
}

void RootView::sync(const DesktopState& state) {
  sync_theme(state);
  const std::uint64_t background = state.background_image ? state.background_image->id : 0;
  if (background != background_id_) {
    background_id_ = background;
    background_ = state.background_image ? image_of(*state.background_image) : QImage();
    count_widget_write();
    update();
  }
  sync_sidebar(state);
  const std::uint8_t tab = state.tab < 8 ? state.tab : 0;
  if (shown_tab_ != tab) {
    shown_tab_ = tab;
    pages_->setCurrentWidget(page_widget(tab));
    // The Reference page's settings panel is a column of the window, not
    // of the padded page area: that page pads its own main column.
    const int padding = tab == kTabReference ? 0 : kPageAreaPadding;
    page_padding_->setContentsMargins(padding, padding, padding, padding);
    count_widget_write();
  }
  if (tab < 2) {
    workflow_pages_[tab]->sync(state);
  } else if (PageView* page = other_pages_[tab]) {
    page->sync(state);
  }
  restore_parked_focus(!state.job_running && !state.page.probe_running);
}

void RootView::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  if (background_.isNull()) return;
  // The picture covers the whole window, cropped to its shape, faintly.
  QPainter painter(this);
  painter.setOpacity(0.32);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QSizeF box = size();
  const double scale =
      std::max(box.width() / background_.width(), box.height() / background_.height());
  const QSizeF shown(background_.width() * scale, background_.height() * scale);
  const QRectF target((box.width() - shown.width()) / 2, (box.height() - shown.height()) / 2,
                      shown.width(), shown.height());
  painter.drawImage(target, background_);
}

void RootView::sync_theme(const DesktopState& state) {
  if (state.theme_key == theme_key_) return;
  theme_key_ = state.theme_key;
  const StudioTheme theme = build_theme(theme_key_);
  set_view_theme(theme);
  // What the toolkit draws itself (check marks, popups, selections) takes
  // the theme's colours too.
  const StudioPalette& p = view_palette();
  QPalette palette = this->palette();
  const std::pair<QPalette::ColorRole, Rgba> roles[] = {{QPalette::Window, p.base},
                                                        {QPalette::WindowText, p.text},
                                                        {QPalette::Base, p.field},
                                                        {QPalette::AlternateBase, p.surface},
                                                        {QPalette::Text, p.text},
                                                        {QPalette::Button, p.surface},
                                                        {QPalette::ButtonText, p.text},
                                                        {QPalette::Highlight, p.hover},
                                                        {QPalette::HighlightedText, p.text},
                                                        {QPalette::PlaceholderText, p.muted},
                                                        {QPalette::ToolTipBase, p.surface},
                                                        {QPalette::ToolTipText, p.text}};
  for (const auto& [role, colour] : roles) palette.setColor(role, qcolour(colour));
  for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    palette.setColor(QPalette::Disabled, role, qcolour(p.muted));
  setPalette(palette);
  setStyleSheet(QString::fromStdString(studio_style_sheet(theme) + view_layout_style_sheet()));
  logo_->set_on_dark(theme.dark);
  count_widget_write();
  update();
}

void RootView::sync_sidebar(const DesktopState& state) {
  for (std::uint8_t i = 0; i < 8; ++i) {
    const bool selected = i == state.tab;
    sync_role(tabs_[i], selected ? kSelectedNavigation : kNavigation);
    tab_labels_[i]->set_text(translate(state.language, kTabLabels[i]));
    tab_labels_[i]->set_medium(selected);
  }
  job_card_->sync(state);
}

// --- job card

JobCardView::JobCardView(QWidget* parent) : QWidget(parent) {
  setObjectName("job-card");
  setFixedHeight(kJobCardHeight);
  auto* layout = column(this, 7);
  badge_ = new TextView(this, 12, true);
  title_ = new TextView(this, 11);
  title_->set_fill_width(true);
  // The hint is a sentence that runs longer than the card is wide in most
  // languages: it wraps, and the card grows to hold it.
  hint_ = new TextView(this, 10, false, TextView::Tone::Muted, TextView::Wrap::Word);
  hint_->set_fill_width(true);
  elapsed_ = new TextView(this, 10, false, TextView::Tone::Muted);
  progress_ = new ProgressRowView(this);
  cancel_ = new StudioButton(this, "", 11, kStandardButton, kPad5x10);
  cancel_->setObjectName("job-cancel");
  cancel_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  badge_->setObjectName("job-badge");
  title_->setObjectName("job-title");
  hint_->setObjectName("job-hint");
  elapsed_->setObjectName("job-elapsed");
  progress_->setObjectName("job-progress");
  for (QWidget* w :
       std::initializer_list<QWidget*>{badge_, title_, hint_, elapsed_, progress_, cancel_})
    layout->addWidget(w);
  layout->addStretch(1);
}

void JobCardView::set_sender(Sender sender) {
  cancel_->on_press(std::move(sender), [] { return Message(MessageKind::Cancel); });
}

void JobCardView::sync(const DesktopState& state) {
  const auto now = Clock::now();
  const JobCard card = job_card(job_card_facts(state, now));
  const bool job = card.form == JobCard::Form::Job;
  const bool shown = card.form != JobCard::Form::None;
  for (QWidget* w : {static_cast<QWidget*>(badge_), static_cast<QWidget*>(title_),
                     static_cast<QWidget*>(hint_), static_cast<QWidget*>(progress_)})
    sync_visible(w, shown);
  sync_visible(elapsed_, job);
  sync_visible(cancel_, job);
  if (!shown) return;
  badge_->set_text(card.badge);
  title_->set_text(card.title);
  hint_->set_text(card.hint);
  if (job) {
    elapsed_->set_text(card.elapsed);
    cancel_->label()->set_text(translate(state.language, "작업 취소"));
    sync_enabled(cancel_, !state.job_cancel.is_set());
    progress_->sync(progress_row(state.stage_fraction, job_elapsed(state, now)));
  } else {
    progress_->sync(progress_row(std::nullopt, job_elapsed(state, now)));
  }
  fit_height();
}

void JobCardView::fit_height() {
  // Never less than the space kept when no card shows, so that the sidebar
  // moves only when the wrapped hint needs more.
  const int needed = width() > 0 ? layout()->totalHeightForWidth(width()) : 0;
  const int height = std::max(kJobCardHeight, needed);
  if (height != this->height() || minimumHeight() != height) setFixedHeight(height);
}

void JobCardView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (event->size().width() != event->oldSize().width()) fit_height();
}

}  // namespace vlmr
