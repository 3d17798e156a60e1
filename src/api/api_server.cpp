// The server: its listener, the connection cap and its shedding, and
// shutdown. Each connection is one Connection (api_connection.h).
#include "api/api_server.h"

#include <fmt/format.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "api/api_connection.h"
#include "api/api_root_lock.h"
#include "api/connection_cap.h"
#include "api/json_body_shares.h"
#include "files/file_publish.h"
#include "foundation/errors.h"
#include "toolrun/stop_signals.h"

namespace vlmr {

namespace serving {

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// After an accept fails for want of descriptors, the loop waits this long,
// doubling up to the last value, instead of retrying at once.
constexpr std::chrono::milliseconds kAcceptPauseFirst{100};
constexpr std::chrono::milliseconds kAcceptPauseLast{1000};
// How long a shed connection is given to close before the accept that
// needed its descriptor is tried again.
constexpr std::chrono::milliseconds kShedSettle{5};

// Threads that parse JSON request bodies. One parse at a time: a body of
// many small values grows about tenfold once parsed. Small bodies have a
// parser of their own, so they never wait behind a large one.
constexpr std::size_t kParseThreads = 1;
constexpr std::size_t kSmallParseThreads = 1;

// The first bytes of the request that have come, read without taking them:
// enough for the headers of a health check or a file request.
std::string first_bytes(int socket) {
  char bytes[2048];
  const ssize_t got = ::recv(socket, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
  return got > 0 ? std::string(bytes, static_cast<std::size_t>(got)) : std::string();
}

class Server final : public ConnectionServer {
 public:
  Server(ApiState state, std::size_t descriptor_limit)
      : state_(std::move(state)), cap_(descriptor_limit) {}

  Status run();

  const ApiState& state() const override { return state_; }
  BlockingThreads& blocking() override { return *blocking_; }
  bool shutting_down() const override { return state_.shutdown->is_set(); }

  asio::thread_pool& parse_pool() override { return parse_pool_; }
  asio::thread_pool& small_parse_pool() override { return small_parse_pool_; }
  JsonBodyShares& json_shares() override { return json_shares_; }

  void add(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    connections_[connection->id()] = connection;
  }
  void remove(std::uint64_t id, bool was_shed) override {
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
  // Closes the connection sitting there that has made no progress for
  // longest and may give way to an arrival that has sent that much (see the
  // fairness rule in connection_cap.h); false when none may.
  bool shed_least_progressed(Seat seat, Arrival arrival = Arrival::Begun);
  std::size_t shedding() {
    std::lock_guard lock(mutex_);
    return shed_pending_;
  }
  // Open connections not yet closing for having been shed, and how many of
  // them hold a seat of each kind.
  struct Counted {
    std::size_t open = 0;
    std::size_t seats = 0;
    std::size_t no_body_seats = 0;
  };
  Counted counted_connections() {
    std::lock_guard lock(mutex_);
    Counted counted;
    for (auto& [id, weak] : connections_)
      if (auto c = weak.lock(); c && c->counted()) {
        ++counted.open;
        counted.seats += c->seat() == Seat::Lent ? 1 : 0;
        counted.no_body_seats += c->seat() == Seat::NoBody ? 1 : 0;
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
          (shed_least_progressed(Seat::None) || shed_least_progressed(Seat::Lent) ||
           shed_least_progressed(Seat::NoBody))) {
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
    // way; with none that may, a seat is lent, one kept for requests without
    // a body first to a request that may be one (the fairness rule in
    // connection_cap.h). Past those the newest is turned away.
    Seat seat = Seat::None;
    Arrival arrival = Arrival::Quiet;
    const ConnectionRoom room = connection_room();
    if (const Counted counted = counted_connections();
        counted.open - counted.seats - counted.no_body_seats >= room.cap &&
        !shed_least_progressed(Seat::None)) {
      const std::string first = first_bytes(socket.native_handle());
      arrival = arrival_of(first);
      if (may_be_bodiless(first) && (counted.no_body_seats < room.no_body_seats ||
                                     shed_least_progressed(Seat::NoBody, arrival))) {
        seat = Seat::NoBody;
      } else if (counted.seats < room.seats || shed_least_progressed(Seat::Lent, arrival)) {
        seat = Seat::Lent;
      } else {
        beast::error_code ignored;
        socket.close(ignored);
        continue;
      }
    }
    auto connection = std::make_shared<Connection>(*this, std::move(socket), ++next_id_, seat,
                                                   arrival != Arrival::Quiet);
    add(connection);
    asio::co_spawn(connection->executor(), keep_serving(connection), asio::detached);
  }
}

bool Server::shed_least_progressed(Seat seat, Arrival arrival) {
  std::lock_guard lock(mutex_);
  std::vector<ShedCandidate> candidates;
  const auto now = std::chrono::steady_clock::now();
  for (auto& [id, weak] : connections_) {
    auto connection = weak.lock();
    if (!connection || connection->seat() != seat) continue;
    if (auto progress = connection->may_give_way(now, arrival))
      candidates.push_back({.progress = *progress, .seat = seat, .shed = [connection, arrival] {
                              return connection->shed(arrival);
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

}  // namespace serving

Status serve_http(ApiState state) {
  const std::size_t descriptor_limit = raise_descriptor_limit();
  const ServerRootLock root_lock = claim_server_root(state.root);
  // Request bodies of megabytes come and go on many threads: a fixed
  // threshold keeps each in a mapping of its own that is given back when
  // freed, where the allocator's rising default would keep them in its
  // per-thread heaps for good.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  serving::Server server(std::move(state), descriptor_limit);
  return server.run();
}

}  // namespace vlmr