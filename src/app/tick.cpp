/*
 * Advances background work by polling: each tick refreshes the source cache, the preview
 * controllers, the update checks, the worker events and finally playback. Progress is written into
 * DesktopState, and a follow-up task goes back to the caller. A resumed export or a worker event
 * that yields a task ends the tick early, and the steps after it wait for a later tick.
 */
#include "app/tick.h"

#include <fmt/format.h>

#include "app/job_start.h"
#include "app/library.h"
#include "app/status.h"
#include "app/timeline.h"
#include "app/update.h"
#include "app/worker_events.h"
#include "update/app_update.h"

namespace vlmr {

namespace {

constexpr std::uint8_t kWaitClip = 0;
constexpr std::string_view kMetadataTitle = "Reference · URL metadata";

void poll_preview(DesktopState& s, ReferencePreviewState& preview) {
  if (poll_reference_preview(preview) && preview.notice)
    s.failure_context = std::pair(std::string(kMetadataTitle), *preview.notice);
}

void check_install_report(DesktopState& s) {
  if (!s.install_intent_pending) return;
  if (const StateStore* store = loaded_store(s)) {
    if (auto bundle = current_app_bundle_path()) {
      if (auto report = read_install_report(store->folder, *bundle); report && *report) {
        // The status "intent" keeps the wait open; another status ends it and is shown to the
        // user.
        if ((*report)->status != "intent") {
          s.install_intent_pending = false;
          // The message is built before the report is moved into the state, since the move may
          // empty its strings.
          s.update_status_text =
              install_report_message((*report)->status, (*report)->version, (*report)->error);
          s.install_report = std::move(**report);
        }
      }
    }
  }
  // Checked after the report is read, so one found on the last tick before giving up still counts.
  if (Clock::now() > s.startup_deadline) s.install_intent_pending = false;
}

}  // namespace

void poll_stored_workspaces(DesktopState& s) {
  for (auto& [page, workspace] : s.workspaces) {
    poll_preview(s, *workspace.reference_preview);
    (void)poll_dense_preview(*workspace.dense_preview);
  }
}

Task apply_tick(DesktopState& s) {
  tick_library_hover(s, Clock::now());
  refresh_source_cache_state(s);
  const auto* tools = std::get_if<MediaTools>(&s.media_tools);
  if (tools) poll_source_range_cache(*s.source_range_cache, *tools);

  const SourceCacheState& cache = *s.source_range_cache;
  if (!cache.request || (cache.ready && source_cache_request_eq(*cache.ready, *cache.request))) {
    // The phase is reset as it is read, so the waiting export resumes once and not again on the
    // next tick.
    const std::uint8_t phase = std::exchange(s.source_range_phase, kSourceRangeIdle);
    if (phase != kSourceRangeIdle) {
      // The wait itself held job_running; it is released before the export message is sent again.
      s.job_running = false;
      return update_app(s, Message(phase == kWaitClip ? MessageKind::ExportReferenceClip
                                                      : MessageKind::ExportScenes));
    }
  }

  poll_stored_workspaces(s);
  poll_preview(s, *s.page.reference_preview);
  const DensePreviewPoll dense = poll_dense_preview(*s.page.dense_preview);
  if (dense.kind == DensePreviewPoll::Kind::kReady) {
    append_log_line(s, std::string(kDensePreviewReadyLog));
  } else if (dense.kind == DensePreviewPoll::Kind::kError) {
    append_log_line(s, fmt::format("미리보기 보조 캐시: {}", dense.error));
  }

  // The flag is cleared whatever the other conditions say, so the acknowledgement is tried at most
  // once each time it is set.
  if (std::exchange(s.startup_ack_pending, false) && loaded_store(s) && tools) {
    if (auto acked = acknowledge_update_startup(); !acked)
      set_status(s, fmt::format("앱 시작 확인 실패: {}", acked.error()));
  }
  check_install_report(s);

  // A returned task leaves the remaining events queued for the next tick.
  while (auto event = s.worker_rx.try_recv())
    if (auto task = apply_worker_event(s, std::move(*event))) return std::move(*task);

  tick_editor_playback(s);
  return Task::none();
}

}  // namespace vlmr
