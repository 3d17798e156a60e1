#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "app/thumbnails.h"
#include "foundation/media_probe.h"
#include "foundation/result.h"

namespace vlmr {

// A thumbnail of one input, for the input thumbnail run `generation`.
struct InputThumbnail {
  std::filesystem::path path;
  Result<Thumbnail> result;
  std::uint64_t generation = 0;
};

// A thumbnail of one Library item; `exists` tells whether the file was
// there when the worker looked.
struct LibraryThumbnail {
  std::filesystem::path path;
  Result<Thumbnail> result;
  bool exists = true;
};

// The facts of the first input, for the probe `generation`.
struct MediaProbed {
  std::filesystem::path path;
  Result<MediaProbe> result;
  std::uint64_t generation = 0;
};

// What a worker thread reports.
using WorkerEvent = std::variant<InputThumbnail, LibraryThumbnail, MediaProbed>;

namespace detail {
struct WorkerQueue {
  std::mutex mutex;
  std::deque<WorkerEvent> events;
};
}  // namespace detail

// Sending end; every worker gets a copy. Sends never wait.
class WorkerSender {
 public:
  explicit WorkerSender(std::shared_ptr<detail::WorkerQueue> q = {}) : q_(std::move(q)) {}
  void send(WorkerEvent event) const {
    if (!q_) return;
    std::lock_guard lock(q_->mutex);
    q_->events.push_back(std::move(event));
  }

 private:
  std::shared_ptr<detail::WorkerQueue> q_;
};

// Receiving end, read only by the tick; never waits.
class WorkerReceiver {
 public:
  explicit WorkerReceiver(std::shared_ptr<detail::WorkerQueue> q = {}) : q_(std::move(q)) {}
  std::optional<WorkerEvent> try_recv() {
    if (!q_) return std::nullopt;
    std::lock_guard lock(q_->mutex);
    if (q_->events.empty()) return std::nullopt;
    WorkerEvent e = std::move(q_->events.front());
    q_->events.pop_front();
    return e;
  }

 private:
  std::shared_ptr<detail::WorkerQueue> q_;
};

inline std::pair<WorkerSender, WorkerReceiver> worker_channel() {
  auto q = std::make_shared<detail::WorkerQueue>();
  return {WorkerSender(q), WorkerReceiver(q)};
}

}  // namespace vlmr
