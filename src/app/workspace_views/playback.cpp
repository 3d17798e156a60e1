/*
 * Turns a time range of a media file into timed pictures and sound by running an ffmpeg child for
 * each and reading their pipes. A reader thread cuts the video pipe into frames and queues them in
 * a small bounded channel; the polling thread takes them out against a clock that starts with the
 * first picture, not with the launch. Sound waits paused on its own thread until that same moment,
 * which lines the two up. Teardown depends on order: the decoders are killed and the receiver
 * closed before the reader is joined, since a pipe read or a full channel may be holding it.
 */
#include "app/workspace_views/playback.h"

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/errors.h"
#include "foundation/text.h"
#include "mediain/ffmpeg_args.h"

namespace vlmr {
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// ---- frame channel ----

namespace frame_channel {

// Both ends hold the same Shared, so the mutex and queue live until the later of the two lets go.
std::pair<Sender, Receiver> open() {
  auto shared = std::make_shared<Shared>();
  return {Sender(shared), Receiver(shared)};
}

// Queued frames stay in place: the receiver still gets them and sees Closed only after the last
// one. On a moved-from sender shared_ is empty and nothing happens.
void Sender::close() {
  if (!shared_) return;
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->sender_alive = false;
  }
  shared_->changed.notify_all();
  shared_.reset();
}

Sender& Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    close();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

Sender::~Sender() { close(); }

bool Sender::send(VideoFrame frame) {
  if (!shared_) return false;
  std::unique_lock lock(shared_->mutex);
  // A third frame waits here until the receiver pops one or goes away. While it waits the reader
  // leaves the pipe unread, so the pipe fills and ffmpeg stalls, which keeps decoding from running
  // far ahead of playback.
  shared_->changed.wait(
      lock, [&] { return !shared_->receiver_alive || shared_->frames.size() < kCapacity; });
  if (!shared_->receiver_alive) return false;
  shared_->frames.push_back(std::move(frame));
  return true;
}

void Receiver::close() {
  if (!shared_) return;
  {
    const std::lock_guard lock(shared_->mutex);
    // Set under the mutex so that a sender between testing its condition and falling asleep can't
    // miss the wake-up. The frames are freed now because the sender may keep Shared alive for
    // longer.
    shared_->receiver_alive = false;
    shared_->frames.clear();
  }
  shared_->changed.notify_all();
  shared_.reset();
}

Receiver& Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    close();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

Receiver::~Receiver() { close(); }

Poll Receiver::try_receive(VideoFrame& out) {
  if (!shared_) return Poll::Closed;
  std::unique_lock lock(shared_->mutex);
  // The queue is looked at before the sender's state, so frames left behind by a finished reader
  // are still delivered.
  if (shared_->frames.empty()) return shared_->sender_alive ? Poll::Empty : Poll::Closed;
  out = std::move(shared_->frames.front());
  shared_->frames.pop_front();
  // Unlocked first, so the sender woken below doesn't run straight into a held mutex.
  lock.unlock();
  shared_->changed.notify_all();
  return Poll::Frame;
}

}  // namespace frame_channel

// ---- sound source ----

std::uint64_t pcm_sample_count(double duration_seconds) {
  // Half a second gives 24000 frames and so 48000 samples, one per channel.
  const double frames = std::round(duration_seconds * PcmSource::kSampleRate);
  // Written as a negation so that NaN ends here too, along with negative and tiny durations:
  // 0.00001 s is 0.48 frames and rounds to 0.
  if (!(frames > 0)) return 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Infinity and huge values must leave before the cast, which is undefined for a double that
  // doesn't fit the integer type.
  if (frames >= 9.2e18) return kMax;
  const auto n = static_cast<std::uint64_t>(frames);
  return n > kMax / 2 ? kMax : n * 2;
}

// The reading function keeps its own copy of the descriptor number, so it still works after the
// source is moved; fd_ serves only to close it.
PcmSource::PcmSource(int fd, double duration_seconds, std::uint64_t samples)
    : fd_(fd),
      read_([fd](void* buffer, std::size_t size) { return ::read(fd, buffer, size); }),
      buffer_(kBufferSize),
      remaining_samples_(samples),
      total_duration_(duration_seconds) {}

