/*
 * Carries worker events to the tick in the order they were queued, through one deque guarded by a
 * mutex. Both ends share ownership of it, so a worker may still send after the receiver is gone.
 */
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "app/worker_event.h"

namespace vlmr {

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
    // A default-made sender has no queue and drops its events.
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
  // Takes one event per call, so draining means calling until it returns none.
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
