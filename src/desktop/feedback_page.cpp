/*
 * Builds a feedback form, the page that scrolls it, and a view that wraps and paints long text
 * itself. What the user does in the form leaves it as messages through its sender, and sync then
 * writes the application state back into the widgets. Until the state holds a prepared report the
 * form offers the prepare button; after that a review block takes its place, and sending waits for
 * the confirm box. Editor writes made by sync are kept from coming back as user edits.
 * LongTextView holds the lines of one text at one width, shared by measuring and painting.
 */
#include "desktop/feedback_page.h"

#include <QCheckBox>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <span>

#include "app/feedback.h"
#include "desktop/view_helpers.h"
#include "foundation/text.h"
#include "foundation/translate.h"

namespace vlmr {
namespace {

using K = MessageKind;

// True for empty text too. The bytes are read as unsigned char because a signed char above 0x7f
// would be negative and pass the test.
bool all_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c > 0x7f) return false;
  return true;
}

QFont pretendard(int size) {
  QFont font("Pretendard");
  font.setPixelSize(size);
  font.setWeight(QFont::Normal);
  return font;
}

// The size is passed along, so the view needs no terminating zero.
QString qstring(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Keeps the table's order, so a position found by index_of in the same table is also the row in
// the pick list.
std::vector<std::pair<std::string, std::string>> localized_options(std::span<const KeyLabel> table,
                                                                   std::uint8_t language) {
  std::vector<std::pair<std::string, std::string>> options;
  options.reserve(table.size());
  for (const auto& [key, label] : table)
    options.emplace_back(std::string(key), translate(language, label));
  return options;
}

// A key that the table does not hold gives nullopt, which leaves the choice to the pick list
// instead of naming a wrong row.
std::optional<std::size_t> index_of(std::span<const KeyLabel> table, std::string_view key) {
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].first == key) return i;
  return std::nullopt;
}

// Tab moves the focus on instead of typing a tab character, and with ClickFocus the editor itself
// is entered by a click, not by tabbing.
QPlainTextEdit* editor(QWidget* parent, int height) {
  auto* e = new QPlainTextEdit(parent);
  e->setFont(pretendard(14));
  e->setFixedHeight(height);
  e->document()->setDocumentMargin(12);
  e->setTabChangesFocus(true);
  e->setFocusPolicy(Qt::ClickFocus);
  return e;
}

}  // namespace

// --- LongTextView

LongTextView::LongTextView(QWidget* parent, int size) : QWidget(parent), size_(size) {
  setFocusPolicy(Qt::NoFocus);
  // Ignored makes the view take whatever width it is given, whatever its hint says; the height
  // then follows from the wrapped lines through heightForWidth.
  QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPixelSize(size);
  setFont(font);
}

// The family depends on the content: one non-ASCII byte moves the whole text to Pretendard, and a
// later all-ASCII text moves it back. The pixel size stays the same either way.
bool LongTextView::set_text(std::string_view text) {
  if (text == text_) return false;
  text_ = std::string(text);
  qtext_ = qstring(text_);
  const bool mono = all_ascii(text_);
  if (mono != monospace_) {
    monospace_ = mono;
    QFont font = mono ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : pretendard(size_);
    font.setPixelSize(size_);
    setFont(font);
  }
  // Drops the cached lines. lines_for raises each width to at least 1, so -1 can never match and
  // the next call lays the new text out in the current font.
  laid_width_ = -1;
  count_widget_write();
  updateGeometry();
  update();
  return true;
}

// Rounded up to whole pixels: size 12 gives 15.6, so each line takes 16.
int LongTextView::line_height() const { return static_cast<int>(std::ceil(size_ * 1.3)); }

