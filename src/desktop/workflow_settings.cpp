/*
 * Builds the settings panel beside the Convert and Grid Maker work panes and keeps it in step with
 * the application state. WorkflowSettings owns a row of section tabs and a scroll area, and makes
 * each section widget on first need, either because it became current or because build_next_part()
 * makes it ahead of time. Control runs one way: user edits leave as messages through a Sender, and
 * the widgets take their texts, choices and visibility from the DesktopState passed to sync().
 * Constructors leave most labels empty, so a section is presentable only after its first sync().
 * Only the current section is synced, so hidden ones may hold old values until they are selected.
 */
#include "desktop/workflow_settings.h"

#include <fmt/format.h>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <tuple>

#include "app/edit_panel_facts.h"
#include "app/studio/view_text.h"
#include "app/view_facts.h"
#include "app/workspace_views/input_kind.h"
#include "app/workspace_views/output_summary.h"
#include "app/workspace_views/workflow_layout.h"
#include "desktop/layouts.h"
#include "desktop/output_section.h"
#include "desktop/root_view.h"
#include "desktop/view_helpers.h"
#include "foundation/translate.h"

namespace vlmr {
namespace {

using K = MessageKind;
using ChoiceList = std::vector<std::pair<std::string, std::string>>;

// Indexed by the page's operation number, so the order must follow those numbers. Both users fall
// back to entry 0 when the number is 7 or more. The Korean text is also the key given to ui_text()
// for translation.
constexpr std::string_view kOperationHeadings[] = {
    "리뷰·메신저 공유", "프레임·이미지 시퀀스", "짧은 구간 공유", "시퀀스 리뷰 영상",
    "VFX Linear EXR",   "디스플레이 프리뷰",    "AOV·Plane 추출"};
// These strings serve three ends: the option keys sent in messages, the translation keys, and the
// values compared with the stored sizing. GridLayoutSection::sync() refers to entries 1 to 3 by
// position and loops over exactly six, so adding or reordering entries means changing it too.
constexpr std::string_view kGridSizings[] = {"원본 기준",           "HD · 1280×720",
                                             "Full HD · 1920×1080", "4K · 3840×2160",
                                             "셀 크기 지정",        "전체 해상도 지정"};

// --- Grid layout (Grid Maker section 0)

class GridLayoutSection : public QWidget {
 public:
  // Makes the widgets for every sizing mode at once, without texts. sync() then shows just the
  // part that fits the stored sizing, so no widget is made or deleted when the user switches
  // modes.
  GridLayoutSection(QWidget* parent, Sender& sender) : QWidget(parent) {
    Sender send = forward_sender(sender);
    auto* l = column(this, 12);
    std::tie(columns_, rows_) =
        field_pair(this, l, send, K::ColumnsTextChanged, K::RowsTextChanged);
    size_title_ = add_text(this, l, 12);
    sizing_ = new PickList(this, 12);
    sizing_->setObjectName("grid-sizing");
    // The message carries the untranslated key, not the label on screen, so the handler sees the
    // same value in every language.
    sizing_->on_pick(
        send, [](const std::string& key) { return message_text(K::GridResolutionPreset, key); });
    l->addWidget(sizing_);
    // The width and height fields sit in a holder of their own so that sync() can show or hide the
    // pair with one call. The cell fields below are built the same way.
    total_row_ = new QWidget(this);
    {
      auto* r = row(total_row_, 8);
      total_w_ = new LabeledField(total_row_);
      total_h_ = new LabeledField(total_row_);
      total_w_->on_edit(send, K::WidthTextChanged);
      total_h_->on_edit(send, K::HeightTextChanged);
      r->addWidget(total_w_);
      r->addWidget(total_h_);
    }
    l->addWidget(total_row_);
    cell_row_ = new QWidget(this);
    {
      auto* r = row(cell_row_, 8);
      cell_w_ = new LabeledField(cell_row_);
      cell_h_ = new LabeledField(cell_row_);
      cell_w_->on_edit(send, K::CellWidthTextChanged);
      cell_h_->on_edit(send, K::CellHeightTextChanged);
      r->addWidget(cell_w_);
      r->addWidget(cell_h_);
    }
    l->addWidget(cell_row_);
    source_hint_ = add_text(this, l, 11, true);
    overlay_title_ = add_text(this, l, 12);
    auto* boxes = new QWidget(this);
    auto* flow = new FlowLayout(boxes, 10, 6);
    // These three flags are also offered in ExtraSection, which sends the same message kinds and
    // reads the same state fields. A change made in one section therefore appears in the other
    // when that one is next synced.
    file_name_ = studio_checkbox(boxes, 12, send, K::SetGridFilename);
    timecode_ = studio_checkbox(boxes, 12, send, K::SetBurnTimecode);
    frame_ = studio_checkbox(boxes, 12, send, K::SetBurnFrameNumber);
    flow->addWidget(file_name_);
    flow->addWidget(timecode_);
    flow->addWidget(frame_);
    l->addWidget(boxes);
    background_ = new LabeledField(this);
    background_->on_edit(send, K::GridBackgroundTextChanged);
    l->addWidget(background_);
    crf_ = new SliderRow(this, sender, K::SetCrf, 51, true);
    l->addWidget(crf_);
    crf_hint_ = add_text(this, l, 11, true);
    warning_ = add_text(this, l, 12);
    warning_->setObjectName("grid-size-warning");
    l->addStretch(1);
  }