PcmSource::PcmSource(ReadBytes read, double duration_seconds, std::uint64_t samples)
    : read_(std::move(read)),
      buffer_(kBufferSize),
      remaining_samples_(samples),
      total_duration_(duration_seconds) {}

// The -1 left behind keeps the moved-from source from closing the pipe that the new one reads, and
// its zero count makes it report the end instead of calling an emptied read_. The buffer positions
// travel along so that bytes already read aren't lost.
PcmSource::PcmSource(PcmSource&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      read_(std::move(other.read_)),
      buffer_(std::move(other.buffer_)),
      buffer_pos_(other.buffer_pos_),
      buffer_len_(other.buffer_len_),
      remaining_samples_(std::exchange(other.remaining_samples_, 0)),
      total_duration_(other.total_duration_),
      at_eof_(other.at_eof_) {}

PcmSource::~PcmSource() {
  if (fd_ >= 0) ::close(fd_);
}

// A pipe read may stop in the middle of a sample. With 3 bytes left in the buffer and 4 wanted,
// the loop copies 3, refills and copies 1. If the stream ends in between, the caller discards the
// partial sample.
PcmSource::Fill PcmSource::read_exact(unsigned char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    // Refilled only once all bytes are used, because a read overwrites the buffer from its start.
    if (buffer_pos_ == buffer_len_) {
      ssize_t n;
      do {
        n = read_(buffer_.data(), buffer_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) return Fill::Failed;
      if (n == 0) return Fill::End;
      buffer_pos_ = 0;
      buffer_len_ = static_cast<std::size_t>(n);
    }
    const std::size_t take = std::min(size - got, buffer_len_ - buffer_pos_);
    std::memcpy(out + got, buffer_.data() + buffer_pos_, take);
    buffer_pos_ += take;
    got += take;
  }
  return Fill::Ok;
}

std::optional<float> PcmSource::next_sample() {
  // The count covers real and silent samples alike, so a one-second range yields 96000 even if the
  // decoder delivers 95000: the last 1000 are zeros.
  if (remaining_samples_ == 0) return std::nullopt;
  if (at_eof_) {
    --remaining_samples_;
    return 0.0f;
  }
  unsigned char bytes[4];
  switch (read_exact(bytes, sizeof bytes)) {
    case Fill::Ok: {
      --remaining_samples_;
      // Assembled from the low byte up to match the decoder's f32le output on a host of either
      // byte order: 00 00 80 3F becomes 0x3F800000, which is 1.0.
      const std::uint32_t bits =
          static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
          static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
      return std::bit_cast<float>(bits);
    }
    case Fill::End:
      at_eof_ = true;
      --remaining_samples_;
      return 0.0f;
    case Fill::Failed:
      break;
  }
  // Makes the failure final: later calls stop at the first check and leave the pipe alone.
  remaining_samples_ = 0;
  return std::nullopt;
}

std::size_t PcmSource::read_samples(float* out, std::size_t count) {
  std::size_t n = 0;
  while (n < count) {
    const auto sample = next_sample();
    if (!sample) break;
    out[n++] = *sample;
  }
  return n;
}

std::optional<float> next_pcm_sample(PcmSource& source) { return source.next_sample(); }

// ---- player ----

AudioPlayer::AudioPlayer(std::unique_ptr<PcmSink> sink) : sink_(std::move(sink)) {
  // Started in the body, when the other members are ready. The thread goes to sleep at once,
  // having no source and being paused.
  thread_ = std::thread([this] { run(); });
}

AudioPlayer::~AudioPlayer() {
  stop();
  if (thread_.joinable()) thread_.join();
  // Only now do the source and the sink go: the thread no longer uses them.
}

void AudioPlayer::append(PcmSource source) {
  {
    const std::lock_guard lock(mutex_);
    // Meant for one call per player: run() uses a pointer into source_ without the lock, so
    // replacing the source during playback would destroy it under the audio thread.
    source_.emplace(std::move(source));
  }
  wake_.notify_all();
}

void AudioPlayer::pause() {
  const std::lock_guard lock(mutex_);
  // Needs no wake-up, as run() tests the flag before its next block. The block in progress still
  // goes to the sink, at most 1024 frames or about 21 ms of sound.
  paused_ = true;
}

void AudioPlayer::play() {
  {
    const std::lock_guard lock(mutex_);
    paused_ = false;
  }
  wake_.notify_all();
}

void AudioPlayer::stop() {
  {
    const std::lock_guard lock(mutex_);
    // Atomic because the sink reads it without the mutex, yet stored under the mutex so that run()
    // can't test it and then sleep through the notification.
    stopped_.store(true);
  }
  wake_.notify_all();
}

bool AudioPlayer::is_paused() const {
  const std::lock_guard lock(mutex_);
  return paused_;
}

bool AudioPlayer::finished() const {
  const std::lock_guard lock(mutex_);
  return finished_;
}

std::optional<std::string> AudioPlayer::error() const {
  const std::lock_guard lock(mutex_);
  return error_;
}

// Ends in one of three ways: a stop, a sink error kept in error_, or the end of the stream. Only
// the last can set finished_.
void AudioPlayer::run() {
  std::vector<float> block(kBlockFrames * PcmSource::kChannels);
  for (;;) {
    PcmSource* source = nullptr;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopped_.load() || (source_ && !paused_); });
      if (stopped_.load()) return;
      source = &*source_;
    }
    // The source is only ever touched here, outside the lock.
    const std::size_t samples = source->read_samples(block.data(), block.size());
    const std::size_t frames = samples / PcmSource::kChannels;
    // Tested again because the read above may have waited on the pipe while a stop came in.
    if (frames > 0 && !stopped_.load()) {
      Status written = sink_->write(block.data(), frames, stopped_);
      if (!written) {
        const std::lock_guard lock(mutex_);
        error_ = written.error();
        return;
      }
    }
    // A short block marks the end. If the stream fills its last block exactly, one more round
    // reads 0 samples, writes nothing and leaves here.
    if (samples < block.size()) break;
  }
  // The end of the stream: the device plays out what it holds, unless a
  // stop comes first.
  sink_->drain(stopped_);
  const std::lock_guard lock(mutex_);
  // A stop during the drain cuts the sound short, so it doesn't count as finished.
  finished_ = !stopped_.load();
}

