/*
 * Checks preview playback from decoder arguments to teardown without real media or a sound card.
 * Shell scripts take the place of ffmpeg, FakePcmSink takes the place of the device, and pacing is
 * tested on a hand-built PreviewPlayback with an injected clock. In a running playback a reader
 * thread passes frames through a channel to take_due_frame, while an AudioPlayer pulls samples
 * from a PcmSource and stays paused until the first frame is shown. The later sections test the
 * sample source and the player by themselves. Several tests share a record with the fake sink so
 * that they can look at it after the sink is gone.
 */
#include "app/workspace_views/playback.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "mediain/media_input.h"
#include "test_support.h"

namespace vlmr {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_script;
using SteadyClock = std::chrono::steady_clock;

// Only the path, duration and sound flag vary. The rate of 24 matters to the editor tests, which
// expect it in the decoder's fps filter.
MediaProbe probe_of(std::filesystem::path path, double duration, bool has_audio = false) {
  MediaProbe probe;
  probe.path = std::move(path);
  probe.duration = duration;
  probe.fps = 24;
  probe.width = 640;
  probe.height = 480;
  probe.has_audio = has_audio;
  return probe;
}

// ---- decoder arguments and checks ----

TEST(PlaybackArgs, VideoDecoderForTheEditor) {
  // -ss stands before -i, so ffmpeg seeks in the input instead of decoding up to the start. -t is
  // a length, not an end: 14.5 - 12.5 = 2. The scale fits the picture inside the box and pad
  // centres it, so every frame has the same byte count and the raw stream can be cut by size
  // alone.
  const std::vector<std::string> expected = {
      "-nostdin",
      "-v",
      "error",
      "-threads",
      "0",
      "-filter_threads",
      "0",
      "-ss",
      "12.500000",
      "-protocol_whitelist",
      "file,pipe",
      "-format_whitelist",
      std::string(kMediaDemuxers),
      "-i",
      "/media/clip one.mov",
      "-t",
      "2.000000",
      "-map",
      "0:v:0",
      "-an",
      "-vf",
      "scale=960:540:force_original_aspect_ratio=decrease,pad=960:540:(ow-iw)/2:(oh-ih)/2,"
      "fps=29.97",
      "-pix_fmt",
      "rgba",
      "-f",
      "rawvideo",
      "pipe:1"};
  EXPECT_EQ(video_decoder_args("/media/clip one.mov", 960, 540, true, 12.5, 14.5, 29.97), expected);
}

TEST(PlaybackArgs, HoverPreviewUsesOneThreadAndWholeFrameRate) {
  const auto args = video_decoder_args("/m/a.mp4", 320, 180, false, 0, 6, 24);
  // Positions 4 and 6 hold the decoder and filter thread counts. The editor passes 0 there, which
  // lets ffmpeg choose.
  EXPECT_EQ(args[4], "1");
  EXPECT_EQ(args[6], "1");
  EXPECT_EQ(args[21],
            "scale=320:180:force_original_aspect_ratio=decrease,pad=320:180:(ow-iw)/2:(oh-ih)/2,"
            "fps=24");
}

TEST(PlaybackArgs, AudioDecoder) {
  // Two channels of 32-bit floats at 48000 Hz, the layout PcmSource reads. With first_pts=0, sound
  // that begins late in the range is padded at the front, so it stays in step with the picture.
  const std::vector<std::string> expected = {
      "-nostdin",
      "-v",
      "error",
      "-ss",
      "12.500000",
      "-protocol_whitelist",
      "file,pipe",
      "-format_whitelist",
      std::string(kMediaDemuxers),
      "-i",
      "/media/a.mov",
      "-t",
      "2.000000",
      "-map",
      "0:a:0",
      "-vn",
      "-af",
      "aresample=48000:async=1:first_pts=0:min_hard_comp=0.001",
      "-ac",
      "2",
      "-ar",
      "48000",
      "-f",
      "f32le",
      "pipe:1"};
  EXPECT_EQ(audio_decoder_args("/media/a.mov", 12.5, 14.5), expected);
}

TEST(PlaybackArgs, MediaPathIsAlwaysAbsolute) {
  // A relative name such as "-i" or "concat:x" must never reach ffmpeg as an
  // option or a protocol.
  const auto args = audio_decoder_args("concat:a|b", 0, 1);
  // Position 10 is the value after -i.
  EXPECT_EQ(args[10].front(), '/');
}

TEST(PlaybackArgs, ShortestDecimal) {
  // The fewest digits that read back as the same double, and never an exponent: 1e-7 is written
  // out in full.
  EXPECT_EQ(shortest_decimal(24), "24");
  EXPECT_EQ(shortest_decimal(29.97), "29.97");
  EXPECT_EQ(shortest_decimal(23.976023976023978), "23.976023976023978");
  EXPECT_EQ(shortest_decimal(1e-7), "0.0000001");
}

TEST(PlaybackRange, RefusedAndAccepted) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double start, end, duration;
    bool ok;
  };
  // An empty range, a negative start and non-finite values are refused. The end may pass the
  // duration by a small tolerance: 0.5 ms over is accepted, 2 ms over is not.
  for (const Case& c : {Case{2, 2, 10, false}, Case{-0.1, 2, 10, false}, Case{0, 10.002, 10, false},
                        Case{nan, 2, 10, false}, Case{0, inf, 10, false}, Case{0, 2, inf, false},
                        Case{0, 10.0005, 10, true}, Case{0, 10, 10, true}}) {
    const Status status = check_playback_range(c.start, c.end, c.duration);
    EXPECT_EQ(status.ok(), c.ok) << c.start << " " << c.end << " " << c.duration;
    if (!status.ok()) {
      EXPECT_EQ(status.error(), kPlaybackRangeError);
    }
  }
  // The start refuses a bad range before any decoder runs.
  auto refused =
      start_playback("/nonexistent/ffmpeg", probe_of("/m.mp4", 10), 64, 36, false, 3, 3, 24);
  ASSERT_FALSE(refused.ok());
  // The range error, and not a failure to launch the nonexistent program, shows that the check
  // comes first.
  EXPECT_EQ(refused.error(), kPlaybackRangeError);
}

