/*
 * Exports a time range of a linked video to one GIF or MP4, with yt-dlp faked, and checks the
 * result, the yt-dlp calls and the refusals. export_reference_segment asks yt-dlp for the video's
 * information before it fetches the range; export_reference_clip goes straight to the range and
 * takes a known length from its caller, if there is one. When the range download fails, the clip
 * export fetches the whole video and cuts it locally. Refusals have to come before yt-dlp is
 * started.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "reference/download.h"
#include "reference_test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeYtDlpEnv;
using testing::folder_names;
using ::testing::IsEmpty;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;

const MediaTools kReal{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};
const std::string kLink = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";

// At 10 fps a one-second export has about ten frames, each 64 pixels wide, which keeps the real
// conversions short.
EncodeSettings gif_settings() {
  EncodeSettings settings;
  settings.codec = Codec::Gif;
  settings.width = 64;
  settings.gif_fps = 10;
  return settings;
}

TEST(ExportReferenceSegment, OneRangeBecomesAGif) {
  TempDir dir;
  FakeYtDlpEnv fake(dir);
  testing::EventLog events;
  // The result gets a folder of its own, so listing it shows leftovers of the export and not other
  // files of the test.
  const fs::path output = dir / "out" / "Reference.gif";
  fs::create_directories(output.parent_path());
  auto result = export_reference_segment(kReal, kLink, output, 1.0, 2.0, gif_settings(),
                                         CancelFlag{}, events.sender());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, output);
  // Only the result is left: the working folder and the download are gone.
  EXPECT_THAT(folder_names(output.parent_path()), ElementsAre("Reference.gif"));
  auto probe = probe_media(kReal, output, CancelFlag{});
  ASSERT_TRUE(probe.ok()) << probe.error();
  EXPECT_EQ(probe->codec_name, "gif");
  // One GIF frame at 10 fps lasts 0.1 s, so the tolerance of 0.15 s admits a result one frame too
  // long or short.
  EXPECT_NEAR(probe->duration, 1.0, 0.15);
  EXPECT_EQ(probe->width, 64u);

  const auto stages = testing::stages(events.finish());
  EXPECT_THAT(stages, Contains("레퍼런스 정보 확인"));
  EXPECT_THAT(stages, Contains("선택 구간 다운로드"));
  EXPECT_THAT(stages, Contains("GIF 팔레트 분석·변환"));
  const auto calls = fake.calls();
  // First the information query, then the range itself; no whole-video download may happen.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0], Contains("--dump-single-json"));
  EXPECT_THAT(calls[1], Contains("*1.000000-2.000000"));
  EXPECT_THAT(calls[1], Contains(ytdlp_format_selector(DownloadQuality::P1080)));
}

TEST(ExportReferenceClip, FailedRangeFallsBackToTheWholeVideo) {
  TempDir dir;
  FakeYtDlpEnv fake(dir);
  ScopedEnv mode("VLMR_FAKE_YTDLP_MODE", "sectionfail");
  // A length of 3 s keeps the requested end at 2.5 s inside the whole video.
  ScopedEnv length("VLMR_FAKE_YTDLP_DURATION", "3");
  ScopedEnv pass("VLMR_FAKE_PASS", "1");
  ScopedEnv log("VLMR_FAKE_ARGS_LOG", (dir / "ffmpeg-args.log").string());
  const MediaTools logging{fs::path(VLMR_TEST_FAKES) / "logging-ffmpeg", kReal.ffprobe};
  testing::EventLog events;
  EncodeSettings settings;
  settings.width = 96;
  const fs::path output = dir / "clip.mp4";
  auto result = export_reference_clip(logging, kLink, std::nullopt, output, 1.0, 2.5, settings,
                                      CancelFlag{}, events.sender());
  ASSERT_TRUE(result.ok()) << result.error();
  auto probe = probe_media(kReal, output, CancelFlag{});
  ASSERT_TRUE(probe.ok()) << probe.error();
  EXPECT_NEAR(probe->duration, 1.5, 0.15);

  const auto lines = testing::log_lines(events.finish());
  EXPECT_THAT(
      lines, Contains(StartsWith("구간 다운로드 실패; 원본 다운로드 후 구간 추출을 시도합니다: ")));
  const auto calls = fake.calls();
  // Even with no known length given, no information query is made: both calls are downloads, the
  // range and then the whole video.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0], Contains("--download-sections"));
  EXPECT_THAT(calls[1], ::testing::Not(Contains("--download-sections")));
  // The encode starts at the requested start inside the whole file.
  std::vector<std::string> encode;
  std::istringstream text(testing::read_file(dir / "ffmpeg-args.log"));
  for (std::string line; std::getline(text, line);) encode.push_back(line);
  const auto ss = std::find(encode.begin(), encode.end(), "-ss");
  // The value after -ss is read next, so a list without it has to stop the test here.
  ASSERT_NE(ss, encode.end());
  EXPECT_EQ(*(ss + 1), "1.000000");
}

TEST(ExportReferenceClip, RefusalsBeforeAnyDownload) {
  TempDir dir;
  FakeYtDlpEnv fake(dir);
  testing::write_file(dir / "taken.gif", "x");
  const std::string bad_span = "내보내기 구간이 올바르지 않습니다.";
  const std::string bad_length = "영상 길이가 올바르지 않습니다.";
  struct Case {
    const char* name;
    std::string output;
    double start, end;
    std::optional<double> known;
    std::string error;
  };
  // An empty error marks the refused-link case, for which the loop puts in another link and text.
  // An end of 10.01 against a length of 10.0 is 10 ms too late and refused. Length errors need a
  // known length, so the other cases leave it empty.
  const std::vector<Case> cases = {
      {"empty span", "a.gif", 5, 5, {}, bad_span},
      {"negative start", "a.gif", -1, 5, {}, bad_span},
      {"not a number", "a.gif", std::nan(""), 5, {}, bad_span},
      {"output exists", "taken.gif", 0, 1, {}, "출력 파일이 이미 있습니다."},
      {"end beyond the length", "a.gif", 0, 10.01, 10.0,
       "종료 시간이 영상 길이(10.000초)를 초과합니다."},
      {"zero length", "a.gif", 0, 1, 0.0, bad_length},
      {"infinite length", "a.gif", 0, 1, INFINITY, bad_length},
      {"no parent folder", "missing/a.gif", 0, 1, {}, "No such file or directory (os error 2)"},
      {"refused link", "a.gif", 0, 1, {}, ""},
  };
  for (const auto& c : cases) {
    const std::string link = c.error.empty() ? "https://youtu.be/short" : kLink;
    const std::string expected = c.error.empty() ? "YouTube 영상 링크를 확인해주세요." : c.error;
    auto result = export_reference_clip(kReal, link, c.known, dir / c.output, c.start, c.end,
                                        gif_settings(), CancelFlag{}, ProgressSender{});
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), expected) << c.name;
  }
  auto segment = export_reference_segment(kReal, kLink, dir / "taken.gif", 0, 1, gif_settings(),
                                          CancelFlag{}, ProgressSender{});
  ASSERT_FALSE(segment.ok());
  EXPECT_EQ(segment.error(), "출력 파일이 이미 있습니다.");
  EXPECT_THAT(fake.calls(), IsEmpty());
  // The folder also holds taken.gif, so working folders are looked for by their prefix.
  for (const auto& name : folder_names(dir.path()))
    EXPECT_THAT(name, ::testing::Not(StartsWith(".vlmr-")));
}

TEST(ExportReferenceClip, EndWithinAMillisecondOfTheLengthIsAccepted) {
  TempDir dir;
  FakeYtDlpEnv fake(dir);
  const fs::path output = dir / "tail.gif";
  // 10.0005 is 0.5 ms past the known 10.0, within the one millisecond allowed, whereas the 10 ms
  // of the refusal table is not.
  auto result = export_reference_clip(kReal, kLink, 10.0, output, 9.5, 10.0005, gif_settings(),
                                      CancelFlag{}, ProgressSender{});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(fs::exists(output));
}

}  // namespace
}  // namespace vlmr