  // Expects the full state each time and may be called repeatedly. Text fields receive the enabled
  // flag; the checkboxes, the pick list and the slider do not, and depend on
  // WorkflowSettings::sync() disabling their common parent while a job runs.
  void sync(const DesktopState& s) {
    const bool enabled = settings_enabled(s);
    columns_->sync(s.language, "가로 · 열", s.page.columns_text, enabled);
    rows_->sync(s.language, "세로 · 행", s.page.rows_text, enabled);
    size_title_->set_text(ui_text(s, "출력 크기"));
    ChoiceList sizings;
    for (std::string_view key : kGridSizings)
      sizings.emplace_back(std::string(key), ui_text(s, key));
    // Starts from the stored sizing and may be narrowed to a preset below. The view points either
    // into the state or into the constant table, and both outlive this call.
    std::string_view chosen = s.page.grid_sizing;
    // A total size that equals a preset is shown as that preset. With the width text "1920" and
    // the height text "1080", chosen becomes entry 2, Full HD. The comparison is on text, so
    // "01920" would stay a custom size.
    if (s.page.grid_sizing == "전체 해상도 지정") {
      if (s.page.width_text == "1280" && s.page.height_text == "720") chosen = kGridSizings[1];
      if (s.page.width_text == "1920" && s.page.height_text == "1080") chosen = kGridSizings[2];
      if (s.page.width_text == "3840" && s.page.height_text == "2160") chosen = kGridSizings[3];
    }
    std::optional<std::size_t> selected;
    for (std::size_t i = 0; i < 6; ++i)
      if (kGridSizings[i] == chosen) selected = i;
    // A stored sizing outside the list is shown by its own translation.
    sizing_->set_placeholder(selected ? std::string() : ui_text(s, chosen));
    sizing_->sync_options(sizings, selected);
    // Taken from the stored sizing and not from chosen, so the width and height fields stay
    // visible even when the list shows a preset such as 4K.
    const bool total = s.page.grid_sizing == "전체 해상도 지정";
    const bool cells = s.page.grid_sizing == "셀 크기 지정";
    sync_visible(total_row_, total);
    sync_visible(cell_row_, cells);
    // The stored sizing can equal at most one of the two strings, so exactly one of the total row,
    // the cell row and this hint is visible.
    sync_visible(source_hint_, !total && !cells);
    // Only the visible alternative is refreshed. The fields of a hidden row keep their old text
    // until their mode is chosen and this branch runs for them.
    if (total) {
      total_w_->sync(s.language, "전체 너비", s.page.width_text, enabled);
      total_h_->sync(s.language, "전체 높이", s.page.height_text, enabled);
    } else if (cells) {
      cell_w_->sync(s.language, "셀 너비", s.page.cell_width_text, enabled);
      cell_h_->sync(s.language, "셀 높이", s.page.cell_height_text, enabled);
    } else {
      source_hint_->set_text(ui_text(s, "원본 크기에 맞춥니다 · 최소 셀 1280×720"));
    }
    overlay_title_->set_text(ui_text(s, "영상 위에 표시"));
    sync_checkbox(file_name_, s.language, "파일명", s.page.grid_filename);
    sync_checkbox(timecode_, s.language, "타임코드", s.page.burn_timecode);
    sync_checkbox(frame_, s.language, "프레임", s.page.burn_frame_number);
    background_->sync(s.language, "배경 · black / white / #RRGGBB", s.page.grid_background_text,
                      enabled);
    crf_->sync(s.language, "화질 · CRF", s.page.crf);
    crf_hint_->set_text(ui_text(s, "숫자가 낮을수록 고화질 · MP4로 저장"));
    const auto layout = grid_layout(s);
    // The layout can fail, for instance while a field holds unusable text, so ok() must be tested
    // before the result is dereferenced. The limit itself is still accepted: only a page with more
    // pixels than kGridPagePixelLimit shows the warning.
    const bool warn = layout.ok() && layout->page_pixels() > kGridPagePixelLimit;
    sync_visible(warning_, warn);
    if (warn) warning_->set_text(ui_text(s, "출력 크기가 큽니다. Full HD 또는 4K를 선택해주세요."));
  }

