/*
 * Runs three background jobs for state that one GUI thread owns: fetching metadata and a thumbnail
 * for a typed link, caching the source video in high quality, and building a scrub atlas. In each,
 * a call records what is wanted, a worker does the slow part, and a later poll brings the result
 * back into the state. Link and atlas results travel through a queue stamped with a generation
 * number, so results of an abandoned request can be told apart and dropped. The source cache job
 * instead writes into a shared slot that is read after its thread is joined.
 */
#include "reference/reference_preview.h"

#include <cmath>

#include "foundation/paths.h"
#include "foundation/text.h"
#include "reference/reference_url.h"
#include "reference/source_cache.h"

namespace vlmr {

namespace {

MonotonicTime now_or(std::optional<MonotonicTime> now) {
  return now ? *now : MonotonicClock::now();
}

// Set the cancel flag before calling this, or the wait lasts as long as the work does. The joins
// must precede the clear, because destroying a std::thread that is still joinable ends the
// program.
void join_all(std::vector<WorkerThread>& workers) {
  for (auto& worker : workers)
    if (worker.thread.joinable()) worker.thread.join();
  workers.clear();
}

// The lambda captures copies and never `state` itself, so the worker keeps the generation it was
// started for even after the state has moved on to another link.
void start_thumbnail_worker(ReferencePreviewState& state, std::string address) {
  state.thumbnail_loading = true;
  state.workers.push_back(
      start_worker([messages = state.messages, address = std::move(address), cancel = state.cancel,
                    generation = state.generation, network = state.thumbnail_network] {
        messages->push({generation, fetch_thumbnail(address, cancel, network)});
      }));
}

}  // namespace

// ---- Link preview ----

ReferencePreviewState::~ReferencePreviewState() { cancel_reference_workers(*this); }

// On the heap because the state can be neither copied nor moved; an owner passes the pointer
// around instead.
std::unique_ptr<ReferencePreviewState> new_reference_preview_state() {
  return std::make_unique<ReferencePreviewState>();
}

void set_reference_url(ReferencePreviewState& state, std::string_view text,
                       std::optional<MonotonicTime> now) {
  cancel_reference_workers(state);
  // Joining the old workers does not empty the queue: one of them may have pushed its result just
  // before it ended. The new number makes poll_reference_preview skip such messages.
  ++state.generation;
  state.url_text = std::string(trim_unicode_whitespace(text));
  state.info.reset();
  state.thumbnail.reset();
  state.notice.reset();
  state.thumbnail_error.reset();
  // A usable link only arms the timer, and each further change sets it anew: text entered at 0 ms
  // and changed at 400 ms is fetched from 950 ms on. Empty text gets neither a timer nor a notice.
  if (normalize_reference_url(state.url_text)) {
    state.debounce_until = now_or(now) + kLinkDebounce;
  } else if (!state.url_text.empty()) {
    state.notice = std::string(kInvalidLinkNotice);
  }
}

void set_reference_url_text(ReferencePreviewState& state, std::optional<MonotonicTime> now) {
  // Copied first, since set_reference_url takes a view and overwrites url_text.
  const std::string text = state.url_text;
  const MonotonicTime at = now_or(now);
  set_reference_url(state, text, at);
  // Pulls the deadline back to the same instant, so a poll at that time or later starts the fetch.
  // An invalid link has no deadline and stays without one.
  if (state.debounce_until) state.debounce_until = at;
}

bool poll_reference_preview(ReferencePreviewState& state, std::optional<MonotonicTime> now) {
  if (state.debounce_until && now_or(now) >= *state.debounce_until) {
    state.debounce_until.reset();
    // set_reference_url has set the old flag through cancel_reference_workers; workers given that
    // one would start out cancelled.
    state.cancel = CancelFlag{};
    state.info_loading = true;
    state.thumbnail_loading = true;
    state.workers.push_back(start_worker([messages = state.messages, link = state.url_text,
                                          cancel = state.cancel, generation = state.generation] {
      messages->push({generation, probe_reference_info(link, cancel, ProgressSender())});
    }));
    auto url = normalize_reference_url(state.url_text);
    // A length of 11 marks a video site id. The other ids are longer: "social_twitter__" alone has
    // 16 characters, "social_instagram__" 18, and "web_" is followed by a hash. For these 11
    // characters the thumbnail can be fetched alongside the metadata instead of after it.
    if (url && url->cache_id.size() == 11) {
      state.workers.push_back(
          start_worker([messages = state.messages, id = url->cache_id, cancel = state.cancel,
                        generation = state.generation, network = state.thumbnail_network] {
            messages->push({generation, fetch_video_site_thumbnail(id, cancel, network)});
          }));
    } else {
      // Other sites name their thumbnail in the metadata.
      state.thumbnail_loading = false;
    }
  }

  bool metadata_failed = false;
  while (auto message = state.messages->try_pop()) {
    // Skipped before the loading flags are touched, as those now describe the current text.
    if (message->generation != state.generation) continue;
    if (auto* info = std::get_if<Result<ReferenceInfo>>(&message->result)) {
      state.info_loading = false;
      if (!info->ok()) {
        state.notice = info->error();
        // Without metadata no thumbnail is coming unless one is already on its way.
        if (!state.thumbnail && !state.thumbnail_loading && !state.thumbnail_error)
          state.thumbnail_error = info->error();
        metadata_failed = true;
        continue;
      }
      // Video site ids are left out because their thumbnail worker was started together with the
      // probe. This has to run before the move below, which takes the contents out of `info`.
      if ((*info)->id.size() != 11 && (*info)->thumbnail)
        start_thumbnail_worker(state, *(*info)->thumbnail);
      state.info = std::move(info->value());
      state.notice.reset();
    } else {
      auto& image = std::get<Result<RgbaImage>>(message->result);
      state.thumbnail_loading = false;
      if (image.ok()) {
        state.thumbnail = std::move(image.value());
      } else {
        // Kept apart from `notice`: a missing image leaves the metadata usable and does not make
        // the poll return true.
        state.thumbnail_error = image.error();
      }
    }
  }

  // A worker sets its finished flag as its last step, so these joins hardly wait. One that pushes
  // after the loop above has drained the queue is joined here, and its message is taken on the
  // next tick.
  std::erase_if(state.workers, [](WorkerThread& worker) {
    if (!worker.done()) return false;
    worker.thread.join();
    return true;
  });
  return metadata_failed;
}

// Blocks until the workers have ended. The generation stays the same, so results already queued
// still count at the next poll unless set_reference_url follows.
void cancel_reference_workers(ReferencePreviewState& state) {
  state.cancel.set();
  join_all(state.workers);
  state.debounce_until.reset();
  state.info_loading = false;
  state.thumbnail_loading = false;
}

// ---- High-quality range cache ----

bool source_cache_request_eq(const SourceCacheRequest& a, const SourceCacheRequest& b) {
  // Times are compared exactly, so for a range request the slightest move of a mark makes a
  // different request.
  if (!(a.duration == b.duration) || a.link != b.link) return false;
  if (a.range.has_value() != b.range.has_value()) return false;
  if (a.range && !(a.range->start == b.range->start && a.range->end == b.range->end)) return false;
  return a.cache_root == b.cache_root || same_path_components(a.cache_root, b.cache_root);
}

SourceCacheState::~SourceCacheState() {
  reset_source_cache_state(*this);
  // The reset only sets the cancel flag; the join has to happen here, before the job's thread
  // object is destroyed.
  if (job && job->worker.thread.joinable()) job->worker.thread.join();
}

void request_source_cache(SourceCacheState& state, std::string_view link,
                          const std::filesystem::path& cache_root, double duration, double in,
                          double out, std::optional<MonotonicTime> now) {
  std::optional<SourceCacheRequest> wanted;
  // `out` may pass the end by up to a millisecond, and fmin below cuts it back: with a duration of
  // 400, an `out` of 400.0005 becomes 400.
  const bool usable = std::isfinite(duration) && std::isfinite(in) && std::isfinite(out) &&
                      out <= duration + 0.001 && in < out && in >= 0 && duration > 0;
  if (usable) {
    // A 200 s video gives the same request wherever the marks are. At 600 s the marks 10 and 100
    // ask for that 90 s range, while 10 and 200 span 190 s and ask for nothing.
    if (duration <= kBackgroundWholeLimit) {
      wanted = SourceCacheRequest{std::nullopt, std::string(link), cache_root, duration};
    } else if (out - in <= kBackgroundRangeLimit) {
      wanted = SourceCacheRequest{DownloadSection{in, std::fmin(out, duration)}, std::string(link),
                                  cache_root, duration};
    }
  }
  const bool same = (!wanted && !state.request) ||
                    (wanted && state.request && source_cache_request_eq(*wanted, *state.request));
  // Returning before changed_at is written lets callers repeat the same marks freely: neither the
  // settle time nor a running job is disturbed.
  if (same) return;
  // Only flagged here, so the GUI thread does not wait; poll_source_range_cache joins the job once
  // it has ended.
  if (state.job) state.job->cancel.set();
  if (wanted) state.changed_at = now_or(now);
  state.request = std::move(wanted);
  state.ready.reset();
  state.status_text.clear();
}

void reset_source_cache_state(SourceCacheState& state) {
  if (state.job) state.job->cancel.set();
  state.request.reset();
  state.ready.reset();
  state.status_text.clear();
}

void poll_source_range_cache(SourceCacheState& state, const MediaTools& tools,
                             std::optional<MonotonicTime> now) {
  if (state.job) {
    // One job at a time: a new request waits here until the old job, even a cancelled one, has
    // ended.
    if (!state.job->worker.done()) return;
    SourceCacheJob job = std::move(*state.job);
    state.job.reset();
    job.worker.thread.join();
    // The flag matters when the marks go from A to B and back to A: the first job matches the
    // request again but was cancelled, so it is ignored and A is started anew.
    const bool wanted = state.request && source_cache_request_eq(*state.request, job.request) &&
                        !job.cancel.is_set();
    if (wanted) {
      // The slot is still empty if the worker's body threw, since start_worker swallows the
      // exception; that counts as a failure.
      const bool succeeded = *job.outcome && (*job.outcome)->ok();
      // Holds failed requests as well; only status_text tells the two outcomes apart.
      state.ready = job.request;
      state.status_text = succeeded ? "고화질 캐시 준비 완료 · 내보내기에 재사용"
                                    : "백그라운드 캐시 준비 중단 · 내보낼 때 다시 시도";
    }
  }
  if (!state.request) return;
  if (state.ready && source_cache_request_eq(*state.ready, *state.request)) return;
  const MonotonicTime at = now_or(now);
  // A request changed at 5.0 s starts at 6.2 s at the earliest.
  if (at < state.changed_at || at - state.changed_at < kSourceCacheSettle) return;

  const SourceCacheRequest request = *state.request;
  const CancelFlag cancel;
  auto outcome = std::make_shared<std::optional<Status>>();
  state.status_text = request.range ? "선택 구간 고화질 캐시 준비 중 · 편집을 계속하셔도 됩니다"
                                    : "고화질 원본 준비 중 · 편집을 계속하셔도 됩니다";
  WorkerThread worker = start_worker([request, tools, cancel, outcome] {
    // The worker's progress is never shown: a sender nobody listens to.
    auto cached =
        prepare_background_source_cache(tools, request.link, request.range, request.cache_root,
                                        request.duration, cancel, ProgressSender());
    if (cached) {
      *outcome = Status();
    } else {
      *outcome = Status(std::move(cached).take_error());
    }
  });
  state.job = SourceCacheJob{request, cancel, std::move(worker), std::move(outcome)};
}

bool source_cache_needs_tick(const SourceCacheState& state) {
  // A job needs ticks even after its request was dropped, because the poll is what joins it and
  // frees the slot.
  if (state.job) return true;
  if (!state.request) return false;
  if (!state.ready) return true;
  return !source_cache_request_eq(*state.ready, *state.request);
}

// ---- Dense preview ----

namespace {

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.native() == b.native() || a == b;
}

}  // namespace

