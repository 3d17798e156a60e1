/*
 * Shows a button that asks for a list of actions and draws that list over the window. A click only
 * sends a toggle message; the list opens or closes when sync brings the new state. While it is
 * open, a filter on the application turns keys and outside presses into highlight moves and
 * messages. The highlight lives in LibraryMenu, so mouse and keyboard share it and ItemMenuList
 * reads it while painting.
 */
#include "desktop/item_menu.h"

#include <QApplication>
#include <QBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>

namespace vlmr {
namespace {

constexpr int kPadding = 10;
constexpr int kTextSize = 13;

QFont list_font() {
  QFont font("Pretendard");
  font.setPixelSize(kTextSize);
  font.setWeight(QFont::Medium);
  return font;
}

}  // namespace

// --- the button and its keys

LibraryMenu::LibraryMenu(QWidget* parent, const Sender& sender) : QWidget(parent), sender_(sender) {
  setFixedSize(30, 28);
  button_ = new StudioButton(this, "menu_trigger", kPad0);
  button_->setObjectName("item-menu-button");
  button_->setGeometry(0, 0, 30, 28);
  // The default font, not the icon font.
  auto* dots = new TextView(button_, 19);
  dots->set_colour(Rgba{238, 238, 238});
  dots->set_text("⋯");
  button_->content()->addWidget(dots, 0, Qt::AlignCenter);
  QObject::connect(button_, &QPushButton::clicked, this,
                   [this] { send(message_text(MessageKind::ToggleItemMenu, path_)); });
}

// The list is the window's child and would outlive this widget, keeping a reference to it, so it
// is closed here.
LibraryMenu::~LibraryMenu() { close_list(); }

void LibraryMenu::send(Message message) {
  if (sender_) sender_(std::move(message));
}

// The path and entries are stored before the open state is compared, so a list opened by this call
// already has the new rows. An open list is placed again on each sync, as the button may have
// moved.
void LibraryMenu::sync(const std::string& path, std::vector<MenuEntry> entries, bool open) {
  path_ = path;
  if (entries != entries_) {
    entries_ = std::move(entries);
    if (list_) list_->sync_entries(entries_);
    count_widget_write();
  }
  if (open != open_) {
    open_ = open;
    open ? open_list() : close_list();
    count_widget_write();
  }
  if (open_) place_list();
}

void LibraryMenu::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // The page or the card went (another tab, an entry that leaves the page):
  // the list belongs to the window and would stay over what comes next. A
  // later sync opens it again if the state still asks for it.
  if (!open_) return;
  // Cleared so that a later sync with open set sees a difference and opens the list again.
  open_ = false;
  close_list();
}

void LibraryMenu::open_list() {
  if (!list_) list_ = new ItemMenuList(window(), *this);
  list_->sync_entries(entries_);
  place_list();
  list_->show();
  list_->raise();
  // Installed on the application because the list never takes the focus: keys go to whichever
  // widget has it.
  qApp->installEventFilter(this);
}

void LibraryMenu::close_list() {
  qApp->removeEventFilter(this);
  if (list_) {
    // The list may be closing from its own click.
    list_->hide();
    list_->deleteLater();
    // Cleared at once, though the object dies later, so opening again before then makes a fresh
    // list.
    list_ = nullptr;
  }
}

// Lines the list's right edge up with the button's. Four entries of 37 px and the two border
// pixels make 150. In a 600 px window with the button's top at 500, 528 + 150 is too low, so the
// list goes up to 350. If it fits neither way it stays below.
void LibraryMenu::place_list() {
  if (!list_) return;
  QWidget* top = list_->parentWidget();
  const QPoint button_top_right = mapTo(top, QPoint(width(), 0));
  const int height = list_->row_height() * static_cast<int>(entries_.size()) + 2;
  const int x = button_top_right.x() - kItemMenuWidth;
  // Below the button, or above it when the window has no room below.
  int y = button_top_right.y() + this->height();
  if (y + height > top->height() && button_top_right.y() - height >= 0)
    y = button_top_right.y() - height;
  const QRect target(x, y, kItemMenuWidth, height);
  if (list_->geometry() != target) list_->setGeometry(target);
}

void LibraryMenu::set_hovered(std::optional<std::size_t> index) {
  if (index == hovered_) return;
  hovered_ = index;
  if (list_) list_->update();
}

// The highlight is kept when entries change, so an index may lie past the end of a shorter list;
// it is ignored.
void LibraryMenu::choose(std::size_t index) {
  if (index >= entries_.size()) return;
  const MenuEntry entry = entries_[index];
  send(Message(MessageKind::ItemMenuAction, MenuAction{path_, Choice{entry.action, entry.label}}));
}

