/*
 * Builds the settings page and keeps it in step with the application state: section buttons on top
 * and, in a scroll area below, one card per section, of which one shows at a time. The constructor
 * makes the fixed widgets with blank labels; `sync` then writes texts, roles, enabled flags and
 * visibility, and goes into the details of the selected section alone. Presses and edits send
 * messages through the page's sender, and whatever they change in the state shows at a later
 * `sync`. Tool cards and preset buttons vary in number, so they are added and trimmed during
 * `sync` and matched to their data by position.
 */
#include "desktop/settings_page.h"

#include <fmt/format.h>

#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <string_view>

#include "app/status.h"
#include "app/view_facts.h"
#include "desktop/layouts.h"
#include "desktop/view_helpers.h"
#include "desktop/view_parts.h"
#include "foundation/text.h"
#include "foundation/translate.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

using K = MessageKind;

// Indexed by section number. The order must match the headings below, the switch in the
// constructor and the one in `SettingsPage::sync`, as the index is also what a tab button sends.
constexpr std::string_view kSectionTabs[] = {"화면 설정",   "OCIO / Pipeline", "앱 업데이트",
                                             "미디어 도구", "프리셋",          "오류 보고서"};
// Same order as the tabs; just the last entry reads differently on its card than on its button.
constexpr std::string_view kSectionHeadings[] = {"화면 설정",   "OCIO / Pipeline", "앱 업데이트",
                                                 "미디어 도구", "프리셋",          "피드백"};
// The index is the language number, both in the state and in the message of a pick. The names are
// shown as they stand, not through `ui_text`, so a reader finds their own language whatever the
// current one is.
constexpr std::string_view kLanguageNames[] = {"한국어", "English", "日本語", "简体中文"};

// `key` is compared with the state's theme key and is not shown; `name` and `description` are
// source texts for `ui_text`.
struct ThemeRow {
  std::string_view key, name, description;
};
// A press on a theme card sends the row's index, while the selected card is found by `key`.
// Reordering the rows therefore changes the number sent for each theme.
constexpr ThemeRow kThemes[] = {{"light", "라이트", "밝고 선명한 화면"},
                                {"dark", "다크", "깊고 차분한 검정"},
                                {"pro-dark", "프로다크", "색 작업에 집중하는 중성 회색"}};

// Must stay the index of the media tools entry in the arrays above and of its case in the two
// switches; it decides when the row of tool cards shows.
constexpr std::size_t kMediaToolsSection = 3;

// For display: the conversion may lose information, so the result should not be turned back into a
// path.
std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

// Adds a button with a blank label; the text comes with the first `sync_button`. `message` is a
// callable rather than a finished message, so it can read current values when it is run. The
// object name is set from `name`.
StudioButton* add_button(QWidget* parent, QBoxLayout* layout, Sender send, const char* name,
                         std::function<Message()> message) {
  auto* button = new StudioButton(parent, "", 13, kStandardButton, kPad5x10);
  button->setObjectName(name);
  button->on_press(std::move(send), std::move(message));
  layout->addWidget(button);
  return button;
}

// A row of buttons at their own widths, spacing 12.
QHBoxLayout* button_row(QBoxLayout* layout) {
  auto* r = new QHBoxLayout();
  r->setContentsMargins(0, 0, 0, 0);
  r->setSpacing(12);
  layout->addLayout(r);
  return r;
}

// Writes the two things about a button that change with the state. `text` is shown as given, so
// callers translate it first when it needs translating.
void sync_button(StudioButton* button, std::string_view text, bool enabled) {
  button->label()->set_text(text);
  sync_enabled(button, enabled);
}

// A card's column: spacing 14, its heading first.
QVBoxLayout* card_column(QWidget* card, TextView*& heading) {
  auto* l = column(card, 14);
  heading = new TextView(card, 18, true);
  heading->setObjectName("heading");
  l->addWidget(heading);
  return l;
}

// The name of the last component when it is a normal name ("..", "." and
// a root are none).
std::optional<std::string> file_name_text(const std::string& path) {
  const fs::path name = fs::path(path).filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return utf8_lossy(name.native());
}

// Returns a source text for `ui_text`. A status other than the three named ones, an empty one
// included, reads as a run error.
std::string_view tool_status_label(const std::string& status) {
  if (status == "ok") return "정상";
  if (status == "limited") return "일부 기능 제한";
  if (status == "missing") return "없음";
  return "실행 오류";
}

