/*
 * Lays out the trimming controls around the timeline and refits them to the width at hand. The
 * constructor creates the widgets once in their wide form and wires them to messages; sync()
 * writes the state into them, then measures them and decides which rows to split. The order inside
 * sync() matters, since the widths are taken from texts it has just set. Widgets are moved between
 * rows rather than rebuilt, and the flags stacked_ and two_rows_ remember the current form so that
 * a move happens only on a change.
 */
#include "desktop/edit_panel.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/edit_panel_facts.h"
#include "desktop/root_view.h"
#include "desktop/timeline_widget.h"
#include "desktop/view_parts.h"
#include "foundation/translate.h"

namespace vlmr {
namespace {

using K = MessageKind;

constexpr std::string_view kHint = "Tab 선택 · 방향키 0.1초 / Shift 1초 · Home/End · Alt 스냅 해제";

// Returns the holder for the caller to place and hands its picture and text back through the two
// references, so that sync() can update them later.
QWidget* range_label(QWidget* parent, PictureView*& picture, TextView*& text) {
  auto* holder = new QWidget(parent);
  holder->setFixedHeight(36);
  auto* r = row(holder, 8);
  picture = new PictureView(holder);
  picture->setFixedSize(64, 36);
  text = new TextView(holder, 11, false, TextView::Tone::Muted);
  r->addWidget(picture, 0, Qt::AlignVCenter);
  r->addWidget(text, 0, Qt::AlignVCenter);
  return holder;
}

// The width of a readout whatever its digits show, so that the layout
// stays put while the playhead moves.
int steady_width(const TextView* text) {
  // Each digit of the text is replaced by the same digit, from 0 to 9, and the widest form wins:
  // "12.5" is measured as "00.0", "11.1" and so on to "99.9". Other characters stay, so the width
  // still changes when the text gains or loses a character.
  int widest = 0;
  for (char digit = '0'; digit <= '9'; ++digit) {
    QString form = text->qtext();
    for (QChar& c : form)
      if (c.isDigit()) c = QLatin1Char(digit);
    widest = std::max(widest, text->fontMetrics().horizontalAdvance(form));
  }
  return widest;
}

// The least width a row's layout gives a widget.
int least_width(const QWidget* w) {
  // Takes the larger of the explicit minimum and the widget's own hint, so a fixed width such as
  // the play button's 80 px counts even when the hint is smaller.
  return std::max(w->minimumWidth(), w->minimumSizeHint().width());
}

// What a field needs to show its whole value.
int field_width(const QLineEdit* field) {
  // The last 8 px are slack beyond the text and its margins: 40 px of text with margins of 6 and 6
  // needs 60.
  const QMargins m = field->textMargins();
  return field->fontMetrics().horizontalAdvance(field->text()) + m.left() + m.right() + 8;
}

}  // namespace

// Puts the five IN/OUT widgets into the grid in either form. They are taken out first, so the same
// function serves both the first placement and later switches; removing a widget that is not yet
// in the grid does nothing.
void EditPanel::place_in_out(bool stacked) {
  for (QWidget* w : {static_cast<QWidget*>(set_in_), static_cast<QWidget*>(in_),
                     static_cast<QWidget*>(set_out_), static_cast<QWidget*>(out_), length_box_})
    in_out_->removeWidget(w);
  // Column stretches outlive the widgets, so the wide form's stretch on column 3 would otherwise
  // remain in the stacked form.
  for (int c = 0; c < 5; ++c) in_out_->setColumnStretch(c, 0);
  // One row, or IN with the length over OUT when the row would not fit.
  in_out_->addWidget(set_in_, 0, 0, Qt::AlignVCenter);
  in_out_->addWidget(in_, 0, 1, Qt::AlignVCenter);
  // Wide, the columns run IN button, IN field, OUT button, OUT field, length. Stacked, the OUT
  // pair moves to columns 0 and 1 of row 1, and the length moves to column 2 of row 0.
  in_out_->addWidget(set_out_, stacked ? 1 : 0, stacked ? 0 : 2, Qt::AlignVCenter);
  in_out_->addWidget(out_, stacked ? 1 : 0, stacked ? 1 : 3, Qt::AlignVCenter);
  in_out_->addWidget(length_box_, 0, stacked ? 2 : 4, Qt::AlignVCenter);
  in_out_->setColumnStretch(1, 1);
  if (!stacked) in_out_->setColumnStretch(3, 1);
}

EditPanel::EditPanel(QWidget* parent, RootView& root, Sender send) : QWidget(parent) {
  setObjectName("edit-panel");
  auto* l = column(this, 12);
  timeline_ = new TimelineWidget(send, this);
  timeline_->setObjectName("timeline");
  l->addWidget(timeline_);
  const std::pair<const char*, TimelineHandle> handles[] = {
      {"timeline-playhead", TimelineHandle::Playhead},
      {"timeline-in", TimelineHandle::In},
      {"timeline-out", TimelineHandle::Out}};
  for (const auto& [id, handle] : handles)
    root.register_widget(id, timeline_->handle_stop(handle), false);

  auto* first = new QWidget(this);
  first->setFixedHeight(30);
  first_row_ = row(first, 7);
  play_ = new StudioButton(first, "", 12, kStandardButton, kPad5x10);
  play_->setObjectName("play");
  // The fixed size keeps the neighbours in place when the label switches between play and pause.
  play_->setFixedSize(80, 30);
  play_->on_press(send, [] { return Message(K::TogglePlayback); });
  back_ = new StudioButton(first, "−1f", 12, kStandardButton, kPad5x10);
  back_->on_press(send, [] { return message_number(K::NudgePlayhead, -1); });
  forward_ = new StudioButton(first, "+1f", 12, kStandardButton, kPad5x10);
  forward_->on_press(send, [] { return message_number(K::NudgePlayhead, 1); });
  readout_ = new TextView(first, 12);
  readout_->setObjectName("readout");
  readout_->set_fill_width(true);
  first_row_->addWidget(play_, 0, Qt::AlignVCenter);
  first_row_->addWidget(back_, 0, Qt::AlignVCenter);
  first_row_->addWidget(forward_, 0, Qt::AlignVCenter);
  first_row_->addWidget(readout_, 1, Qt::AlignVCenter);

  // The display list and the snap box share one holder so that sync() can move them to the second
  // row as a unit.
  tail_ = new QWidget(first);
  auto* tail = row(tail_, 8);
  display_ = new PickList(tail_, 12);
  display_->setObjectName("display-mode");
  display_->setFixedWidth(105);
  // The key is the untranslated text that sync() offers, so the comparison holds in any interface
  // language; any other key means timecode.
  display_->on_pick(send, [](const std::string& key) {
    return message_flag(K::SetFrameDisplay, key == "프레임");
  });
  snap_ = studio_checkbox(tail_, 12, send, K::SetSnap);
  snap_->setObjectName("snap");
  tail->addWidget(display_);
  tail->addStretch(1);
  tail->addWidget(snap_);
  first_row_->addWidget(tail_, 0, Qt::AlignVCenter);
  l->addWidget(first);

  // The readout's own row, for a panel too narrow to hold it beside the
  // buttons.
  readout_row_ = new QWidget(this);
  readout_row_->setFixedHeight(22);
  row(readout_row_, 0);
  readout_row_->hide();
  l->addWidget(readout_row_);

  second_row_ = new QWidget(this);
  second_row_->setFixedHeight(28);
  second_row_layout_ = row(second_row_, 0);
  second_row_->hide();
  l->addWidget(second_row_);

  auto* in_out = new QWidget(this);
  in_out_ = new QGridLayout(in_out);
  in_out_->setContentsMargins(0, 0, 0, 0);
  in_out_->setHorizontalSpacing(8);
  in_out_->setVerticalSpacing(8);
  set_in_ = new StudioButton(in_out, "", 12, kStandardButton, kPad5x10);
  set_in_->on_press(send, [] { return Message(K::SetInAtPlayhead); });
  in_ = new LabeledField(in_out);
  in_->field()->setObjectName("in-field");
  in_->on_edit(send, K::InTextChanged);
  set_out_ = new StudioButton(in_out, "", 12, kStandardButton, kPad5x10);
  set_out_->on_press(send, [] { return Message(K::SetOutAtPlayhead); });
  out_ = new LabeledField(in_out);
  out_->field()->setObjectName("out-field");
  out_->on_edit(send, K::OutTextChanged);
  length_box_ = new QWidget(in_out);
  length_box_->setMinimumWidth(88);
  auto* lb = column(length_box_, 3);
  length_caption_ = new TextView(length_box_, 10, false, TextView::Tone::Muted);
  length_ = new TextView(length_box_, 12);
  length_->setObjectName("selection-length");
  lb->addWidget(length_caption_);
  lb->addWidget(length_);
  // sync() places these again only when stacked_ changes, so this starting form has to agree with
  // that flag's initial value.
  place_in_out(false);
  l->addWidget(in_out);

  auto* ranges = new QWidget(this);
  auto* rr = row(ranges, 0);
  rr->addWidget(range_label(ranges, in_picture_, in_label_));
  rr->addStretch(1);
  rr->addWidget(range_label(ranges, out_picture_, out_label_));
  l->addWidget(ranges);

  hint_ = new TextView(this, 10, false, TextView::Tone::Muted);
  hint_->setObjectName("key-hint");
  hint_->hide();
  l->addWidget(hint_);
}

void EditPanel::sync(const DesktopState& s, bool enabled, float layout_width, float hint_width) {
  const EditPanelFacts facts = edit_panel_facts(s, enabled);
  // The filmstrip's pictures are decoded only when they change.
  std::vector<std::uint64_t> ids;
  for (const ImageHandle& image : s.page.filmstrip) ids.push_back(image.id);
  Timeline value = facts.timeline;
  // The picture count is borrowed from the widget's current timeline, so a difference in that
  // count alone does not trigger an update below.
  value.filmstrip_count = timeline_->timeline().filmstrip_count;
  if (ids != filmstrip_ids_) {
    std::vector<QImage> strip;
    for (const ImageHandle& image : s.page.filmstrip) strip.push_back(image_of(image));
    filmstrip_ids_ = std::move(ids);
    // The decoded pictures are kept before the strip is moved away. When only the timeline
    // changes, say because the playhead moved, the other branch reuses them without decoding.
    filmstrip_ = strip;
    timeline_->set_timeline(facts.timeline, std::move(strip));
  } else if (!(value == timeline_->timeline())) {
    timeline_->set_timeline(facts.timeline, filmstrip_);
  }

  play_->label()->set_text(translate(s.language, s.playing ? "일시정지" : "재생"));
  readout_->set_text(facts.readout);
  set_in_->label()->set_text(translate(s.language, "I · 시작"));
  set_out_->label()->set_text(translate(s.language, "O · 끝"));
  in_->sync(s.language, "IN (초)", s.page.in_text, enabled);
  out_->sync(s.language, "OUT (초)", s.page.out_text, enabled);
  length_caption_->set_text(translate(s.language, "선택 길이"));
  length_->set_text(facts.length);
  display_->sync_options({{"타임코드", translate(s.language, "타임코드")},
                          {"프레임", translate(s.language, "프레임")}},
                         s.page.frame_display ? 1 : 0);
  sync_checkbox(snap_, s.language, "Snap", s.page.snap);
  // The readout and the fields never get less than their whole texts.
  const int readout = steady_width(readout_) + 1;
  if (readout_->minimumWidth() != readout) readout_->setMinimumWidth(readout);
  for (LabeledField* f : {in_, out_})
    if (const int need = field_width(f->field()); f->field()->minimumWidth() != need)
      f->field()->setMinimumWidth(need);

  // The controls take two rows below 440 px and whenever one row would not
  // fit the panel's width (the pane's less its padding and scroll bar).
  const int spacing = first_row_->spacing();
  // Five widgets stand in the row, hence four gaps. The sum describes the one-row form even while
  // the tail sits in the second row, so the decision does not depend on the current form.
  const int one_row = least_width(play_) + least_width(back_) + least_width(forward_) + readout +
                      least_width(tail_) + 4 * spacing;
  // Also five widgets and four gaps, which at 8 px come to 32.
  const int in_out = least_width(set_in_) + least_width(in_) + least_width(set_out_) +
                     least_width(out_) + least_width(length_box_) +
                     4 * in_out_->horizontalSpacing();
  // Inside a scrolled column the room is what its view leaves beside the
  // column's margins and a scroll bar, whether the bar shows or not.
  float room = layout_width - 2 * 16 - 12;
  // The nearest scroll area that holds a widget can only lower the room. With a layout width of
  // 500 the room starts at 456; an area 470 wide with side margins of 16 lowers it to 426.
  for (QWidget* p = parentWidget(); p; p = p->parentWidget())
    if (auto* area = qobject_cast<QScrollArea*>(p); area && area->widget()) {
      const QMargins m =
          area->widget()->layout() ? area->widget()->layout()->contentsMargins() : QMargins();
      room = std::min(room, static_cast<float>(area->width() - m.left() - m.right() - 12));
      break;
    }
  const bool narrow = layout_width < 440 || room < static_cast<float>(one_row);
  // Narrow implies stacked, but not the reverse: with a room of 456, a control row of 430 still
  // fits while an IN/OUT row of 470 has to stack.
  const bool stacked = narrow || room < static_cast<float>(in_out);
  if (stacked != stacked_) {
    stacked_ = stacked;
    place_in_out(stacked);
  }
  if (narrow != two_rows_) {
    two_rows_ = narrow;
    if (narrow) {
      first_row_->removeWidget(tail_);
      // Changing the parent hides a widget in Qt, which is why show() follows once the tail is in
      // its new row.
      tail_->setParent(second_row_);
      second_row_layout_->addWidget(tail_, 1, Qt::AlignVCenter);
    } else {
      second_row_layout_->removeWidget(tail_);
      tail_->setParent(first_row_->parentWidget());
      first_row_->addWidget(tail_, 0, Qt::AlignVCenter);
    }
    tail_->show();
  }
  // Hidden when empty, since its fixed height would otherwise leave a blank band in the panel.
  sync_visible(second_row_, narrow);
  // Three buttons and the readout make three gaps; the tail is left out because this sum matters
  // only when it has already moved down.
  const int buttons = least_width(play_) + least_width(back_) + least_width(forward_) + 3 * spacing;
  const bool lone_readout = narrow && room < static_cast<float>(buttons + readout);
  // The readout's parent itself records where it is, so no separate flag is needed.
  if (lone_readout != (readout_->parentWidget() == readout_row_)) {
    if (lone_readout) {
      first_row_->removeWidget(readout_);
      readout_->setParent(readout_row_);
      readout_row_->layout()->addWidget(readout_);
    } else {
      readout_row_->layout()->removeWidget(readout_);
      readout_->setParent(first_row_->parentWidget());
      // Index 3 is just after the three buttons. The tail has been returned by this point if the
      // panel became wide, so the readout lands in front of it.
      first_row_->insertWidget(3, readout_, 1, Qt::AlignVCenter);
    }
    readout_->show();
    count_widget_write();
  }
  sync_visible(readout_row_, lone_readout);

  for (StudioButton* b : {play_, back_, forward_, set_in_, set_out_}) sync_enabled(b, enabled);
  // Both pictures come from one optional pair, so without range frames the two are given nothing
  // together.
  in_picture_->sync(s.page.range_frames ? std::optional(s.page.range_frames->first) : std::nullopt);
  out_picture_->sync(s.page.range_frames ? std::optional(s.page.range_frames->second)
                                         : std::nullopt);
  in_label_->set_text(facts.in_label);
  out_label_->set_text(facts.out_label);
  // The hint depends on its own width argument, not on the layout width used above. Its text is
  // set on every sync that shows it, so a language change made while it was hidden is picked up.
  const bool hint = hint_width >= 780;
  sync_visible(hint_, hint);
  if (hint) hint_->set_text(translate(s.language, kHint));
}

}  // namespace vlmr
