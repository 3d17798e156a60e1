/*
 * Serves one HTTP connection from its first header to its close. The loop in run reads headers and
 * hands them to handle, which refuses the request, streams a file, or gets a decision that answer
 * turns into a reply, with admitted work done on a blocking thread. The bool that handle, answer
 * and send return says whether another request may follow. Other threads can shed the connection
 * through the atomic phase, so leaving a wait for headers, a body or a slow reply fails if that
 * happened meanwhile, and the connection then ends.
 */
#include "api/api_connection.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "api/api_paths.h"
#include "api/api_reference_ops.h"
#include "api/api_server.h"
#include "api/file_replies.h"
#include "api/multipart.h"
#include "foundation/errors.h"

namespace vlmr::serving {

namespace {

using namespace asio::experimental::awaitable_operators;
// Awaited operations yield their error code in a tuple instead of throwing, so a timeout or a
// departed client is handled as a plain value.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Body bytes read from the socket at a time by the upload route.
constexpr std::size_t kUploadChunk = 262144;

}  // namespace

bool Connection::server_shutting_down() const { return server_.shutting_down(); }

// Repeats until a request may not be followed by another. The parser is new for each request while
// `buffer_` lasts, so bytes of the next request that came early are kept. Telling the server is
// the last step, after the socket is closed.
asio::awaitable<void> Connection::run() {
  while (true) {
    HeaderParser parser;
    parser.body_limit(boost::none);  // each route sets its own
    note_progress();
    Phase busy = Phase::Busy;
    // On the first pass the phase is Waiting already: the exchange fails and puts Waiting in
    // `busy`, which is no reason to stop. Later passes step from Busy to Waiting. Only a failure
    // that finds Shed ends the loop.
    if (!phase_.compare_exchange_strong(busy, Phase::Waiting) && busy == Phase::Shed) break;
    // Tested after the step to Waiting: from then on close_if_idle closes the connection itself,
    // while in Busy it leaves that to this check.
    if (server_.shutting_down()) break;
    // One deadline covers both the wait for the first byte and the reading of the headers, so
    // sending a single byte does not win a second period.
    const auto header_deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(kHeaderTimeoutSeconds);
    if (seat_ == Seat::NoBody && !begun() && buffer_.size() == 0 &&
        !co_await await_request_begun(header_deadline))
      break;
    stream_.expires_at(header_deadline);
    auto [error, bytes] = co_await http::async_read_header(stream_, buffer_, parser, use_nothrow);
    if (error) {
      // Only a client that sent something malformed is told so. After a timeout or an end of
      // stream there is nothing to answer.
      if (error == http::error::header_limit || error == http::error::bad_method ||
          error == http::error::bad_target || error == http::error::bad_version ||
          error == http::error::bad_field || error == http::error::bad_value) {
        // The phase is still Waiting, so begin_reply cannot mark this reply and write_reply sends
        // it unmarked.
        co_await send(plain_text_reply(400, "Bad Request"), false, false);
      }
      break;
    }
    // Shed meanwhile: the headers came too late.
    if (!moved(Phase::Waiting, Phase::Busy)) break;
    // The header deadline must not stay set, or it would time out later operations on the stream
    // while the body is read or the reply written.
    stream_.expires_never();
    // A seat is for a request that can be answered at once: any other is
    // turned away as at the cap.
    if (!fits_a_seat(
            seat_,
            std::string_view(parser.get().method_string().data(),
                             parser.get().method_string().size()),
            !parser.is_done(),
            parser.content_length() ? std::optional(*parser.content_length()) : std::nullopt,
            parser.chunked()))
      break;
    if (!co_await handle(parser)) break;
  }
  // No shedding from here on; whether it was shed is settled at once.
  const bool shed = phase_.exchange(Phase::Closed) == Phase::Shed;
  close();
  server_.remove(id_, shed);
}

// For a HEAD request the body is cleared only after prepare_payload has set the length: a reply of
// 120 bytes still states Content-Length 120 but sends none of them.
asio::awaitable<bool> Connection::send(ApiReply reply, bool head, bool keep_alive) {
  http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
  if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
  response.body() = std::move(reply.body);
  response.prepare_payload();
  if (head) response.body().clear();
  // Settled before the write, so the Connection header tells the client the same as the value
  // returned to the loop.
  keep_alive = keep_alive && !reply.close && !server_.shutting_down();
  response.keep_alive(keep_alive);
  // The write is the left operand, so the reply goes out even when the connection is not kept.
  co_return co_await write_reply(response) && keep_alive;
}

// The serializer remembers what has gone out, so the loop goes on where the first direct attempt
// stopped.
template <class Body>
asio::awaitable<bool> Connection::write_reply(http::response<Body>& response) {
  http::response_serializer<Body> serializer{response};
  // Most replies fit the socket's buffer: tried once at once, so only a
  // reply the client is slow to take starts the idle timer.
  beast::error_code error;
  // Without this the direct write below could block the thread, and every other connection it
  // serves, on a full socket buffer.
  stream_.socket().non_blocking(true, error);
  if (!error) http::write_some(stream_.socket(), serializer, error);
  // would_block only means that the socket's buffer is full; the rest is written by the loop
  // below.
  if (error && error != asio::error::would_block) co_return false;
  if (serializer.is_done()) co_return true;
  const bool marked = begin_reply();
  bool written = true;
  while (written && !serializer.is_done()) {
    // Set anew before each piece, so it limits how long the client may take nothing, not how long
    // the whole reply may last.
    stream_.expires_after(std::chrono::seconds(kReplyIdleSeconds));
    auto [error, n] = co_await http::async_write_some(stream_, serializer, use_nothrow);
    written = !error;
    if (n > 0) note_progress();
  }
  stream_.expires_never();
  // end_reply stands first so that the phase goes back to Busy even after a failed write. It is
  // false if the connection was shed meanwhile.
  co_return end_reply(marked) && written;
}

// A client that sent Expect: 100-continue may hold its body back until this interim reply comes.
// True at once when it did not ask; false only when the write fails.
asio::awaitable<bool> Connection::send_continue(const http::request<http::empty_body>& request) {
  const auto expect = request.find(http::field::expect);
  if (expect == request.end() || !beast::iequals(expect->value(), "100-continue")) co_return true;
  http::response<http::empty_body> response{http::status::continue_, 11};
  co_return co_await write_reply(response);
}

asio::awaitable<bool> Connection::await_request_begun(
    std::chrono::steady_clock::time_point deadline) {
  // The wait is on the bare socket, which the stream's own expiry does not cover, so it needs a
  // timer of its own.
  asio::steady_timer limit(stream_.get_executor(), deadline);
  // Whichever wait ends first cancels the other. Index 0 is the socket and index 1 the deadline; a
  // socket closed by a shed ends its wait with an error, which counts as not begun.
  auto outcome = co_await (stream_.socket().async_wait(tcp::socket::wait_read, use_nothrow) ||
                           limit.async_wait(use_nothrow));
  // Readable: bytes have come, or the client has gone, which the read of
  // the headers then tells.
  if (outcome.index() != 0 || std::get<0>(std::get<0>(outcome))) co_return false;
  note_begun();
  co_return true;
}

// Reads without blocking. Zero bytes mean the end of the stream, and an error other than "nothing
// yet" or "interrupted" means the client is gone; in those two cases the wait simply goes on.
bool Connection::take_early_bytes() {
  // The buffer has a fixed maximum and prepare throws beyond it, so call this only while
  // watching_socket is true, which makes sure that 4096 more bytes fit.
  const auto room = buffer_.prepare(kEarlyBytesRead);
  const ssize_t got =
      ::recv(stream_.socket().native_handle(), room.data(), room.size(), MSG_DONTWAIT);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
    return false;
  if (got > 0) buffer_.commit(static_cast<std::size_t>(got));
  return true;
}

// Runs the operation on its own thread while this coroutine waits for the reply and watches the
// client. Empty when the client has left; an error reply when the thread could not be started.
asio::awaitable<std::optional<ApiReply>> Connection::run_admitted(AdmittedOperation admitted) {
  // The reply comes back through a timer cancelled on this strand.
  auto executor = co_await asio::this_coro::executor;
  // The timer never expires by itself; cancelling it is the signal that the reply is there. The
  // pair is shared because the thread may finish after this coroutine has ended, when the client
  // has left.
  auto done = std::make_shared<std::pair<asio::steady_timer, std::optional<ApiReply>>>(
      asio::steady_timer(executor, asio::steady_timer::time_point::max()), std::nullopt);
  // The thread gets its own copy of this handle, since `admitted` may be gone before the work
  // stops.
  auto task = admitted.task;
  const bool started = server_.blocking().spawn([task, done, executor] {
    ApiReply reply = run_api_operation_task(*task);
    // Posted to the connection's executor, so the reply is stored and read on one strand and needs
    // no lock. It is stored before the cancel, so the woken loop finds it.
    asio::post(executor, [done, reply = std::move(reply)]() mutable {
      done->second = std::move(reply);
      done->first.cancel();
    });
  });
  if (!started) co_return task_error_response("background task failed to start");
  bool watch_socket = watching_socket();
  // The loop tests the reply, not the timer: a cancel wakes only a wait already under way, and a
  // reply that came between two waits would otherwise be missed.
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
    // With no room left the socket would stay readable and end each wait at once, so from here
    // only the timer is awaited.
    watch_socket = watching_socket();
  }
  co_return std::move(done->second);
}

