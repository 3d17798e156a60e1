#include "reference/reference_url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

namespace vlmr {
namespace {

using ::testing::StartsWith;

const std::string kControl = "링크에 제어 문자가 있습니다.";
const std::string kNotALink = "영상 링크를 확인해주세요.";
const std::string kHttpOnly = "HTTP(S) 공개 영상 링크만 사용할 수 있습니다.";
const std::string kPublicSite = "공개 사이트의 영상 링크를 입력해주세요.";
const std::string kLookalike = "영상 사이트 주소를 확인해주세요.";
const std::string kVideoSite = "YouTube 영상 링크를 확인해주세요.";
const std::string kXPost = "X 영상 게시물 링크를 입력해주세요.";
const std::string kXNumber = "게시물 영상 번호 오류";
const std::string kInstagram = "Instagram 게시물 또는 릴스 링크를 입력해주세요.";
const std::string kId = "dQw4w9WgXcQ";

struct LinkCase {
  std::string link;
  std::string expected;  // the error text, or the cache id ("web_" alone: any page id)
  std::uint64_t item = 1;
};

// Messages are Korean; cache ids are ASCII.
bool is_message(const std::string& text) {
  for (unsigned char c : text)
    if (c >= 0x80) return true;
  return false;
}

// Failures name the link, not the case's bytes.
void PrintTo(const LinkCase& c, std::ostream* out) { *out << '"' << c.link << '"'; }

// A readable test name: the case's number and its link with every
// character that a name cannot hold made "_".
std::string link_case_name(const ::testing::TestParamInfo<LinkCase>& info) {
  std::string name = std::to_string(info.index) + "_";
  for (char c : info.param.link.substr(0, 60))
    name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return name;
}

class LinkRules : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkRules, NormaliseOrRefuse) {
  const LinkCase& c = GetParam();
  auto url = normalize_reference_url(c.link);
  auto checked = check_reference_url(c.link);
  auto parts = reference_url_parts(c.link);
  if (is_message(c.expected)) {
    ASSERT_FALSE(url.ok()) << c.link << " gave " << url->cache_id;
    EXPECT_EQ(url.error(), c.expected) << c.link;
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), c.expected);
    EXPECT_FALSE(parts.has_value());
    return;
  }
  ASSERT_TRUE(url.ok()) << c.link << ": " << url.error();
  if (c.expected == "web_") {
    EXPECT_THAT(url->cache_id, StartsWith("web_"));
    EXPECT_EQ(url->cache_id.size(), 68u);
  } else {
    EXPECT_EQ(url->cache_id, c.expected) << c.link;
  }
  EXPECT_EQ(url->item_number, c.item) << c.link;
  EXPECT_TRUE(checked.ok());
  EXPECT_EQ(parts, url->cache_id);
}

const std::string kWatch = "https://www.youtube.com/watch?v=" + kId;

INSTANTIATE_TEST_SUITE_P(
    Validation, LinkRules,
    ::testing::Values(
        // Control characters are looked for before anything is trimmed.
        LinkCase{kWatch + "\n", kControl}, LinkCase{"\t" + kWatch, kControl},
        LinkCase{kWatch + "\x7f", kControl}, LinkCase{"https://youtu.be/\xc2\x85x", kControl},
        LinkCase{kWatch + "   ", kId}, LinkCase{"\xe3\x80\x80 " + kWatch, kId},
        LinkCase{"", kNotALink}, LinkCase{"not a link", kNotALink},
        LinkCase{"https://\xff.com/x", kNotALink},
        LinkCase{"ftp://example.com/video.mp4", kHttpOnly},
        LinkCase{"file:///tmp/video.mp4", kHttpOnly},
        LinkCase{"https://user@example.com/v", kHttpOnly},
        LinkCase{"https://user:secret@example.com/v", kHttpOnly},
        LinkCase{"https://example.com:8443/v", kHttpOnly},
        LinkCase{"https://example.com:443/v", "web_"}, LinkCase{"http://example.com:80/v", "web_"},
        LinkCase{"http://93.184.216.34/v", kHttpOnly}, LinkCase{"http://0x7f.1/v", kHttpOnly},
        LinkCase{"http://[2001:db8::1]/v", kHttpOnly}, LinkCase{"https://intranet/v", kPublicSite},
        LinkCase{"https://video.local/v", kPublicSite},
        LinkCase{"https://my.example/v", kPublicSite},
        LinkCase{"https://localhost./v", kPublicSite}, LinkCase{"https://LOCALHOST/v", kPublicSite},
        LinkCase{"https://shop.onion../v", kPublicSite},
        LinkCase{"https://youtube.com.evil.org/watch?v=" + kId, kLookalike},
        LinkCase{"https://www.youtube.com.evil.org/watch?v=" + kId, kLookalike},
        LinkCase{"https://x.com.example.org/a/status/1", kLookalike},
        LinkCase{"https://instagram.com.example.org/p/abc", kLookalike},
        LinkCase{"https://notyoutube.com.example.org/watch?v=" + kId, "web_"}),
    link_case_name);