 private:
  LabeledField *columns_, *rows_, *total_w_, *total_h_, *cell_w_, *cell_h_, *background_;
  TextView *size_title_, *source_hint_, *overlay_title_, *crf_hint_, *warning_;
  PickList* sizing_;
  QWidget *total_row_, *cell_row_;
  QCheckBox *file_name_, *timecode_, *frame_;
  SliderRow* crf_;
};

// --- Extra options (section 1 of both pages)

class ExtraSection : public QWidget {
 public:
  // Builds the union of what the two pages need. The tab number is kept because sync() uses it to
  // hide the controls that do not belong to this page.
  ExtraSection(QWidget* parent, std::uint8_t tab, Sender& sender) : QWidget(parent), tab_(tab) {
    Sender send = forward_sender(sender);
    auto* l = column(this, 12);
    title_ = add_text(this, l, 14);
    count_ = add_text(this, l, 12);
    heading_ = add_text(this, l, 12);
    recommendation_ = add_text(this, l, 11, true);
    recommendation_->setObjectName("recommendation");
    summary_ = add_text(this, l, 12);
    colour_ = add_text(this, l, 12);
    in_out_ = new QWidget(this);
    {
      auto* r = row(in_out_, 8);
      in_ = new LabeledField(in_out_);
      out_ = new LabeledField(in_out_);
      in_->on_edit(send, K::InTextChanged);
      out_->on_edit(send, K::OutTextChanged);
      r->addWidget(in_);
      r->addWidget(out_);
    }
    l->addWidget(in_out_);
    media_ = add_text(this, l, 12);
    fps_row_ = new QWidget(this);
    {
      auto* r = row(fps_row_, 8);
      fps_ = new LabeledField(fps_row_);
      first_ = new LabeledField(fps_row_);
      fps_->on_edit(send, K::FpsTextChanged);
      first_->on_edit(send, K::StartFrameTextChanged);
      r->addWidget(fps_);
      r->addWidget(first_);
    }
    l->addWidget(fps_row_);
    timecode_ = studio_checkbox(this, 13, send, K::SetBurnTimecode);
    frame_ = studio_checkbox(this, 13, send, K::SetBurnFrameNumber);
    file_name_ = studio_checkbox(this, 13, send, K::SetGridFilename);
    l->addWidget(timecode_);
    l->addWidget(frame_);
    l->addWidget(file_name_);
    proxy_ = new StudioButton(this, "", 12, kStandardButton, kPad5x10);
    proxy_->on_press(send, [] { return Message(K::PrepareEditCache); });
    choose_ = new StudioButton(this, "", 12, kStandardButton, kPad5x10);
    choose_->on_press(send, [] { return Message(K::ChooseSaveLocation); });
    automatic_ = new StudioButton(this, "", 12, kStandardButton, kPad5x10);
    automatic_->on_press(send, [] { return Message(K::ClearSaveLocation); });
    for (QWidget* b : {static_cast<QWidget*>(proxy_), static_cast<QWidget*>(choose_),
                       static_cast<QWidget*>(automatic_)})
      l->addWidget(b, 0, Qt::AlignLeft);
    l->addStretch(1);
  }

