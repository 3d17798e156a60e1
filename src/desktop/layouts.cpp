/*
 * Provides a layout that sets items side by side and wraps them to new rows, and a widget that
 * reports its size changes. Measuring and placing share one pass, arrange, so the height promised
 * for a width matches the rows that are placed.
 */
#include "desktop/layouts.h"

#include <QResizeEvent>
#include <algorithm>

namespace vlmr {

FlowLayout::FlowLayout(QWidget* parent, int h_spacing, int v_spacing)
    : QLayout(parent), h_spacing_(h_spacing), v_spacing_(v_spacing) {
  setContentsMargins(0, 0, 0, 0);
}

// The layout owns its items until takeAt hands one to the caller.
FlowLayout::~FlowLayout() {
  for (QLayoutItem* item : items_) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.push_back(item); }

QLayoutItem* FlowLayout::itemAt(int index) const {
  return index >= 0 && index < count() ? items_[static_cast<std::size_t>(index)] : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
  if (index < 0 || index >= count()) return nullptr;
  QLayoutItem* item = items_[static_cast<std::size_t>(index)];
  items_.erase(items_.begin() + index);
  invalidate();
  return item;
}

int FlowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize FlowLayout::minimumSize() const {
  QSize size;
  for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
  const QMargins m = contentsMargins();
  return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

// The preferred size puts all non-empty items in one row.
QSize FlowLayout::sizeHint() const {
  int width = 0, height = 0;
  for (const QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    width += item->sizeHint().width() + (width ? h_spacing_ : 0);
    height = std::max(height, item->sizeHint().height());
  }
  const QMargins m = contentsMargins();
  return QSize(width + m.left() + m.right(), height + m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect, true);
}

// Returns the height used, margins included, and moves items only when apply is set. At width 100
// with spacing 10, three 40 px items start at 0 and 50, and the third wraps because 100 + 40
// exceeds 100.
int FlowLayout::arrange(const QRect& rect, bool apply) const {
  const QRect area = rect.marginsRemoved(contentsMargins());
  int x = area.x(), y = area.y(), line_height = 0;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    QSize hint = item->sizeHint();
    // An item holding wrapped text is as tall as its lines at its width.
    if (item->hasHeightForWidth())
      hint.setHeight(std::max(hint.height(), item->heightForWidth(hint.width())));
    // An item at the start of a row is never wrapped, even when too wide. QRect's right() is the
    // last pixel inside, hence the + 1.
    if (x > area.x() && x + hint.width() > area.right() + 1) {
      x = area.x();
      y += line_height + v_spacing_;
      line_height = 0;
    }
    if (apply) item->setGeometry(QRect(QPoint(x, y), hint));
    x += hint.width() + h_spacing_;
    line_height = std::max(line_height, hint.height());
  }
  return y + line_height - rect.y() + contentsMargins().bottom();
}

SizeReporter::SizeReporter(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setFocusPolicy(Qt::NoFocus);
}

void SizeReporter::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (on_size_ && event->size() != event->oldSize()) on_size_(event->size());
}

}  // namespace vlmr
