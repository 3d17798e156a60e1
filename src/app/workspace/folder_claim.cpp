#include "app/workspace/folder_claim.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "foundation/errors.h"
#include "foundation/text.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct SocketCloser {
  int fd;
  ~SocketCloser() { ::close(fd); }
};

// Waits until `fd` is ready for `events` or `until` passes.
bool ready(int fd, short events, Clock::time_point until) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && (p.revents & events) != 0;
  }
}

// Something other than a regular file or a link is at `path`.
bool holds_no_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  return !ec && fs::exists(status) && !fs::is_regular_file(status) && !fs::is_symlink(status);
}

}  // namespace

bool ask_owner_to_show(const fs::path& folder, std::chrono::milliseconds wait) {
  const std::string path = (folder / kWindowSocketName).native();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A folder too deep for a socket address has no owner to reach.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  SocketCloser closer{fd};
  const auto until = Clock::now() + wait;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return false;
    if (!ready(fd, POLLOUT, until)) return false;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
  }
  std::string_view request = kShowWindowRequest;
  while (!request.empty()) {
    const ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno == EAGAIN && ready(fd, POLLOUT, until)) continue;
    if (sent <= 0) return false;
    request.remove_prefix(static_cast<std::size_t>(sent));
  }
  // The reply is a few bytes; anything longer is no owner of ours.
  std::string reply;
  while (reply.size() < kWindowShownReply.size()) {
    if (!ready(fd, POLLIN, until)) return false;
    char buffer[16];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  return reply == kWindowShownReply;
}

FolderClaim claim_state_folder(const fs::path& folder, std::chrono::milliseconds wait) {
  FolderClaim claim;
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path lock = folder / kWindowLockName;
  const auto refuse_lock = [&] {
    claim.refusal =
        fmt::format("창 잠금 파일이 일반 파일이 아닙니다: {}", utf8_lossy(lock.native()));
    return std::move(claim);
  };
  const auto until = Clock::now() + wait;
  while (true) {
    // Whatever stands in the lock's place and is no regular file (a
    // folder, a device, a socket) is refused unopened, as a link is: a
    // lock that cannot be taken there would else let a second window open.
    if (holds_no_file(lock)) return refuse_lock();
    LockOutcome outcome = lock_file(lock);
    if (outcome.taken()) {
      claim.lock = std::move(outcome.lock);
      return claim;
    }
    // Also when one was put there since the look above.
    if (outcome.failure.reason == LockRefusal::kUnsafe || holds_no_file(lock)) return refuse_lock();
    if (outcome.failure.reason != LockRefusal::kBusy) return claim;
    // The owner may still be starting (no socket yet) or ending (its lock
    // about to go): both are tried again until the wait is over.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (ask_owner_to_show(folder, std::min(left, std::chrono::milliseconds(2000)))) {
      claim.handed_over = true;
      return claim;
    }
    if (Clock::now() >= until) {
      claim.refusal = fmt::format("다른 창이 이 상태 폴더를 쓰고 있지만 응답하지 않습니다: {}",
                                  utf8_lossy(folder.native()));
      return claim;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace vlmr
