#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vlmr {

namespace event {
struct Stage {
  std::string text;
  bool operator==(const Stage&) const = default;
};
struct Progress {
  float fraction = 0.0f;
  bool operator==(const Progress&) const = default;
};
struct Log {
  std::string line;
  bool operator==(const Log&) const = default;
};
struct BatchOutput {
  std::filesystem::path folder;
  bool operator==(const BatchOutput&) const = default;
};
}  // namespace event

// What a long job tells whoever started it.
using ProgressEvent = std::variant<event::Stage, event::Progress, event::Log, event::BatchOutput>;

namespace detail {
struct ProgressChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<ProgressEvent> queue;
  std::size_t log_lines = 0;         // Log events in `queue`
  std::size_t log_bytes = 0;         // and their text
  std::size_t progress_pending = 0;  // Progress events in `queue`
  std::size_t dropped_logs = 0;      // not yet announced to the receiver
  // What every log line passes through, received or dropped.
  std::function<std::string(std::string)> log_filter;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

// What a channel keeps for a receiver that falls behind (a printer whose
// reader has paused): beyond either log bound the oldest log lines are
// dropped and the receiver is told how many in one line; beyond the
// progress bound the oldest progress events go, so the latest always waits.
inline constexpr std::size_t kPendingLogLines = 4096;
inline constexpr std::size_t kPendingLogBytes = 1048576;
inline constexpr std::size_t kPendingProgress = 64;

// The line a receiver gets in place of `count` dropped log lines.
std::string dropped_logs_text(std::size_t count);

// Sending end of a bounded channel; copies are cheap and each reporting
// thread keeps its own. Sends never wait and never fail visibly.
class ProgressSender {
 public:
  // A sender nobody listens to: every event is dropped.
  ProgressSender();
  ProgressSender(const ProgressSender& other);
  ProgressSender(ProgressSender&& other) noexcept;
  ProgressSender& operator=(ProgressSender other) noexcept;
  ~ProgressSender();

  void send(ProgressEvent event) const;

 private:
  friend std::pair<ProgressSender, class ProgressReceiver> progress_channel();
  explicit ProgressSender(std::shared_ptr<detail::ProgressChannelState> state);
  void release();
  std::shared_ptr<detail::ProgressChannelState> state_;
};

class ProgressReceiver {
 public:
  ProgressReceiver(ProgressReceiver&&) noexcept = default;
  ProgressReceiver& operator=(ProgressReceiver&&) noexcept = default;
  ProgressReceiver(const ProgressReceiver&) = delete;
  ProgressReceiver& operator=(const ProgressReceiver&) = delete;
  ~ProgressReceiver();

  // Blocks for the next event; nothing once every sender is gone and the
  // queue is empty.
  std::optional<ProgressEvent> recv();

  // Every log line sent from now on passes through `filter`, one at a time
  // in the order sent, when it is received and also when it is dropped for
  // this receiver falling behind: a filter with state (a redaction's carry
  // from one line to the next) sees each one. The note on dropped lines is
  // no sent line and passes through none. The filter runs under the
  // channel's lock and never outlives this receiver.
  void filter_logs(std::function<std::string(std::string)> filter);

 private:
  friend std::pair<ProgressSender, ProgressReceiver> progress_channel();
  explicit ProgressReceiver(std::shared_ptr<detail::ProgressChannelState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<detail::ProgressChannelState> state_;
};

std::pair<ProgressSender, ProgressReceiver> progress_channel();

// Announces a stage: Stage, then a Log with the same text.
void send_stage(const ProgressSender& sender, std::string_view text);
void send_stage(const ProgressSender& sender, std::string&& text);

inline void send_log(const ProgressSender& sender, std::string line) {
  sender.send(event::Log{std::move(line)});
}
inline void send_progress(const ProgressSender& sender, float fraction) {
  sender.send(event::Progress{fraction});
}

// Shared stop request: starts false, is set at most once, never reset.
class CancelFlag {
 public:
  CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void set() const { flag_->store(true, std::memory_order_relaxed); }
  bool is_set() const {
    return flag_->load(std::memory_order_relaxed) || (parent_ && parent_->is_set());
  }
  // A flag of its own that also reads as set once this one is: one part of
  // a job can be stopped without stopping the rest.
  CancelFlag child() const {
    CancelFlag part;
    part.parent_ = std::make_shared<const CancelFlag>(*this);
    return part;
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  std::shared_ptr<const CancelFlag> parent_;
};

// The text every job stopped by its CancelFlag ends with.
inline constexpr std::string_view kCancelledText = "취소됨";

}  // namespace vlmr
