#pragma once

// How many connections the server keeps open at once, and which of them
// gives way when one more arrives at the cap.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace vlmr {

// The soft descriptor limit, raised to the hard one first, as servers do:
// the default soft limit is a leftover of select() that nothing here uses.
// The limit in force afterwards.
std::size_t raise_descriptor_limit();

// Descriptors open in this process now.
std::size_t open_descriptors();

// Connections that may be open now: what the descriptor limit leaves after
// the server's own descriptors, those the operations hold and a reserve,
// and at most a quarter of what is not the server's own. Beyond them a few
// more, as descriptors allow, for requests without a body (GET, HEAD): when
// every connection is busy with a request, health and the file routes
// still answer.
struct ConnectionRoom {
  std::size_t cap = 1;
  std::size_t bodyless = 0;  // beyond the cap, for requests without a body
};
// Not thread-safe: the server calls it under its own lock.
class ConnectionCap {
 public:
  explicit ConnectionCap(std::size_t descriptor_limit) : descriptor_limit_(descriptor_limit) {}
  // What is open when the server starts is its own.
  void set_own_descriptors(std::size_t own) { own_descriptors_ = own; }
  // The cap while `connections` are open (shed ones included: their
  // descriptors are still open). Counts the operations' descriptors again
  // when the last count is old.
  ConnectionRoom room(std::size_t connections);

 private:
  std::size_t descriptor_limit_ = 1024;
  std::size_t own_descriptors_ = 0;
  std::size_t operation_descriptors_ = 0;
  std::chrono::steady_clock::time_point counted_at_{};
};

// What a connection waits for from its client: a request's headers, the
// bytes of its body, or (its client waiting on the server) a share of the
// body memory. A connection whose request is being served waits for none.
enum class ConnectionWait { Headers, BodyBytes, Share };

// A body from which nothing has arrived for this long is silent.
inline constexpr std::chrono::seconds kBodySilence{3};

// Since when a connection that has waited so since `since` may give way at
// the cap; nothing while it may not (a body still arriving keeps its place).
std::optional<std::chrono::steady_clock::time_point> sheddable_since(
    ConnectionWait wait, std::chrono::steady_clock::time_point since,
    std::chrono::steady_clock::time_point now);

// Whether a connection whose first bytes are `first` (perhaps none yet)
// may still be a request without a body: "GET " or "HEAD " so far.
bool may_open_bodyless_request(std::string_view first);

// One connection that may give way at the cap: since when it has waited,
// and how to shed it (false when it may no longer be shed).
struct ShedCandidate {
  std::chrono::steady_clock::time_point since{};
  std::function<bool()> shed;
};

// Sheds the candidate that has waited longest and still may be shed;
// false when none could be.
bool shed_longest_waiting(std::vector<ShedCandidate> candidates);

}  // namespace vlmr
