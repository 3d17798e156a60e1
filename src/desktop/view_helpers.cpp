/*
 * Makes translated text as strings or as ready labels, frames a widget in a padded panel and asks
 * the file system whether a path exists.
 */
#include "desktop/view_helpers.h"

#include <sys/stat.h>

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

#include "app/desktop_state.h"
#include "foundation/translate.h"

namespace vlmr {

QLabel* localized_text(std::uint8_t language, std::string_view korean, QWidget* parent) {
  // Escaped before the markup is added, so a "<" in the text shows as written and the line-break
  // tags put in afterwards stay tags.
  const QString text = QString::fromStdString(translate(language, korean)).toHtmlEscaped();
  auto* label = new QLabel(parent);
  QFont font("Pretendard");
  font.setPixelSize(13);
  font.setWeight(QFont::Normal);
  label->setFont(font);
  label->setTextFormat(Qt::RichText);
  label->setText(QStringLiteral("<div style=\"line-height:130%\">") +
                 QString(text).replace('\n', QStringLiteral("<br>")) + QStringLiteral("</div>"));
  return label;
}

QFrame* padded_section(QWidget* content, QWidget* parent) {
  auto* frame = new QFrame(parent);
  frame->setProperty("studio", "panel");
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(0);
  layout->addWidget(content);
  frame->setSizePolicy(content->sizePolicy());
  return frame;
}

std::string ui_text(const DesktopState& s, std::string_view korean) {
  // Status and failure texts nest templates; plain labels are found whole first.
  return translate_message(s.language, korean);
}

bool path_exists(const std::filesystem::path& path) {
  // stat follows symbolic links, so a link whose target is gone counts as missing.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vlmr
