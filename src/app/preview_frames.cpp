/*
 * Fetches the editor's still pictures on worker threads and hands them back as messages: the frame
 * at the playhead, and the first and last frame of the range. The request functions check whether
 * a worker runs, cancel a stale one, or start a new one with copies of what it needs; the worker
 * bodies get no DesktopState and answer through the sender. An answer carries the generation its
 * worker was started with. The running flags are cleared here only when a thread fails to start,
 * so the receiver of the answers must clear them before another worker can start.
 */
#include "app/preview_frames.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "app/inputs.h"
#include "app/job_start.h"
#include "app/job_workers.h"
#include "app/status.h"
#include "app/worker_events.h"
#include "media/proxy.h"
#include "media/scrub.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> bytes_of(std::string text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

void start_playhead_worker(DesktopState& s, const MediaTools& tools, const MediaProbe& source,
                           bool tile_shown) {
  s.frame_preview_running = true;
  s.frame_worker_generation = s.frame_preview_generation;
  // The previous worker has delivered its frame already; this returns at once.
  join_finished(s.frame_preview_thread);
  // An earlier request may have set the old flag; without a new one this worker would start out
  // cancelled.
  s.frame_preview_cancel = CancelFlag();
  std::optional<ReferenceMediaInfo> atlas;
  // A tile already on screen makes the atlas needless here; without one the worker tries it before
  // it grabs the exact frame.
  if (!tile_shown) atlas = reference_media_info(*s.page.dense_preview, source.path);
  WorkerSender tx = s.worker_tx;
  const std::uint64_t generation = s.frame_worker_generation;
  auto thread = spawn_slot_thread(
      [tx, tools, source, atlas = std::move(atlas), cancel = s.frame_preview_cancel,
       time = s.page.playhead, generation]() mutable {
        scrub_frame_worker(tx, std::move(tools), std::move(source), std::move(atlas), cancel, time,
                           generation);
      },
      [tx, generation](std::string text) {
        tx.send(worker::StillFrame{fail(std::move(text)), generation});
      });
  if (!thread) {
    // No worker means no answer, and a flag left true would make each later request return early.
    s.frame_preview_running = false;
    set_page_status(s, s.active_workspace,
                    fmt::format("미리보기 프레임을 만들지 못했습니다: {}", thread.error()));
    return;
  }
  s.frame_preview_thread = std::move(*thread);
}

}  // namespace

// The pointer leads into the page's own probe and holds only until that probe is replaced or
// reset, which is why the threads are given a copy.
const MediaProbe* preview_source(const DesktopState& s) {
  if (s.page.proxy_probe) return &*s.page.proxy_probe;
  if (s.page.media_probe) return &*s.page.media_probe;
  return nullptr;
}

void request_preview_frame(DesktopState& s) {
  request_range_frames(s);
  const MediaProbe* source = preview_source(s);
  bool tile_shown = false;
  if (!s.playing && source) {
    if (auto tile = scrub_reference_frame(*s.page.dense_preview, source->path, s.page.playhead)) {
      s.page.still_frame = rgba_image(std::move(tile->pixels), tile->width, tile->height);
      tile_shown = true;
    }
  }
  if (s.frame_preview_running) {
    // The running worker answers for an older playhead; its answer asks again.
    if (s.frame_worker_generation != s.frame_preview_generation) s.frame_preview_cancel.set();
    return;
  }
  const auto* tools = std::get_if<MediaTools>(&s.media_tools);
  if (!source || !tools) return;
  start_playhead_worker(s, *tools, *source, tile_shown);
}

