#pragma once

// The building blocks every page is made of: texts painted at line height
// 1.3, buttons and containers in the studio's style roles, and the `sync_*`
// writers that touch a widget only when the state asks for something else.
// Every write that reaches a widget is counted, so a test can tell that a
// second sync of the same state changed nothing.

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/message.h"
#include "app/studio/theme.h"

class QBoxLayout;
class QHBoxLayout;
class QVBoxLayout;

namespace vlmr {

// Writes that reached a widget since the program started.
std::uint64_t widget_writes();
void count_widget_write();

// The palette the views paint with; the root view sets it from the theme.
const StudioTheme& view_theme();
const StudioPalette& view_palette();
void set_view_theme(const StudioTheme& theme);
QColor qcolour(const Rgba& colour);

// Where controls send their messages.
using Sender = std::function<void(Message)>;

// A text in Pretendard at a pixel size, drawn with line height 1.3 × the
// size: one line that clips (NoWrap) or wrapped at word boundaries (Word).
class TextView : public QWidget {
  Q_OBJECT

 public:
  // OnAccent: the text of a primary button, in the muted tone while the
  // button is disabled.
  enum class Tone : std::uint8_t { Text, Muted, Custom, OnAccent };
  enum class Wrap : std::uint8_t { NoWrap, Word };

  TextView(QWidget* parent, int size, bool medium = false, Tone tone = Tone::Text,
           Wrap wrap = Wrap::NoWrap);

  // False when the text was already shown.
  bool set_text(std::string_view text);
  const std::string& text() const { return text_; }
  QString qtext() const { return qtext_; }
  void set_tone(Tone tone);
  void set_colour(const Rgba& colour);
  void set_medium(bool medium);
  // The text fills the width it is given instead of asking for its own.
  void set_fill_width(bool fill);
  // A one-line text too wide for its box ends in "…" and shows its whole
  // text as a tooltip, unless its owner shows the text in its own way.
  void set_elide(bool elide, bool tooltip = true);
  bool elides() const { return elide_; }
  bool wraps() const { return wrap_ == Wrap::Word; }
  int line_height() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return wrap_ == Wrap::Word; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // The lines of the text at `width`, kept for the width last asked for.
  const QStringList& wrapped_lines(int width) const;
  // The one-line text's advance, kept until the text or the font changes.
  int advance() const;
  void forget_metrics();

  std::string text_;
  QString qtext_;
  Tone tone_;
  Wrap wrap_;
  Rgba colour_;
  bool fill_ = false;
  bool elide_ = false;
  bool tooltip_ = false;
  // Layouts ask for a text's size several times a pass and the paint for
  // its lines again; each answer would shape the text anew.
  mutable int advance_ = -1;
  mutable int lines_width_ = -1;
  mutable QStringList lines_;
};

// Button paddings the views use, as "top-right-bottom-left" shorthand.
inline constexpr const char* kPad5x10 = "5-10";
inline constexpr const char* kPad5x9 = "5-9";
inline constexpr const char* kPad11x14 = "11-14";
inline constexpr const char* kPad10x12 = "10-12";
inline constexpr const char* kPad12 = "12";
inline constexpr const char* kPad14x18 = "14-18";
inline constexpr const char* kPad10x18 = "10-18";
inline constexpr const char* kPad0 = "0";

// Rules for the paddings above and the checkbox texts in the current view
// palette, added to the studio style sheet.
std::string view_layout_style_sheet();

// Style roles of the studio style sheet.
inline constexpr const char* kStandardButton = "";
inline constexpr const char* kPrimaryButton = "primary";
inline constexpr const char* kSelectedSegment = "selected_choice";
inline constexpr const char* kNavigation = "inactive_tab";
inline constexpr const char* kSelectedNavigation = "active_tab";
inline constexpr const char* kSectionTab = "ghost";

// Shows that `widget` holds the keyboard focus: a 2 px ring inside its
// edge in the text colour of its fill, drawn by a child made on the first
// call and kept above the widget's content while the focus stays.
void mark_focus(QWidget* widget);
// The ring of a widget whose fill is the same in every theme (a Library
// card's picture, its "⋯" button): `ink` on it, its corners rounded by
// `radius` as the widget's own.
void set_focus_ring(QWidget* widget, const Rgba& ink, int radius = 0);
// Makes the application's style the studio's once: the toolkit's style
// with check boxes drawn in the palette's tokens (a ticked box filled with
// the accent, an unticked one with the field) and no focus frame of its
// own, the focus mark being the ring alone.
void install_studio_style();

// A button that holds child widgets (or a text label) and sends `message`
// when pressed while enabled. Buttons take the focus from Tab, never from a
// click, so a click leaves the keys to the window's shortcuts.
class StudioButton : public QPushButton {
  Q_OBJECT

