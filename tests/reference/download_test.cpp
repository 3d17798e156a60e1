/*
 * Runs download_reference_video against a fake yt-dlp, then checks what is left on disk, the
 * progress stages, the arguments the fake received and the error texts. Most tests share one path:
 * a TempDir, a FakeYtDlpEnv on it, environment variables that choose the fake's behaviour, then a
 * Download whose run() makes the call. The variables have to be in place before run(), and the
 * events are collected with finish() after it. One test instead hands stream JSON straight to
 * compatible_conversion_args and compares the memory bound and encoder options.
 */
#include "reference/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mediain/media_input.h"
#include "reference_test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using testing::FakeYtDlpEnv;
using testing::folder_names;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;

using Args = std::vector<std::string>;

// ffmpeg and ffprobe are the installed ones, so files are really probed and converted; the tests
// that watch or limit ffmpeg swap in another program for that one tool.
const MediaTools kReal{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};
const std::string kLink = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
const std::string kFile0 = "Test_clip [abc123XYZ_0].mp4";
const std::string kFile1 = "Test_clip [abc123XYZ_1].mp4";

// A download into `dir`/dl/Reference; the parent folder starts empty.
struct Download {
  // Creates the parent but not the output folder, because a download into an existing folder is
  // refused. The initialiser of output reads parent, so parent has to stay declared first.
  explicit Download(const TempDir& dir, const std::string& folder = "dl")
      : parent(dir / folder), output(parent / "Reference") {
    fs::create_directories(parent);
  }
  Result<fs::path> run(std::string_view quality, std::optional<DownloadSection> section = {},
                       const MediaTools& tools = kReal, bool low_thread = false,
                       const CancelFlag& cancel = CancelFlag{}) {
    return download_reference_video(tools, kLink, quality, output, section, low_thread, cancel,
                                    events.sender());
  }
  fs::path parent;
  fs::path output;
  testing::EventLog events;
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed probe is
// recorded and yields a null JSON value.
nlohmann::json probe_report(const fs::path& file) {
  auto report = probe_media_json(kReal.ffprobe, file, CancelFlag{});
  EXPECT_TRUE(report.ok()) << report.error();
  return report.ok() ? *report : nlohmann::json();
}

// The value that follows `option` in an argument list.
std::string value_after(const Args& args, const std::string& option) {
  // Takes the first match and gives an empty string both when the option is absent and when
  // nothing follows it, so the end is never dereferenced.
  auto it = std::find(args.begin(), args.end(), option);
  return it != args.end() && it + 1 != args.end() ? *(it + 1) : "";
}

TEST(DownloadReferenceVideo, WholeCompatibleDownloadIsPublishedAsIs) {
  TempDir dir;
  FakeYtDlpEnv fake(dir);
  Download d(dir);
  auto result = d.run("best");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, d.output);
  // A lone Reference in the parent also shows that the staging folder is gone.
  EXPECT_THAT(folder_names(d.parent), ElementsAre("Reference"));
  EXPECT_THAT(folder_names(d.output), ElementsAre(kFile0));

  const auto events = d.events.finish();
  EXPECT_THAT(testing::stages(events), ElementsAre("영상 다운로드", "다운로드 결과 확인"));
  // The stand-in prints the progress template's lines.
  EXPECT_THAT(testing::fractions(events), Contains(0.42f));

  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string output_template = value_after(calls[0], "--output");
  EXPECT_THAT(output_template, StartsWith((d.parent / ".vlmr-stage-").string()));
  EXPECT_THAT(output_template, EndsWith("/%(title).120B [%(id)s].%(ext)s"));
  // The staging folder's name is not known beforehand, so it is taken from the recorded output
  // template. The expected list comes from ytdlp_download_args itself, so this checks the plan the
  // download builds, not the wording of each option.
  const YtDlpDownload plan{kLink, 1, DownloadQuality::Best, kReal.ffmpeg,
                           fs::path(output_template).parent_path()};
  EXPECT_THAT(calls[0], ElementsAreArray(ytdlp_download_args(YtDlp{testing::kFakeYtDlp}, plan)));
}