void request_range_frames(DesktopState& s) {
  const auto range = current_frame_range(s);
  if (!range) return;
  const bool same = s.page.range_frames_key && same_frame_range(*s.page.range_frames_key, *range);
  if (s.range_frames_running) {
    // Only cancels: the new range starts with a later call, once the running flag is down.
    if (!same) s.range_frames_cancel.set();
    return;
  }
  if (same) return;
  const MediaProbe* source = preview_source(s);
  const auto* tools = std::get_if<MediaTools>(&s.media_tools);
  if (!source || !tools) return;
  s.page.range_frames_key = *range;
  s.range_frames_running = true;
  s.page.range_frames.reset();
  join_finished(s.range_frames_thread);
  s.range_frames_cancel = CancelFlag();
  const std::uint64_t generation = ++s.range_frames_generation;
  WorkerSender tx = s.worker_tx;
  auto thread = spawn_slot_thread(
      [tx, tools = *tools, source = *source, range = *range, cancel = s.range_frames_cancel,
       generation]() mutable {
        frame_grab_worker(tx, std::move(tools), std::move(source), std::move(range), cancel,
                          generation);
      },
      [tx, range = *range, generation](std::string text) {
        tx.send(worker::RangeFrame{range, fail(std::move(text)), generation});
      });
  if (!thread) {
    // The key stays set after a failed start, so the same range is not asked for again until the
    // range changes or the key is cleared, as resume_preview_work does.
    s.range_frames_running = false;
    if (range_frames_shown(s))
      set_page_status(s, s.active_workspace, fmt::format("구간 썸네일: {}", thread.error()));
    return;
  }
  s.range_frames_thread = std::move(*thread);
}

void resume_preview_work(DesktopState& s) {
  resume_first_input_work(s);
  if (s.active_workspace == kTabGrid) return;
  if (!s.page.range_frames && !s.range_frames_running) {
    // Without clearing the key, an unchanged range would count as already requested and its
    // missing pictures would not come.
    s.page.range_frames_key.reset();
    request_range_frames(s);
  }
  if (!s.page.still_frame && s.page.media_probe && !s.page.probe_running &&
      !s.frame_preview_running)
    request_preview_frame(s);
}

void start_dense_preview_cache(DesktopState& s) {
  const auto* tools = std::get_if<MediaTools>(&s.media_tools);
  const StateStore* store = loaded_store(s);
  if (!tools || !s.page.proxy_probe || !store) return;
  const bool reference = s.page.reference_edit_url.has_value();
  // A reference is identified by its URL and a local input by its original path, not by the
  // proxy's.
  const std::string id = reference            ? *s.page.reference_edit_url
                         : s.page.media_probe ? s.page.media_probe->path.string()
                                              : std::string();
  start_dense_preview_build(*s.page.dense_preview, *tools, *s.page.proxy_probe,
                            store->folder / "dense-preview-cache", reference ? "youtube" : "local",
                            id);
}

void scrub_frame_worker(WorkerSender tx, MediaTools tools, MediaProbe source,
                        std::optional<ReferenceMediaInfo> atlas, CancelFlag cancel, double time,
                        std::uint64_t generation) {
  if (atlas && atlas->sheet_cache) {
    std::optional<ScrubTile> tile;
    {
      // The lock covers only the tile read; sending and the frame grab happen after it is
      // released, so other users of the cache wait less.
      std::lock_guard lock(atlas->sheet_cache->mutex);
      // A failed read or an absent tile is not reported, since the exact frame is still to be
      // grabbed below.
      if (auto read = read_scrub_tile(atlas->sheet_cache->cache, atlas->atlas, cancel, false, time))
        tile = std::move(*read);
    }
    if (tile) tx.send(worker::ScrubFrame{std::move(*tile), generation});
  }
  auto grabbed = grab_frame_jpeg(tools, source, cancel, time);
  if (!grabbed) {
    tx.send(worker::StillFrame{std::move(grabbed).take_error(), generation});
    return;
  }
  tx.send(worker::StillFrame{bytes_of(std::move(*grabbed)), generation});
}

void frame_grab_worker(WorkerSender tx, MediaTools tools, MediaProbe source, FrameRange range,
                       CancelFlag cancel, std::uint64_t generation) {
  auto first = grab_frame_jpeg(tools, source, cancel, range.start);
  // The two pictures travel as a pair, so a failed first grab ends the work before the second is
  // tried.
  if (!first) {
    tx.send(worker::RangeFrame{std::move(range), std::move(first).take_error(), generation});
    return;
  }
  auto last = grab_frame_jpeg(tools, source, cancel, range.last);
  if (!last) {
    tx.send(worker::RangeFrame{std::move(range), std::move(last).take_error(), generation});
    return;
  }
  tx.send(worker::RangeFrame{std::move(range),
                             std::pair(bytes_of(std::move(*first)), bytes_of(std::move(*last))),
                             generation});
}

}  // namespace vlmr