// ---- decoders ----

std::string shortest_decimal(double value) {
  // Fixed notation of an extreme double runs past 300 characters, hence the large buffer. Ordinary
  // rates stay short: 30.0 gives "30" and 29.97 gives "29.97".
  char buffer[400];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, end);
}

namespace {

std::string six_decimals(double value) { return fmt::format("{:.6f}", value); }

// The path ffmpeg gets: the probe's canonical path, made absolute if a caller
// ever hands a relative one, so it can never read as an option or protocol.
std::string decoder_input(const fs::path& media) {
  if (media.is_absolute()) return media.native();
  std::error_code ignored;
  return fs::absolute(media, ignored).lexically_normal().native();
}

}  // namespace

std::vector<std::string> video_decoder_args(const fs::path& media, std::uint32_t width,
                                            std::uint32_t height, bool interactive, double start,
                                            double end, double fps) {
  // ffmpeg takes 0 as a request to choose the thread count itself.
  const std::string threads = interactive ? "0" : "1";
  const std::string w = std::to_string(width), h = std::to_string(height);
  std::vector<std::string> args = ffmpeg_input_args(
      {.layout = FfmpegLayout::NoStdinFirst},
      {"-threads", threads, "-filter_threads", threads, "-ss", six_decimals(start)},
      decoder_input(media));
  // -t is a length, not an end time. Fitting and then padding makes each frame exactly w × h: a
  // 1440×1080 picture in 960×540 becomes 720×540 with 120-pixel bars at the sides.
  // read_video_frames depends on this, since rawvideo has no frame markers, and on the constant
  // rate, since it derives times from the index.
  args.insert(args.end(), {"-t", six_decimals(end - start), "-map", "0:v:0", "-an", "-vf",
                           "scale=" + w + ":" + h + ":force_original_aspect_ratio=decrease,pad=" +
                               w + ":" + h + ":(ow-iw)/2:(oh-ih)/2,fps=" + shortest_decimal(fps),
                           "-pix_fmt", "rgba", "-f", "rawvideo", "pipe:1"});
  return args;
}