  // Most rows follow one pattern: work out a condition, apply it as visibility, and fill in the
  // row only if it holds. A new row should do the same, so that hidden widgets cost nothing to
  // update.
  void sync(const DesktopState& s) {
    const bool enabled = settings_enabled(s);
    const bool convert = tab_ == 0;
    const std::uint8_t op = s.page.operation;
    title_->set_text(ui_text(s, "입력 미디어"));
    count_->set_text(ui_text(s, fmt::format("{}개 파일", s.page.inputs.size())));
    for (QWidget* w : {static_cast<QWidget*>(heading_), static_cast<QWidget*>(recommendation_),
                       static_cast<QWidget*>(summary_), static_cast<QWidget*>(colour_)})
      sync_visible(w, convert);
    if (convert) {
      heading_->set_text(ui_text(s, kOperationHeadings[op < 7 ? op : 0]));
      // The detected kind is compared as a number: 5 selects the image advice, 3 the image
      // sequence advice, and everything else, including an empty input list if it yields another
      // kind, the video advice. The numbers must stay in line with the enumeration in
      // input_kind.h.
      const auto kind =
          static_cast<std::uint8_t>(detect_input_kind(s.page.inputs, s.page.first_input_content));
      recommendation_->set_text(ui_text(
          s, kind == 5 ? "이미지 입력으로 인식했습니다. 확인용 이미지 변환을 추천합니다."
             : kind == 3 ? "이미지 시퀀스로 인식했습니다. 영상 파일로 묶는 변환을 추천합니다."
                         : "영상 파일로 인식했습니다. 기본 납품 영상 변환을 추천합니다."));
      const SummaryFields fields = summary_fields(s);
      summary_->set_text(
          fmt::format("{} · {}", output_format_summary(fields), output_size_summary(fields)));
      // Operations 0 to 3 report that the source colour is kept. From 4 up, the line names the
      // conversion, so an input space "ACEScg" and an output space "Rec.709" read "ACEScg →
      // Rec.709".
      colour_->set_text(op <= 3 ? ui_text(s, "원본 유지")
                                : fmt::format("{} → {}", s.page.input_space, s.page.output_space));
    }
    // The range fields appear here only for two or more inputs with operation 0 or 2. The save
    // location buttons further down use the same operations but need exactly one input, so the two
    // groups never show together.
    const bool in_out = convert && s.page.inputs.size() >= 2 && (op == 0 || op == 2);
    sync_visible(in_out_, in_out);
    if (in_out) {
      in_->sync(s.language, "IN (초)", s.page.in_text, enabled);
      out_->sync(s.language, "OUT (초)", s.page.out_text, enabled);
    }
    sync_visible(media_, s.page.media_probe.has_value());
    // Without a probe result the line is hidden and its old text left in place. Rates and
    // durations are printed with three decimals, so 12.5 seconds reads "12.500 s".
    if (const auto& m = s.page.media_probe)
      media_->set_text(fmt::format("{}×{} · {:.3f} fps · {:.3f} s · {}", m->width, m->height,
                                   m->fps, m->duration, m->codec_name));
    // The Grid Maker page always has the timing controls, whatever operation is stored, because
    // the operation matters only on the Convert page. There, operations from 4 up hide them.
    const bool timing = !convert || op <= 3;
    sync_visible(fps_row_, timing);
    sync_visible(timecode_, timing);
    sync_visible(frame_, timing);
    if (timing) {
      fps_->sync(s.language, "FPS", s.page.fps_text, enabled);
      first_->sync(s.language, "시작 프레임", s.page.start_frame_text, enabled);
      sync_checkbox(timecode_, s.language, "타임코드", s.page.burn_timecode);
      sync_checkbox(frame_, s.language, "프레임 번호", s.page.burn_frame_number);
    }
    sync_visible(file_name_, !convert);
    if (!convert) sync_checkbox(file_name_, s.language, "파일명", s.page.grid_filename);
    const bool proxy = convert && s.page.media_probe.has_value();
    sync_visible(proxy_, proxy);
    if (proxy) {
      proxy_->label()->set_text(ui_text(s, "편집 프록시 준비"));
      sync_enabled(proxy_, enabled);
    }
    const bool save = convert && s.page.inputs.size() == 1 && (op == 0 || op == 2);
    sync_visible(choose_, save);
    sync_visible(automatic_, save);
    if (save) {
      choose_->label()->set_text(ui_text(s, "결과 파일 저장 위치"));
      automatic_->label()->set_text(ui_text(s, "자동 저장"));
      // Choosing a location needs a finished probe, while returning to automatic saving makes
      // sense only once a custom location is set. Hence the two buttons are enabled by different
      // conditions.
      sync_enabled(choose_, enabled && s.page.media_probe.has_value());
      sync_enabled(automatic_, enabled && s.page.custom_save_location);
    }
  }

 private:
  std::uint8_t tab_;
  TextView *title_, *count_, *heading_, *recommendation_, *summary_, *colour_, *media_;
  QWidget *in_out_, *fps_row_;
  LabeledField *in_, *out_, *fps_, *first_;
  QCheckBox *timecode_, *frame_, *file_name_;
  StudioButton *proxy_, *choose_, *automatic_;
};

// --- Scene split (Convert section 2)

class SceneSection : public QWidget {
 public:
  // The sender is kept as a member because the scene checkboxes are made later, in sync(), when
  // the constructor's parameter and local copy are gone.
  SceneSection(QWidget* parent, Sender& sender) : QWidget(parent), sender_(forward_sender(sender)) {
    Sender send = sender_;
    auto* l = column(this, 12);
    std::tie(threshold_, minimum_) =
        field_pair(this, l, send, K::ThresholdTextChanged, K::MinSceneLengthTextChanged);
    detect_ = new StudioButton(this, "", 13, kStandardButton, kPad5x10);
    detect_->setObjectName("detect-scenes");
    detect_->on_press(send, [] { return Message(K::DetectScenes); });
    l->addWidget(detect_, 0, Qt::AlignLeft);
    auto* edits = new QWidget(this);
    auto* r = row(edits, 6);
    split_ = new StudioButton(edits, "", 11, kStandardButton, kPad5x10);
    split_->setObjectName("split-scene");
    split_->on_press(send, [] { return Message(K::SplitSceneAtPlayhead); });
    merge_ = new StudioButton(edits, "", 11, kStandardButton, kPad5x10);
    merge_->setObjectName("merge-scene");
    merge_->on_press(send, [] { return Message(K::MergeScene); });
    r->addWidget(split_);
    r->addWidget(merge_);
    r->addStretch(1);
    l->addWidget(edits);
    count_ = add_text(this, l, 12);
    count_->setObjectName("scene-count");
    mode_ = new PickList(this, 12);
    mode_->setObjectName("scene-mode");
    mode_->on_pick(send, [](const std::string& key) {
      return message_text(K::SceneSelectionModeChanged, key);
    });
    l->addWidget(mode_);
    format_ = new PickList(this, 13);
    format_->setObjectName("scene-format");
    // The two format keys are reduced to one flag: "GIF" sends true and any other key false.
    // sync() maps the flag back to position 1 or 0, so the order of the two options matters there.
    format_->on_pick(send, [](const std::string& key) {
      return message_flag(K::SetSceneExportGif, key == "GIF");
    });
    l->addWidget(format_);
    gif_ = new GifOptionsView(this, sender);
    l->addWidget(gif_);
    // Starts empty. The number of scenes is not known yet, so sync() adds the checkboxes.
    checks_holder_ = new QWidget(this);
    checks_ = column(checks_holder_, 6);
    l->addWidget(checks_holder_);
    l->addStretch(1);
  }

