#pragma once

// Preview playback of a time range of a video: the picture decoded by one
// ffmpeg child into raw RGBA frames of a fixed size and frame rate, the sound
// (editor only) by a second one into 48 kHz stereo float samples played on
// the default audio output. Nothing here runs on a timer: the caller polls
// the record on its tick and drops it to stop.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "app/workspace_views/audio_sink.h"
#include "foundation/result.h"
#include "mediain/media_probe.h"
#include "toolrun/process.h"

namespace vlmr {

inline constexpr const char* kPlaybackRangeError =
    "재생 구간은 0 ≤ 시작 < 끝 ≤ 영상 길이여야 합니다.";

// One decoded picture.
struct VideoFrame {
  std::vector<std::uint8_t> rgba;  // width × height × 4, rows top to bottom
  double time = 0;                 // start + index / fps
};

// The bounded frame channel between the reader thread and the GUI thread.
namespace frame_channel {

inline constexpr std::size_t kCapacity = 2;

struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<VideoFrame> frames;
  bool sender_alive = true;
  bool receiver_alive = true;
};

// Owned by the reader thread; dropping it closes the channel.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Shared> shared = {}) : shared_(std::move(shared)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) noexcept;
  ~Sender();
  // Waits while the channel is full; false once the receiver is gone.
  bool send(VideoFrame frame);

 private:
  void close();
  std::shared_ptr<Shared> shared_;
};

enum class Poll { Frame, Empty, Closed };

// Owned by the playback; dropping it wakes a sender blocked on a full
// channel, which then ends.
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Shared> shared = {}) : shared_(std::move(shared)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept;
  ~Receiver();
  // Never waits. An unconnected receiver reports Closed.
  Poll try_receive(VideoFrame& out);

 private:
  void close();
  std::shared_ptr<Shared> shared_;
};

std::pair<Sender, Receiver> open();

}  // namespace frame_channel

// Reads into `buffer` as read(2) does (-1 with errno on failure). A test
// stands in for the decoder's pipe with one.
using ReadBytes = std::function<ssize_t(void* buffer, std::size_t size)>;

// The audio decoder's output as the samples the audio output pulls:
// interleaved stereo at 48 kHz, 32-bit float, exactly as many as the played
// range needs. A decoder that delivers too little is followed by silence,
// one that delivers more is cut off, a failed read ends the sound at once.
class PcmSource {
 public:
  static constexpr std::size_t kBufferSize = 16384;
  static constexpr std::uint32_t kChannels = 2;
  static constexpr std::uint32_t kSampleRate = 48000;

  // Takes ownership of `fd` (closed when the source is dropped).
  PcmSource(int fd, double duration_seconds, std::uint64_t samples);
  PcmSource(ReadBytes read, double duration_seconds, std::uint64_t samples);
  PcmSource(PcmSource&& other) noexcept;
  PcmSource& operator=(PcmSource&&) = delete;
  ~PcmSource();

  std::uint32_t channels() const { return kChannels; }
  std::uint32_t sample_rate() const { return kSampleRate; }
  double total_duration() const { return total_duration_; }
  std::uint64_t remaining_samples() const { return remaining_samples_; }

  // The next sample, or nothing at the end of the stream.
  std::optional<float> next_sample();
  // Up to `count` samples into `out`; fewer only at the end of the stream.
  std::size_t read_samples(float* out, std::size_t count);

 private:
  enum class Fill { Ok, End, Failed };
  Fill read_exact(unsigned char* out, std::size_t size);

  int fd_ = -1;
  ReadBytes read_;
  std::vector<unsigned char> buffer_;
  std::size_t buffer_pos_ = 0;
  std::size_t buffer_len_ = 0;
  std::uint64_t remaining_samples_ = 0;
  double total_duration_ = 0;
  bool at_eof_ = false;
};

std::optional<float> next_pcm_sample(PcmSource& source);

// 2 × round(duration × 48000), halves away from zero, the doubling
// saturating at the largest 64-bit value.
std::uint64_t pcm_sample_count(double duration_seconds);

// Plays a PcmSource on a sink from a thread of its own. Created paused;
// pause and stop are flags the audio thread reads between blocks of at most
// kBlockFrames frames. Dropping it stops the thread and joins it before the
// source goes.
class AudioPlayer {
 public:
  static constexpr std::size_t kBlockFrames = 1024;

  explicit AudioPlayer(std::unique_ptr<PcmSink> sink);
  AudioPlayer(const AudioPlayer&) = delete;
  AudioPlayer& operator=(const AudioPlayer&) = delete;
  ~AudioPlayer();

  // Hands the source to the audio thread; it plays once not paused.
  void append(PcmSource source);
  void pause();
  void play();
  // Tells the audio thread to end; it never plays another block.
  void stop();
  bool is_paused() const;
  // The source has been played to its end (and the sink drained).
  bool finished() const;
  // A sink error that ended the sound, if any.
  std::optional<std::string> error() const;

 private:
  void run();

