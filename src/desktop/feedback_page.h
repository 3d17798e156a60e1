#pragma once

#include <QWidget>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/root_view.h"
#include "desktop/view_kit.h"

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QScrollArea;

namespace vlmr {

// A long text shown whole (a report preview, the agent guide): wrapped at
// word boundaries and inside over-long words, in the monospace family when
// every byte is ASCII, else in Pretendard. Its lines are laid out once per
// text and width, so a sync or a repaint of the same text costs nothing.
class LongTextView : public QWidget {
  Q_OBJECT

 public:
  LongTextView(QWidget* parent, int size);
  // False when the text was already shown.
  bool set_text(std::string_view text);
  const std::string& text() const { return text_; }
  bool monospace() const { return monospace_; }
  // How many times the lines were laid out.
  std::uint64_t layouts() const { return layouts_; }

  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  const QStringList& lines_for(int width) const;
  int line_height() const;

  int size_;
  std::string text_;
  QString qtext_;
  bool monospace_ = true;
  mutable int laid_width_ = -1;
  mutable QStringList lines_;
  mutable std::uint64_t layouts_ = 0;
};

// The Feedback form: the subject, kind, texts, e-mail and attachment, then
// either the prepare button or the report under review with its confirm
// box and send, copy and rewrite buttons, and the form's notice. The Logs
// page's error report view shows one too.
class FeedbackForm : public QWidget {
  Q_OBJECT

 public:
  FeedbackForm(QWidget* parent, Sender sender);
  void sync(const DesktopState& state);

  PickList* subjects() const { return subjects_; }
  PickList* kinds() const { return kinds_; }
  TextView* subject_hint() const { return subject_hint_; }
  QPlainTextEdit* text_editor() const { return text_; }
  QPlainTextEdit* steps_editor() const { return steps_; }
  QLineEdit* contact() const { return contact_; }
  QCheckBox* attach() const { return attach_; }
  StudioButton* prepare() const { return prepare_; }
  QWidget* review() const { return review_; }
  LongTextView* preview() const { return preview_; }
  QCheckBox* confirm() const { return confirm_; }
  StudioButton* send_button() const { return send_; }
  StudioButton* copy_button() const { return copy_; }
  StudioButton* rewrite_button() const { return rewrite_; }
  TextView* status() const { return status_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void sync_editor(QPlainTextEdit* editor, std::string_view text, bool editable);

  Sender sender_;
  bool sending_ = false;
  PickList* subjects_;
  TextView* subject_hint_;
  PickList* kinds_;
  QPlainTextEdit* text_;
  QPlainTextEdit* steps_;
  QLineEdit* contact_;
  QCheckBox* attach_;
  std::vector<std::pair<TextView*, std::string_view>> fixed_texts_;
  StudioButton* prepare_;
  QWidget* review_;
  TextView* review_title_;
  LongTextView* preview_;
  QCheckBox* confirm_;
  StudioButton* send_;
  StudioButton* copy_;
  StudioButton* rewrite_;
  TextView* status_;
};

// The Feedback tab: the form in a padded section that scrolls.
class FeedbackPage : public PageView {
  Q_OBJECT

 public:
  FeedbackPage(QWidget* parent, RootView& root);
  void sync(const DesktopState& state) override;
  FeedbackForm* form() const { return form_; }
  TextView* title() const { return title_; }
  TextView* subtitle() const { return subtitle_; }

 private:
  TextView* title_;
  TextView* subtitle_;
  FeedbackForm* form_;
  class QScrollArea* scroll_;
  std::string shown_status_;
};

}  // namespace vlmr
