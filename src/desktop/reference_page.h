/*
 * Declares the Reference tab as a page widget that holds a settings panel, plus a formatter for
 * lengths. State comes in through sync: RootView passes a DesktopState to the page, and the panel
 * has a sync of its own for the same type, split by area in the way its build functions are.
 * Messages leave through a Sender, which the panel borrows by reference. The accessors expose the
 * inner widgets, and RootView uses them to reach the panel's start button when it puts the
 * keyboard focus back after a job.
 */
#pragma once

#include <QWidget>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/root_view.h"

// Only pointers to these types appear here, so their names are enough. Code that calls their
// members has to include the full definitions itself.
class QLineEdit;
class QScrollArea;
class QCheckBox;
class QVBoxLayout;

namespace vlmr {

class GifOptionsView;
class EditPanel;
class PictureView;
class ProgressRowView;
class SliderRow;

// A reference's length as "HH:MM:SS.mmm": hours not wrapped at 24, a
// length that is not a finite positive number shown as zero.
std::string reference_duration_text(std::optional<double> seconds);

// The right-hand panel of the Reference tab: download quality or output
// format, the scene split with its batch export, the output details and
// the start button with the job's progress and result.
class ReferencePanel : public QWidget {
  Q_OBJECT

 public:
  ReferencePanel(QWidget* parent, RootView& root, Sender& sender);
  void sync(const DesktopState& state);

  TextView* heading() const { return heading_; }
  // The index is not checked and has to be below 3, the size of the arrays. The same holds for
  // section_tab.
  TextView* section_label(std::size_t i) const { return tab_labels_[i]; }
  StudioButton* section_tab(std::size_t i) const { return tabs_[i]; }
  PickList* quality() const { return quality_; }
  PickList* codec() const { return codec_; }
  // RootView focuses this button when no job or probe runs and the control that held the focus has
  // been hidden, provided the button is visible and enabled.
  StudioButton* start_button() const { return start_; }
  TextView* start_label() const { return start_label_; }
  TextView* location() const { return location_; }
  TextView* status() const { return status_; }
  StudioButton* open_folder() const { return open_folder_; }
  MessageKind start_message() const { return start_message_; }
  std::size_t scene_boxes() const { return scene_boxes_.size(); }
  // Valid only for i below scene_boxes(): with three boxes, 0 to 2. The vector access does no
  // bounds check.
  QCheckBox* scene_box(std::size_t i) const { return scene_boxes_[i]; }

 private:
  // RootView collects focus stops by walking the child widgets in tree order, so the order in
  // which controls are created under a parent decides the Tab order.
  void build_output(QVBoxLayout* l);
  void build_scenes(QVBoxLayout* l);
  void build_detail(QVBoxLayout* l);
  void build_actions(QVBoxLayout* l);
  void sync_output(const DesktopState& s, bool interactive);
  void sync_scenes(const DesktopState& s, bool interactive, bool edit_ready);
  void sync_detail(const DesktopState& s, bool interactive, bool edit_ready);
  void sync_actions(const DesktopState& s, bool edit_ready);