// Wraps the text for a width and keeps the result for that width alone. Asking for another width
// lays everything out again, and the returned reference then shows the new lines.
const QStringList& LongTextView::lines_for(int width) const {
  width = std::max(width, 1);
  if (width == laid_width_) return lines_;
  laid_width_ = width;
  ++layouts_;
  lines_.clear();
  for (const QString& paragraph : qtext_.split('\n')) {
    // An empty paragraph still takes a row, so "a\n\nb" becomes three lines with a blank one
    // between.
    if (paragraph.isEmpty()) {
      lines_ << QString();
      continue;
    }
    QTextLayout layout(paragraph, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      // The width has to be set before the line's start and length are read, since it decides
      // where the line breaks and where the next one begins.
      line.setLineWidth(width);
      lines_ << paragraph.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
  }
  return lines_;
}

QSize LongTextView::sizeHint() const { return QSize(400, heightForWidth(400)); }

int LongTextView::heightForWidth(int width) const {
  // Splitting an empty string still gives one empty paragraph, so without this check an empty view
  // would be one line high.
  if (qtext_.isEmpty()) return 0;
  return line_height() * static_cast<int>(lines_for(width).size());
}

void LongTextView::paintEvent(QPaintEvent* event) {
  if (qtext_.isEmpty()) return;
  QPainter painter(this);
  painter.setPen(qcolour(view_palette().text));
  painter.setFont(font());
  const int lh = line_height();
  const QRect dirty = event->rect();
  int y = 0;
  for (const QString& line : lines_for(width())) {
    // Lines outside the area to repaint are skipped, which keeps scrolling through a long report
    // cheap; y still advances for them.
    if (y + lh >= dirty.top() && y <= dirty.bottom())
      painter.drawText(QRect(0, y, width(), lh), Qt::AlignLeft | Qt::AlignVCenter, line);
    y += lh;
  }
}

// --- FeedbackForm

FeedbackForm::FeedbackForm(QWidget* parent, Sender sender)
    : QWidget(parent), sender_(std::move(sender)) {
  setMaximumWidth(840);
  auto* l = column(this, 12);
  // Adds a text row and remembers its Korean source, so sync can translate it again when the
  // language changes. The source is kept as a view and must outlive the form, as literals do. Rows
  // made with an empty source are not remembered; their owner sets the text.
  const auto add_text = [&](std::string_view korean, int size, bool muted = false) {
    auto* t = new TextView(this, size, false, muted ? TextView::Tone::Muted : TextView::Tone::Text,
                           TextView::Wrap::Word);
    l->addWidget(t);
    if (!korean.empty()) fixed_texts_.emplace_back(t, korean);
    return t;
  };
  const Sender send = sender_;

  add_text("어떤 작업에 대한 피드백인가요?", 13);
  subjects_ = new PickList(this, 13);
  subjects_->setObjectName("feedback-subject");
  // The label is looked up among the options shown at the moment of the pick, so it is in the
  // current language. A key that is no longer listed is sent with an empty label.
  subjects_->on_pick(send, [this](const std::string& key) {
    const auto& options = subjects_->options();
    const auto it =
        std::find_if(options.begin(), options.end(), [&](const auto& o) { return o.first == key; });
    return Message(K::SetFeedbackSubject, Choice{key, it == options.end() ? "" : it->second});
  });
  l->addWidget(subjects_);
  subject_hint_ = add_text("", 12, true);
  add_text("제보 유형", 13);
  kinds_ = new PickList(this, 13);
  kinds_->setObjectName("feedback-kind");
  kinds_->on_pick(send, [this](const std::string& key) {
    const auto& options = kinds_->options();
    const auto it =
        std::find_if(options.begin(), options.end(), [&](const auto& o) { return o.first == key; });
    return Message(K::SetFeedbackCategory, Choice{key, it == options.end() ? "" : it->second});
  });
  l->addWidget(kinds_);
  add_text("어떤 문제나 제안인가요?", 14);
  text_ = editor(this, 140);
  text_->setObjectName("feedback-text");
  l->addWidget(text_);
  add_text("재현 순서·기대한 결과 (선택)", 13);
  steps_ = editor(this, 96);
  steps_->setObjectName("feedback-steps");
  l->addWidget(steps_);
  // Every editor action is a message, a cursor move or a click too: what
  // was reviewed may no longer be what the user looks at.
  for (auto [e, kind] :
       {std::pair{text_, K::FeedbackTextEdited}, std::pair{steps_, K::FeedbackStepsEdited}}) {
    // The init captures give each editor's handler its own copy of the pair. Every message carries
    // the whole text, and one keystroke can send more than one, as it changes both the text and
    // the cursor.
    const auto edited = [send, e = e, kind = kind] {
      send(message_text(kind, e->toPlainText().toStdString()));
    };
    connect(e, &QPlainTextEdit::textChanged, this, edited);
    connect(e, &QPlainTextEdit::cursorPositionChanged, this, edited);
    connect(e, &QPlainTextEdit::selectionChanged, this, edited);
    // Mouse presses arrive at the viewport, not at the editor around it, so the filter has to sit
    // there.
    e->viewport()->installEventFilter(this);
  }
  add_text("답변 받을 이메일 (선택)", 13);
  contact_ = new QLineEdit(this);
  contact_->setObjectName("feedback-contact");
  contact_->setFont(pretendard(13));
  contact_->setTextMargins(9, 9, 9, 9);
  contact_->setFocusPolicy(Qt::ClickFocus);
  // textEdited fires for the user's typing but not for setText, so a value written by the program
  // does not return as an edit.
  connect(contact_, &QLineEdit::textEdited, this, [send](const QString& text) {
    send(message_text(K::FeedbackContactChanged, text.toStdString()));
  });
  l->addWidget(contact_);
  attach_ = studio_checkbox(this, 13, send, K::SetAttachDiagnostics);
  attach_->setObjectName("feedback-attach");
  l->addWidget(attach_);
  add_text("VLMR Encoder 2.0.8 · linux · x86_64", 12, true);
  add_text("미디어 파일은 첨부하지 않습니다. 직접 적은 내용과 이메일은 그대로 전송됩니다.", 12,
           true);

  prepare_ = new StudioButton(this, "보낼 내용 확인", 13, kPrimaryButton, kPad5x10);
  prepare_->setObjectName("feedback-prepare");
  prepare_->on_press(send, [] { return Message(K::PrepareFeedback); });
  l->addWidget(prepare_, 0, Qt::AlignLeft);

  review_ = new QWidget(this);
  review_->setObjectName("feedback-review");
  auto* r = column(review_, 12);
  review_title_ = new TextView(review_, 16, true);
  r->addWidget(review_title_);
  auto* scroll = new QScrollArea(review_);
  // Lets the preview follow the viewport's width, so the text wraps to it and only the vertical
  // direction needs scrolling.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setFixedHeight(200);
  preview_ = new LongTextView(scroll, 12);
  preview_->setObjectName("feedback-preview");
  scroll->setWidget(preview_);
  r->addWidget(scroll);
  confirm_ = studio_checkbox(review_, 13, send, K::SetFeedbackReviewed);
  confirm_->setObjectName("feedback-confirm");
  r->addWidget(confirm_);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(10);
  send_ = new StudioButton(review_, "피드백 보내기", 13, kPrimaryButton, kPad5x10);
  send_->setObjectName("feedback-send");
  send_->on_press(send, [] { return Message(K::SubmitFeedback); });
  copy_ = new StudioButton(review_, "내용 복사", 13, kStandardButton, kPad5x10);
  // The text is read when the button is pressed, so the copy is the report on show at that time.
  copy_->on_press(send, [this] { return message_text(K::CopyText, preview_->text()); });
  rewrite_ = new StudioButton(review_, "다시 작성", 13, kStandardButton, kPad5x10);
  rewrite_->setObjectName("feedback-rewrite");
  // One button has two jobs: it cancels while a send is running and otherwise discards the report.
  // sending_ comes from the last sync, the same one that chose the button's caption.
  rewrite_->on_press(send, [this] {
    return Message(sending_ ? K::CancelFeedbackSend : K::DiscardFeedbackPreview);
  });
  buttons->addWidget(send_);
  buttons->addWidget(copy_);
  buttons->addWidget(rewrite_);
  buttons->addStretch(1);
  r->addLayout(buttons);
  l->addWidget(review_);

  status_ = new TextView(this, 14, false, TextView::Tone::Text, TextView::Wrap::Word);
  status_->setObjectName("feedback-status");
  l->addWidget(status_);
}

bool FeedbackForm::eventFilter(QObject* watched, QEvent* event) {
  // A click that leaves the cursor where it was still counts as an action.
  if (event->type() == QEvent::MouseButtonPress) {
    if (watched == text_->viewport())
      sender_(message_text(K::FeedbackTextEdited, text_->toPlainText().toStdString()));
    else if (watched == steps_->viewport())
      sender_(message_text(K::FeedbackStepsEdited, steps_->toPlainText().toStdString()));
  }
  // The press goes on to the editor, which still places the cursor. If the cursor moves, its own
  // signal sends a further message.
  return QWidget::eventFilter(watched, event);
}

// Writes state into an editor only where it differs. The first test is true when the mode is
// wrong: a read-only editor that should be editable, or the reverse.
void FeedbackForm::sync_editor(QPlainTextEdit* e, std::string_view text, bool editable) {
  if (e->isReadOnly() == editable) {
    e->setReadOnly(!editable);
    count_widget_write();
  }
  const QString q = qstring(text);
  // Setting equal text again would move the cursor to the start and clear the undo history while
  // the user types.
  if (e->toPlainText() == q) return;
  // Without the blocker setPlainText would fire the signals connected in the constructor and
  // report the program's own write as an edit.
  const QSignalBlocker blocker(e);
  e->setPlainText(q);
  count_widget_write();
}

void FeedbackForm::sync(const DesktopState& s) {
  const std::uint8_t lang = s.language;
  // Stored first because the editors and buttons below depend on it, and the rewrite button reads
  // it at its next press.
  sending_ = s.feedback_sending;
  for (const auto& [view, korean] : fixed_texts_) view->set_text(translate(lang, korean));
  subjects_->sync_options(localized_options(kFeedbackSubjects, lang),
                          index_of(kFeedbackSubjects, s.feedback_subject));
  // The task's title is built of names that are each translated.
  subject_hint_->set_text(translate_message(lang, feedback_context_label(s)));
  kinds_->sync_options(localized_options(kFeedbackKinds, lang),
                       index_of(kFeedbackKinds, s.feedback_category));
  const QString text_placeholder =
      qstring(translate(lang, "예: 레퍼런스에서 구간 편집을 누르면 영상 다운로드가 실패해요."));
  if (text_->placeholderText() != text_placeholder) text_->setPlaceholderText(text_placeholder);
  const QString steps_placeholder =
      qstring(translate(lang, "어느 화면에서 무엇을 눌렀는지 알려주세요."));
  if (steps_->placeholderText() != steps_placeholder) steps_->setPlaceholderText(steps_placeholder);
  sync_editor(text_, s.feedback_text, !sending_);
  sync_editor(steps_, s.feedback_steps, !sending_);
  const QString contact_placeholder = qstring(translate(lang, "이메일 없이도 제보할 수 있어요."));
  if (contact_->placeholderText() != contact_placeholder)
    contact_->setPlaceholderText(contact_placeholder);
  sync_line(contact_, s.feedback_contact, !sending_);
  sync_checkbox(attach_, lang, "진단 정보 첨부 · 최근 오류·도구 버전·개인 정보를 가린 작업 로그",
                s.attach_diagnostics);
  sync_enabled(attach_, !sending_);

  const bool prepared = s.feedback_report.has_value();
  sync_visible(prepare_, !prepared);
  sync_visible(review_, prepared);
  // Just the visible half is brought up to date. The report is read only in the else branch, where
  // the optional is known to hold one.
  if (!prepared) {
    prepare_->label()->set_text(translate(lang, "보낼 내용 확인"));
    // Text made of whitespace alone counts as empty, so three spaces leave the button disabled.
    sync_enabled(prepare_, !sending_ && !trim_unicode_whitespace(s.feedback_text).empty());
  } else {
    review_title_->set_text(translate(lang, "전송 내용 확인"));
    preview_->set_text(s.feedback_report->preview_json);
    sync_checkbox(confirm_, lang, "확인한 내용으로 피드백을 전송합니다.", s.feedback_reviewed);
    sync_enabled(confirm_, !sending_);
    send_->label()->set_text(translate(lang, sending_ ? "전송 중…" : "피드백 보내기"));
    // Needs the confirm box ticked and no send in progress, so a second press cannot start another
    // send once the state shows the first.
    sync_enabled(send_, !sending_ && s.feedback_reviewed);
    copy_->label()->set_text(translate(lang, "내용 복사"));
    rewrite_->label()->set_text(translate(lang, sending_ ? "전송 취소" : "다시 작성"));
  }
  sync_visible(status_, !s.feedback_status.empty());
  status_->set_text(translate(lang, s.feedback_status));
}

// --- FeedbackPage

FeedbackPage::FeedbackPage(QWidget* parent, RootView& root) : PageView(parent) {
  setObjectName("feedback-page");
  auto* l = column(this, 14);
  title_ = new TextView(this, 26, true);
  title_->setObjectName("feedback-title");
  l->addWidget(title_);
  subtitle_ = add_text(this, l, 13, true, "feedback-subtitle");
  auto* scroll = new QScrollArea(this);
  scroll_ = scroll;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFocusPolicy(Qt::NoFocus);
  root.register_widget("feedback-page", scroll, false);
  auto* holder = new QWidget(scroll->viewport());
  auto* h = column(holder, 0);
  // Reads sender_ at each send, so a sender set after construction is used; while there is none,
  // messages are dropped.
  form_ = new FeedbackForm(nullptr, [this](Message m) {
    if (sender_) sender_(std::move(m));
  });
  h->addWidget(padded_section(form_, holder));
  // Takes the spare height, so a short form stays at the top of a tall page.
  h->addStretch(1);
  scroll->setWidget(holder);
  l->addWidget(scroll, 1);
}

void FeedbackPage::sync(const DesktopState& s) {
  title_->set_text(translate(s.language, "피드백"));
  subtitle_->set_text(translate(s.language, "문제 제보와 개선 의견을 VLMR 팀에 보내주세요."));
  form_->sync(s);
  // A new result line under the form comes into view, once the layout has
  // placed it.
  if (s.feedback_status != shown_status_) {
    // An emptied notice is recorded too, so the same words appearing again after it count as new
    // and scroll into view once more.
    shown_status_ = s.feedback_status;
    if (!shown_status_.empty())
      QTimer::singleShot(0, this, [this] { scroll_->ensureWidgetVisible(form_->status(), 0, 16); });
  }
}

}  // namespace vlmr
