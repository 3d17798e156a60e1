/*
 * Cuts a child's output into lines and turns them into progress, log messages and bounded records.
 * read_child_lines pulls bytes through StoppableReader and hands each non-empty line to its
 * handler; the stdout handler sends fractions and moves the ProgressWatch, while the stderr
 * handler folds repeats into a short tail. The watch consists of atomics shared with the stall
 * rule, so one thread can move the clock while another excuses time from it.
 */
#include "toolrun/stream_lines.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

#include "foundation/errors.h"
#include "foundation/text.h"
#include "toolrun/decoder_lines.h"
#include "toolrun/pinned_files.h"
#include "toolrun/terminal_stops.h"

namespace vlmr {

namespace stream_lines {

std::string StderrState::joined() const {
  std::string out;
  out.reserve(tail_bytes + tail.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += tail[i];
  }
  return out;
}

void ProgressWatch::moved() {
  stopped_at_move.store(terminal_stopped_nanos());
  moved_at.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
                     .count());
  // Set last, so whoever sees reporting as true also finds the time and the stopped total of a
  // real move.
  reporting.store(true);
}

// Restarts the clock but leaves reporting alone: work by itself never puts a run under the stall
// rule.
void ProgressWatch::worked(std::int64_t now) {
  stopped_at_move.store(terminal_stopped_nanos());
  moved_at.store(now);
}

void ProgressWatch::excuse(std::int64_t nanos, std::int64_t now) {
  // Never past `now`: a move inside the excused time already started the
  // clock again.
  std::int64_t at = moved_at.load();
  // A failed exchange reloads `at`, so a move made meanwhile is kept and the sum is taken afresh.
  // With at = 100, nanos = 30 and now = 120 the clock becomes 120, not 130; an `at` of 150 already
  // lies past now and stays.
  while (nanos > 0 &&
         !moved_at.compare_exchange_weak(at, std::min(at + nanos, std::max(at, now)))) {
  }
}

namespace {

// For the stall rule: a progress value that differs from the last one of its
// kind (or the first one) moves the run on; the same value again does not.
void note_progress_value(StdoutState& state, std::string& last, std::string_view value) {
  if (!state.watch) return;
  // The reporting check lets an unchanged value start the clock again after a finished download
  // switched it off.
  if (value != last || !state.watch->reporting.load()) {
    last.assign(value);
    state.watch->moved();
  }
}

// Drops the oldest lines until the new one fits both limits. A line larger than the byte limit
// empties the tail and is then kept alone. The log gets each line passed here, whatever the tail
// drops later.
void keep_stderr_line(StderrState& state, std::string line) {
  while (state.tail.size() > kStderrTailLines - 1 ||
         (!state.tail.empty() && state.tail_bytes + line.size() > kStderrTailBytes)) {
    state.tail_bytes -= state.tail.front().size();
    state.tail.pop_front();
  }
  send_log(state.progress, line);
  state.tail_bytes += line.size();
  state.tail.push_back(std::move(line));
}

}  // namespace

void handle_stdout_line(StdoutState& state, std::string_view line) {
  constexpr std::string_view kTime = "out_time_us=";
  constexpr std::string_view kDownload = "VLMR_DOWNLOAD ";
  // A cancelled run is winding down: what the tool still prints must not
  // move its progress on.
  const bool report = !state.cancel.is_set();
  // Kept apart from the fraction below, so the stall rule also works when the duration is unknown.
  if (report && starts_with(line, kTime)) note_progress_value(state, state.last_time, line);
  if (report && state.duration && line.size() >= 12 && starts_with(line, kTime)) {
    auto micros = parse_f64(line.substr(kTime.size()));
    double d = *state.duration;
    if (micros && std::isfinite(*micros) && d > 0) {
      // 45000000 µs of a 90 s duration give 0.5. The cap at 0.999 keeps the tool's own output from
      // announcing completion.
      double fraction = std::min(std::max(*micros / 1000000.0 / d, 0.0), 0.999);
      send_progress(state.progress, static_cast<float>(fraction));
    }
  }
  if (report && line.size() >= 14 && starts_with(line, kDownload)) {
    // Must run before the check for 100 below: moved() switches reporting on, and a finished
    // download has to leave it off.
    note_progress_value(state, state.last_percent, line);
    std::string_view rest = trim_unicode_whitespace(line.substr(kDownload.size()));
    while (!rest.empty() && rest.back() == '%') rest.remove_suffix(1);
    auto percent = parse_f32(rest);
    // A finished download reports nothing while it is merged or converted,
    // which may take long for a large file: no stall until the next one.
    if (percent && *percent >= 100.0f && state.watch) state.watch->reporting.store(false);
    if (percent && std::isfinite(*percent)) {
      float fraction = std::min(std::max(*percent / 100.0f, 0.0f), 0.999f);
      send_progress(state.progress, fraction);
    }
  }
  // A line that does not fit is left out whole, but a shorter one after it may still be kept.
  if (state.capture.size() + line.size() <= kStdoutCaptureLimit) {
    state.capture.append(line);
    state.capture.push_back('\n');
  }
}

void handle_stderr_line(StderrState& state, std::string_view line) {
  std::string shown;
  if (state.reads_pictures) {
    // Only the first line of each decoder is recorded, so a long series of broken pictures adds
    // one entry.
    const auto decoder = lost_picture_decoder(line);
    if (decoder && std::find(state.lost_decoders.begin(), state.lost_decoders.end(), *decoder) ==
                       state.lost_decoders.end()) {
      state.lost_decoders.emplace_back(*decoder);
      if (!state.lost_pictures.empty()) state.lost_pictures.push_back('\n');
      state.lost_pictures.append(line);
    }
    shown = without_level_mark(line);
  } else {
    shown = std::string(line);
  }
  std::string named = state.user_names.empty() ? std::move(shown)
                                               : replace_names(std::move(shown), state.user_names);
  // Compared after the level mark and the names were replaced, so lines differing only in those
  // count as repeats. Five equal lines leave one line and "repeated 4 times", written once a
  // different line arrives.
  if (!state.tail.empty() && named == state.last) {
    ++state.repeats;
    return;
  }
  finish_stderr_lines(state);
  state.last = named;
  keep_stderr_line(state, std::move(named));
}

// Needed once more after the last line, or a count still pending at the end would be lost.
void finish_stderr_lines(StderrState& state) {
  if (state.repeats == 0) return;
  keep_stderr_line(state, fmt::format("… repeated {} times", state.repeats));
  state.repeats = 0;
}

// Blocks until there is output or the stop descriptor wakes it. Once stopped it stays so and no
// longer waits: an empty pipe or a spent budget returns 0, which the caller takes for the end of
// the stream.
ssize_t StoppableReader::read(char* buffer, std::size_t size) {
  for (;;) {
    if (!stopped && stop_fd >= 0) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      stopped = fds[1].revents != 0;
    }
    if (stopped) {
      // What is already in the pipe is still read, up to a bound, so a
      // writer that never pauses cannot keep the reader going.
      pollfd pfd{fd, POLLIN, 0};
      if (drain_budget == 0 || ::poll(&pfd, 1, 0) <= 0) return 0;
    }
    const ssize_t n = ::read(fd, buffer, stopped ? std::min(size, drain_budget) : size);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && stopped) drain_budget -= static_cast<std::size_t>(n);
    return n;
  }
}

