// The one place that speaks HTTP: connections, body readers, file
// streaming and shutdown. Everything a route decides lives in plain
// functions elsewhere in this folder.
#include "api/api_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "api/api_paths.h"
#include "api/api_reference_ops.h"
#include "api/api_root_lock.h"
#include "api/api_routes.h"
#include "api/api_upload.h"
#include "api/connection_cap.h"
#include "api/file_replies.h"
#include "api/json_body_reader.h"
#include "api/json_body_shares.h"
#include "api/multipart.h"
#include "api/request_body.h"
#include "foundation/errors.h"
#include "foundation/file_publish.h"
#include "foundation/stop_signals.h"
#include "foundation/text.h"

namespace vlmr {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Body bytes read from the socket at a time by the upload route.
constexpr std::size_t kUploadChunk = 262144;
// Pipelined bytes are taken this much at a time while an operation runs,
// so the socket can still be watched for the client leaving; once the
// connection's buffer has no room for more the watch ends.
constexpr std::size_t kEarlyBytesRead = 4096;

// After an accept fails for want of descriptors, the loop waits this long,
// doubling up to the last value, instead of retrying at once.
constexpr std::chrono::milliseconds kAcceptPauseFirst{100};
constexpr std::chrono::milliseconds kAcceptPauseLast{1000};
// How long a shed connection is given to close before the accept that
// needed its descriptor is tried again.
constexpr std::chrono::milliseconds kShedSettle{5};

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

class Server;

// Threads that parse JSON request bodies. One parse at a time: a body of
// many small values grows about tenfold once parsed. Small bodies have a
// parser of their own, so they never wait behind a large one.
constexpr std::size_t kParseThreads = 1;
constexpr std::size_t kSmallParseThreads = 1;

// One client connection: reads requests one after another on its own
// strand and answers each before reading the next. Whether it may give way
// at the cap follows the fairness rule in connection_cap.h.
class Connection : public std::enable_shared_from_this<Connection>, public JsonBodyConnection {
 public:
  // `seat`: taken in beyond the cap, for one request that can be answered
  // at once.
  Connection(Server& server, tcp::socket socket, std::uint64_t id, bool seat)
      : server_(server),
        stream_(std::move(socket)),
        id_(id),
        native_socket_(stream_.socket().native_handle()),
        seat_(seat) {}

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
  // now; nothing while it may not.
  std::optional<std::chrono::steady_clock::time_point> may_give_way(
      std::chrono::steady_clock::time_point now) const {
    const auto wait = waiting_for(phase_);
    if (!wait || !vlmr::may_give_way(*wait, seat_, progress(), now)) return std::nullopt;
    return progress();
  }
  bool seat() const { return seat_; }
  // Not shed and not closed yet.
  bool counted() const {
    const Phase phase = phase_;
    return phase != Phase::Shed && phase != Phase::Closed;
  }
  // Taken from another thread to make room at the cap: succeeds only while
  // the connection still may give way, never while the server works on its
  // request.
  bool shed() {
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
    if (!vlmr::may_give_way(*wait, seat_, progress(), std::chrono::steady_clock::now()))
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
  std::chrono::steady_clock::time_point progress() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(progress_.load()));
  }

  Server& server_;
  beast::tcp_stream stream_;
  // Fixed in size: a client sending ahead of what is read fills it and no
  // more.
  beast::flat_buffer buffer_{kConnectionBufferBytes};
  std::uint64_t id_;
  int native_socket_;  // read by other threads, never used to close
  bool seat_ = false;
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
};

class Server {
 public:
  Server(ApiState state, std::size_t descriptor_limit)
      : state_(std::move(state)), cap_(descriptor_limit) {}

  Status run();

  const ApiState& state() const { return state_; }
  BlockingThreads& blocking() { return *blocking_; }
  bool shutting_down() const { return state_.shutdown->is_set(); }

  asio::thread_pool& parse_pool() { return parse_pool_; }
  asio::thread_pool& small_parse_pool() { return small_parse_pool_; }
  JsonBodyShares& json_shares() { return json_shares_; }

