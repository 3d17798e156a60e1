/*
 * Supplies the themed text views, buttons, pick lists and fields of the desktop views, and the
 * functions that write state into them. A writer compares first, touches the widget only on a
 * difference and then adds to one shared count. User input leaves through a Sender as messages;
 * the writers that change values block the widget's signals, so state written into a control does
 * not come back as input. Colours are read from the current palette while painting, so a theme
 * change shows at the next repaint. The application object must exist before install_studio_style
 * runs.
 */
#include "desktop/view_kit.h"

#include <fmt/format.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QBoxLayout>
#include <QEvent>
#include <QPainter>
#include <QProxyStyle>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTextLayout>
#include <cmath>

#include "foundation/translate.h"

namespace vlmr {
namespace {

// Shared by the whole program and kept without a lock, so count from the GUI thread. A sync that
// finds nothing to change leaves it as it was.
std::uint64_t writes = 0;
// Properties of a widget whose fill is its own in every theme: its focus
// ring's colour and the radius of its corners.
constexpr const char* kFocusInk = "focus_ink";
constexpr const char* kFocusRadius = "focus_radius";
StudioTheme current_theme = build_theme("pro-dark");
StudioPalette current_palette = studio_palette(current_theme);

QFont studio_font(int size, bool medium) {
  QFont font("Pretendard");
  font.setPixelSize(size);
  font.setWeight(medium ? QFont::Medium : QFont::Normal);
  return font;
}

// The ring of `mark_focus`: transparent for the pointer, as large as its
// owner, shown while the owner holds the focus.
class FocusMark : public QWidget {
 public:
  // A child of its owner, so it goes with it; the event filter lets it follow the owner without
  // the owner knowing of it.
  explicit FocusMark(QWidget* owner) : QWidget(owner), owner_(owner) {
    setObjectName("focus-mark");
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    setFocusPolicy(Qt::NoFocus);
    owner->installEventFilter(this);
    hide();
  }

  void follow() {
    if (!owner_->hasFocus()) {
      hide();
      return;
    }
    setGeometry(owner_->rect());
    raise();
    show();
    update();
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      // Qt moves the focus before it sends these two events, so hasFocus already gives the new
      // answer in follow.
      case QEvent::FocusIn:
      case QEvent::FocusOut:
      case QEvent::Resize:
      // A child added later would lie above the ring, so the ring is raised again.
      case QEvent::ChildAdded:
        follow();
        break;
      default:
        break;
    }
    return false;
  }

  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const StudioPalette& p = view_palette();
    // The ring takes the colour the widget's own text has on its fill: the
    // owner's own where its fill is its own whatever the theme.
    const bool primary = owner_->property("studio").toString() == QLatin1String(kPrimaryButton);
    const QVariant ink = owner_->property(kFocusInk);
    QPen pen(ink.isValid() ? ink.value<QColor>() : qcolour(primary ? p.on_accent : p.text));
    pen.setWidth(2);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const int radius = owner_->property(kFocusRadius).toInt();
    // The 2 pixel pen is centred on this line and so covers the pixels from 1 to 3 inside the
    // edge. The corner radius shrinks by the same 2 to stay parallel to the owner's corner: 8
    // becomes 6.
    const QRectF ring = QRectF(rect()).adjusted(2, 2, -2, -2);
    if (radius > 0) {
      painter.setRenderHint(QPainter::Antialiasing, true);
      painter.drawRoundedRect(ring, radius - 2, radius - 2);
    } else {
      painter.setRenderHint(QPainter::Antialiasing, false);
      painter.drawRect(ring);
    }
  }

 private:
  QWidget* owner_;
};

class StudioStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    // The toolkit's focus frame fills the label like selected text.
    if (element == PE_FrameFocusRect) return;
    if (element == PE_IndicatorCheckBox) {
      draw_check_box(*option, *painter);
      return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
  }

 private:
  static void draw_check_box(const QStyleOption& option, QPainter& painter) {
    const StudioPalette& p = view_palette();
    const bool enabled = option.state & State_Enabled;
    const bool ticked = option.state & State_On;
    const bool partly = option.state & State_NoChange;
    const bool filled = ticked || partly;
    QColor edge = qcolour(filled ? p.accent : p.muted);
    QColor fill = qcolour(filled ? p.accent : p.field);
    // A box that waits for a job fades as every control does.
    if (!enabled) {
      edge = qcolour(disabled_border(p));
      // A disabled empty box changes its edge alone; a ticked or partly ticked one takes the
      // disabled text colour for edge and fill.
      if (filled) fill = edge = qcolour(disabled_text(p));
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    // Moved in by half a pixel so the 1 pixel edge falls on whole pixels: a 16 pixel box becomes
    // 15 wide, from 0.5 to 15.5.
    const QRectF box = QRectF(option.rect).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(edge, 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(box, 3, 3);
    if (filled) {
      QPen mark(qcolour(p.on_accent), 2);
      mark.setCapStyle(Qt::RoundCap);
      mark.setJoinStyle(Qt::RoundJoin);
      painter.setPen(mark);
      painter.setBrush(Qt::NoBrush);
      const double x = box.left(), y = box.top(), w = box.width(), h = box.height();
      if (ticked) {
        // Points are shares of the box, so the tick scales with it. With a box from 0.5 to 15.5,
        // the corner lies at x 0.5 + 15 × 0.43 = 6.95 and y 0.5 + 15 × 0.72 = 11.3.
        const QPointF tick[] = {{x + w * 0.24, y + h * 0.52},
                                {x + w * 0.43, y + h * 0.72},
                                {x + w * 0.77, y + h * 0.30}};
        painter.drawPolyline(tick, 3);
      } else {
        painter.drawLine(QPointF(x + w * 0.26, y + h / 2), QPointF(x + w * 0.74, y + h / 2));
      }
    }
    painter.restore();
  }
};

// Style sheet rules that select on a property are matched when a widget is polished, so after a
// property change the widget must be unpolished and polished again to show it.
void repolish(QWidget* widget) {
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
  widget->update();
}

}  // namespace

std::uint64_t widget_writes() { return writes; }
void count_widget_write() { ++writes; }

const StudioTheme& view_theme() { return current_theme; }
const StudioPalette& view_palette() { return current_palette; }
void set_view_theme(const StudioTheme& theme) {
  // The two must change together, since painting reads the palette. Nothing is repainted here;
  // that is left to the caller.
  current_theme = theme;
  current_palette = studio_palette(theme);
}
// Alpha goes from 0 to 1 onto 0 to 255: 0.5 gives 127.5, rounded to 128.
QColor qcolour(const Rgba& c) { return QColor(c.r, c.g, c.b, qRound(c.a * 255)); }

void install_studio_style() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // A proxy style owns its base, and setStyle disposes of the application's former style, so the
  // proxy gets a fresh instance of the same name. Where the factory does not know the name,
  // Fusion, which Qt has built in, stands in.
  QStyle* base = QStyleFactory::create(QApplication::style()->name());
  if (!base) base = QStyleFactory::create("Fusion");
  QApplication::setStyle(new StudioStyle(base));
}

// Stores the values as properties for FocusMark to read when it paints; no repaint is asked for. A
// radius of 0 gives a square ring.
void set_focus_ring(QWidget* widget, const Rgba& ink, int radius) {
  widget->setProperty(kFocusInk, qcolour(ink));
  widget->setProperty(kFocusRadius, radius);
}

void mark_focus(QWidget* widget) {
  // Looks for a ring from an earlier call first, so calling again adds no second ring or filter.
  FocusMark* mark = nullptr;
  for (QObject* child : widget->children())
    if ((mark = dynamic_cast<FocusMark*>(child))) break;
  if (!mark) mark = new FocusMark(widget);
  mark->follow();
}

// --- TextView