TEST(EditorPreview, ErrorsBeforeAnythingStarts) {
  const MediaTools tools{"/nonexistent/ffmpeg", "/nonexistent/ffprobe"};
  struct Case {
    EditorPreviewInputs inputs;
    std::string error;
  };
  const auto clip = [&](std::string in, std::string out, double playhead = 0) {
    return EditorPreviewInputs{.media_tools = tools,
                               .input = probe_of("/m.mp4", 10),
                               .clip_conversion = true,
                               .in_text = std::move(in),
                               .out_text = std::move(out),
                               .playhead = playhead};
  };
  // The rows follow the order of the checks: tools, input, start text, end text, range, playhead.
  // A new row must be valid up to the field it tests, or an earlier error hides the one it
  // expects.
  const std::vector<Case> cases = {
      {EditorPreviewInputs{.media_tools = std::string("ffmpeg를 찾을 수 없습니다.")},
       "ffmpeg를 찾을 수 없습니다."},
      {EditorPreviewInputs{.media_tools = tools}, "미디어를 선택해주세요."},
      {clip("one", "2"), "시작 시간 오류"},
      {clip(" 1", "2"), "시작 시간 오류"},  // not trimmed
      {clip("1", ""), "끝 시간 오류"},
      {clip("3", "2"), kPlaybackRangeError},
      {clip("0", "10.002"), kPlaybackRangeError},
      {clip("1", "2", std::numeric_limits<double>::quiet_NaN()), "재생 위치가 올바르지 않습니다."},
  };
  for (const Case& c : cases) {
    auto started = start_editor_preview(c.inputs);
    ASSERT_FALSE(started.ok()) << c.error;
    EXPECT_EQ(started.error(), c.error);
  }
}

