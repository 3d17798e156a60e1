/*
 * Shows one video link as a page: the link, its picture and an edit timeline on the left, and a
 * settings panel with the start button on the right. State flows one way, from ReferencePage::sync
 * into the widgets, then into the edit panel in range mode and last into ReferencePanel::sync.
 * User actions go the other way as messages through the sender. Page and panel work out with the
 * same helpers whether input is allowed and whether the edit preparation fits the current link, so
 * the two halves agree within a pass.
 */
#include "desktop/reference_page.h"

#include <fmt/format.h>

#include <QFont>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <tuple>

#include "app/job_start.h"
#include "app/studio/view_text.h"
#include "app/view_facts.h"
#include "app/workspace_views/output_summary.h"
#include "desktop/edit_panel.h"
#include "desktop/view_helpers.h"
#include "desktop/view_parts.h"
#include "desktop/workflow_settings.h"
#include "foundation/text.h"
#include "foundation/translate.h"
#include "media/scene_export.h"
#include "reference/reference_url.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

using K = MessageKind;
using ChoiceList = std::vector<std::pair<std::string, std::string>>;

// The order is that of the section numbers: the same index picks the tab, its label and its
// section widget.
constexpr std::string_view kSectionLabels[] = {"출력", "씬 분할", "상세"};
// The first text is the key, compared with the stored quality and sent back on a pick; the second
// is the label, translated when shown.
constexpr std::pair<std::string_view, std::string_view> kQualities[] = {
    {"best", "MP4 영상+음악"},
    {"bestvideo", "영상만 (MP4)"},
    {"bestaudio", "음악만 (MP3)"},
    {"1080", "1080"},
    {"720", "720"},
    {"480", "480"},
    {"360", "360"}};
constexpr std::pair<std::string_view, std::string_view> kSceneModes[] = {
    {"selected_range", "현재 수동 구간"},
    {"current_scene", "현재 감지 컷"},
    {"all_scenes", "모든 감지 컷"},
    {"checked_scenes", "선택한 컷"}};

QFont text_font(int size) {
  QFont font("Pretendard");
  font.setPixelSize(size);
  return font;
}

// At most `limit` characters: a longer text keeps `limit` - 1 and "…".
std::string shortened(std::string_view text, std::size_t limit) {
  // Counts code points, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx). "컷a" is four
  // bytes long but counts as 2.
  std::size_t count = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count <= limit ? std::string(text) : ellipsize(text, limit - 1);
}

// Input is open only while no job and no probe runs and the media tools have been found; any other
// alternative held by media_tools keeps it closed.
bool interactive_state(const DesktopState& s) {
  return !s.job_running && !s.page.probe_running &&
         std::holds_alternative<MediaTools>(s.media_tools);
}

// The link's edit preparation is of the current link, byte for byte, and
// its media are probed.
bool edit_ready_state(const DesktopState& s) {
  // The optional is tested before it is read. Since the whole link text is compared, any change
  // that alters reference_link's result ends the ready state, even with the old probe still in
  // place.
  return s.page.edit_mode && s.page.reference_edit_url &&
         *s.page.reference_edit_url == reference_link(s.page.reference_url) &&
         s.page.media_probe.has_value();
}

// The open tab takes part in this: moving to section 1 in edit mode turns the start button into
// the batch export, and leaving it turns it back.
bool scene_export_state(const DesktopState& s) {
  return s.page.edit_mode && s.reference_section == 1;
}

std::size_t scene_count(const DesktopState& s) {
  if (!s.page.media_probe) return 0;
  // The selection is parsed against the probed duration. A selection that does not parse counts as
  // zero scenes, which keeps the batch export from starting.
  auto ranges = parse_scene_selection(scene_selection_json(s), s.page.media_probe->duration);
  return ranges ? ranges->size() : 0;
}

// The button is made with no text; the sync methods set the label in the current language. It
// sends through its own copy of the sender.
StudioButton* add_button(QWidget* parent, QBoxLayout* layout, int size, Sender send,
                         std::function<Message()> message, const char* name) {
  auto* button = new StudioButton(parent, "", size, kStandardButton, kPad5x10);
  button->setObjectName(name);
  button->on_press(std::move(send), std::move(message));
  layout->addWidget(button);
  return button;
}

// The last normal component of a path as text, or empty.
std::string last_name(const fs::path& path) {
  fs::path name;
  // Walking all parts gets past a trailing slash: "/a/b/" ends with an empty part and still gives
  // "b". A path made only of the root gives an empty name.
  for (const auto& part : path)
    if (!part.empty() && part != "." && part != ".." && part != "/") name = part;
  // A path ending in ".." names some other folder than the last part kept, so it gets no name:
  // "/a/b/.." gives an empty text, not "b".
  if (name.empty() || path.filename() == "..") return "";
  return utf8_lossy(name.native());
}

}  // namespace