TextView::TextView(QWidget* parent, int size, bool medium, Tone tone, Wrap wrap)
    : QWidget(parent), tone_(tone), wrap_(wrap) {
  setFont(studio_font(size, medium));
  setFocusPolicy(Qt::NoFocus);
  // Clicks fall through to the control under the text, such as the button that holds this label.
  setAttribute(Qt::WA_TransparentForMouseEvents, true);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  if (wrap == Wrap::Word) policy = QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(wrap == Wrap::Word);
  setSizePolicy(policy);
}

bool TextView::set_text(std::string_view text) {
  if (text == text_) return false;
  text_ = std::string(text);
  qtext_ = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  // Must come before updateGeometry: the layout asks for new size hints, which would otherwise be
  // answered from the old text's measures.
  forget_metrics();
  if (tooltip_) setToolTip(qtext_);
  count_widget_write();
  updateGeometry();
  update();
  return true;
}

void TextView::set_tone(Tone tone) {
  if (tone == tone_) return;
  tone_ = tone;
  count_widget_write();
  update();
}

void TextView::set_colour(const Rgba& colour) {
  if (tone_ == Tone::Custom && colour_ == colour) return;
  tone_ = Tone::Custom;
  colour_ = colour;
  count_widget_write();
  update();
}

void TextView::set_medium(bool medium) {
  const QFont::Weight weight = medium ? QFont::Medium : QFont::Normal;
  if (font().weight() == weight) return;
  QFont f = font();
  f.setWeight(weight);
  // setFont raises a FontChange, and changeEvent then drops the measures, so they need no reset
  // here.
  setFont(f);
  count_widget_write();
  updateGeometry();
}

void TextView::set_fill_width(bool fill) {
  fill_ = fill;
  QSizePolicy policy = sizePolicy();
  policy.setHorizontalPolicy(fill ? QSizePolicy::Ignored : QSizePolicy::Preferred);
  setSizePolicy(policy);
}

void TextView::set_elide(bool elide, bool tooltip) {
  elide_ = elide;
  forget_metrics();
  tooltip_ = elide && tooltip;
  // A tooltip needs the pointer's events.
  setAttribute(Qt::WA_TransparentForMouseEvents, !tooltip_);
  setToolTip(tooltip_ ? qtext_ : QString());
}

// Rounded up to whole pixels: 13 gives 16.9, so 17. Needs a font sized in pixels; one sized in
// points reports -1.
int TextView::line_height() const { return static_cast<int>(std::ceil(font().pixelSize() * 1.3)); }

void TextView::forget_metrics() {
  advance_ = -1;
  lines_width_ = -1;
  lines_.clear();
}

int TextView::advance() const {
  if (advance_ < 0) advance_ = fontMetrics().horizontalAdvance(QString(qtext_).replace('\n', ' '));
  return advance_;
}

