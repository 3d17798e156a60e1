#pragma once

// Background controllers of the desktop Reference page. Each is plain state
// owned by the GUI thread; workers report over a queue that the timer tick
// drains, and every poll takes the monotonic "now" so tests need no sleeps.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "foundation/progress.h"
#include "foundation/result.h"
#include "media/atlas.h"
#include "media/scrub.h"
#include "mediain/media_probe.h"
#include "reference/download.h"
#include "reference/thumbnail.h"

namespace vlmr {

using MonotonicClock = std::chrono::steady_clock;
using MonotonicTime = MonotonicClock::time_point;

// An unbounded queue that workers push into and the GUI thread drains.
template <class T>
class MessageQueue {
 public:
  void push(T message) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(message));
  }
  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    T message = std::move(queue_.front());
    queue_.pop_front();
    return message;
  }

 private:
  std::mutex mutex_;
  std::deque<T> queue_;
};

// A worker thread that tells when it has ended, so a poll can join it
// without waiting.
struct WorkerThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
  bool done() const { return finished->load(std::memory_order_acquire); }
};

// Runs `body` on a new thread; an exception thrown by it ends the thread
// quietly.
template <class F>
WorkerThread start_worker(F body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([finished, body = std::move(body)]() mutable {
    try {
      body();
    } catch (...) {
    }
    finished->store(true, std::memory_order_release);
  });
  return WorkerThread{std::move(thread), std::move(finished)};
}

// ---- Link preview ----

inline constexpr std::chrono::milliseconds kLinkDebounce{550};
inline constexpr std::string_view kInvalidLinkNotice = "공개 영상 게시물 링크를 입력해주세요.";

struct ReferencePreviewMessage {
  std::uint64_t generation = 0;
  std::variant<Result<ReferenceInfo>, Result<RgbaImage>> result;
};

// The link preview of one workflow tab. Dropping it cancels and joins its
// workers.
struct ReferencePreviewState {
  ReferencePreviewState() = default;
  ReferencePreviewState(const ReferencePreviewState&) = delete;
  ReferencePreviewState& operator=(const ReferencePreviewState&) = delete;
  ~ReferencePreviewState();

  std::optional<ReferenceInfo> info;
  std::shared_ptr<MessageQueue<ReferencePreviewMessage>> messages =
      std::make_shared<MessageQueue<ReferencePreviewMessage>>();
  std::optional<RgbaImage> thumbnail;
  std::string url_text;
  std::vector<WorkerThread> workers;
  std::optional<std::string> notice;  // invalid link or failed metadata probe
  std::optional<std::string> thumbnail_error;
  std::optional<MonotonicTime> debounce_until;
  CancelFlag cancel;
  std::uint64_t generation = 0;
  bool info_loading = false;
  bool thumbnail_loading = false;
  // Where thumbnail fetches may connect; the production rule by default.
  ThumbnailNetwork thumbnail_network;
};

std::unique_ptr<ReferencePreviewState> new_reference_preview_state();

// A new link text: workers of the old one stop, and the new one is fetched
// 550 ms after the last change when it is a usable link.
void set_reference_url(ReferencePreviewState& state, std::string_view text,
                       std::optional<MonotonicTime> now = std::nullopt);
// The current text again, fetched on the next tick without the wait.
void set_reference_url_text(ReferencePreviewState& state,
                            std::optional<MonotonicTime> now = std::nullopt);
// One tick: starts due workers, takes in their results, joins the ended
// ones. True when a metadata failure of the current text arrived.
bool poll_reference_preview(ReferencePreviewState& state,
                            std::optional<MonotonicTime> now = std::nullopt);
// Stops and joins every worker on the calling thread.
void cancel_reference_workers(ReferencePreviewState& state);

// ---- High-quality range cache ----

inline constexpr std::chrono::milliseconds kSourceCacheSettle{1200};

struct SourceCacheRequest {
  std::optional<DownloadSection> range;  // nothing for the whole video
  std::string link;
  std::filesystem::path cache_root;
  double duration = 0.0;
};

bool source_cache_request_eq(const SourceCacheRequest& a, const SourceCacheRequest& b);

struct SourceCacheJob {
  SourceCacheRequest request;
  CancelFlag cancel;
  WorkerThread worker;
  std::shared_ptr<std::optional<Status>> outcome;
};