// Changing the OCIO config needs found media tools as well as no running job or probe:
// `media_tools` holds a text instead of `MediaTools` when there are none to use.
bool ocio_allowed(const DesktopState& s) {
  return !s.job_running && !s.page.probe_running &&
         std::holds_alternative<MediaTools>(s.media_tools);
}

}  // namespace

// ---- tool card

ToolCardView::ToolCardView(QWidget* parent, Sender& sender) : QWidget(parent) {
  // The width is the same for each card, whatever its texts; long detail lines wrap inside it.
  setFixedWidth(300);
  content_ = new QWidget(this);
  auto* l = column(content_, 8);
  auto* head = new QHBoxLayout();
  head->setSpacing(16);
  name_ = new TextView(content_, 16);
  name_->setObjectName("tool-name");
  status_ = new TextView(content_, 14);
  status_->setObjectName("tool-status");
  head->addWidget(name_);
  head->addWidget(status_);
  head->addStretch(1);
  l->addLayout(head);
  version_ = add_text(content_, l, 12, false, "tool-version");
  architectures_ = add_text(content_, l, 12, false, "tool-architectures");
  details_ = new QWidget(content_);
  details_layout_ = column(details_, 8);
  l->addWidget(details_);
  repair_ = new StudioButton(content_, "", 13, kStandardButton, kPad5x10);
  repair_->setObjectName("tool-repair");
  // Reads `tool_` when the message is made, not now: the card has no tool yet, and a later `sync`
  // may give it another one as rows move.
  repair_->on_press(forward_sender(sender), [this] { return message_text(K::RepairTools, tool_); });
  l->addWidget(repair_, 0, Qt::AlignLeft);
  error_ = add_text(content_, l, 12, false, "tool-error");
  auto* outer = column(this, 0);
  outer->addWidget(padded_section(content_, this));
}

// Adds one more wrapped line at the end of the details; `sync` calls it when there are more lines
// than views.
TextView* ToolCardView::line(int size) {
  auto* view = new TextView(details_, size, false, TextView::Tone::Text, TextView::Wrap::Word);
  details_layout_->addWidget(view);
  return view;
}

// `isHidden` tells whether a view itself was hidden, not whether it is on screen. Spare views with
// old text are skipped, yet the lines are still reported when a parent is what hides them.
std::vector<std::string> ToolCardView::detail_lines() const {
  std::vector<std::string> lines;
  for (TextView* view : detail_views_)
    if (!view->isHidden()) lines.push_back(view->text());
  return lines;
}

// Shows one row of tool health. The card may have shown a different tool before, so each part is
// written or hidden anew, starting with the name that the repair button sends.
void ToolCardView::sync(const DesktopState& s, const Health& h) {
  tool_ = h.name;
  name_->set_text(h.name);
  status_->set_text(ui_text(s, tool_status_label(h.status)));
  // Without a version the text still tells two cases apart: the tool was found to run but gave no
  // version, or it is not available at all.
  version_->set_text(!h.version.empty() ? h.version
                     : h.available      ? ui_text(s, "버전 정보 없음 · 실행 확인")
                                        : ui_text(s, "버전 정보 없음"));
  // Joins with a separator between entries only: "arm64" and "x86_64" become "arm64 / x86_64", and
  // an empty list gives an empty text.
  std::string architectures;
  for (const std::string& a : h.architectures)
    architectures += (architectures.empty() ? "" : " / ") + a;
  architectures_->set_text(architectures);

  // Lines are gathered first and matched to views afterwards. With one warning, details on, an
  // available tool with 2 failed candidates and 2 attempts that carry an error, there are 1 + 2 +
  // 1 + 2 = 6 lines; with details off, 2 remain.
  std::vector<std::string> lines(h.warnings.begin(), h.warnings.end());
  if (s.show_tool_details) {
    lines.push_back(h.path ? path_text(*h.path) : "");
    lines.push_back(h.origin.value_or("—"));
  }
  // Shown even with details off, since the tool in use is then not the first candidate that was
  // tried.
  if (h.available && h.failed_candidates > 0)
    lines.push_back(
        ui_text(s, fmt::format("앞선 경로 {}개 실패 · 대체 경로 사용", h.failed_candidates)));
  if (s.show_tool_details)
    for (const Attempt& attempt : h.attempts)
      if (attempt.error)
        lines.push_back(fmt::format("{}: {}", path_text(attempt.path), *attempt.error));
  while (detail_views_.size() < lines.size()) detail_views_.push_back(line(12));
  // Views are kept once made. Going from 6 lines to 2 hides views 2 to 5 with their old text, and
  // a later longer list uses them again.
  for (std::size_t i = 0; i < detail_views_.size(); ++i) {
    const bool shown = i < lines.size();
    if (shown) detail_views_[i]->set_text(lines[i]);
    sync_visible(detail_views_[i], shown);
  }
  // Hiding the whole block, not just its lines, also removes the gap that the card's column would
  // leave around it.
  sync_visible(details_, !lines.empty());
  sync_button(repair_, ui_text(s, "도구 복구"), !s.job_running && !s.tool_running);
  // The error view keeps its last text while hidden; it is written again before it matters.
  sync_visible(error_, h.error.has_value());
  if (h.error) error_->set_text(*h.error);
}