const QStringList& TextView::wrapped_lines(int width) const {
  // Lines are kept for the last width asked for. The reference returned holds until a call with
  // another width or a change of text or font.
  if (width == lines_width_) return lines_;
  lines_width_ = width;
  QStringList& lines = lines_;
  lines.clear();
  // One line, whatever breaks the text has. It is shortened with "…" if eliding is on, unless the
  // width is 0 or less.
  if (wrap_ == Wrap::NoWrap || width <= 0) {
    const QString line = QString(qtext_).replace('\n', ' ');
    lines << (elide_ && width > 0 ? fontMetrics().elidedText(line, Qt::ElideRight, width) : line);
    return lines;
  }
  // A text layout does not start a new line at a newline by itself, so each paragraph gets its own
  // layout.
  for (const QString& paragraph : qtext_.split('\n')) {
    QTextLayout layout(paragraph, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    while (true) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      // The width must be set before textLength is read, since it decides where the line ends.
      line.setLineWidth(width);
      lines << paragraph.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
    if (paragraph.isEmpty()) lines << QString();
  }
  return lines;
}

QSize TextView::sizeHint() const {
  const int w = advance();
  // Wrapped text asks for at most 400 pixels of width: an advance of 1000 gives 400 and the height
  // of its lines at 400, an advance of 250 stays 250.
  if (wrap_ == Wrap::Word) return QSize(std::min(w, 400), heightForWidth(std::min(w, 400)));
  return QSize(fill_ ? 0 : w + 1, line_height());
}

QSize TextView::minimumSizeHint() const {
  // A single line that does not fill its row cannot shrink below its text; the other views may go
  // down to no width at all.
  if (wrap_ == Wrap::NoWrap && !fill_) return sizeHint();
  return QSize(0, line_height());
}

int TextView::heightForWidth(int width) const {
  return line_height() * std::max<int>(1, static_cast<int>(wrapped_lines(width).size()));
}

void TextView::paintEvent(QPaintEvent*) {
  if (qtext_.isEmpty()) return;
  QPainter painter(this);
  const StudioPalette& p = view_palette();
  QColor colour = qcolour(tone_ == Tone::Muted      ? p.muted
                          : tone_ == Tone::Custom   ? colour_
                          : tone_ == Tone::OnAccent ? p.on_accent
                                                    : p.text);
  // A text on a control that cannot act now fades with the control's
  // border; a primary button's stays muted on its own disabled fill.
  if (!isEnabled() && (tone_ == Tone::Text || tone_ == Tone::Muted))
    colour = qcolour(disabled_text(p));
  if (!isEnabled() && tone_ == Tone::OnAccent) colour = qcolour(p.muted);
  painter.setPen(colour);
  painter.setFont(font());
  const int lh = line_height();
  int y = 0;
  for (const QString& line : wrapped_lines(width())) {
    painter.drawText(QRect(0, y, width(), lh), Qt::AlignLeft | Qt::AlignVCenter, line);
    y += lh;
  }
}

void TextView::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange) update();
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) forget_metrics();
  QWidget::changeEvent(event);
}

// --- style sheet for paddings and the toolkit's own widgets

std::string view_layout_style_sheet() {
  std::string css;
  // StudioButton::content reads its margins out of the same pad names, so a name and its value
  // here must state the same sizes, vertical before horizontal.
  const std::pair<const char*, const char*> pads[] = {
      {kPad5x10, "5px 10px"},   {kPad5x9, "5px 9px"}, {kPad11x14, "11px 14px"},
      {kPad10x12, "10px 12px"}, {kPad12, "12px"},     {kPad14x18, "14px 18px"},
      {kPad10x18, "10px 18px"}, {kPad0, "0px"}};
  for (const auto& [name, value] : pads)
    css += fmt::format("QPushButton[pad=\"{}\"] {{ padding: {}; }}\n", name, value);
  // The primary button keeps its own look when hovered while disabled.
  css +=
      "QWidget#studio-root QScrollArea, QWidget#studio-root QScrollArea > QWidget > QWidget "
      "{ background: transparent; border: none; }\n";
  // Scroll bars are 10 pixels wide with no arrows, so a scroll area keeps
  // all but those 10 pixels for its content (the toolkit would reserve its
  // own wider extent whatever the bar's fixed width).
  css +=
      "QWidget#studio-root QScrollBar:vertical { width: 10px; margin: 0px; background: "
      "transparent; border: none; }\n"
      "QWidget#studio-root QScrollBar::handle:vertical { min-height: 24px; border-radius: 5px; "
      "background: rgba(128, 128, 128, 0.55); }\n"
      "QWidget#studio-root QScrollBar::add-line:vertical, QWidget#studio-root "
      "QScrollBar::sub-line:vertical { height: 0px; border: none; background: transparent; }\n"
      "QWidget#studio-root QScrollBar::add-page:vertical, QWidget#studio-root "
      "QScrollBar::sub-page:vertical { background: transparent; }\n";
  return css;
}

// --- StudioButton

StudioButton::StudioButton(QWidget* parent, const char* role, const char* padding)
    : QPushButton(parent) {
  setFocusPolicy(Qt::TabFocus);
  // Otherwise Enter inside a dialog could press this button.
  setAutoDefault(false);
  if (role && *role) setProperty("studio", role);
  setProperty("pad", padding);
  setCursor(Qt::PointingHandCursor);
}

