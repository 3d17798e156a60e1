/*
 * Three groups of output controls, each a widget that builds its children once and is refreshed by
 * a sync call. The constructors tie every edit to a message kind, so a change by the user leaves
 * as a message and comes back into view with the next sync from the state.
 */
#include "desktop/output_blocks.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "desktop/view_helpers.h"
#include "desktop/workflow_settings.h"

namespace vlmr {

using K = MessageKind;

// --- ProRes

ProresBlock::ProresBlock(QWidget* parent, Sender& sender) : QWidget(parent) {
  auto* l = column(this, 12);
  title_ = add_text(this, l, 12);
  profile_ = new SliderRow(this, sender, K::SetProResProfile, 5, false);
  l->addWidget(profile_);
}

void ProresBlock::sync(const DesktopState& s) {
  title_->set_text(ui_text(s, "ProRes Profile"));
  profile_->sync(s.language, "", s.page.prores_profile);
}

// --- image fields

ImageBlock::ImageBlock(QWidget* parent, Sender& sender) : QWidget(parent) {
  Sender send = forward_sender(sender);
  auto* l = column(this, 12);
  setObjectName("image-block");
  title_ = add_text(this, l, 12);
  format_ = new PickList(this, 13);
  format_->on_pick(send, [](const std::string& key) {
    // std::stoi throws on text that is not a number, so the option keys given in sync have to stay
    // decimal.
    return message_number(K::SetImageFormat, std::stoi(key));
  });
  l->addWidget(format_);
  jpeg_ = new LabeledField(this);
  jpeg_->setObjectName("jpeg-quality");
  jpeg_->on_edit(send, K::JpegQualityTextChanged);
  l->addWidget(jpeg_);
  plane_ = new LabeledField(this);
  plane_->on_edit(send, K::PlaneTextChanged);
  l->addWidget(plane_);
  all_planes_ = studio_checkbox(this, 13, send, K::SetAllPlanes);
  l->addWidget(all_planes_);
}

void ImageBlock::sync(const DesktopState& s, bool enabled) {
  const std::uint8_t op = s.page.operation;
  sync_visible(jpeg_, s.page.image_format == 1);
  // Operation 6 is the one that uses the plane fields; the JPEG field depends on the image format
  // alone.
  sync_visible(plane_, op == 6);
  sync_visible(all_planes_, op == 6);
  title_->set_text(ui_text(s, "출력 형식"));
  // The selection is a position in this list, so the order must match the stored number: 2 selects
  // exr, and 3 or more selects nothing.
  format_->sync_options(
      {{"0", "png"}, {"1", "jpg"}, {"2", "exr"}},
      s.page.image_format < 3 ? std::optional<std::size_t>(s.page.image_format) : std::nullopt);
  // A hidden field is left as it is; the pass that shows it also fills it.
  if (s.page.image_format == 1)
    jpeg_->sync(s.language, "JPEG 품질 · 1–100", s.page.jpeg_quality_text, enabled);
  if (op == 6) {
    plane_->sync(s.language, "AOV / Plane", s.page.plane_text, enabled);
    sync_checkbox(all_planes_, s.language, "모든 레이어 추출", s.page.all_planes);
  }
}

// --- size fields

SizeBlock::SizeBlock(QWidget* parent, Sender& sender) : QWidget(parent) {
  Sender send = forward_sender(sender);
  auto* r = row(this, 8);
  width_ = new LabeledField(this);
  height_ = new LabeledField(this);
  width_->on_edit(send, K::WidthTextChanged);
  height_->on_edit(send, K::HeightTextChanged);
  r->addWidget(width_);
  r->addWidget(height_);
}

void SizeBlock::sync(const DesktopState& s, bool enabled) {
  width_->sync(s.language, "너비 (원본)", s.page.width_text, enabled);
  height_->sync(s.language, "높이 (자동)", s.page.height_text, enabled);
}

}  // namespace vlmr