  void add(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    connections_[connection->id()] = connection;
  }
  void remove(std::uint64_t id, bool was_shed) {
    std::lock_guard lock(mutex_);
    connections_.erase(id);
    if (was_shed) --shed_pending_;
    if (connections_.empty() && shutting_down())
      asio::post(io_, [this] {
        if (grace_) grace_->cancel();
      });
  }

 private:
  asio::awaitable<void> accept_loop();
  // Connections that may be open now (see ConnectionCap).
  ConnectionRoom connection_room() {
    std::lock_guard lock(mutex_);
    return cap_.room(connections_.size());
  }
  // Closes the connection, in a seat or not, that has made no progress for
  // longest and may give way (see the fairness rule in connection_cap.h);
  // false when none may.
  bool shed_least_progressed(bool seat);
  std::size_t shedding() {
    std::lock_guard lock(mutex_);
    return shed_pending_;
  }
  // Open connections not yet closing for having been shed, and how many of
  // them hold a seat.
  struct Counted {
    std::size_t open = 0;
    std::size_t seats = 0;
  };
  Counted counted_connections() {
    std::lock_guard lock(mutex_);
    Counted counted;
    for (auto& [id, weak] : connections_)
      if (auto c = weak.lock(); c && c->counted()) {
        ++counted.open;
        counted.seats += c->seat() ? 1 : 0;
      }
    return counted;
  }
  void begin_shutdown();
  void each_connection(const std::function<void(Connection&)>& visit) {
    std::vector<std::shared_ptr<Connection>> alive;
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, weak] : connections_)
        if (auto c = weak.lock()) alive.push_back(c);
    }
    for (auto& c : alive) visit(*c);
  }

  ApiState state_;
  // One event loop per thread, each connection on one of them: a
  // connection's steps never hop between threads.
  asio::io_context io_{1};  // the listener, the signal and the grace timer
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
  std::size_t next_loop_ = 0;
  std::optional<tcp::acceptor> acceptor_;
  std::optional<asio::steady_timer> grace_;
  // Shared with the threads, which may outlive a server given up on.
  std::shared_ptr<BlockingThreads> blocking_ = std::make_shared<BlockingThreads>();
  std::mutex mutex_;
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections_;
  std::uint64_t next_id_ = 0;
  std::size_t shed_pending_ = 0;
  ConnectionCap cap_;
  std::chrono::steady_clock::time_point deadline_{};
  asio::thread_pool parse_pool_{kParseThreads};
  asio::thread_pool small_parse_pool_{kSmallParseThreads};
  JsonBodyShares json_shares_;
};

bool Connection::server_shutting_down() const { return server_.shutting_down(); }

asio::awaitable<void> Connection::run() {
  while (true) {
    HeaderParser parser;
    parser.body_limit(boost::none);  // each route sets its own
    note_progress();
    Phase busy = Phase::Busy;
    if (!phase_.compare_exchange_strong(busy, Phase::Waiting) && busy == Phase::Shed) break;
    if (server_.shutting_down()) break;
    stream_.expires_after(std::chrono::seconds(kHeaderTimeoutSeconds));
    auto [error, bytes] = co_await http::async_read_header(stream_, buffer_, parser, use_nothrow);
    if (error) {
      if (error == http::error::header_limit || error == http::error::bad_method ||
          error == http::error::bad_target || error == http::error::bad_version ||
          error == http::error::bad_field || error == http::error::bad_value) {
        co_await send(plain_text_reply(400, "Bad Request"), false, false);
      }
      break;
    }
    // Shed meanwhile: the headers came too late.
    if (!moved(Phase::Waiting, Phase::Busy)) break;
    stream_.expires_never();
    // A seat is for a request that can be answered at once: any other is
    // turned away as at the cap.
    if (seat_ && !fits_a_seat(std::string_view(parser.get().method_string().data(),
                                               parser.get().method_string().size()),
                              !parser.is_done(),
                              parser.content_length() ? std::optional(*parser.content_length())
                                                      : std::nullopt,
                              parser.chunked()))
      break;
    if (!co_await handle(parser)) break;
  }
  // No shedding from here on; whether it was shed is settled at once.
  const bool shed = phase_.exchange(Phase::Closed) == Phase::Shed;
  close();
  server_.remove(id_, shed);
}

