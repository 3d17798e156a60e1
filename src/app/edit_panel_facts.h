#pragma once
// What the edit and preview panel shows, computed from the state without
// the toolkit: the timeline value, the readout and the range texts.

#include <string>

#include "app/desktop_state.h"
#include "app/workspace_views/timeline_model.h"

namespace vlmr {

struct EditPanelFacts {
  Timeline timeline;      // filmstrip images aside
  std::string readout;    // "{playhead} / {duration}"
  std::string in_label;   // "IN {time}"
  std::string out_label;  // "OUT {time}"
  std::string length;     // the time of max(OUT − IN, 0)
  bool playing = false;
};

// `interactive`: no job runs and the input is not being probed.
EditPanelFacts edit_panel_facts(const DesktopState& state, bool interactive);

// The scene list's check box label: "{Cut} {i + 1} · {start}–{end}" with
// two decimals.
std::string scene_check_label(std::uint8_t language, std::size_t index, const SceneSpan& scene);

}  // namespace vlmr
