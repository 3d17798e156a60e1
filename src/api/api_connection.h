#pragma once

// One client connection of the server: it reads requests one after another
// and answers each, speaking HTTP through Beast. The server (api_server.cpp)
// accepts connections, weighs the cap and sheds; everything a route decides
// lives in plain functions elsewhere in this folder.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "api/api_routes.h"
#include "api/api_state.h"
#include "api/api_upload.h"
#include "api/connection_cap.h"
#include "api/json_body_reader.h"
#include "api/json_body_shares.h"
#include "api/request_body.h"

namespace vlmr::serving {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Threads of operations that block (media tools, file work). The server
// waits for them at the end, within the grace period.
class BlockingThreads : public std::enable_shared_from_this<BlockingThreads> {
 public:
  bool spawn(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    try {
      std::thread([self = shared_from_this(), work = std::move(work)] {
        work();
        std::lock_guard lock(self->mutex_);
        if (--self->running_ == 0) self->idle_.notify_all();
      }).detach();
      return true;
    } catch (const std::system_error&) {
      std::lock_guard lock(mutex_);
      --running_;
      return false;
    }
  }
  // True when every thread has ended before `deadline`.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return idle_.wait_until(lock, deadline, [&] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

// What a connection uses of the server that accepted it.
class ConnectionServer {
 public:
  virtual const ApiState& state() const = 0;
  virtual BlockingThreads& blocking() = 0;
  virtual bool shutting_down() const = 0;
  virtual asio::thread_pool& parse_pool() = 0;
  virtual asio::thread_pool& small_parse_pool() = 0;
  virtual JsonBodyShares& json_shares() = 0;
  // The connection has closed; `was_shed`: it was shed at the cap.
  virtual void remove(std::uint64_t id, bool was_shed) = 0;

 protected:
  ~ConnectionServer() = default;
};

// Pipelined bytes are taken this much at a time while an operation runs,
// so the socket can still be watched for the client leaving; once the
// connection's buffer has no room for more the watch ends.
inline constexpr std::size_t kEarlyBytesRead = 4096;

// One client connection: reads requests one after another on its own
// strand and answers each before reading the next. Whether it may give way
// at the cap follows the fairness rule in connection_cap.h.
class Connection : public std::enable_shared_from_this<Connection>, public JsonBodyConnection {
 public:
  // `seat`: taken in beyond the cap, for one request that can be answered
  // at once (see Seat); `begun`: some of its request had come by then.
  Connection(ConnectionServer& server, tcp::socket socket, std::uint64_t id, Seat seat, bool begun)
      : server_(server),
        stream_(std::move(socket)),
        id_(id),
        native_socket_(stream_.socket().native_handle()),
        seat_(seat) {
    if (begun) note_begun();
  }