  // A reference, not a copy: the Sender given to the constructor must outlive the panel, and a
  // value assigned to it later is seen here too.
  Sender& sender_;
  TextView* heading_;
  // This array, the labels, the underlines and sections_ all have three entries, null until
  // filled.
  std::array<StudioButton*, 3> tabs_{};
  std::array<TextView*, 3> tab_labels_{};
  std::array<QFrame*, 3> tab_underlines_{};
  QScrollArea* scroll_;
  std::array<QWidget*, 3> sections_{};
  // Output
  QWidget* download_box_ = nullptr;
  TextView* quality_title_ = nullptr;
  PickList* quality_ = nullptr;
  QWidget* format_box_ = nullptr;
  TextView* format_title_ = nullptr;
  PickList* codec_ = nullptr;
  LabeledField *width_ = nullptr, *height_ = nullptr;
  GifOptionsView* gif_ = nullptr;
  TextView* prores_title_ = nullptr;
  SliderRow* prores_ = nullptr;
  SliderRow* crf_ = nullptr;
  // Scene split
  TextView *scenes_title_ = nullptr, *scenes_hint_ = nullptr, *batch_title_ = nullptr;
  LabeledField *threshold_ = nullptr, *min_length_ = nullptr;
  StudioButton *detect_ = nullptr, *split_ = nullptr, *merge_ = nullptr;
  PickList *scene_mode_ = nullptr, *scene_format_ = nullptr;
  GifOptionsView* scene_gif_ = nullptr;
  QVBoxLayout* scene_list_ = nullptr;
  std::vector<QCheckBox*> scene_boxes_;
  // Detail
  TextView* resolution_title_ = nullptr;
  PickList* resolution_ = nullptr;
  LabeledField *fps_ = nullptr, *first_ = nullptr;
  QCheckBox *timecode_ = nullptr, *frame_number_ = nullptr;
  StudioButton *save_file_ = nullptr, *auto_save_ = nullptr;
  // Actions
  StudioButton *save_to_ = nullptr, *default_dir_ = nullptr;
  TextView* location_ = nullptr;
  StudioButton* start_ = nullptr;
  TextView* start_label_ = nullptr;
  QWidget* progress_box_ = nullptr;
  ProgressRowView* progress_ = nullptr;
  StudioButton* cancel_ = nullptr;
  TextView* cache_status_ = nullptr;
  TextView* status_ = nullptr;
  StudioButton* open_folder_ = nullptr;
  MessageKind start_message_ = MessageKind::StartDownload;
};

// The Reference tab (2): the link of a public video with its thumbnail and
// facts, whole-video or range mode, beside the Reference panel.
class ReferencePage : public PageView {
  Q_OBJECT

 public:
  // RootView constructs the page first and calls set_sender afterwards, if it has a sender by
  // then, so construction can't count on one. It also sets its page area's margins to 0 while this
  // tab shows.
  ReferencePage(QWidget* parent, RootView& root);
  // RootView calls this for the tab on show, and once when it builds the page ahead of a visit, so
  // it must also work while the page is hidden.
  void sync(const DesktopState& state) override;

 protected:
  // The edit panel's layout follows the page's size.
  void resizeEvent(QResizeEvent* event) override;

 public:
  TextView* title() const { return title_; }
  StudioButton* whole_button() const { return whole_; }
  StudioButton* range_button() const { return range_; }
  QLineEdit* link_field() const { return link_; }
  StudioButton* refresh_button() const { return refresh_; }
  TextView* hint() const { return hint_; }
  QWidget* prepare_row() const { return prepare_row_; }
  StudioButton* prepare_button() const { return prepare_; }
  TextView* prepare_hint() const { return prepare_hint_; }
  TextView* frame_text() const { return frame_text_; }
  PictureView* picture() const { return picture_; }
  TextView* facts_title() const { return facts_title_; }
  TextView* facts_length() const { return facts_length_; }
  TextView* notice() const { return notice_; }
  QWidget* timeline_slot() const { return timeline_slot_; }
  EditPanel* edit_panel() const { return edit_panel_; }
  // RootView dereferences this without a null check, so the panel has to exist once the
  // constructor is done.
  ReferencePanel* panel() const { return panel_; }

 private:
  // Unlike most of the panel's pointers, these have no initialiser and must be set in the
  // constructor before anything reads them.
  TextView* title_;
  StudioButton *whole_, *range_;
  QLineEdit* link_;
  StudioButton* refresh_;
  TextView* hint_;
  QWidget* prepare_row_;
  StudioButton* prepare_;
  TextView* prepare_hint_;
  PictureView* picture_;
  TextView* frame_text_;
  TextView* facts_title_;
  TextView* facts_length_;
  QScrollArea* notice_area_;
  TextView* notice_;
  QWidget* timeline_slot_;
  EditPanel* edit_panel_;
  QWidget* main_;
  ReferencePanel* panel_;
  // Borrowed, never owned: null at first, and usable only while the DesktopState it points to is
  // alive.
  const DesktopState* state_ = nullptr;
  // The link thumbnail as an image handle, made again only when it changes.
  const void* thumbnail_pixels_ = nullptr;
  // Empty until a first handle is made, so check it before use.
  std::optional<ImageHandle> thumbnail_;
};

}  // namespace vlmr