// ---- page

SettingsPage::SettingsPage(QWidget* parent, RootView& root) : PageView(parent) {
  // Builds all six cards, hidden ones too: `sync` writes every heading and card visibility without
  // a null check, whichever section is selected.
  setObjectName("settings-page");
  // `sender_` still has its default value here, because `set_sender` can run only after
  // construction. The controls are therefore given the result of `forward_sender`, not `sender_`
  // itself.
  Sender send = forward_sender(sender_);
  auto* l = column(this, 16);
  // The status line stands beside the title, so its coming and going never
  // moves the controls under it.
  auto* header = new QHBoxLayout();
  header->setSpacing(12);
  title_ = new TextView(this, 22, true);
  title_->setObjectName("settings-title");
  header->addWidget(title_, 0, Qt::AlignVCenter);
  notice_ = new TextView(this, 12, false, TextView::Tone::Muted);
  notice_->setObjectName("settings-status");
  // The notice takes the width left beside the title and is cut short when too long, so that a
  // long text does not push the layout apart.
  notice_->set_fill_width(true);
  notice_->set_elide(true);
  header->addWidget(notice_, 1, Qt::AlignVCenter);
  l->addLayout(header);

  auto* bar = new QWidget(this);
  bar->setObjectName("settings-tabs");
  auto* flow = new FlowLayout(bar, 6, 6);
  for (std::size_t i = 0; i < 6; ++i) {
    tabs_[i] = new StudioButton(bar, "", 12, kStandardButton, kPad5x10);
    tabs_[i]->setObjectName(QStringLiteral("settings-tab-%1").arg(i));
    // Captures the index by value, as the loop variable is gone by the time of a press.
    tabs_[i]->on_press(send, [i] {
      return message_number(K::SelectSettingsSection, static_cast<std::int64_t>(i));
    });
    flow->addWidget(tabs_[i]);
  }
  l->addWidget(bar);

  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("settings-content");
  // The content follows the width of the viewport, which is why no horizontal scroll bar is
  // needed.
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The scroll area is no focus stop of its own, in line with the `false` passed at its
  // registration; the controls inside it still are.
  scroll_->setFocusPolicy(Qt::NoFocus);
  root.register_widget("settings-content", scroll_, false);
  auto* holder = new QWidget(scroll_->viewport());
  auto* h = column(holder, 16);
  // The case numbers must agree with the section arrays and with the switch in `sync`; a mismatch
  // would show a card under the wrong tab or leave its texts blank.
  for (std::size_t i = 0; i < 6; ++i) {
    auto* content = new QWidget(holder);
    QFrame* card = padded_section(content, holder);
    card->setObjectName(QStringLiteral("settings-card-%1").arg(i));
    cards_[i] = card;
    h->addWidget(card);
    switch (i) {
      case 0:
        build_display(content);
        break;
      case 1:
        build_ocio(content);
        break;
      case 2:
        build_update(content);
        break;
      case 3:
        build_tools(content);
        break;
      case 4:
        build_presets(content);
        break;
      default:
        build_feedback(content);
        break;
    }
  }
  // The tool cards stand below the section cards, not inside the media tools card, so `sync` has
  // to show and hide this row separately.
  tool_row_ = new QWidget(holder);
  tool_row_->setObjectName("tool-cards");
  new FlowLayout(tool_row_, 12, 12);
  h->addWidget(tool_row_);
  // Takes up the spare height, so a short card stays at the top instead of being stretched.
  h->addStretch(1);
  // Hands the holder to the scroll area, which owns it from then on. Qt wants the holder's layout
  // in place before this call.
  scroll_->setWidget(holder);
  l->addWidget(scroll_, 1);
}