INSTANTIATE_TEST_SUITE_P(
    VideoSite, LinkRules,
    ::testing::Values(LinkCase{kWatch, kId},
                      LinkCase{"HTTPS://WWW.YOUTUBE.COM/watch?v=" + kId, kId},
                      LinkCase{"https://youtube.com/watch?t=30&v=" + kId, kId},
                      LinkCase{"https://m.youtube.com/watch?v=" + kId + "&v=zzzzzzzzzzz", kId},
                      LinkCase{"https://youtube.com/watch?v=dQw4w9WgX%2DQ", "dQw4w9WgX-Q"},
                      LinkCase{"https://www.youtube.com/watch/?v=" + kId, kVideoSite},
                      LinkCase{"https://www.youtube.com/watch?v=dQw4w9WgXc", kVideoSite},
                      LinkCase{"https://www.youtube.com/watch?v=dQw4w9WgXcQQ", kVideoSite},
                      LinkCase{"https://www.youtube.com/watch?v=dQw4w9WgX.Q", kVideoSite},
                      LinkCase{"https://www.youtube.com/watch?list=abc", kVideoSite},
                      LinkCase{"https://www.youtube.com/", kVideoSite},
                      LinkCase{"https://m.youtube.com/shorts/" + kId, kId},
                      LinkCase{"https://www.youtube-nocookie.com/embed/" + kId + "?start=3", kId},
                      LinkCase{"https://www.youtube.com/live/" + kId + "/more", kId},
                      LinkCase{"https://www.youtube.com/shorts", kVideoSite},
                      LinkCase{"https://youtu.be/" + kId + "?si=abc&t=5", kId},
                      LinkCase{"https://youtu.be/", kVideoSite},
                      // A trailing dot makes the host another one: a page id.
                      LinkCase{"https://www.youtube.com./watch?v=" + kId, "web_"},
                      LinkCase{"https://youtube.com/watch#v=" + kId, kVideoSite}),
    link_case_name);

const std::string kStatus = "https://x.com/someone/status/1234567890";

INSTANTIATE_TEST_SUITE_P(
    XPosts, LinkRules,
    ::testing::Values(
        LinkCase{kStatus, "social_twitter__1234567890"},
        LinkCase{kStatus + "/video/1", "social_twitter__1234567890"},
        LinkCase{kStatus + "/video/3", "social_twitter__1234567890_v3", 3},
        LinkCase{kStatus + "/video/+20", "social_twitter__1234567890_v20", 20},
        LinkCase{kStatus + "/video/0", kXNumber}, LinkCase{kStatus + "/video/21", kXNumber},
        LinkCase{kStatus + "/video/two", kXNumber}, LinkCase{kStatus + "/video", kXNumber},
        LinkCase{kStatus + "/video/", kXNumber},
        LinkCase{kStatus + "/photo/2", "social_twitter__1234567890"},
        LinkCase{"https://twitter.com/i/web/status/987", "social_twitter__987"},
        LinkCase{"https://mobile.twitter.com/a/status/987?s=20", "social_twitter__987"},
        LinkCase{"https://www.x.com/a/status/" + std::string(30, '9'),
                 "social_twitter__" + std::string(30, '9')},
        LinkCase{"https://x.com/a/status/" + std::string(31, '9'), kXPost},
        LinkCase{"https://x.com/someone", kXPost},
        LinkCase{"https://x.com/someone/likes/123", kXPost},
        LinkCase{"https://x.com/someone/status/12ab", kXPost}),
    link_case_name);

