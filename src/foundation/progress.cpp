/*
 * Carries progress events from any number of senders to one receiver through a shared,
 * mutex-guarded queue. Senders are counted: copies raise the count, and when it reaches zero the
 * receiver drains what is left and then gets nullopt. Sending never waits for the receiver to
 * catch up; old progress and log events are discarded to stay within limits, and the receiver is
 * told how many log lines were lost.
 */
#include "foundation/progress.h"

#include <fmt/format.h>

#include <algorithm>

namespace vlmr {

namespace {

using detail::ProgressChannelState;

bool is_log(const ProgressEvent& event) { return std::holds_alternative<event::Log>(event); }
bool is_progress(const ProgressEvent& event) {
  return std::holds_alternative<event::Progress>(event);
}

// Adds one event under the channel's lock, keeping the pending log within
// its bounds. Stages and batch folders are never dropped.
void enqueue(ProgressChannelState& state, ProgressEvent event) {
  if (is_progress(event)) {
    if (state.progress_pending == kPendingProgress) {
      // The oldest progress event goes, so the newest always gets in. The search finds one because
      // progress_pending matches the queue's contents.
      state.queue.erase(std::find_if(state.queue.begin(), state.queue.end(), is_progress));
      --state.progress_pending;
    }
    ++state.progress_pending;
  } else if (const auto* log = std::get_if<event::Log>(&event)) {
    ++state.log_lines;
    state.log_bytes += log->line.size();
  }
  state.queue.push_back(std::move(event));
  // Runs after the push, so a single line larger than kPendingLogBytes evicts every older log line
  // and then itself.
  while (state.log_lines > kPendingLogLines || state.log_bytes > kPendingLogBytes) {
    // Usually the front: only stages and progress stand before a log line.
    auto oldest = std::find_if(state.queue.begin(), state.queue.end(), is_log);
    std::string& dropped = std::get<event::Log>(*oldest).line;
    // Must precede the filter call, which moves the text away.
    state.log_bytes -= dropped.size();
    // The filter still sees dropped lines, in order, though its result is discarded. It runs under
    // the mutex, so it must not use this channel.
    if (state.log_filter) (void)state.log_filter(std::move(dropped));
    --state.log_lines;
    state.queue.erase(oldest);
    ++state.dropped_logs;
  }
}

}  // namespace

std::string dropped_logs_text(std::size_t count) {
  return fmt::format("출력이 밀려 로그 {}줄을 건너뛰었습니다.", count);
}

ProgressSender::ProgressSender() = default;

ProgressSender::ProgressSender(std::shared_ptr<detail::ProgressChannelState> state)
    : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

ProgressSender::ProgressSender(const ProgressSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

// The count stays as it is: other is left null and its release() does nothing.
ProgressSender::ProgressSender(ProgressSender&& other) noexcept : state_(std::move(other.state_)) {}

// Taking other by value makes self-assignment work, since the copy holds its own count while
// release() gives up the old one.
ProgressSender& ProgressSender::operator=(ProgressSender other) noexcept {
  release();
  state_ = std::move(other.state_);
  return *this;
}

ProgressSender::~ProgressSender() { release(); }

void ProgressSender::release() {
  if (!state_) return;
  bool last = false;
  {
    std::lock_guard lock(state_->mutex);
    last = --state_->senders == 0;
  }
  // Wakes a recv() blocked on an empty queue so it can return nullopt.
  if (last) state_->ready.notify_all();
  state_.reset();
}

void ProgressSender::send(ProgressEvent event) const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return;
    enqueue(*state_, std::move(event));
  }
  state_->ready.notify_one();
}

ProgressReceiver::~ProgressReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  // Senders may keep the state alive, so whatever the filter captured is freed here.
  state_->log_filter = nullptr;
  state_->queue.clear();
  state_->log_lines = state_->log_bytes = 0;
  state_->progress_pending = 0;
}

std::optional<ProgressEvent> ProgressReceiver::recv() {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
  if (state_->queue.empty()) return std::nullopt;
  // The gap is at the front of the queue: its note comes first.
  if (state_->dropped_logs > 0)
    return event::Log{dropped_logs_text(std::exchange(state_->dropped_logs, 0))};
  ProgressEvent event = std::move(state_->queue.front());
  state_->queue.pop_front();
  if (auto* log = std::get_if<event::Log>(&event)) {
    --state_->log_lines;
    // Subtract the size before filtering, which may change the length enqueue() counted.
    state_->log_bytes -= log->line.size();
    if (state_->log_filter) log->line = state_->log_filter(std::move(log->line));
  } else if (is_progress(event)) {
    --state_->progress_pending;
  }
  return event;
}

void ProgressReceiver::filter_logs(std::function<std::string(std::string)> filter) {
  std::lock_guard lock(state_->mutex);
  state_->log_filter = std::move(filter);
}

std::pair<ProgressSender, ProgressReceiver> progress_channel() {
  auto state = std::make_shared<detail::ProgressChannelState>();
  return {ProgressSender(state), ProgressReceiver(state)};
}

void send_stage(const ProgressSender& sender, std::string_view text) {
  sender.send(event::Stage{std::string(text)});
  sender.send(event::Log{std::string(text)});
}

void send_stage(const ProgressSender& sender, std::string&& text) {
  // Copies text, because the log event below moves from it.
  sender.send(event::Stage{text});
  sender.send(event::Log{std::move(text)});
}

}  // namespace vlmr
