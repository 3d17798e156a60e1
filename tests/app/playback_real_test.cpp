// Playback with the real ffmpeg and the real ALSA library, the sound going
// to a file through a private HOME whose .asoundrc maps "default" to the
// file plugin over "null".

#include <alsa/asoundlib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "app/workspace_views/playback.h"
#include "media/media_fixtures.h"
#include "mediain/media_probe.h"
#include "test_support.h"
#include "toolrun/process.h"

namespace vlmr {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using SteadyClock = std::chrono::steady_clock;

const MediaTools kTools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};

// Makes a real clip and probes it for each test, so the tests start playback from the same kind of
// data as the application. A test must call use_alsa_default before start_playback, because the
// device is opened there.
class RealPlayback : public ::testing::Test {
 protected:
  void SetUp() override {
    // 2 s at 24 fps, 4:3, with a 440 Hz tone.
    ASSERT_TRUE(testing::make_clip_with_sound(dir_ / "clip.mp4", 2));
    auto probe = probe_media(kTools, dir_ / "clip.mp4", CancelFlag{});
    ASSERT_TRUE(probe.ok()) << probe.error();
    probe_ = *probe;
    ASSERT_TRUE(probe_.has_audio);
  }

  // A private HOME whose "default" device is `pcm` (ALSA configuration text).
  void use_alsa_default(const std::string& pcm) {
    testing::write_file(home_.path() / ".asoundrc", "pcm.!default " + pcm + "\n");
    // ALSA reads its configuration once a process; this HOME's is new.
    ::snd_config_update_free_global();
  }

  // Lies inside the private HOME, so every test captures into a file of its own.
  std::string captured_file() const { return (home_.path() / "captured.raw").string(); }

  TempDir dir_;
  TempDir home_;
  // Declared after home_ because it reads its path. Members are destroyed in reverse, so the
  // variable is restored before the directory goes.
  ScopedEnv home_env_{"HOME", home_.path().string()};
  // A value inherited from the environment could lead ALSA to another configuration than the
  // .asoundrc written here.
  ScopedEnv alsa_env_{"ALSA_CONFIG_PATH", std::nullopt};
  MediaProbe probe_;
};

// Looks at every 27th row, 20 in all, and ignores alpha. The frame must be 960 by 540 RGBA, as the
// row offset is fixed to that width.
bool black_column(const VideoFrame& frame, int x) {
  for (int y = 0; y < 540; y += 27) {
    const std::size_t at = (static_cast<std::size_t>(y) * 960 + x) * 4;
    if (frame.rgba[at] != 0 || frame.rgba[at + 1] != 0 || frame.rgba[at + 2] != 0) return false;
  }
  return true;
}