  void sync(const DesktopState& s) {
    // Stricter than the other sections: without a probe result the fields, the buttons and the GIF
    // frame rate are all disabled, even when nothing is running.
    const bool enabled = settings_enabled(s) && s.page.media_probe.has_value();
    threshold_->sync(s.language, "감도", s.page.threshold_text, enabled);
    minimum_->sync(s.language, "최소 길이(초)", s.page.min_scene_text, enabled);
    detect_->label()->set_text(ui_text(s, "씬 분석"));
    sync_enabled(detect_, enabled);
    split_->label()->set_text(ui_text(s, "현재 위치 분할"));
    sync_enabled(split_, enabled);
    merge_->label()->set_text(ui_text(s, "인접 씬 병합"));
    // Merging needs a neighbour as well as a selected scene, so a single scene leaves the button
    // disabled.
    sync_enabled(merge_, enabled && s.page.scenes.size() >= 2 && s.page.selected_scene.has_value());
    count_->set_text(ui_text(s, fmt::format("{}개 씬", s.page.scenes.size())));
    static constexpr std::pair<std::string_view, std::string_view> kModes[] = {
        {"selected_range", "현재 수동 구간"},
        {"current_scene", "현재 감지 컷"},
        {"all_scenes", "모든 감지 컷"},
        {"checked_scenes", "선택한 컷"}};
    ChoiceList modes;
    std::optional<std::size_t> chosen;
    for (const auto& [key, label] : kModes) {
      // The size is read before the entry is appended, so it is the index the entry is about to
      // get: for "all_scenes" two entries are already in, and chosen becomes 2. An unknown mode
      // leaves chosen empty.
      if (key == s.page.scene_mode) chosen = modes.size();
      modes.emplace_back(std::string(key), ui_text(s, label));
    }
    mode_->sync_options(modes, chosen);
    format_->sync_options({{"MP4", "MP4"}, {"GIF", "GIF"}}, s.page.export_scenes_gif ? 1 : 0);
    sync_visible(gif_, s.page.export_scenes_gif);
    if (s.page.export_scenes_gif) gif_->sync(s, enabled);
    const bool checks = s.page.scene_mode == "checked_scenes";
    sync_visible(checks_holder_, checks);
    // In the other modes the checkboxes are neither made nor refreshed, which spares the work for
    // a long scene list. They catch up on the first sync after the mode becomes "checked_scenes".
    if (!checks) return;
    // The list only grows, and box i stands for scene i for good. Going from 5 scenes to 3 hides
    // boxes 3 and 4; going on to 6 reuses all five and makes one more.
    while (boxes_.size() < s.page.scenes.size()) {
      const std::size_t index = boxes_.size();
      // The checkbox is given a placeholder kind, since its own message could not say which scene
      // it belongs to. The wrapper takes only the flag from it and sends a new message with the
      // scene index, captured by value. An empty sender is skipped.
      auto* box = studio_checkbox(
          checks_holder_, 12,
          [this, index](Message m) {
            if (sender_) sender_(Message(K::ToggleSceneChecked, IndexFlag{index, m.flag()}));
          },
          K::Noop);
      checks_->addWidget(box);
      boxes_.push_back(box);
    }
    // Walks all boxes ever made, not just the current scenes, so that surplus ones are hidden
    // before scenes[i] could be read past its end.
    for (std::size_t i = 0; i < boxes_.size(); ++i) {
      const bool shown = i < s.page.scenes.size();
      sync_visible(boxes_[i], shown);
      if (!shown) continue;
      const QString label =
          QString::fromStdString(scene_check_label(s.language, i, s.page.scenes[i]));
      if (boxes_[i]->text() != label) boxes_[i]->setText(label);
      sync_checked(boxes_[i], s.page.checked_scenes.count(i) != 0);
    }
  }

  // Includes hidden boxes left from a longer scene list, so the size can exceed the number of
  // scenes.
  const std::vector<QCheckBox*>& boxes() const { return boxes_; }

