/*
 * Paints three small widgets and turns image handles into QImage. Each widget keeps what it last
 * showed; its setter returns early when nothing changed, and otherwise counts a write and asks for
 * a repaint, so painting needs just those members, the theme and the palette. PictureView gets its
 * pixels through image_of once per new id, not at each paint.
 */
#include "desktop/view_parts.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace vlmr {

IconCanvas::IconCanvas(QWidget* parent, IconKind kind, bool on_accent, QSize size)
    : QWidget(parent), kind_(kind), on_accent_(on_accent) {
  setFixedSize(size);
  // Clicks pass through to the widget below, such as the start button that carries the arrow.
  setAttribute(Qt::WA_TransparentForMouseEvents, true);
  setFocusPolicy(Qt::NoFocus);
}

void IconCanvas::set_kind(IconKind kind) {
  if (kind == kind_) return;
  kind_ = kind;
  count_widget_write();
  update();
}

void IconCanvas::paintEvent(QPaintEvent*) {
  const StudioPalette& p = view_palette();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  const float s = icon_scale(static_cast<float>(width()));
  // Scaled before stroking, so the pen width grows with the icon as the coordinates do.
  painter.scale(s, s);
  QPen pen(qcolour(on_accent_ ? p.on_accent : p.text));
  pen.setWidthF(kIconStroke);
  pen.setCapStyle(Qt::FlatCap);
  pen.setJoinStyle(Qt::MiterJoin);
  for (const IconShape& shape : icon_shapes(kind_)) {
    QPainterPath path;
    switch (shape.kind) {
      case IconShape::Kind::Line:
        path.moveTo(shape.x0, shape.y0);
        path.lineTo(shape.x1, shape.y1);
        break;
      // Here x1 and y1 are the width and height, not the far corner; for the circles x1 is the
      // radius.
      case IconShape::Kind::Rect:
        path.addRect(QRectF(shape.x0, shape.y0, shape.x1, shape.y1));
        break;
      case IconShape::Kind::Circle:
      case IconShape::Kind::FilledCircle:
        path.addEllipse(QPointF(shape.x0, shape.y0), shape.x1, shape.x1);
        break;
    }
    if (shape.kind == IconShape::Kind::FilledCircle) painter.fillPath(path, qcolour(p.base));
    painter.strokePath(path, pen);
  }
}

ProgressRowView::ProgressRowView(QWidget* parent) : QWidget(parent) {
  setFocusPolicy(Qt::NoFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* layout = row(this, 7);
  layout->addStretch(1);
  percent_ = new TextView(this, 11);
  percent_->setFixedWidth(38);
  layout->addWidget(percent_);
  percent_->hide();
  setMinimumHeight(5);
}

void ProgressRowView::sync(const ProgressRow& next) {
  if (next == row_) return;
  const bool shape_changed = next.indeterminate != row_.indeterminate;
  row_ = next;
  // The height follows the mode: 5 pixels for the moving bar alone, one text line with the
  // percentage. The hidden check also catches the first known fraction, as the constructor hides
  // the label whatever mode row_ starts in.
  if (shape_changed || percent_->isHidden() == !next.indeterminate) {
    percent_->setVisible(!next.indeterminate);
    setFixedHeight(next.indeterminate ? 5 : percent_->line_height());
  }
  percent_->set_text(next.percent);
  count_widget_write();
  update();
}

void ProgressRowView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const StudioPalette& p = view_palette();
  const int bar_h = 5;
  const int y = (height() - bar_h) / 2;
  if (row_.indeterminate) {
    // Fill portions before, of and after the bar, out of 101.
    const double unit = width() / 101.0;
    const int x = static_cast<int>(unit * row_.busy.before);
    const int w = static_cast<int>(unit * row_.busy.bar);
    painter.fillRect(QRect(x, y, w, bar_h), qcolour(view_theme().text));
    return;
  }
  // What the label and the gap leave: a row 175 pixels wide has a track of 130, and a bar of 0.5
  // fills 65 of it. Below 45 pixels the track is 0, not negative.
  const int track = std::max(0, width() - 38 - 7);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(Qt::NoPen);
  painter.setBrush(qcolour(p.border));
  painter.drawRoundedRect(QRectF(0, y, track, bar_h), 2, 2);
  painter.setBrush(qcolour(view_theme().primary));
  painter.drawRoundedRect(QRectF(0, y, track * static_cast<double>(row_.bar), bar_h), 2, 2);
}

QImage image_of(const ImageHandle& handle) {
  if (handle.jpeg) {
    // Thumbnails arrive as the JPEG bytes of their cache file.
    return QImage::fromData(handle.jpeg->data(), static_cast<int>(handle.jpeg->size()), "JPEG");
  }
  // Refuses a buffer too short for its size: 2 by 2 pixels need 16 bytes.
  if (!handle.rgba || handle.width == 0 || handle.height == 0 ||
      handle.rgba->size() < std::size_t{handle.width} * handle.height * 4)
    return {};
  // The handle keeps the pixels alive while the copy-on-write image exists.
  auto keep = new std::shared_ptr<const std::vector<std::uint8_t>>(handle.rgba);
  // QImage doesn't copy these bytes. Its cleanup function deletes keep, and with it this share of
  // the pixels, once the last copy of the image lets go.
  return QImage(
      handle.rgba->data(), static_cast<int>(handle.width), static_cast<int>(handle.height),
      static_cast<qsizetype>(handle.width) * 4, QImage::Format_RGBA8888,
      [](void* p) { delete static_cast<std::shared_ptr<const std::vector<std::uint8_t>>*>(p); },
      keep);
}

PictureView::PictureView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents, true);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
}

void PictureView::sync(const std::optional<ImageHandle>& image) {
  // Id 0 stands for no image; an equal id skips the decoding, so changed pixels need a new id.
  const std::uint64_t id = image ? image->id : 0;
  if (id == id_) return;
  id_ = id;
  image_ = image ? image_of(*image) : QImage();
  count_widget_write();
  update();
}

void PictureView::paintEvent(QPaintEvent*) {
  if (image_.isNull()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  // Scales up as well as down: 1920 by 1080 in a 400 by 400 box becomes 400 by 225, drawn 87
  // pixels from the top.
  const QSize fitted = image_.size().scaled(size(), Qt::KeepAspectRatio);
  const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2),
                     fitted);
  painter.drawImage(target, image_);
}

}  // namespace vlmr
