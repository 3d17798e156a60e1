// The hover preview with the real 320 × 180 decoder, driven with chosen
// clock readings.
#include "app/hover_preview.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "app_test_support.h"
#include "library_test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::make_clip;
using testing::TempDir;

// Decoders are counted as live ffmpeg processes, so a test notices one that outlives its preview
// even when the state already looks empty.
std::vector<std::string> ffmpeg_children() { return testing::live_children("ffmpeg"); }

const MediaTools kTools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};

// Ticks with the real clock until `done` holds or a generous time passes.
bool tick_until(HoverPreview& hover, const MediaTools& tools,
                const std::optional<MediaProbe>& facts, const std::function<bool()>& done) {
  // The condition is tested after a tick, so at least one tick runs even if it already holds.
  // After 60 s without success the result is false and the caller's assertion ends the test.
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    tick_hover_preview(hover, tools, facts, true, Clock::now());
    if (done()) return true;
    std::this_thread::sleep_for(40ms);
  }
  return false;
}

TEST(HoverPreview, WaitsThenRunsOneSilentSmallDecoderUntilLeft) {
  TempDir dir;
  const fs::path clip = make_clip(dir.path() / "long.mp4", 8);
  const MediaProbe facts = testing::video_facts(clip, 8);
  HoverPreview hover;
  const auto t0 = Clock::now();
  set_hovered_media(hover, clip.string(), t0);

  // Ticks take the clock reading as an argument, so the wait is tested without sleeping: at 200 ms
  // nothing may run yet, and at 300 ms the decoder must have started.
  tick_hover_preview(hover, kTools, facts, true, t0 + 200ms);
  EXPECT_FALSE(hover.playback);
  EXPECT_TRUE(ffmpeg_children().empty());

  tick_hover_preview(hover, kTools, facts, true, t0 + 300ms);
  ASSERT_TRUE(hover.playback);
  EXPECT_DOUBLE_EQ(hover.playback->end_time, 6.0);
  const auto running = ffmpeg_children();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_NE(running[0].find(" -an "), std::string::npos) << running[0];
  EXPECT_NE(running[0].find("scale=320:180"), std::string::npos) << running[0];

  ASSERT_TRUE(tick_until(hover, kTools, facts, [&] { return hover.frame.has_value(); }));
  EXPECT_EQ(hover.frame->width, 320u);
  EXPECT_EQ(hover.frame->height, 180u);
  ASSERT_TRUE(hover.frame->rgba);
  EXPECT_EQ(hover.frame->rgba->size(), 320u * 180 * 4);

  // The same path again changes nothing; no path ends the decoder at once.
  const PreviewPlayback* playing = hover.playback.get();
  set_hovered_media(hover, clip.string(), Clock::now());
  EXPECT_EQ(hover.playback.get(), playing);
  set_hovered_media(hover, std::nullopt, Clock::now());
  EXPECT_FALSE(hover.playback);
  EXPECT_FALSE(hover.frame);
  // No tick lies between the call and this check, so the decoder must be gone by the time
  // set_hovered_media returns.
  EXPECT_TRUE(ffmpeg_children().empty());
}

TEST(HoverPreview, AShortItemLoopsFromItsStart) {
  TempDir dir;
  const fs::path clip = make_clip(dir.path() / "short.mp4", 1);
  const MediaProbe facts = testing::video_facts(clip, 1);
  HoverPreview hover;
  // The hover is dated one second back, past the 300 ms at which the first test sees a start, so
  // the first tick may launch the decoder.
  set_hovered_media(hover, clip.string(), Clock::now() - 1s);
  ASSERT_TRUE(tick_until(hover, kTools, facts, [&] { return hover.frame.has_value(); }));
  // Once it has played to its end, the position starts again from zero.
  double position = 0;
  bool restarted = false;
  ASSERT_TRUE(tick_until(hover, kTools, facts, [&] {
    // A tick without playback is skipped. The flag stays set once a position falls, say from 0.9
    // to 0.1, and a shown frame is then also required, so a second run that decodes nothing does
    // not pass.
    if (!hover.playback) return false;
    const double now_at = playback_position(*hover.playback);
    restarted |= now_at < position;
    position = now_at;
    return restarted && hover.playback->frames_shown > 0;
  }));
  EXPECT_FALSE(hover.done);
  EXPECT_DOUBLE_EQ(hover.playback->start_time, 0.0);
  EXPECT_LE(ffmpeg_children().size(), 1u);
}

TEST(HoverPreview, StillsSoundAndUnknownFactsNeverPlay) {
  TempDir dir;
  // None of these files is created: the facts decide. A still is refused with length 0 and with
  // length 5, sound despite its 3 s, and the video because its length is 0.
  const std::pair<const char*, double> items[] = {
      {"still.png", 0}, {"still.png", 5}, {"sound.wav", 3}, {"clip.mp4", 0}};
  for (const auto& [name, duration] : items) {
    HoverPreview hover;
    set_hovered_media(hover, (dir.path() / name).string(), Clock::now() - 1s);
    tick_hover_preview(hover, kTools, testing::video_facts(dir.path() / name, duration), true,
                       Clock::now());
    EXPECT_TRUE(hover.done) << name;
    EXPECT_FALSE(hover.playback) << name;
  }
  HoverPreview unknown;
  set_hovered_media(unknown, "/x.mp4", Clock::now() - 1s);
  tick_hover_preview(unknown, kTools, std::nullopt, true, Clock::now());
  EXPECT_TRUE(unknown.done);
  EXPECT_TRUE(ffmpeg_children().empty());
}

TEST(HoverPreview, ADecoderThatEndsWithoutAFrameIsNotRestarted) {
  TempDir dir;
  // A decoder that succeeds without writing a single frame, and counts its
  // starts.
  const fs::path starts = dir.path() / "starts";
  const fs::path fake = dir.path() / "ffmpeg";
  {
    // The inner block closes the stream before the script is started; Linux refuses to execute a
    // file that is still open for writing, and the text might not be flushed.
    std::ofstream script(fake);
    script << "#!/bin/sh\necho start >> '" << starts.string() << "'\nexit 0\n";
  }
  ::chmod(fake.c_str(), 0755);
  const MediaTools tools{fake, "/usr/bin/ffprobe"};
  // The facts describe a playable 2 s video, so it is the decoder's empty result that settles the
  // item, not its kind or length.
  const MediaProbe facts = testing::video_facts(dir.path() / "clip.mp4", 2);
  HoverPreview hover;
  set_hovered_media(hover, facts.path.string(), Clock::now() - 1s);
  ASSERT_TRUE(tick_until(hover, tools, facts, [&] { return hover.done; }));
  // Another second of ticks starts nothing more.
  for (int i = 0; i < 25; ++i) {
    tick_hover_preview(hover, tools, facts, true, Clock::now());
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_FALSE(hover.playback);
  std::ifstream lines(starts);
  int count = 0;
  for (std::string line; std::getline(lines, line);) ++count;
  EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace vlmr
