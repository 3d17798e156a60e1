#pragma once

#include <QWidget>
#include <array>
#include <vector>

#include "app/desktop_state.h"
#include "desktop/view_kit.h"

class QVBoxLayout;

class QScrollArea;

namespace vlmr {

class RootView;
class StudioButton;

// Whether the settings panel's fields take edits: no job and no probe runs.
bool settings_enabled(const DesktopState& state);

// The GIF block: frame rate field, quality pick list and the loop box.
class GifOptionsView : public QWidget {
  Q_OBJECT

 public:
  GifOptionsView(QWidget* parent, Sender& sender);
  void sync(const DesktopState& state, bool enabled);

 private:
  LabeledField* fps_;
  PickList* quality_;
  QCheckBox* loop_;
};

// A row of a label, a slider and the stored number beside it (a stored
// value above the slider's end shows at the end of the slider).
class SliderRow : public QWidget {
  Q_OBJECT

 public:
  SliderRow(QWidget* parent, Sender& sender, MessageKind kind, int max, bool caption_in_row);
  void sync(std::uint8_t language, std::string_view caption, int value);
  QSlider* slider() const { return slider_; }
  TextView* number() const { return number_; }
  TextView* caption() const { return caption_; }

 private:
  TextView* caption_;
  QSlider* slider_;
  TextView* number_;
  int max_;
};

// The settings panel beside the work pane of the Convert (tab 0) or Grid
// Maker (tab 1) page: heading, section tabs and the selected section in the
// scroll area "workflow-settings". A section is made when first selected,
// or by `build_next_part`; only the sections the page has a tab for
// are ever made (the Grid Maker has no scene section).
class WorkflowSettings : public QWidget {
  Q_OBJECT

 public:
  WorkflowSettings(QWidget* parent, RootView& root, std::uint8_t tab, Sender& sender);
  void sync(const DesktopState& state);
  // Makes one section not made yet, hidden, then one hidden block of the
  // Convert page's output section; false when every one is made.
  bool build_next_part();

 private:
  QWidget* section(std::size_t index);
  // Whether the page has a tab for section `index`.
  bool shows(std::size_t index) const;

  std::uint8_t tab_;
  RootView& root_;
  Sender& sender_;
  QWidget* holder_;
  QVBoxLayout* sections_layout_;
  TextView* heading_;
  std::vector<std::pair<std::uint8_t, StudioButton*>> tabs_;
  std::vector<TextView*> tab_labels_;
  std::vector<QFrame*> tab_underlines_;
  QScrollArea* scroll_;
  std::array<QWidget*, 4> sections_{};
};

}  // namespace vlmr
