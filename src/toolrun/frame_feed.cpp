#include "toolrun/frame_feed.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <deque>
#include <future>
#include <numeric>
#include <system_error>

#include "foundation/errors.h"
#include "foundation/text.h"
#include "toolrun/pinned_files.h"

namespace vlmr {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunkBytes = 256 * 1024;
// ffmpeg's bound on the terms of a parsed frame rate.
constexpr std::uint64_t kRateTermLimit = 1001000;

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

void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The closest fraction to num/den whose terms are at most `limit`, by its
// continued fraction: the last convergent within the limit, or the
// largest semiconvergent within it where that one is closer.
FrameRate bounded_fraction(std::uint64_t num, std::uint64_t den, std::uint64_t limit) {
  using Wide = unsigned __int128;
  const std::uint64_t common = std::gcd(num, den);
  num /= common;
  den /= common;
  if (num <= limit && den <= limit)
    return FrameRate{static_cast<std::uint32_t>(num), static_cast<std::uint32_t>(den)};
  Wide p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  std::uint64_t a = num, b = den;
  while (b != 0) {
    const std::uint64_t x = a / b;
    const std::uint64_t rest = a - b * x;
    const Wide p2 = x * p1 + p0, q2 = x * q1 + q0;
    if (p2 > limit || q2 > limit) {
      Wide t = ~Wide{0};
      if (p1 != 0) t = (limit - p0) / p1;
      if (q1 != 0) t = std::min(t, (limit - q0) / q1);
      const Wide ps = t * p1 + p0, qs = t * q1 + q0;
      // |num/den - p/q| compared as |num·q - p·den| / q, both over den.
      const auto gap = [&](Wide p, Wide q) {
        const Wide left = Wide{num} * q, right = p * den;
        return left > right ? left - right : right - left;
      };
      if (q1 == 0 || gap(ps, qs) * q1 < gap(p1, q1) * qs) {
        p1 = ps;
        q1 = qs;
      }
      break;
    }
    p0 = p1;
    q0 = q1;
    p1 = p2;
    q1 = q2;
    a = b;
    b = rest;
  }
  return FrameRate{static_cast<std::uint32_t>(p1), static_cast<std::uint32_t>(q1)};
}

// A double made a fraction as ffmpeg makes it: its exact binary value
// (62 bits), then the closest fraction within the limit, or within
// INT_MAX for a rate too small for that.
std::optional<FrameRate> fraction_of(double value) {
  if (!std::isfinite(value) || value <= 0 || value > static_cast<double>(INT_MAX)) return {};
  int exponent = 0;
  std::frexp(value, &exponent);
  const int shift = 62 - std::max(exponent - 1, 0);
  const auto den = std::uint64_t{1} << shift;
  const auto num = static_cast<std::uint64_t>(std::floor(value * static_cast<double>(den) + 0.5));
  if (num == 0) return {};
  FrameRate rate = bounded_fraction(num, den, kRateTermLimit);
  if (rate.num == 0 || rate.den == 0) rate = bounded_fraction(num, den, INT_MAX);
  if (rate.num == 0 || rate.den == 0) return {};
  return rate;
}

// `frame` opened again beneath its root, following no link: the regular
// file that was checked (the same inode), or the reason it is not.
Result<int> open_fed_frame(const FedFrame& frame) {
  const int fd = open_beneath(frame.root, frame.path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // A shortage says what it is; any other failure to open what opened
    // at its check (gone, a link now) is a change since.
    if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == EIO)
      return fail(last_io_error_text(frame.path));
    return fail(changed_input_text(frame.path));
  }
  if (auto same = check_input_version(fd, frame.path, frame.identity); !same) {
    ::close(fd);
    return std::move(same).take_error();
  }
  return fd;
}

}  // namespace

std::string oversized_frame_text(const fs::path& path, std::uint64_t size) {
  return fmt::format(
      "시퀀스 프레임이 너무 큽니다 ({} 바이트, 한 프레임은 {} 바이트까지 읽을 수 "
      "있습니다): {}",
      size, kLargestFrameBytes, utf8_lossy(path.native()));
}

