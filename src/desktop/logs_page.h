#pragma once

#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "desktop/root_view.h"
#include "desktop/view_kit.h"

class QFrame;
class QVBoxLayout;

namespace vlmr {

class FeedbackForm;
class LongTextView;

// The Logs tab: the status log as cards, newest first, with copy, clear
// and save actions; or, switched over, the error report preview with the
// Feedback form.
class LogsPage : public PageView {
  Q_OBJECT

 public:
  LogsPage(QWidget* parent, RootView& root);
  void sync(const DesktopState& state) override;

  StudioButton* copy_button() const { return copy_; }
  StudioButton* clear_button() const { return clear_; }
  StudioButton* save_button() const { return save_; }
  StudioButton* job_log_button() const { return job_log_; }
  StudioButton* error_report_button() const { return error_report_; }
  StudioButton* preview_button() const { return preview_; }
  // The cards shown, top first.
  std::vector<TextView*> shown_cards() const;
  TextView* empty_text() const { return empty_; }
  TextView* notice() const { return notice_; }
  FeedbackForm* form() const { return form_; }

 private:
  void send(Message m) {
    if (sender_) sender_(std::move(m));
  }

  TextView* title_;
  StudioButton* copy_;
  StudioButton* clear_;
  StudioButton* save_;
  StudioButton* job_log_;
  StudioButton* error_report_;
  QWidget* job_log_view_;
  QVBoxLayout* cards_layout_;
  std::vector<QFrame*> cards_;
  std::vector<TextView*> card_texts_;
  TextView* empty_;
  QWidget* report_view_;
  StudioButton* preview_;
  FeedbackForm* form_;
  TextView* notice_;
  // The lines shown, oldest first, for the copy action.
  std::vector<std::string> lines_;
  // `lines_` as shown in `shown_language_`, redone only when either changes.
  std::vector<std::string> shown_lines_;
  std::uint8_t shown_language_ = 0;
};

// The CLI Guide tab: the hand-over guide for automation agents with the
// buttons that copy it or the command-line usage text.
class CliGuidePage : public PageView {
  Q_OBJECT

 public:
  CliGuidePage(QWidget* parent, RootView& root);
  void sync(const DesktopState& state) override;

  StudioButton* copy_guide_button() const { return copy_guide_; }
  StudioButton* copy_usage_button() const { return copy_usage_; }
  LongTextView* guide() const { return guide_; }
  // How many times the guide text was built.
  std::uint64_t guide_builds() const { return guide_builds_; }

 private:
  void send(Message m) {
    if (sender_) sender_(std::move(m));
  }

  TextView* title_;
  StudioButton* copy_guide_;
  StudioButton* copy_usage_;
  TextView* hint_;
  LongTextView* guide_;
  std::optional<std::uint8_t> guide_language_;
  std::uint64_t guide_builds_ = 0;
};

}  // namespace vlmr