void SettingsPage::build_display(QWidget* card) {
  Sender send = forward_sender(sender_);
  auto* l = card_column(card, headings_[0]);
  auto* language_row = new QHBoxLayout();
  language_row->setSpacing(16);
  language_label_ = new TextView(card, 13);
  language_ = new PickList(card, 13);
  language_->setObjectName("language");
  // The key is the decimal language index that `sync_display` gives each option, "0" to "3".
  // `std::stoi` throws on text that is no number, so the keys must stay numeric.
  language_->on_pick(send, [](const std::string& key) {
    return message_number(K::SelectLanguage, std::stoi(key));
  });
  language_row->addWidget(language_label_);
  language_row->addWidget(language_);
  language_row->addStretch(1);
  l->addLayout(language_row);
  theme_label_ = add_text(card, l, 13);
  auto* themes = new QHBoxLayout();
  themes->setSpacing(12);
  for (std::size_t i = 0; i < 3; ++i) {
    auto* button = new StudioButton(card, kStandardButton, "20");
    button->setObjectName(QStringLiteral("theme-card-%1").arg(i));
    button->on_press(send,
                     [i] { return message_number(K::SelectTheme, static_cast<std::int64_t>(i)); });
    auto* inner = new QWidget(button);
    auto* c = column(inner, 8);
    theme_names_[i] = new TextView(inner, 16);
    theme_notes_[i] = new TextView(inner, 12, false, TextView::Tone::Muted, TextView::Wrap::Word);
    c->addWidget(theme_names_[i]);
    c->addWidget(theme_notes_[i]);
    // The card takes the click, not its texts.
    inner->setAttribute(Qt::WA_TransparentForMouseEvents);
    button->content()->addWidget(inner);
    // Together with the equal stretch below, this shares the row's width among the three theme
    // cards.
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    theme_cards_[i] = button;
    themes->addWidget(button, 1);
  }
  l->addLayout(themes);
  auto* background = new QVBoxLayout();
  background->setSpacing(10);
  background_label_ = new TextView(card, 13);
  background->addWidget(background_label_);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(12);
  background_choose_ = add_button(card, buttons, send, "background-choose",
                                  [] { return Message(K::ChooseBackgroundImage); });
  background_reset_ = add_button(card, buttons, send, "background-reset",
                                 [] { return Message(K::ResetBackgroundImage); });
  buttons->addStretch(1);
  background->addLayout(buttons);
  background_name_ = add_text(card, background, 12, true, "background-name");
  background_hint_ = add_text(card, background, 11, true, "background-hint");
  background_preview_ = new PictureView(card);
  background_preview_->setObjectName("background-preview");
  background_preview_->setFixedHeight(96);
  background->addWidget(background_preview_);
  background_error_ = add_text(card, background, 12, false, "background-error");
  l->addLayout(background);
}

// One card holds two separate settings, the OCIO config and the default output folder, each with a
// choose and a reset button. `sync_ocio` enables the two pairs by different rules.
void SettingsPage::build_ocio(QWidget* card) {
  Sender send = forward_sender(sender_);
  auto* l = card_column(card, headings_[1]);
  ocio_label_ = add_text(card, l, 13);
  ocio_path_ = add_text(card, l, 12, false, "ocio-path");
  auto* buttons = button_row(l);
  ocio_choose_ =
      add_button(card, buttons, send, "ocio-choose", [] { return Message(K::ChooseOcioConfig); });
  ocio_reset_ =
      add_button(card, buttons, send, "ocio-reset", [] { return Message(K::ResetOcioConfig); });
  buttons->addStretch(1);
  ocio_note_ = add_text(card, l, 12, true);
  output_label_ = add_text(card, l, 13);
  auto* output = new QVBoxLayout();
  output->setSpacing(8);
  auto* output_buttons = button_row(output);
  output_choose_ = add_button(card, output_buttons, send, "output-choose",
                              [] { return Message(K::ChooseDefaultOutputDir); });
  output_reset_ = add_button(card, output_buttons, send, "output-reset",
                             [] { return Message(K::ClearDefaultOutputDir); });
  output_buttons->addStretch(1);
  output_text_ = add_text(card, output, 12, true, "output-text");
  l->addLayout(output);
  output_hint_ = add_text(card, l, 12, true);
}

