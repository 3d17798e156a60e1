/*
 * Decides what a file reply says and moves the file's bytes to the client. A path is first turned
 * into a descriptor or a refusal, and the plan is computed from a size and a date passed in as
 * plain numbers, so it touches no file itself. The plan's first byte and length have the form the
 * sending coroutine takes. That coroutine neither closes the descriptor nor writes headers, so
 * both stay with its caller.
 */
#include "api/file_replies.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <ctime>
#include <map>

#include "foundation/errors.h"
#include "foundation/text.h"
#include "toolrun/pinned_files.h"

namespace vlmr {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Bytes handed to one sendfile call.
constexpr std::size_t kSendPiece = 1 << 20;
// Errors come back as values in a tuple instead of exceptions, so in a `||` of two waits the first
// to finish settles it, even when it finished with an error.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

}  // namespace

std::string_view content_type_for(const std::filesystem::path& path) {
  static const std::map<std::string, std::string_view> types = {
      {".mp4", "video/mp4"},         {".m4v", "video/mp4"},        {".mov", "video/quicktime"},
      {".webm", "video/webm"},       {".mkv", "video/x-matroska"}, {".avi", "video/x-msvideo"},
      {".gif", "image/gif"},         {".png", "image/png"},        {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".webp", "image/webp"},      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},       {".exr", "image/x-exr"},      {".svg", "image/svg+xml"},
      {".mp3", "audio/mpeg"},        {".m4a", "audio/mp4"},        {".wav", "audio/wav"},
      {".json", "application/json"}, {".txt", "text/plain"},       {".html", "text/html"},
      {".csv", "text/csv"},          {".zip", "application/zip"},  {".pdf", "application/pdf"},
  };
  // The lookup is by lowercased extension, dot included, so "CLIP.MP4" is found as ".mp4".
  auto found = types.find(ascii_lower(path.extension().native()));
  return found == types.end() ? std::string_view("application/octet-stream") : found->second;
}

std::string http_date(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[64];
  // Day and month names follow the process's time locale; they are the English ones HTTP needs as
  // long as that is the C locale.
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  std::tm tm{};
  const std::string copy(text);
  const char* end = ::strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left over after the date makes the whole header unreadable, not just its tail.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return static_cast<std::int64_t>(::timegm(&tm));
}

// An empty result has two meanings: with `bad` false the header is ignored and the whole file goes
// out, with `bad` true the answer is 416. Malformed text and lists of several ranges fall in the
// first group.
std::optional<ByteRange> parse_range(std::string_view text, std::uint64_t size, bool& bad) {
  bad = false;
  if (!starts_with(text, "bytes=") || text.find(',') != std::string_view::npos) return std::nullopt;
  text.remove_prefix(6);
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto number = [](std::string_view digits) {
    // Nineteen digits always fit in 64 bits, so the number cannot overflow.
    return parse_whole_number<std::uint64_t>(digits, {.plus_sign = false, .max_digits = 19});
  };
  const std::string_view a = text.substr(0, dash), b = text.substr(dash + 1);
  if (a.empty()) {
    auto suffix = number(b);
    if (!suffix) return std::nullopt;
    if (*suffix == 0 || size == 0) {
      bad = true;
      return std::nullopt;
    }
    // A suffix longer than the file means all of it: "bytes=-500" gives 500-999 for 1000 bytes,
    // but 0-199 for 200.
    const std::uint64_t n = std::min(*suffix, size);
    return ByteRange{size - n, size - 1};
  }
  auto first = number(a);
  if (!first) return std::nullopt;
  // An empty file must not compute size - 1, which would wrap around; its range is then turned
  // down by the check against `size` below.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto given = number(b);
    if (!given || *given < *first) return std::nullopt;
    // An end past the file is cut to its last byte: "bytes=900-5000" of 1000 bytes becomes
    // 900-999.
    last = std::min(*given, last);
  }
  if (*first >= size) {
    bad = true;
    return std::nullopt;
  }
  return ByteRange{*first, last};
}

