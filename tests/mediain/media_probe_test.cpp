/*
 * Checks what probing reports about a media file: its length, rate, size, sound, resolved path,
 * and whether it is a still or seekable. Most tests run the real ffprobe on stored samples or on
 * files made on the spot by ffmpeg, while a table feeds ready-made JSON to the parser without
 * starting a tool. Others cover refusals and their exact texts, the time allowed for counting
 * frames, and the memo that saves repeated probes. Fake probes stand in where the test needs bad
 * output or has to count runs.
 */
#include "mediain/media_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "picture_extras.h"
#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using ::testing::DoubleNear;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::test_media;

// Filled by position, ffmpeg first and ffprobe second, as are the other MediaTools values below.
const MediaTools kTools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};

TEST(ProbeMedia, VideoWithSound) {
  auto probe = probe_media(kTools, test_media("clip_av.mp4"), CancelFlag{});
  ASSERT_TRUE(probe.ok()) << probe.error();
  EXPECT_EQ(probe->path, fs::canonical(test_media("clip_av.mp4")));
  EXPECT_EQ(probe->codec_name, "h264");
  // The length has a tenth of a second to spare, while the rate must match exactly.
  EXPECT_THAT(probe->duration, DoubleNear(2.0, 0.1));
  EXPECT_DOUBLE_EQ(probe->fps, 25.0);
  EXPECT_EQ(probe->width, 320u);
  EXPECT_EQ(probe->height, 240u);
  EXPECT_TRUE(probe->has_audio);
}

TEST(ProbeMedia, StillImageGetsOneSecond) {
  auto probe = probe_media(kTools, test_media("still.png"), CancelFlag{});
  ASSERT_TRUE(probe.ok()) << probe.error();
  EXPECT_EQ(probe->codec_name, "png");
  // One picture has no length of its own, so the probe gives it a fixed second.
  EXPECT_DOUBLE_EQ(probe->duration, 1.0);
  EXPECT_EQ(probe->width, 64u);
  EXPECT_FALSE(probe->has_audio);
}

TEST(ProbeMedia, ReportsItsFailures) {
  testing::TempDir dir;
  auto audio = probe_media(kTools, test_media("audio_only.m4a"), CancelFlag{});
  ASSERT_FALSE(audio.ok());
  EXPECT_EQ(audio.error(), "영상 스트림이 없습니다.");

  auto text = probe_media(kTools, test_media("not_media.txt"), CancelFlag{});
  ASSERT_FALSE(text.ok());
  EXPECT_THAT(text.error(), StartsWith("도구 실행 실패 (exit status: 1): "));

  // A directory gets the same answer as a path that does not exist.
  for (const fs::path& p : {dir.path(), dir / "missing.mp4"}) {
    auto missing = probe_media(kTools, p, CancelFlag{});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "입력 파일을 찾을 수 없습니다.");
  }

  // A tool that cannot be started gives the system's own error, unlike one that ran and failed,
  // whose exit status is in the text above.
  auto no_probe = probe_media({"ffmpeg", "/nonexistent/ffprobe"}, test_media("clip_av.mp4"), {});
  ASSERT_FALSE(no_probe.ok());
  EXPECT_EQ(no_probe.error(), "No such file or directory (os error 2)");

  // ffprobe that prints something other than JSON.
  testing::ScopedEnv mode("VLMR_FAKE_MODE", "notjson");
  // The fake takes ffprobe's place, and its mode reaches it through the environment because the
  // probe chooses the arguments.
  auto garbage = probe_media({"ffmpeg", fs::path(VLMR_TEST_FAKES) / "misbehave"},
                             test_media("clip_av.mp4"), {});
  ASSERT_FALSE(garbage.ok());
  // The parser's message carries a position; the column is left open so that the fake's exact
  // output does not matter.
  EXPECT_THAT(garbage.error(), HasSubstr(" at line 1 column "));
}

TEST(ProbeMedia, LinkIsReportedUnderItsTarget) {
  testing::TempDir dir;
  fs::create_symlink(test_media("clip_av.mp4"), dir / "link.mp4");
  auto probe = probe_media(kTools, dir / "link.mp4", CancelFlag{});
  ASSERT_TRUE(probe.ok()) << probe.error();
  EXPECT_EQ(probe->path, fs::canonical(test_media("clip_av.mp4")));
}