DensePreviewState::~DensePreviewState() {
  // A moved-from state can still have `worker` set, but with an empty thread inside; the joinable
  // test then skips both the cancel and the join.
  if (worker && worker->thread.joinable()) {
    cancel.set();
    worker->thread.join();
  }
}

DensePreviewState new_dense_preview_state() { return DensePreviewState(); }

void scrub_atlas_worker(const MediaTools& tools, const MediaProbe& source,
                        const std::filesystem::path& cache_root, std::string kind,
                        std::string source_id, const CancelFlag& cancel,
                        std::shared_ptr<SharedSheetCache> sheets,
                        std::shared_ptr<MessageQueue<DensePreviewMessage>> messages,
                        std::uint64_t generation) {
  AtlasOptions options = parse_atlas_options(nullptr);
  options.reuseSource = true;
  // Nobody listens to this build's progress.
  auto built = build_scrub_atlas(tools, source, options, cache_root, kind, source_id, cancel,
                                 ProgressSender());
  DensePreviewMessage message{generation, std::string()};
  // The tile read here is thrown away, and a failure to read it does not turn a finished atlas
  // into an error. The lock is released before the message goes out.
  if (built) {
    {
      // Decodes the first sheet so the first scrub is served at once.
      std::lock_guard lock(sheets->mutex);
      (void)read_scrub_tile(sheets->cache, *built, cancel, false, 0.0);
    }
    message.result = std::move(*built);
  } else {
    message.result = built.error();
  }
  messages->push(std::move(message));
}