// Checks the name, opens the file, plans the reply from the request's headers, then sends the
// header and the bytes separately. Failures before the header is written still get a proper error
// reply.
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
  // Closes the descriptor on every way out, also when the coroutine is destroyed while it waits.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // Asked of the open descriptor, not of the path, so size and date belong to the file that is
  // sent even if the name is replaced meanwhile.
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
  // A 304 goes out without a content length. A 416 below states its length but, like the 304,
  // sends no byte of the file.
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
    // The phase may be left at Reply: false ends the loop in run, which sets Closed from whatever
    // phase it finds.
    if (error) co_return false;
  }
  // HEAD stops after the header, which states the same length as for GET.
  const bool sent = head || co_await send_file_range(stream_.socket(), fd, plan.first, plan.length,
                                                     [this] { note_progress(); });
  co_return end_reply(marked) && sent&& keep_alive;
}

// The order matters: the Host check and the guard come before routing, so a request they refuse
// reaches no route, and each route refuses what it can before it asks for the body.
asio::awaitable<bool> Connection::handle(HeaderParser& parser) {
  const ApiState& state = server_.state();
  const auto& request = parser.get();
  const bool head = request.method() == http::verb::head;
  // Nothing of a request answered before its body was read may follow on
  // this connection.
  const bool body_pending = !parser.is_done();
  // A seat is lent for one request.
  const bool keep_alive = request.keep_alive() && seat_ == Seat::None;
  const auto header = [&](http::field field) -> std::optional<std::string_view> {
    auto found = request.find(field);
    if (found == request.end()) return std::nullopt;
    return std::string_view(found->value().data(), found->value().size());
  };
  const auto reply_unread = [&](ApiReply reply) -> asio::awaitable<bool> {
    // Unread body bytes would otherwise be taken for the headers of the next request.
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

  // Filled only by the GET and DELETE cases. The other cases return inside the switch, so a new
  // case must do one or the other before `decision` is read below.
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
      // A declared length over the limit is refused before any of the body is read. A chunked body
      // declares none and passes this test.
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
      // Declared before the session and so destroyed after it: the slot is given back only once
      // the session has gone.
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

// A dropped body closes without a reply, and a refusal is sent and then closes. Only the reply of
// an operation that ran may leave the connection open.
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
  // Empty means the client left while the operation ran, so there is nobody to answer.
  if (!reply) co_return false;
  co_return co_await send(*reply, head, keep_alive);
}

asio::awaitable<BodyOutcome> Connection::receive_upload(HeaderParser& parser,
                                                        UploadSession& session) {
  // A stalled or endless body ends the request: the session removes its
  // folder and the permit is given back.
  if (!begin_body()) co_return BodyDropped{};
  // Steps the phase back from Body to Busy on each early return, so a refusal can be marked as a
  // waiting reply, and clears the body's deadline. After the explicit end_body at the end this
  // second call finds Busy and changes nothing.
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
    // Part of the body may have come with the headers. With 5000 bytes buffered and a length of
    // 3000, 3000 are fed and 2000 stay for the next request.
    const std::size_t have =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), left));
    if (have > 0) {
      const auto data = buffer_.data();
      auto refused = feed(std::string_view(static_cast<const char*>(data.data()), have));
      // Only after the feed, whose view points into the buffer.
      buffer_.consume(have);
      if (refused) co_return std::move(*refused);
      left -= have;
    }
    while (left > 0) {
      // Never asks for more than the body still has, so no byte of a next request is swallowed:
      // with 300000 left, at most 262144 are read first, then the remaining 37856.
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
    // Takes over the parsed headers with a body type that writes into memory given by the caller.
    // `parser` is moved from and must not be used afterwards.
    http::request_parser<http::buffer_body> body_parser{std::move(parser)};
    while (!body_parser.is_done()) {
      // Set on each pass, because the parser moves the pointer on and lowers the size as it fills
      // the chunk.
      body_parser.get().body().data = chunk.data();
      body_parser.get().body().size = chunk.size();
      stream_.expires_at(clock.next_deadline(received));
      auto [error, n] = co_await http::async_read_some(stream_, buffer_, body_parser, use_nothrow);
      received += n;
      if (n > 0) note_progress();
      // need_buffer reports a full chunk, not a failure; the next pass offers the chunk again.
      if (error == http::error::need_buffer) error = {};
      if (error) {
        if (error == http::error::partial_message || error == asio::error::eof ||
            error == asio::error::connection_reset || error == beast::error::timeout)
          co_return BodyDropped{};
        co_return multipart_error_response(400);
      }
      // The size is now the room left over: 262000 of 262144 left means that 144 bytes came. Zero
      // is normal when a pass read only chunk framing.
      const std::size_t got = chunk.size() - body_parser.get().body().size;
      if (got == 0) continue;
      if (auto refused = feed(std::string_view(chunk.data(), got))) co_return std::move(*refused);
    }
  }
  // If the connection was shed during the body, the upload is dropped without being finished.
  if (!body_end.c.end_body()) co_return BodyDropped{};
  co_return session.finish();
}

}  // namespace vlmr::serving