StudioButton::StudioButton(QWidget* parent, std::string_view text, int text_size, const char* role,
                           const char* padding)
    : StudioButton(parent, role, padding) {
  // The null test must come first: a string_view cannot be made from a null pointer.
  const bool primary = role && std::string_view(role) == kPrimaryButton;
  label_ = new TextView(this, text_size, false,
                        primary ? TextView::Tone::OnAccent : TextView::Tone::Text);
  label_->set_text(text);
  content()->addWidget(label_, 0, Qt::AlignCenter);
}

QBoxLayout* StudioButton::content() {
  // Made on first use, so a button without content of its own keeps the toolkit's sizing.
  if (!content_) {
    content_ = new QHBoxLayout(this);
    // The padding of the role's rule is the content margin.
    const QString pad = property("pad").toString();
    // The first number is top and bottom, the second left and right: "11-14" gives 11 and 14, "12"
    // gives 12 on all sides. A part that is not a number gives 0.
    const QStringList parts = pad.split('-');
    const int v = parts.value(0).toInt();
    const int h = parts.size() > 1 ? parts.value(1).toInt() : v;
    content_->setContentsMargins(h, v, h, v);
    content_->setSpacing(0);
  }
  return content_;
}

QSize StudioButton::sizeHint() const {
  // The toolkit's hint measures the button's own text and icon and takes no account of a layout
  // inside it, so the layout is asked instead.
  return content_ ? content_->sizeHint().expandedTo(content_->minimumSize())
                  : QPushButton::sizeHint();
}

QSize StudioButton::minimumSizeHint() const {
  return content_ ? content_->minimumSize() : QPushButton::minimumSizeHint();
}

void StudioButton::on_press(Sender sender, std::function<Message()> message) {
  // The message is built at the click, not here, so it can carry what the state holds at that
  // moment. Calling on_press again adds a second message per click instead of replacing the first.
  QObject::connect(
      this, &QPushButton::clicked, this,
      [sender = std::move(sender), message = std::move(message)] { sender(message()); });
}

QFrame* styled_frame(QWidget* parent, const char* role) {
  auto* frame = new QFrame(parent);
  frame->setProperty("studio", role);
  frame->setFocusPolicy(Qt::NoFocus);
  return frame;
}

QVBoxLayout* column(QWidget* owner, int spacing, int margin) {
  auto* layout = new QVBoxLayout(owner);
  layout->setContentsMargins(margin, margin, margin, margin);
  layout->setSpacing(spacing);
  return layout;
}

QHBoxLayout* row(QWidget* owner, int spacing, int margin) {
  auto* layout = new QHBoxLayout(owner);
  layout->setContentsMargins(margin, margin, margin, margin);
  layout->setSpacing(spacing);
  return layout;
}

// --- writers

void sync_enabled(QWidget* widget, bool enabled) {
  // The widget's own setting, whatever its parents say.
  if (widget->testAttribute(Qt::WA_ForceDisabled) != enabled) return;
  // Reached when the attribute and `enabled` are equal, which means they disagree: force-disabled
  // but wanted on, or the reverse. isEnabled would also be false under a disabled parent, and an
  // enabled child would then be written again at each sync.
  const QSignalBlocker blocker(widget);
  widget->setEnabled(enabled);
  count_widget_write();
}

void sync_visible(QWidget* widget, bool visible) {
  // isHidden tells the widget's own setting; isVisible would also be false under a hidden parent
  // and cause a write at each sync.
  if (widget->isHidden() == !visible) return;
  widget->setVisible(visible);
  count_widget_write();
}

void sync_role(QWidget* widget, const char* role) {
  if (widget->property("studio").toString() == QLatin1String(role)) return;
  widget->setProperty("studio", role);
  repolish(widget);
  count_widget_write();
}

void sync_fixed_height(QWidget* widget, int height) {
  if (widget->minimumHeight() == height && widget->maximumHeight() == height) return;
  widget->setFixedHeight(height);
  count_widget_write();
}