// Takes ownership of `fd` and closes it on every way out; `stop_fd` stays the caller's. Failures
// set `abort`, which tells the supervising loop to end the child.
Status read_child_lines(int fd, std::size_t line_limit, std::atomic<bool>& abort,
                        const std::function<void(std::string_view)>& handler, int stop_fd) {
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  StoppableReader reader{fd, stop_fd};
  std::string line;
  char buffer[8192];
  for (;;) {
    ssize_t n = reader.read(buffer, sizeof buffer);
    if (n < 0) {
      std::string error = last_io_error_text();
      abort.store(true);
      return fail(std::move(error));
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buffer[i];
      // A carriage return ends a line too, so progress redrawn in place arrives piece by piece.
      // The empty piece inside "\r\n" is skipped.
      if (c == '\r' || c == '\n') {
        if (!line.empty()) {
          handler(utf8_lossy(line));
          line.clear();
        }
        continue;
      }
      // A line of exactly line_limit bytes passes; one more byte fails the run instead of letting
      // the buffer grow.
      if (line.size() >= line_limit) {
        abort.store(true);
        return fail("도구 출력 한 줄 크기 제한 초과");
      }
      line.push_back(c);
    }
  }
  // Output may end without a newline, or be cut off by a stop; the rest still counts as a line.
  if (!line.empty()) handler(utf8_lossy(line));
  return {};
}

}  // namespace stream_lines

}  // namespace vlmr
