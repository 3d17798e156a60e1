/*
 * Paints the mark from vector shapes on each paint event; set_on_dark() only picks the ink and
 * asks for a repaint when the choice changes.
 */
#include "desktop/logo_mark.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <algorithm>

#include "desktop/view_kit.h"

namespace vlmr {

LogoMark::LogoMark(QWidget* parent) : QWidget(parent) {
  setObjectName("logo");
  setFixedSize(kWidth, kHeight);
  setAttribute(Qt::WA_TransparentForMouseEvents, true);
}

void LogoMark::set_on_dark(bool on_dark) {
  if (on_dark == on_dark_) return;
  on_dark_ = on_dark;
  count_widget_write();
  update();
}

void LogoMark::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setOpacity(kOpacity);
  // Drawn in a 64 × 33 design square, scaled to fit and centred.
  const double scale = std::min(width() / double(kWidth), height() / double(kHeight));
  // Centres what the smaller scale leaves over: in a box of 128 × 33 the scale is 1 and the mark
  // starts 32 px from the left.
  painter.translate((width() - kWidth * scale) / 2, (height() - kHeight * scale) / 2);
  painter.scale(scale, scale);
  // One path, so overlapping parts are inked once at the same opacity.
  QPainterPath mark;
  mark.setFillRule(Qt::WindingFill);
  mark.addPolygon(QPolygonF({QPointF(0, 0), QPointF(9, 0), QPointF(16.5, 21.5), QPointF(24, 0),
                             QPointF(33, 0), QPointF(21.5, 33), QPointF(11.5, 33)}));
  mark.closeSubpath();
  // Left edge and length add up to 64 in each row, so the bars shorten from the left and share the
  // right edge.
  const double bars[][2] = {{38, 26}, {42, 22}, {46, 18}};  // left edge, length
  for (std::size_t i = 0; i < 3; ++i)
    mark.addRoundedRect(QRectF(bars[i][0], 3 + 11.0 * static_cast<double>(i), bars[i][1], 5.5),
                        2.75, 2.75);
  painter.fillPath(mark.simplified(), ink());
}

}  // namespace vlmr
