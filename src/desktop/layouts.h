#pragma once

// Layout pieces of the views: a wrapping flow, a container that reports the
// space it receives, and the keyed rows of repeated items.

#include <QLayout>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/view_kit.h"

class QVBoxLayout;

namespace vlmr {

// Lays its items out left to right and starts a new line when the next item
// would pass the right edge.
class FlowLayout : public QLayout {
  Q_OBJECT

 public:
  FlowLayout(QWidget* parent, int h_spacing, int v_spacing);
  ~FlowLayout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& rect) override;

 private:
  int arrange(const QRect& rect, bool apply) const;
  std::vector<QLayoutItem*> items_;
  int h_spacing_, v_spacing_;
};

// Fills the space its parent gives it and calls `on_size` with that size
// whenever it changes, so the content is laid out for the space it has.
class SizeReporter : public QWidget {
  Q_OBJECT

 public:
  explicit SizeReporter(QWidget* parent);
  void set_on_size(std::function<void(QSize)> on_size) { on_size_ = std::move(on_size); }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::function<void(QSize)> on_size_;
};

// Rows of repeated items in a column, one widget per key: a sync keeps the
// widgets whose keys stay, makes the new ones, drops the rest (later, so a
// row may be removed from its own click) and restores the order.
template <class Row>
class KeyedRows {
 public:
  KeyedRows(QVBoxLayout* layout, QWidget* owner) : layout_(layout), owner_(owner) {}

  // `make` builds a row for a key; `update` writes the row for its item.
  template <class Item, class KeyOf, class Make, class Update>
  void sync(std::span<const Item> items, KeyOf key_of, Make make, Update update) {
    std::vector<std::string> keys;
    keys.reserve(items.size());
    std::unordered_map<std::string, std::size_t> seen;
    for (const auto& item : items) {
      std::string key = key_of(item);
      // A repeated key gets a row of its own.
      if (const std::size_t n = seen[key]++; n > 0) key.append("\x1f").append(std::to_string(n));
      keys.push_back(std::move(key));
    }
    if (keys != keys_) {
      std::unordered_map<std::string, Row*> next;
      next.reserve(keys.size());
      std::vector<Row*> ordered;
      ordered.reserve(keys.size());
      for (const auto& key : keys) {
        Row* row = nullptr;
        if (auto it = rows_.find(key); it != rows_.end()) {
          row = it->second;
          rows_.erase(it);
        } else {
          row = make(owner_);
        }
        next.emplace(key, row);
        ordered.push_back(row);
      }
      for (auto& [key, row] : rows_) {
        layout_->removeWidget(row);
        row->hide();
        row->deleteLater();
      }
      for (std::size_t i = 0; i < ordered.size(); ++i) {
        if (layout_->indexOf(ordered[i]) != static_cast<int>(i)) {
          layout_->removeWidget(ordered[i]);
          layout_->insertWidget(static_cast<int>(i), ordered[i]);
        }
        if (ordered[i]->isHidden()) ordered[i]->show();
      }
      rows_ = std::move(next);
      order_ = std::move(ordered);
      keys_ = std::move(keys);
      count_widget_write();
    }
    for (std::size_t i = 0; i < items.size(); ++i) update(*order_[i], items[i], i);
  }

  std::size_t size() const { return order_.size(); }
  Row* at(std::size_t i) const { return order_[i]; }

 private:
  QVBoxLayout* layout_;
  QWidget* owner_;
  std::vector<std::string> keys_;
  std::unordered_map<std::string, Row*> rows_;
  std::vector<Row*> order_;
};

}  // namespace vlmr