// Waits until the stand-in decoder has run to its end.
void wait_for_video_decoder(PreviewPlayback& playback) {
  // Polls for up to about 5 s. An exit with status 0 sets video_exit_reported without giving any
  // text, so text at this point means the script failed.
  for (int i = 0; i < 1000 && !playback.video_exit_reported; ++i) {
    EXPECT_FALSE(poll_playback_exit(playback));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(playback.video_exit_reported);
}

// A stand-in decoder that logs its arguments and writes nothing.
std::filesystem::path logging_decoder(const TempDir& dir) {
  // Writes one argument to a line and appends, so a test that starts several decoders has to
  // remove the file in between.
  return write_script(dir / "ffmpeg",
                      "printf '%s\\n' \"$@\" >> \"" + (dir / "args").string() + "\"\nexit 0");
}

TEST(EditorPreview, PlaysFromThePlayheadInsideTheRangeElseFromItsStart) {
  TempDir dir;
  const MediaTools tools{logging_decoder(dir), "/nonexistent/ffprobe"};
  struct Case {
    bool clip;
    double playhead, start;
    std::string ss;
  };
  // With clip conversion the range is 2 to 6: a playhead of 3 is kept, while 1 and 8 fall back to
  // 2. So does 6, because the end itself does not count as inside. Without it the texts are
  // ignored and the range is the whole 10 s, so 9.5 is kept and 10 goes back to 0.
  for (const Case& c : {Case{true, 3.0, 3.0, "3.000000"}, Case{true, 8.0, 2.0, "2.000000"},
                        Case{true, 1.0, 2.0, "2.000000"}, Case{true, 6.0, 2.0, "2.000000"},
                        Case{false, 9.5, 9.5, "9.500000"}, Case{false, 10.0, 0.0, "0.000000"}}) {
    // The script appends, so arguments left by the previous row could satisfy this one.
    std::filesystem::remove(dir / "args");
    auto started = start_editor_preview(EditorPreviewInputs{.media_tools = tools,
                                                            .input = probe_of("/m.mp4", 10),
                                                            .clip_conversion = c.clip,
                                                            .in_text = "2",
                                                            .out_text = "6",
                                                            .playhead = c.playhead});
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(started->start, c.start);
    EXPECT_EQ(playback_position(*started->playback), c.start);  // before the first frame
    wait_for_video_decoder(*started->playback);
    started->playback.reset();
    const std::string args = testing::read_file(dir / "args");
    // The newlines on both sides pin the value to a whole argument directly after -ss.
    EXPECT_NE(args.find("-ss\n" + c.ss + "\n"), std::string::npos) << args;
    EXPECT_NE(args.find("fps=24\n"), std::string::npos);
  }
}

TEST(EditorPreview, ThePreparedProxyIsPlayedWithItsFrameRateClamped) {
  TempDir dir;
  MediaProbe proxy = probe_of("/proxy.mp4", 10);
  // Above the limit; the decoder is expected to get fps=60.
  proxy.fps = 120;
  auto started = start_editor_preview(
      EditorPreviewInputs{.media_tools = MediaTools{logging_decoder(dir), "/nonexistent"},
                          .edit_proxy = proxy,
                          .input = probe_of("/input.mov", 10),
                          .reference_edit_prepared = true,
                          .in_text = "1",
                          .out_text = "4",
                          .playhead = 0});
  ASSERT_TRUE(started.ok()) << started.error();
  // Playhead 0 lies before the range of 1 to 4, so playback starts at 1 and lasts 3 s.
  EXPECT_EQ(started->start, 1.0);
  wait_for_video_decoder(*started->playback);
  started->playback.reset();
  const std::string args = testing::read_file(dir / "args");
  EXPECT_NE(args.find("/proxy.mp4\n"), std::string::npos);
  EXPECT_NE(args.find("fps=60\n"), std::string::npos);
  EXPECT_NE(args.find("-t\n3.000000\n"), std::string::npos);
}

TEST(PlaybackSound, OnlyTheEditorWithSoundInTheMediaOpensTheOutput) {
  TempDir dir;
  const auto decoder = logging_decoder(dir);
  int opened = 0;
  // Counts how often the output is opened, which shows that a silent preview does not even touch
  // the device.
  PlaybackServices services{.open_audio = [&opened]() -> Result<std::unique_ptr<PcmSink>> {
    ++opened;
    return std::unique_ptr<PcmSink>(
        std::make_unique<FakePcmSink>(std::make_shared<FakePcmSink::Record>()));
  }};
  struct Case {
    bool interactive, has_audio;
    int opened;
  };
  // Sound needs both an interactive playback and a sound track; with either one missing the device
  // stays closed and there is no warning.
  for (const Case& c : {Case{false, true, 0}, Case{true, false, 0}, Case{true, true, 1}}) {
    opened = 0;
    auto started = start_playback(decoder, probe_of("/m.mp4", 10, c.has_audio), 320, 180,
                                  c.interactive, 0, 6, 24, services);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(static_cast<bool>((*started)->audio_player), c.opened == 1);
    EXPECT_EQ((*started)->audio_process.has_value(), c.opened == 1);
    EXPECT_FALSE((*started)->audio_warning);
  }
  // A device that cannot be opened leaves a warning and no sound fields.
  services.open_audio = []() -> Result<std::unique_ptr<PcmSink>> {
    return fail(audio_warning("Device or resource busy"));
  };
  auto silent =
      start_playback(decoder, probe_of("/m.mp4", 10, true), 320, 180, true, 0, 6, 24, services);
  ASSERT_TRUE(silent.ok());
  EXPECT_EQ((*silent)->audio_warning, "오디오 재생 불가: Device or resource busy");
  EXPECT_FALSE((*silent)->audio_player);
  EXPECT_FALSE((*silent)->audio_process);
}

// ---- pacing with an injected clock ----

struct FakeClock {
  // Held by shared pointer so that the function handed to the playback sees every later advance.
  std::shared_ptr<SteadyClock::time_point> now =
      std::make_shared<SteadyClock::time_point>(SteadyClock::time_point{} + 1000s);
  PlaybackClock clock() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::duration<double> d) {
    *now += std::chrono::duration_cast<SteadyClock::duration>(d);
  }
};