asio::awaitable<bool> Connection::send(ApiReply reply, bool head, bool keep_alive) {
  http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
  if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
  response.body() = std::move(reply.body);
  response.prepare_payload();
  if (head) response.body().clear();
  keep_alive = keep_alive && !reply.close && !server_.shutting_down();
  response.keep_alive(keep_alive);
  co_return co_await write_reply(response) && keep_alive;
}

template <class Body>
asio::awaitable<bool> Connection::write_reply(http::response<Body>& response) {
  http::response_serializer<Body> serializer{response};
  // Most replies fit the socket's buffer: tried once at once, so only a
  // reply the client is slow to take starts the idle timer.
  beast::error_code error;
  stream_.socket().non_blocking(true, error);
  if (!error) http::write_some(stream_.socket(), serializer, error);
  if (error && error != asio::error::would_block) co_return false;
  if (serializer.is_done()) co_return true;
  const bool marked = begin_reply();
  bool written = true;
  while (written && !serializer.is_done()) {
    stream_.expires_after(std::chrono::seconds(kReplyIdleSeconds));
    auto [error, n] = co_await http::async_write_some(stream_, serializer, use_nothrow);
    written = !error;
    if (n > 0) note_progress();
  }
  stream_.expires_never();
  co_return end_reply(marked) && written;
}

asio::awaitable<bool> Connection::send_continue(const http::request<http::empty_body>& request) {
  const auto expect = request.find(http::field::expect);
  if (expect == request.end() || !beast::iequals(expect->value(), "100-continue")) co_return true;
  http::response<http::empty_body> response{http::status::continue_, 11};
  co_return co_await write_reply(response);
}

bool Connection::take_early_bytes() {
  const auto room = buffer_.prepare(kEarlyBytesRead);
  const ssize_t got =
      ::recv(stream_.socket().native_handle(), room.data(), room.size(), MSG_DONTWAIT);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
    return false;
  if (got > 0) buffer_.commit(static_cast<std::size_t>(got));
  return true;
}

asio::awaitable<std::optional<ApiReply>> Connection::run_admitted(AdmittedOperation admitted) {
  // The reply comes back through a timer cancelled on this strand.
  auto executor = co_await asio::this_coro::executor;
  auto done = std::make_shared<std::pair<asio::steady_timer, std::optional<ApiReply>>>(
      asio::steady_timer(executor, asio::steady_timer::time_point::max()), std::nullopt);
  auto task = admitted.task;
  const bool started = server_.blocking().spawn([task, done, executor] {
    ApiReply reply = run_api_operation_task(*task);
    asio::post(executor, [done, reply = std::move(reply)]() mutable {
      done->second = std::move(reply);
      done->first.cancel();
    });
  });
  if (!started) co_return task_error_response("background task failed to start");
  bool watch_socket = watching_socket();
  while (!done->second) {
    if (!watch_socket) {
      co_await done->first.async_wait(use_nothrow);
      continue;
    }
    auto outcome = co_await (done->first.async_wait(use_nothrow) ||
                             stream_.socket().async_wait(tcp::socket::wait_read, use_nothrow));
    if (outcome.index() == 0) continue;
    // Readable while waiting: either the client has gone (end of stream or
    // an error) or it sent its next request early. Early bytes are kept for
    // the next request, so a client that leaves after them is still seen.
    // Abandoned: the request's cancel flag is set as `admitted` goes; the
    // operation keeps its permit until it has stopped.
    if (!take_early_bytes()) co_return std::nullopt;
    watch_socket = watching_socket();
  }
  co_return std::move(done->second);
}