void start_dense_preview_build(DensePreviewState& state, const MediaTools& tools,
                               const MediaProbe& source, const std::filesystem::path& cache_root,
                               std::string_view kind, std::string_view source_id) {
  // After a failed build the path is still set, but nothing is building and no atlas exists, so
  // asking again for the same source starts a new build.
  if (state.source_path && same_path(*state.source_path, source.path) &&
      (state.building || state.atlas))
    return;
  // Must come before the captures below: it raises the generation and swaps the sheet cache, and
  // the new worker needs both new values.
  cancel_dense_preview(state);
  state.source_path = source.path;
  state.building = true;
  // The old flag was just set. The new one outlives the build, as scrub_reference_frame also
  // passes it on.
  state.cancel = CancelFlag();
  state.worker =
      start_worker([tools, source, cache_root, kind = std::string(kind),
                    id = std::string(source_id), cancel = state.cancel, sheets = state.sheet_cache,
                    messages = state.messages, generation = state.generation]() mutable {
        scrub_atlas_worker(tools, source, cache_root, std::move(kind), std::move(id), cancel,
                           std::move(sheets), std::move(messages), generation);
      });
}

void cancel_dense_preview(DensePreviewState& state) {
  state.cancel.set();
  if (state.worker) {
    if (state.worker->thread.joinable()) state.worker->thread.join();
    state.worker.reset();
  }
  // Raised after the join, which makes a message the worker pushed while ending count as stale.
  ++state.generation;
  state.building = false;
  state.source_path.reset();
  state.atlas.reset();
  // A worker or frame reader still holding the old cache keeps it.
  state.sheet_cache = std::make_shared<SharedSheetCache>();
}