std::vector<std::string> audio_decoder_args(const fs::path& media, double start, double end) {
  std::vector<std::string> args = ffmpeg_input_args(
      {.layout = FfmpegLayout::NoStdinFirst}, {"-ss", six_decimals(start)}, decoder_input(media));
  // first_pts=0 pads a late-starting track with silence so that it isn't pulled forward against
  // the picture. Rate, channel count and sample format must agree with PcmSource, which gets no
  // header to check them by.
  args.insert(args.end(), {"-t", six_decimals(end - start), "-map", "0:a:0", "-vn", "-af",
                           "aresample=48000:async=1:first_pts=0:min_hard_comp=0.001", "-ac", "2",
                           "-ar", "48000", "-f", "f32le", "pipe:1"});
  return args;
}

Status check_playback_range(double start, double end, double duration) {
  // The millisecond of slack admits an end rounded slightly past the duration: 10.0004 passes for
  // a 10 s file, 10.002 doesn't. Infinity needs its own test, as an infinite end and duration
  // would satisfy the comparisons.
  const bool ok = std::isfinite(start) && std::isfinite(end) && std::isfinite(duration) &&
                  end <= duration + 0.001 && start < end && start >= 0;
  if (!ok) return fail(kPlaybackRangeError);
  return {};
}

void read_video_frames(frame_channel::Sender sender, int fd, std::uint32_t width,
                       std::uint32_t height, double start, double fps, double end) {
  // Closes the pipe on each way out. The sender, held by value, closes the channel in the same
  // way.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  // 32-bit arithmetic, as the frame size is defined.
  const std::uint32_t frame_size = width * height * 4u;
  for (std::uint64_t n = 0;; ++n) {
    std::vector<std::uint8_t> rgba(frame_size);
    std::size_t got = 0;
    while (got < frame_size) {
      const ssize_t r = ::read(fd, rgba.data() + got, frame_size - got);
      if (r < 0 && errno == EINTR) continue;
      // The pipe's end or a read error; a frame cut off in the middle is dropped.
      if (r <= 0) return;
      got += static_cast<std::size_t>(r);
    }
    // Computed from the index, not by adding up 1/fps, so rounding errors don't accumulate: start
    // 2 at 25 fps puts frame 50 at 4.0.
    const double time = start + static_cast<double>(n) / fps;
    if (time >= end) return;
    if (!sender.send(VideoFrame{std::move(rgba), time})) return;
  }
}

namespace {

SteadyClock::time_point now_of(const PreviewPlayback& playback) {
  return playback.now ? playback.now() : SteadyClock::now();
}

double seconds_since_start(const PreviewPlayback& playback) {
  if (!playback.clock_start) return 0;
  const double elapsed =
      std::chrono::duration<double>(now_of(playback) - *playback.clock_start).count();
  // A replaced clock could step backwards; the position must not fall below the start.
  return std::max(elapsed, 0.0);
}

// Carries both halves of the sound until start_playback moves them into the record: the player
// holds the pipe's read end, the process is the ffmpeg writing to it.
struct Sound {
  std::unique_ptr<AudioPlayer> player;
  std::optional<StreamingChild> process;
};

// Steps 1-5 of the sound: every failure closes what was opened and becomes
// a warning; it never fails the start.
Result<Sound> start_sound(const fs::path& ffmpeg, const MediaProbe& media, double start, double end,
                          const PlaybackServices& services) {
  // The output is opened first, so no decoder is launched when there is nothing to play on.
  auto sink = services.open_audio ? services.open_audio() : AlsaPcmSink::open_default();
  if (!sink) return std::move(sink).take_error();
  Sound sound;
  sound.player = std::make_unique<AudioPlayer>(std::move(*sink));
  auto child = StreamingChild::start(ffmpeg, audio_decoder_args(media.path, start, end));
  if (!child) return fail(audio_warning(child.error()));
  const int fd = child->take_stdout();
  if (fd < 0) return fail(audio_warning("오디오 파이프 오류"));
  const double duration = end - start;
  // The player stays paused after this; take_due_frame lets it play when the first picture is out.
  sound.player->append(PcmSource(fd, duration, pcm_sample_count(duration)));
  sound.process.emplace(std::move(*child));
  return sound;
}

}  // namespace