bool LibraryMenu::eventFilter(QObject* watched, QEvent* event) {
  // The same key or press also passes through the filter for the window object; taking widgets
  // alone avoids acting on both.
  if (!open_ || !watched->isWidgetType()) return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      auto* press = static_cast<QMouseEvent*>(event);
      if (press->button() != Qt::LeftButton) return false;
      const QPoint at = press->globalPosition().toPoint();
      // The button's own click sends the toggle. A close message sent here as well would be
      // followed by that toggle, which could open the list again.
      if (QRect(mapToGlobal(QPoint(0, 0)), size()).contains(at)) return false;
      // A click on an entry is the list's own.
      if (list_ && QRect(list_->mapToGlobal(QPoint(0, 0)), list_->size()).contains(at))
        return false;
      // Not captured: the press still reaches what lies under the pointer.
      send(Message(MessageKind::CloseItemMenu));
      return false;
    }
    case QEvent::KeyPress: {
      const auto* key = static_cast<QKeyEvent*>(event);
      const std::size_t n = entries_.size();
      switch (key->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
          // Enter is consumed even with no entry highlighted, so it does not reach the widget that
          // has the focus.
          if (hovered_ && *hovered_ < n) choose(*hovered_);
          return true;
        case Qt::Key_Down:
          if (n == 0) return false;
          set_hovered(hovered_ ? (*hovered_ + 1) % n : 0);
          return true;
        case Qt::Key_Up:
          if (n == 0) return false;
          // Adding n first keeps the unsigned value from going below zero: with three entries, 0
          // becomes (0 + 3 - 1) % 3 = 2. With no highlight yet, Up starts at the last entry.
          set_hovered(hovered_ ? (*hovered_ + n - 1) % n : n - 1);
          return true;
        case Qt::Key_Escape:
          send(Message(MessageKind::CloseItemMenu));
          return true;
        default:
          return false;
      }
    }
    default:
      return false;
  }
}

// --- the list

ItemMenuList::ItemMenuList(QWidget* window, LibraryMenu& owner) : QFrame(window), owner_(owner) {
  setObjectName("item-menu-list");
  setFont(list_font());
  // Without tracking, moves would arrive only while a button is held, and hovering would not
  // highlight.
  setMouseTracking(true);
  setFocusPolicy(Qt::NoFocus);
}

// Size 13 gives 16.9, rounded up to 17, plus 10 px above and below: 37.
int ItemMenuList::row_height() const {
  return static_cast<int>(std::ceil(kTextSize * 1.3)) + 2 * kPadding;
}

void ItemMenuList::sync_entries(const std::vector<MenuEntry>& entries) {
  labels_.clear();
  for (const auto& entry : entries) labels_.push_back(QString::fromStdString(entry.label));
  update();
}

// The first pixel row is the border, so y 1 to 37 is row 0 and y 38 starts row 1. Points above are
// refused before the cast to an unsigned type.
std::optional<std::size_t> ItemMenuList::row_at(QPoint point) const {
  if (point.x() < 0 || point.x() >= width() || point.y() < 1) return std::nullopt;
  const auto row = static_cast<std::size_t>((point.y() - 1) / row_height());
  if (row >= labels_.size()) return std::nullopt;
  return row;
}

void ItemMenuList::paintEvent(QPaintEvent*) {
  const StudioPalette& p = view_palette();
  QPainter painter(this);
  painter.fillRect(rect(), qcolour(p.surface));
  painter.setPen(qcolour(p.border));
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
  const int h = row_height();
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    const QRect row(1, 1 + static_cast<int>(i) * h, width() - 2, h);
    // An empty highlight compares unequal to every index, so no row is filled.
    const bool highlighted = owner_.hovered() == i;
    if (highlighted) painter.fillRect(row, qcolour(p.accent));
    painter.setPen(qcolour(highlighted ? p.on_accent : p.text));
    painter.drawText(row.adjusted(kPadding, 0, -kPadding, 0), Qt::AlignVCenter | Qt::AlignLeft,
                     labels_[i]);
  }
}

void ItemMenuList::mouseMoveEvent(QMouseEvent* event) {
  // Moving onto the border leaves the last highlight in place.
  if (auto row = row_at(event->position().toPoint())) owner_.set_hovered(row);
}

void ItemMenuList::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  if (auto row = row_at(event->position().toPoint())) owner_.choose(*row);
}

}  // namespace vlmr