// A missing, non-finite, zero or negative length is written as 00:00:00.000.
std::string reference_duration_text(std::optional<double> seconds) {
  std::uint64_t ms = 0;
  if (seconds && std::isfinite(*seconds) && *seconds > 0) {
    // Rounding to whole milliseconds comes first, so the fields carry correctly: 3661.5 s becomes
    // 3661500 ms and prints as 01:01:01.500, while 59.9996 s prints as 00:01:00.000.
    const double scaled = std::round(*seconds * 1000.0);
    // Converting a double too large for the integer type is undefined, so such values are capped
    // first. The literal is rounded to 2^64 as a double, hence >= and not >.
    ms = scaled >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(scaled);
  }
  // Hours are not wrapped at 24 and take more than two digits when they need them.
  return fmt::format("{:02}:{:02}:{:02}.{:03}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                     ms % 1000);
}

// --- the panel

ReferencePanel::ReferencePanel(QWidget* parent, RootView& root, Sender& sender)
    : QWidget(parent), sender_(sender) {
  setObjectName("reference-panel");
  // The width is fixed, so the page's main column takes up every change of the window's width.
  setFixedWidth(300);
  auto* l = column(this, 14, 18);
  heading_ = new TextView(this, 17);
  heading_->setObjectName("reference-heading");
  l->addWidget(heading_);
  auto* tabs = new QHBoxLayout();
  tabs->setSpacing(5);
  Sender send = forward_sender(sender);
  for (std::uint8_t i = 0; i < 3; ++i) {
    auto* button = new StudioButton(this, kSectionTab, kPad5x9);
    button->setObjectName(QStringLiteral("reference-section-%1").arg(i));
    auto* content = new QWidget(button);
    // The label and underline lie on top of the button; letting the mouse through them makes a
    // click anywhere on the tab reach the button itself.
    content->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    auto* c = column(content, 6);
    tab_labels_[i] = new TextView(content, 12);
    tab_underlines_[i] = styled_frame(content, "segment_indicator");
    tab_underlines_[i]->setFixedHeight(2);
    c->addWidget(tab_labels_[i]);
    c->addWidget(tab_underlines_[i]);
    button->content()->addWidget(content);
    // The lambda takes i by value, since it runs long after the loop has ended.
    button->on_press(send, [i] { return message_number(K::SelectReferenceSection, i); });
    tabs_[i] = button;
    tabs->addWidget(button);
  }
  tabs->addStretch(1);
  l->addLayout(tabs);

  scroll_ = new QScrollArea(this);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setFocusPolicy(Qt::NoFocus);
  root.register_widget("reference-settings", scroll_, false);
  auto* holder = new QWidget(scroll_->viewport());
  auto* h = column(holder, 0);
  const char* names[] = {"reference-output", "reference-scenes", "reference-detail"};
  for (std::size_t i = 0; i < 3; ++i) {
    sections_[i] = new QWidget(holder);
    sections_[i]->setObjectName(names[i]);
    // All three start hidden; the first sync shows the one that is current.
    sections_[i]->hide();
    h->addWidget(sections_[i]);
  }
  h->addStretch(1);
  // The build methods use the section widgets as parents, so they can run only after the loop
  // above has made them.
  build_output(column(sections_[0], 12));
  build_scenes(column(sections_[1], 12));
  build_detail(column(sections_[2], 12));
  // QScrollArea needs the holder's layout in place by now, and takes ownership of the holder.
  scroll_->setWidget(holder);
  l->addWidget(scroll_, 1);
  // The actions go into the panel's own column, below the scroll area, so the start button stays
  // in view however far the settings are scrolled.
  build_actions(l);
}

// Two boxes share this section, the download quality and the encoding settings; sync_output shows
// one of them according to the edit mode.
void ReferencePanel::build_output(QVBoxLayout* l) {
  QWidget* owner = sections_[0];
  Sender send = forward_sender(sender_);
  download_box_ = new QWidget(owner);
  auto* d = column(download_box_, 12);
  quality_title_ = add_text(download_box_, d, 12);
  quality_ = new PickList(download_box_, 13);
  quality_->setObjectName("download-quality");
  quality_->on_pick(
      send, [](const std::string& key) { return message_text(K::DownloadQualityChanged, key); });
  d->addWidget(quality_);
  l->addWidget(download_box_);

  format_box_ = new QWidget(owner);
  auto* f = column(format_box_, 12);
  format_title_ = add_text(format_box_, f, 12);
  codec_ = new PickList(format_box_, 13);
  codec_->setObjectName("reference-codec");
  codec_->on_pick(send, [](const std::string& key) {
    // The keys are the decimal codec numbers written by sync_output; std::stoi would throw on
    // anything else.
    return message_number(K::SetOutputFormat, std::stoi(key));
  });
  f->addWidget(codec_);
  std::tie(width_, height_) =
      field_pair(format_box_, f, send, K::WidthTextChanged, K::HeightTextChanged);
  gif_ = new GifOptionsView(format_box_, sender_);
  f->addWidget(gif_);
  prores_title_ = add_text(format_box_, f, 12);
  prores_ = new SliderRow(format_box_, sender_, K::SetProResProfile, 5, false);
  f->addWidget(prores_);
  crf_ = new SliderRow(format_box_, sender_, K::SetCrf, 51, true);
  f->addWidget(crf_);
  l->addWidget(format_box_);
}

void ReferencePanel::build_scenes(QVBoxLayout* l) {
  QWidget* owner = sections_[1];
  Sender send = forward_sender(sender_);
  scenes_title_ = add_text(owner, l, 15);
  scenes_hint_ = add_text(owner, l, 12);
  std::tie(threshold_, min_length_) =
      field_pair(owner, l, send, K::ThresholdTextChanged, K::MinSceneLengthTextChanged);
  detect_ = add_button(
      owner, l, 13, send, [] { return Message(K::DetectScenes); }, "detect-scenes");
  auto* edits = new QHBoxLayout();
  edits->setSpacing(6);
  split_ = add_button(
      owner, edits, 12, send, [] { return Message(K::SplitSceneAtPlayhead); }, "split-scene");
  merge_ = add_button(
      owner, edits, 12, send, [] { return Message(K::MergeScene); }, "merge-scene");
  edits->addStretch(1);
  l->addLayout(edits);
  batch_title_ = add_text(owner, l, 12);
  scene_mode_ = new PickList(owner, 13);
  scene_mode_->setObjectName("scene-mode");
  scene_mode_->on_pick(
      send, [](const std::string& key) { return message_text(K::SceneSelectionModeChanged, key); });
  l->addWidget(scene_mode_);
  scene_format_ = new PickList(owner, 13);
  scene_format_->setObjectName("scene-format");
  scene_format_->on_pick(send, [](const std::string& key) {
    // The choice is kept as a flag, so only the exact key "GIF" turns it on. The keys are fixed
    // texts and are not translated.
    return message_flag(K::SetSceneExportGif, key == "GIF");
  });
  l->addWidget(scene_format_);
  scene_gif_ = new GifOptionsView(owner, sender_);
  l->addWidget(scene_gif_);
  // This list starts empty. sync_scenes adds and removes the check boxes as the number of scenes
  // changes.
  scene_list_ = new QVBoxLayout();
  scene_list_->setSpacing(6);
  l->addLayout(scene_list_);
}

void ReferencePanel::build_detail(QVBoxLayout* l) {
  QWidget* owner = sections_[2];
  Sender send = forward_sender(sender_);
  resolution_title_ = add_text(owner, l, 12);
  resolution_ = new PickList(owner, 12);
  resolution_->setObjectName("reference-resolution");
  resolution_->on_pick(
      send, [](const std::string& key) { return message_text(K::ResolutionPresetChosen, key); });
  l->addWidget(resolution_);
  std::tie(fps_, first_) = field_pair(owner, l, send, K::FpsTextChanged, K::StartFrameTextChanged);
  timecode_ = studio_checkbox(owner, 13, send, K::SetBurnTimecode);
  frame_number_ = studio_checkbox(owner, 13, send, K::SetBurnFrameNumber);
  l->addWidget(timecode_);
  l->addWidget(frame_number_);
  auto* buttons = new QVBoxLayout();
  buttons->setSpacing(8);
  save_file_ = add_button(
      owner, buttons, 12, send, [] { return Message(K::ChooseSaveLocation); }, "choose-save-file");
  auto_save_ = add_button(
      owner, buttons, 12, send, [] { return Message(K::ClearSaveLocation); }, "clear-save-file");
  l->addLayout(buttons);
}

void ReferencePanel::build_actions(QVBoxLayout* outer) {
  Sender send = forward_sender(sender_);
  auto* box = new QWidget(this);
  auto* l = column(box, 10);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  save_to_ = add_button(
      box, buttons, 12, send, [] { return Message(K::ChooseDefaultOutputDir); },
      "choose-output-dir");
  default_dir_ = add_button(
      box, buttons, 12, send, [] { return Message(K::ClearDefaultOutputDir); }, "clear-output-dir");
  buttons->addStretch(1);
  l->addLayout(buttons);
  location_ = new TextView(box, 11, false, TextView::Tone::Muted);
  location_->setObjectName("output-location");
  location_->set_fill_width(true);
  location_->setFixedHeight(16);
  l->addWidget(location_);
  start_ = new StudioButton(box, kPrimaryButton, kPad12);
  start_->setObjectName("start");
  start_->setFixedHeight(44);
  start_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  start_label_ = new TextView(start_, 14, true, TextView::Tone::Custom);
  start_label_->setObjectName("start-label");
  start_->content()->addStretch(1);
  start_->content()->addWidget(start_label_, 0, Qt::AlignVCenter);
  start_->content()->addStretch(1);
  // The message is read at the time of the press, not when the button is bound. sync_actions sets
  // it together with the label, so one button serves download, clip export and scene export.
  start_->on_press(send, [this] { return Message(start_message_); });
  l->addWidget(start_);
  // Slots of fixed height hold the progress, status and result rows. Their contents come and go
  // with a job, and without the slots the controls around them would move each time.
  auto* progress_slot = new QWidget(box);
  progress_slot->setFixedHeight(28);
  auto* p = row(progress_slot, 8);
  progress_box_ = new QWidget(progress_slot);
  auto* pb = column(progress_box_, 0);
  progress_ = new ProgressRowView(progress_box_);
  pb->addWidget(progress_, 0, Qt::AlignVCenter);
  p->addWidget(progress_box_, 1);
  cancel_ = add_button(
      progress_slot, p, 12, send, [] { return Message(K::Cancel); }, "cancel");
  l->addWidget(progress_slot);
  cache_status_ = new TextView(box, 11, false, TextView::Tone::Muted, TextView::Wrap::Word);
  cache_status_->setObjectName("source-cache-status");
  l->addWidget(cache_status_);
  auto* status_slot = new QWidget(box);
  status_slot->setFixedHeight(16);
  auto* st = row(status_slot, 0);
  status_ = new TextView(status_slot, 11);
  status_->setObjectName("status-line");
  status_->set_fill_width(true);
  status_->set_elide(true);
  st->addWidget(status_);
  l->addWidget(status_slot);
  auto* result_slot = new QWidget(box);
  result_slot->setFixedHeight(28);
  auto* r = row(result_slot, 0);
  open_folder_ = add_button(
      result_slot, r, 12, send, [] { return Message(K::OpenOutputFolder); }, "open-output-folder");
  r->addStretch(1);
  l->addWidget(result_slot);
  outer->addWidget(padded_section(box, this));
}

void ReferencePanel::sync(const DesktopState& s) {
  const bool interactive = interactive_state(s);
  const bool edit_ready = edit_ready_state(s);
  heading_->set_text(ui_text(s, "레퍼런스 출력"));
  // The widget arrays hold three entries, so a section number above 2 falls back to the detail
  // section.
  const std::uint8_t current = s.reference_section < 3 ? s.reference_section : 2;
  for (std::size_t i = 0; i < 3; ++i) {
    const bool selected = i == s.reference_section;
    tab_labels_[i]->set_text(ui_text(s, kSectionLabels[i]));
    tab_labels_[i]->set_medium(selected);
    tab_labels_[i]->set_tone(selected ? TextView::Tone::Text : TextView::Tone::Muted);
    sync_role(tab_underlines_[i], selected ? "segment_indicator_selected" : "segment_indicator");
    sync_visible(sections_[i], i == current);
  }
  // Only the section on show is refreshed. The others may hold old values, which does no harm
  // because the pass that shows a section also syncs it.
  if (current == 0)
    sync_output(s, interactive);
  else if (current == 1)
    sync_scenes(s, interactive, edit_ready);
  else
    sync_detail(s, interactive, edit_ready);
  // The actions are visible under every section, so they are refreshed on each pass.
  sync_actions(s, edit_ready);
}

void ReferencePanel::sync_output(const DesktopState& s, bool interactive) {
  sync_visible(download_box_, !s.page.edit_mode);
  sync_visible(format_box_, s.page.edit_mode);
  if (!s.page.edit_mode) {
    quality_title_->set_text(ui_text(s, "다운로드 품질"));
    ChoiceList options;
    std::optional<std::size_t> selected;
    // A stored quality that is not in the table leaves the list without a selection.
    for (const auto& [key, label] : kQualities) {
      if (key == s.page.download_quality) selected = options.size();
      options.emplace_back(std::string(key), ui_text(s, label));
    }
    quality_->sync_options(options, selected);
    // The encoding controls below are hidden in download mode, so they are left alone until edit
    // mode shows them.
    return;
  }
  format_title_->set_text(ui_text(s, "출력 영상 포맷"));
  ChoiceList codecs;
  for (std::uint8_t i = 0; i < 5; ++i)
    codecs.emplace_back(std::to_string(i), std::string(codec_label(i)));
  // Codecs are listed in number order, which lets the stored number serve as the position; 5 or
  // more selects nothing.
  codec_->sync_options(codecs,
                       s.page.codec < 5 ? std::optional<std::size_t>(s.page.codec) : std::nullopt);
  width_->sync(s.language, "너비 (원본)", s.page.width_text, interactive);
  height_->sync(s.language, "높이 (자동)", s.page.height_text, interactive);
  // Exactly one group shows: GIF options for codec 4, the ProRes profile for 2 and 3, the CRF
  // slider for the rest.
  const bool gif = s.page.codec == 4;
  const bool prores = s.page.codec == 2 || s.page.codec == 3;
  sync_visible(gif_, gif);
  sync_visible(prores_title_, prores);
  sync_visible(prores_, prores);
  sync_visible(crf_, !gif && !prores);
  if (gif) gif_->sync(s, interactive);
  if (prores) {
    prores_title_->set_text("ProRes Profile");
    prores_->sync(s.language, "", s.page.prores_profile);
  } else if (!gif) {
    crf_->sync(s.language, "CRF", s.page.crf);
  }
}

void ReferencePanel::sync_scenes(const DesktopState& s, bool interactive, bool edit_ready) {
  scenes_title_->set_text(ui_text(s, "레퍼런스 씬 분할"));
  sync_visible(scenes_hint_, !edit_ready);
  if (!edit_ready)
    scenes_hint_->set_text(ui_text(s, "프리뷰를 준비하면 구간을 편집할 수 있습니다."));
  threshold_->sync(s.language, "감도", s.page.threshold_text, interactive);
  min_length_->sync(s.language, "최소 길이(초)", s.page.min_scene_text, interactive);
  detect_->label()->set_text(ui_text(s, "씬 분석"));
  split_->label()->set_text(ui_text(s, "현재 위치 분할"));
  merge_->label()->set_text(ui_text(s, "인접 씬 병합"));
  sync_enabled(detect_, interactive && edit_ready);
  sync_enabled(split_, interactive && edit_ready);
  // A merge joins neighbours, so it needs at least two scenes and one of them selected.
  sync_enabled(merge_,
               interactive && s.page.scenes.size() >= 2 && s.page.selected_scene.has_value());
  batch_title_->set_text(ui_text(s, "배치 내보내기"));
  ChoiceList modes;
  std::optional<std::size_t> selected;
  for (const auto& [key, label] : kSceneModes) {
    if (key == s.page.scene_mode) selected = modes.size();
    modes.emplace_back(std::string(key), ui_text(s, label));
  }
  scene_mode_->sync_options(modes, selected);
  // The position follows the flag: 0 is MP4 and 1 is GIF.
  scene_format_->sync_options({{"MP4", "MP4"}, {"GIF", "GIF"}}, s.page.export_scenes_gif ? 1 : 0);
  sync_visible(scene_gif_, s.page.export_scenes_gif);
  if (s.page.export_scenes_gif) scene_gif_->sync(s, interactive);

  // Check boxes exist only in the checked_scenes mode. In the other modes the count wanted is zero
  // and the loop below removes them all.
  const std::size_t shown = s.page.scene_mode == "checked_scenes" ? s.page.scenes.size() : 0;
  // Boxes are removed from the back because each one carries its index in its name and its
  // handler. Going from five to three drops 4 and then 3, and boxes 0 to 2 stay correct.
  while (scene_boxes_.size() > shown) {
    QCheckBox* box = scene_boxes_.back();
    scene_boxes_.pop_back();
    scene_list_->removeWidget(box);
    box->hide();
    // The delete waits for the event loop, so a box whose own signal led to this pass is not
    // destroyed while that signal is still being handled.
    box->deleteLater();
    count_widget_write();
  }
  while (scene_boxes_.size() < shown) {
    // The new box takes the next free index, which is also the scene it stands for, and the
    // handler keeps it by value. This holds as long as boxes are only added and removed at the
    // end.
    const std::size_t index = scene_boxes_.size();
    auto* box = new QCheckBox(sections_[1]);
    box->setObjectName(QStringLiteral("scene-check-%1").arg(index));
    box->setFont(text_font(12));
    box->setFocusPolicy(Qt::TabFocus);
    QObject::connect(box, &QCheckBox::toggled, box, [this, index](bool checked) {
      if (sender_) sender_(Message(K::ToggleSceneChecked, IndexFlag{index, checked}));
    });
    scene_list_->addWidget(box);
    scene_boxes_.push_back(box);
    count_widget_write();
  }
  const std::string cut = ui_text(s, "컷");
  // Old boxes get new text too, since a split or merge can change the times behind an index. Scene
  // 0 from 1.5 to 3.25 is labelled with number 1 and "1.50–3.25".
  for (std::size_t i = 0; i < shown; ++i)
    sync_checkbox(scene_boxes_[i], s.language,
                  fmt::format("{} {} · {:.2f}–{:.2f}", cut, i + 1, s.page.scenes[i].start,
                              s.page.scenes[i].end),
                  s.page.checked_scenes.count(i) > 0);
}

void ReferencePanel::sync_detail(const DesktopState& s, bool interactive, bool edit_ready) {
  resolution_title_->set_text(ui_text(s, "해상도 변경"));
  ChoiceList sizes;
  std::optional<std::size_t> selected;
  const std::string_view key =
      resolution_key(s.page.custom_size, s.page.width_text, s.page.height_text);
  for (const auto& choice : resolution_options(s.language)) {
    if (choice.key == key) selected = sizes.size();
    sizes.emplace_back(std::string(choice.key), choice.label);
  }
  resolution_->sync_options(sizes, selected);
  fps_->sync(s.language, "타임코드 FPS", s.page.fps_text, interactive);
  first_->sync(s.language, "시작 프레임", s.page.start_frame_text, interactive);
  sync_checkbox(timecode_, s.language, "타임코드", s.page.burn_timecode);
  sync_checkbox(frame_number_, s.language, "프레임 번호", s.page.burn_frame_number);
  save_file_->label()->set_text(ui_text(s, "결과 파일 저장 위치"));
  auto_save_->label()->set_text(ui_text(s, "자동 저장"));
  sync_enabled(save_file_, interactive && edit_ready);
  // Going back to automatic saving makes sense only when a location was chosen by hand, so the
  // button is off otherwise.
  sync_enabled(auto_save_, interactive && s.page.custom_save_location);
}

void ReferencePanel::sync_actions(const DesktopState& s, bool edit_ready) {
  (void)edit_ready;
  const bool scene_export = scene_export_state(s);
  // The file system is asked once per pass.
  const auto parent = resolve_output_parent(s);
  // True when the save location is set and something exists there. The start gate, the finished
  // status and the folder button all use this one answer, so they cannot disagree within a pass.
  const bool result = s.page.save_location && path_exists(*s.page.save_location);
  save_to_->label()->set_text(ui_text(s, "저장 위치"));
  default_dir_->label()->set_text(ui_text(s, "기본값"));
  // Choosing the folder needs neither media tools nor a prepared link, so only a running job
  // blocks it.
  sync_enabled(save_to_, !s.job_running);
  sync_enabled(default_dir_, !s.job_running && s.default_output_dir.has_value());

  std::string name;
  // A file chosen by hand shows its own name, such as a.mp4. Scene export shows the folder's name
  // instead, even when such a file is set, and with no folder the text is empty.
  if (s.page.save_location && s.page.custom_save_location && !scene_export)
    name = last_name(*s.page.save_location);
  else if (parent)
    name = last_name(*parent);
  location_->set_text(shortened(name, 32));

  const std::size_t scenes = scene_count(s);
  bool can_start = can_start_job(start_gate_facts(s, parent, result));
  std::string label;
  if (s.job_running) {
    label = ui_text(s, "실행 중…");
  } else if (scene_export) {
    // The format text is a translation known only at run time, hence fmt::runtime. Every
    // translation must fit the single argument; asking for more makes fmt throw.
    label = fmt::format(fmt::runtime(ui_text(s, "씬 일괄 내보내기 · {}개")), scenes);
  } else {
    label = ui_text(s, s.page.edit_mode ? "선택 구간 내보내기" : "다운로드");
  }
  if (scene_export) {
    start_message_ = K::ExportScenes;
    // The general gate does not settle this alone: a batch export also needs at least one scene in
    // the selection.
    can_start = can_start && scenes > 0;
  } else {
    start_message_ = s.page.edit_mode ? K::ExportReferenceClip : K::StartDownload;
  }
  start_label_->set_text(label);
  sync_enabled(start_, can_start);
  // The label has a custom tone, so its colour is set here to follow the enabled state; otherwise
  // a disabled button would keep the bright text.
  start_label_->set_colour(can_start ? view_palette().on_accent : view_palette().muted);

  sync_visible(progress_box_, s.job_running);
  sync_visible(cancel_, s.job_running);
  // Taken once, so the progress row and the status line show the same elapsed time.
  const auto elapsed = job_elapsed(s, Clock::now());
  if (s.job_running) {
    progress_->sync(progress_row(s.stage_fraction, elapsed));
    cancel_->label()->set_text(ui_text(s, "취소"));
  }
  const std::string& cache_text = s.source_range_cache->status_text;
  // This line has no fixed slot and is hidden when there is no text, giving its height back to the
  // settings above.
  sync_visible(cache_status_, !cache_text.empty());
  if (!cache_text.empty()) cache_status_->set_text(ui_text(s, cache_text));
  std::string status;
  // A running job comes first, so a result left by an earlier one cannot show as finished. The
  // finished text needs both an existing result and full progress; anything else shows the stored
  // status line.
  if (s.job_running)
    status = job_status_label(s.job_label, s.job_cancel.is_set(), elapsed, s.language);
  else if (result && s.page.job_progress >= 1.0f)
    status = ui_text(s, "작업 완료");
  else
    status = ui_text(s, s.page.status_line);
  status_->set_text(status);
  sync_visible(open_folder_, result);
  if (result) open_folder_->label()->set_text(ui_text(s, "결과 폴더 열기"));
}

// --- the page

ReferencePage::ReferencePage(QWidget* parent, RootView& root) : PageView(parent) {
  auto* outer = row(this, 0);
  auto* main = new QWidget(this);
  main_ = main;
  main->setObjectName("reference-main");
  auto* l = column(main, 12, kPageAreaPadding);
  // Only the main column has a stretch factor, so it gets all the width left over by the divider
  // and the panel.
  outer->addWidget(main, 1);
  outer->addWidget(divider(this, Qt::Vertical));
  panel_ = new ReferencePanel(this, root, sender_);
  outer->addWidget(panel_);
  // The sender is looked up at each press through this, so it may be set after the page is built.
  // Until then a message is dropped.
  const auto send = [this](Message m) {
    if (sender_) sender_(std::move(m));
  };

  // Head: title and mode buttons, the link row, the hint, the prepare row.
  auto* head = new QVBoxLayout();
  head->setSpacing(10);
  auto* title_row = new QHBoxLayout();
  title_row->setSpacing(8);
  title_ = new TextView(main, 20, true);
  title_->setObjectName("reference-title");
  title_row->addWidget(title_, 0, Qt::AlignVCenter);
  title_row->addStretch(1);
  whole_ = new StudioButton(main, "", 13, kSelectedSegment, kPad5x10);
  whole_->setObjectName("whole-video");
  whole_->on_press(send, [] { return message_flag(K::SetEditMode, false); });
  range_ = new StudioButton(main, "", 13, kStandardButton, kPad5x10);
  range_->setObjectName("range-mode");
  range_->on_press(send, [] { return message_flag(K::SetEditMode, true); });
  title_row->addWidget(whole_, 0, Qt::AlignVCenter);
  title_row->addWidget(range_, 0, Qt::AlignVCenter);
  head->addLayout(title_row);

  auto* link_row = new QHBoxLayout();
  link_row->setSpacing(8);
  link_ = new QLineEdit(main);
  link_->setObjectName("reference-link");
  link_->setFont(text_font(13));
  link_->setTextMargins(9, 9, 9, 9);
  root.register_widget("reference-link", link_, true);
  // textEdited fires for typing but not for setText, so text written into the field by a sync does
  // not come back as an edit.
  QObject::connect(link_, &QLineEdit::textEdited, this, [send](const QString& text) {
    send(message_text(K::ReferenceUrlChanged, text.toStdString()));
  });
  // Return in the link field does the same as the refresh button.
  QObject::connect(link_, &QLineEdit::returnPressed, this,
                   [send] { send(Message(K::RetryReferencePreview)); });
  link_row->addWidget(link_, 1, Qt::AlignVCenter);
  refresh_ = new StudioButton(main, "", 12, kStandardButton, kPad5x10);
  refresh_->setObjectName("reference-refresh");
  refresh_->on_press(send, [] { return Message(K::RetryReferencePreview); });
  link_row->addWidget(refresh_, 0, Qt::AlignVCenter);
  head->addLayout(link_row);
  hint_ = new TextView(main, 11, false, TextView::Tone::Muted, TextView::Wrap::Word);
  head->addWidget(hint_);

  prepare_row_ = new QWidget(main);
  prepare_row_->setObjectName("prepare-row");
  auto* p = row(prepare_row_, 10);
  prepare_ = new StudioButton(prepare_row_, "", 12, kStandardButton, kPad5x10);
  prepare_->setObjectName("prepare-edit");
  prepare_->on_press(send, [] { return Message(K::PrepareReferenceEdit); });
  p->addWidget(prepare_, 0, Qt::AlignVCenter);
  prepare_hint_ = new TextView(prepare_row_, 11, false, TextView::Tone::Muted);
  prepare_hint_->set_fill_width(true);
  p->addWidget(prepare_hint_, 1, Qt::AlignVCenter);
  head->addWidget(prepare_row_);
  l->addLayout(head);

  // The picture frame and the facts under it.
  auto* thumb = new QVBoxLayout();
  thumb->setSpacing(6);
  QFrame* frame = styled_frame(main, "video");
  frame->setObjectName("reference-frame");
  frame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  auto* f = column(frame, 0);
  // The picture and the text share the frame, and sync shows exactly one of them.
  picture_ = new PictureView(frame);
  f->addWidget(picture_, 1);
  frame_text_ = new TextView(frame, 14, false, TextView::Tone::Muted);
  frame_text_->setObjectName("frame-text");
  f->addWidget(frame_text_, 1, Qt::AlignCenter);
  thumb->addWidget(frame, 1);
  auto* facts = new QWidget(main);
  // The height is fixed so that the picture above keeps its size when the title and length arrive.
  facts->setFixedHeight(34);
  auto* fr = row(facts, 10);
  facts_title_ = new TextView(facts, 13);
  facts_title_->setObjectName("reference-facts-title");
  facts_length_ = new TextView(facts, 11, false, TextView::Tone::Muted);
  facts_length_->setObjectName("reference-facts-length");
  fr->addWidget(facts_title_, 0, Qt::AlignVCenter);
  fr->addWidget(facts_length_, 0, Qt::AlignVCenter);
  fr->addStretch(1);
  thumb->addWidget(facts);
  // A long notice scrolls inside 38 pixels instead of pushing the picture up. Only its appearing
  // and disappearing changes the layout.
  notice_area_ = new QScrollArea(main);
  notice_area_->setFixedHeight(38);
  notice_area_->setWidgetResizable(true);
  notice_area_->setFrameShape(QFrame::NoFrame);
  notice_area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  notice_area_->setFocusPolicy(Qt::NoFocus);
  notice_ = new TextView(notice_area_, 12, false, TextView::Tone::Text, TextView::Wrap::Word);
  notice_->setObjectName("reference-notice");
  notice_area_->setWidget(notice_);
  thumb->addWidget(notice_area_);
  l->addLayout(thumb, 1);

  // The edit timeline of range mode.
  timeline_slot_ = new QWidget(main);
  timeline_slot_->setObjectName("timeline-slot");
  edit_panel_ = new EditPanel(timeline_slot_, root, send);
  column(timeline_slot_, 0)->addWidget(edit_panel_);
  l->addWidget(timeline_slot_);
}

void ReferencePage::resizeEvent(QResizeEvent* event) {
  // The base class handles the event before the sync below measures the main column.
  PageView::resizeEvent(event);
  // The edit panel is given its size as numbers, so a resize has to run the sync again. Before the
  // first sync there is no state to use, and a hidden page is skipped.
  if (state_ && isVisible()) sync(*state_);
}

void ReferencePage::sync(const DesktopState& s) {
  // Only the address is kept, for resizeEvent. The state passed in must therefore outlive the
  // page's use of it, and must not be a temporary.
  state_ = &s;
  const ReferencePreviewState& preview = *s.page.reference_preview;
  const bool interactive = interactive_state(s);
  const bool link_valid = normalize_reference_url(reference_link(s.page.reference_url)).ok();
  const bool edit_ready = edit_ready_state(s);
  const bool loading = preview.debounce_until.has_value() || preview.info_loading;
  // Idle is stricter than not loading, as it also waits for the thumbnail. Refresh needs idle,
  // while preparing an edit can go ahead with the thumbnail still on its way.
  const bool preview_idle =
      !preview.debounce_until && !preview.info_loading && !preview.thumbnail_loading;

  title_->set_text(ui_text(s, "레퍼런스"));
  whole_->label()->set_text(ui_text(s, "전체 영상"));
  range_->label()->set_text(ui_text(s, "구간 추출"));
  // The two mode buttons act as one switch: the active mode gets the selected role and the other
  // the standard one.
  sync_role(whole_, s.page.edit_mode ? kStandardButton : kSelectedSegment);
  sync_role(range_, s.page.edit_mode ? kSelectedSegment : kStandardButton);
  sync_enabled(whole_, interactive);
  sync_enabled(range_, interactive);
  const QString placeholder =
      QString::fromStdString(ui_text(s, "영상 링크 · YouTube, X, Instagram, Vimeo 등"));
  // The placeholder changes only with the language, so it is compared first and most passes write
  // nothing.
  if (link_->placeholderText() != placeholder) {
    link_->setPlaceholderText(placeholder);
    count_widget_write();
  }
  sync_line(link_, s.page.reference_url, interactive);
  refresh_->label()->set_text(ui_text(s, "정보 다시 읽기"));
  sync_enabled(refresh_, link_valid && interactive && preview_idle);
  hint_->set_text(
      ui_text(s, "지원 사이트의 공개 영상 · 여러 영상 게시물은 기본적으로 첫 번째 영상 사용"));

  sync_visible(prepare_row_, s.page.edit_mode);
  if (s.page.edit_mode) {
    // Loading is tested before ready, so a link being read again shows the checking text even when
    // its edit was already prepared.
    prepare_->label()->set_text(ui_text(s, loading      ? "영상 정보 확인 중…"
                                           : edit_ready ? "프리뷰 다시 준비"
                                                        : "프리뷰·구간 편집 준비"));
    sync_enabled(prepare_, link_valid && interactive && !loading);
    // The failure belongs to the link it happened on. Once the link differs from the failed one,
    // the hint returns to the plain invitation, and during a new job it is held back.
    const bool failed = !edit_ready && !s.job_running && s.page.reference_edit_failed_url &&
                        *s.page.reference_edit_failed_url == reference_link(s.page.reference_url);
    prepare_hint_->set_text(ui_text(s, edit_ready ? "타임라인에서 IN/OUT을 선택하세요."
                                       : failed ? "프리뷰를 준비하지 못했습니다. 다시 시도해주세요."
                                                : "프리뷰를 준비하면 구간을 편집할 수 있습니다."));
  }

  // The link thumbnail becomes a handle once per new picture.
  const RgbaImage* thumbnail = preview.thumbnail ? &*preview.thumbnail : nullptr;
  // The address of the pixel buffer stands for the picture's identity, which avoids comparing the
  // pixels on every pass.
  const void* pixels = thumbnail ? static_cast<const void*>(thumbnail->pixels.data()) : nullptr;
  if (pixels != thumbnail_pixels_ ||
      (thumbnail && thumbnail_ &&
       (thumbnail_->width != thumbnail->width || thumbnail_->height != thumbnail->height))) {
    // The address is remembered even if no handle can be made, so a picture with a zero side is
    // not tried again on each sync.
    thumbnail_pixels_ = pixels;
    thumbnail_.reset();
    if (thumbnail && thumbnail->width > 0 && thumbnail->height > 0)
      thumbnail_ = rgba_image(thumbnail->pixels, thumbnail->width, thumbnail->height);
  }
  // The still frame of a prepared edit comes first, then the link's thumbnail. With neither, the
  // frame shows a text.
  std::optional<ImageHandle> shown;
  if (edit_ready && s.page.still_frame)
    shown = s.page.still_frame;
  else if (thumbnail_)
    shown = thumbnail_;
  picture_->sync(shown);
  sync_visible(picture_, shown.has_value());
  sync_visible(frame_text_, !shown);
  if (!shown) {
    // Work in progress is tested before the error, so a retry shows the loading text and not the
    // failure of the attempt before.
    const bool busy_preview =
        preview.debounce_until || preview.info_loading || preview.thumbnail_loading;
    frame_text_->set_text(ui_text(s, busy_preview ? "썸네일을 불러오는 중입니다."
                                     : !preview.thumbnail_error
                                         ? "URL을 넣으면 썸네일이 여기에 크게 표시됩니다."
                                         : "썸네일을 불러오지 못했습니다."));
  }
  // Titles over 95 characters are cut; without link information a fixed word stands in.
  facts_title_->set_text(shortened(preview.info ? preview.info->title : "Reference", 95));
  // An unknown length is left blank here, because the formatter would turn it into 00:00:00.000
  // and make it look like a real value.
  facts_length_->set_text(preview.info && preview.info->duration
                              ? reference_duration_text(preview.info->duration)
                              : std::string());
  sync_visible(notice_area_, preview.notice.has_value());
  if (preview.notice) notice_->set_text(ui_text(s, *preview.notice));
  sync_visible(timeline_slot_, s.page.edit_mode);
  if (s.page.edit_mode) {
    // The panel gets the size of the page's padded main column; its key
    // hint shows when that is tall enough.
    const QSize size = main_->rect().marginsRemoved(main_->layout()->contentsMargins()).size();
    // Timeline editing needs both open input and an edit prepared for this very link; otherwise a
    // changed link could still be cut with the old one's timeline.
    edit_panel_->sync(s, interactive && edit_ready, static_cast<float>(size.width()),
                      static_cast<float>(size.height()));
  }
  // The panel is synced in both modes, since it also holds the download settings and the start
  // button.
  panel_->sync(s);
}

}  // namespace vlmr