asio::awaitable<bool> Connection::serve_file_under(const ApiState& state, std::string_view folder,
                                                   std::string_view relative,
                                                   const http::request<http::empty_body>& request,
                                                   bool keep_alive) {
  const bool head = request.method() == http::verb::head;
  const ServedFileCheck check = check_served_file(state, folder, relative);
  if (!check.file)
    co_return co_await send(api_error_response(check.status, check.message), head, keep_alive);
  const ServedFile& file = *check.file;
  const OpenedServedFile opened = open_served_file(file.root, file.path);
  if (opened.fd < 0)
    co_return co_await send(api_error_response(opened.status, opened.message), head, keep_alive);
  const int fd = opened.fd;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    co_return co_await send(api_error_response(500, last_io_error_text()), head, keep_alive);
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  const std::int64_t modified = static_cast<std::int64_t>(info.st_mtime);

  http::response<http::empty_body> response{http::status::ok, 11};
  response.set(http::field::content_type, content_type_for(file.path));
  response.set(http::field::last_modified, http_date(modified));
  response.set(http::field::accept_ranges, "bytes");
  keep_alive = keep_alive && !server_.shutting_down();
  response.keep_alive(keep_alive);

  const auto field = [&](http::field name) -> std::optional<std::string_view> {
    auto found = request.find(name);
    if (found == request.end()) return std::nullopt;
    return std::string_view(found->value().data(), found->value().size());
  };
  const FileReplyPlan plan = plan_file_reply(field(http::field::if_modified_since),
                                             field(http::field::range), size, modified);
  response.result(static_cast<http::status>(plan.status));
  if (!plan.content_range.empty()) response.set(http::field::content_range, plan.content_range);
  if (plan.status == 304) co_return co_await write_reply(response) && keep_alive;
  response.content_length(plan.length);
  if (plan.status == 416) co_return co_await write_reply(response) && keep_alive;
  http::response_serializer<http::empty_body> serializer{response};
  // The file goes out as its client takes it.
  const bool marked = begin_reply();
  {
    stream_.expires_after(std::chrono::seconds(kReplyIdleSeconds));
    auto [error, n] = co_await http::async_write_header(stream_, serializer, use_nothrow);
    stream_.expires_never();
    if (error) co_return false;
  }
  const bool sent = head || co_await send_file_range(stream_.socket(), fd, plan.first, plan.length,
                                                     [this] { note_progress(); });
  co_return end_reply(marked) && sent&& keep_alive;
}

