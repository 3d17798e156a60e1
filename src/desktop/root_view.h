#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <array>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/desktop_state.h"
#include "desktop/view_kit.h"

class QStackedLayout;
class QVBoxLayout;

namespace vlmr {

class IconCanvas;
class JobCardView;
class LogoMark;

// A page of a tab other than the two workflow pages: built once, synced
// only while shown.
class PageView : public QWidget {
  Q_OBJECT

 public:
  using QWidget::QWidget;
  virtual void set_sender(Sender sender) { sender_ = std::move(sender); }
  virtual void sync(const DesktopState& state) = 0;

 protected:
  Sender sender_;
};

class StudioButton;
class WorkflowPage;

// The padding around the page of the selected tab.
inline constexpr int kPageAreaPadding = 16;

// The window's content: the sidebar with the eight tab buttons, the job
// card and the logo, beside the page of the selected tab. One widget per
// page lives as long as the window once made; `sync` writes only what
// differs from the state, on the root and the visible page. Only the shown
// page is made with the first sync, so the window's first frame waits for
// no other; the rest, and the hidden parts of the workflow pages, come
// from `build_next_part`, or as soon as anything asks for them.
class RootView : public QWidget {
  Q_OBJECT

 public:
  RootView();
  void set_sender(Sender sender);
  void sync(const DesktopState& state);

  // Scroll areas and focusable widgets by their ids, for the scroll and
  // focus tasks of the update logic. Both workflow pages register their
  // own "workflow-settings"; `registered` prefers the one shown. An id that
  // no part made so far holds makes every part first; `made_registered`
  // looks only at the parts made so far.
  void register_widget(const std::string& id, QWidget* widget, bool focusable);
  QWidget* registered(const std::string& id);
  std::vector<QWidget*> all_registered(const std::string& id);
  std::vector<QWidget*> made_registered(const std::string& id) const;
  // Moves the focus to the next (or previous) focusable widget that is
  // shown and enabled, in the order of the widget tree. With nothing
  // focused it goes on from where the focus was parked.
  void focus_next(bool backwards);
  // The next forward step from `from` goes to the first stop inside `into`
  // (a control that opened that part of the page); any other step, or a
  // focus elsewhere, forgets it.
  void set_tab_detour(QWidget* from, QWidget* into);
  // The control that held the focus until it was disabled or hidden; it
  // takes the focus back once it can, unless the user moved on.
  QWidget* parked_focus() const { return parked_focus_; }

  // Makes one part not made yet: a hidden part of a workflow page, polished,
  // or a page, polished and synced to `state` like a shown page; false when
  // everything is made.
  bool build_next_part(const DesktopState& state);
  bool page_built(std::uint8_t tab) const { return tab < 8 && page_widgets_[tab]; }

  // The page of a tab, made first if need be.
  WorkflowPage* workflow_page(std::uint8_t tab);
  PageView* page(std::uint8_t tab);
  JobCardView* job_card() const { return job_card_; }
  LogoMark* logo() const { return logo_; }
  const std::string& theme_key() const { return theme_key_; }
  // The id of the background picture painted behind the window, 0 for none.
  std::uint64_t background_id() const { return background_id_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  // The toolkit's own Tab handling (a Tab sent to the window itself, a
  // text editor passing Tab on) takes the same order as `focus_next`.
  bool focusNextPrevChild(bool next) override;

 private:
  QWidget* page_widget(std::uint8_t tab);
  // `build_next_part`; the page made is synced only when a state is given.
  bool make_next_part(const DesktopState* state);
  void sync_theme(const DesktopState& state);
  void sync_sidebar(const DesktopState& state);
  // Every focus stop shown and enabled, in the order of the widget tree.
  std::vector<QWidget*> focus_stops();
  void restore_parked_focus(bool idle);
  // The start button of the shown page; null on a page without one.
  QWidget* shown_start_button();

  Sender sender_;
  std::string theme_key_;
  std::array<StudioButton*, 8> tabs_{};
  std::array<TextView*, 8> tab_labels_{};
  JobCardView* job_card_ = nullptr;
  LogoMark* logo_ = nullptr;
  TextView* version_ = nullptr;
  QWidget* page_area_ = nullptr;
  QVBoxLayout* page_padding_ = nullptr;
  QStackedLayout* pages_ = nullptr;
  int shown_tab_ = -1;
  // Null until the tab's page is made.
  std::array<QWidget*, 8> page_widgets_{};
  std::array<WorkflowPage*, 2> workflow_pages_{};
  // The pages of tabs 2..7; null until the tab has its own view.
  std::array<PageView*, 8> other_pages_{};
  std::unordered_map<std::string, std::vector<QPointer<QWidget>>> registry_;
  std::uint64_t background_id_ = 0;
  QImage background_;
  QPointer<QWidget> parked_focus_;
  QPointer<QWidget> detour_from_, detour_into_;
};

// The sidebar's card of the running work: the job form with its elapsed
// time, progress row and cancel button, or the loading form of a probe or
// link check; empty (and still 132 pixels high) when nothing runs.
// The card's height, also kept as blank space when no card shows; the card
// grows past it only when its wrapped hint needs more.
inline constexpr int kJobCardHeight = 132;
// The space between the card and the logo below it.
inline constexpr int kJobCardGap = 14;

class JobCardView : public QWidget {
  Q_OBJECT

 public:
  explicit JobCardView(QWidget* parent);
  void set_sender(Sender sender);
  void sync(const DesktopState& state);
  TextView* badge() const { return badge_; }
  TextView* title() const { return title_; }
  TextView* hint() const { return hint_; }
  TextView* elapsed() const { return elapsed_; }
  StudioButton* cancel() const { return cancel_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void fit_height();

  TextView* badge_;
  TextView* title_;
  TextView* hint_;
  TextView* elapsed_;
  class ProgressRowView* progress_;
  StudioButton* cancel_;
};

}  // namespace vlmr
