#pragma once

// The blocks of the Convert page's output section that are made only when
// first shown (or ahead of time, one at a time): each builds its own
// widgets and syncs them from the state. The section orders them.

#include <QWidget>

#include "app/desktop_state.h"
#include "desktop/view_kit.h"

class QCheckBox;

namespace vlmr {

class RootView;
class SliderRow;

// The ProRes block: its title over the profile slider.
class ProresBlock : public QWidget {
 public:
  ProresBlock(QWidget* parent, Sender& sender);
  void sync(const DesktopState& state);

 private:
  TextView* title_;
  SliderRow* profile_;
};

// The image fields: output format, JPEG quality, and the plane fields of
// the AOV extraction.
class ImageBlock : public QWidget {
 public:
  ImageBlock(QWidget* parent, Sender& sender);
  void sync(const DesktopState& state, bool enabled);

 private:
  TextView* title_;
  PickList* format_;
  LabeledField *jpeg_, *plane_;
  QCheckBox* all_planes_;
};

// The size fields: width and height side by side.
class SizeBlock : public QWidget {
 public:
  SizeBlock(QWidget* parent, Sender& sender);
  void sync(const DesktopState& state, bool enabled);

 private:
  LabeledField *width_, *height_;
};

// The colour block: purpose, OCIO configuration, the colour-space search
// and the input and output colour spaces.
class ColourBlock : public QWidget {
 public:
  ColourBlock(QWidget* parent, RootView& root, Sender& sender);
  void sync(const DesktopState& state);

 private:
  TextView *purpose_title_, *summary_, *config_path_, *input_title_, *output_title_, *aces_note_,
      *ocio_error_;
  PickList *purpose_, *input_space_, *output_space_;
  StudioButton *choose_config_, *reset_config_;
  LabeledField* search_;
};

}  // namespace vlmr
