#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "reference/download.h"
#include "reference_test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::folder_names;
using ::testing::IsEmpty;
using testing::ScopedEnv;
using testing::TempDir;

const MediaTools kReal{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};

const std::string kBadFormat = "호환 MP4 검증 실패: H.264 8-bit / AAC 형식이 아닙니다.";
const std::string kOtherForm = "다운로드 영상 스트림이 선택한 형식과 다릅니다.";
const std::string kNotMp3 = "MP3 오디오 다운로드 결과가 올바르지 않습니다.";
const std::string kNoLength = "다운로드 길이를 확인할 수 없습니다.";

json good_video() {
  return {{"index", 0},
          {"codec_type", "video"},
          {"codec_name", "h264"},
          {"pix_fmt", "yuv420p"},
          {"codec_tag_string", "avc1"},
          {"height", 1080},
          {"avg_frame_rate", "25/1"},
          {"duration", "9.0"}};
}
json good_audio() {
  return {{"index", 1},    {"codec_type", "audio"},  {"codec_name", "aac"}, {"profile", "LC"},
          {"channels", 2}, {"sample_rate", "48000"}, {"duration", "9.5"}};
}
json cover() {
  return {{"codec_type", "video"}, {"codec_name", "mjpeg"}, {"disposition", {{"attached_pic", 1}}}};
}
json report(json streams) {
  return {{"streams", std::move(streams)},
          {"format", {{"format_name", "mov,mp4,m4a,3gp,3g2,mj2"}, {"duration", "10.000000"}}}};
}

