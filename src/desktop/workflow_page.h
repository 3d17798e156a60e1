#pragma once

#include <QWidget>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop_state.h"
#include "app/workspace_views/start_gate.h"
#include "desktop/layouts.h"
#include "desktop/view_kit.h"

class QScrollArea;
class QStackedLayout;

namespace vlmr {

class EditPanel;
class IconCanvas;
class PictureView;
class ProgressRowView;
class RootView;
class WorkflowSettings;

// One row of the editor pane's input list: the thumbnail (or the position)
// and the file name.
class InputRow : public QWidget {
  Q_OBJECT

 public:
  explicit InputRow(QWidget* parent);
  void sync(const std::filesystem::path& path, std::size_t index, const ImageHandle* thumbnail);
  TextView* name() const { return name_; }

 private:
  PictureView* picture_;
  TextView* number_;
  TextView* name_;
};

// The Convert page's work pane with inputs: the first input's preview, its
// media line and the list of inputs, laid out for the pane's size.
class EditorPane : public QWidget {
  Q_OBJECT

 public:
  EditorPane(QWidget* parent, RootView& root, Sender send);
  void sync(const DesktopState& state, QSize size);
  QWidget* preview_box() const { return preview_box_; }
  TextView* placeholder() const { return placeholder_; }
  TextView* list_header() const { return list_header_; }
  std::size_t rows() const { return rows_.size(); }
  EditPanel* edit_panel() const { return edit_panel_; }

 private:
  QScrollArea* editor_scroll_;
  QBoxLayout* column_;
  QWidget* preview_box_;
  PictureView* preview_;
  TextView* placeholder_;
  TextView* caption_;
  TextView* name_;
  TextView* media_;
  QWidget* timeline_slot_;
  EditPanel* edit_panel_;
  QWidget* list_;
  TextView* list_header_;
  QScrollArea* sources_;
  KeyedRows<InputRow> rows_;
};

// The Grid Maker preview: one page of cells drawn to fit the pane; a click
// on an occupied cell selects its input while the page is interactive.
class GridPreview : public QWidget {
  Q_OBJECT

 public:
  GridPreview(QWidget* parent, Sender& sender);
  void sync(const DesktopState& state, bool interactive);
  // The cell rectangles of the last paint, for tests and clicks.
  QRectF cell_rect(std::size_t cell) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  struct Cell {
    bool occupied = false;
    std::size_t index = 0;
    std::uint64_t image_id = 0;
    QImage image;
    std::string name;
    bool operator==(const Cell& o) const {
      return occupied == o.occupied && index == o.index && image_id == o.image_id && name == o.name;
    }
  };
  struct Snapshot {
    std::optional<GridLayout> layout;
    std::string error;
    Rgba background;
    std::vector<Cell> cells;
    std::size_t selected = 0;
    bool file_names = false;
    std::string burn_in;
    bool interactive = false;
    bool operator==(const Snapshot&) const = default;
  };
  QRectF grid_origin() const;

  Sender& sender_;
  Snapshot shown_;
};

// The Convert (tab 0) or Grid Maker (tab 1) page: header, conversion type
// chooser, the work pane beside the settings panel, and the footer with the
// output summary, the start button and the job status.
class WorkflowPage : public QWidget {
  Q_OBJECT

 public:
  WorkflowPage(QWidget* parent, RootView& root, std::uint8_t tab);
  void set_sender(Sender sender) { sender_ = std::move(sender); }
  void sync(const DesktopState& state);

  StudioButton* start_button() const { return start_; }
  TextView* start_label() const { return start_label_; }
  TextView* status_text() const { return status_; }
  TextView* location_text() const { return location_; }
  TextView* summary_text() const { return summary_; }
  // The Convert page's editor (null on the Grid Maker page), made the first
  // time inputs come or anything asks for it: without inputs it is hidden.
  EditorPane* editor();
  // Makes one hidden part not made yet (the editor, then the settings
  // sections and the output section's hidden blocks); false when every
  // part is made.
  bool build_next_part();
  GridPreview* grid_preview() const { return grid_preview_; }
  // The message the start button sends now.
  MessageKind start_message() const { return start_message_; }

 private:
  void build_header(QBoxLayout* page);
  void build_type_chooser(QBoxLayout* page);
  void build_convert_pane(QBoxLayout* body, RootView& root);
  void build_grid_pane(QBoxLayout* body);
  void build_footer(QBoxLayout* page);
  void sync_header(const DesktopState& s, bool enabled);
  void sync_grid_pane(const DesktopState& s, bool enabled);
  void sync_footer(const DesktopState& s, bool enabled);

  std::uint8_t tab_;
  RootView& root_;
  Sender sender_;
  const DesktopState* state_ = nullptr;  // the state of the last sync, for resizes

  TextView *title_, *intro_;
  StudioButton *open_, *add_, *clear_;
  std::array<StudioButton*, 7> types_{};
  std::array<TextView*, 7> type_labels_{}, type_subs_{};
  StudioButton* recommend_ = nullptr;

  // Convert
  QStackedLayout* convert_stack_ = nullptr;
  QWidget* drop_zone_ = nullptr;
  std::array<TextView*, 3> drop_texts_{};
  StudioButton* drop_open_ = nullptr;
  SizeReporter* editor_host_ = nullptr;
  EditorPane* editor_ = nullptr;
  // Grid Maker
  TextView *grid_heading_ = nullptr, *page_label_ = nullptr, *still_caption_ = nullptr,
           *grid_size_ = nullptr, *selection_label_ = nullptr, *count_line_ = nullptr;
  StudioButton *auto_layout_ = nullptr, *prev_page_ = nullptr, *next_page_ = nullptr,
               *move_left_ = nullptr, *move_right_ = nullptr, *remove_ = nullptr,
               *grid_open_ = nullptr;
  QWidget* selection_row_ = nullptr;
  SizeReporter* preview_host_ = nullptr;
  GridPreview* grid_preview_ = nullptr;

  WorkflowSettings* settings_ = nullptr;

  // Footer
  TextView *summary_, *location_;
  StudioButton *save_to_, *default_dir_, *start_;
  TextView* start_label_;
  IconCanvas* start_arrow_;
  QWidget* progress_box_;
  ProgressRowView* progress_;
  StudioButton* cancel_;
  TextView* status_;
  StudioButton* open_folder_;
  MessageKind start_message_ = MessageKind::StartConversion;
};

}  // namespace vlmr