Result<std::unique_ptr<PreviewPlayback>> start_playback(
    const fs::path& ffmpeg, const MediaProbe& media, std::uint32_t width, std::uint32_t height,
    bool interactive, double start, double end, double fps, const PlaybackServices& services) {
  if (auto range = check_playback_range(start, end, media.duration); !range)
    return std::move(range).take_error();
  auto video = StreamingChild::start(
      ffmpeg, video_decoder_args(media.path, width, height, interactive, start, end, fps));
  if (!video) return std::move(video).take_error();
  const int video_fd = video->take_stdout();
  if (video_fd < 0) return fail("영상 파이프 오류");  // the child is killed and reaped on return

  auto playback = std::make_unique<PreviewPlayback>();
  playback->start_time = start;
  playback->end_time = end;
  playback->now = services.now;
  playback->video_process = std::move(*video);
  auto [sender, receiver] = frame_channel::open();
  playback->frames = std::move(receiver);
  // Starting a thread can throw. read_video_frames then never runs to close the descriptor, so
  // that happens here, and dropping the record kills the decoder.
  try {
    playback->reader_thread.emplace(read_video_frames, std::move(sender), video_fd, width, height,
                                    start, fps, end);
  } catch (const std::exception& e) {
    ::close(video_fd);
    return fail(fmt::format("영상 읽기 스레드를 시작할 수 없습니다: {}", e.what()));
  }

  if (interactive && media.has_audio) {
    auto sound = start_sound(ffmpeg, media, start, end, services);
    if (sound) {
      playback->audio_player = std::move(sound->player);
      playback->audio_process = std::move(sound->process);
    } else {
      playback->audio_warning = sound.error();
    }
  }
  return playback;
}

std::optional<VideoFrame> take_due_frame(PreviewPlayback& playback) {
  using frame_channel::Poll;
  if (!playback.clock_start) {
    VideoFrame frame;
    switch (playback.frames.try_receive(frame)) {
      case Poll::Frame:
        // The clock starts when a picture is in hand, so ffmpeg's start-up time doesn't count as
        // played time and cause the opening frames to be skipped.
        playback.clock_start = now_of(playback);
        if (playback.audio_player) playback.audio_player->play();
        ++playback.frames_shown;
        return frame;
      case Poll::Closed:
        playback.frames_closed = true;
        return std::nullopt;
      case Poll::Empty:
        return std::nullopt;
    }
  }
  const double position =
      std::min(playback.start_time + seconds_since_start(playback), playback.end_time);
  std::optional<VideoFrame> due;
  // This frame left the channel on an earlier call, so it is older than the queued ones and has to
  // be judged first.
  std::optional<VideoFrame> candidate = std::exchange(playback.pending_frame, std::nullopt);
  // The reader can refill the channel while this loop empties it; the limit bounds the work of one
  // call.
  for (int round = 0; round < 8; ++round) {
    if (!candidate) {
      VideoFrame frame;
      const Poll polled = playback.frames.try_receive(frame);
      if (polled == Poll::Closed) playback.frames_closed = true;
      if (polled != Poll::Frame) break;
      candidate = std::move(frame);
    }
    // At position 0.10 with frames at 0.04, 0.08 and 0.12, the first is replaced by the second and
    // counted as dropped, the third waits in pending_frame, and 0.08 is returned.
    if (candidate->time > position) {
      playback.pending_frame = std::move(candidate);
      break;
    }
    if (due) ++playback.frames_dropped;
    due = std::move(candidate);
    // A moved-from optional still counts as holding a value; without the reset the next round
    // wouldn't poll the channel.
    candidate.reset();
  }
  if (due) ++playback.frames_shown;
  return due;
}

double playback_position(const PreviewPlayback& playback) {
  return std::min(playback.start_time + seconds_since_start(playback), playback.end_time);
}