asio::awaitable<bool> Connection::handle(HeaderParser& parser) {
  const ApiState& state = server_.state();
  const auto& request = parser.get();
  const bool head = request.method() == http::verb::head;
  // Nothing of a request answered before its body was read may follow on
  // this connection.
  const bool body_pending = !parser.is_done();
  // A seat is lent for one request.
  const bool keep_alive = request.keep_alive() && !seat_;
  const auto header = [&](http::field field) -> std::optional<std::string_view> {
    auto found = request.find(field);
    if (found == request.end()) return std::nullopt;
    return std::string_view(found->value().data(), found->value().size());
  };
  const auto reply_unread = [&](ApiReply reply) -> asio::awaitable<bool> {
    if (body_pending) reply.close = true;
    co_return co_await send(reply, head, keep_alive);
  };

  // Which of two Host headers the guard should compare is unknowable.
  if (request.count(http::field::host) > 1)
    co_return co_await reply_unread(plain_text_reply(400, "Bad Request"));

  GuardHeaders guard{.host = header(http::field::host),
                     .origin = header(http::field::origin),
                     .fetch_site = std::nullopt};
  if (auto site = request.find("sec-fetch-site"); site != request.end())
    guard.fetch_site = std::string_view(site->value().data(), site->value().size());
  if (!check_loopback_guard(state.port, guard))
    co_return co_await reply_unread(api_error_response(403, kGuardRefusal));

  const std::string_view target(request.target().data(), request.target().size());
  const std::string_view method(request.method_string().data(), request.method_string().size());
  const ApiRoute route = match_api_route(method, target);

  std::optional<ApiDecision> decision;
  switch (route.kind) {
    case RouteKind::NotFound:
      co_return co_await reply_unread(empty_reply(404));
    case RouteKind::MethodNotAllowed:
      co_return co_await reply_unread(empty_reply(405));
    case RouteKind::BadCapture:
      co_return co_await reply_unread(
          plain_text_reply(400, "Invalid URL: Cannot parse the path segment as UTF-8 text"));
    case RouteKind::Index:
      co_return co_await reply_unread(api_index());
    case RouteKind::OutputFile:
    case RouteKind::DevSampleFile:
      if (body_pending) co_return co_await reply_unread(empty_reply(400));
      co_return co_await serve_file_under(
          state, route.kind == RouteKind::OutputFile ? "output" : "dev-samples", route.capture,
          request, keep_alive);
    case RouteKind::PreviewProxy: {
      std::optional<ApiReply> refusal = preview_proxy_refusal(state, route.capture);
      if (refusal) co_return co_await reply_unread(std::move(*refusal));
      if (body_pending) co_return co_await reply_unread(empty_reply(400));
      const std::string relative = "youtube-preview-cache/" + route.capture + "/proxy.mp4";
      co_return co_await serve_file_under(state, "output", relative, request, keep_alive);
    }
    case RouteKind::ApiGet:
      decision = api_get_info(state, route.capture);
      break;
    case RouteKind::ApiDelete:
      decision = api_delete(state, route.capture);
      break;
    case RouteKind::ApiPost: {
      const auto type = header(http::field::content_type);
      if (!type || !is_json_content_type(*type))
        co_return co_await reply_unread(
            api_error_response(415, "Expected request with `Content-Type: application/json`"));
      if (auto length = parser.content_length(); length && *length > kJsonBodyLimit)
        co_return co_await reply_unread(body_too_large_reply());
      // Asked to go on at once: the body is read as memory allows.
      if (body_pending && !co_await send_continue(request)) co_return false;
      co_return co_await answer(
          co_await read_json_post(*this,
                                  {.shares = server_.json_shares(),
                                   .parse_pool = server_.parse_pool(),
                                   .small_parse_pool = server_.small_parse_pool()},
                                  state, route.capture, type, parser),
          head, keep_alive);
    }
    case RouteKind::Upload: {
      const auto type = header(http::field::content_type);
      const auto boundary = type ? multipart_boundary(*type) : std::nullopt;
      if (!boundary)
        co_return co_await reply_unread(
            plain_text_reply(400, "Invalid `boundary` for `multipart/form-data` request"));
      auto admitted = admit_upload(state, header(http::field::content_length));
      if (auto* refused = std::get_if<ApiReply>(&admitted))
        co_return co_await reply_unread(*refused);
      SlotPermit upload_permit = std::move(std::get<SlotPermit>(admitted));
      auto started = UploadSession::start(state, *boundary);
      if (auto* refused = std::get_if<ApiReply>(&started))
        co_return co_await reply_unread(*refused);
      auto session = std::move(std::get<std::unique_ptr<UploadSession>>(started));
      if (body_pending && !co_await send_continue(request)) co_return false;
      // The session and its permit end with this request; the task owns
      // the folder from here.
      co_return co_await answer(co_await receive_upload(parser, *session), false, keep_alive);
    }
  }
  if (auto* reply = std::get_if<ApiReply>(&*decision)) co_return co_await reply_unread(*reply);
  co_return co_await answer(std::move(*decision), head, keep_alive);
}

asio::awaitable<bool> Connection::answer(BodyOutcome outcome, bool head, bool keep_alive) {
  if (std::holds_alternative<BodyDropped>(outcome)) co_return false;
  // Refused while its body was read: nothing may follow.
  if (auto* refused = std::get_if<ApiReply>(&outcome))
    co_return co_await send(*refused, false, false);
  auto& decision = std::get<ApiDecision>(outcome);
  // A request refused by what it asked closes the connection as one refused
  // before its body.
  if (auto* reply = std::get_if<ApiReply>(&decision)) co_return co_await send(*reply, head, false);
  auto reply = co_await run_admitted(std::move(std::get<AdmittedOperation>(decision)));
  if (!reply) co_return false;
  co_return co_await send(*reply, head, keep_alive);
}