 private:
  Sender sender_;
  LabeledField *threshold_, *minimum_;
  StudioButton *detect_, *split_, *merge_;
  TextView* count_;
  PickList *mode_, *format_;
  GifOptionsView* gif_;
  QWidget* checks_holder_;
  QVBoxLayout* checks_;
  std::vector<QCheckBox*> boxes_;
};

// --- Presets (section 3 of both pages)

class PresetSection : public QWidget {
 public:
  PresetSection(QWidget* parent, Sender& sender) : QWidget(parent) {
    Sender send = forward_sender(sender);
    auto* l = column(this, 12);
    builtin_ = new PickList(this, 13);
    builtin_->setObjectName("builtin-presets");
    builtin_->on_pick(
        send, [](const std::string& key) { return message_text(K::ApplyBuiltinPreset, key); });
    saved_ = new PickList(this, 13);
    saved_->setObjectName("saved-presets");
    saved_->on_pick(
        send, [](const std::string& name) { return message_text(K::ApplySavedPreset, name); });
    l->addWidget(builtin_);
    l->addWidget(saved_);
    toggle_ = new StudioButton(this, "", 12, kStandardButton, kPad5x10);
    // The lambda reads editing_ when it runs, not when it is registered, and asks for the opposite
    // of the last synced state. The button does not change editing_ itself; until the state comes
    // back through sync(), another press asks for the same value.
    toggle_->on_press(send, [this] { return message_flag(K::SetPresetEditing, !editing_); });
    l->addWidget(toggle_, 0, Qt::AlignLeft);
    name_ = new LabeledField(this);
    name_->on_edit(send, K::PresetNameChanged);
    l->addWidget(name_);
    actions_ = new QWidget(this);
    auto* r = row(actions_, 8);
    save_ = new StudioButton(actions_, "", 12, kStandardButton, kPad5x10);
    save_->on_press(send, [] { return Message(K::SavePreset); });
    cancel_ = new StudioButton(actions_, "", 12, kStandardButton, kPad5x10);
    cancel_->on_press(send, [] { return message_flag(K::SetPresetEditing, false); });
    r->addWidget(save_);
    r->addWidget(cancel_);
    r->addStretch(1);
    l->addWidget(actions_);
    l->addStretch(1);
  }

  void sync(const DesktopState& s) {
    const bool enabled = settings_enabled(s);
    editing_ = s.page.preset_editing;
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kBuiltins = {
        {{"simple", "MP4 리뷰"},
         {"qa_hq", "QA 이미지 시퀀스"},
         {"aces_default", "ACEScg → Rec.709 프리뷰"}}};
    ChoiceList builtins;
    for (const auto& [key, label] : localize_labels3(kBuiltins, s.language))
      builtins.emplace_back(std::string(key), label);
    builtin_->set_placeholder(ui_text(s, "기본 프리셋"));
    // No selection is passed for either preset list, because a pick here is a command to apply
    // something and not a setting whose present value is shown.
    builtin_->sync_options(builtins, std::nullopt);
    ChoiceList saved;
    // The store may be absent, in which case the saved list is simply empty. A saved name is both
    // key and label, so it is not translated, and two presets with the same name would send
    // identical messages.
    if (const StateStore* store = loaded_store(s))
      for (const auto& preset : store->state.presets) saved.emplace_back(preset.name, preset.name);
    saved_->set_placeholder(ui_text(s, "내 프리셋"));
    saved_->sync_options(saved, std::nullopt);
    toggle_->label()->set_text(ui_text(s, "현재 설정 저장"));
    sync_enabled(toggle_, enabled);
    sync_visible(name_, s.page.preset_editing);
    sync_visible(actions_, s.page.preset_editing);
    if (s.page.preset_editing) {
      name_->sync(s.language, "프리셋 이름", s.page.preset_name, enabled);
      save_->label()->set_text(ui_text(s, "저장"));
      cancel_->label()->set_text(ui_text(s, "취소"));
      sync_enabled(save_, enabled);
    }
  }