 public:
  StudioButton(QWidget* parent, const char* role, const char* padding);
  // A button whose content is one text label.
  StudioButton(QWidget* parent, std::string_view text, int text_size, const char* role,
               const char* padding);
  void on_press(Sender sender, std::function<Message()> message);
  TextView* label() const { return label_; }
  QBoxLayout* content();
  // The content's own sizes, padding included.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 private:
  TextView* label_ = nullptr;
  QBoxLayout* content_ = nullptr;
};

// A container in a style role ("sunken", "panel", "outlined", "plain",
// "dark_panel", "video", "divider", …) with the given padding.
QFrame* styled_frame(QWidget* parent, const char* role);

// Boxes without margins.
QVBoxLayout* column(QWidget* owner, int spacing, int margin = 0);
QHBoxLayout* row(QWidget* owner, int spacing, int margin = 0);

// The writers: each changes the widget only when it differs, under a
// signal blocker, and counts the write.
void sync_enabled(QWidget* widget, bool enabled);
void sync_visible(QWidget* widget, bool visible);
void sync_role(QWidget* widget, const char* role);
void sync_fixed_height(QWidget* widget, int height);
void sync_fixed_width(QWidget* widget, int width);
void sync_checked(QAbstractButton* box, bool checked);
void sync_slider(QSlider* slider, int value);
// A text field: its text, and read-only while it may not be edited.
void sync_line(QLineEdit* field, std::string_view text, bool editable);

// The padding above and below a pick list's text, outside which its focus
// ring is drawn.
inline constexpr int kPickListPadding = 5;

// A pick list of (key, label) options; `selected` is the index shown, or
// none for the placeholder.
class PickList : public QComboBox {
  Q_OBJECT

 public:
  PickList(QWidget* parent, int text_size);
  void set_placeholder(std::string_view text);
  void sync_options(const std::vector<std::pair<std::string, std::string>>& options,
                    std::optional<std::size_t> selected);
  // The key of every pick goes to `message`.
  void on_pick(Sender sender, std::function<Message(const std::string&)> message);
  const std::vector<std::pair<std::string, std::string>>& options() const { return options_; }
  // The field takes the width of its widest entry, and follows its entries
  // (as the toolkit's AdjustToContents does, without making the popup with
  // the field and again at every change of its entries).
  void fit_contents();
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  void showPopup() override;

 protected:
  // The field as the style sheet draws it, and the drop-down arrow in the
  // muted tone inside the field's own frame.
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // The size `fit_contents` asks for: the toolkit's, worked out from the
  // entries; invalid until asked for after a change.
  QSize fitted_size() const;
  // Its padding above and below a line of its font in the tallest of the
  // languages, and its frame.
  int needed_height() const;
  void refit();

  bool popup_made_ = false;
  bool fit_ = false;
  mutable QSize fitted_;
  mutable int needed_height_ = -1;
  std::vector<std::pair<std::string, std::string>> options_;
  std::optional<std::size_t> selected_;
  std::string placeholder_;
};

// A caption over a text field that sends every edit while enabled.
class LabeledField : public QWidget {
  Q_OBJECT

 public:
  // `setting`: the Settings kind (caption 12, padding 10, spacing 7, never
  // disabled); else caption 11, padding 7, spacing 4.
  LabeledField(QWidget* parent, bool setting = false);
  void on_edit(Sender sender, MessageKind kind);
  void sync(std::uint8_t language, std::string_view caption, std::string_view value, bool enabled);
  QLineEdit* field() const { return field_; }
  TextView* caption() const { return caption_; }

 private:
  TextView* caption_;
  QLineEdit* field_;
  bool setting_;
};

// A checkbox with a text label, sending its new state.
QCheckBox* studio_checkbox(QWidget* parent, int text_size, Sender sender, MessageKind kind);
void sync_checkbox(QCheckBox* box, std::uint8_t language, std::string_view label, bool checked);

// A slider over 0..max, 16 pixels high, sending every change.
QSlider* studio_slider(QWidget* parent, int max, Sender sender, MessageKind kind);

// A one-pixel rule in the divider style.
QFrame* divider(QWidget* parent, Qt::Orientation orientation);

// A sender that calls whatever `sender` holds at the time, so rows built
// before the view's sender was set still reach it.
Sender forward_sender(Sender& sender);

// A word-wrapped text view appended to `layout`, muted on request and named
// when `name` is given.
TextView* add_text(QWidget* parent, QBoxLayout* layout, int size, bool muted = false,
                   const char* name = nullptr);

// Two labelled fields side by side, each sending its own edit message.
std::pair<LabeledField*, LabeledField*> field_pair(QWidget* parent, QBoxLayout* layout, Sender send,
                                                   MessageKind a, MessageKind b);

}  // namespace vlmr
