#include "desktop/root_view.h"

#include <QPalette>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/studio/theme.h"
#include "foundation/translate.h"

namespace vlmr {

RootView::RootView() {
  setObjectName("studio-root");
  setAttribute(Qt::WA_StyledBackground, true);
  setFocusPolicy(Qt::NoFocus);
  setAcceptDrops(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->addStretch(1);
  status_ = new QLabel(this);
  status_->setObjectName("status-line");
  status_->setFocusPolicy(Qt::NoFocus);
  status_->setTextInteractionFlags(Qt::NoTextInteraction);
  layout->addWidget(status_);
}

void RootView::sync(const DesktopState& state) {
  if (state.theme_key != theme_key_) {
    theme_key_ = state.theme_key;
    const StudioTheme theme = build_theme(theme_key_);
    const Rgba base = studio_palette(theme).base;
    const Rgba text = studio_palette(theme).text;
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(base.r, base.g, base.b));
    palette.setColor(QPalette::WindowText, QColor(text.r, text.g, text.b));
    setPalette(palette);
    setStyleSheet(QString::fromStdString(studio_style_sheet(theme)));
  }
  std::string status = translate(state.language, state.status_line);
  if (status != status_text_) {
    status_text_ = std::move(status);
    const QSignalBlocker blocker(status_);
    status_->setText(QString::fromStdString(status_text_));
  }
}

}  // namespace vlmr