 private:
  // Copy of the state's preset_editing flag from the last sync, kept only for the toggle button's
  // lambda.
  bool editing_ = false;
  PickList *builtin_, *saved_;
  StudioButton *toggle_, *save_, *cancel_;
  LabeledField* name_;
  QWidget* actions_;
};

}  // namespace

// False while a job or a media probe runs. The panel disables its whole section holder only for a
// job, so during a probe just the controls that are handed this result are blocked.
bool settings_enabled(const DesktopState& s) { return !s.job_running && !s.page.probe_running; }

// --- GIF options

GifOptionsView::GifOptionsView(QWidget* parent, Sender& sender) : QWidget(parent) {
  Sender send = forward_sender(sender);
  setObjectName("gif-options");
  auto* l = column(this, 12);
  fps_ = new LabeledField(this);
  fps_->on_edit(send, K::GifFpsTextChanged);
  quality_ = new PickList(this, 13);
  quality_->setObjectName("gif-quality");
  // Turns the key into the stored number: "Smooth" is 1, "Small" is 2, and anything else, meaning
  // "Balanced", is 0. The key order in sync() must match, since the stored number is used there as
  // the list position.
  quality_->on_pick(send, [](const std::string& key) {
    return message_number(K::SetGifQuality, key == "Smooth" ? 1 : key == "Small" ? 2 : 0);
  });
  loop_ = studio_checkbox(this, 13, send, K::SetGifLoop);
  l->addWidget(fps_);
  l->addWidget(quality_);
  l->addWidget(loop_);
}

// The caller supplies the enabled flag, so a host can add conditions of its own, as SceneSection
// does by requiring a probe result.
void GifOptionsView::sync(const DesktopState& s, bool enabled) {
  fps_->sync(s.language, "GIF FPS", s.page.gif_fps_text, enabled);
  ChoiceList qualities;
  for (std::string_view key : {"Balanced", "Smooth", "Small"})
    qualities.emplace_back(std::string(key), ui_text(s, key));
  // A stored quality of 3 or more has no entry and is shown as the first one, "Balanced". The
  // state itself is not changed.
  quality_->sync_options(qualities, s.page.gif_quality < 3 ? s.page.gif_quality : 0);
  sync_checkbox(loop_, s.language, "반복", s.page.gif_loop);
}

// --- slider row

SliderRow::SliderRow(QWidget* parent, Sender& sender, MessageKind kind, int max,
                     bool caption_in_row)
    : QWidget(parent), max_(max) {
  auto* r = row(this, 8);
  caption_ = new TextView(this, 12);
  caption_->setVisible(caption_in_row);
  slider_ = studio_slider(this, max, forward_sender(sender), kind);
  number_ = new TextView(this, 12);
  // A fixed width keeps the slider from changing length when the value goes from one digit to two.
  number_->setFixedWidth(24);
  r->addWidget(caption_);
  r->addWidget(slider_, 1);
  r->addWidget(number_);
}

void SliderRow::sync(std::uint8_t language, std::string_view caption, int value) {
  // An empty caption means "leave it as it is", which suits a row whose caption is hidden.
  if (!caption.empty()) caption_->set_text(translate(language, caption));
  // Only the slider position is capped. With a maximum of 51 and a value of 60, the handle stands
  // at 51 while the number still reads 60.
  sync_slider(slider_, std::min(value, max_));
  number_->set_text(std::to_string(value));
}

// --- the panel

WorkflowSettings::WorkflowSettings(QWidget* parent, RootView& root, std::uint8_t tab,
                                   Sender& sender)
    : QWidget(parent), tab_(tab), root_(root), sender_(sender) {
  setObjectName(tab == 0 ? "convert-settings" : "grid-settings");
  auto* outer = row(this, 0);
  outer->addWidget(divider(this, Qt::Vertical));
  auto* body = new QWidget(this);
  auto* l = column(body, 16, 18);
  outer->addWidget(body, 1);
  heading_ = new TextView(body, 18, true);
  heading_->setObjectName("settings-heading");
  l->addWidget(heading_);
  auto* tabs = new QHBoxLayout();
  tabs->setSpacing(5);
  // These are section numbers, not positions. Grid Maker has no scene section, so its third tab is
  // number 3. The messages, section() and sections_ all use the number.
  const std::vector<std::uint8_t> numbers =
      tab == 0 ? std::vector<std::uint8_t>{0, 1, 2, 3} : std::vector<std::uint8_t>{0, 1, 3};
  Sender send = forward_sender(sender);
  for (const std::uint8_t number : numbers) {
    auto* button = new StudioButton(body, kSectionTab, kPad5x9);
    button->setObjectName(QStringLiteral("section-%1").arg(number));
    auto* content = new QWidget(button);
    // Lets presses on the label and the underline fall through to the button, which would
    // otherwise not receive them.
    content->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    auto* c = column(content, 6);
    auto* label = new TextView(content, 12);
    auto* underline = styled_frame(content, "segment_indicator");
    underline->setFixedHeight(2);
    c->addWidget(label);
    c->addWidget(underline);
    button->content()->addWidget(content);
    button->on_press(send, [number] { return message_number(K::SelectWorkflowSection, number); });
    // The three lists are filled together and must stay parallel: sync() uses one index for a tab,
    // its label and its underline.
    tabs_.emplace_back(number, button);
    tab_labels_.push_back(label);
    tab_underlines_.push_back(underline);
    tabs->addWidget(button);
  }
  tabs->addStretch(1);
  l->addLayout(tabs);
  scroll_ = new QScrollArea(body);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setFocusPolicy(Qt::NoFocus);
  root.register_widget("workflow-settings", scroll_, false);
  // Made in the viewport, where the scroll area would else move it: a move
  // styles the whole tree under it again.
  holder_ = new QWidget(scroll_->viewport());
  sections_layout_ = column(holder_, 0);
  // The stretch stays last in the layout and takes up spare height, which keeps a short section at
  // the top of the scroll area.
  sections_layout_->addStretch(1);
  scroll_->setWidget(holder_);
  l->addWidget(scroll_, 1);
}

// Returns the section, making it on the first call; holder_ owns it as its parent. The index must
// be below 4, and callers should first check that this page has such a tab, because index 2 would
// make a scene section on either page.
QWidget* WorkflowSettings::section(std::size_t index) {
  if (QWidget* made = sections_[index]) return made;
  QWidget* made = nullptr;
  switch (index) {
    case 0:
      made = tab_ == 0 ? static_cast<QWidget*>(new OutputSection(holder_, root_, sender_))
                       : new GridLayoutSection(holder_, sender_);
      break;
    case 1:
      made = new ExtraSection(holder_, tab_, sender_);
      break;
    case 2:
      made = new SceneSection(holder_, sender_);
      break;
    default:
      made = new PresetSection(holder_, sender_);
      break;
  }
  static constexpr const char* kNames[] = {"section-output", "section-extra", "section-scenes",
                                           "section-presets"};
  made->setObjectName(kNames[index]);
  // Hidden before it enters the layout, so a section built ahead of time does not appear. sync()
  // decides when it is shown.
  made->hide();
  // In the order of the sections, before the closing stretch.
  int position = 0;
  // Counts the earlier sections that already exist. If 0 and 3 are made and 1 is requested, the
  // position is 1, which puts it between them.
  for (std::size_t i = 0; i < index; ++i)
    if (sections_[i]) ++position;
  sections_layout_->insertWidget(position, made);
  sections_[index] = made;
  return made;
}

// Tells whether this page has the section at all. A tab hidden for the current operation still
// counts.
bool WorkflowSettings::shows(std::size_t index) const {
  for (const auto& [number, button] : tabs_)
    if (number == index) return true;
  return false;
}

// Makes at most one part per call, so the caller can spread the cost over idle moments, and
// returns true if it made something. Missing sections come first, in tab order.
bool WorkflowSettings::build_next_part() {
  for (const auto& [number, button] : tabs_) {
    if (sections_[number]) continue;
    // Applies the styling now, while the section is still hidden, so that its first showing does
    // not have to pay for it.
    section(number)->ensurePolished();
    return true;
  }
  // Reached only when every tab has its section, so sections_[0] is set here. On the Convert page
  // the output section then goes on with its own blocks; Grid Maker has nothing left to make.
  return tab_ == 0 && static_cast<OutputSection*>(sections_[0])->build_next_block();
}

void WorkflowSettings::sync(const DesktopState& s) {
  // The Convert page passes its stored section through a check against the operation, so the
  // section shown can differ from the one stored. Grid Maker uses its stored number directly.
  const std::uint8_t current =
      tab_ == 0 ? shown_convert_section(s.page.operation, s.convert_section) : s.grid_section;
  heading_->set_text(
      tab_ == 0 ? ui_text(s, kOperationHeadings[s.page.operation < 7 ? s.page.operation : 0])
                : ui_text(s, "배치와 출력"));
  static constexpr std::string_view kLabels[] = {"출력 설정", "추가 옵션", "씬 분할", "프리셋"};
  for (std::size_t i = 0; i < tabs_.size(); ++i) {
    const std::uint8_t number = tabs_[i].first;
    const bool selected = number == current;
    tab_labels_[i]->set_text(ui_text(s, tab_ == 1 && number == 0 ? "레이아웃" : kLabels[number]));
    tab_labels_[i]->set_medium(selected);
    tab_labels_[i]->set_tone(selected ? TextView::Tone::Text : TextView::Tone::Muted);
    sync_role(tab_underlines_[i], selected ? "segment_indicator_selected" : "segment_indicator");
    // The scene tab is hidden and not removed, so the parallel tab lists keep their indexes when
    // the operation changes.
    if (tab_ == 0 && number == 2)
      sync_visible(tabs_[i].second, card_exports_scenes(s.page.operation));
  }
  // The current section must exist before the casts below. A stored number without a tab, such as
  // 2 on Grid Maker, makes nothing; then every section is hidden and none of the branches runs.
  if (shows(current)) section(current);
  // Nothing in the sections may change while a job runs: every control
  // looks so, and a press on one says why on the job card.
  sync_enabled(holder_, !s.job_running);
  for (std::size_t i = 0; i < 4; ++i)
    if (sections_[i]) sync_visible(sections_[i], i == current);
  // The casts rely on section() having chosen the type by the same tab and index, so a change to
  // its switch must be repeated here.
  if (current == 0) {
    if (tab_ == 0)
      static_cast<OutputSection*>(sections_[0])->sync(s);
    else
      static_cast<GridLayoutSection*>(sections_[0])->sync(s);
  } else if (current == 1) {
    static_cast<ExtraSection*>(sections_[1])->sync(s);
  } else if (current == 2 && tab_ == 0) {
    static_cast<SceneSection*>(sections_[2])->sync(s);
  } else if (current == 3) {
    static_cast<PresetSection*>(sections_[3])->sync(s);
  }
}

}  // namespace vlmr
