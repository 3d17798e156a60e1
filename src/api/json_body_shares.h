#pragma once

// The memory of JSON request bodies held at once, shared out between the
// connections that read them. Its counters must balance on every path: a
// share granted is given back exactly once, whatever ends its request.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "api/api_state.h"
#include "api/connection_cap.h"

namespace vlmr {

// A charge: the body bytes granted at once to bodies still arriving and to
// new shares, a share of a body read whole being what its parse takes
// (ParsedJsonEstimate: its text and its parsed value). Bodies read whole
// that wait to grow to be parsed keep their texts meanwhile (else two could
// wait for each other for good), so while one of them grows the charge can
// reach twice this. A body whose parse would take more than this is refused
// before it is parsed.
inline constexpr std::uint64_t kJsonBodiesHeld = 24ull << 20;
// A charge too: kept for small bodies (a declared length of at most
// kSmallBodyLength, see connection_cap.h), so a small operation never
// waits behind large bodies: each is charged its length, and parsed at once
// by a parser of its own (json_body_reader.h), one at a time, beside the
// reserve.
inline constexpr std::uint64_t kSmallBodiesReserve = 4ull << 20;
// A charge too: beyond the small reserve, room that only small bodies whose
// bytes have all come may take. They give their shares back as soon as they
// are parsed, so bodies that trickle, however many and however paced, never
// keep a small request that has come whole waiting for their shares.
inline constexpr std::uint64_t kWholeSmallBodiesRoom = 512ull << 10;

// What a parsed JSON value takes beyond its text, from its parse to the end
// of its freeing, allocator overhead included (measured with the JSON
// library in use, nlohmann::json, on glibc): each value a place in its
// array (16 bytes, twice that in an array grown as it was parsed, three
// times while it grows) or half a member's node in its object (96 bytes:
// key, value and links), and, while a nested array or object is freed, a
// place in the library's list of what is still to free (up to three times
// 16 bytes while that list grows);
inline constexpr std::uint64_t kParsedNodeBytes = 80;
// each string its own object, and beyond kParsedShortText bytes a block for
// its text (the text itself counted as such); a key lives in its node, so
// only a long key's block counts;
inline constexpr std::uint64_t kParsedStringBytes = 48;
inline constexpr std::uint64_t kParsedLongTextBytes = 24;
inline constexpr std::uint64_t kParsedShortText = 15;
// each array and each object a block of its own.
inline constexpr std::uint64_t kParsedArrayBytes = 32;
inline constexpr std::uint64_t kParsedObjectBytes = 64;
// The most ParsedJsonEstimate can say of a text of `length` bytes: every
// byte an opening brace.
constexpr std::uint64_t parsed_json_bound(std::uint64_t length) {
  return length + kParsedNodeBytes + length * (kParsedNodeBytes + kParsedObjectBytes);
}
// Memory: the one small body being parsed, and the parsed small body that
// each running operation may hold until it has read it, take at most their
// parsed bound, whatever their charge.
inline constexpr std::uint64_t kSmallParseAtMost = parsed_json_bound(kSmallBodyLength);
// Memory: what JSON bodies can really take at once: the shares, the texts
// that wait to grow beside them, the small reserve, the small parse and
// the parsed small bodies of the operations running. A body waiting for its
// share holds nothing of it: beyond it, each open connection holds only its
// fixed read buffer and its own state (kConnectionBufferBytes and
// kConnectionStateBytes, request_body.h), whatever its body waits for. The
// server's peak is therefore its memory at rest, this, and both of those
// for each connection open.
inline constexpr std::uint64_t kJsonBodiesHeldAtMost = 2 * kJsonBodiesHeld + kSmallBodiesReserve +
                                                       kWholeSmallBodiesRoom +
                                                       (1 + kMediaSlots) * kSmallParseAtMost;
// A body being read is charged for what has arrived and this much more, so
// a slow body holds no more than it has sent.
inline constexpr std::uint64_t kBodyReadWindow = 1ull << 20;

// What a JSON text takes at most while it is parsed and freed: its text, a node for
// each value that a separator or an opening bracket starts, and what its
// strings, keys, arrays and objects take beside (see kParsedNodeBytes).
// Counted as the text arrives, piece by piece, so a body whose parse would
// not fit is refused before the rest of it is read.
class ParsedJsonEstimate {
 public:
  void add(std::string_view piece);
  std::uint64_t bytes() const;

 private:
  // A string that has ended counts as a key or a value once the next
  // character tells which.
  std::uint64_t string_cost(bool as_key) const;

