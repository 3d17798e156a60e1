#include "api/json_body_reader.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>

#include "api/api_replies.h"
#include "api/connection_cap.h"

namespace vlmr {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// How often a body waiting for its share, whose client has sent bytes the
// server does not read yet, is looked at for its client having gone.
constexpr std::chrono::milliseconds kLeaveCheck{500};
// How often a body that may have to give way looks again whether others
// wait for memory.
constexpr std::chrono::milliseconds kWaitersCheck{500};

// The client has closed its end or the connection has failed; bytes it
// sent and nobody read yet say nothing either way.
bool client_gone(int socket) {
  pollfd watched{.fd = socket, .events = POLLRDHUP, .revents = 0};
  return ::poll(&watched, 1, 0) > 0 &&
         (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

ApiReply parse_too_large_reply() {
  auto reply = api_error_response(
      413, fmt::format("Failed to parse the request body as JSON: memory limit exceeded ({} bytes "
                       "once parsed)",
                       kJsonBodiesHeld));
  reply.close = true;
  return reply;
}

using AskShare = std::function<bool(const std::shared_ptr<JsonBodyShares::Waiter>&)>;

// Body bytes that have come and wait to be read: in the connection's
// buffer, and in the socket.
std::uint64_t bytes_waiting_to_be_read(JsonBodyConnection& c) {
  int queued = 0;
  if (::ioctl(c.body_stream().socket().native_handle(), FIONREAD, &queued) != 0) queued = 0;
  return c.body_buffer().size() + static_cast<std::uint64_t>(std::max(queued, 0));
}

// Waits until `ask` has given `share` what it asked for; false when the
// client leaves, `deadline` passes or the server stops first. Nothing more
// of the body is read meanwhile: the connection's buffer holds what came
// early, and the rest stays with the client. `small`: a small body, whose
// bytes that come meanwhile are told to the shares.
asio::awaitable<bool> wait_for_share(JsonBodyConnection& c, JsonBodyShares& shares,
                                     JsonBodyReservation& share, Clock::time_point deadline,
                                     const AskShare& ask, SmallBody* small = nullptr) {
  auto waiter = std::make_shared<JsonBodyShares::Waiter>(co_await asio::this_coro::executor);
  if (ask(waiter)) co_return true;
  const bool marked = c.begin_share_wait();
  const auto unmark = [&] { return !marked || c.end_share_wait(); };
  asio::steady_timer limit(waiter->wake.get_executor(), deadline);
  asio::steady_timer check(waiter->wake.get_executor());
  auto& socket = c.body_stream().socket();
  // Once bytes wait unread, readiness tells nothing more: the socket is
  // looked at now and then instead.
  bool bytes_waiting = false;
  while (!shares.taken(share, *waiter)) {
    bool go_on = !shares.stopped();
    if (go_on && bytes_waiting) {
      check.expires_after(kLeaveCheck);
      auto outcome = co_await (waiter->wake.async_wait(use_nothrow) ||
                               limit.async_wait(use_nothrow) || check.async_wait(use_nothrow));
      if (outcome.index() == 1) go_on = false;
      if (outcome.index() == 2) go_on = !client_gone(socket.native_handle());
      if (go_on && small != nullptr) shares.small_arrived(*small, bytes_waiting_to_be_read(c));
    } else if (go_on) {
      auto outcome =
          co_await (waiter->wake.async_wait(use_nothrow) || limit.async_wait(use_nothrow) ||
                    socket.async_wait(asio::ip::tcp::socket::wait_read, use_nothrow));
      if (outcome.index() == 1) go_on = false;
      if (outcome.index() == 2) {
        go_on = !std::get<0>(std::get<2>(outcome)) && !client_gone(socket.native_handle());
        bytes_waiting = true;
        if (go_on && small != nullptr) shares.small_arrived(*small, bytes_waiting_to_be_read(c));
      }
    }
    if (!go_on) {
      shares.give_up(share, waiter);
      unmark();
      co_return false;
    }
  }
  co_return unmark();
}

// Waits until body bytes are there to read. False when the body's time is
// up or its client has gone, or, while it holds a share others wait for,
// when it has been silent for kBodySilence or fallen behind its pace, or,
// for a small body, when it is asked to give way.
asio::awaitable<bool> wait_for_bytes(JsonBodyConnection& c, JsonBodyShares& shares,
                                     const JsonBodyReservation& share, Clock::time_point deadline,
                                     Clock::time_point last_arrival, const BodyPace& pace,
                                     SmallBody* small) {
  if (small != nullptr && small->asked) co_return false;
  if (c.body_buffer().size() > 0) co_return true;
  auto& socket = c.body_stream().socket();
  asio::steady_timer check(socket.get_executor());
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline) co_return false;
    const bool silent = now - last_arrival >= kBodySilence;
    if (share.held() && (silent || pace.behind(now)) && shares.others_waiting(share))
      co_return false;
    // Once silent or behind, whether others wait is looked at again now
    // and then.
    auto next = std::min(last_arrival + kBodySilence, pace.behind_at());
    if (next <= now) next = now + kWaitersCheck;
    check.expires_at(std::min(deadline, next));
    if (small != nullptr) {
      auto outcome =
          co_await (socket.async_wait(asio::ip::tcp::socket::wait_read, use_nothrow) ||
                    check.async_wait(use_nothrow) || small->give_way.async_wait(use_nothrow));
      if (small->asked) co_return false;
      if (outcome.index() == 0) co_return !std::get<0>(std::get<0>(outcome));
      continue;
    }
    auto outcome = co_await (socket.async_wait(asio::ip::tcp::socket::wait_read, use_nothrow) ||
                             check.async_wait(use_nothrow));
    if (outcome.index() == 0) co_return !std::get<0>(std::get<0>(outcome));
  }
}

}  // namespace