std::optional<FrameRate> ffmpeg_frame_rate(std::string_view text) {
  // "N:D" is taken as it is; any other text is a number (or a quotient)
  // ffmpeg evaluates to a double first.
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    const auto num = parse_whole_number<std::uint32_t>(text.substr(0, colon), {false});
    const auto den = parse_whole_number<std::uint32_t>(text.substr(colon + 1), {false});
    if (!num || !den || *num == 0 || *den == 0) return {};
    return bounded_fraction(*num, *den, kRateTermLimit);
  }
  const auto slash = text.find('/');
  const auto number = [](std::string_view part) -> std::optional<double> {
    // Plain decimals only: the engine writes its rates so.
    if (part.empty() || part.find_first_not_of("0123456789.") != std::string_view::npos) return {};
    return parse_f64(part);
  };
  const auto whole = number(text.substr(0, slash));
  if (!whole) return {};
  if (slash == std::string_view::npos) return fraction_of(*whole);
  const auto divisor = number(text.substr(slash + 1));
  if (!divisor || *divisor == 0) return {};
  return fraction_of(*whole / *divisor);
}

std::optional<FrameFeedShape> frame_feed_shape(std::string_view extension, FrameRate rate) {
  const std::string lower = ascii_lower(extension);
  struct Format {
    std::string_view extension;
    std::string_view decoder;
    std::string_view tag;
  };
  // PNG's decoder reads a packet not marked as a key frame as a change to
  // the frame before, unless the stream's tag says every frame is whole.
  static constexpr Format kFormats[] = {
      {"png", "png", "MPNG"},    {"exr", "exr", "EXR "},   {"tif", "tiff", "TIFF"},
      {"tiff", "tiff", "TIFF"},  {"tga", "targa", "TGA "}, {"jpg", "mjpeg", "MJPG"},
      {"jpeg", "mjpeg", "MJPG"}, {"dpx", "dpx", "DPX "},   {"bmp", "bmp", "BMP "}};
  for (const Format& row : kFormats) {
    if (row.extension != lower) continue;
    FrameFeedShape shape{std::string(row.decoder), {}, rate};
    std::copy(row.tag.begin(), row.tag.end(), shape.codec_tag.begin());
    return shape;
  }
  return std::nullopt;
}

Result<std::shared_ptr<FrameFeed>> FrameFeed::start(fs::path fifo, std::vector<FedFrame> frames,
                                                    FrameFeedShape shape) {
  for (const FedFrame& frame : frames) {
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(frame.identity.size, 0));
    if (size > kLargestFrameBytes) return fail(oversized_frame_text(frame.path, size));
  }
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
  cancel_.set();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  if (failure_) return fail(*failure_);
  return {};
}

