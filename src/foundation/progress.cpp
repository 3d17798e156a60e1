#include "foundation/progress.h"

namespace vlmr {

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

ProgressSender::ProgressSender(ProgressSender&& other) noexcept : state_(std::move(other.state_)) {}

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
  if (last) state_->ready.notify_all();
  state_.reset();
}

void ProgressSender::send(ProgressEvent event) const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return;
    state_->queue.push_back(std::move(event));
  }
  state_->ready.notify_one();
}

ProgressReceiver::~ProgressReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  state_->queue.clear();
}

std::optional<ProgressEvent> ProgressReceiver::recv() {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
  if (state_->queue.empty()) return std::nullopt;
  ProgressEvent event = std::move(state_->queue.front());
  state_->queue.pop_front();
  return event;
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
  sender.send(event::Stage{text});
  sender.send(event::Log{std::move(text)});
}

}  // namespace vlmr
