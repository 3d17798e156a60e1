/*
 * Checks how yt-dlp is called and how its answers and errors are read. The version, argument and
 * error tests compare results of plain functions with exact lists and strings, so a changed flag
 * or a changed order fails them. The resolve and probe tests run a fake yt-dlp, steered by
 * environment variables that ScopedEnv sets, and compare the argument lists it logged with the
 * expected ones. FakeYtDlpEnv has to be set up before the first resolve or probe.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reference/download.h"
#include "reference_test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeYtDlpEnv;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ScopedEnv;
using testing::TempDir;

using Args = std::vector<std::string>;

// An ordinary watch link that passes the link check. It names no item, so the probe asks for item
// 1.
const std::string kLink = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";

// 2025.11.12 is the first version that counts: the day before is refused, and a fourth part after
// the date does no harm. Text that does not start with a full three-part date is refused, even
// when a newer date follows, as in "ytdlp 2026.01.01".
TEST(YtDlpVersion, JsRuntimesFromTheReleaseThatKnowsThem) {
  for (const char* newer : {"2025.11.12", "2025.12.01", "2026.01.29.233047", "2025.11.12.1"})
    EXPECT_TRUE(ytdlp_accepts_js_runtimes(newer)) << newer;
  for (const char* older :
       {"2023.03.04", "2025.11.11", "2025.10.22", "", "fake", "2025.11", "ytdlp 2026.01.01"})
    EXPECT_FALSE(ytdlp_accepts_js_runtimes(older)) << older;
}

TEST(YtDlpArgs, BaseAndMetadataLists) {
  const YtDlp bare{"/bin/yt-dlp", std::nullopt};
  // The space in the path is deliberate. Arguments are passed as a list, so the path stays in one
  // element and needs no quotes.
  const YtDlp with_deno{"/bin/yt-dlp", fs::path("/opt/deno dir/deno")};
  EXPECT_THAT(base_ytdlp_args(bare), ElementsAre("--ignore-config"));
  EXPECT_THAT(base_ytdlp_args(with_deno),
              ElementsAre("--ignore-config", "--js-runtimes", "deno:/opt/deno dir/deno"));
  // "-o x" takes the place of a link that looks like an option. The "--" before it ends option
  // parsing, so yt-dlp takes whatever follows as a link.
  EXPECT_THAT(ytdlp_metadata_args(bare, "-o x", 1),
              ElementsAreArray(Args{"--playlist-items", "1", "--ignore-config",
                                    "--dump-single-json", "--skip-download", "--no-playlist",
                                    "--no-warnings", "--socket-timeout", "20", "--", "-o x"}));
  EXPECT_THAT(ytdlp_metadata_args(with_deno, kLink, 7),
              ElementsAreArray(Args{"--playlist-items", "7", "--ignore-config", "--js-runtimes",
                                    "deno:/opt/deno dir/deno", "--dump-single-json",
                                    "--skip-download", "--no-playlist", "--no-warnings",
                                    "--socket-timeout", "20", "--", kLink}));
}

TEST(YtDlpArgs, FormatSelectorPerQuality) {
  // yt-dlp tries the alternatives between slashes from left to right, and a plus joins separate
  // video and audio. H.264 with AAC in MP4 comes first; any other format is only a fallback.
  EXPECT_EQ(ytdlp_format_selector(DownloadQuality::Best),
            "bv[ext=mp4][vcodec^=avc1]+ba[ext=m4a][acodec^=mp4a]/"
            "b[ext=mp4][vcodec^=avc1][acodec^=mp4a]/bv+ba/b");
  // With a height cap the order is H.264 within 720, then any codec within 720, then the smallest
  // format on offer. The last group has no cap, so a video that exists only above 720 can still be
  // downloaded.
  EXPECT_EQ(ytdlp_format_selector(DownloadQuality::P720),
            "bv[ext=mp4][vcodec^=avc1][height<=720]+ba[ext=m4a][acodec^=mp4a]/"
            "b[ext=mp4][vcodec^=avc1][height<=720][acodec^=mp4a]/bv[height<=720]+ba/"
            "b[height<=720]/wv[ext=mp4][vcodec^=avc1]+wa[ext=m4a][acodec^=mp4a]/"
            "w[ext=mp4][vcodec^=avc1]/wv+wa/w");
  // Pins the joint between the capped and the uncapped part. For 480 the text must contain
  // "bv[height<=480]+ba/b[height<=480]/wv".
  for (auto [quality, height] :
       {std::pair{DownloadQuality::P1080, "1080"}, std::pair{DownloadQuality::P480, "480"},
        std::pair{DownloadQuality::P360, "360"}})
    EXPECT_THAT(ytdlp_format_selector(quality), HasSubstr(std::string("bv[height<=") + height +
                                                          "]+ba/b[height<=" + height + "]/wv"));
  EXPECT_EQ(ytdlp_format_selector(DownloadQuality::BestVideo), "bv[ext=mp4][vcodec^=avc1]/bv");
  EXPECT_EQ(ytdlp_format_selector(DownloadQuality::BestAudio), "ba/b");
}

TEST(YtDlpArgs, DownloadListsPerQualityRangeAndThreadCap) {
  const YtDlp ytdlp{"/bin/yt-dlp", fs::path("/d/deno")};
  // Ends with --format on purpose: the selector that expected() appends next is the value of that
  // option.
  const Args head = {"--ignore-config",
                     "--js-runtimes",
                     "deno:/d/deno",
                     "--no-playlist",
                     "--no-warnings",
                     "--newline",
                     "--progress-template",
                     "download:VLMR_DOWNLOAD %(progress._percent_str)s",
                     "--no-mtime",
                     "--restrict-filenames",
                     "--socket-timeout",
                     "20",
                     "--retries",
                     "2",
                     "--format"};
  // Puts a full list together in the fixed order: head, selector, ffmpeg location, then the
  // options that depend on the quality, then the tail with item, output and link.
  const auto expected = [&](DownloadQuality quality, Args middle, Args tail) {
    Args all = head;
    all.push_back(ytdlp_format_selector(quality));
    all.insert(all.end(), {"--ffmpeg-location", "/usr/bin/ffmpeg"});
    all.insert(all.end(), middle.begin(), middle.end());
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // One request is changed step by step through the test, so each case keeps the settings of the
  // one before unless it overwrites them.
  YtDlpDownload d{kLink, 1, DownloadQuality::Best, "/usr/bin/ffmpeg", "/out/.stage"};
  const Args merge = {"--merge-output-format", "mp4", "--no-keep-video"};
  // The template cuts the title at 120 bytes, not characters, which matters for titles in Korean,
  // where a syllable takes three bytes in UTF-8. The id after it keeps videos with equal titles
  // apart.
  const Args output = {"--output", "/out/.stage/%(title).120B [%(id)s].%(ext)s"};
  // Always asks for item 1, so it fits only the cases before item_number changes.
  const auto ending = [&](Args before_link) {
    Args all = {"--playlist-items", "1"};
    all.insert(all.end(), output.begin(), output.end());
    all.insert(all.end(), before_link.begin(), before_link.end());
    all.insert(all.end(), {"--", kLink});
    return all;
  };

  EXPECT_THAT(ytdlp_download_args(ytdlp, d),
              ElementsAreArray(expected(DownloadQuality::Best, merge, ending({}))));
  d.quality = DownloadQuality::P480;
  EXPECT_THAT(ytdlp_download_args(ytdlp, d),
              ElementsAreArray(expected(DownloadQuality::P480, merge, ending({}))));
  // Video alone adds --check-formats in front of the merge options, which stay the same.
  d.quality = DownloadQuality::BestVideo;
  Args checked = {"--check-formats"};
  checked.insert(checked.end(), merge.begin(), merge.end());
  EXPECT_THAT(ytdlp_download_args(ytdlp, d),
              ElementsAreArray(expected(DownloadQuality::BestVideo, checked, ending({}))));
  // Audio alone has nothing to merge, so the extraction to mp3 replaces the merge options
  // entirely.
  d.quality = DownloadQuality::BestAudio;
  EXPECT_THAT(ytdlp_download_args(ytdlp, d),
              ElementsAreArray(expected(DownloadQuality::BestAudio,
                                        {"--extract-audio", "--audio-format", "mp3"}, ending({}))));

  d.quality = DownloadQuality::P1080;
  d.item_number = 3;
  d.low_thread = true;
  // Seconds are written with six decimals, so 1.5 to 62.25 becomes "*1.500000-62.250000". The
  // asterisk tells yt-dlp that this is a time range and not a chapter name.
  d.section = DownloadSection{1.5, 62.25};
  // Written out by hand because ending() cannot express it: the item is 3 and the thread limits
  // stand before --output, while the section options follow it. The limits cover ffmpeg both as
  // downloader, on its input and output side, and as postprocessor.
  Args low = {"--playlist-items",     "3",
              "--downloader-args",    "ffmpeg_i:-threads 1",
              "--downloader-args",    "ffmpeg_o:-threads 1 -filter_threads 1",
              "--postprocessor-args", "ffmpeg:-threads 1 -filter_threads 1"};
  low.insert(low.end(), output.begin(), output.end());
  low.insert(low.end(), {"--download-sections", "*1.500000-62.250000", "--force-keyframes-at-cuts",
                         "--", kLink});
  EXPECT_THAT(ytdlp_download_args(ytdlp, d),
              ElementsAreArray(expected(DownloadQuality::P1080, merge, low)));
}

// The groups are tried in the order offline, restricted, not found. "Connection refused; please
// sign in" is therefore offline, and "private and an Unsupported URL" is restricted.
TEST(ExplainDownloadError, FirstMatchingGroupWins) {
  const std::string restricted =
      "로그인이 필요하거나 접근이 제한된 영상입니다. 공개 영상 링크인지 확인해주세요.\n";
  const std::string not_found =
      "이 링크에서 다운로드할 수 있는 영상을 찾지 못했습니다. 지원되는 공개 영상 게시물인지 "
      "확인해주세요.\n";
  struct Case {
    std::string error;
    std::string prefix;  // empty: the text comes back unchanged
  };
  const std::string offline = std::string(kNoNetworkText) + "\n";
  // Matching works on parts of words, so autologin counts as login, and it ignores the case of
  // ASCII letters, so UNSUPPORTED URL is found. The dotted capital in PRİVATE is not an ASCII
  // letter and must not match, and the Korean words for a required login are no keyword either.
  const std::vector<Case> cases = {
      {"ERROR: [youtube] x: Unable to download API page: <urlopen error [Errno -3] Temporary "
       "failure in name resolution> (caused by TransportError)",
       offline},
      {"ERROR: [vimeo] 1: Failed to resolve 'vimeo.com' ([Errno -2] Name or service not known)",
       offline},
      {"ERROR: Unable to download webpage: [Errno 111] Connection refused; please sign in",
       offline},
      {"[https @ 0x1] Failed to resolve hostname example.com: System error", offline},
      {"ERROR: [youtube] x: Sign in to confirm your age", restricted},
      {"ERROR: HTTP Error 429: Too Many Requests", restricted},
      {"ERROR: Private video", restricted},
      {"ERROR: use --cookies-from-browser", restricted},
      {"ERROR: Unable to open /tmp/autologin.txt", restricted},
      {"ERROR: this is private and an Unsupported URL", restricted},
      {"ERROR: [generic] UNSUPPORTED URL: https://example.com", not_found},
      {"ERROR: [instagram] x: No video formats found!", not_found},
      {"ERROR: There's no video could be found in this tweet", not_found},
      {"ERROR: 로그인 필요 PRİVATE", ""},
      {"취소됨", ""},
      {"ERROR: unable to download video data: HTTP Error 404", ""},
  };
  // The explanation goes in front and the original text follows unchanged, so the details from
  // yt-dlp are not lost. With an empty prefix the result equals the input.
  for (const auto& c : cases)
    EXPECT_EQ(explain_download_error(c.error), c.prefix + c.error) << c.error;
}

TEST(ResolveYtDlp, DenoOnlyForVersionsThatTakeIt) {
  TempDir dir;
  FakeYtDlpEnv fake(dir);
  {
    // The fake's default version is too old for the option, so no runtime is returned.
    auto old = resolve_ytdlp();
    ASSERT_TRUE(old.ok()) << old.error();
    EXPECT_EQ(old->path, testing::kFakeYtDlp);
    EXPECT_EQ(old->deno, std::nullopt);
  }
  // Set only after the first resolve. The second result differs because the version is asked for
  // again and not remembered from the first call.
  ScopedEnv version("VLMR_FAKE_YTDLP_VERSION", "2025.11.12");
  ScopedEnv deno("VLMR_DENO", (fs::path(VLMR_SOURCE_DIR) / "artifacts/tools/deno").string());
  auto current = resolve_ytdlp();
  ASSERT_TRUE(current.ok()) << current.error();
  EXPECT_EQ(current->deno, fs::path(VLMR_SOURCE_DIR) / "artifacts/tools/deno");

  // The probe hands the runtime on, and the log shows the run's own list.
  auto info = probe_reference_info(kLink, CancelFlag{}, ProgressSender{});
  ASSERT_TRUE(info.ok()) << info.error();
  const auto calls = fake.calls();
  // One entry although resolve_ytdlp also ran twice: the log is expected to hold the probe's
  // metadata call and no version queries.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0], ElementsAreArray(ytdlp_metadata_args(*current, kLink, 1)));
  EXPECT_THAT(calls[0], Contains("deno:" + current->deno->string()));
}

// The link ends in /video/2, and that number must show up twice: as --playlist-items 2 in the call
// and as _v2 in the id. The answer has a single entry because only that item was asked for, and
// its title wins over the title of the post.
TEST(ProbeReferenceInfo, ReadsTheRecordOfTheChosenItem) {
  TempDir dir;
  FakeYtDlpEnv fake(dir);
  testing::write_file(dir / "answer.json",
                      R"({"title": "Post", "entries": [{"title": "Second video", "duration": 6.5,)"
                      R"( "width": 720, "height": 1280, "uploader": "kim"}]})");
  ScopedEnv answer("VLMR_FAKE_YTDLP_JSON", (dir / "answer.json").string());
  const std::string link = "https://x.com/kim/status/42/video/2";
  testing::EventLog events;
  auto info = probe_reference_info(link, CancelFlag{}, events.sender());
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(*info, (ReferenceInfo{"social_twitter__42_v2", "Second video", 6.5, std::nullopt, link,
                                  "kim", 720, 1280}));
  // The probe reports a single stage, however many fields it reads from the answer.
  EXPECT_THAT(testing::stages(events.finish()), ElementsAre("레퍼런스 정보 확인"));
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0],
              ElementsAreArray(Args{"--playlist-items", "2", "--ignore-config",
                                    "--dump-single-json", "--skip-download", "--no-playlist",
                                    "--no-warnings", "--socket-timeout", "20", "--", link}));

  // An empty playlist answer: the top level is the record.
  testing::write_file(dir / "answer.json", R"({"title": "Post", "entries": []})");
  auto top = probe_reference_info(link, CancelFlag{}, ProgressSender{});
  ASSERT_TRUE(top.ok()) << top.error();
  EXPECT_EQ(top->title, "Post");
}

TEST(ProbeReferenceInfo, FailuresAndRefusals) {
  TempDir dir;
  FakeYtDlpEnv fake(dir);
  // A local host name is refused by the link check. The empty call log proves that this happens
  // before yt-dlp is started.
  auto refused = probe_reference_info("https://localhost/v", CancelFlag{}, ProgressSender{});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "공개 사이트의 영상 링크를 입력해주세요.");
  EXPECT_THAT(fake.calls(), IsEmpty());

  // The fake succeeds here but prints something that is not JSON. The message must keep the
  // parser's position, so that a broken answer can be traced.
  testing::write_file(dir / "bad.json", "not json");
  ScopedEnv answer("VLMR_FAKE_YTDLP_JSON", (dir / "bad.json").string());
  auto bad = probe_reference_info(kLink, CancelFlag{}, ProgressSender{});
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error(), ::testing::StartsWith("영상 메타데이터 오류: "));
  EXPECT_THAT(bad.error(), HasSubstr("at line 1 column"));

  // yt-dlp's own failure comes back explained.
  ScopedEnv mode("VLMR_FAKE_YTDLP_MODE", "fail");
  ScopedEnv error("VLMR_FAKE_YTDLP_ERROR", "[youtube] dQw4w9WgXcQ: Private video");
  auto restricted = probe_reference_info(kLink, CancelFlag{}, ProgressSender{});
  ASSERT_FALSE(restricted.ok());
  // The explanation comes first and yt-dlp's own words after it, as explain_download_error()
  // builds it.
  EXPECT_THAT(restricted.error(),
              ::testing::StartsWith("로그인이 필요하거나 접근이 제한된 영상입니다."));
  EXPECT_THAT(restricted.error(), HasSubstr("Private video"));
}

}  // namespace
}  // namespace vlmr