void sync_fixed_width(QWidget* widget, int width) {
  if (widget->minimumWidth() == width && widget->maximumWidth() == width) return;
  widget->setFixedWidth(width);
  count_widget_write();
}

void sync_checked(QAbstractButton* box, bool checked) {
  if (box->isChecked() == checked) return;
  // Without the blocker the toggled signal would send the state's own value back as a user's
  // message.
  const QSignalBlocker blocker(box);
  box->setChecked(checked);
  count_widget_write();
}

void sync_slider(QSlider* slider, int value) {
  if (slider->value() == value) return;
  const QSignalBlocker blocker(slider);
  slider->setValue(value);
  count_widget_write();
}

void sync_line(QLineEdit* field, std::string_view text, bool editable) {
  if (field->isReadOnly() == editable) {
    field->setReadOnly(!editable);
    count_widget_write();
  }
  const QString q = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  // setText moves the cursor to the end. Returning on equal text keeps the cursor in place when
  // the state repeats what the user has just typed.
  if (field->text() == q) return;
  const QSignalBlocker blocker(field);
  field->setText(q);
  count_widget_write();
}

// --- PickList

PickList::PickList(QWidget* parent, int text_size) : QComboBox(parent) {
  setFocusPolicy(Qt::TabFocus);
  setFont(studio_font(text_size, false));
  setSizeAdjustPolicy(QComboBox::AdjustToContentsOnFirstShow);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void PickList::set_placeholder(std::string_view text) {
  if (text == placeholder_) return;
  placeholder_ = std::string(text);
  setPlaceholderText(QString::fromStdString(placeholder_));
  refit();
  count_widget_write();
}

void PickList::fit_contents() {
  fit_ = true;
  refit();
}

void PickList::refit() {
  if (!fit_) return;
  // An invalid size marks the cache as empty; fitted_size measures again when next asked.
  fitted_ = QSize();
  updateGeometry();
}

QSize PickList::fitted_size() const {
  if (fitted_.isValid()) return fitted_;
  // As the toolkit sizes a pick list that adjusts to its contents: the
  // widest entry (or placeholder), the font's height, then the style's
  // frame and arrow around them.
  const QFontMetrics metrics = fontMetrics();
  QSize size;
  if (count() == 0) size.setWidth(7 * metrics.horizontalAdvance(QLatin1Char('x')));
  for (int i = 0; i < count(); ++i)
    size.setWidth(std::max(size.width(), metrics.boundingRect(itemText(i)).width()));
  if (!placeholderText().isEmpty())
    size.setWidth(std::max(size.width(), metrics.boundingRect(placeholderText()).width()));
  // A font 18.2 high gives 19 + 2 = 21; one 11 high is raised to 14 and gives 16.
  size.setHeight(std::max(static_cast<int>(std::ceil(QFontMetricsF(metrics).height())), 14) + 2);
  QStyleOptionComboBox option;
  initStyleOption(&option);
  fitted_ = style()->sizeFromContents(QStyle::CT_ComboBox, &option, size, this);
  return fitted_;
}

int PickList::needed_height() const {
  if (needed_height_ < 0) {
    // One line in all four languages: the faces the toolkit falls back on
    // for Hangul, Kana and Han stand taller than the Latin face.
    QTextLayout layout(QStringLiteral("Ag 한국어 日本語 简体中文"), font());
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    // Rounded up, with the padding and one more pixel added above and below: a line of 19.4 counts
    // as 20 before they are added.
    needed_height_ = static_cast<int>(std::ceil(line.height())) + 2 * (kPickListPadding + 1);
  }
  return needed_height_;
}

QSize PickList::sizeHint() const {
  QSize size = fit_ ? fitted_size() : QComboBox::sizeHint();
  size.setHeight(std::max(size.height(), needed_height()));
  return size;
}

QSize PickList::minimumSizeHint() const {
  QSize size = fit_ ? fitted_size() : QComboBox::minimumSizeHint();
  // Raised here as well as in sizeHint, or a layout short of room could squeeze the field below
  // the height of its text.
  size.setHeight(std::max(size.height(), needed_height()));
  return size;
}

void PickList::sync_options(const std::vector<std::pair<std::string, std::string>>& options,
                            std::optional<std::size_t> selected) {
  // Covers the whole refill, since clear, addItem and setCurrentIndex can each change the index on
  // the way.
  const QSignalBlocker blocker(this);
  if (options != options_) {
    options_ = options;
    clear();
    for (const auto& [key, label] : options_) addItem(QString::fromStdString(label));
    selected_.reset();
    // Adding entries can make the toolkit select the first one, so the choice is emptied until the
    // step below sets it.
    setCurrentIndex(-1);
    refit();
    count_widget_write();
  }
  // The shown index is compared too, as it can differ from selected_ without a change in the
  // state.
  if (selected != selected_ || currentIndex() != (selected ? static_cast<int>(*selected) : -1)) {
    selected_ = selected;
    setCurrentIndex(selected ? static_cast<int>(*selected) : -1);
    count_widget_write();
  }
}

void PickList::changeEvent(QEvent* event) {
  // A font change makes the toolkit build the popup at once; until the
  // popup is first shown only the field's own size follows the font.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    fitted_ = QSize();
    needed_height_ = -1;
  }
  if (event->type() == QEvent::FontChange && !popup_made_) {
    QWidget::changeEvent(event);
    updateGeometry();
    return;
  }
  QComboBox::changeEvent(event);
}