FrameFeed::~FrameFeed() {
  stop_ = true;
  cancel_.set();
  if (thread_.joinable()) thread_.join();
  ::rmdir((fifo_.parent_path() / "frames").c_str());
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
  // A larger pipe (as far as an unprivileged process may make it) lets a
  // large frame through in fewer turns; the default serves too.
  (void)::fcntl(pipe, F_SETPIPE_SZ, 1 << 20);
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
  int write_error = 0;
  const auto sent_failure = [&] { return fail(io_error_text(write_error)); };
  // IVF's header: version 0, its own size, the codec tag, no picture size
  // (the decoder finds it in each frame), the time base as denominator and
  // numerator (one tick a frame), the frame count.
  std::string header = "DKIF";
  put_le(header, 0, 2);
  put_le(header, 32, 2);
  header.append(shape_.codec_tag.data(), shape_.codec_tag.size());
  put_le(header, 0, 4);
  put_le(header, shape_.rate.num, 4);
  put_le(header, shape_.rate.den, 4);
  put_le(header, frames_.size(), 4);
  put_le(header, 0, 4);
  if (Sent sent = write_all(pipe, header.data(), header.size(), stop_, write_error);
      sent != Sent::All)
    return sent == Sent::Failed ? sent_failure() : Status{};
  // Readings run ahead of the frame being fed (kFramesPerReadingRun,
  // kReadingRunsAtOnce); whatever is under way when the feed ends is
  // stopped and waited for, its pictures removed.
  using PictureRead = Result<std::shared_ptr<const OwnPicture>>;
  struct ReadingRun {
    std::vector<std::size_t> frames;  // ascending
    std::future<std::vector<PictureRead>> pictures;
    std::optional<std::vector<PictureRead>> got;
    std::size_t taken = 0;
  };
  std::deque<ReadingRun> runs;
  struct StopReadings {
    CancelFlag cancel;
    std::deque<ReadingRun>& runs;
    ~StopReadings() {
      cancel.set();
      runs.clear();
    }
  } stop_readings{cancel_, runs};
  std::size_t next_reading = 0;
  const auto read_ahead = [&] {
    while (runs.size() < kReadingRunsAtOnce && next_reading < frames_.size()) {
      std::vector<std::size_t> batch;
      for (; next_reading < frames_.size() && batch.size() < kFramesPerReadingRun; ++next_reading) {
        const FedFrame& ahead = frames_[next_reading];
        if (ahead.how.reading && !ahead.how.read) batch.push_back(next_reading);
      }
      if (batch.empty()) return;
      ReadingRun run{batch, {}, {}, 0};
      try {
        run.pictures = std::async(std::launch::async,
                                  [this, batch = std::move(batch)] { return read_frames(batch); });
      } catch (const std::system_error&) {
        std::promise<std::vector<PictureRead>> here;
        here.set_value(read_frames(run.frames));
        run.pictures = here.get_future();
      }
      runs.push_back(std::move(run));
    }
  };
  std::uint64_t number = 0;
  for (std::size_t index = 0; index < frames_.size(); ++index) {
    const FedFrame& frame = frames_[index];
    if (stop_) return {};
    // What is sent: the frame itself, or the picture read from it.
    std::shared_ptr<const OwnPicture> picture = frame.how.read;
    if (frame.how.reading && !picture) {
      read_ahead();
      ReadingRun& run = runs.front();
      if (!run.got) run.got = run.pictures.get();
      PictureRead read = std::move((*run.got)[run.taken++]);
      if (run.taken == run.frames.size()) runs.pop_front();
      if (!read) return stop_ ? Status{} : Status(std::move(read).take_error());
      picture = std::move(*read);
      read_ahead();
    }
    int fd = -1;
    if (!picture) {
      auto opened = open_fed_frame(frame);
      if (!opened) return std::move(opened).take_error();
      fd = *opened;
    }
    int from = fd;
    auto size = static_cast<std::uint64_t>(frame.identity.size);
    if (picture) {
      from = ::open(picture->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
      struct stat info {};
      if (from < 0 || ::fstat(from, &info) != 0) {
        const int saved = errno;
        if (from >= 0) ::close(from);
        return fail(io_error_text(saved, frame.path));
      }
      size = static_cast<std::uint64_t>(info.st_size);
      if (size > kLargestFrameBytes) {
        ::close(from);
        return fail(oversized_frame_text(frame.path, size));
      }
    }
    // The frame's packet header: its size (checked at the start to fit)
    // and its number, the time of the frame read by pattern.
    std::string packet;
    put_le(packet, size, 4);
    put_le(packet, number++, 8);
    Sent sent = write_all(pipe, packet.data(), packet.size(), stop_, write_error);
    std::uint64_t left = size;
    while (left > 0 && sent == Sent::All) {
      const ssize_t got = ::read(from, buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        const int saved = got < 0 ? errno : 0;
        ::close(from);
        // Shorter than when it was checked: written to since.
        if (saved == 0) return fail(changed_input_text(frame.path));
        return fail(io_error_text(saved, frame.path));
      }
      left -= static_cast<std::uint64_t>(got);
      sent = write_all(pipe, buffer.data(), static_cast<std::size_t>(got), stop_, write_error);
    }
    // Written to while it was read: what was sent is no longer the file
    // checked. (A picture read from it was checked once read.)
    Status same = picture ? Status{} : check_input_version(from, frame.path, frame.identity);
    ::close(from);
    if (sent == Sent::ReaderGone) return {};
    if (sent == Sent::Failed) return sent_failure();
    if (!same) return same;
  }
  return {};
}

std::vector<Result<std::shared_ptr<const OwnPicture>>> FrameFeed::read_frames(
    const std::vector<std::size_t>& indices) {
  using PictureRead = Result<std::shared_ptr<const OwnPicture>>;
  // Each frame is read from the very file opened, by a name that keeps the
  // frame's own (its extension tells the tool its format) in a folder of
  // its own, named by the frame's place in the sequence: frames of one name
  // (a render's folder per frame, holds linked to one frame) read at once
  // never meet in a name.
  struct Given {
    int fd = -1;
    fs::path folder;
    fs::path link;
  };
  std::vector<Given> given(indices.size());
  struct Cleanup {
    std::vector<Given>& given;
    ~Cleanup() {
      for (const Given& one : given) {
        if (!one.link.empty()) ::unlink(one.link.c_str());
        if (!one.folder.empty()) ::rmdir(one.folder.c_str());
        if (one.fd >= 0) ::close(one.fd);
      }
    }
  } cleanup{given};
  std::vector<std::optional<PictureRead>> outcome(indices.size());
  std::vector<PictureToRead> to_read;
  std::vector<std::size_t> read_at;
  const fs::path frames_folder = fifo_.parent_path() / "frames";
  const bool have_folder = ::mkdir(frames_folder.c_str(), 0700) == 0 || errno == EEXIST;
  const std::string folder_failure = have_folder ? std::string() : last_io_error_text();
  for (std::size_t k = 0; k < indices.size(); ++k) {
    const FedFrame& frame = frames_[indices[k]];
    if (!have_folder) {
      outcome[k] = fail(folder_failure);
      continue;
    }
    auto opened = open_fed_frame(frame);
    if (!opened) {
      outcome[k] = std::move(opened).take_error();
      continue;
    }
    Given& one = given[k];
    one.fd = *opened;
    const fs::path folder = frames_folder / std::to_string(indices[k]);
    if (::mkdir(folder.c_str(), 0700) != 0) {
      outcome[k] = fail(last_io_error_text());
      continue;
    }
    one.folder = folder;
    const fs::path link = folder / frame.path.filename();
    const std::string target =
        "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(one.fd);
    if (::symlink(target.c_str(), link.c_str()) != 0) {
      outcome[k] = fail(last_io_error_text());
      continue;
    }
    one.link = link;
    to_read.push_back(PictureToRead{frame.how.reading.get(), link, frame.how.refusal});
    read_at.push_back(k);
  }
  if (!to_read.empty()) {
    auto read = read_pictures(to_read, cancel_,
                              ToolTask{"프레임 읽기", frames_[indices[read_at.front()]].path},
                              fifo_.parent_path());
    for (std::size_t j = 0; j < read_at.size(); ++j) {
      const std::size_t k = read_at[j];
      const FedFrame& frame = frames_[indices[k]];
      // Read as it was checked: a frame written to meanwhile is refused.
      if (read[j])
        if (auto same = check_input_version(given[k].fd, frame.path, frame.identity); !same)
          read[j] = std::move(same).take_error();
      outcome[k] = std::move(read[j]);
    }
  }
  std::vector<PictureRead> pictures;
  pictures.reserve(outcome.size());
  for (auto& one : outcome) pictures.push_back(std::move(*one));
  return pictures;
}

}  // namespace vlmr