// The background caching of one workflow tab. Dropping it cancels and joins
// a running job.
struct SourceCacheState {
  SourceCacheState() = default;
  SourceCacheState(const SourceCacheState&) = delete;
  SourceCacheState& operator=(const SourceCacheState&) = delete;
  ~SourceCacheState();

  std::optional<SourceCacheRequest> request;
  MonotonicTime changed_at{};
  std::optional<SourceCacheJob> job;
  std::optional<SourceCacheRequest> ready;
  std::string status_text;
};

// The wanted request of a loaded reference with marks `in` and `out`: the
// whole video up to 300 s, else the range up to 120 s, else nothing.
void request_source_cache(SourceCacheState& state, std::string_view link,
                          const std::filesystem::path& cache_root, double duration, double in,
                          double out, std::optional<MonotonicTime> now = std::nullopt);
void reset_source_cache_state(SourceCacheState& state);
// One tick: joins an ended job and starts the next once the request has
// stayed the same for 1.2 s. A request is tried once, whatever the outcome.
void poll_source_range_cache(SourceCacheState& state, const MediaTools& tools,
                             std::optional<MonotonicTime> now = std::nullopt);
bool source_cache_needs_tick(const SourceCacheState& state);

// ---- Dense preview ----

inline constexpr std::string_view kDensePreviewReadyLog = "촘촘한 미리보기 캐시 준비 완료";

// The decoded sheets of one atlas, shared by the controller, its worker and
// frame readers; every read_scrub_tile holds `mutex`.
struct SharedSheetCache {
  std::mutex mutex;
  ScrubSheetCache cache;
};

struct DensePreviewMessage {
  std::uint64_t generation = 0;
  std::variant<Assets, std::string> result;  // the atlas or an error text
};

// The background scrub atlas of the source open in one workflow tab. Only
// the GUI thread changes it; discarding it stops and joins its worker.
struct DensePreviewState {
  std::shared_ptr<MessageQueue<DensePreviewMessage>> messages =
      std::make_shared<MessageQueue<DensePreviewMessage>>();
  std::optional<std::filesystem::path> source_path;
  std::optional<Assets> atlas;
  std::shared_ptr<SharedSheetCache> sheet_cache = std::make_shared<SharedSheetCache>();
  CancelFlag cancel;
  std::uint64_t generation = 0;
  std::optional<WorkerThread> worker;
  bool building = false;

  DensePreviewState() = default;
  DensePreviewState(DensePreviewState&&) = default;
  DensePreviewState& operator=(DensePreviewState&&) = delete;
  ~DensePreviewState();
};

struct DensePreviewPoll {
  enum class Kind { kNothing, kReady, kError };
  Kind kind = Kind::kNothing;
  std::string error;
};

// Atlas and sheet cache of the built source, for a frame worker.
struct ReferenceMediaInfo {
  Assets atlas;
  std::shared_ptr<SharedSheetCache> sheet_cache;
};

DensePreviewState new_dense_preview_state();

// Builds the atlas of `source` (defaults, the source itself scrubbed) in a
// worker unless the same source is already built or building; a build of
// another source is cancelled and joined first.
void start_dense_preview_build(DensePreviewState& state, const MediaTools& tools,
                               const MediaProbe& source, const std::filesystem::path& cache_root,
                               std::string_view kind, std::string_view source_id);
// Stops and joins the current build and forgets the atlas and its sheets.
void cancel_dense_preview(DensePreviewState& state);
// Takes at most one message of the current build. `now` is taken for the
// same call shape as the other polls; this one has no timers.
DensePreviewPoll poll_dense_preview(DensePreviewState& state,
                                    std::optional<MonotonicTime> now = std::nullopt);
// The tile of `time` when `path` is the built source and its sheet is
// decoded already; never waits for the sheet lock.
std::optional<ScrubTile> scrub_reference_frame(DensePreviewState& state,
                                               const std::filesystem::path& path, double time);
std::optional<ReferenceMediaInfo> reference_media_info(const DensePreviewState& state,
                                                       const std::filesystem::path& path);

// The body of one dense preview build thread: builds or finds the atlas,
// decodes its first sheet into `sheets`, then sends one message.
void scrub_atlas_worker(const MediaTools& tools, const MediaProbe& source,
                        const std::filesystem::path& cache_root, std::string kind,
                        std::string source_id, const CancelFlag& cancel,
                        std::shared_ptr<SharedSheetCache> sheets,
                        std::shared_ptr<MessageQueue<DensePreviewMessage>> messages,
                        std::uint64_t generation);

}  // namespace vlmr