TEST(CompatibleAudio, AacLcUpToStereoAt44Or48k) {
  struct Case {
    std::function<void(json&)> change;
    bool compatible;
  };
  const std::vector<Case> cases = {
      {[](json&) {}, true},
      {[](json& a) { a["sample_rate"] = "44100"; }, true},
      {[](json& a) { a["channels"] = 0; }, true},
      {[](json& a) { a["channels"] = 1; }, true},
      {[](json& a) { a["channels"] = 6; }, false},
      {[](json& a) { a["channels"] = -1; }, false},
      {[](json& a) { a["channels"] = 2.0; }, false},
      {[](json& a) { a.erase("channels"); }, false},
      {[](json& a) { a["sample_rate"] = "22050"; }, false},
      {[](json& a) { a["sample_rate"] = 48000; }, false},
      {[](json& a) { a["profile"] = "HE-AAC"; }, false},
      {[](json& a) { a["codec_name"] = "opus"; }, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    json audio = good_audio();
    cases[i].change(audio);
    EXPECT_EQ(is_compatible_audio_stream(audio), cases[i].compatible) << "case " << i;
  }
}

// check_compatible_download over reports a stand-in ffprobe prints.
TEST(CheckCompatibleDownload, RulesOfTheFinalCheck) {
  TempDir dir;
  const fs::path ffprobe =
      testing::write_script(dir / "ffprobe", "cat \"$(dirname \"$0\")/report.json\"");
  struct Case {
    const char* name;
    json report;
    std::string file = "clip.mp4";
    DownloadQuality quality = DownloadQuality::Best;
    std::string error;  // empty: passes
    double duration = 10.0;
    double rate = 25.0;
  };
  auto with = [](json r, const std::function<void(json&)>& change) {
    change(r);
    return r;
  };
  const json av = report({good_video(), good_audio()});
  const std::vector<Case> cases = {
      {"video and audio", av},
      {"video only", report({good_video()})},
      {"cover picture first", report({cover(), good_video()})},
      {"height plays no part", av, "clip.mp4", DownloadQuality::P720},
      {"other format names", with(av, [](json& r) { r["format"]["format_name"] = "mp4"; })},
      {"no streams", json{{"format", av["format"]}}, "clip.mp4", DownloadQuality::Best,
       "다운로드 미디어 스트림이 없습니다."},
      {"only a cover", report({cover(), good_audio()}), "clip.mp4", DownloadQuality::Best,
       kOtherForm},
      {"audio beside bestvideo", av, "clip.mp4", DownloadQuality::BestVideo, kOtherForm},
      {"bestvideo alone", report({good_video()}), "clip.mp4", DownloadQuality::BestVideo},
      {"capital extension", av, "clip.MP4", DownloadQuality::Best, kBadFormat},
      {"webm container", with(av, [](json& r) { r["format"]["format_name"] = "matroska,webm"; }),
       "clip.mp4", DownloadQuality::Best, kBadFormat},
      {"format name items are not trimmed",
       with(av, [](json& r) { r["format"]["format_name"] = "mov, mp4"; }), "clip.mp4",
       DownloadQuality::Best, kBadFormat},
      {"10-bit video", with(av, [](json& r) { r["streams"][0]["pix_fmt"] = "yuv420p10le"; }),
       "clip.mp4", DownloadQuality::Best, kBadFormat},
      {"hvc1 tag", with(av, [](json& r) { r["streams"][0]["codec_tag_string"] = "hvc1"; }),
       "clip.mp4", DownloadQuality::Best, kBadFormat},
      {"surround audio", with(av, [](json& r) { r["streams"][1]["channels"] = 6; }), "clip.mp4",
       DownloadQuality::Best, kBadFormat},
      {"stream duration when the format has none",
       with(av, [](json& r) { r["format"].erase("duration"); }), "clip.mp4", DownloadQuality::Best,
       "", 9.5},
      {"video duration last",
       with(report({good_video()}), [](json& r) { r["format"].erase("duration"); }), "clip.mp4",
       DownloadQuality::Best, "", 9.0},
      {"unreadable format duration does not fall through",
       with(av, [](json& r) { r["format"]["duration"] = "N/A"; }), "clip.mp4",
       DownloadQuality::Best, kNoLength},
      {"zero duration", with(av, [](json& r) { r["format"]["duration"] = "0"; }), "clip.mp4",
       DownloadQuality::Best, kNoLength},
      {"frame rate 0/0", with(av, [](json& r) { r["streams"][0]["avg_frame_rate"] = "0/0"; }),
       "clip.mp4", DownloadQuality::Best, "", 10.0, 24.0},
      {"NTSC frame rate",
       with(av, [](json& r) { r["streams"][0]["avg_frame_rate"] = "30000/1001"; }), "clip.mp4",
       DownloadQuality::Best, "", 10.0, 30000.0 / 1001.0},
      {"mp3 with a cover", report({json{{"codec_type", "audio"}, {"codec_name", "mp3"}}, cover()}),
       "clip.mp3", DownloadQuality::BestAudio, "", 10.0, 24.0},
      {"mp3 with real video",
       report({json{{"codec_type", "audio"}, {"codec_name", "mp3"}}, good_video()}), "clip.mp3",
       DownloadQuality::BestAudio, kNotMp3},
      {"aac for bestaudio", report({good_audio()}), "clip.m4a", DownloadQuality::BestAudio,
       kNotMp3},
  };
  for (const auto& c : cases) {
    testing::write_file(dir / "report.json", c.report.dump());
    auto result = check_compatible_download(ffprobe, dir / c.file, c.quality, CancelFlag{});
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
      EXPECT_DOUBLE_EQ(result->duration, c.duration) << c.name;
      EXPECT_NEAR(result->frame_rate, c.rate, 1e-9) << c.name;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

// Real files, converted by the real ffmpeg behind the argument logger.
class MakeCompatible : public ::testing::Test {
 protected:
  void SetUp() override {
    ffmpeg_log_ = dir_ / "ffmpeg-args.log";
    env_.push_back(std::make_unique<ScopedEnv>("VLMR_FAKE_PASS", "1"));
    env_.push_back(std::make_unique<ScopedEnv>("VLMR_FAKE_ARGS_LOG", ffmpeg_log_.string()));
  }

  // A 1 s H.264 clip with the given audio arguments.
  fs::path make(const std::string& name, std::vector<std::string> audio) {
    const fs::path path = dir_ / name;
    std::string command =
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
        "testsrc2=size=96x64:rate=25:duration=1 ";
    if (!audio.empty()) command += "-f lavfi -i sine=sample_rate=48000:duration=1 ";
    command += "-c:v libx264 -preset ultrafast -pix_fmt yuv420p ";
    for (const auto& a : audio) command += a + " ";
    command += "-f mp4 '" + path.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
  }

  Result<DownloadTiming> run(const fs::path& file, DownloadQuality quality) {
    fs::remove(ffmpeg_log_);
    return make_download_compatible(tools_, file, quality, false, CancelFlag{}, events_.sender());
  }

  std::vector<std::string> ffmpeg_args() const {
    std::vector<std::string> args;
    std::istringstream lines(testing::read_file(ffmpeg_log_));
    for (std::string line; std::getline(lines, line);) args.push_back(line);
    return args;
  }

  TempDir dir_;
  fs::path ffmpeg_log_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  const MediaTools tools_{fs::path(VLMR_TEST_FAKES) / "logging-ffmpeg", kReal.ffprobe};
  testing::EventLog events_;
};

TEST_F(MakeCompatible, CompatibleFileIsLeftUntouched) {
  const fs::path file = make("keep.mp4", {"-c:a", "aac", "-ac", "2"});
  const std::string before = testing::read_file(file);
  auto timing = run(file, DownloadQuality::Best);
  ASSERT_TRUE(timing.ok()) << timing.error();
  EXPECT_NEAR(timing->duration, 1.0, 0.1);
  EXPECT_DOUBLE_EQ(timing->frame_rate, 25.0);
  EXPECT_EQ(testing::read_file(file), before);
  EXPECT_FALSE(fs::exists(ffmpeg_log_));
  EXPECT_THAT(testing::stages(events_.finish()), IsEmpty());
}

TEST_F(MakeCompatible, OnlyTheAudioIsReencodedWhenTheVideoQualifies) {
  const fs::path file = make("surround.mp4", {"-c:a", "aac", "-ac", "6", "-ar", "44100"});
  auto timing = run(file, DownloadQuality::P1080);
  ASSERT_TRUE(timing.ok()) << timing.error();
  const auto args = ffmpeg_args();
  EXPECT_THAT(args, Contains("copy"));
  const std::vector<std::string> audio(std::find(args.begin(), args.end(), "-map") + 6,
                                       std::find(args.begin(), args.end(), "-tag:v"));
  EXPECT_THAT(audio, ElementsAre("-c:v", "copy", "-map", "0:a:0", "-c:a", "aac", "-profile:a",
                                 "aac_low", "-b:a", "192k", "-ac", "2", "-ar", "48000"));
  auto report = probe_media_json(kReal.ffprobe, file, CancelFlag{});
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ((*report)["streams"][1]["channels"], 2);
  EXPECT_EQ((*report)["streams"][1]["sample_rate"], "48000");
  EXPECT_THAT(testing::stages(events_.finish()), ElementsAre("호환 MP4로 정리"));
  EXPECT_THAT(folder_names(dir_.path()), ElementsAre("ffmpeg-args.log", "surround.mp4"));
}

TEST_F(MakeCompatible, CapitalExtensionIsRenamedUnlessTheNameIsTaken) {
  const fs::path file = make("clip.MP4", {"-c:a", "aac"});
  auto timing = run(file, DownloadQuality::Best);
  ASSERT_TRUE(timing.ok()) << timing.error();
  EXPECT_THAT(folder_names(dir_.path()), ElementsAre("clip.mp4", "ffmpeg-args.log"));

  const fs::path taken = make("dup.MP4", {"-c:a", "aac"});
  testing::write_file(dir_ / "dup.mp4", "someone else's");
  auto refused = run(taken, DownloadQuality::Best);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "호환 MP4 파일 이름이 중복됩니다.");
  EXPECT_EQ(testing::read_file(dir_ / "dup.mp4"), "someone else's");
  EXPECT_THAT(folder_names(dir_.path()),
              ElementsAre("clip.mp4", "dup.MP4", "dup.mp4", "ffmpeg-args.log"));
}

TEST_F(MakeCompatible, BestVideoDropsTheAudio) {
  const fs::path file = make("video.mp4", {"-c:a", "aac"});
  auto timing = run(file, DownloadQuality::BestVideo);
  ASSERT_TRUE(timing.ok()) << timing.error();
  EXPECT_THAT(ffmpeg_args(), Contains("-an"));
  auto report = probe_media_json(kReal.ffprobe, file, CancelFlag{});
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ((*report)["streams"].size(), 1u);
}

TEST_F(MakeCompatible, NoVideoStream) {
  const fs::path file = dir_ / "sound.m4a";
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                         "sine=duration=1 -c:a aac '" +
                         file.string() + "'")
                            .c_str()),
            0);
  auto refused = run(file, DownloadQuality::Best);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "다운로드 영상 스트림이 없습니다.");
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace vlmr