  asio::awaitable<void> run();
  // At shutdown: a connection between requests closes now; one answering
  // a request closes after the reply.
  // A request whose body is still arriving is not answered: it is closed
  // too, which removes what it had stored.
  void close_if_idle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      const Phase phase = self->phase_;
      if (phase != Phase::Busy && phase != Phase::Reply) self->close();
    });
  }
  // When the connection last made progress, if it may give way at the cap
  // now to an arrival that has sent that much; nothing while it may not.
  std::optional<std::chrono::steady_clock::time_point> may_give_way(
      std::chrono::steady_clock::time_point now, Arrival arrival) const {
    const auto wait = waiting_for(phase_);
    if (!wait || !vlmr::may_give_way(*wait, seat_, progress(), begun(), now, arrival))
      return std::nullopt;
    return progress();
  }
  Seat seat() const { return seat_; }
  // Not shed and not closed yet.
  bool counted() const {
    const Phase phase = phase_;
    return phase != Phase::Shed && phase != Phase::Closed;
  }
  // Taken from another thread to make room at the cap: succeeds only while
  // the connection still may give way, never while the server works on its
  // request.
  bool shed(Arrival arrival) {
    Phase seen = phase_;
    const auto wait = waiting_for(seen);
    if (!wait) return false;
    // Bytes that have arrived but not been read yet: its request or body is
    // coming and only waits for this connection's loop. A body waiting for
    // its share is not read meanwhile, and a reply's client may send its
    // next request early: their bytes say nothing.
    int arrived = 0;
    if ((*wait == ConnectionWait::Headers || *wait == ConnectionWait::BodyBytes) &&
        ::ioctl(native_socket_, FIONREAD, &arrived) == 0 && arrived > 0)
      return false;
    if (!vlmr::may_give_way(*wait, seat_, progress(), begun(), std::chrono::steady_clock::now(),
                            arrival))
      return false;
    if (!phase_.compare_exchange_strong(seen, Phase::Shed)) return false;
    close_later();
    return true;
  }
  void close_later() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }
  // On this connection's strand only.
  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }
  std::uint64_t id() const { return id_; }
  auto executor() { return stream_.get_executor(); }

  // What the JSON body reader uses.
  beast::tcp_stream& body_stream() override { return stream_; }
  beast::flat_buffer& body_buffer() override { return buffer_; }
  // Marks the body as being read; false when the server is already
  // stopping or the connection has been shed, so the body is not read.
  bool begin_body() override {
    note_progress();
    if (!moved(Phase::Busy, Phase::Body)) return false;
    return !server_shutting_down();
  }
  // False when the connection was shed while its body was read.
  bool end_body() override {
    stream_.expires_never();
    return moved(Phase::Body, Phase::Busy);
  }
  bool begin_share_wait() override { return moved(Phase::Body, Phase::Share); }
  bool end_share_wait() override { return moved(Phase::Share, Phase::Body); }
  // Called on a parser's thread too: the phase is the connection's only
  // shared state.
  bool begin_parse_wait() override { return moved(Phase::Busy, Phase::Parse); }
  bool end_parse_wait() override { return moved(Phase::Parse, Phase::Busy); }
  void note_progress() override {
    progress_ = std::chrono::steady_clock::now().time_since_epoch().count();
  }

 private:
  using HeaderParser = http::request_parser<http::empty_body>;

  // Takes what the client has sent while an operation runs, kept for the
  // next request; false when the client has gone. Whether the socket is
  // still watched meanwhile.
  bool take_early_bytes();
  bool watching_socket() const { return buffer_.size() + kEarlyBytesRead <= buffer_.max_size(); }

  bool server_shutting_down() const;
  asio::awaitable<bool> handle(HeaderParser& parser);
  // Reads an upload's body into its session; then what the session decided.
  asio::awaitable<BodyOutcome> receive_upload(HeaderParser& parser, UploadSession& session);
  // What a request that is refused after its body was read, or has been
  // decided, is answered; false when the connection is to close.
  asio::awaitable<bool> answer(BodyOutcome outcome, bool head, bool keep_alive);
  asio::awaitable<bool> send(ApiReply reply, bool head, bool keep_alive);
  // Writes the whole message; false when the connection fails or the client
  // takes no byte of it for the reply idle limit.
  template <class Body>
  asio::awaitable<bool> write_reply(http::response<Body>& response);
  // A reply that waits on its client: the connection may give way at the
  // cap while its client takes nothing. True when it was marked so;
  // end_reply is false when the connection was shed meanwhile.
  bool begin_reply() {
    note_progress();
    return moved(Phase::Busy, Phase::Reply);
  }
  bool end_reply(bool marked) { return !marked || moved(Phase::Reply, Phase::Busy); }
  asio::awaitable<bool> serve_file_under(const ApiState& state, std::string_view folder,
                                         std::string_view relative,
                                         const http::request<http::empty_body>& request,
                                         bool keep_alive);
  asio::awaitable<std::optional<ApiReply>> run_admitted(AdmittedOperation admitted);
  asio::awaitable<bool> send_continue(const http::request<http::empty_body>& request);
  // In a seat kept for requests without a body, waits until the first
  // bytes of its request come and notes when; false when the client has
  // gone, the connection was shed or `deadline` passed first.
  asio::awaitable<bool> await_request_begun(std::chrono::steady_clock::time_point deadline);
  void note_begun() { begun_ = std::chrono::steady_clock::now().time_since_epoch().count(); }
  std::optional<std::chrono::steady_clock::time_point> begun() const {
    const auto at = begun_.load();
    if (at == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
  }
  std::chrono::steady_clock::time_point progress() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(progress_.load()));
  }

  ConnectionServer& server_;
  beast::tcp_stream stream_;
  // Fixed in size: a client sending ahead of what is read fills it and no
  // more.
  beast::flat_buffer buffer_{kConnectionBufferBytes};
  std::uint64_t id_;
  int native_socket_;  // read by other threads, never used to close
  Seat seat_ = Seat::None;
  // Waiting: for a request's headers; Body: reading its body; Share: its
  // body waits for memory; Parse: its body waits for a parser; Busy: the
  // server works on the request; Reply: its client is slow to take the
  // reply.
  enum class Phase { Waiting, Body, Share, Parse, Busy, Reply, Shed, Closed };
  static std::optional<ConnectionWait> waiting_for(Phase phase) {
    switch (phase) {
      case Phase::Waiting:
        return ConnectionWait::Headers;
      case Phase::Body:
        return ConnectionWait::BodyBytes;
      case Phase::Share:
        return ConnectionWait::Share;
      case Phase::Parse:
        return ConnectionWait::Parse;
      case Phase::Reply:
        return ConnectionWait::Reply;
      case Phase::Busy:
        return ConnectionWait::Server;
      default:
        return std::nullopt;
    }
  }
  std::atomic<Phase> phase_{Phase::Waiting};
  // One step of the phase, taken only from `from`: false when another
  // thread (a shed, a stop) moved it first.
  bool moved(Phase from, Phase to) { return phase_.compare_exchange_strong(from, to); }
  // When its bytes last moved (see the fairness rule).
  std::atomic<std::chrono::steady_clock::rep> progress_{
      std::chrono::steady_clock::now().time_since_epoch().count()};
  // When its request's first bytes came, 0 before (see the fairness rule).
  std::atomic<std::chrono::steady_clock::rep> begun_{0};
};

}  // namespace vlmr::serving
