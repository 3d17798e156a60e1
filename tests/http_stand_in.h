/*
 * Serves scripted replies to a real client over loopback TCP, so tests can drive HTTP code without
 * a network. An acceptor thread polls the listening socket and hands each connection to a worker
 * thread, which parses one request, records it, asks the handler for a reply and writes it out.
 * Workers share the request list under one mutex, and a stop flag checked in the accept, head and
 * delay loops lets the destructor join them. The pattern function at the end must keep the same
 * formula as the sender.
 */
#pragma once

// A scripted HTTP/1.1 peer on 127.0.0.1 for the outbound clients: the tool
// download service, the release manifest and the report service. Each
// connection gets its own thread and one reply, then closes. Replies can
// misbehave on purpose: lie about their length, never end, or hang.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vlmr::testing {

// A header sent twice keeps its last value, since the parser assigns by name. The body is shorter
// than the client's Content-Length if the client closed early.
struct StandInRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct StandInReply {
  unsigned status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The Content-Length sent: the body's size unless set; nothing sends none
  // and ends the body by closing.
  std::optional<std::optional<std::uint64_t>> declared_length;
  std::uint64_t generated_bytes = 0;        // this many bytes of a repeating pattern after `body`
  bool endless = false;                     // keep sending after the body until the client leaves
  std::chrono::milliseconds delay_head{0};  // wait before the head (abandoned when stopping)
  bool hang_after_head = false;             // send the head and part of the body, then wait

  static StandInReply text(unsigned status, std::string reason, std::string body = {}) {
    StandInReply reply;
    reply.status = status;
    reply.reason = std::move(reason);
    reply.body = std::move(body);
    return reply;
  }
  // The reason stays "Found" whatever status is passed, so 307 goes out as "307 Found".
  static StandInReply redirect(std::string location, unsigned status = 302) {
    StandInReply reply = text(status, "Found");
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
  }
};

class HttpStandIn {
 public:
  using Handler = std::function<StandInReply(const StandInRequest&)>;

  explicit HttpStandIn(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the kernel picks a free one and getsockname reads it back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 64);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started last, because the loop uses the listener at once.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  HttpStandIn(const HttpStandIn&) = delete;
  HttpStandIn& operator=(const HttpStandIn&) = delete;
  ~HttpStandIn() {
    // The order matters: the flag ends the accept loop, and once the acceptor is joined no new
    // worker can appear, so the list taken below is final.
    stopping_ = true;
    acceptor_.join();
    ::close(listener_);
    // The threads are moved out under the lock but joined without it. A worker may still need
    // mutex_ to record its request, and a join holding the lock would deadlock.
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Returns a copy, as workers may still append. A request is stored before its reply is written,
  // so a client that has its answer finds its request here.
  std::vector<StandInRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd fd{listener_, POLLIN, 0};
      if (::poll(&fd, 1, 20) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, client] {
        serve(client);
        ::close(client);
      });
    }
  }

  // Sleeps in small steps; false once the stand-in is stopping.
  bool wait(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
      if (stopping_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !stopping_;
  }

  bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      // One send may take only part of the data. MSG_NOSIGNAL turns a client that has left into an
      // error instead of a SIGPIPE that would end the test process.
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve(int fd) {
    std::string data;
    char buffer[65536];
    std::size_t head_end = std::string::npos;
    // The search covers everything received so far, so a blank line split between two reads is
    // still found.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (stopping_) return;
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    StandInRequest request;
    std::string_view head(data.data(), head_end);
    const std::size_t line_end = head.find("\r\n");
    const std::string_view first = head.substr(0, line_end);
    request.method = std::string(first.substr(0, first.find(' ')));
    // The target lies between the first and the last space: in "GET /a HTTP/1.1" it starts at 4
    // and is 6 - 4 = 2 characters long.
    const std::size_t target_start = first.find(' ') + 1;
    request.target = std::string(first.substr(target_start, first.rfind(' ') - target_start));
    // Without headers the head holds no line break, so parsing starts at its end and the loop is
    // skipped.
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t end = head.find("\r\n", pos);
      if (end == std::string_view::npos) end = head.size();
      const std::string_view line = head.substr(pos, end - pos);
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        request.headers[name] = std::string(value);
      }
      pos = end + 2;
    }
    // The reads above may already have taken part of the body; the loop below fetches only the
    // rest.
    request.body = data.substr(head_end + 4);
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
      const std::size_t want = std::stoul(it->second);
      while (request.body.size() < want) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.body.append(buffer, static_cast<std::size_t>(n));
      }
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const StandInReply reply = handler_(request);
    if (!wait(reply.delay_head)) return;

    // A plain number and flag: g++ 12 takes an optional length here for
    // possibly unset (-Wmaybe-uninitialized).
    bool send_length = !reply.endless;
    // With 10 body bytes and 100 generated ones the header says 110. A declared length replaces
    // that number unchecked, and an empty inner optional drops the header.
    std::uint64_t length = reply.body.size() + reply.generated_bytes;
    if (reply.declared_length) {
      send_length = reply.declared_length->has_value();
      length = reply.declared_length->value_or(0);
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    if (send_length) out += "Content-Length: " + std::to_string(length) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (!send_all(fd, out)) return;
    if (request.method == "HEAD") return;
    if (!send_all(fd, reply.body)) return;
    // The whole `body` has gone out by now, but none of the generated bytes that the default
    // Content-Length counts, so the client keeps waiting for them.
    if (reply.hang_after_head) {
      while (wait(std::chrono::milliseconds(50))) {
      }
      return;
    }
    std::string pattern(1 << 16, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 31 + 7);
    // Each chunk starts at the pattern's first byte: 70000 bytes go out as 65536 and then 4464.
    std::uint64_t left = reply.generated_bytes;
    while (left > 0 || reply.endless) {
      if (stopping_) return;
      const std::size_t n =
          reply.endless ? pattern.size()
                        : static_cast<std::size_t>(std::min<std::uint64_t>(left, pattern.size()));
      if (!send_all(fd, std::string_view(pattern.data(), n))) return;
      if (!reply.endless) left -= n;
    }
    ::shutdown(fd, SHUT_WR);
    // Let the client read everything before the socket closes.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 1000);
  }

  // Called from worker threads without a lock, so a handler that keeps state must guard it itself.
  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // Guards workers_ and requests_; mutable so that the const requests() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<StandInRequest> requests_;
};

// The bytes a reply's `generated_bytes` sends, for checking digests.
inline std::string stand_in_pattern(std::uint64_t size) {
  std::string out(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) out[i] = static_cast<char>((i % (1 << 16)) * 31 + 7);
  return out;
}

}  // namespace vlmr::testing