void PickList::showPopup() {
  popup_made_ = true;
  // The popup is made here, on its first showing, not with the field: a
  // window's first frame holds many fields and no popup. It is a window of
  // its own and would take the application's larger font, in which the
  // field's width no longer holds the longest entry.
  QAbstractItemView* list = view();
  if (list->font() != font()) list->setFont(font());
  // The popup is at least as wide as its widest entry, so no entry is cut
  // short with "…" when the field is narrower than the entry's row.
  list->setMinimumWidth(list->sizeHintForColumn(0) + 2 * list->frameWidth());
  QComboBox::showPopup();
}

void PickList::paintEvent(QPaintEvent* event) {
  QComboBox::paintEvent(event);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(Qt::NoPen);
  // The arrow fades with the text while the list waits for a job.
  painter.setBrush(qcolour(isEnabled() ? view_palette().muted : disabled_text(view_palette())));
  // A 9 × 5 triangle centred in the 20 px drop-down area at the right.
  const QPointF centre(width() - 11.0, height() / 2.0);
  // In a field 200 wide and 30 high the centre is (189, 15), and the triangle spans x 184.5 to
  // 193.5 and y 12.5 to 17.5 with its point down.
  const QPointF arrow[] = {centre + QPointF(-4.5, -2.5), centre + QPointF(4.5, -2.5),
                           centre + QPointF(0, 2.5)};
  painter.drawPolygon(arrow, 3);
}

void PickList::on_pick(Sender sender, std::function<Message(const std::string&)> message) {
  // activated comes from the user's picks and not from setCurrentIndex, so sync_options sends no
  // message this way.
  QObject::connect(this, QOverload<int>::of(&QComboBox::activated), this,
                   [this, sender = std::move(sender), message = std::move(message)](int index) {
                     if (index < 0 || static_cast<std::size_t>(index) >= options_.size()) return;
                     const std::string key = options_[static_cast<std::size_t>(index)].first;
                     // The list shows what the state says, not the pick, until
                     // the state changes.
                     const QSignalBlocker blocker(this);
                     // The blocker lasts to the end of the lambda, so it also covers whatever
                     // sender does to this list.
                     setCurrentIndex(selected_ ? static_cast<int>(*selected_) : -1);
                     sender(message(key));
                   });
}

// --- LabeledField