DensePreviewPoll poll_dense_preview(DensePreviewState& state, std::optional<MonotonicTime>) {
  while (auto message = state.messages->try_pop()) {
    if (message->generation != state.generation || !state.building) continue;
    state.building = false;
    if (state.worker) {
      // Pushing the message is the last thing the worker's body does, so this wait is short.
      if (state.worker->thread.joinable()) state.worker->thread.join();
      state.worker.reset();
    }
    if (auto* error = std::get_if<std::string>(&message->result))
      return {DensePreviewPoll::Kind::kError, std::move(*error)};
    state.atlas = std::move(std::get<Assets>(message->result));
    return {DensePreviewPoll::Kind::kReady, {}};
  }
  return {};
}

std::optional<ScrubTile> scrub_reference_frame(DensePreviewState& state,
                                               const std::filesystem::path& path, double time) {
  if (!state.source_path || !same_path(*state.source_path, path) || !state.atlas)
    return std::nullopt;
  // A frame reader may hold the mutex while it decodes a sheet. The GUI thread then gets no tile
  // for this call instead of stalling.
  std::unique_lock lock(state.sheet_cache->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  // `true` serves only sheets that are decoded already, whereas scrub_atlas_worker passes `false`
  // to have one decoded.
  auto tile = read_scrub_tile(state.sheet_cache->cache, *state.atlas, state.cancel, true, time);
  if (!tile) return std::nullopt;
  return std::move(*tile);
}

std::optional<ReferenceMediaInfo> reference_media_info(const DensePreviewState& state,
                                                       const std::filesystem::path& path) {
  if (!state.source_path || !same_path(*state.source_path, path) || !state.atlas)
    return std::nullopt;
  // The atlas is copied and the sheets are shared, so a frame worker can go on using both after
  // cancel_dense_preview has given the state a new cache.
  return ReferenceMediaInfo{*state.atlas, state.sheet_cache};
}

}  // namespace vlmr
