#pragma once

#include <QCheckBox>
#include <QProgressBar>
#include <array>
#include <vector>

#include "desktop/root_view.h"
#include "desktop/view_kit.h"

class QScrollArea;

namespace vlmr {

class PictureView;
class ToolCardView;

// The Settings tab: the title, the bar of six section tabs and the card of
// the selected section in the "settings-content" scroll area (the media
// tools section adds one card per probed tool below its own). Every card
// is built once; `sync` shows the selected one and writes what changed.
class SettingsPage : public PageView {
  Q_OBJECT

 public:
  SettingsPage(QWidget* parent, RootView& root);
  void sync(const DesktopState& state) override;

  StudioButton* section_tab(std::size_t index) const { return tabs_[index]; }
  QWidget* card(std::size_t index) const { return cards_[index]; }
  const std::vector<ToolCardView*>& tool_cards() const { return tool_cards_; }

 private:
  void build_display(QWidget* card);
  void build_ocio(QWidget* card);
  void build_update(QWidget* card);
  void build_tools(QWidget* card);
  void build_presets(QWidget* card);
  void build_feedback(QWidget* card);
  void sync_display(const DesktopState& s);
  void sync_ocio(const DesktopState& s);
  void sync_update(const DesktopState& s);
  void sync_tools(const DesktopState& s);
  void sync_presets(const DesktopState& s);
  void sync_feedback(const DesktopState& s);

  TextView* title_;
  TextView* notice_;  // the status of an action taken on this page
  std::array<StudioButton*, 6> tabs_{};
  std::array<QWidget*, 6> cards_{};
  std::array<TextView*, 6> headings_{};
  QScrollArea* scroll_;

  // Display
  TextView* language_label_;
  PickList* language_;
  TextView* theme_label_;
  std::array<StudioButton*, 3> theme_cards_{};
  std::array<TextView*, 3> theme_names_{};
  std::array<TextView*, 3> theme_notes_{};
  TextView* background_label_;
  StudioButton* background_choose_;
  StudioButton* background_reset_;
  TextView* background_name_;
  TextView* background_hint_;
  PictureView* background_preview_;
  TextView* background_error_;

  // OCIO / Pipeline
  TextView* ocio_label_;
  TextView* ocio_path_;
  StudioButton* ocio_choose_;
  StudioButton* ocio_reset_;
  TextView* ocio_note_;
  TextView* output_label_;
  StudioButton* output_choose_;
  StudioButton* output_reset_;
  TextView* output_text_;
  TextView* output_hint_;

  // App update
  TextView* version_;
  TextView* update_status_;
  TextView* update_activity_;
  QProgressBar* update_progress_;
  StudioButton* update_check_;
  StudioButton* update_install_;
  StudioButton* update_rollback_;
  StudioButton* update_clean_;
  StudioButton* update_cancel_;

  // Media tools
  StudioButton* tools_refresh_;
  StudioButton* tools_cancel_;
  StudioButton* tools_repair_all_;
  StudioButton* tools_rollback_;
  TextView* tools_note_;
  QCheckBox* tool_details_;
  LabeledField* workers_;
  LabeledField* retries_;
  TextView* tools_summary_;
  QCheckBox* auto_copy_gif_;
  StudioButton* save_settings_;
  QWidget* tool_row_;
  std::vector<ToolCardView*> tool_cards_;

  // Presets
  LabeledField* preset_name_;
  StudioButton* save_preset_;
  QWidget* preset_list_;
  std::vector<StudioButton*> preset_buttons_;

  // Feedback
  TextView* feedback_text_;
  StudioButton* write_feedback_;
  TextView* feedback_note_;
};

// One probed media tool: name and status, version, architectures, warnings,
// the paths when asked for, and its own repair button; 300 pixels wide.
class ToolCardView : public QWidget {
  Q_OBJECT

 public:
  ToolCardView(QWidget* parent, Sender& sender);
  void sync(const DesktopState& state, const Health& health);

  TextView* name() const { return name_; }
  TextView* status() const { return status_; }
  TextView* version() const { return version_; }
  TextView* architectures() const { return architectures_; }
  StudioButton* repair() const { return repair_; }
  // The texts under the architectures line, in order, as shown now.
  std::vector<std::string> detail_lines() const;

 private:
  TextView* line(int size);

  std::string tool_;
  QWidget* content_;
  class QVBoxLayout* details_layout_;
  QWidget* details_;
  TextView* name_;
  TextView* status_;
  TextView* version_;
  TextView* architectures_;
  std::vector<TextView*> detail_views_;
  StudioButton* repair_;
  TextView* error_;
};

}  // namespace vlmr
