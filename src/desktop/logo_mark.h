#pragma once

#include <QColor>
#include <QWidget>

namespace vlmr {

// The program's mark in the sidebar, drawn rather than loaded: a V of two
// strokes beside three bars that shorten, like frames going out. It fills
// its box keeping its 64 × 33 proportions, inked white on the dark themes
// and grey 32 on the light one, at opacity 0.42.
class LogoMark : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 64, kHeight = 33;
  static constexpr double kOpacity = 0.42;

  explicit LogoMark(QWidget* parent);
  void set_on_dark(bool on_dark);
  QColor ink() const { return on_dark_ ? QColor(255, 255, 255) : QColor(32, 32, 32); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool on_dark_ = true;
};

}  // namespace vlmr