  std::uint64_t text_ = 0;
  std::uint64_t parsed_ = kParsedNodeBytes;  // the top value's node
  bool in_string_ = false;
  bool escaped_ = false;
  bool string_ended_ = false;
  std::uint64_t string_length_ = 0;
};
std::uint64_t parsed_json_estimate(std::string_view text);

class JsonBodyShares;

// A small body whose bytes have come at this pace at least over its whole
// life (twice what a body must keep while others wait, request_body.h) is
// never asked to give way: an honest slow client keeps its share beside
// bodies that look faster for a burst at their start.
inline constexpr double kSteadySmallBodyBytesPerSecond = 1024;

// A small body's standing in the small reserve, from its first ask until
// its share is given back: how much of it has come, and how fast over its
// whole life. When small bodies wait, the holder that would hold its share
// longest at that pace gives way to a waiter that would hold one for much
// less (see JsonBodyShares::ask_small): so no client holds the reserve from
// the rest with bodies that come just fast enough, and one that came first
// never loses its share to one slower than itself. Judged over its whole
// life, a burst counts for its bytes and no more: a body that sends most
// of itself at once and then trickles neither looks fast for the seconds
// after, nor, as those pass, looks slower than a newer body of the same
// shape, which would then take its share from it.
class SmallBody : public std::enable_shared_from_this<SmallBody> {
 public:
  using Clock = std::chrono::steady_clock;
  SmallBody(boost::asio::any_io_executor executor, std::uint64_t length, Clock::time_point began)
      : give_way(executor, Clock::time_point::max()), length_(length), began_(began) {}
  // Body bytes come in all so far, read or waiting to be read.
  void came(std::uint64_t total);
  // Seconds it would still hold a share at the pace its bytes have come
  // since it began (a second at least): 0 once they have all come, endless
  // while none have.
  double expected_hold(Clock::time_point now) const;
  // Whether its bytes have come at kSteadySmallBodyBytesPerSecond at least
  // since it began (judged over a second at least).
  bool steady(Clock::time_point now) const;

  // Woken, and `asked` set, when the body is to give its share back.
  boost::asio::steady_timer give_way;
  std::atomic<bool> asked{false};

 private:
  friend class JsonBodyShares;
  std::uint64_t length_ = 0;
  Clock::time_point began_;
  std::uint64_t come_ = 0;
  std::uint64_t share_ = 0;  // held from the reserve, 0 while waiting
};

// A share of the JSON body memory; given back when released or destroyed.
class JsonBodyReservation {
 public:
  JsonBodyReservation() = default;
  JsonBodyReservation(JsonBodyReservation&& other) noexcept
      : shares_(std::exchange(other.shares_, nullptr)),
        bytes_(other.bytes_),
        small_(std::move(other.small_)) {}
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
  std::shared_ptr<SmallBody> small_;  // held from the small reserve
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
    enum class Queue { Arriving, Reading, Parsing, Small } queue = Queue::Arriving;
    bool granted = false;
    std::shared_ptr<SmallBody> small;  // in the Small queue
  };

  // Asks for a share of `bytes` in all (the body's present share grown, or
  // a first one). True when it is granted at once; else `waiter` is queued.
  // `text_whole`: for a body still being read, its whole length; 0 for a
  // text read whole that grows to be parsed.
  bool ask(JsonBodyReservation& share, std::uint64_t bytes, const std::shared_ptr<Waiter>& waiter,
           std::uint64_t text_whole = 0);
  // For a small body (declared at most kSmallBodyLength long): its whole
  // share, its length, from the small reserve, past every queue of large
  // bodies. True when it is granted at once; else `waiter` is queued. The
  // waiter that would hold a share for least goes first (one whose bytes
  // have all come before all, and it may take kWholeSmallBodiesRoom too),
  // and a later one that fits does not pass it; when it does not fit, the
  // holders that would hold their shares more than twice as long, and a
  // second longer, are asked to give way, the longest first, if together
  // they make room for it; steady ones never are.
  bool ask_small(JsonBodyReservation& share, const std::shared_ptr<SmallBody>& body,
                 const std::shared_ptr<Waiter>& waiter);
  // A small body's bytes come so far (see SmallBody::came); a waiter's
  // faster bytes may make room for it now.
  void small_arrived(SmallBody& body, std::uint64_t total);
  // Whether memory is short for what `share` holds: another body waits for
  // a share of the same memory (the small reserve, or the rest), or the
  // small reserve is more than half taken.
  bool others_waiting(const JsonBodyReservation& share);
  // Whether the waiter's share has come; the share is then `share`'s. A
  // waiter given up on (its client gone, its time out) takes what it may
  // have been granted too, so the share gives it back.
  bool taken(JsonBodyReservation& share, Waiter& waiter);
  void give_up(JsonBodyReservation& share, const std::shared_ptr<Waiter>& waiter);
  void give_back(std::uint64_t bytes, SmallBody* small = nullptr);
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
  // Counts what a body that grows holds as parked while it waits in its
  // queue, or no longer.
  void park(const Waiter& waiter, bool parked);
  static void wake(const std::shared_ptr<Waiter>& waiter);
  void grant_waiting();
  void grant_small_waiting();
  // What the small reserve may hold in all once `body` is granted.
  static std::uint64_t small_room_for(const SmallBody& body);
  // Asks the holders slower than `head` by far to give way, if together
  // they make room for it within `held_at_most`.
  void make_small_room(const Waiter& head, std::uint64_t held_at_most,
                       SmallBody::Clock::time_point now);
  void grant(const std::shared_ptr<Waiter>& waiter);

  std::mutex mutex_;
  std::uint64_t held_ = 0;
  std::uint64_t small_held_ = 0;
  std::uint64_t parked_ = 0;          // held by bodies waiting to grow to be parsed
  std::uint64_t reading_parked_ = 0;  // held by bodies waiting to grow as they arrive
  std::deque<std::shared_ptr<Waiter>> growing_;
  std::deque<std::shared_ptr<Waiter>> reading_;
  std::deque<std::shared_ptr<Waiter>> arriving_;
  std::deque<std::shared_ptr<Waiter>> small_;
  std::vector<SmallBody*> small_holders_;  // each holds a share it gives back before it goes
  SmallBody::Clock::time_point next_small_look_{};
  bool stopped_ = false;
};

}  // namespace vlmr
