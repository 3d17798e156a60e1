#pragma once

// What every request body reader shares: its time rule and how it ends.

#include <chrono>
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

// How reading a body ended: the connection closes unanswered (its client
// has gone, its time is up, it was shed or the server stops); a refusal,
// after which the connection closes; or what the request decided.
struct BodyDropped {};
using BodyOutcome = std::variant<BodyDropped, ApiReply, ApiDecision>;

}  // namespace vlmr