// GCC 12 takes the frame this coroutine frees for one allocated otherwise
// (its allocator pairs aligned_alloc with free): a false warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<BodyOutcome> read_json_post(JsonBodyConnection& c, JsonBodyRoom room,
                                            const ApiState& state, std::string_view name,
                                            std::optional<std::string_view> content_type,
                                            http::request_parser<http::empty_body>& parser) {
  // The bodies held in memory at once are bounded. A body is given memory
  // once its bytes arrive, charged for what has arrived and a read window
  // ahead, and waits, unread, while that is over the bound; a small body
  // takes its whole length from the small reserve at once. The wait counts
  // against the body's time, and a client that leaves meanwhile is let go
  // at once. A chunked body may take the whole limit.
  if (!c.begin_body()) co_return BodyDropped{};
  BodyClock clock;
  BodyPace pace;
  JsonBodyReservation share;
  const auto length = parser.content_length();
  const std::uint64_t whole = length.value_or(kJsonBodyLimit);
  const bool small = length && !parser.chunked() && whole <= kSmallBodyLength;
  // Its standing in the small reserve, as its bytes come (see SmallBody).
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<SmallBody> small_body;
  if (small) small_body = std::make_shared<SmallBody>(executor, whole, Clock::now());
  http::request_parser<http::string_body> body_parser{std::move(parser)};
  body_parser.body_limit(kJsonBodyLimit);
  auto& stream = c.body_stream();
  auto& buffer = c.body_buffer();
  auto& text = body_parser.get().body();
  std::uint64_t received = 0;
  ParsedJsonEstimate estimate;
  auto last_arrival = Clock::now();
  beast::error_code error;
  while (!body_parser.is_done()) {
    if (!co_await wait_for_bytes(c, room.shares, share, clock.next_deadline(received), last_arrival,
                                 pace, small_body.get())) {
      (void)c.end_body();
      co_return BodyDropped{};
    }
    // A large body's share grows as it arrives, half a window ahead at
    // least; a small one has its whole length at once.
    const bool first = !share.held();
    if (first ||
        (!small && share.bytes() < whole && received + kBodyReadWindow / 2 > share.bytes())) {
      const AskShare ask = [&](const auto& waiter) {
        if (!small)
          return room.shares.ask(share, std::min(whole, received + kBodyReadWindow), waiter, whole);
        room.shares.small_arrived(*small_body, bytes_waiting_to_be_read(c));
        return room.shares.ask_small(share, small_body, waiter);
      };
      if (!co_await wait_for_share(c, room.shares, share, clock.next_deadline(received), ask,
                                   small_body.get())) {
        (void)c.end_body();
        co_return BodyDropped{};
      }
      // Grown once to the declared size rather than doubled on the way.
      if (first && length) text.reserve(static_cast<std::size_t>(*length));
      // The wait was the server's, not the body's.
      last_arrival = Clock::now();
      pace.restart(last_arrival);
    }
    stream.expires_at(clock.next_deadline(received));
    const std::size_t before = text.size();
    auto [read_error, n] = co_await http::async_read_some(stream, buffer, body_parser, use_nothrow);
    received += n;
    if (n > 0) {
      last_arrival = Clock::now();
      pace.arrived(n, last_arrival);
      c.note_progress();
      if (small_body) room.shares.small_arrived(*small_body, received);
    }
    // A body whose parse would not fit the body memory is refused before
    // the rest of it is read.
    estimate.add(std::string_view(text).substr(std::min(before, text.size())));
    if (estimate.bytes() > kJsonBodiesHeld) {
      if (!c.end_body()) co_return BodyDropped{};
      co_return parse_too_large_reply();
    }
    if (read_error) {
      error = read_error;
      break;
    }
  }
  if (!c.end_body()) co_return BodyDropped{};
  if (error == beast::error::timeout) co_return BodyDropped{};
  if (error == http::error::body_limit) co_return body_too_large_reply();
  if (error) co_return body_unreadable_reply(error.message());
  if (!small) {
    // A body of many small values grows far past its text once parsed (each
    // value is a node of its own): its share is grown to that before
    // parsing, keeping what it holds meanwhile. A chunked body's share
    // shrinks from the whole limit to what it needs. A small body's parse
    // is the small parser's own.
    const std::uint64_t parsed = estimate.bytes();
    share.shrink_to(parsed);
    if (!c.begin_body()) co_return BodyDropped{};
    const bool grown = co_await wait_for_share(
        c, room.shares, share, Clock::now() + std::chrono::seconds(kBodyIdleSeconds),
        [&](const auto& waiter) { return room.shares.ask(share, parsed, waiter); });
    if (!c.end_body() || !grown) co_return BodyDropped{};
  }
  // Parsed on a parser of the server, never on a network thread: a large
  // body would hold every connection of this loop. The connection may give
  // way until its parse begins.
  if (!c.begin_parse_wait()) co_return BodyDropped{};
  std::optional<ApiDecision> decision = co_await asio::co_spawn(
      small ? room.small_parse_pool : room.parse_pool,
      [&]() -> asio::awaitable<std::optional<ApiDecision>> {
        if (!c.end_parse_wait()) co_return std::nullopt;
        auto body = read_api_json_body(content_type, text);
        text = std::string();  // the text is not needed past here
        if (auto* refused = std::get_if<ApiReply>(&body)) {
          share.release();
          co_return std::move(*refused);
        }
        auto decided = handle_api_post(state, name, std::move(std::get<nlohmann::json>(body)));
        if (std::holds_alternative<ApiReply>(decided)) share.release();
        co_return decided;
      },
      asio::use_awaitable);
  if (!decision) co_return BodyDropped{};
  if (auto* admitted = std::get_if<AdmittedOperation>(&*decision)) {
    // An admitted operation holds its parsed body, and the share with it,
    // until it has read what it needs (or until it ends), also when its
    // client has gone meanwhile.
    if (admitted->task->body)
      admitted->task->body->release =
          [held = std::make_shared<JsonBodyReservation>(std::move(share))] { held->release(); };
  }
  co_return std::move(*decision);
}
#pragma GCC diagnostic pop

}  // namespace vlmr
