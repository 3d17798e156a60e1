#include "api/json_body_reader.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "api/connection_cap.h"

namespace vlmr {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Waits until `share` holds `bytes` (cut to the bound) of the body memory;
// false when the client leaves, `deadline` passes or the server stops
// first. `text_whole`: as JsonBodyShares::ask takes it.
asio::awaitable<bool> wait_for_share(JsonBodyConnection& c, JsonBodyShares& shares,
                                     JsonBodyReservation& share, std::uint64_t bytes,
                                     std::chrono::steady_clock::time_point deadline,
                                     std::uint64_t text_whole = 0) {
  auto waiter = std::make_shared<JsonBodyShares::Waiter>(co_await asio::this_coro::executor);
  if (shares.ask(share, bytes, waiter, text_whole)) co_return true;
  const bool marked = c.begin_share_wait();
  const auto unmark = [&] { return !marked || c.end_share_wait(); };
  asio::steady_timer limit(waiter->wake.get_executor(), deadline);
  auto& socket = c.body_stream().socket();
  while (!shares.taken(share, *waiter)) {
    bool go_on = !shares.stopped();
    if (go_on && c.watching_socket()) {
      auto outcome =
          co_await (waiter->wake.async_wait(use_nothrow) || limit.async_wait(use_nothrow) ||
                    socket.async_wait(asio::ip::tcp::socket::wait_read, use_nothrow));
      // Readable: more of the body, or the client has gone.
      if (outcome.index() == 1) go_on = false;
      if (outcome.index() == 2) go_on = !std::get<0>(std::get<2>(outcome)) && c.take_early_bytes();
    } else if (go_on) {
      auto outcome =
          co_await (waiter->wake.async_wait(use_nothrow) || limit.async_wait(use_nothrow));
      if (outcome.index() == 1) go_on = false;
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
// up, its client has gone, or it has been silent for kBodySilence while
// it holds a share others wait for.
asio::awaitable<bool> wait_for_bytes(JsonBodyConnection& c, JsonBodyShares& shares,
                                     const JsonBodyReservation& share,
                                     std::chrono::steady_clock::time_point deadline,
                                     std::chrono::steady_clock::time_point& last_arrival) {
  if (c.body_buffer().size() > 0) co_return true;
  auto& socket = c.body_stream().socket();
  asio::steady_timer silence(socket.get_executor());
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    if (share.held() && share.bytes() > 0 && now - last_arrival >= kBodySilence &&
        shares.others_waiting())
      co_return false;
    // Silent already: whether others wait is looked at again now and then.
    const auto silent_at = last_arrival + kBodySilence;
    silence.expires_at(
        std::min(deadline, now < silent_at ? silent_at : now + std::chrono::milliseconds(500)));
    auto outcome = co_await (socket.async_wait(asio::ip::tcp::socket::wait_read, use_nothrow) ||
                             silence.async_wait(use_nothrow));
    if (outcome.index() == 0) co_return !std::get<0>(std::get<0>(outcome));
  }
}

}  // namespace

asio::awaitable<BodyOutcome> read_json_post(JsonBodyConnection& c, JsonBodyRoom room,
                                            const ApiState& state, std::string_view name,
                                            std::optional<std::string_view> content_type,
                                            http::request_parser<http::empty_body>& parser) {
  // The bodies held in memory at once are bounded. A body is given memory
  // once its bytes arrive, charged for what has arrived and a read window
  // ahead, and waits, unread, while that is over the bound; a small body
  // takes its whole share from the small reserve at once. The wait counts
  // against the body's time, and a client that leaves meanwhile is let go
  // at once. A chunked body may take the whole limit.
  if (!c.begin_body()) co_return BodyDropped{};
  BodyClock clock;
  JsonBodyReservation share;
  const auto length = parser.content_length();
  const std::uint64_t whole = length.value_or(kJsonBodyLimit);
  const bool small = length && !parser.chunked() && whole <= kSmallBodyLength;
  http::request_parser<http::string_body> body_parser{std::move(parser)};
  body_parser.body_limit(kJsonBodyLimit);
  auto& stream = c.body_stream();
  auto& buffer = c.body_buffer();
  std::uint64_t received = 0;
  auto last_arrival = std::chrono::steady_clock::now();
  beast::error_code error;
  while (!body_parser.is_done()) {
    if (!co_await wait_for_bytes(c, room.shares, share, clock.next_deadline(received),
                                 last_arrival)) {
      (void)c.end_body();
      co_return BodyDropped{};
    }
    if (small && !share.held()) (void)room.shares.ask_small(share, whole);
    // The share grows as the body arrives, half a window ahead at least.
    if (share.bytes() < whole && received + kBodyReadWindow / 2 > share.bytes()) {
      const bool first = !share.held();
      if (!co_await wait_for_share(c, room.shares, share,
                                   std::min(whole, received + kBodyReadWindow),
                                   clock.next_deadline(received), whole)) {
        (void)c.end_body();
        co_return BodyDropped{};
      }
      // Grown once to the declared size rather than doubled on the way.
      if (first && length) body_parser.get().body().reserve(static_cast<std::size_t>(*length));
    }
    stream.expires_at(clock.next_deadline(received));
    auto [read_error, n] = co_await http::async_read_some(stream, buffer, body_parser, use_nothrow);
    received += n;
    if (n > 0) {
      last_arrival = std::chrono::steady_clock::now();
      c.note_progress();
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
  // A body of many small values grows far past its text once parsed (each
  // value is a node of its own): its share is grown to that before
  // parsing, keeping what it holds meanwhile. A chunked body's share
  // shrinks from the whole limit to what it needs.
  const std::uint64_t parsed = parsed_json_estimate(body_parser.get().body());
  share.shrink_to(parsed);
  if (!c.begin_body()) co_return BodyDropped{};
  const bool grown = co_await wait_for_share(
      c, room.shares, share, parsed,
      std::chrono::steady_clock::now() + std::chrono::seconds(kBodyIdleSeconds));
  if (!c.end_body() || !grown) co_return BodyDropped{};
  // Parsed on the server's small parsing pool, never on a network thread:
  // a large body would hold every connection of this loop.
  ApiDecision decision = co_await asio::co_spawn(
      room.parse_pool,
      [&]() -> asio::awaitable<ApiDecision> {
        auto body = read_api_json_body(content_type, body_parser.get().body());
        body_parser.get().body() = std::string();  // the text is not needed past here
        if (auto* refused = std::get_if<ApiReply>(&body)) {
          share.release();
          co_return std::move(*refused);
        }
        auto decided = handle_api_post(state, name, std::move(std::get<nlohmann::json>(body)));
        if (std::holds_alternative<ApiReply>(decided)) share.release();
        co_return decided;
      },
      asio::use_awaitable);
  if (auto* admitted = std::get_if<AdmittedOperation>(&decision)) {
    // An admitted operation holds its parsed body, and the share with it,
    // until it has read what it needs (or until it ends), also when its
    // client has gone meanwhile.
    if (admitted->task->body)
      admitted->task->body->release =
          [held = std::make_shared<JsonBodyReservation>(std::move(share))] { held->release(); };
  }
  co_return decision;
}

}  // namespace vlmr
