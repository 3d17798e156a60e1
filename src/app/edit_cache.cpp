/*
 * Prepares light edit media in the background, once for the local source and once for a reference
 * link. The GUI-side function checks that the tools are present, marks the job as running, then
 * launches a thread with copies of what it needs, so the worker bodies never touch the state.
 * Progress and the final result travel back as events through the worker sender. The error
 * callback sends the same kind of event as a normal end, so the receiver has one place to finish
 * the job.
 */
#include "app/edit_cache.h"

#include <utility>

#include "app/job_start.h"
#include "app/job_workers.h"
#include "app/status.h"
#include "app/timeline.h"
#include "media/proxy.h"
#include "reference/reference_edit.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

void begin_job(DesktopState& s, std::string label) {
  set_job_status(s, std::move(label));
  s.page.job_progress = 0;
  stop_editor_playback(s);
  s.job_running = true;
  // A fresh flag keeps a cancel meant for an earlier job away from this one. Callers copy it into
  // their thread, so this must run before the launch.
  s.job_cancel = CancelFlag();
  s.job_workspace = s.active_workspace;
}

}  // namespace

fs::path edit_cache_root(const DesktopState& s) { return app_data_folder(s) / "edit-cache"; }

fs::path reference_edit_root(const DesktopState& s) {
  return app_data_folder(s) / "reference-cache";
}

Task prepare_edit_cache(DesktopState& s) {
  const auto* tools = std::get_if<MediaTools>(&s.media_tools);
  if (!s.page.media_probe || !tools) return Task::none();
  begin_job(s, "편집 캐시 준비");
  set_status(s, "편집용 프록시·필름스트립·파형을 준비합니다.");
  WorkerSender tx = s.worker_tx;
  // The error callback needs the path too, and the probe itself is moved into the worker.
  const fs::path source = s.page.media_probe->path;
  launch_main_thread(
      s,
      [tx, tools = *tools, probe = *s.page.media_probe, root = edit_cache_root(s),
       cancel = s.job_cancel]() mutable {
        edit_cache_worker(tx, std::move(tools), std::move(probe), std::move(root), cancel);
      },
      [tx, source](std::string text) {
        tx.send(worker::EditCacheReady{source, fail(std::move(text))});
      });
  return Task::none();
}

Task prepare_reference_edit(DesktopState& s) {
  // Edit mode is entered even when the tools are missing and no job starts.
  s.page.edit_mode = true;
  const auto* tools = std::get_if<MediaTools>(&s.media_tools);
  if (!tools) return Task::none();
  s.page.reference_edit_failed_url.reset();
  begin_job(s, "레퍼런스 편집 준비");
  set_status(s, "레퍼런스 프리뷰·편집 캐시를 준비합니다.");
  WorkerSender tx = s.worker_tx;
  // Computed once, so the worker and the error callback report the same link.
  const std::string link = reference_link(s.page.reference_url);
  launch_main_thread(
      s,
      [tx, tools = *tools, metadata = s.page.reference_preview->info, link,
       root = reference_edit_root(s), cancel = s.job_cancel]() mutable {
        reference_edit_worker(tx, std::move(tools), std::move(metadata), link, std::move(root),
                              cancel);
      },
      [tx, link](std::string text) {
        tx.send(worker::ReferenceEditReady{fail(std::move(text)), link});
      });
  return Task::none();
}

void edit_cache_worker(WorkerSender tx, MediaTools tools, MediaProbe source, fs::path root,
                       CancelFlag cancel) {
  // The source is only lent to the build, which leaves its path usable for the event below.
  auto result = with_progress_relay(tx, [&](const ProgressSender& progress) {
    return build_edit_cache(tools, source, root, cancel, progress);
  });
  tx.send(worker::EditCacheReady{source.path, std::move(result)});
}

void reference_edit_worker(WorkerSender tx, MediaTools tools, std::optional<ReferenceInfo> metadata,
                           std::string link, fs::path root, CancelFlag cancel) {
  auto result =
      with_progress_relay(tx, [&](const ProgressSender& progress) -> Result<ReferenceEdit> {
        auto media = prepare_reference_edit_media(tools, link, metadata, root, cancel, progress);
        if (!media) return std::move(media).take_error();
        return ReferenceEdit{std::move(media->info), std::move(media->source),
                             std::move(media->assets)};
      });
  tx.send(worker::ReferenceEditReady{std::move(result), std::move(link)});
}

}  // namespace vlmr