asio::awaitable<BodyOutcome> Connection::receive_upload(HeaderParser& parser,
                                                        UploadSession& session) {
  // A stalled or endless body ends the request: the session removes its
  // folder and the permit is given back.
  if (!begin_body()) co_return BodyDropped{};
  struct BodyEnd {
    Connection& c;
    ~BodyEnd() { (void)c.end_body(); }
  } body_end{*this};
  BodyClock clock;
  std::uint64_t received = 0;
  std::vector<char> chunk(kUploadChunk);
  const auto feed = [&](std::string_view bytes) -> std::optional<ApiReply> {
    auto refused = session.feed(bytes);
    if (refused) refused->close = true;
    return refused;
  };
  if (const auto length = parser.content_length(); length && !parser.chunked()) {
    // A declared length is read straight from the socket in large pieces.
    std::uint64_t left = *length;
    const std::size_t have =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), left));
    if (have > 0) {
      const auto data = buffer_.data();
      auto refused = feed(std::string_view(static_cast<const char*>(data.data()), have));
      buffer_.consume(have);
      if (refused) co_return std::move(*refused);
      left -= have;
    }
    while (left > 0) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      stream_.expires_at(clock.next_deadline(received));
      auto [error, got] =
          co_await stream_.async_read_some(asio::buffer(chunk.data(), want), use_nothrow);
      // A client that went away gets no reply; its files go with the
      // session.
      if (error) co_return BodyDropped{};
      left -= got;
      received += got;
      note_progress();
      if (auto refused = feed(std::string_view(chunk.data(), got))) co_return std::move(*refused);
    }
  } else {
    http::request_parser<http::buffer_body> body_parser{std::move(parser)};
    while (!body_parser.is_done()) {
      body_parser.get().body().data = chunk.data();
      body_parser.get().body().size = chunk.size();
      stream_.expires_at(clock.next_deadline(received));
      auto [error, n] = co_await http::async_read_some(stream_, buffer_, body_parser, use_nothrow);
      received += n;
      if (n > 0) note_progress();
      if (error == http::error::need_buffer) error = {};
      if (error) {
        if (error == http::error::partial_message || error == asio::error::eof ||
            error == asio::error::connection_reset || error == beast::error::timeout)
          co_return BodyDropped{};
        co_return multipart_error_response(400);
      }
      const std::size_t got = chunk.size() - body_parser.get().body().size;
      if (got == 0) continue;
      if (auto refused = feed(std::string_view(chunk.data(), got))) co_return std::move(*refused);
    }
  }
  if (!body_end.c.end_body()) co_return BodyDropped{};
  co_return session.finish();
}

// The coroutine's own copy of the pointer keeps the connection alive for as
// long as it is served.
asio::awaitable<void> keep_serving(std::shared_ptr<Connection> connection) {
  co_await connection->run();
}

asio::awaitable<void> Server::accept_loop() {
  auto pause = kAcceptPauseFirst;
  asio::steady_timer wait(io_);
  while (acceptor_ && acceptor_->is_open()) {
    asio::io_context& loop = *loops_[next_loop_++ % loops_.size()];
    auto [error, socket] = co_await acceptor_->async_accept(loop, use_nothrow);
    if (error) {
      if (error == asio::error::operation_aborted || shutting_down()) break;
      // A failed accept does not end the server. Out of descriptors or
      // memory, the pending connection stays queued and would fail again at
      // once: wait, longer each time, for some to be given back.
      const int code = error.value();
      // A connection that may give way does; the accept is tried again
      // once its descriptor has been closed.
      if ((code == EMFILE || code == ENFILE) && shedding() == 0 &&
          (shed_least_progressed(false) || shed_least_progressed(true))) {
        wait.expires_after(kShedSettle);
        co_await wait.async_wait(use_nothrow);
        continue;
      }
      if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
        wait.expires_after(pause);
        co_await wait.async_wait(use_nothrow);
        pause = std::min(pause * 2, kAcceptPauseLast);
      }
      continue;
    }
    pause = kAcceptPauseFirst;
    // At the cap the connection that has made no progress for longest gives
    // way; with none that may, a seat is lent (the fairness rule in
    // connection_cap.h). Past those the newest is turned away.
    bool seat = false;
    const ConnectionRoom room = connection_room();
    if (const Counted counted = counted_connections();
        counted.open - counted.seats >= room.cap && !shed_least_progressed(false)) {
      seat = true;
      if (counted.seats >= room.seats && !shed_least_progressed(true)) {
        beast::error_code ignored;
        socket.close(ignored);
        continue;
      }
    }
    auto connection = std::make_shared<Connection>(*this, std::move(socket), ++next_id_, seat);
    add(connection);
    asio::co_spawn(connection->executor(), keep_serving(connection), asio::detached);
  }
}