VideoFrame frame_at(double time) { return VideoFrame{{1, 2, 3, 4}, time}; }

TEST(PlaybackPacing, FirstFrameAtOnceThenOnlyTheNewestDueFrame) {
  FakeClock clock;
  // The test keeps the sending end and plays the decoder itself, so no process or reader thread is
  // involved.
  auto [sender, receiver] = frame_channel::open();
  PreviewPlayback playback;
  playback.frames = std::move(receiver);
  playback.start_time = 1.0;
  playback.end_time = 3.0;
  playback.now = clock.clock();
  auto record = std::make_shared<FakePcmSink::Record>();
  playback.audio_player = std::make_unique<AudioPlayer>(std::make_unique<FakePcmSink>(record));

  EXPECT_FALSE(take_due_frame(playback));
  // The position is already usable before anything was shown, so a caller can draw it at once.
  EXPECT_EQ(playback_position(playback), 1.0);  // the start, not 0, before the first frame
  EXPECT_FALSE(is_playback_finished(playback));
  EXPECT_TRUE(playback.audio_player->is_paused());

  // The first frame comes at once, whatever its time, and starts the sound.
  ASSERT_TRUE(sender.send(frame_at(1.5)));
  // This call ties the clock to start_time, not to the frame's own time: from here the position is
  // 1.0 plus the time elapsed, although the frame says 1.5.
  auto first = take_due_frame(playback);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->time, 1.5);
  EXPECT_FALSE(playback.audio_player->is_paused());

  // A frame that is not due yet waits for a later tick.
  ASSERT_TRUE(sender.send(frame_at(1.05)));
  ASSERT_TRUE(sender.send(frame_at(1.10)));
  clock.advance(0.02s);
  // The position is 1.02, short of 1.05. That frame has already left the channel, so it is kept in
  // pending_frame; otherwise it would be lost.
  EXPECT_FALSE(take_due_frame(playback));
  ASSERT_TRUE(playback.pending_frame);
  EXPECT_EQ(playback.pending_frame->time, 1.05);

  // Three due frames at one tick: only the newest comes out.
  ASSERT_TRUE(sender.send(frame_at(1.15)));
  clock.advance(0.2s);
  // After 0.22 s the position is 1.22, so 1.05, 1.10 and 1.15 are all due. The first two are
  // counted as dropped.
  auto newest = take_due_frame(playback);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->time, 1.15);
  EXPECT_EQ(playback.frames_dropped, 2u);
  EXPECT_NEAR(playback_position(playback), 1.22, 1e-9);

  clock.advance(5s);
  // 5.22 s after the first frame the raw position would be 6.22; it is held at the end of the
  // range.
  EXPECT_EQ(playback_position(playback), 3.0);
  EXPECT_TRUE(is_playback_finished(playback));
}

TEST(PlaybackPacing, ADecoderThatYieldsNothingFinishesWhenTheChannelCloses) {
  auto [sender, receiver] = frame_channel::open();
  PreviewPlayback playback;
  playback.frames = std::move(receiver);
  playback.end_time = 2;
  EXPECT_FALSE(take_due_frame(playback));
  // No frame yet does not mean finished: a slow decoder looks just the same until its channel
  // closes.
  EXPECT_FALSE(is_playback_finished(playback));
  { auto gone = std::move(sender); }
  // The block above destroyed the sender. The playback learns of it only when it polls the channel
  // again, so this call has to come before the checks.
  EXPECT_FALSE(take_due_frame(playback));
  EXPECT_TRUE(playback.frames_closed);
  EXPECT_TRUE(is_playback_finished(playback));
}