  std::unique_ptr<PcmSink> sink_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<PcmSource> source_;
  bool paused_ = true;
  std::atomic<bool> stopped_{false};  // also read by the sink's drain
  bool finished_ = false;
  std::optional<std::string> error_;
  std::thread thread_;
};

using PlaybackClock = std::function<std::chrono::steady_clock::time_point()>;
using AudioOpener = std::function<Result<std::unique_ptr<PcmSink>>()>;

// What a playback uses of the machine; tests replace the clock and the
// audio output. An opener's error is the status line's note as it stands
// (see AlsaPcmSink::open_default).
struct PlaybackServices {
  PlaybackClock now;       // the monotonic clock when empty
  AudioOpener open_audio;  // the default ALSA output when empty
};

// One running playback; it owns everything it started and dropping it runs
// stop_playback.
struct PreviewPlayback {
  frame_channel::Receiver frames;
  std::optional<VideoFrame> pending_frame;
  std::optional<std::string> audio_warning;  // read once by the caller after the start
  std::optional<std::chrono::steady_clock::time_point> clock_start;
  std::unique_ptr<AudioPlayer> audio_player;  // owns the open output and the source
  std::optional<std::thread> reader_thread;
  double start_time = 0;
  double end_time = 0;
  StreamingChild video_process;
  std::optional<StreamingChild> audio_process;
  bool frames_closed = false;
  bool audio_exit_reported = false;
  bool video_exit_reported = false;
  PlaybackClock now;

  // Counters for the bench: frames handed out and frames passed over.
  std::uint64_t frames_shown = 0;
  std::uint64_t frames_dropped = 0;

  // Held by pointer: the reader thread and the children stay put.
  PreviewPlayback() = default;
  PreviewPlayback(const PreviewPlayback&) = delete;
  PreviewPlayback& operator=(const PreviewPlayback&) = delete;
  ~PreviewPlayback();
};

// The video decoder's arguments: raw RGBA at width × height and fps.
std::vector<std::string> video_decoder_args(const std::filesystem::path& media, std::uint32_t width,
                                            std::uint32_t height, bool interactive, double start,
                                            double end, double fps);
// The audio decoder's arguments: 48 kHz stereo 32-bit float.
std::vector<std::string> audio_decoder_args(const std::filesystem::path& media, double start,
                                            double end);
// The shortest decimal form that reads back to the same value, no exponent.
std::string shortest_decimal(double value);

// The range check every start makes first.
Status check_playback_range(double start, double end, double duration);

// Starts the decoders and the reader thread. `interactive` (the editor)
// means sound when the media has it and ffmpeg thread counts "0"; the hover
// preview is silent with thread counts "1". A failure to set up sound never
// fails the start: it lands in `audio_warning`.
Result<std::unique_ptr<PreviewPlayback>> start_playback(const std::filesystem::path& ffmpeg,
                                                        const MediaProbe& media,
                                                        std::uint32_t width, std::uint32_t height,
                                                        bool interactive, double start, double end,
                                                        double fps,
                                                        const PlaybackServices& services = {});

// The newest frame whose time has come (the first one at once, starting the
// clock and the sound); never blocks.
std::optional<VideoFrame> take_due_frame(PreviewPlayback& playback);
// start_time + seconds since the first frame, never above end_time; the
// start time before the first frame.
double playback_position(const PreviewPlayback& playback);
bool is_playback_finished(const PreviewPlayback& playback);
// "영상 재생 실패: {}" / "오디오 디코딩 실패: {}" once per decoder that ended
// badly; never blocks.
std::optional<std::string> poll_playback_exit(PreviewPlayback& playback);
// The teardown run when the record is dropped: stop the player, kill and
// reap both decoders, disconnect the channel, join the reader, then let the
// player (and with it the source) go.
void stop_playback(PreviewPlayback& playback);

// The reader thread's body: whole frames from `fd` (closed at the end) sent
// with their times until the pipe ends or a frame's time reaches `end`.
void read_video_frames(frame_channel::Sender sender, int fd, std::uint32_t width,
                       std::uint32_t height, double start, double fps, double end);

// What the editor preview reads of the desktop state.
struct EditorPreviewInputs {
  std::variant<MediaTools, std::string> media_tools = std::string();
  std::optional<MediaProbe> edit_proxy;  // when an edit cache or reference edit is prepared
  std::optional<MediaProbe> input;
  bool reference_edit_prepared = false;
  bool clip_conversion = false;
  std::string in_text;
  std::string out_text;
  double playhead = 0;
};

struct EditorPreview {
  double start = 0;  // the playhead to show
  std::unique_ptr<PreviewPlayback> playback;
};

inline constexpr std::uint32_t kEditorPreviewWidth = 960;
inline constexpr std::uint32_t kEditorPreviewHeight = 540;

// Plays from the playhead (or the range's start when it lies outside) to
// the end of the edited range, at 960 × 540 with sound.
Result<EditorPreview> start_editor_preview(const EditorPreviewInputs& inputs,
                                           const PlaybackServices& services = {});

}  // namespace vlmr