bool Server::shed_least_progressed(bool seat) {
  std::lock_guard lock(mutex_);
  std::vector<ShedCandidate> candidates;
  const auto now = std::chrono::steady_clock::now();
  for (auto& [id, weak] : connections_) {
    auto connection = weak.lock();
    if (!connection || connection->seat() != seat) continue;
    if (auto progress = connection->may_give_way(now))
      candidates.push_back({.progress = *progress, .seat = seat, .shed = [connection] {
                              return connection->shed();
                            }});
  }
  if (!vlmr::shed_least_progressed(std::move(candidates), seat)) return false;
  ++shed_pending_;
  return true;
}

void Server::begin_shutdown() {
  if (shutting_down()) return;  // a second signal changes nothing
  state_.shutdown->trigger();
  json_shares_.stop();
  // Each loop ends once its connections have.
  keep_running_.clear();
  beast::error_code ignored;
  if (acceptor_) acceptor_->close(ignored);
  deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(kShutdownGraceSeconds);
  grace_.emplace(io_, deadline_);
  grace_->async_wait([this](beast::error_code) {
    // Past the grace period: whatever is still open is closed.
    each_connection([](Connection& c) { c.close_later(); });
  });
  each_connection([](Connection& c) { c.close_if_idle(); });
  std::lock_guard lock(mutex_);
  if (connections_.empty()) grace_->cancel();
}

Status Server::run() {
  beast::error_code error;
  acceptor_.emplace(io_);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), state_.port);
  const auto system_text = [](const beast::error_code& e) {
    return io_error_text(std::error_code(e.value(), std::generic_category()));
  };
  acceptor_->open(endpoint.protocol(), error);
  if (!error) acceptor_->set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor_->bind(endpoint, error);
  if (!error) acceptor_->listen(asio::socket_base::max_listen_connections, error);
  if (error) return fail(system_text(error));
  const auto local = acceptor_->local_endpoint(error);
  if (error) return fail(system_text(error));
  // The guard and health compare with the port really bound ("--port 0").
  state_.port = local.port();
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));
    keep_running_.push_back(asio::make_work_guard(*loops_.back()));
    // A loop makes its poller with the first socket placed on it; made now,
    // an accept while descriptors are exhausted cannot fail to make it and
    // end the server.
    try {
      const tcp::socket primer(*loops_.back());
    } catch (const boost::system::system_error& e) {
      return fail(system_text(e.code()));
    }
  }
  // Every stop signal (a closed terminal, a service manager, Ctrl-\) ends
  // the server the way Ctrl-C does; watched before the banner, so a signal
  // sent as soon as it appears is already handled.
  StopSignalWatch stop_signals([this] { asio::post(io_, [this] { begin_shutdown(); }); });
  (void)write_all(STDERR_FILENO,
                  fmt::format("VLMR Encoder Brisa API http://127.0.0.1:{}\n", state_.port));
  // What is open now is the server's own: stdio, the listener, each
  // loop's poller, event and timer, the signal pipe, the root lock.
  {
    std::lock_guard lock(mutex_);
    cap_.set_own_descriptors(open_descriptors());
  }
  asio::co_spawn(io_, accept_loop(), asio::detached);

  std::vector<std::thread> workers;
  for (auto& loop : loops_) workers.emplace_back([&loop] { loop->run(); });
  io_.run();
  for (auto& worker : workers) worker.join();
  // Operations still running have their cancel flags set; they get what is
  // left of the grace period to stop.
  if (deadline_ == std::chrono::steady_clock::time_point{})
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(kShutdownGraceSeconds);
  if (!blocking_->wait_until(deadline_)) {
    // An operation that ignored its cancel flag past the grace period: the
    // process ends without it rather than waiting forever.
    ::_exit(0);
  }
  return {};
}

}  // namespace

Status serve_http(ApiState state) {
  const std::size_t descriptor_limit = raise_descriptor_limit();
  const ServerRootLock root_lock = claim_server_root(state.root);
  // Request bodies of megabytes come and go on many threads: a fixed
  // threshold keeps each in a mapping of its own that is given back when
  // freed, where the allocator's rising default would keep them in its
  // per-thread heaps for good.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  Server server(std::move(state), descriptor_limit);
  return server.run();
}

}  // namespace vlmr
