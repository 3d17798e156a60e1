#pragma once

// Reads a JSON request body within the body memory (json_body_shares.h)
// and parses it on one of the server's parsers, never on a network thread:
// a small body on a parser of its own, so it never waits behind a large
// one.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/api_state.h"
#include "api/json_body_shares.h"
#include "api/request_body.h"

namespace vlmr {

// A body that has received nothing for this long, while other bodies wait
// for memory, gives its share back: its connection is closed.
inline constexpr std::chrono::seconds kBodySilence{3};

// What the reader needs of the connection it reads for. Each marking
// returns false when the connection was shed meanwhile (or the server is
// stopping, for begin_body): the body is then not read on.
class JsonBodyConnection {
 public:
  virtual boost::beast::tcp_stream& body_stream() = 0;
  virtual boost::beast::flat_buffer& body_buffer() = 0;
  virtual bool begin_body() = 0;
  virtual bool end_body() = 0;
  // Waiting for memory, and back to reading.
  virtual bool begin_share_wait() = 0;
  virtual bool end_share_wait() = 0;
  // Waiting for a parser (the connection may give way meanwhile), and
  // being parsed (it may not).
  virtual bool begin_parse_wait() = 0;
  virtual bool end_parse_wait() = 0;
  // Body bytes have arrived.
  virtual void note_progress() = 0;

 protected:
  ~JsonBodyConnection() = default;
};

struct JsonBodyRoom {
  JsonBodyShares& shares;
  boost::asio::thread_pool& parse_pool;
  // Small bodies only: one at a time, each in a moment.
  boost::asio::thread_pool& small_parse_pool;
};

// Reads the body that `parser`'s headers announce (a JSON POST to the
// operation `name`), then decides it. An admitted operation holds the
// body's share until it has read its body.
boost::asio::awaitable<BodyOutcome> read_json_post(
    JsonBodyConnection& connection, JsonBodyRoom room, const ApiState& state, std::string_view name,
    std::optional<std::string_view> content_type,
    boost::beast::http::request_parser<boost::beast::http::empty_body>& parser);

}  // namespace vlmr
