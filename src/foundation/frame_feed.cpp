#include "foundation/frame_feed.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <system_error>

#include "foundation/errors.h"
#include "foundation/pinned_files.h"
#include "foundation/text.h"

namespace vlmr {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunkBytes = 256 * 1024;

enum class Sent { All, ReaderGone, Failed };

// Writes all of `data` to the pipe (non-blocking), waiting for room in
// short polls so that a stop is seen within one of them.
Sent write_all(int pipe, const char* data, std::size_t size, const std::atomic<bool>& stop,
               int& error) {
  while (size > 0) {
    if (stop) return Sent::ReaderGone;
    const ssize_t written = ::write(pipe, data, size);
    if (written > 0) {
      data += written;
      size -= static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EAGAIN) {
      pollfd room{pipe, POLLOUT, 0};
      ::poll(&room, 1, 100);
      continue;
    }
    if (written < 0 && errno == EPIPE) return Sent::ReaderGone;
    error = written < 0 ? errno : EIO;
    return Sent::Failed;
  }
  return Sent::All;
}

}  // namespace

std::optional<FrameFeedShape> frame_feed_shape(std::string_view extension,
                                               std::uint64_t largest_frame) {
  const std::string lower = ascii_lower(extension);
  // PNG's parser finds each frame by its signature; padding would be read
  // as a broken frame.
  if (lower == "png") return FrameFeedShape{"png", 0};
  struct Padded {
    std::string_view extension;
    std::string_view decoder;
  };
  static constexpr Padded kPadded[] = {{"exr", "exr"},   {"tif", "tiff"},  {"tiff", "tiff"},
                                       {"tga", "targa"}, {"jpg", "mjpeg"}, {"jpeg", "mjpeg"},
                                       {"dpx", "dpx"},   {"bmp", "bmp"}};
  for (const Padded& row : kPadded) {
    if (row.extension != lower) continue;
    // The reader's packet size is an int, and 0 would mean "not set".
    if (largest_frame == 0 || largest_frame > static_cast<std::uint64_t>(INT_MAX))
      return std::nullopt;
    return FrameFeedShape{std::string(row.decoder), largest_frame};
  }
  return std::nullopt;
}

Result<std::shared_ptr<FrameFeed>> FrameFeed::start(fs::path fifo, std::vector<FedFrame> frames,
                                                    FrameFeedShape shape) {
  if (::mkfifo(fifo.c_str(), 0600) != 0) return fail(last_io_error_text());
  std::shared_ptr<FrameFeed> feed(
      new FrameFeed(std::move(fifo), std::move(frames), std::move(shape)));
  try {
    feed->thread_ = std::thread([raw = feed.get()] { raw->run(); });
  } catch (const std::system_error& error) {
    return fail(io_error_text(error.code().value()));
  }
  return feed;
}

Status FrameFeed::finish() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  if (failure_) return fail(*failure_);
  return {};
}

FrameFeed::~FrameFeed() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::unlink(fifo_.c_str());
  ::rmdir(fifo_.parent_path().c_str());
}

void FrameFeed::run() {
  // A tool that stops reading must give this thread EPIPE, not end the
  // program (a test, or an engine that keeps SIGPIPE's default). A SIGPIPE
  // left pending here is dropped with the thread.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  // The write end opens only once the tool has opened the read end: until
  // then ENXIO, so the feed never blocks on a tool that never reads. No
  // limit of its own: a feed that gave up before the run ends would leave
  // a tool that opens late waiting for a writer.
  auto pause = std::chrono::microseconds(500);
  int pipe = -1;
  while (!stop_) {
    pipe = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (pipe >= 0) break;
    if (errno == EINTR) continue;
    if (errno != ENXIO) {
      std::lock_guard lock(mutex_);
      failure_ = last_io_error_text();
      return;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
  if (pipe < 0) return;
  Status fed = feed(pipe);
  if (!fed) {
    // Told before the tool sees the end of its input: the run that ends
    // with it fails with this text.
    std::lock_guard lock(mutex_);
    failure_ = fed.error();
  }
  ::close(pipe);
}

Status FrameFeed::feed(int pipe) {
  std::vector<char> buffer(kChunkBytes);
  const std::vector<char> zeros(shape_.frame_size > 0 ? kChunkBytes : 0);
  int write_error = 0;
  const auto sent_failure = [&] { return fail(io_error_text(write_error)); };
  for (const FedFrame& frame : frames_) {
    if (stop_) return {};
    const int fd =
        open_beneath(frame.root, frame.path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      // A shortage says what it is; any other failure to open what opened
      // at its check (gone, a link now) is a change since.
      if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == EIO)
        return fail(last_io_error_text(frame.path));
      return fail(changed_input_text(frame.path));
    }
    // The same inode as at the check: the regular file that was checked.
    if (auto same = check_input_version(fd, frame.path, frame.identity); !same) {
      ::close(fd);
      return same;
    }
    auto left = static_cast<std::uint64_t>(frame.identity.size);
    Sent sent = Sent::All;
    while (left > 0 && sent == Sent::All) {
      const ssize_t got = ::read(fd, buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        const int saved = got < 0 ? errno : 0;
        ::close(fd);
        // Shorter than when it was checked: written to since.
        if (saved == 0) return fail(changed_input_text(frame.path));
        return fail(io_error_text(saved, frame.path));
      }
      left -= static_cast<std::uint64_t>(got);
      sent = write_all(pipe, buffer.data(), static_cast<std::size_t>(got), stop_, write_error);
    }
    // Written to while it was read: what was sent is no longer the file
    // checked.
    Status same = check_input_version(fd, frame.path, frame.identity);
    ::close(fd);
    if (sent == Sent::ReaderGone) return {};
    if (sent == Sent::Failed) return sent_failure();
    if (!same) return same;
    auto padding = shape_.frame_size > static_cast<std::uint64_t>(frame.identity.size)
                       ? shape_.frame_size - static_cast<std::uint64_t>(frame.identity.size)
                       : 0;
    while (padding > 0) {
      const std::size_t chunk = std::min<std::uint64_t>(padding, zeros.size());
      sent = write_all(pipe, zeros.data(), chunk, stop_, write_error);
      if (sent == Sent::ReaderGone) return {};
      if (sent == Sent::Failed) return sent_failure();
      padding -= chunk;
    }
  }
  return {};
}

}  // namespace vlmr