TEST(DownloadReferenceVideo, FolderNamesAreNoTemplateFields) {
  TempDir dir;
  FakeYtDlpEnv fake(dir);
  Download d(dir, "100% %(id)s");
  auto result = d.run("best");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_THAT(folder_names(d.output), ElementsAre(kFile0));
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  // yt-dlp expands percent fields in its output template, so each percent sign of the folder is
  // doubled: "100% %(id)s" has to arrive as "100%% %%(id)s" to name the same folder.
  EXPECT_THAT(value_after(calls[0], "--output"),
              StartsWith((dir / "100%% %%(id)s/.vlmr-stage-").string()));
}

TEST(DownloadReferenceVideo, RefusalsBeforeYtDlpStarts) {
  TempDir dir;
  FakeYtDlpEnv fake(dir);
  const std::string bad_quality = "지원하지 않는 다운로드 품질입니다.";
  const std::string bad_section = "다운로드 구간이 올바르지 않습니다.";
  struct Case {
    std::string link;
    std::string quality;
    std::optional<DownloadSection> section;
    std::string error;
  };
  // Quality names are matched exactly: "BEST" and "1080p" fail although "best" is accepted. The
  // sections cover an empty range, a negative start, a NaN start and an infinite end; NaN needs
  // its own case because comparisons such as start >= end are false for it.
  const std::vector<Case> cases = {
      {kLink, "BEST", {}, bad_quality},
      {kLink, "1080p", {}, bad_quality},
      {kLink, "1440", {}, bad_quality},
      {kLink, "", {}, bad_quality},
      {kLink, "best", DownloadSection{10, 10}, bad_section},
      {kLink, "best", DownloadSection{-1, 5}, bad_section},
      {kLink, "best", DownloadSection{std::nan(""), 5}, bad_section},
      {kLink, "best", DownloadSection{0, INFINITY}, bad_section},
      {"https://example.com:8080/v", "best", {}, "HTTP(S) 공개 영상 링크만 사용할 수 있습니다."},
  };
  for (const auto& c : cases) {
    Download d(dir);
    auto result = download_reference_video(kReal, c.link, c.quality, d.output, c.section, false,
                                           CancelFlag{}, ProgressSender{});
    ASSERT_FALSE(result.ok()) << c.quality;
    EXPECT_EQ(result.error(), c.error) << c.quality;
    EXPECT_THAT(folder_names(d.parent), IsEmpty());
  }
  // An output folder that exists is never touched.
  Download d(dir);
  fs::create_directories(d.output);
  auto taken = d.run("best");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), "출력 폴더가 이미 있습니다. 새 폴더를 선택해주세요.");
  EXPECT_THAT(folder_names(d.parent), ElementsAre("Reference"));
  EXPECT_THAT(fake.calls(), IsEmpty());
}

TEST(DownloadReferenceVideo, RangeNeedsAnFfmpegThatReadsHttps) {
  TempDir dir;
  FakeYtDlpEnv fake(dir);
  const fs::path fake_ffmpeg = fs::path(VLMR_TEST_FAKES) / "fake-ffmpeg";
  // https stands under Output only, so finding the word anywhere in the text is not enough; the
  // check has to look at the Input list.
  testing::write_file(dir / "protocols.txt",
                      "Supported file protocols:\nInput:\n  file\n  http\n  tls\nOutput:\n  file\n"
                      "  https\n");
  ScopedEnv protocols("VLMR_FAKE_PROTOCOLS", (dir / "protocols.txt").string());
  Download d(dir);
  auto result = d.run("best", DownloadSection{1, 2}, MediaTools{fake_ffmpeg, kReal.ffprobe});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "현재 FFmpeg가 HTTPS 구간 다운로드를 지원하지 않습니다.");
  EXPECT_THAT(fake.calls(), IsEmpty());
  EXPECT_THAT(folder_names(d.parent), IsEmpty());
}