bool is_playback_finished(const PreviewPlayback& playback) {
  // A channel that closes before any picture would otherwise never finish, as the clock never
  // starts. Once it runs, time alone decides, because the reader ends while the last frames are
  // still to be shown.
  if (!playback.clock_start) return playback.frames_closed;
  return playback.start_time + seconds_since_start(playback) >= playback.end_time;
}

std::optional<std::string> poll_playback_exit(PreviewPlayback& playback) {
  const auto look = [](StreamingChild& child, bool& reported,
                       std::string_view what) -> std::optional<std::string> {
    if (reported) return std::nullopt;
    auto exited = child.try_wait();
    if (!exited || !*exited) return std::nullopt;  // a failed check is ignored
    // Set for a clean exit as well, so an ended child isn't checked again.
    reported = true;
    const int status = **exited;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    return fmt::format("{}: {}", what, exit_status_text(status));
  };
  // If both decoders failed, the video's text is returned now; the audio flag is still unset, so
  // its text comes with the next call.
  if (auto text = look(playback.video_process, playback.video_exit_reported, "영상 재생 실패"))
    return text;
  if (playback.audio_process)
    return look(*playback.audio_process, playback.audio_exit_reported, "오디오 디코딩 실패");
  return std::nullopt;
}

void stop_playback(PreviewPlayback& playback) {
  if (playback.audio_player) playback.audio_player->stop();
  // Killing the decoders ends their pipes, which releases a player or reader thread blocked in a
  // read so that the joins below can return.
  if (playback.audio_process) playback.audio_process->kill_and_wait();
  playback.video_process.kill_and_wait();
  // A reader blocked in a send wakes to a gone receiver and ends.
  playback.frames = frame_channel::Receiver();
  if (playback.reader_thread) {
    if (playback.reader_thread->joinable()) playback.reader_thread->join();
    playback.reader_thread.reset();
  }
  // The player joins its thread before its source and device go.
  playback.audio_player.reset();
  playback.audio_process.reset();
}

PreviewPlayback::~PreviewPlayback() { stop_playback(*this); }

Result<EditorPreview> start_editor_preview(const EditorPreviewInputs& inputs,
                                           const PlaybackServices& services) {
  if (const auto* error = std::get_if<std::string>(&inputs.media_tools)) return fail(*error);
  const MediaTools& tools = std::get<MediaTools>(inputs.media_tools);
  // A prepared proxy wins over the input, and its duration and frame rate then apply to the checks
  // below.
  const MediaProbe* media = inputs.edit_proxy ? &*inputs.edit_proxy
                            : inputs.input    ? &*inputs.input
                                              : nullptr;
  if (!media) return fail("미디어를 선택해주세요.");
  double start = 0, end = media->duration;
  // Otherwise the typed times are ignored, even invalid ones, and the whole file is the range.
  if (inputs.clip_conversion || inputs.reference_edit_prepared) {
    const auto in = parse_f64(inputs.in_text);
    if (!in) return fail("시작 시간 오류");
    const auto out = parse_f64(inputs.out_text);
    if (!out) return fail("끝 시간 오류");
    start = *in;
    end = *out;
  }
  // Checked before the playhead is fitted into the range; start_playback checks again with the
  // playhead as its start.
  if (auto range = check_playback_range(start, end, media->duration); !range)
    return std::move(range).take_error();
  double playhead = inputs.playhead;
  // NaN would pass both comparisons below unchanged, so it is refused here.
  if (!std::isfinite(playhead)) return fail("재생 위치가 올바르지 않습니다.");
  // A playhead exactly at the end leaves nothing to play, so it also goes back: in a range of 2 to
  // 5, 5 becomes 2 while 4.9 stays.
  if (playhead < start || playhead >= end) playhead = start;
  // 120 becomes 60; 0 and NaN become 1, which keeps the later division by fps valid.
  const double fps = std::max(1.0, std::min(media->fps, 60.0));
  auto playback = start_playback(tools.ffmpeg, *media, kEditorPreviewWidth, kEditorPreviewHeight,
                                 true, playhead, end, fps, services);
  if (!playback) return std::move(playback).take_error();
  return EditorPreview{playhead, std::move(*playback)};
}

}  // namespace vlmr
