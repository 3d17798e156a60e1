#pragma once

#include <QImage>
#include <QWidget>
#include <array>
#include <cstdint>
#include <vector>

#include "app/desktop_state.h"
#include "desktop/view_kit.h"

class QGridLayout;
class QHBoxLayout;
class QLineEdit;

namespace vlmr {

class PictureView;
class RootView;
class TimelineWidget;

// The edit and preview panel under the editor's picture: the timeline,
// the transport row, IN and OUT with their fields, the range pictures and
// the key hint. Below 440 px, or where one row would not hold them whole,
// the transport takes two rows (and IN and OUT stack); the hint shows from
// a hint width of 780.
class EditPanel : public QWidget {
  Q_OBJECT

 public:
  EditPanel(QWidget* parent, RootView& root, Sender send);
  void sync(const DesktopState& state, bool controls_enabled, float layout_width, float hint_width);

  TimelineWidget* timeline() const { return timeline_; }
  StudioButton* play_button() const { return play_; }
  TextView* readout() const { return readout_; }
  TextView* hint() const { return hint_; }
  TextView* in_label() const { return in_label_; }
  TextView* out_label() const { return out_label_; }
  TextView* length() const { return length_; }
  bool two_rows() const { return two_rows_; }

 private:
  // IN, OUT and the length in one row, or stacked in two.
  void place_in_out(bool stacked);

  TimelineWidget* timeline_;
  QHBoxLayout* first_row_;
  QWidget* readout_row_;
  QWidget* second_row_;
  QHBoxLayout* second_row_layout_;
  QWidget* tail_;  // display mode and Snap: the first row's end or the second row
  StudioButton *play_, *back_, *forward_, *set_in_, *set_out_;
  TextView* readout_;
  PickList* display_;
  QCheckBox* snap_;
  LabeledField *in_, *out_;
  QGridLayout* in_out_;
  QWidget* length_box_;
  TextView *length_caption_, *length_;
  PictureView *in_picture_, *out_picture_;
  TextView *in_label_, *out_label_;
  TextView* hint_;
  bool two_rows_ = false;
  bool stacked_ = false;
  std::vector<std::uint64_t> filmstrip_ids_;
  std::vector<QImage> filmstrip_;
};

}  // namespace vlmr