TEST(DownloadReferenceVideo, RangeLengthIsVerified) {
  TempDir dir;
  FakeYtDlpEnv fake(dir);
  {
    Download d(dir);
    auto result = d.run("720", DownloadSection{1, 2.5});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_THAT(folder_names(d.output), ElementsAre(kFile0));
    EXPECT_THAT(testing::stages(d.events.finish()),
                ElementsAre("선택 구간 다운로드", "다운로드 결과 확인"));
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    // The last five arguments are the section option, its value with six decimals, the key frame
    // option, the "--" that ends option parsing, and the link.
    const Args tail(calls[0].end() - 5, calls[0].end());
    EXPECT_THAT(tail, ElementsAre("--download-sections", "*1.000000-2.500000",
                                  "--force-keyframes-at-cuts", "--", kLink));
  }
  // A 0.6 s file for a 1 s range is off by more than 0.25 s.
  fs::remove_all(dir / "dl");
  ScopedEnv mode("VLMR_FAKE_YTDLP_MODE", "short");
  Download d(dir);
  auto result = d.run("best", DownloadSection{0, 1});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "다운로드 구간 길이 검증 실패: 0.600/1.000초");
  EXPECT_THAT(folder_names(d.parent), IsEmpty());
}

TEST(DownloadReferenceVideo, EveryFileIsMadeCompatible) {
  TempDir dir;
  FakeYtDlpEnv fake(dir);
  ScopedEnv mode("VLMR_FAKE_YTDLP_MODE", "two");  // an H.264 MP4 and a VP9 WebM
  Download d(dir);
  auto result = d.run("best");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_THAT(folder_names(d.output), ElementsAre(kFile0, kFile1));
  // The second file began as a WebM but is published under an .mp4 name, so its streams are probed
  // to show that it was re-encoded and not just renamed.
  const auto converted = probe_report(d.output / kFile1);
  EXPECT_EQ(converted["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(converted["streams"][1]["codec_name"], "aac");
  EXPECT_EQ(converted["streams"][1]["sample_rate"], "48000");
  EXPECT_THAT(testing::stages(d.events.finish()), ElementsAre("영상 다운로드", "다운로드 결과 확인",
                                                              "호환 영상으로 변환 · H.264 / AAC"));
}

TEST(DownloadReferenceVideo, TallVideoIsScaledOnOneThread) {
  // Where x264's defaults fit, whatever the machine has free.
  testing::ScopedMemoryRoom room(std::uint64_t{64} << 30);
  TempDir dir;
  FakeYtDlpEnv fake(dir);
  ScopedEnv mode("VLMR_FAKE_YTDLP_MODE", "tall");  // 480 pixels high, no audio
  ScopedEnv pass("VLMR_FAKE_PASS", "1");
  ScopedEnv log("VLMR_FAKE_ARGS_LOG", (dir / "ffmpeg-args.log").string());
  const MediaTools logging{fs::path(VLMR_TEST_FAKES) / "logging-ffmpeg", kReal.ffprobe};
  Download d(dir);
  auto result = d.run("360", std::nullopt, logging, true);
  ASSERT_TRUE(result.ok()) << result.error();
  const auto report = probe_report(d.output / kFile0);
  EXPECT_EQ(report["streams"][0]["height"], 360);
  EXPECT_EQ(report["streams"].size(), 1u);

  std::vector<std::string> ffmpeg;
  std::istringstream lines(testing::read_file(dir / "ffmpeg-args.log"));
  for (std::string line; std::getline(lines, line);) ffmpeg.push_back(line);
  // Index 16, the input path, is read below, so at least 17 lines are needed.
  ASSERT_GT(ffmpeg.size(), 16u);
  // The first "-threads 1" stands before the input and so limits decoding; the one after the input
  // limits the encoder.
  EXPECT_THAT(Args(ffmpeg.begin(), ffmpeg.begin() + 16),
              ElementsAre("-threads", "1", "-filter_threads", "1", "-hide_banner", "-nostdin", "-v",
                          "warning", "-progress", "pipe:1", "-nostats", "-protocol_whitelist",
                          "file,pipe", "-format_whitelist", std::string(kMediaDemuxers), "-i"));
  EXPECT_THAT(ffmpeg[16], EndsWith("/" + kFile0));
  const Args rest(ffmpeg.begin() + 17, ffmpeg.end() - 1);
  // Scaling to 360 lets ffmpeg pick an even width (-2), and pad rounds an odd side up: 361 becomes
  // ceil(361 / 2) * 2 = 362. The source has no audio, hence -an. With 64 GiB of room no extra x264
  // options appear.
  EXPECT_THAT(rest, ElementsAre("-map", "0:0", "-map_metadata", "-1", "-map_chapters", "-1", "-c:v",
                                "libx264", "-preset", "fast", "-crf", "18", "-vf",
                                "scale=-2:360,pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p",
                                "-pix_fmt", "yuv420p", "-threads", "1", "-an", "-tag:v", "avc1",
                                "-movflags", "+faststart", "-f", "mp4", "-y"));
  EXPECT_THAT(ffmpeg.back(), HasSubstr("/.vlmr-compatible-"));
  EXPECT_THAT(ffmpeg.back(), EndsWith("/compatible.mp4"));
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The one-thread limit also has to reach the ffmpeg that yt-dlp runs itself.
  EXPECT_THAT(calls[0], Contains("ffmpeg_o:-threads 1 -filter_threads 1"));
}

// A download that must be re-encoded is encoded as every conversion is: its
// x264 sized for the room from what its pictures weigh (its own, and the
// encoder's once scaled to the quality), on one core where it runs on one,
// and its run bounded by what that holds; a copied picture adds nothing.
TEST(CompatibleConversion, AReencodeIsSizedForTheRoomAndCarriesItsBound) {
  // 2816 << 20 is 2816 MiB, or 2.75 GiB; the operand is widened first because the shift would
  // overflow a 32-bit int. k4K is 8,294,400 pixels.
  constexpr std::uint64_t k3GiB = std::uint64_t{2816} << 20, k4K = 3840 * 2160;
  constexpr std::uint64_t k1080p = 1920 * 1080;
  const nlohmann::json video = {{"index", 0},
                                {"codec_name", "vp9"},
                                {"pix_fmt", "yuv420p"},
                                {"width", 3840},
                                {"height", 2160}};
  // An 8-bit yuv420p picture takes 1.5 bytes per pixel, here 8,294,400 * 3 / 2 = 12,441,600 bytes.
  const EncodePictures decoded{.decoded_bytes = k4K * 3 / 2, .referring_bytes = k4K * 3 / 2};
  // Only the encoder's picture size changes with the quality; the decoder still holds full 4K
  // pictures when the output is 1080p.
  const auto with_encoded = [&](std::uint64_t pixels) {
    EncodePictures pictures = decoded;
    pictures.encoded = pixels;
    return pictures;
  };
  // Expected values come from x264_picture_memory_options, so the table checks which pixels, cores
  // and room the conversion passes to it, not the numbers it works out. The copied case expects an
  // empty result even with a room of 0.
  const struct {
    const char* name;
    DownloadQuality quality;
    bool copy_ok, low_thread;
    std::uint64_t room;
    EncoderMemory expected;
  } cases[] = {
      {"4K in 3 GiB", DownloadQuality::Best, false, false, k3GiB,
       x264_picture_memory_options(with_encoded(k4K), encoder_cores(), k3GiB)},
      {"4K in no room", DownloadQuality::Best, false, false, 0,
       x264_picture_memory_options(with_encoded(k4K), encoder_cores(), 0)},
      {"4K scaled to 1080p", DownloadQuality::P1080, false, false, k3GiB,
       x264_picture_memory_options(with_encoded(k1080p), encoder_cores(), k3GiB)},
      {"on one thread", DownloadQuality::Best, false, true, k3GiB,
       x264_picture_memory_options(with_encoded(k4K), 1, k3GiB)},
      {"copied", DownloadQuality::Best, true, false, 0, {}},
  };
  for (const auto& c : cases) {
    const auto pass = compatible_conversion_args(video, nullptr, "/dl/in.webm", "/dl/out.mp4",
                                                 c.quality, c.copy_ok, c.low_thread, c.room);
    ASSERT_TRUE(pass.ok()) << pass.error();
    EXPECT_EQ(pass->memory_bound, c.expected.bound) << c.name;
    if (c.copy_ok) {
      EXPECT_EQ(value_after(pass->args, "-c:v"), "copy") << c.name;
      continue;
    }
    // Without this, a bound of zero on both sides would pass the comparison above.
    EXPECT_GT(pass->memory_bound, 0u) << c.name;
    // The sized options follow the encoder's own, before anything else.
    const auto encoder = std::find(pass->args.begin(), pass->args.end(), "yuv420p");
    // The search compares whole arguments, so a filter string that merely contains yuv420p does
    // not match.
    ASSERT_NE(encoder, pass->args.end()) << c.name;
    EXPECT_EQ(Args(encoder + 1, encoder + 1 + c.expected.options.size()), c.expected.options)
        << c.name;
  }
  // A room too small for x264's defaults slices its one frame.
  const auto tight = compatible_conversion_args(video, nullptr, "/dl/in.webm", "/dl/out.mp4",
                                                DownloadQuality::Best, false, false, 0);
  ASSERT_TRUE(tight.ok()) << tight.error();
  EXPECT_THAT(value_after(tight->args, "-x264-params"), StartsWith("sliced-threads=1:"));
}

TEST(DownloadReferenceVideo, AudioResults) {
  TempDir dir;
  FakeYtDlpEnv fake(dir);
  {
    // "bestaudio" keeps yt-dlp's MP3 and converts nothing.
    Download d(dir);
    auto result = d.run("bestaudio");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_THAT(folder_names(d.output), ElementsAre("Test_clip [abc123XYZ_0].mp3"));
    EXPECT_THAT(testing::stages(d.events.finish()),
                ElementsAre("영상 다운로드", "다운로드 결과 확인"));
    EXPECT_THAT(fake.calls().at(0), Contains("--extract-audio"));
  }
  // A file without a video stream is no video download.
  fs::remove_all(dir / "dl");
  ScopedEnv mode("VLMR_FAKE_YTDLP_MODE", "audio");
  Download d(dir);
  auto result = d.run("480");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "다운로드 영상 스트림이 없습니다.");
  // The file was downloaded before it was refused, so the clean-up has to remove it together with
  // its staging folder.
  EXPECT_THAT(folder_names(d.parent), IsEmpty());
}

TEST(DownloadReferenceVideo, FailuresLeaveNothingBehind) {
  // Explained failures go on after this newline, which is why the loop compares only the beginning
  // of the error.
  const std::string not_found =
      "이 링크에서 다운로드할 수 있는 영상을 찾지 못했습니다. 지원되는 공개 영상 게시물인지 "
      "확인해주세요.\n";
  struct Case {
    const char* mode;
    std::string expected;  // whole error text, or its beginning for explained failures
  };
  const std::vector<Case> cases = {
      {"part", "다운로드가 완료되지 않았습니다 (.part 파일)."},
      {"nothing", "다운로드 결과가 없습니다."},
      {"fail", not_found},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FakeYtDlpEnv fake(dir);
    ScopedEnv mode("VLMR_FAKE_YTDLP_MODE", c.mode);
    Download d(dir);
    auto result = d.run("best");
    ASSERT_FALSE(result.ok()) << c.mode;
    EXPECT_THAT(result.error(), StartsWith(c.expected)) << c.mode;
    EXPECT_THAT(folder_names(d.parent), IsEmpty()) << c.mode;
  }
}

TEST(DownloadReferenceVideo, CancelStopsYtDlp) {
  TempDir dir;
  FakeYtDlpEnv fake(dir);
  ScopedEnv mode("VLMR_FAKE_YTDLP_MODE", "sleep");
  // The canceller waits for this file, which makes the cancel arrive after yt-dlp has started and
  // not before the download begins.
  ScopedEnv started("VLMR_FAKE_STARTED", (dir / "started").string());
  const CancelFlag cancel;
  std::thread canceller([&] {
    while (!fs::exists(dir / "started")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel.set();
  });
  Download d(dir);
  auto result = d.run("best", std::nullopt, kReal, false, cancel);
  // Joined before any ASSERT: a failed ASSERT returns from the test, and destroying a thread that
  // is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "취소됨");
  EXPECT_THAT(folder_names(d.parent), IsEmpty());
}

}  // namespace
}  // namespace vlmr
