#pragma once

// The memory of JSON request bodies held at once, shared out between the
// connections that read them. Its counters must balance on every path: a
// share granted is given back exactly once, whatever ends its request.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

namespace vlmr {

// The body bytes granted at once to bodies still arriving and to new
// shares. Bodies read whole that wait to grow to be parsed keep their texts
// meanwhile (else two could wait for each other for good), so while one of
// them grows the memory charged can reach twice this; the small reserve
// comes on top. kJsonBodiesHeldAtMost is the whole bound.
inline constexpr std::uint64_t kJsonBodiesHeld = 24ull << 20;
// Kept for small bodies (a declared length of at most kSmallBodyLength,
// see connection_cap.h), so a small operation never waits behind large
// bodies. Each is charged at once for the most its text can take once
// parsed, so it never waits again.
inline constexpr std::uint64_t kSmallBodiesReserve = 4ull << 20;
inline constexpr std::uint64_t kJsonBodiesHeldAtMost = 2 * kJsonBodiesHeld + kSmallBodiesReserve;
// A body being read is charged for what has arrived and this much more, so
// a slow body holds no more than it has sent.
inline constexpr std::uint64_t kBodyReadWindow = 1ull << 20;

// About what a JSON text takes once parsed: its text, and a node for each
// value that a separator or an opening bracket starts.
std::uint64_t parsed_json_estimate(std::string_view text);
// The most parsed_json_estimate can say of a text of `length` bytes.
std::uint64_t parsed_json_bound(std::uint64_t length);

class JsonBodyShares;

// A share of the JSON body memory; given back when released or destroyed.
class JsonBodyReservation {
 public:
  JsonBodyReservation() = default;
  JsonBodyReservation(JsonBodyReservation&& other) noexcept
      : shares_(std::exchange(other.shares_, nullptr)),
        bytes_(other.bytes_),
        small_(other.small_) {}
  JsonBodyReservation& operator=(JsonBodyReservation&&) = delete;
  ~JsonBodyReservation() { release(); }
  void release();
  // Gives back what is held beyond `bytes`, at once.
  void shrink_to(std::uint64_t bytes);
  bool held() const { return shares_ != nullptr; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  friend class JsonBodyShares;
  JsonBodyShares* shares_ = nullptr;
  std::uint64_t bytes_ = 0;
  bool small_ = false;  // held from the small reserve
};

// The memory of JSON bodies held at once (their texts, and what parsing
// them takes), shared out in order of arrival. A body that already holds a
// share and needs more to be parsed goes before every body still waiting
// for its first, since it came first; it keeps what it holds while it
// waits, so its text never leaves the bound. Bodies read whole and waiting
// to grow do not hold back the one at the head: otherwise two of them could
// wait for each other for good. Any share larger than the bound is cut to
// it: such a body is let through once nothing else is held but other
// waiting texts.
// A body still arriving holds what it has received and a read window, its
// share grown as its bytes come. When every byte held belongs to a body
// waiting to grow, the first such body waiting to be parsed goes on, or
// else the first still being read is given its whole length at once: one
// body at a time finishes, and none waits for another for good.
class JsonBodyShares {
 public:
  // A body waiting for its share, woken on its connection's loop.
  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor executor)
        : wake(executor, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer wake;
    std::uint64_t wanted = 0;  // the whole share asked for
    std::uint64_t holding = 0;
    std::uint64_t whole = 0;  // a text's whole length, given when it is let through
    enum class Queue { Arriving, Reading, Parsing } queue = Queue::Arriving;
    bool granted = false;
  };

  // Asks for a share of `bytes` in all (the body's present share grown, or
  // a first one). True when it is granted at once; else `waiter` is queued.
  // `text_whole`: for a body still being read, its whole length; 0 for a
  // text read whole that grows to be parsed.
  bool ask(JsonBodyReservation& share, std::uint64_t bytes, const std::shared_ptr<Waiter>& waiter,
           std::uint64_t text_whole = 0);
  // For a body declared `length` bytes long (at most kSmallBodyLength): its
  // whole share from the small reserve, past every queue, when the reserve
  // has room for it; false leaves `share` as it was.
  bool ask_small(JsonBodyReservation& share, std::uint64_t length);
  // Whether any body waits for its share, or the small reserve is more than
  // half taken.
  bool others_waiting();
  // Whether the waiter's share has come; the share is then `share`'s. A
  // waiter given up on (its client gone, its time out) takes what it may
  // have been granted too, so the share gives it back.
  bool taken(JsonBodyReservation& share, Waiter& waiter);
  void give_up(JsonBodyReservation& share, const std::shared_ptr<Waiter>& waiter);
  void give_back(std::uint64_t bytes, bool small = false);
  // At shutdown: no share is granted any more; every waiter wakes.
  void stop();
  bool stopped();

  // What the counters say now, for tests.
  struct Counts {
    std::uint64_t held = 0;
    std::uint64_t small_held = 0;
    std::uint64_t parked = 0;
    std::size_t waiting = 0;
  };
  Counts counts();

 private:
  bool take(JsonBodyReservation& share, Waiter& waiter);
  std::deque<std::shared_ptr<Waiter>>& queue_of(Waiter::Queue queue);
  // What the bodies in that queue hold (nothing for first shares).
  std::uint64_t& parked_of(Waiter::Queue queue);
  static void wake(const std::shared_ptr<Waiter>& waiter);
  void grant_waiting();
  void grant(const std::shared_ptr<Waiter>& waiter);

  std::mutex mutex_;
  std::uint64_t held_ = 0;
  std::uint64_t small_held_ = 0;
  std::uint64_t parked_ = 0;           // held by bodies waiting to grow to be parsed
  std::uint64_t reading_parked_ = 0;   // held by bodies waiting to grow as they arrive
  std::uint64_t arriving_parked_ = 0;  // always 0: a first share holds nothing yet
  std::deque<std::shared_ptr<Waiter>> growing_;
  std::deque<std::shared_ptr<Waiter>> reading_;
  std::deque<std::shared_ptr<Waiter>> arriving_;
  bool stopped_ = false;
};

}  // namespace vlmr
