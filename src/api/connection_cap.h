#pragma once

// How many connections the server keeps open at once, and which of them
// gives way when one more arrives at the cap.

#include <chrono>
#include <cstddef>
#include <functional>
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
// and at most a quarter of what is not the server's own. Not thread-safe:
// the server calls it under its own lock.
class ConnectionCap {
 public:
  explicit ConnectionCap(std::size_t descriptor_limit) : descriptor_limit_(descriptor_limit) {}
  // What is open when the server starts is its own.
  void set_own_descriptors(std::size_t own) { own_descriptors_ = own; }
  // The cap while `connections` are open (shed ones included: their
  // descriptors are still open). Counts the operations' descriptors again
  // when the last count is old.
  std::size_t cap(std::size_t connections);

 private:
  std::size_t descriptor_limit_ = 1024;
  std::size_t own_descriptors_ = 0;
  std::size_t operation_descriptors_ = 0;
  std::chrono::steady_clock::time_point counted_at_{};
};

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
