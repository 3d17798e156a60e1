#pragma once

// What every request body reader shares: its time rule and how it ends.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "api/api_routes.h"

namespace vlmr {

// A request body must keep arriving: no byte for kBodyIdleSeconds ends it,
// and on the whole it may not fall below the floor rate after a first
// allowance, so its total time is bounded by its size.
inline constexpr int kBodyIdleSeconds = 30;
inline constexpr std::uint64_t kBodyFloorBytesPerSecond = 16384;

class BodyClock {
 public:
  // When the next read must have completed, given `received` bytes so far.
  std::chrono::steady_clock::time_point next_deadline(std::uint64_t received) const {
    const auto now = std::chrono::steady_clock::now();
    const auto allowed = start_ + std::chrono::seconds(kBodyIdleSeconds) +
                         std::chrono::seconds(received / kBodyFloorBytesPerSecond);
    return std::min(now + std::chrono::seconds(kBodyIdleSeconds), std::max(allowed, now));
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// While other bodies wait for the memory a body holds, it must keep up a
// floor rate after a short grace, as web servers' request-read timeouts
// hold bodies: each byte earns 1/kBodyPaceBytesPerSecond of a second, and
// no more than kBodyPaceGrace is ever earned ahead, so a burst buys no
// long trickle after it. A body that falls behind gives its share back.
inline constexpr std::uint64_t kBodyPaceBytesPerSecond = 500;
inline constexpr std::chrono::seconds kBodyPaceGrace{5};

class BodyPace {
 public:
  using Clock = std::chrono::steady_clock;
  // The grace starts again: the body has waited for the server meanwhile.
  void restart(Clock::time_point now) { earned_ = now + kBodyPaceGrace; }
  void arrived(std::uint64_t bytes, Clock::time_point now) {
    const auto earned = std::chrono::microseconds(bytes * 1'000'000 / kBodyPaceBytesPerSecond);
    earned_ = std::min(now + kBodyPaceGrace,
                       earned_ + std::chrono::duration_cast<Clock::duration>(earned));
  }
  bool behind(Clock::time_point now) const { return now > earned_; }
  // When it falls behind, if nothing more arrives.
  Clock::time_point behind_at() const { return earned_; }

 private:
  Clock::time_point earned_ = Clock::now() + kBodyPaceGrace;
};

// Each connection reads its requests through a buffer of this size at most:
// what a client sends ahead of what the server reads (early body bytes, a
// pipelined request) is held in it and no more.
inline constexpr std::size_t kConnectionBufferBytes = 16384;
// About what each open connection holds of its own beside that buffer
// (its coroutine frames, its parser, its socket), whatever it waits for.
inline constexpr std::size_t kConnectionStateBytes = 16384;

// How reading a body ended: the connection closes unanswered (its client
// has gone, its time is up, it was shed or the server stops); a refusal,
// after which the connection closes; or what the request decided.
struct BodyDropped {};
using BodyOutcome = std::variant<BodyDropped, ApiReply, ApiDecision>;

}  // namespace vlmr