TEST_F(RealPlayback, FramesOnTheTimeGridAndEverySampleOnTheDevice) {
  use_alsa_default("{ type file; slave.pcm \"null\"; file \"" + captured_file() +
                   "\"; format \"raw\" }");
  // A clock that moves one frame per received frame, so every frame is due
  // exactly once whatever the machine's load.
  auto now = std::make_shared<SteadyClock::time_point>(SteadyClock::time_point{} + 100s);
  // The lambda shares ownership of the time point, so the test can move the clock while playback
  // reads it.
  PlaybackServices services{.now = [now] { return *now; }};
  auto started = start_playback(kTools.ffmpeg, probe_, 960, 540, true, 0, 2, 24, services);
  ASSERT_TRUE(started.ok()) << started.error();
  auto& playback = *started;
  ASSERT_FALSE(playback->audio_warning) << *playback->audio_warning;
  ASSERT_TRUE(playback->audio_player);

  std::vector<double> times;
  // The deadline runs on the real clock. The injected one stands still when no frame arrives and
  // could never end the loop.
  const auto deadline = SteadyClock::now() + 60s;
  while (!is_playback_finished(*playback) && SteadyClock::now() < deadline) {
    if (auto frame = take_due_frame(*playback)) {
      // 960 * 540 * 4 bytes.
      ASSERT_EQ(frame->rgba.size(), 2073600u);
      if (times.empty()) {
        // 4:3 in 16:9: 120 black columns on either side of a 720 wide picture.
        EXPECT_TRUE(black_column(*frame, 5));
        EXPECT_TRUE(black_column(*frame, 954));
        EXPECT_FALSE(black_column(*frame, 480));
      }
      // The step that follows is 41667 µs, just over 1/24 s (41666.67), so the next frame is
      // already due at the next call. A step rounded down would leave it pending while the clock
      // stood still.
      times.push_back(frame->time);
      *now += std::chrono::microseconds(41667);
    } else {
      std::this_thread::sleep_for(2ms);
    }
    // A decoder that ends normally yields no text, so any text here is a failure.
    if (auto exit = poll_playback_exit(*playback)) ADD_FAILURE() << *exit;
  }
  // 2 s at 24 fps is 48 frames; one fewer is tolerated.
  ASSERT_GE(times.size(), 47u);
  EXPECT_LE(times.size(), 48u);
  for (std::size_t n = 0; n < times.size(); ++n) EXPECT_DOUBLE_EQ(times[n], n / 24.0);

  // The sound does not follow the injected clock, so it gets up to 30 s of real time to drain.
  for (int i = 0; i < 3000 && !playback->audio_player->finished(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(playback->audio_player->finished());
  // Destroying the playback closes the device, so the capture is complete before it is read.
  playback.reset();
  const std::string sound = testing::read_file(captured_file());
  // Two seconds of 48000 frames, two channels each, four bytes a sample: 768000 bytes, with
  // nothing lost or added.
  ASSERT_EQ(sound.size(), 2u * 96000u * 4u);
  float loudest = 0;
  for (std::size_t i = 0; i < sound.size(); i += 4) {
    float sample;
    // Copied out because a byte string promises no float alignment.
    std::memcpy(&sample, sound.data() + i, 4);
    loudest = std::max(loudest, std::abs(sample));
  }
  EXPECT_GT(loudest, 0.05f);  // the tone, not silence
}

TEST_F(RealPlayback, FinishesOnTheMonotonicClockAfterTheRange) {
  use_alsa_default("{ type file; slave.pcm \"null\"; file \"" + captured_file() +
                   "\"; format \"raw\" }");
  auto started = start_playback(kTools.ffmpeg, probe_, 960, 540, true, 0, 2, 24);
  ASSERT_TRUE(started.ok()) << started.error();
  auto& playback = *started;
  std::optional<SteadyClock::time_point> first;
  std::size_t shown = 0;
  const auto deadline = SteadyClock::now() + 60s;
  while (!is_playback_finished(*playback) && SteadyClock::now() < deadline) {
    if (take_due_frame(*playback)) {
      if (!first) first = SteadyClock::now();
      ++shown;
    }
    // About one display tick. Frames that fall due during a longer pause are dropped, so the test
    // asks only for more than 10 of them.
    std::this_thread::sleep_for(16ms);
  }
  ASSERT_TRUE(first);
  const double took = std::chrono::duration<double>(SteadyClock::now() - *first).count();
  // A little under 2 s, because `first` is read only after take_due_frame has already started the
  // playback clock.
  EXPECT_GE(took, 1.95);
  EXPECT_LT(took, 10.0);
  EXPECT_GT(shown, 10u);
  // Exact equality holds because the position is clamped to the end of the range.
  EXPECT_EQ(playback_position(*playback), 2.0);
}

TEST_F(RealPlayback, WithoutAUsableDeviceThePicturePlaysSilently) {
  // A hardware card that is not expected to exist, so opening the device fails.
  use_alsa_default("{ type hw; card 97 }");
  auto started = start_playback(kTools.ffmpeg, probe_, 960, 540, true, 0, 2, 24);
  ASSERT_TRUE(started.ok()) << started.error();
  auto& playback = *started;
  ASSERT_TRUE(playback->audio_warning);
  // Only the prefix is compared, since the rest is the reason the device gave.
  EXPECT_EQ(playback->audio_warning->rfind("오디오 재생 불가: ", 0), 0u)
      << *playback->audio_warning;
  // No audio decoder is started either, as nobody would read its output.
  EXPECT_FALSE(playback->audio_player);
  EXPECT_FALSE(playback->audio_process);
  std::optional<VideoFrame> frame;
  for (int i = 0; i < 3000 && !frame; ++i) {
    frame = take_due_frame(*playback);
    if (!frame) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->rgba.size(), 2073600u);
}

TEST_F(RealPlayback, AMissingFileIsReportedOnce) {
  use_alsa_default("{ type file; slave.pcm \"null\"; file \"" + captured_file() +
                   "\"; format \"raw\" }");
  // The copy keeps the duration and has_audio, so the range check passes and both decoders start.
  // The missing file shows only when they exit, which is why the start itself succeeds.
  MediaProbe missing = probe_;
  missing.path = dir_ / "gone.mp4";
  auto started = start_playback(kTools.ffmpeg, missing, 960, 540, true, 0, 2, 24);
  ASSERT_TRUE(started.ok()) << started.error();
  auto& playback = *started;
  std::vector<std::string> reports;
  const auto deadline = SteadyClock::now() + 30s;
  // The frame reader may see its channel close a little after both exits
  // are reported, more so on a busy machine.
  while (SteadyClock::now() < deadline &&
         !(playback->video_exit_reported && playback->audio_exit_reported &&
           playback->frames_closed)) {
    if (auto text = poll_playback_exit(*playback)) reports.push_back(*text);
    // Called for its side effect: this is where a closed channel is noticed and frames_closed gets
    // set.
    take_due_frame(*playback);
    std::this_thread::sleep_for(10ms);
  }
  // Further polls after both exits would bring out a repeated report.
  for (int i = 0; i < 20; ++i)
    if (auto text = poll_playback_exit(*playback)) reports.push_back(*text);
  // Each decoder once, in whichever order they ended.
  EXPECT_THAT(reports, ::testing::UnorderedElementsAre("영상 재생 실패: exit status: 1",
                                                       "오디오 디코딩 실패: exit status: 1"));
  EXPECT_TRUE(playback->frames_closed);
  EXPECT_TRUE(is_playback_finished(*playback));
}

}  // namespace
}  // namespace vlmr