TEST(PlaybackReader, ZeroSizedFramesKeepTheTimeGridWithoutReading) {
  auto [sender, receiver] = frame_channel::open();
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);  // never written: a read would hang
  // Starts at 1, at 4 frames a second, up to 2: the times are 1 + n / 4, and 2.0 itself is left
  // out. With a width of 0 a frame has no bytes, so there is nothing to read from the pipe.
  std::thread reader(read_video_frames, std::move(sender), pipe_fds[0], 0, 540, 1.0, 4.0, 2.0);
  std::vector<double> times;
  VideoFrame frame;
  for (;;) {
    const auto polled = receiver.try_receive(frame);
    // Closed comes once the reader has ended and its sender is gone. Frames still queued are
    // delivered first, so no time is missed.
    if (polled == frame_channel::Poll::Closed) break;
    if (polled == frame_channel::Poll::Frame) {
      EXPECT_TRUE(frame.rgba.empty());
      times.push_back(frame.time);
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  reader.join();
  ::close(pipe_fds[1]);
  EXPECT_EQ(times, (std::vector<double>{1.0, 1.25, 1.5, 1.75}));
}

// ---- teardown ----

bool process_reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(PlaybackTeardown, DroppingWithABlockedReaderIsPromptAndLeavesNoDecoder) {
  TempDir dir;
  // Both decoders pour zeros without end: the reader soon blocks on the full
  // channel and the audio thread on its sink.
  const auto endless = write_script(dir / "ffmpeg", "exec cat /dev/zero");
  auto record = std::make_shared<FakePcmSink::Record>();
  // The sink is paced at 48000 frames a second, so its writes block as a device's would and the
  // teardown meets an audio thread that is really waiting.
  PlaybackServices services{.open_audio = [record]() -> Result<std::unique_ptr<PcmSink>> {
    return std::unique_ptr<PcmSink>(std::make_unique<FakePcmSink>(record, 48000.0));
  }};
  auto started = start_playback(endless, probe_of(dir / "in.mp4", 100, true), 64, 36, true, 0, 100,
                                24, services);
  ASSERT_TRUE(started.ok()) << started.error();
  auto& playback = *started;
  ASSERT_FALSE(playback->audio_warning) << *playback->audio_warning;
  // The ids have to be copied now, since reset destroys the objects that hold them.
  const pid_t video = playback->video_process.pid();
  const pid_t audio = playback->audio_process->pid();
  // Showing the first frame also unpauses the sound, which the write count below depends on.
  for (int i = 0; i < 500 && !take_due_frame(*playback); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);  // the channel fills, sound flows

  const auto before = SteadyClock::now();
  playback.reset();
  const auto took = SteadyClock::now() - before;
  // Measured well under 100 ms; the bound leaves room for a loaded machine.
  EXPECT_LT(took, 1s);
  // Signal 0 only asks whether the process exists. A child that was killed but not waited for
  // would still be found, so this proves both steps.
  EXPECT_TRUE(process_reaped(video));
  EXPECT_TRUE(process_reaped(audio));
  const std::lock_guard lock(record->mutex);
  EXPECT_GT(record->writes, 0u);
  // The record outlives the playback, so it can tell that the sink was destroyed with it.
  EXPECT_TRUE(record->destroyed);
}

// The paced fake counts a write that comes after the sound ran out, and
// only against its own device: a new device on the same record starts clean.
TEST(PacedSink, CountsAWriteAfterItsOwnSoundRanOut) {
  auto record = std::make_shared<FakePcmSink::Record>();
  // Half a second each: a write returns 0.1 s before its sound runs out, so
  // the next one is in time with plenty of room.
  const std::vector<float> half_second(2 * 24000, 0.0f);
  const std::atomic<bool> stop{false};
  {
    FakePcmSink first(record, 48000.0);
    ASSERT_TRUE(first.write(half_second.data(), 24000, stop).ok());
    ASSERT_TRUE(first.write(half_second.data(), 24000, stop).ok());
    EXPECT_EQ(record->underruns, 0u);
    // The two writes hold 1.0 s of sound and the second returns at about 0.9 s. After this pause
    // it is about 1.2 s, so the third write comes 0.2 s late.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(first.write(half_second.data(), 24000, stop).ok());
    EXPECT_EQ(record->underruns, 1u);
  }
  FakePcmSink second(record, 48000.0);
  ASSERT_TRUE(second.write(half_second.data(), 24000, stop).ok());
  // The total stays at 1 although the first device had run dry, while the writes add up over both
  // devices: 3 + 1.
  EXPECT_EQ(record->underruns, 1u);
  EXPECT_EQ(record->writes, 4u);
}

// ---- the sound source ----

// A pipe-like byte stream for the source: scripted reads, then the end.
struct ScriptedReads {
  // One answer to a read: some bytes, or a failure with the given errno.
  struct Step {
    std::string bytes;  // returned when `error` is 0
    int error = 0;      // -1 with this errno
  };
  std::vector<Step> steps;
  std::size_t next = 0;
  std::size_t calls = 0;
  ssize_t operator()(void* buffer, std::size_t size) {
    // Counted even at the end, so a test can prove that a finished source no longer reads.
    ++calls;
    // 0 is what read gives at the end of a pipe, which is how a finished decoder looks.
    if (next == steps.size()) return 0;
    Step step = steps[next++];
    if (step.error != 0) {
      errno = step.error;
      return -1;
    }
    // A call uses up its step whatever the buffer size. Bytes that do not fit are not kept for the
    // next call, so a step that must arrive whole has to fit in one read.
    const std::size_t n = std::min(size, step.bytes.size());
    std::memcpy(buffer, step.bytes.data(), n);
    return static_cast<ssize_t>(n);
  }
};

// Raw floats in the machine's byte order, as the source reads them.
std::string float_bytes(std::initializer_list<float> values) {
  std::string out;
  for (float v : values) out.append(reinterpret_cast<const char*>(&v), 4);
  return out;
}

// Ends because a source yields a limited number of samples, however much its reader could still
// give.
std::vector<float> drain_source(PcmSource& source) {
  std::vector<float> out;
  while (auto sample = next_pcm_sample(source)) out.push_back(*sample);
  return out;
}

TEST(PcmSourceTest, DeliversExactlyTheRangesSamples) {
  // Samples count both channels: 0.5 s * 48000 * 2 = 48000.
  EXPECT_EQ(pcm_sample_count(0.5), 48000u);
  EXPECT_EQ(pcm_sample_count(2.0), 192000u);
  EXPECT_EQ(pcm_sample_count(1.0 / 96000), 2u);  // half a frame rounds away from zero
  // A count too large for 64 bits stops at the maximum, because converting such a double would be
  // undefined.
  EXPECT_EQ(pcm_sample_count(1e300), std::numeric_limits<std::uint64_t>::max());

  // A decoder that writes more than the range is cut off.
  auto reads = std::make_shared<ScriptedReads>();
  reads->steps.push_back({std::string(60000 * 4, '\0')});
  PcmSource source([reads](void* b, std::size_t n) { return (*reads)(b, n); }, 0.5,
                   pcm_sample_count(0.5));
  EXPECT_EQ(source.channels(), 2u);
  EXPECT_EQ(source.sample_rate(), 48000u);
  EXPECT_EQ(drain_source(source).size(), 48000u);
}

TEST(PcmSourceTest, ShortDecodersAreFollowedBySilenceAndFailuresEndAtOnce) {
  struct Case {
    const char* name;
    std::vector<ScriptedReads::Step> steps;
    std::vector<float> expected;
  };
  // One whole sample and three bytes of a second, which can never be completed.
  const std::string seven = float_bytes({0.5f}) + std::string("\x01\x02\x03", 3);
  // A decoder that ends early is padded with zeros to the full six samples, and an incomplete last
  // sample becomes silence. A read error ends the source at once with no padding. EINTR is not an
  // error: the read is tried again. A sample split over two reads is put back together.
  const std::vector<Case> cases = {
      {"silent decoder", {}, {0, 0, 0, 0, 0, 0}},
      {"seven bytes", {{seven}}, {0.5f, 0, 0, 0, 0, 0}},
      {"read error", {{float_bytes({0.25f})}, {"", EIO}}, {0.25f}},
      {"interrupted read",
       {{"", EINTR}, {float_bytes({0.25f, -0.25f})}},
       {0.25f, -0.25f, 0, 0, 0, 0}},
      {"split sample",
       {{float_bytes({0.75f}).substr(0, 1)}, {float_bytes({0.75f}).substr(1)}},
       {0.75f, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    auto reads = std::make_shared<ScriptedReads>();
    reads->steps = c.steps;
    // 1/16000 s is 3 frames, so the range holds 6 samples.
    PcmSource source([reads](void* b, std::size_t n) { return (*reads)(b, n); }, 1.0 / 16000, 6);
    EXPECT_EQ(drain_source(source), c.expected) << c.name;
    // Holds after a read error too: the rest of the range is given up rather than left open.
    EXPECT_EQ(source.remaining_samples(), 0u) << c.name;
    // Past the end nothing more is read.
    const std::size_t calls = reads->calls;
    EXPECT_FALSE(next_pcm_sample(source)) << c.name;
    EXPECT_EQ(reads->calls, calls) << c.name;
  }
}

// ---- the player ----

TEST(AudioPlayerTest, PlaysOnlyOnceUnpausedAndDrainsAtTheEnd) {
  auto record = std::make_shared<FakePcmSink::Record>();
  auto reads = std::make_shared<ScriptedReads>();
  // 3000 samples that are not zero, for a range of 0.05 * 96000 = 4800, so the last 1800 have to
  // be silence.
  reads->steps.push_back({std::string(3000 * 4, '\x3f')});
  {
    AudioPlayer player(std::make_unique<FakePcmSink>(record));
    player.append(PcmSource([reads](void* b, std::size_t n) { return (*reads)(b, n); }, 0.05,
                            pcm_sample_count(0.05)));
    // Gives the audio thread time to write, in case it did not respect the pause.
    std::this_thread::sleep_for(50ms);
    {
      // The lock ends with this block. Held any longer, it would keep the sink from recording once
      // play is called.
      const std::lock_guard lock(record->mutex);
      EXPECT_EQ(record->writes, 0u);  // created paused
    }
    player.play();
    for (int i = 0; i < 500 && !player.finished(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(player.finished());
  }
  const std::lock_guard lock(record->mutex);
  ASSERT_EQ(record->samples.size(), 4800u);
  // The last decoded sample and the first padded one, so the border lies exactly where the decoder
  // stopped.
  EXPECT_NE(record->samples[2999], 0.0f);
  EXPECT_EQ(record->samples[3000], 0.0f);
  EXPECT_TRUE(record->drained);
}

TEST(AudioPlayerTest, TheAudioThreadIsJoinedBeforeItsSourceIsFreed) {
  // Shared by the read callback and the Guard, and outlives both, so the test can look at it after
  // the player is gone.
  struct Watch {
    std::atomic<int> in_read{0};
    std::atomic<int> in_read_when_freed{-1};
  };
  struct Guard {
    std::shared_ptr<Watch> watch;
    // Notes how many reads are running at the moment of destruction. A count above 0 would mean
    // the callback was freed while the audio thread was still inside it.
    ~Guard() { watch->in_read_when_freed = watch->in_read.load(); }
  };
  auto watch = std::make_shared<Watch>();
  auto guard = std::make_shared<Guard>(Guard{watch});
  auto record = std::make_shared<FakePcmSink::Record>();
  {
    AudioPlayer player(std::make_unique<FakePcmSink>(record));
    player.append(PcmSource(
        [watch, guard](void* buffer, std::size_t size) -> ssize_t {
          // The counter is raised around the sleep, so the thread spends nearly all its time
          // inside a read and a missing join would very likely be caught.
          ++watch->in_read;
          std::this_thread::sleep_for(2ms);
          std::memset(buffer, 0, std::min<std::size_t>(size, 64));
          --watch->in_read;
          return static_cast<ssize_t>(std::min<std::size_t>(size, 64));
        },
        100, pcm_sample_count(100)));
    // Gives up the test's own reference, so the Guard now lives exactly as long as the callback
    // held by the source.
    guard.reset();
    player.play();
    // The source holds 100 s, so the thread is still in the middle of it when stop is called.
    std::this_thread::sleep_for(30ms);
    player.stop();
  }
  EXPECT_EQ(watch->in_read_when_freed.load(), 0);
}

}  // namespace
}  // namespace vlmr
