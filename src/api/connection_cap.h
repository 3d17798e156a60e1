#pragma once

// How many connections the server keeps open at once, and which of them
// gives way when one more arrives at the cap.

#include <chrono>
#include <cstddef>
#include <cstdint>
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
// seats more, and a few kept for requests without a body, as descriptors
// allow (see the fairness rule below).
struct ConnectionRoom {
  std::size_t cap = 1;
  std::size_t seats = 0;          // beyond the cap, lent one request each
  std::size_t no_body_seats = 0;  // beyond those, for a request without a body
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

// The fairness rule between connections, in one place. One local client
// can open as many connections as it likes, in any shape (headers sent a
// byte at a time, "GET " and silence, complete headers and no body, a body
// that stalls, a download it never reads), and reopen each as fast as the
// server closes it. Whatever it does, another client's health check or
// small request must still be answered. So:
//  - A connection makes progress when its bytes move: its request starts
//    (headers come at once: bytes trickled into them do not count), its
//    body's bytes arrive, its client takes reply bytes. While the
//    server itself works on its request (an operation running, a reply
//    being made, its body being parsed) it waits for nobody and never
//    gives way; waiting for memory or for a parser to begin is waiting
//    like any other.
//  - At the cap, the connection that has made no progress for longest gives
//    way to the one just arrived; one that made progress within the last
//    kRecentProgress never does. A client that renews what it holds gets
//    young connections, but they give way like any other once that moment
//    has passed, and none of its shapes can push out a connection that is
//    being served or whose bytes flow.
//  - When nothing may give way, a few seats beyond the cap are lent, one
//    request each, to requests that can be answered at once: a request
//    without a body (GET, HEAD) or a JSON body small enough to come with
//    its headers. What qualifies is known only once the headers are
//    complete, never from a request's first bytes; until then, and once
//    its request waits on its client again (a body that does not come, a
//    reply nobody takes), a seat gives way at once to a newer arrival. A
//    renewing client therefore churns the seats, but cannot keep one from
//    a request whose bytes have arrived: a request's or body's bytes
//    waiting to be read always keep their connection (see shed in the
//    server).
//  - Beside the seats a few more are kept for requests without a body
//    (GET, HEAD), which go there first and which POSTs cannot hold: a
//    health check or a file request is answered on its first try however
//    many POSTs of any kind renew. A request whose first bytes name another
//    method never takes one; one whose complete headers show a body is
//    closed unanswered, as at the cap. There a connection whose request has
//    not begun to come keeps its seat for the moment against an arrival that
//    has sent nothing either, since its client may just not have had the
//    time; to an arrival whose request has begun it gives way at once. One
//    whose request has begun keeps its seat for the moment against arrivals
//    whose headers are not complete, so a client renewing such requests
//    cannot churn the seats among its own; but once it has not finished its
//    headers within kHeadersMoment of its first bytes, it gives way to an
//    arrival whose headers have all come, which is answered at once: an
//    honest request's headers come together, and one that trickles them
//    holds its seat only until such a request comes.
enum class ConnectionWait {
  Headers,    // a request's headers: since the wait began
  BodyBytes,  // its body's bytes: since the last arrived
  Share,      // a share of the body memory: since its last bytes arrived
  Parse,      // a parser to begin on its body: since its last bytes arrived
  Reply,      // its client to take the reply: since it last took bytes
  Server,     // the server works on its request
};

// Progress within this long keeps a connection at the cap.
inline constexpr std::chrono::seconds kRecentProgress{2};
// How long a request that has begun, in a seat kept for requests without a
// body, may take to finish its headers before an arrival whose headers have
// all come takes its seat.
inline constexpr std::chrono::milliseconds kHeadersMoment{500};

// Where a connection sits: within the cap, in a seat lent beyond it, or in
// a seat kept for a request without a body.
enum class Seat { None, Lent, NoBody };

// What has come of an arrival's request as it is accepted: nothing yet,
// some of it, or the complete headers of a GET or HEAD.
enum class Arrival { Quiet, Begun, Whole };
// `first`: the bytes that have come so far (read without taking them).
Arrival arrival_of(std::string_view first);

// Whether a connection that waits so, sits there, last made progress at
// `progress` and whose request began to come at `begun` (nothing while
// none of it has) may give way now to an arrival.
bool may_give_way(ConnectionWait wait, Seat seat, std::chrono::steady_clock::time_point progress,
                  std::optional<std::chrono::steady_clock::time_point> begun,
                  std::chrono::steady_clock::time_point now, Arrival arrival);

// What a request tells once its headers are complete: whether it may be
// answered in that seat.
bool fits_a_seat(Seat seat, std::string_view method, bool has_body,
                 std::optional<std::uint64_t> body_length, bool chunked);
// Whether a request whose first bytes (any number, none included) are
// `first` may still be one without a body: they can only tell that it is
// not.
bool may_be_bodiless(std::string_view first);
// The largest JSON body answered in a seat, and what counts as a small
// body for the body memory's reserve.
inline constexpr std::uint64_t kSmallBodyLength = 65536;

// One connection that may give way at the cap: when it last made progress,
// where it sits, and how to shed it (false when it may no longer be shed).
struct ShedCandidate {
  std::chrono::steady_clock::time_point progress{};
  Seat seat = Seat::None;
  std::function<bool()> shed;
};

// Sheds the candidate sitting there with the oldest progress that still
// may be shed; false when none could be.
bool shed_least_progressed(std::vector<ShedCandidate> candidates, Seat seat);

}  // namespace vlmr
