#pragma once

// The output section of the Convert page's settings panel: the video
// settings a start shows, made with the section, and the blocks made when
// first shown, each in its place in the column.

#include <QWidget>
#include <array>

#include "app/desktop_state.h"
#include "desktop/view_kit.h"

class QVBoxLayout;

namespace vlmr {

class RootView;
class SliderRow;
class GifOptionsView;
class ProresBlock;
class ImageBlock;
class SizeBlock;
class ColourBlock;

class OutputSection : public QWidget {
 public:
  // The column in reading order. What the start's video settings show is
  // made with the section; each other block (ProRes, GIF, sequence FPS, the
  // image fields, the size fields, the colour block) is made when it is
  // first shown, or by `build_next_block`, in its place.
  enum Slot : std::size_t {
    kVideoTitle,
    kCodec,
    kProres,
    kGif,
    kCrf,
    kSequenceFps,
    kImage,
    kSizeTitle,
    kResolution,
    kSizeRow,
    kColour,
    kSlots
  };

  OutputSection(QWidget* parent, RootView& root, Sender& sender);
  // Makes one block not made yet, hidden; false when every one is made.
  bool build_next_block();
  void sync(const DesktopState& state);

 private:
  // Shows or hides the block of `slot`, made first if it is to show; true
  // when it shows.
  bool show_block(Slot slot, bool shown);
  QWidget* make_block(Slot slot);

  RootView& root_;
  Sender& sender_;
  Sender send_;
  QVBoxLayout* column_;
  // The made blocks and the widgets always made, by slot.
  std::array<QWidget*, kSlots> slots_{};
  TextView *video_title_, *size_title_;
  PickList *codec_, *resolution_;
  SliderRow* crf_;
  // The blocks, null until made.
  ProresBlock* prores_ = nullptr;
  GifOptionsView* gif_ = nullptr;
  LabeledField* sequence_fps_ = nullptr;
  ImageBlock* image_ = nullptr;
  SizeBlock* size_ = nullptr;
  ColourBlock* colour_ = nullptr;
};

}  // namespace vlmr