void SettingsPage::build_update(QWidget* card) {
  Sender send = forward_sender(sender_);
  auto* l = card_column(card, headings_[2]);
  version_ = add_text(card, l, 14, false, "update-version");
  update_status_ = add_text(card, l, 14, false, "update-status");
  update_activity_ = add_text(card, l, 13, false, "update-activity");
  update_progress_ = new QProgressBar(card);
  update_progress_->setObjectName("update-progress");
  // A thousand steps, so the bar moves by tenths of a percent; `sync_update` scales its fraction
  // to this range.
  update_progress_->setRange(0, 1000);
  update_progress_->setTextVisible(false);
  update_progress_->setFixedHeight(6);
  l->addWidget(update_progress_);
  auto* row_widget = new QWidget(card);
  auto* flow = new FlowLayout(row_widget, 12, 12);
  // Captures the local variables by reference, which holds because it is called only while this
  // method runs. What stays with the button is its own copy of the sender and the message
  // callable.
  auto add = [&](const char* name, std::function<Message()> message) {
    auto* button = new StudioButton(row_widget, "", 13, kStandardButton, kPad5x10);
    button->setObjectName(name);
    button->on_press(send, std::move(message));
    flow->addWidget(button);
    return button;
  };
  update_check_ = add("update-check", [] { return Message(K::CheckForUpdate); });
  // Installing a prepared update is not offered here: the button never sends.
  update_install_ = add("update-install", [] { return Message(K::Noop); });
  update_rollback_ = add("update-rollback", [] { return Message(K::RollbackApp); });
  update_clean_ = add("update-clean", [] { return Message(K::CleanUpdateCache); });
  update_cancel_ = add("update-cancel", [] { return Message(K::CancelUpdateWork); });
  l->addWidget(row_widget);
}

void SettingsPage::build_tools(QWidget* card) {
  Sender send = forward_sender(sender_);
  auto* l = card_column(card, headings_[3]);
  auto* first = button_row(l);
  tools_refresh_ =
      add_button(card, first, send, "tools-refresh", [] { return Message(K::CheckTools); });
  tools_cancel_ =
      add_button(card, first, send, "tools-cancel", [] { return Message(K::CancelToolWork); });
  first->addStretch(1);
  auto* second = button_row(l);
  // The same message as the repair button of a single card, with "all" in place of the tool's
  // name.
  tools_repair_all_ = add_button(card, second, send, "tools-repair-all",
                                 [] { return message_text(K::RepairTools, "all"); });
  tools_rollback_ =
      add_button(card, second, send, "tools-rollback", [] { return Message(K::RollbackTools); });
  second->addStretch(1);
  tools_note_ = add_text(card, l, 12);
  tool_details_ = studio_checkbox(card, 13, send, K::SetShowToolDetails);
  tool_details_->setObjectName("tool-details");
  l->addWidget(tool_details_);
  auto* fields = new QHBoxLayout();
  fields->setSpacing(16);
  workers_ = new LabeledField(card, true);
  workers_->setObjectName("workers");
  // Sends the edited text as it is, and so does the retries field; the page neither parses the
  // number nor checks its range.
  workers_->on_edit(send, K::WorkersTextChanged);
  retries_ = new LabeledField(card, true);
  retries_->setObjectName("retries");
  retries_->on_edit(send, K::RetriesTextChanged);
  fields->addWidget(workers_);
  fields->addWidget(retries_);
  l->addLayout(fields);
  tools_summary_ = add_text(card, l, 13, false, "tools-summary");
  auto_copy_gif_ = studio_checkbox(card, 13, send, K::SetAutoCopyGif);
  auto_copy_gif_->setObjectName("auto-copy-gif");
  l->addWidget(auto_copy_gif_);
  auto* last = button_row(l);
  save_settings_ =
      add_button(card, last, send, "save-settings", [] { return Message(K::SaveSettings); });
  last->addStretch(1);
}

void SettingsPage::build_presets(QWidget* card) {
  Sender send = forward_sender(sender_);
  auto* l = card_column(card, headings_[4]);
  preset_name_ = new LabeledField(card, true);
  preset_name_->setObjectName("preset-name");
  preset_name_->on_edit(send, K::PresetNameChanged);
  l->addWidget(preset_name_);
  auto* r = button_row(l);
  save_preset_ = add_button(card, r, send, "save-preset", [] { return Message(K::SavePreset); });
  r->addStretch(1);
  preset_list_ = new QWidget(card);
  preset_list_->setObjectName("preset-list");
  // `sync_presets` casts this widget's layout to `QVBoxLayout`, so it must remain a column. The
  // buttons themselves are added there.
  column(preset_list_, 8);
  l->addWidget(preset_list_);
}

