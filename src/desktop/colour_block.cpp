/*
 * Builds the colour controls once and keeps them in step with the desktop state. The constructor
 * lays the widgets out from top to bottom and turns picks, presses and edits into messages for the
 * sender, without touching the state itself. sync() writes the state back into the same widgets,
 * sorting and filtering the colour spaces on the way. Both halves share the purpose table, whose
 * positions are the numbers used in the messages and in the state.
 */
#include <fmt/format.h>

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <tuple>

#include "desktop/output_blocks.h"
#include "desktop/root_view.h"
#include "desktop/view_helpers.h"

namespace vlmr {
namespace {

using K = MessageKind;
using ChoiceList = std::vector<std::pair<std::string, std::string>>;

// A position in this table is the value of SetColorPurpose and of page.color_purpose, so
// reordering the entries changes what a stored number means. The text is both the pick list's key
// and the source text for ui_text.
constexpr std::string_view kColorPurposes[] = {"자동 추천",      "웹·메신저 공유", "방송·영상 리뷰",
                                               "VFX 작업용 EXR", "원본 색상 유지", "직접 선택"};

}  // namespace

ColourBlock::ColourBlock(QWidget* parent, RootView& root, Sender& sender) : QWidget(parent) {
  Sender send = forward_sender(sender);
  setObjectName("colour-block");
  auto* c = column(this, 12);
  purpose_title_ = add_text(this, c, 13);
  purpose_ = new PickList(this, 13);
  purpose_->setObjectName("colour-purpose");
  purpose_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  purpose_->fit_contents();
  // The list reports the untranslated key, which is turned back into its position: "방송·영상 리뷰"
  // sends 2. A key that is not in the table sends 5, the last entry. The bound 6 has to follow the
  // table's length.
  purpose_->on_pick(send, [](const std::string& key) {
    for (std::size_t i = 0; i < 6; ++i)
      if (key == kColorPurposes[i])
        return message_number(K::SetColorPurpose, static_cast<std::int64_t>(i));
    return message_number(K::SetColorPurpose, 5);
  });
  c->addWidget(purpose_, 0, Qt::AlignLeft);
  summary_ = add_text(this, c, 14);
  summary_->setObjectName("colour-summary");
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(12);
  choose_config_ = new StudioButton(this, "", 13, kStandardButton, kPad5x10);
  choose_config_->setObjectName("choose-ocio-config");
  choose_config_->on_press(send, [] { return Message(K::ChooseOcioConfig); });
  reset_config_ = new StudioButton(this, "", 13, kStandardButton, kPad5x10);
  reset_config_->on_press(send, [] { return Message(K::ResetOcioConfig); });
  buttons->addWidget(choose_config_);
  buttons->addWidget(reset_config_);
  buttons->addStretch(1);
  c->addLayout(buttons);
  config_path_ = add_text(this, c, 11, true);
  search_ = new LabeledField(this, true);
  search_->setObjectName("colour-search");
  search_->on_edit(send, K::ColorSpaceSearchChanged);
  root.register_widget("colour-search-field", search_->field(), true);
  c->addWidget(search_);
  input_title_ = add_text(this, c, 13);
  input_space_ = new PickList(this, 13);
  input_space_->setObjectName("input-space");
  // The key is the space's bare name, not the label with its family, because sync() puts the name
  // first in each option.
  input_space_->on_pick(
      send, [](const std::string& key) { return message_text(K::InputColorSpaceChosen, key); });
  c->addWidget(input_space_);
  output_title_ = add_text(this, c, 13);
  output_space_ = new PickList(this, 13);
  output_space_->setObjectName("output-space");
  output_space_->on_pick(
      send, [](const std::string& key) { return message_text(K::OutputColorSpaceChosen, key); });
  c->addWidget(output_space_);
  aces_note_ = add_text(this, c, 12);
  ocio_error_ = add_text(this, c, 12);
}

void ColourBlock::sync(const DesktopState& s) {
  purpose_title_->set_text(ui_text(s, "색상 처리 목적"));
  ChoiceList purposes;
  for (std::string_view p : kColorPurposes) purposes.emplace_back(std::string(p), ui_text(s, p));
  // A number past the table selects the last entry, so 9 is shown as 5.
  purpose_->sync_options(purposes, std::min<std::size_t>(s.page.color_purpose, 5));
  summary_->set_text(fmt::format("{} → {}", s.page.input_space, s.page.output_space));
  choose_config_->label()->set_text(ui_text(s, "OCIO 설정 선택"));
  reset_config_->label()->set_text(ui_text(s, "기본값"));
  config_path_->set_text(s.ocio_config ? s.ocio_config->string() : std::string());
  search_->sync(s.language, "색공간 검색", s.page.color_space_search, true);
  input_title_->set_text(ui_text(s, "입력 색공간"));
  output_title_->set_text(ui_text(s, "출력 색공간"));
  // Family, then name, byte by byte; equal pairs keep their order.
  std::vector<const ColorSpaceInfo*> ordered;
  // Pointers into the state's own list, good for this call; sorting them leaves the state's order
  // alone.
  for (const auto& space : s.color_spaces) ordered.push_back(&space);
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    return std::tie(a->family, a->name) < std::tie(b->family, b->name);
  });
  // A search of nothing but white space trims to empty and lets every space through.
  const QString search = QString::fromStdString(s.page.color_space_search).trimmed().toLower();
  ChoiceList options;
  const auto label = [](const ColorSpaceInfo& c) {
    return fmt::format("{} · {}{}", c.family, c.name, c.isData ? " · Data" : "");
  };
  for (const auto* space : ordered) {
    // Family and name are joined by a plain space, so "aces acescg" finds family "ACES" with name
    // "ACEScg". The label's dot and Data suffix are not searched.
    const QString haystack = QString::fromStdString(space->family + " " + space->name).toLower();
    if (search.isEmpty() || haystack.contains(search))
      options.emplace_back(space->name, label(*space));
  }
  // A chosen space the search hides stays the selection, without being
  // offered: it is shown by its label as the list's placeholder.
  const auto sync_list = [&](PickList* list, const std::string& chosen) {
    // An index into the filtered options, not into the full ordered list.
    std::optional<std::size_t> selected;
    std::string hidden;
    for (std::size_t i = 0; i < options.size(); ++i)
      if (options[i].first == chosen) {
        selected = i;
        break;
      }
    // A chosen name that is missing from the full list as well leaves the placeholder empty, which
    // also clears one set by an earlier sync.
    if (!selected)
      for (const auto* space : ordered)
        if (space->name == chosen) {
          hidden = label(*space);
          break;
        }
    list->set_placeholder(hidden);
    list->sync_options(options, selected);
  };
  sync_list(input_space_, s.page.input_space);
  sync_list(output_space_, s.page.output_space);
  // Purpose 0 is the table's first entry, "자동 추천"; the note needs both conditions.
  const bool note = s.page.operation == 4 && s.page.color_purpose == 0;
  sync_visible(aces_note_, note);
  if (note)
    aces_note_->set_text(ui_text(
        s, "입력 영상은 Rec.709로 가정합니다. 다른 카메라 Log 소스는 입력 색공간을 확인해주세요."));
  sync_visible(ocio_error_, s.ocio_error.has_value());
  if (s.ocio_error) ocio_error_->set_text(*s.ocio_error);
}

}  // namespace vlmr
