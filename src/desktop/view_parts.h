#pragma once

// Small painted widgets shared by the pages: the line icons, the progress
// row of the main job with its moving bar, and a picture that fits its box.

#include <QWidget>
#include <optional>

#include "app/image.h"
#include "app/pages/icon_set.h"
#include "app/workspace_views/job_texts.h"
#include "desktop/view_kit.h"

namespace vlmr {

// One icon of the set on a canvas of a fixed size, stroked in the main text
// colour, or in the colour of text on the accent when `on_accent`.
class IconCanvas : public QWidget {
  Q_OBJECT

 public:
  IconCanvas(QWidget* parent, IconKind kind, bool on_accent, QSize size = QSize(15, 15));
  void set_kind(IconKind kind);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  IconKind kind_;
  bool on_accent_;
};

// The progress row: a bar 5 pixels high with its percentage in 38 pixels,
// or the moving bar alone while the fraction is unknown.
class ProgressRowView : public QWidget {
  Q_OBJECT

 public:
  explicit ProgressRowView(QWidget* parent);
  void sync(const ProgressRow& row);
  const ProgressRow& shown() const { return row_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ProgressRow row_;
  TextView* percent_;
};

// An RGBA image scaled to fit its box with its aspect ratio kept, on no
// background of its own; nothing while it holds none.
class PictureView : public QWidget {
  Q_OBJECT

 public:
  explicit PictureView(QWidget* parent);
  void sync(const std::optional<ImageHandle>& image);
  std::uint64_t image_id() const { return id_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::uint64_t id_ = 0;
  QImage image_;
};

// The image of a handle: its RGBA pixels shared, or its JPEG bytes decoded.
QImage image_of(const ImageHandle& handle);

}  // namespace vlmr