void SettingsPage::build_feedback(QWidget* card) {
  Sender send = forward_sender(sender_);
  auto* l = card_column(card, headings_[5]);
  feedback_text_ = add_text(card, l, 13);
  auto* r = button_row(l);
  // Only switches to the feedback tab; nothing is submitted from this card.
  write_feedback_ = add_button(card, r, send, "write-feedback",
                               [] { return message_number(K::SelectTab, kTabFeedback); });
  r->addStretch(1);
  feedback_note_ = add_text(card, l, 12, true);
}

// Writes the parts common to all sections, then just the selected card. The other cards keep the
// texts of their last showing, which is harmless to the user as they are hidden and get written
// when selected.
void SettingsPage::sync(const DesktopState& s) {
  title_->set_text(ui_text(s, "Settings"));
  const std::string_view notice = page_notice(s, kTabSettings);
  sync_visible(notice_, !notice.empty());
  notice_->set_text(notice.empty() ? "" : ui_text(s, notice));
  // A section number out of range falls back to the first section: 7 gives 0. The indexing and
  // both uses of `selected` below rely on it being under 6.
  const std::size_t selected = s.settings_section < 6 ? s.settings_section : 0;
  for (std::size_t i = 0; i < 6; ++i) {
    tabs_[i]->label()->set_text(ui_text(s, kSectionTabs[i]));
    sync_role(tabs_[i], i == selected ? kSelectedSegment : kStandardButton);
    headings_[i]->set_text(ui_text(s, kSectionHeadings[i]));
    sync_visible(cards_[i], i == selected);
  }
  switch (selected) {
    case 0:
      sync_display(s);
      break;
    case 1:
      sync_ocio(s);
      break;
    case 2:
      sync_update(s);
      break;
    case 3:
      sync_tools(s);
      break;
    case 4:
      sync_presets(s);
      break;
    default:
      sync_feedback(s);
      break;
  }
  // Shown only with the section whose sync fills the cards, and not when there are no rows, so no
  // empty strip is left under the card.
  sync_visible(tool_row_, selected == kMediaToolsSection && !s.tool_rows.empty());
}

void SettingsPage::sync_display(const DesktopState& s) {
  language_label_->set_text(ui_text(s, "언어"));
  std::vector<std::pair<std::string, std::string>> languages;
  for (std::size_t i = 0; i < 4; ++i)
    languages.emplace_back(std::to_string(i), std::string(kLanguageNames[i]));
  // An unknown language number shows the first entry as picked; the state itself is not changed.
  language_->sync_options(languages, s.language < 4 ? std::optional<std::size_t>(s.language)
                                                    : std::optional<std::size_t>(0));
  theme_label_->set_text(ui_text(s, "UI 테마"));
  for (std::size_t i = 0; i < 3; ++i) {
    theme_names_[i]->set_text(ui_text(s, kThemes[i].name));
    theme_notes_[i]->set_text(ui_text(s, kThemes[i].description));
    // With a theme key that matches no row, no card is marked as selected.
    sync_role(theme_cards_[i], s.theme_key == kThemes[i].key ? kSelectedSegment : kStandardButton);
  }
  background_label_->set_text(ui_text(s, "배경 이미지"));
  sync_button(background_choose_,
              ui_text(s, s.background_loading ? "불러오는 중…" : "배경 이미지 선택"),
              !s.background_loading);
  // Also enabled while a picture is loading, even if no path is set yet, so a reset can be sent
  // during the load.
  sync_button(background_reset_, ui_text(s, "기본값"),
              s.background_path.has_value() || s.background_loading);
  // Both no path and a path without a usable last component end up with the text for the default
  // background.
  const auto name = s.background_path ? file_name_text(*s.background_path) : std::nullopt;
  background_name_->set_text(name ? *name : ui_text(s, "기본 배경"));
  background_hint_->set_text(ui_text(s, "PNG · JPG · WebP · GIF · BMP (GIF는 첫 프레임)"));
  background_preview_->sync(s.background_image);
  sync_visible(background_preview_, s.background_image.has_value());
  sync_visible(background_error_, s.background_error.has_value());
  if (s.background_error) background_error_->set_text(*s.background_error);
}

