#pragma once
// Stand-ins for engine records and controllers that the desktop state holds
// but whose engine code is not in this tree yet. Each is idle and empty;
// none pretends that work ran. Replace each with the engine's type when it
// arrives, keeping the field names of DesktopState.

#include <filesystem>
#include <optional>
#include <string>

namespace vlmr {

// TO WIRE: the dense preview builder of the reference clip controllers.
struct DensePreviewSlot {
  bool running = false;
};

// TO WIRE: the reference link controller (debounced link preview).
struct ReferenceLinkSlot {
  bool debounce_armed = false;
  bool metadata_running = false;
  bool thumbnail_running = false;
};

// TO WIRE: the high-quality source range controller.
struct SourceRangeSlot {
  bool worker_running = false;
  bool wanted_differs_from_completed = false;
};

inline bool dense_preview_busy(const DensePreviewSlot& builder) { return builder.running; }
inline bool reference_preview_busy(const ReferenceLinkSlot& controller) {
  return controller.debounce_armed || controller.metadata_running || controller.thumbnail_running;
}
inline bool source_cache_needs_tick(const SourceRangeSlot& cache) {
  return cache.worker_running || cache.wanted_differs_from_completed;
}
// Cancels the source work and forgets its requests.
inline void reset_source_cache_state(SourceRangeSlot& cache) { cache = SourceRangeSlot{}; }
inline void cancel_reference_workers(ReferenceLinkSlot& controller) {
  controller = ReferenceLinkSlot{};
}
inline void cancel_dense_preview(DensePreviewSlot& builder) { builder = DensePreviewSlot{}; }

// TO WIRE: the error report prepared for review on the Feedback page.
struct FeedbackReportRecord {
  std::string json;
};

// TO WIRE: the running editor preview playback.
struct PlaybackSession {};

// TO WIRE: the hover preview of a Library item.
struct HoverPreview {
  std::optional<std::string> path;
  bool done = true;
};

}  // namespace vlmr