TEST(ParseMediaProbe, ReportsAsFfprobeWritesThem) {
  struct Case {
    const char* name;
    const char* path;
    const char* report;
    // The "broken JSON" row also has nullptr here, though it must fail; the loop picks it out by
    // name.
    const char* error;  // nullptr: success
    double duration;
    double fps;
    bool audio;
  };
  // The format's length wins over the stream's, 4.5 over 9, and when it is present but unreadable
  // the stream's 3 is not used in its place. A rate needs both parts of its fraction: "0/0" and a
  // bare "25" fall back to 24, while "30000/1001" gives about 29.97. The reader's name, not the
  // file's, makes a still: image2 turns a reported 0.04 seconds into 1, but apng under a .png path
  // without a length is an error. The mpegvideo length is refused because it is an estimate.
  const Case cases[] = {
      {"format duration wins", "/a.mp4",
       R"({"streams":[{"codec_type":"video","duration":"9","avg_frame_rate":"25/1"}],
           "format":{"duration":"4.5"}})",
       nullptr, 4.5, 25.0, false},
      {"stream duration without format", "/a.mp4",
       R"({"streams":[{"codec_type":"video","duration":"3","avg_frame_rate":"30000/1001"}]})",
       nullptr, 3.0, 30000.0 / 1001.0, false},
      {"invalid format duration is not replaced", "/a.mp4",
       R"({"streams":[{"codec_type":"video","duration":"3"}],"format":{"duration":"N/A"}})",
       "영상 길이를 확인할 수 없습니다.", 0, 0, false},
      {"still image without duration", "/a.mp4",
       R"({"streams":[{"codec_type":"video","avg_frame_rate":"0/0"}],
           "format":{"format_name":"png_pipe"}})",
       nullptr, 1.0, 24.0, false},
      {"a still's reported length gives way to the still's", "/a.jpg",
       R"({"streams":[{"codec_type":"video","duration":"0.040000","avg_frame_rate":"25/1"}],
           "format":{"format_name":"image2","duration":"0.040000"}})",
       nullptr, 1.0, 25.0, false},
      {"a still's name alone makes no still", "/a.png",
       R"({"streams":[{"codec_type":"video","avg_frame_rate":"10/1"}],
           "format":{"format_name":"apng"}})",
       "영상 길이를 확인할 수 없습니다.", 0, 0, false},
      {"a bare stream's estimated length is never taken", "/a.mpg",
       R"({"streams":[{"codec_type":"video","duration":"0.0275","avg_frame_rate":"25/1"}],
           "format":{"format_name":"mpegvideo","duration":"0.0275"}})",
       "영상 길이를 확인할 수 없습니다.", 0, 0, false},
      {"bare rate keeps 24", "/a.mp4",
       R"({"streams":[{"codec_type":"video","duration":"2","avg_frame_rate":"25"}]})", nullptr, 2.0,
       24.0, false},
      {"first video stream, audio anywhere", "/a.mp4",
       R"({"streams":[{"codec_type":"audio"},{"codec_type":"video","duration":"2",
           "avg_frame_rate":"50/1"},{"codec_type":"video","avg_frame_rate":"10/1"}]})",
       nullptr, 2.0, 50.0, true},
      {"audio only", "/a.mp4", R"({"streams":[{"codec_type":"audio","duration":"2"}]})",
       "영상 스트림이 없습니다.", 0, 0, false},
      {"no streams key", "/a.mp4", R"({"format":{}})", "missing field `streams`", 0, 0, false},
      {"broken JSON", "/a.mp4", "{\n  \"streams\": [\n    oops", nullptr, 0, 0, false},
  };
  for (const Case& c : cases) {
    auto probe = parse_media_probe(c.report, c.path);
    // Handled before the general checks because just a part of its message is compared, not the
    // whole text.
    if (std::string(c.name) == "broken JSON") {
      ASSERT_FALSE(probe.ok());
      // The third line is four spaces and then "oops", so the first bad character is in column 5.
      EXPECT_THAT(probe.error(), HasSubstr(" at line 3 column 5")) << probe.error();
      continue;
    }
    if (c.error) {
      ASSERT_FALSE(probe.ok()) << c.name;
      EXPECT_EQ(probe.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(probe.ok()) << c.name << ": " << probe.error();
    EXPECT_DOUBLE_EQ(probe->duration, c.duration) << c.name;
    EXPECT_DOUBLE_EQ(probe->fps, c.fps) << c.name;
    EXPECT_EQ(probe->has_audio, c.audio) << c.name;
  }
}

// What a file is comes from its content: an animated PNG named .png is an
// animation of its counted frames, a PNG under a movie's name a still, and
// a bare stream's length is its counted frames whatever its encoder's rate
// control made of the bit-rate estimate.
TEST(ProbeMedia, StillsAndBareStreamsAreToldByTheirContent) {
  testing::TempDir dir;
  // A failed assertion leaves this lambda but not the test, so the probes below would still run
  // and fail in their turn. The quotes keep the path as one word for the shell.
  const auto make = [&](const std::string& args, const fs::path& file) {
    const std::string command =
        "ffmpeg -hide_banner -v error -nostdin -y -f lavfi -i " + args + " '" + file.native() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  };
  // Ten seconds at 25 frames a second are 250 frames, which the two bare streams must yield when
  // counted.
  const std::string src = "testsrc2=size=320x240:rate=25:duration=10";
  // Thirty frames at 10 a second give 3 seconds. Zero plays means looping without end, yet the
  // length is that of a single pass.
  make("testsrc2=size=64x48:rate=10:duration=3 -plays 0 -f apng", dir / "anim.png");
  // Forcing image2 writes a lone PNG although the name says movie.
  make("testsrc2=size=64x48:rate=1 -frames:v 1 -f image2 -c:v png", dir / "picture.mp4");
  make(src + " -c:v mpeg1video -f mpeg1video", dir / "es1.mpg");
  make(src + " -c:v mpeg2video -f mpeg2video", dir / "es2.m2v");
  struct Case {
    const char* name;
    double duration;
    bool still;
    bool seekable;
  };
  // Of these four, the still alone is seekable; the animation and the bare streams, whose lengths
  // come from counting, are not.
  const Case cases[] = {
      {"anim.png", 3.0, false, false},
      {"picture.mp4", 1.0, true, true},
      {"es1.mpg", 10.0, false, false},
      {"es2.m2v", 10.0, false, false},
  };
  for (const Case& c : cases) {
    auto probe = probe_media(kTools, dir / c.name, CancelFlag{});
    ASSERT_TRUE(probe.ok()) << c.name << ": " << probe.error();
    // The tolerance covers rounding and nothing more: a counted 250 / 25 passes, while a length
    // estimated from the bit rate would miss.
    EXPECT_THAT(probe->duration, DoubleNear(c.duration, 1e-9)) << c.name;
    EXPECT_EQ(probe->still, c.still) << c.name;
    EXPECT_EQ(probe->seekable, c.seekable) << c.name;
  }
}

// One picture lasts as long whatever reader its format has: image2 reports
// one frame's length for a JPEG or TGA, the image pipes none.
TEST(ProbeMedia, EveryStillLastsAsLong) {
  testing::TempDir dir;
  for (const char* ext : {"png", "jpg", "tga", "bmp", "tif", "dpx", "exr", "webp"}) {
    const fs::path still = dir / (std::string("picture.") + ext);
    const std::string command =
        "ffmpeg -hide_banner -v error -nostdin -y -f lavfi -i testsrc2=size=64x48 -frames:v 1 '" +
        still.native() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    auto probe = probe_media(kTools, still, CancelFlag{});
    ASSERT_TRUE(probe.ok()) << ext << ": " << probe.error();
    EXPECT_TRUE(probe->still) << ext;
    EXPECT_DOUBLE_EQ(probe->duration, 1.0) << ext;
    // picture_length must agree with the probe's own duration for a still, so that callers of
    // either see the same second.
    EXPECT_DOUBLE_EQ(picture_length(*probe), 1.0) << ext;
    EXPECT_EQ(probe->width, 64u) << ext;
  }
}

// A still cut to half its bytes (a render killed while writing) is refused
// by its probe, naming it, before any job could loop it: whether its
// decoder makes no picture of it or makes one with an error.
TEST(ProbeMedia, AStillThatDoesNotDecodeIsRefusedNamingIt) {
  testing::TempDir dir;
  // Cut TIFF and WebP files take the refusal meant for a picture without a size, which carries the
  // name given here; the other formats take the general one.
  const struct {
    const char* ext;
    const char* size_text;  // the refusal of a picture without a size, else nullptr
  } cases[] = {{"png", nullptr}, {"jpg", nullptr}, {"tga", nullptr}, {"bmp", nullptr},
               {"dpx", nullptr}, {"exr", nullptr}, {"tif", "tiff"},  {"webp", "webp"}};
  for (const auto& c : cases) {
    const fs::path whole = dir / (std::string("whole.") + c.ext);
    const std::string command =
        "ffmpeg -hide_banner -v error -nostdin -y -f lavfi -i testsrc2=size=320x240 -frames:v 1 '" +
        whole.native() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string bytes = testing::read_file(whole);
    const fs::path half = dir / (std::string("half.") + c.ext);
    // Half the bytes keep the start of the file, so the format is still recognisable and it is the
    // picture that fails.
    testing::write_file(half, bytes.substr(0, bytes.size() / 2));
    auto probe = probe_media(kTools, half, CancelFlag{});
    ASSERT_FALSE(probe.ok()) << c.ext;
    EXPECT_EQ(probe.error(), c.size_text ? unreadable_picture_text(c.size_text, half)
                                         : "이미지를 읽을 수 없습니다: " + half.string())
        << c.ext;
    // The uncut file must pass, which shows that the refusal above comes from the cut and not from
    // the format.
    EXPECT_TRUE(probe_media(kTools, whole, CancelFlag{}).ok()) << c.ext;
  }
  // Of its full size, an EXR whose second half is zeros or whose block is
  // scrambled inside its compressed data is refused too; whole pictures
  // with what their writers add pass.
  const fs::path exr = dir / "blocks.exr";
  const std::string command =
      "ffmpeg -hide_banner -v error -nostdin -y -f lavfi -i testsrc2=size=320x240 -frames:v 1 "
      "-compression zip16 '" +
      exr.native() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  for (const auto spoil : {testing::zero_second_half, testing::scramble_a_block}) {
    // Each way of spoiling changes the bytes in place, so the whole picture is read afresh for
    // each one; otherwise the second would work on data already damaged by the first.
    std::string bytes = testing::read_file(exr);
    spoil(bytes);
    const fs::path spoiled = dir / "spoiled.exr";
    testing::write_file(spoiled, bytes);
    auto probe = probe_media(kTools, spoiled, CancelFlag{});
    ASSERT_FALSE(probe.ok());
    EXPECT_EQ(probe.error(), "이미지를 읽을 수 없습니다: " + spoiled.string());
  }
  // The opposite risk: a check strict enough to catch damage must not refuse sound pictures for
  // the extra data stored with them.
  for (const std::string& kind : testing::kPicturesWithExtras) {
    const fs::path first = testing::make_frames_with_extras(dir / kind, kind);
    auto probe = probe_media(kTools, first, CancelFlag{});
    ASSERT_TRUE(probe.ok()) << kind << ": " << probe.error();
    EXPECT_TRUE(probe->still) << kind;
  }
}

// The count reads the whole stream: a long capture gets the time to be read.
TEST(ProbeMedia, CountingABareStreamTakesTimeByItsSize) {
  // These values fit a base of 60 seconds plus one second for each 20 million bytes: 1,000,000,000
  // bytes add 50 and give 110, and 30,000,000,000 add 1500 and give 1560. The last size does not
  // fit 32 bits, so the parameter must be wider.
  EXPECT_EQ(frame_count_time_limit(0), std::chrono::seconds(60));
  EXPECT_EQ(frame_count_time_limit(1'000'000'000), std::chrono::seconds(110));
  EXPECT_EQ(frame_count_time_limit(30'000'000'000), std::chrono::seconds(1560));
}

// A still whose path holds "%04d" or "%d" is read as the one file it names,
// not as a frame pattern that leads to the numbered file beside it.
TEST(ProbeMedia, AStillsPathIsNeverAFramePattern) {
  testing::TempDir dir;
  const auto make = [&](const fs::path& file, std::string_view size) {
    // The error is dropped because a directory that could not be made shows up in the ffmpeg
    // command below.
    std::error_code ignored;
    fs::create_directories(file.parent_path(), ignored);
    // With -update 1 the image writer takes the name literally; without it "%04d" would be filled
    // in and the file would land under a numbered name.
    const std::string command =
        "ffmpeg -hide_banner -v error -nostdin -y -f lavfi -i color=c=red:size=" +
        std::string(size) + " -frames:v 1 -update 1 '" + file.native() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  };
  // Each name with a pattern has a neighbour that the pattern would match, and the neighbour is
  // always 400 wide. The width therefore tells which file was opened: 200 for render_%04d.png read
  // literally, 400 if it had led to render_0001.png. The third pair puts the pattern in a
  // directory's name.
  make(dir / "render_%04d.png", "200x100");
  make(dir / "render_0001.png", "400x300");
  make(dir / "take%d.0001.png", "100x50");
  make(dir / "take1.0001.png", "400x300");
  make(dir / "d%d" / "x.png", "80x60");
  make(dir / "d1" / "x.png", "400x300");
  const std::pair<fs::path, std::uint32_t> cases[] = {
      {dir / "render_%04d.png", 200},
      {dir / "render_0001.png", 400},
      {dir / "take%d.0001.png", 100},
      {dir / "d%d" / "x.png", 80},
  };
  for (const auto& [still, width] : cases) {
    auto probe = probe_media(kTools, still, CancelFlag{});
    ASSERT_TRUE(probe.ok()) << still << ": " << probe.error();
    EXPECT_EQ(probe->width, width) << still;
    EXPECT_EQ(probe->path, still);
  }
}

TEST(MediaProbeMemo, ProbesAgainOnlyForAChangedInputOrTool) {
  testing::TempDir dir;
  const fs::path calls = dir / "calls";
  testing::write_file(dir / "report.json",
                      R"({"streams":[{"codec_type":"video","codec_name":"h264",)"
                      R"("avg_frame_rate":"25/1","width":64,"height":48}],)"
                      R"("format":{"duration":"2.0"}})");
  // The script logs its run before it answers, so a run that fails is counted as well.
  const auto logging_probe = [&](const fs::path& path, const std::string& answer) {
    return testing::write_script(path, "echo x >> '" + calls.string() + "'\n" + answer);
  };
  // The ffmpeg path is left empty, since these probes need ffprobe alone.
  const MediaTools tools{
      {}, logging_probe(dir / "ffprobe", "cat '" + (dir / "report.json").string() + "'")};
  // Each run appends "x" and a line end, two bytes, so half the log's size is the number of runs.
  const auto runs = [&] { return testing::read_file(calls).size() / 2; };
  const fs::path input = dir / "clip.mp4";
  testing::write_file(input, "a");
  MediaProbeMemo memo;

  for (int i = 0; i < 3; ++i) {
    auto probe = memo.probe(tools, input, CancelFlag{});
    ASSERT_TRUE(probe.ok()) << probe.error();
    EXPECT_EQ(probe->path, fs::canonical(input));
    EXPECT_DOUBLE_EQ(probe->duration, 2.0);
  }
  // Three probes of an unchanged file cost one run; the other two were answered from the memo.
  EXPECT_EQ(runs(), 1u);

  // An input replaced under the same name is probed again, and so is the
  // same input through another ffprobe.
  testing::write_file(dir / "clip.new", "b");
  // The new file has the same name and the same size of one byte, so neither can reveal the
  // change. A memo keyed on those alone would return the old answer here.
  fs::rename(dir / "clip.new", input);
  ASSERT_TRUE(memo.probe(tools, input, CancelFlag{}).ok());
  EXPECT_EQ(runs(), 2u);
  const MediaTools other{
      {}, logging_probe(dir / "ffprobe-other", "cat '" + (dir / "report.json").string() + "'")};
  ASSERT_TRUE(memo.probe(other, input, CancelFlag{}).ok());
  EXPECT_EQ(runs(), 3u);
  // Probing through the other tool did not push out the first tool's answer, so the count stays at
  // 3.
  ASSERT_TRUE(memo.probe(tools, input, CancelFlag{}).ok());
  EXPECT_EQ(runs(), 3u);

  // Failures are never kept; a missing input fails before any run.
  const MediaTools failing{{}, logging_probe(dir / "ffprobe-failing", "exit 1")};
  // Both calls must start the tool, taking the count from 3 to 5; a remembered failure would leave
  // it at 4 and hide a tool that has since recovered.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(memo.probe(failing, input, CancelFlag{}).ok());
  EXPECT_EQ(runs(), 5u);
  auto missing = memo.probe(tools, dir / "missing.mp4", CancelFlag{});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "입력 파일을 찾을 수 없습니다.");
  // The count is unchanged, so the missing file was noticed before ffprobe was started.
  EXPECT_EQ(runs(), 5u);
}
}  // namespace
}  // namespace vlmr
