// The floor for the desktop start: a Qt Widgets window of the same size
// with one label, the same three fonts registered from memory and the same
// background colour, and nothing else.
#include <QApplication>
#include <QLabel>
#include <QPalette>
#include <QVBoxLayout>
#include <QWidget>

#include "desktop/shell.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  vlmr::register_embedded_fonts();
  QWidget window;
  window.setWindowTitle("Minimal Qt");
  window.resize(1440, 900);
  QPalette palette = window.palette();
  palette.setColor(QPalette::Window, QColor(38, 38, 38));
  window.setPalette(palette);
  window.setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QLabel("영상 파일을 선택해주세요."));
  window.show();
  return QApplication::exec();
}