FileReplyPlan plan_file_reply(std::optional<std::string_view> if_modified_since,
                              std::optional<std::string_view> range, std::uint64_t size,
                              std::int64_t modified) {
  if (if_modified_since) {
    auto when = parse_http_date(*if_modified_since);
    // An unreadable date is ignored. A match is answered before the range is looked at, so 304
    // wins over 206 and 416.
    if (when && modified <= *when) return FileReplyPlan{.status = 304};
  }
  FileReplyPlan plan{.status = 200, .first = 0, .length = size};
  if (range) {
    bool bad = false;
    auto parsed = parse_range(*range, size, bad);
    if (bad) return FileReplyPlan{.status = 416, .content_range = fmt::format("bytes */{}", size)};
    if (parsed) {
      plan.status = 206;
      plan.content_range = fmt::format("bytes {}-{}/{}", parsed->first, parsed->last, size);
      plan.first = parsed->first;
      // Both ends are inclusive, hence the one added: 0-499 is 500 bytes.
      plan.length = parsed->last - parsed->first + 1;
    }
  }
  return plan;
}

OpenedServedFile open_served_file(const std::filesystem::path& root,
                                  const std::filesystem::path& path) {
  const auto refuse = [](int error_number) {
    // A link, a missing component or anything but a file: not there.
    if (error_number == ELOOP || error_number == EXDEV || error_number == ENOENT ||
        error_number == ENOTDIR || error_number == 0)
      return OpenedServedFile{.status = 404, .message = "File not found"};
    return OpenedServedFile{.status = 500, .message = io_error_text(error_number)};
  };
  const int handle = open_path_beneath(root, path);
  if (handle < 0) return refuse(errno);
  struct stat info {};
  if (::fstat(handle, &info) != 0 || !S_ISREG(info.st_mode)) {
    // When fstat fails, the zeroed mode shows that errno is meaningful; a directory or device
    // leaves errno stale, so 0 is passed and becomes a 404.
    const int saved = S_ISREG(info.st_mode) || info.st_mode == 0 ? errno : 0;
    ::close(handle);
    return refuse(saved);
  }
  // The handle names the checked file itself; opened again through it, the
  // same file is read whatever its name leads to now.
  const std::string self = fmt::format("/proc/self/fd/{}", handle);
  const int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  // Kept before close, which may overwrite errno.
  const int saved = errno;
  ::close(handle);
  // ENOENT here concerns the /proc entry, not the served name, so it is reported as a 500 rather
  // than a 404.
  if (fd < 0) return refuse(saved == ENOENT ? EIO : saved);
  return OpenedServedFile{.fd = fd};
}

asio::awaitable<bool> send_file_range(asio::ip::tcp::socket& socket, int fd, std::uint64_t first,
                                      std::uint64_t length,
                                      const std::function<void()>& sent_some) {
  boost::system::error_code mode_error;
  // sendfile is called on the raw socket, so a full send buffer must return EAGAIN; in blocking
  // mode it would hold up the thread and every other connection on it.
  socket.native_non_blocking(true, mode_error);
  if (mode_error) co_return false;
  off_t offset = static_cast<off_t>(first);
  std::uint64_t left = length;
  asio::steady_timer idle(socket.get_executor());
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kSendPiece));
    // sendfile advances `offset` itself and leaves the descriptor's own position alone, so only
    // `left` is counted here.
    const ssize_t sent = ::sendfile(socket.native_handle(), fd, &offset, want);
    if (sent > 0) {
      left -= static_cast<std::uint64_t>(sent);
      if (sent_some) sent_some();
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A client that takes no byte for the idle limit is let go.
      idle.expires_after(std::chrono::seconds(kReplyIdleSeconds));
      auto outcome = co_await (socket.async_wait(asio::ip::tcp::socket::wait_write, use_nothrow) ||
                               idle.async_wait(use_nothrow));
      // Index 0 is the socket's wait; the timer finishing first, or an error on the socket, ends
      // the reply.
      if (outcome.index() != 0 || std::get<0>(std::get<0>(outcome))) co_return false;
      continue;
    }
    co_return false;  // the length is promised: a short file ends the connection
  }
  co_return true;
}

}  // namespace vlmr
