#pragma once

// What the file routes send: the reply's status, dates and range, worked
// out from the file's size and date, and its bytes copied by the kernel
// straight to the socket.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vlmr {

// A reply whose client takes no byte of it for this long is ended.
inline constexpr int kReplyIdleSeconds = 30;

std::string_view content_type_for(const std::filesystem::path& path);

// "Sun, 06 Nov 1994 08:49:37 GMT" for seconds since 1970, and back.
std::string http_date(std::int64_t seconds);
std::optional<std::int64_t> parse_http_date(std::string_view text);

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range. Nothing to send the
// whole file; `bad` set when it cannot be satisfied.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};
std::optional<ByteRange> parse_range(std::string_view text, std::uint64_t size, bool& bad);

// The status of a file reply (200, 206, 304 or 416), its Content-Range, and
// the bytes of the file it sends.
struct FileReplyPlan {
  unsigned status = 200;
  std::string content_range;  // empty for 200 and 304
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};
// The reply to a request with these If-Modified-Since and Range headers
// for a file of `size` bytes last changed at `modified`.
FileReplyPlan plan_file_reply(std::optional<std::string_view> if_modified_since,
                              std::optional<std::string_view> range, std::uint64_t size,
                              std::int64_t modified);

// A file a file route checked, opened for reading: `fd` (the caller closes
// it), or the refusal to answer (404 when what is there now is no longer a
// regular file reached without a link, 500 for any other failure).
struct OpenedServedFile {
  int fd = -1;
  unsigned status = 200;
  std::string message;
};
// Opens `path` beneath `root` (canonical) following no link anywhere below
// `root`, so a result swapped for a link after its check is never sent;
// everything the reply says (size, date, range) is read from this
// descriptor.
OpenedServedFile open_served_file(const std::filesystem::path& root,
                                  const std::filesystem::path& path);

// Sends `length` bytes of `fd` from `first`, a bounded piece at a time;
// nothing of the file passes through this process's memory. False when the
// client fails, takes no byte for the reply idle limit, or the file ends
// short of the length promised. `sent_some` is told each time bytes leave.
boost::asio::awaitable<bool> send_file_range(boost::asio::ip::tcp::socket& socket, int fd,
                                             std::uint64_t first, std::uint64_t length,
                                             const std::function<void()>& sent_some = {});

}  // namespace vlmr