void SettingsPage::sync_ocio(const DesktopState& s) {
  ocio_label_->set_text("OCIO Config");
  ocio_path_->set_text(s.ocio_config ? ui_text(s, path_text(*s.ocio_config)) : "");
  // Stricter than the output folder buttons below, which wait for a running job but not for a
  // probe or for the media tools.
  const bool allowed = ocio_allowed(s);
  sync_button(ocio_choose_, ui_text(s, "OCIO 설정 선택"), allowed);
  sync_button(ocio_reset_, ui_text(s, "기본값"), allowed);
  ocio_note_->set_text(ui_text(s, "기본값은 앱에 포함된 ACES 1.2 설정을 사용합니다."));
  output_label_->set_text(ui_text(s, "기본 출력 위치"));
  sync_button(output_choose_, ui_text(s, "출력 폴더 선택"), !s.job_running);
  sync_button(output_reset_, ui_text(s, "기본값"),
              !s.job_running && s.default_output_dir.has_value());
  // Tries the chosen folder first, then the parent that `resolve_output_parent` derives from the
  // state, and last a text saying that output is saved beside the source.
  std::string output;
  if (s.default_output_dir) {
    output = path_text(*s.default_output_dir);
  } else if (auto parent = resolve_output_parent(s)) {
    output = path_text(*parent);
  } else {
    output = "소스 옆에 자동 저장";
  }
  output_text_->set_text(ui_text(s, output));
  output_hint_->set_text(
      ui_text(s, "지정하지 않으면 소스 옆에 작업별 출력 폴더를 자동으로 만듭니다."));
}

void SettingsPage::sync_update(const DesktopState& s) {
  version_->set_text("VLMR Encoder 2.0.8");
  // `release_check` has three cases: unset before a first check, an `UpdateStatus` with its
  // reason, or a text telling why the check failed.
  std::string status;
  if (!s.release_check) {
    status = ui_text(s, "업데이트 정보를 아직 확인하지 않았습니다.");
  } else if (const auto* checked = std::get_if<UpdateStatus>(&*s.release_check)) {
    status = ui_text(s, checked->reason);
  } else {
    status =
        ui_text(s, fmt::format("업데이트 확인 실패: {}", std::get<std::string>(*s.release_check)));
  }
  update_status_->set_text(status);
  update_activity_->set_text(ui_text(s, s.update_status_text));
  // NaN must be replaced before the clamp, which would pass it through to `lround`, where it has
  // no defined result. A fraction of 0.4567 becomes 457, and 1.3 is clamped to 1000.
  const float fraction = std::isnan(s.update_progress) ? 0.0f : s.update_progress;
  const int value = static_cast<int>(std::lround(std::clamp(fraction, 0.0f, 1.0f) * 1000.0f));
  // Writes and counts only a real change, so an unchanged state costs no widget write.
  if (update_progress_->value() != value) {
    update_progress_->setValue(value);
    count_widget_write();
  }
  const bool idle = !s.job_running && !s.page.probe_running && !s.update_running;
  sync_button(update_check_, ui_text(s, s.update_running ? "확인 중…" : "업데이트 확인"),
              !s.update_running);
  sync_button(update_install_, ui_text(s, "업데이트하고 다시 시작"), false);
  // Going back needs an install report that says an app was installed or restored; without a
  // report, or with another status, the button stays disabled.
  const bool restorable = s.install_report && (s.install_report->status == "installed" ||
                                               s.install_report->status == "restored");
  sync_button(update_rollback_, ui_text(s, "이전 앱으로 되돌리기"),
              idle && !s.tool_running && restorable);
  // Unlike the rollback above, cleaning the cache does not wait for tool work.
  sync_button(update_clean_, ui_text(s, "캐시 정리"), idle);
  sync_button(update_cancel_, ui_text(s, "취소"), s.update_running);
}

