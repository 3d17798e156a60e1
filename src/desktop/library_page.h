#pragma once

#include <QFrame>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop_state.h"
#include "desktop/root_view.h"
#include "desktop/view_kit.h"

class QCheckBox;
class QLineEdit;
class QScrollArea;

namespace vlmr {

class FlowLayout;
class LibraryMenu;
class PictureView;

// A box that reports the pointer entering and leaving it.
class HoverBox : public QWidget {
  Q_OBJECT

 public:
  explicit HoverBox(QWidget* parent) : QWidget(parent) {}
  std::function<void(bool entered)> on_hover;

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
};

// One Library item as a 16:10 tile: its picture (the hover preview while
// it plays, else the thumbnail, else a glyph with a status line), the
// duration badge and the item menu on top, the name and kind below. The
// name shows its full text and details after the pointer rests on it for
// 650 ms.
class LibraryCard : public QWidget {
  Q_OBJECT

 public:
  LibraryCard(QWidget* parent, const Sender& sender);
  ~LibraryCard() override;
  void sync(const DesktopState& state, const LibraryItem& item, int width);
  // Closes the item list before the card goes.
  void retire();
  // Space or Enter on the focused card: opens the item, as a double click.
  void activate();

  const std::string& path() const { return path_; }
  bool exists() const { return exists_; }
  PictureView* picture() const { return picture_; }
  TextView* glyph() const { return glyph_; }
  TextView* status() const { return status_; }
  TextView* title() const { return title_; }
  TextView* kind() const { return kind_; }
  TextView* badge() const { return badge_text_; }
  QWidget* badge_box() const { return badge_; }
  QWidget* title_box() const { return title_box_; }
  QFrame* frame() const { return frame_; }
  LibraryMenu* menu() const { return menu_; }
  QWidget* tooltip() const { return tooltip_; }
  const QTimer& tooltip_timer() const { return tooltip_timer_; }

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  void send(Message message);
  void place(int width, int height);
  void show_tooltip();

  const Sender& sender_;
  std::string path_;
  bool exists_ = true;
  QFrame* tile_;
  PictureView* picture_;
  QWidget* placeholder_;
  TextView* glyph_;
  TextView* status_;
  QFrame* scrim_;
  HoverBox* title_box_;
  TextView* title_;
  TextView* kind_;
  QFrame* badge_;
  TextView* badge_text_;
  LibraryMenu* menu_;
  QFrame* frame_;
  QPointer<QFrame> tooltip_;
  TextView* tooltip_name_ = nullptr;
  TextView* tooltip_details_ = nullptr;
  QTimer tooltip_timer_;
  std::string tooltip_text_[2];
};

// The Library tab: header, search and filters, a page of at most 24 cards
// in one to three columns, and the pager.
class LibraryPage : public PageView {
  Q_OBJECT

 public:
  LibraryPage(QWidget* parent, RootView& root);
  void sync(const DesktopState& state) override;

  // The width the cards are laid out for (the page's own, unless a test
  // sets it).
  void set_available_width(int width);
  int columns() const { return columns_; }
  std::size_t card_count() const { return shown_; }
  LibraryCard* card(std::size_t i) const { return cards_[i]; }
  TextView* page_label() const { return page_label_; }
  TextView* empty_text() const { return empty_text_; }
  TextView* error_text() const { return error_text_; }
  StudioButton* previous() const { return previous_; }
  StudioButton* next() const { return next_; }
  StudioButton* clear() const { return clear_; }
  StudioButton* undo() const { return undo_; }
  QLineEdit* search() const { return search_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void send(Message message);
  void sync_cards(const DesktopState& state, const std::vector<const LibraryItem*>& shown,
                  int card_width);

  const DesktopState* state_ = nullptr;
  std::optional<int> width_override_;
  int columns_ = 0;
  TextView* title_;
  TextView* notice_;  // the status of an action taken on this page
  StudioButton* clear_;
  StudioButton* undo_;
  QLineEdit* search_;
  PickList* filter_;
  QCheckBox* missing_;
  QCheckBox* history_;
  QScrollArea* results_;
  QWidget* cards_host_;
  FlowLayout* flow_;
  TextView* error_text_;
  TextView* empty_text_;
  StudioButton* previous_;
  TextView* page_label_;
  StudioButton* next_;
  std::vector<LibraryCard*> cards_;
  std::size_t shown_ = 0;
};

}  // namespace vlmr