INSTANTIATE_TEST_SUITE_P(
    InstagramPosts, LinkRules,
    ::testing::Values(LinkCase{"https://www.instagram.com/p/Cabc_12-x/",
                               "social_instagram__Cabc_12-x"},
                      LinkCase{"https://instagram.com/reel/XYZ", "social_instagram__XYZ"},
                      LinkCase{"https://instagram.com/reels/XYZ/", "social_instagram__XYZ"},
                      LinkCase{"https://instagram.com/tv/XYZ", "social_instagram__XYZ"},
                      LinkCase{"https://instagram.com/someone/reel/XYZ", "social_instagram__XYZ"},
                      LinkCase{"https://instagram.com/stories/someone/123", kInstagram},
                      LinkCase{"https://instagram.com/p/", kInstagram},
                      LinkCase{"https://instagram.com/p/bad.id", kInstagram},
                      LinkCase{"https://instagram.com/p/" + std::string(65, 'a'), kInstagram}),
    link_case_name);

std::string page_id(const std::string& link) {
  auto url = normalize_reference_url(link);
  EXPECT_TRUE(url.ok()) << link << ": " << url.error();
  return url.ok() ? url->cache_id : "";
}

TEST(PageLinks, IdIsTheDigestOfTheCleanedLink) {
  EXPECT_EQ(page_id("https://example.com/clip?id=5"),
            "web_26faab7e5d208ad663f7fb54d477c7efb0a1b961d6474b5d1d25b318ec234a47");
  // Query values are decoded and written back by the form rules.
  EXPECT_EQ(page_id("https://Example.com/a b/clip?q=café au lait#top"),
            "web_1555136998fbd8e6bab1650f2cf4ff3d7628fbca7243c4b38cd5477acfe28b13");
}

TEST(PageLinks, TrackingParametersAndFragmentsDoNotCount) {
  const std::string base = page_id("https://example.com/clip?id=5");
  for (const char* same : {"https://example.com/clip?id=5&utm_source=x#frag",
                           "https://example.com/clip?gclid=1&id=5&fbclid=2",
                           "https://example.com/clip?utm_=1&id=5&utm_campaign=summer&&"})
    EXPECT_EQ(page_id(same), base) << same;
  EXPECT_NE(page_id("https://example.com/clip?UTM_source=x&id=5"), base);
  EXPECT_EQ(page_id("https://example.com/clip"), page_id("https://example.com/clip?utm_source=x"));
  EXPECT_NE(page_id("https://example.com/clip?a=1&b=2"),
            page_id("https://example.com/clip?b=2&a=1"));
  EXPECT_EQ(page_id("https://example.com/clip?a"), page_id("https://example.com/clip?a="));
}

TEST(LinkHelpers, HostAndIdRules) {
  for (const char* local : {"localhost", "lan", "printer.lan", "a.b.internal", "x.test", "onion"})
    EXPECT_TRUE(is_local_host_name(local)) << local;
  for (const char* public_host : {"example.com", "mylocalhost", "home.example.org", "xtest"})
    EXPECT_FALSE(is_local_host_name(public_host)) << public_host;
  EXPECT_TRUE(host_has_dot("a.b"));
  EXPECT_FALSE(host_has_dot("ab"));
  EXPECT_TRUE(is_valid_reference_id("a"));
  EXPECT_TRUE(is_valid_reference_id(std::string(64, 'Z')));
  EXPECT_TRUE(is_valid_reference_id("A_b-9"));
  EXPECT_FALSE(is_valid_reference_id(""));
  EXPECT_FALSE(is_valid_reference_id(std::string(65, 'a')));
  EXPECT_FALSE(is_valid_reference_id("a b"));
  EXPECT_TRUE(is_tracking_param("utm_source"));
  EXPECT_TRUE(is_tracking_param("utm_"));
  EXPECT_TRUE(is_tracking_param("gclid"));
  EXPECT_TRUE(is_tracking_param("fbclid"));
  EXPECT_FALSE(is_tracking_param("UTM_source"));
  EXPECT_FALSE(is_tracking_param("Gclid"));
  EXPECT_FALSE(is_tracking_param("utm"));
}

TEST(DownloadQualityNames, ExactNamesOnly) {
  for (std::size_t i = 0; i < kDownloadQualityNames.size(); ++i) {
    auto quality = parse_download_quality(kDownloadQualityNames[i]);
    ASSERT_TRUE(quality.has_value());
    EXPECT_EQ(download_quality_name(*quality), kDownloadQualityNames[i]);
  }
  for (const char* refused : {"BEST", "Best", "1080p", "1440", "", " best", "2160"})
    EXPECT_FALSE(parse_download_quality(refused).has_value()) << refused;
  EXPECT_EQ(download_quality_height(DownloadQuality::P480), 480u);
  EXPECT_EQ(download_quality_height(DownloadQuality::BestVideo), std::nullopt);
}

}  // namespace
}  // namespace vlmr
