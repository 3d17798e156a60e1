/*
 * Builds the Logs tab and the CLI Guide tab. The Logs page keeps two views in one scroll area, the
 * log lines as cards and the error report form, and shows one at a time. Its buttons only post
 * messages; the switch happens in sync() once the changed state arrives. The guide page shows one
 * long text beside buttons that copy it or the command help.
 */
#include "desktop/logs_page.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include "cli/agent_guide.h"
#include "cli/cli_info.h"
#include "desktop/feedback_page.h"
#include "desktop/view_helpers.h"
#include "foundation/translate.h"

namespace vlmr {
namespace {

using K = MessageKind;

// Gives both pages the same scroll area: the content takes the viewport's width and scrolls only
// up and down. The caller still has to set the content widget and put the area in a layout.
QScrollArea* page_scroll(QWidget* parent, RootView& root, const std::string& id) {
  auto* scroll = new QScrollArea(parent);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFocusPolicy(Qt::NoFocus);
  root.register_widget(id, scroll, false);
  return scroll;
}

// The line break goes between lines, not after the last, so an empty list gives an empty text and
// a single line comes back unchanged.
std::string joined_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace

// --- LogsPage

LogsPage::LogsPage(QWidget* parent, RootView& root) : PageView(parent) {
  setObjectName("logs-page");
  const Sender post = [this](Message m) { send(std::move(m)); };
  auto* l = column(this, 14);

  auto* header = new QHBoxLayout();
  header->setSpacing(8);
  title_ = new TextView(this, 22, true);
  header->addWidget(title_, 0, Qt::AlignVCenter);
  header->addStretch(1);
  copy_ = new StudioButton(this, "로그 복사", 12, kStandardButton, kPad5x10);
  // The lines as the page shows them, in the chosen language.
  copy_->on_press(post, [this] { return message_text(K::CopyText, joined_lines(shown_lines_)); });
  clear_ = new StudioButton(this, "로그 비우기", 12, kStandardButton, kPad5x10);
  clear_->on_press(post, [] { return Message(K::ClearLog); });
  save_ = new StudioButton(this, "진단 보고서 저장", 12, kStandardButton, kPad5x10);
  save_->on_press(post, [] { return Message(K::SaveDiagnosticReport); });
  for (StudioButton* b : {copy_, clear_, save_}) header->addWidget(b, 0, Qt::AlignVCenter);
  l->addLayout(header);

  auto* toggle = new QHBoxLayout();
  toggle->setSpacing(8);
  job_log_ = new StudioButton(this, "작업 로그", 12, kStandardButton, kPad5x10);
  job_log_->on_press(post, [] { return message_flag(K::ToggleJobLog, false); });
  error_report_ = new StudioButton(this, "오류 보고서", 12, kStandardButton, kPad5x10);
  error_report_->on_press(post, [] { return message_flag(K::ToggleJobLog, true); });
  toggle->addWidget(job_log_);
  toggle->addWidget(error_report_);
  toggle->addStretch(1);
  l->addLayout(toggle);

  QScrollArea* scroll = page_scroll(this, root, "logs-page");
  auto* holder = new QWidget(scroll->viewport());
  auto* h = column(holder, 0);

  job_log_view_ = new QWidget(holder);
  job_log_view_->setObjectName("job-log");
  cards_layout_ = column(job_log_view_, 8);
  empty_ = new TextView(job_log_view_, 13, false, TextView::Tone::Muted, TextView::Wrap::Word);
  cards_layout_->addWidget(empty_);
  h->addWidget(job_log_view_);

  report_view_ = new QWidget(holder);
  report_view_->setObjectName("error-report");
  auto* r = column(report_view_, 14);
  preview_ = new StudioButton(report_view_, "오류 보고서 미리보기", 12, kStandardButton, kPad5x10);
  preview_->on_press(post, [] { return Message(K::PrepareFeedback); });
  r->addWidget(preview_, 0, Qt::AlignLeft);
  // Made without a parent, as padded_section() below places it.
  form_ = new FeedbackForm(nullptr, post);
  // In its card, as on the Feedback tab.
  r->addWidget(padded_section(form_, report_view_));
  notice_ = new TextView(report_view_, 12, false, TextView::Tone::Text, TextView::Wrap::Word);
  r->addWidget(notice_);
  h->addWidget(report_view_);
  h->addStretch(1);
  scroll->setWidget(holder);
  l->addWidget(scroll, 1);
}

// cards_ and card_texts_ run in parallel, so one index serves both. isHidden() tells whether the
// card itself was hidden, so the result is the same while another tab covers the page. The newest
// line comes first.
std::vector<TextView*> LogsPage::shown_cards() const {
  std::vector<TextView*> shown;
  for (std::size_t i = 0; i < cards_.size(); ++i)
    if (!cards_[i]->isHidden()) shown.push_back(card_texts_[i]);
  return shown;
}

void LogsPage::sync(const DesktopState& s) {
  const std::uint8_t lang = s.language;
  title_->set_text(translate(lang, "Logs"));
  copy_->label()->set_text(translate(lang, "로그 복사"));
  clear_->label()->set_text(translate(lang, "로그 비우기"));
  save_->label()->set_text(translate(lang, "진단 보고서 저장"));
  job_log_->label()->set_text(translate(lang, "작업 로그"));
  error_report_->label()->set_text(translate(lang, "오류 보고서"));
  // In this code a true show_job_log selects the error report, and false the job log; the two
  // buttons send their flags to match.
  const bool report = s.show_job_log;
  sync_role(job_log_, report ? kStandardButton : kSelectedSegment);
  sync_role(error_report_, report ? kSelectedSegment : kStandardButton);
  sync_visible(job_log_view_, !report);
  sync_visible(report_view_, report);

  // Kept in step in both views: the copy button is there in both.
  if (lines_ != s.log_lines || shown_language_ != lang || shown_lines_.size() != lines_.size()) {
    // Reached only when the lines, the language or the number of shown lines is out of step, so an
    // idle sync does not translate the whole log again. shown_lines_ keeps the order of the state,
    // which is also the order copied.
    lines_ = s.log_lines;
    shown_language_ = lang;
    // Lines are kept in Korean and shown in the chosen language; names and
    // tool output inside them stay as they are.
    shown_lines_.clear();
    for (const std::string& line : lines_) shown_lines_.push_back(translate_message(lang, line));
  }
  if (!report) {
    const std::size_t n = s.log_lines.size();
    // One card per line, newest on top; cards are kept and reused.
    while (cards_.size() < n) {
      QFrame* card = styled_frame(job_log_view_, "sunken");
      auto* c = column(card, 0, 10);
      auto* text = new TextView(card, 12, false, TextView::Tone::Text, TextView::Wrap::Word);
      c->addWidget(text);
      cards_layout_->addWidget(card);
      // Both lists must grow together, since the loop below and shown_cards() use one index for
      // the two.
      cards_.push_back(card);
      card_texts_.push_back(text);
    }
    for (std::size_t i = 0; i < cards_.size(); ++i) {
      sync_visible(cards_[i], i < n);
      // Reads the lines backwards: with three lines, card 0 shows index 2 and card 2 shows index
      // 0. This relies on shown_lines_ having been brought to n entries above. Cards past n are
      // hidden and keep their old text.
      if (i < n) card_texts_[i]->set_text(shown_lines_[n - 1 - i]);
    }
    empty_->set_text(translate(lang, "작업 진행 상황과 진단 기록"));
    sync_visible(empty_, n == 0);
  } else {
    preview_->label()->set_text(translate(lang, "오류 보고서 미리보기"));
    // No new preview can be asked for while a report is being sent. The form is synced only while
    // this view is chosen, and the first sync after a switch brings it up to date.
    sync_enabled(preview_, !s.feedback_sending);
    form_->sync(s);
    notice_->set_text(translate(lang, "경로·인증정보를 가린 보고서 내용을 전송 전에 확인하세요."));
    // The reminder to check the report appears only once there is one.
    sync_visible(notice_, s.feedback_report.has_value());
  }
}

// --- CliGuidePage

CliGuidePage::CliGuidePage(QWidget* parent, RootView& root) : PageView(parent) {
  setObjectName("cli-guide-page");
  const Sender post = [this](Message m) { send(std::move(m)); };
  auto* l = column(this, 16);
  auto* header = new QHBoxLayout();
  header->setSpacing(12);
  title_ = new TextView(this, 22, true);
  header->addWidget(title_, 0, Qt::AlignVCenter);
  header->addStretch(1);
  copy_guide_ = new StudioButton(this, "에이전트용 안내 복사", 12, kPrimaryButton, kPad5x10);
  // guide_ is made further down in this constructor. The lambda reads it only when pressed, so it
  // copies the text then on the page.
  copy_guide_->on_press(post, [this] { return message_text(K::CopyText, guide_->text()); });
  copy_usage_ = new StudioButton(this, "명령 도움말 복사", 12, kStandardButton, kPad5x10);
  copy_usage_->on_press(post,
                        [] { return message_text(K::CopyText, std::string(cli_usage_text())); });
  header->addWidget(copy_guide_, 0, Qt::AlignVCenter);
  header->addWidget(copy_usage_, 0, Qt::AlignVCenter);
  l->addLayout(header);
  hint_ = new TextView(this, 13, false, TextView::Tone::Muted, TextView::Wrap::Word);
  l->addWidget(hint_);
  QScrollArea* scroll = page_scroll(this, root, "cli-guide-page");
  auto* holder = new QWidget(scroll->viewport());
  auto* h = column(holder, 0);
  guide_ = new LongTextView(nullptr, 13);
  guide_->setObjectName("agent-guide");
  h->addWidget(padded_section(guide_, holder));
  h->addStretch(1);
  scroll->setWidget(holder);
  l->addWidget(scroll, 1);
}

void CliGuidePage::sync(const DesktopState& s) {
  const std::uint8_t lang = s.language;
  title_->set_text(translate(lang, "CLI Guide"));
  copy_guide_->label()->set_text(translate(lang, "에이전트용 안내 복사"));
  copy_usage_->label()->set_text(translate(lang, "명령 도움말 복사"));
  hint_->set_text(translate(lang, "복사한 안내를 에이전트에게 붙여넣고 원하는 작업을 말하세요."));
  // The guide reads the executable's path; it is built again only when the
  // language changes, never per tick.
  if (guide_language_ != lang) {
    // Records the language the guide was built for; without this, each sync would build and set
    // the long text again.
    guide_language_ = lang;
    ++guide_builds_;
    guide_->set_text(build_agent_guide());
  }
}

}  // namespace vlmr