void SettingsPage::sync_tools(const DesktopState& s) {
  const bool free = !s.job_running && !s.tool_running;
  // Repairing is tested before running, so a repair is named as such even though the tools count
  // as running too.
  sync_button(tools_refresh_,
              ui_text(s, s.tool_repairing ? "복구 중…"
                         : s.tool_running ? "점검 중…"
                                          : "도구 상태 새로고침"),
              free);
  // The label follows the kind of work, but only `tool_running` enables the button.
  sync_button(tools_cancel_, ui_text(s, s.tool_repairing ? "복구 취소" : "점검 취소"),
              s.tool_running);
  sync_button(tools_repair_all_, ui_text(s, "모든 도구 복구"), free);
  sync_button(tools_rollback_, ui_text(s, "이전 도구로 되돌리기"), free);
  tools_note_->set_text(ui_text(s, "복구 파일은 검증 후 적용되며 기존 앱과 도구는 유지됩니다."));
  sync_checkbox(tool_details_, s.language, "도구 경로 자세히 보기", s.show_tool_details);
  workers_->sync(s.language, "동시 작업 수", s.workers_text, true);
  retries_->sync(s.language, "재시도 횟수", s.retries_text, true);
  // Shows the paths of both programs when the tools were found, otherwise the text that
  // `media_tools` holds in their place.
  if (const auto* tools = std::get_if<MediaTools>(&s.media_tools)) {
    tools_summary_->set_text(fmt::format("FFmpeg\n{}\n\nFFprobe\n{}", path_text(tools->ffmpeg),
                                         path_text(tools->ffprobe)));
  } else {
    tools_summary_->set_text(std::get<std::string>(s.media_tools));
  }
  sync_checkbox(auto_copy_gif_, s.language, "완료 후 GIF를 클립보드에 복사", s.auto_copy_gif);
  sync_button(save_settings_, ui_text(s, "현재 설정 저장"), true);

  // One card per row; cards beyond the rows are dropped.
  auto* flow = static_cast<FlowLayout*>(tool_row_->layout());
  while (tool_cards_.size() < s.tool_rows.size()) {
    // The name uses the size before the card is added, so names run from "tool-card-0" without
    // gaps. The card takes `sender_` by reference, as its constructor asks for.
    auto* card = new ToolCardView(tool_row_, sender_);
    card->setObjectName(QStringLiteral("tool-card-%1").arg(tool_cards_.size()));
    flow->addWidget(card);
    tool_cards_.push_back(card);
  }
  // Trimming from the end keeps the remaining names and positions in step. The card leaves the
  // layout at once because `deleteLater` destroys it only when control is back in the event loop.
  while (tool_cards_.size() > s.tool_rows.size()) {
    ToolCardView* card = tool_cards_.back();
    tool_cards_.pop_back();
    flow->removeWidget(card);
    card->deleteLater();
    count_widget_write();
  }
  // Both loops above leave as many cards as rows, so one index fits both. Card i simply shows row
  // i, and a changed order of tools rewrites the cards instead of moving them.
  for (std::size_t i = 0; i < tool_cards_.size(); ++i) tool_cards_[i]->sync(s, s.tool_rows[i]);
}

void SettingsPage::sync_presets(const DesktopState& s) {
  preset_name_->sync(s.language, "프리셋 이름", s.page.preset_name, true);
  sync_button(save_preset_, ui_text(s, "현재 변환 설정 저장"), true);
  // Stays empty when no store is loaded, which removes all preset buttons and hides the list.
  std::vector<std::string> names;
  if (const StateStore* store = loaded_store(s))
    for (const Preset& preset : store->state.presets) names.push_back(preset.name);
  auto* list = static_cast<QVBoxLayout*>(preset_list_->layout());
  while (preset_buttons_.size() < names.size()) {
    const std::size_t index = preset_buttons_.size();
    auto* button = new StudioButton(preset_list_, "", 13, kStandardButton, kPad5x10);
    button->setObjectName(QStringLiteral("preset-%1").arg(index));
    // Reads the label at the press because a button belongs to a position, not a preset: when an
    // earlier preset goes, the button shows the next name. The label must therefore hold the bare
    // preset name, without translation or decoration.
    button->on_press(forward_sender(sender_), [button] {
      return message_text(K::ApplySavedPreset, button->label()->text());
    });
    list->addWidget(button, 0, Qt::AlignLeft);
    preset_buttons_.push_back(button);
  }
  // Same trimming as for the tool cards: last button first, out of the layout before its delayed
  // deletion.
  while (preset_buttons_.size() > names.size()) {
    StudioButton* button = preset_buttons_.back();
    preset_buttons_.pop_back();
    list->removeWidget(button);
    button->deleteLater();
    count_widget_write();
  }
  // Names are the user's own texts and do not go through `ui_text`; the press handler also sends
  // them back unchanged. Presets cannot be applied while a job runs.
  for (std::size_t i = 0; i < names.size(); ++i)
    sync_button(preset_buttons_[i], names[i], !s.job_running);
  sync_visible(preset_list_, !names.empty());
}

// Nothing here depends on the state except the language of the texts, so the button stays enabled
// during any work.
void SettingsPage::sync_feedback(const DesktopState& s) {
  feedback_text_->set_text(ui_text(s, "오류·작동하지 않는 기능·개선 의견을 알려주세요."));
  sync_button(write_feedback_, ui_text(s, "피드백 작성"), true);
  feedback_note_->set_text(
      ui_text(s, "자동 전송하지 않습니다. 보낼 내용을 확인한 뒤 직접 전송합니다."));
}

}  // namespace vlmr