LabeledField::LabeledField(QWidget* parent, bool setting) : QWidget(parent), setting_(setting) {
  auto* layout = column(this, setting ? 7 : 4);
  caption_ = new TextView(this, setting ? 12 : 11, false, TextView::Tone::Muted);
  field_ = new QLineEdit(this);
  field_->setFont(studio_font(13, false));
  field_->setTextMargins(setting ? 9 : 6, setting ? 9 : 6, setting ? 9 : 6, setting ? 9 : 6);
  // Only a click or the focus message moves the focus here.
  field_->setFocusPolicy(Qt::ClickFocus);
  field_->setAcceptDrops(false);
  layout->addWidget(caption_);
  layout->addWidget(field_);
}

void LabeledField::on_edit(Sender sender, MessageKind kind) {
  // textEdited comes from the user's edits and not from setText, so a sync cannot send a message.
  QObject::connect(field_, &QLineEdit::textEdited, this,
                   [sender = std::move(sender), kind](const QString& text) {
                     sender(message_text(kind, text.toStdString()));
                   });
}

void LabeledField::sync(std::uint8_t language, std::string_view caption, std::string_view value,
                        bool enabled) {
  caption_->set_text(translate(language, caption));
  // A setting stays editable whatever `enabled` says; other fields turn read-only without it.
  sync_line(field_, value, setting_ || enabled);
}

// --- checkbox, slider, divider

QCheckBox* studio_checkbox(QWidget* parent, int text_size, Sender sender, MessageKind kind) {
  auto* box = new QCheckBox(parent);
  box->setFont(studio_font(text_size, false));
  box->setFocusPolicy(Qt::TabFocus);
  // toggled also comes from setChecked, so write the state through sync_checkbox, which blocks it.
  QObject::connect(box, &QCheckBox::toggled, box,
                   [sender = std::move(sender), kind](bool on) { sender(message_flag(kind, on)); });
  return box;
}

void sync_checkbox(QCheckBox* box, std::uint8_t language, std::string_view label, bool checked) {
  const QString text = QString::fromStdString(translate(language, label));
  if (box->text() != text) {
    box->setText(text);
    count_widget_write();
  }
  sync_checked(box, checked);
}

QSlider* studio_slider(QWidget* parent, int max, Sender sender, MessageKind kind) {
  auto* slider = new QSlider(Qt::Horizontal, parent);
  slider->setRange(0, max);
  slider->setSingleStep(1);
  slider->setPageStep(1);
  slider->setFixedHeight(16);
  slider->setFocusPolicy(Qt::TabFocus);
  // valueChanged comes at each step of a drag and from setValue, so write the state through
  // sync_slider, which blocks it.
  QObject::connect(
      slider, &QSlider::valueChanged, slider,
      [sender = std::move(sender), kind](int value) { sender(message_number(kind, value)); });
  return slider;
}

QFrame* divider(QWidget* parent, Qt::Orientation orientation) {
  QFrame* rule = styled_frame(parent, "divider");
  if (orientation == Qt::Horizontal)
    rule->setFixedHeight(1);
  else
    rule->setFixedWidth(1);
  return rule;
}

Sender forward_sender(Sender& sender) {
  // Holds a reference, so `sender` must outlive the result. In return it may be set or replaced
  // later, and while it is empty messages are dropped.
  return [&sender](Message m) {
    if (sender) sender(std::move(m));
  };
}

TextView* add_text(QWidget* parent, QBoxLayout* layout, int size, bool muted, const char* name) {
  auto* view =
      new TextView(parent, size, false, muted ? TextView::Tone::Muted : TextView::Tone::Text,
                   TextView::Wrap::Word);
  if (name) view->setObjectName(name);
  layout->addWidget(view);
  return view;
}

std::pair<LabeledField*, LabeledField*> field_pair(QWidget* parent, QBoxLayout* layout, Sender send,
                                                   MessageKind a, MessageKind b) {
  auto* holder = new QWidget(parent);
  auto* r = row(holder, 8);
  auto* first = new LabeledField(holder);
  auto* second = new LabeledField(holder);
  first->on_edit(send, a);
  second->on_edit(send, b);
  r->addWidget(first);
  r->addWidget(second);
  layout->addWidget(holder);
  return {first, second};
}

}  // namespace vlmr
