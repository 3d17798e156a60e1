/*
 * Decides from the operation and the codec which output controls are visible, and builds the rarer
 * ones on demand. A fixed array maps each slot to its widget, with null for a block not made yet.
 * Each sync goes through show_block, which makes a missing block at its place in the column before
 * the typed pointer to it is used. The idle-time path, build_next_block, ends in the same
 * make_block, so both give the same order.
 */
#include "desktop/output_section.h"

#include <QVBoxLayout>

#include "app/workspace_views/output_summary.h"
#include "desktop/output_blocks.h"
#include "desktop/view_helpers.h"
#include "desktop/workflow_settings.h"

namespace vlmr {
namespace {

using K = MessageKind;
using ChoiceList = std::vector<std::pair<std::string, std::string>>;

}  // namespace

OutputSection::OutputSection(QWidget* parent, RootView& root, Sender& sender)
    : QWidget(parent), root_(root), sender_(sender), send_(forward_sender(sender)) {
  column_ = column(this, 12);
  video_title_ = add_text(this, column_, 12);
  codec_ = new PickList(this, 13);
  codec_->setObjectName("codec");
  codec_->on_pick(send_, [](const std::string& key) {
    return message_number(K::SetOutputFormat, std::stoi(key));
  });
  column_->addWidget(codec_);
  crf_ = new SliderRow(this, sender, K::SetCrf, 51, true);
  crf_->setObjectName("crf-row");
  column_->addWidget(crf_);
  size_title_ = add_text(this, column_, 12);
  resolution_ = new PickList(this, 12);
  resolution_->setObjectName("resolution");
  resolution_->on_pick(
      send_, [](const std::string& key) { return message_text(K::ResolutionPresetChosen, key); });
  column_->addWidget(resolution_);
  // The stretch stays last: make_block inserts at an index counted from made slots, which is at
  // most the number of widgets before it.
  column_->addStretch(1);
  // These five must be entered here, since make_block counts filled slots to find a position and
  // build_next_block takes a null slot as work to do.
  slots_[kVideoTitle] = video_title_;
  slots_[kCodec] = codec_;
  slots_[kCrf] = crf_;
  slots_[kSizeTitle] = size_title_;
  slots_[kResolution] = resolution_;
}

bool OutputSection::build_next_block() {
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    if (slots_[slot]) continue;
    QWidget* block = make_block(static_cast<Slot>(slot));
    // No sync has asked for this block yet, so it stays hidden; polishing it now takes the style
    // work out of its first showing.
    block->hide();
    block->ensurePolished();
    return true;
  }
  return false;
}

void OutputSection::sync(const DesktopState& s) {
  const bool enabled = settings_enabled(s);
  const std::uint8_t op = s.page.operation;
  const bool video = op == 0 || op == 2 || op == 3;
  for (QWidget* w : {static_cast<QWidget*>(video_title_), static_cast<QWidget*>(codec_)})
    sync_visible(w, video);
  // ProRes, GIF and CRF exclude each other: codecs 2 and 3 show the profile, 4 the GIF options,
  // and any other the CRF slider.
  const bool prores = video && (s.page.codec == 2 || s.page.codec == 3);
  const bool gif = video && s.page.codec == 4;
  const bool crf = video && !prores && !gif;
  show_block(kProres, prores);
  show_block(kGif, gif);
  sync_visible(crf_, crf);
  show_block(kSequenceFps, op == 3);
  if (video) {
    video_title_->set_text(ui_text(s, "출력 영상 포맷"));
    ChoiceList codecs;
    for (std::uint8_t i = 0; i < (op == 3 ? 4 : 5); ++i)
      codecs.emplace_back(std::to_string(i), std::string(codec_label(i)));
    // A stored GIF stays shown as the selection even where it is not offered.
    if (op == 3 && s.page.codec == 4) codecs.emplace_back("4", "GIF");
    // The position in the list is the codec number. For operation 3 the list has four entries, or
    // five with a stored GIF, so codec 4 still lands on index 4.
    codec_->sync_options(codecs, s.page.codec < codecs.size()
                                     ? std::optional<std::size_t>(s.page.codec)
                                     : std::nullopt);
    // The block pointers used here are set, because show_block above ran with the same conditions
    // and made what was missing.
    if (prores) prores_->sync(s);
    if (gif) gif_->sync(s, enabled);
    if (crf) crf_->sync(s.language, "화질 · CRF", s.page.crf);
    if (op == 3) sequence_fps_->sync(s.language, "시퀀스 FPS", s.page.fps_text, enabled);
  }
  if (show_block(kImage, op == 1 || op == 6)) image_->sync(s, enabled);
  const bool sized = op <= 3;
  sync_visible(size_title_, sized);
  sync_visible(resolution_, sized);
  show_block(kSizeRow, sized && s.page.custom_size);
  if (sized) {
    size_title_->set_text(ui_text(s, "해상도 변경"));
    const auto key = resolution_key(s.page.custom_size, s.page.width_text, s.page.height_text);
    ChoiceList options;
    std::optional<std::size_t> selected;
    for (const auto& choice : resolution_options(s.language)) {
      // If no choice has this key, the selection stays empty.
      if (choice.key == key) selected = options.size();
      options.emplace_back(std::string(choice.key), choice.label);
    }
    resolution_->sync_options(options, selected);
    if (s.page.custom_size) size_->sync(s, enabled);
  }
  if (show_block(kColour, op >= 4 && op <= 6)) colour_->sync(s);
}

bool OutputSection::show_block(Slot slot, bool shown) {
  if (!slots_[slot]) {
    // Hiding a block that was never made must not build it.
    if (!shown) return false;
    make_block(slot);
  }
  sync_visible(slots_[slot], shown);
  return shown;
}

QWidget* OutputSection::make_block(Slot slot) {
  QWidget* block = nullptr;
  switch (slot) {
    case kProres:
      block = prores_ = new ProresBlock(this, sender_);
      break;
    case kGif:
      block = gif_ = new GifOptionsView(this, sender_);
      break;
    case kSequenceFps:
      block = sequence_fps_ = new LabeledField(this);
      sequence_fps_->on_edit(send_, K::FpsTextChanged);
      break;
    case kImage:
      block = image_ = new ImageBlock(this, sender_);
      break;
    case kSizeRow:
      block = size_ = new SizeBlock(this, sender_);
      break;
    case kColour:
      block = colour_ = new ColourBlock(this, root_, sender_);
      break;
    default:
      return slots_[slot];
  }
  // In the column's order, and in the tree's (the focus order) too.
  int index = 0;
  // Unmade slots take no room in the layout. With ProRes and GIF unmade, the sequence FPS block
  // finds title, codec and CRF before it and goes in at index 3.
  for (std::size_t i = 0; i < slot; ++i)
    if (slots_[i]) ++index;
  column_->insertWidget(index, block);
  for (std::size_t i = slot + 1; i < kSlots; ++i)
    if (slots_[i]) {
      // A new child starts at the end of its parent's list, so it is moved below the next made
      // block; with none after it, the end is already right.
      block->stackUnder(slots_[i]);
      break;
    }
  slots_[slot] = block;
  return block;
}

}  // namespace vlmr
