#pragma once

// The "⋯" button of a Library card and the list of item actions it opens.
// Whether the list is open belongs to the application state; the widget
// shows it and turns the pointer and the keys into messages. The list is a
// child of the window laid over the page, and while it is open an
// application event filter watches the keys and the presses anywhere: the
// list never grabs the mouse or the keyboard the way a popup would.

#include <QFrame>
#include <QPointer>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "desktop/view_kit.h"

namespace vlmr {

// One offered action: the key the update logic dispatches on (the Korean
// source text) and what the list shows.
struct MenuEntry {
  std::string action;
  std::string label;
  bool operator==(const MenuEntry&) const = default;
};

class ItemMenuList;

inline constexpr int kItemMenuWidth = 220;

class LibraryMenu : public QWidget {
  Q_OBJECT

 public:
  // `sender` is read at every send, so it may be set later.
  LibraryMenu(QWidget* parent, const Sender& sender);
  ~LibraryMenu() override;

  void sync(const std::string& path, std::vector<MenuEntry> entries, bool open);

  StudioButton* button() const { return button_; }
  // The list while open; none while closed.
  ItemMenuList* list() const { return list_; }
  std::optional<std::size_t> hovered() const { return hovered_; }
  const std::vector<MenuEntry>& entries() const { return entries_; }

  // For the list: highlight an entry, act on one.
  void set_hovered(std::optional<std::size_t> index);
  void choose(std::size_t index);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void send(Message message);
  void open_list();
  void close_list();
  void place_list();

  const Sender& sender_;
  StudioButton* button_;
  std::string path_;
  std::vector<MenuEntry> entries_;
  bool open_ = false;
  // Kept across openings, as long as the widget lives.
  std::optional<std::size_t> hovered_;
  QPointer<ItemMenuList> list_;
};

// The drop-down list: one row per entry, 220 px wide, laid over the window.
class ItemMenuList : public QFrame {
  Q_OBJECT

 public:
  ItemMenuList(QWidget* window, LibraryMenu& owner);
  void sync_entries(const std::vector<MenuEntry>& entries);
  int row_height() const;
  // The row under a point of the list, if any.
  std::optional<std::size_t> row_at(QPoint point) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  LibraryMenu& owner_;
  std::vector<QString> labels_;
};

}  // namespace vlmr
