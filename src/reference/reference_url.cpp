/*
 * Checks a link as text and turns it into a cache id and a video number.
 * validate_public_video_link first refuses what cannot be a public web page;
 * normalize_reference_url then picks a parser by exact host name for YouTube, X or Instagram, and
 * hashes the cleaned link of other sites. Several spellings of one post lead to the same id, so a
 * change to these rules also changes which links share an id. Failures carry a message in Korean.
 * The last functions translate download qualities to names and heights.
 */
#include "reference/reference_url.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "convert/codec.h"
#include "foundation/hashing.h"
#include "foundation/text.h"

namespace vlmr {
namespace {

constexpr std::string_view kControlCharacter = "링크에 제어 문자가 있습니다.";
constexpr std::string_view kNotALink = "영상 링크를 확인해주세요.";
constexpr std::string_view kNotPublicHttp = "HTTP(S) 공개 영상 링크만 사용할 수 있습니다.";
constexpr std::string_view kNotPublicSite = "공개 사이트의 영상 링크를 입력해주세요.";
constexpr std::string_view kLookalikeSite = "영상 사이트 주소를 확인해주세요.";
constexpr std::string_view kBadPath = "영상 링크 오류";
constexpr std::string_view kBadVideoSiteLink = "YouTube 영상 링크를 확인해주세요.";
constexpr std::string_view kBadXLink = "X 영상 게시물 링크를 입력해주세요.";
constexpr std::string_view kBadXVideoNumber = "게시물 영상 번호 오류";
constexpr std::string_view kBadInstagramLink = "Instagram 게시물 또는 릴스 링크를 입력해주세요.";

constexpr std::string_view kVideoShortHost = "youtu.be";
constexpr std::array<std::string_view, 5> kVideoSiteHosts = {
    "youtube.com", "www.youtube.com", "m.youtube.com", "www.youtube-nocookie.com", kVideoShortHost};
constexpr std::array<std::string_view, 5> kXHosts = {"x.com", "www.x.com", "twitter.com",
                                                     "www.twitter.com", "mobile.twitter.com"};
constexpr std::array<std::string_view, 2> kInstagramHosts = {"instagram.com", "www.instagram.com"};
// Recognised site domains that may not open a longer host name.
constexpr std::array<std::string_view, 5> kSiteDomains = {"youtube.com", "youtu.be", "x.com",
                                                          "twitter.com", "instagram.com"};
constexpr std::array<std::string_view, 9> kLocalNames = {
    "localhost", "local", "internal", "lan", "home", "test", "invalid", "example", "onion"};

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& set) {
  for (auto item : set)
    if (text == item) return true;
  return false;
}

// C0 controls, DEL and the C1 controls (UTF-8 C2 80 to C2 9F).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // Works on raw bytes, as UTF-8 validity is tested later. C2 85 is refused, while C2 A0, the
    // no-break space, passes. A C2 at the very end is left to the validity test.
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

std::string_view without_trailing_dots(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host;
}

// The parser writes IPv4 hosts in dotted decimal and IPv6 hosts in brackets;
// a domain never consists of digits and dots alone.
bool is_ip_host(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// The path after its first "/", split at every "/", as written.
std::vector<std::string_view> path_segments(std::string_view path) {
  // `path` must start with "/", or substr drops a real character and throws on an empty path. At
  // least one segment comes back, which lets callers read segments[0] untested: "/" gives one
  // empty segment, "/a/" gives "a" and an empty one. The segments are views into the path, so the
  // parsed link has to outlive them.
  std::vector<std::string_view> segments;
  std::string_view rest = path.substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    rest.remove_prefix(slash + 1);
  }
}

bool is_id_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

Result<ReferenceUrl> video_site_url(std::string_view host, const ParsedUrl& url,
                                    const std::vector<std::string_view>& segments) {
  // Stays empty for a link such as "/shorts" with no id after it, and then fails the length test
  // below.
  std::string candidate;
  if (host == kVideoShortHost) {
    candidate = std::string(segments[0]);
  } else if (segments[0] == "shorts" || segments[0] == "embed" || segments[0] == "live") {
    if (segments.size() > 1) candidate = std::string(segments[1]);
  } else {
    if (url.path != "/watch") return fail(std::string(kBadVideoSiteLink));
    bool found = false;
    // The first `v` decides, even if a later one would fit better; its value is moved out, so the
    // loop must stop there.
    for (auto& [name, value] : parse_form_pairs(url.query.value_or(""))) {
      if (name == "v") {
        candidate = std::move(value);
        found = true;
        break;
      }
    }
    if (!found) return fail(std::string(kBadVideoSiteLink));
  }
  // poll_reference_preview recognises a video site id by this exact length, so the two tests have
  // to change together.
  if (candidate.size() != 11) return fail(std::string(kBadVideoSiteLink));
  for (char c : candidate)
    if (!is_id_character(c)) return fail(std::string(kBadVideoSiteLink));
  return ReferenceUrl{std::move(candidate), 1};
}

Result<ReferenceUrl> x_post_url(const std::vector<std::string_view>& segments) {
  // Two shapes are accepted. "/name/status/123" has its id at index 2, "/i/web/status/123" at
  // index 3; in both, "status" stands right before the id.
  const bool web_status =
      segments.size() >= 3 && segments[0] == "i" && segments[1] == "web" && segments[2] == "status";
  const std::size_t id_at = web_status ? 3 : 2;
  const std::string_view id = id_at < segments.size() ? segments[id_at] : std::string_view();
  // The size test has to come first, as it guards the index id_at - 1. A missing id is an empty
  // view here, which all_digits refuses. The id stays text, so 30 digits cannot overflow anything.
  if (segments.size() < id_at || segments[id_at - 1] != "status" || !all_digits(id) ||
      id.size() > 30)
    return fail(std::string(kBadXLink));
  std::uint64_t video = 1;
  // Other segments after the id are ignored: "/name/status/123/photo/2" still means video 1.
  if (id_at + 1 < segments.size() && segments[id_at + 1] == "video") {
    if (id_at + 2 >= segments.size()) return fail(std::string(kBadXVideoNumber));
    const auto number = parse_whole_number<std::uint64_t>(segments[id_at + 2]);
    if (!number || *number < 1 || *number > 20) return fail(std::string(kBadXVideoNumber));
    video = *number;
  }
  // The first video gets the plain id, so "/name/status/123" and "/name/status/123/video/1" share
  // social_twitter__123, while "/video/3" gives social_twitter__123_v3.
  if (video == 1) return ReferenceUrl{fmt::format("social_twitter__{}", id), 1};
  return ReferenceUrl{fmt::format("social_twitter__{}_v{}", id, video), video};
}

Result<ReferenceUrl> instagram_url(const std::vector<std::string_view>& segments) {
  // Covers links with the account name in front: "/name/reel/ABC" has its id at index 2,
  // "/reel/ABC" at index 1.
  const bool user_reel = segments.size() >= 2 && (segments[1] == "reel" || segments[1] == "reels");
  const std::size_t id_at = user_reel ? 2 : 1;
  const std::string_view kind = segments[id_at - 1];
  const std::string_view id = id_at < segments.size() ? segments[id_at] : std::string_view();
  // `kind` is tested but left out of the id, so "/p/ABC" and "/reel/ABC" give the same one.
  if (!(kind == "p" || kind == "tv" || kind == "reel" || kind == "reels") ||
      !is_valid_reference_id(id))
    return fail(std::string(kBadInstagramLink));
  return ReferenceUrl{fmt::format("social_instagram__{}", id), 1};
}

// Any other public page: the link without fragment and tracking parameters,
// hashed.
ReferenceUrl web_page_url(const ParsedUrl& url) {
  // "?a=1&utm_source=b" ends up with the same id as "?a=1". The scheme is part of the hashed text,
  // so the http and https forms of a page get different ids.
  auto pairs = parse_form_pairs(url.query.value_or(""));
  std::erase_if(pairs, [](const auto& pair) { return is_tracking_param(pair.first); });
  std::string cleaned = fmt::format("{}://{}{}", url.scheme, url.host.value_or(""), url.path);
  if (!pairs.empty()) {
    cleaned += '?';
    cleaned += serialize_form_pairs(pairs);
  }
  return ReferenceUrl{"web_" + sha256_hex(cleaned), 1};
}

}  // namespace

Result<ParsedUrl> validate_public_video_link(std::string_view link) {
  // Runs before the trim, so a link ending in a line break is refused, not shortened.
  if (has_control_character(link)) return fail(std::string(kControlCharacter));
  if (!is_valid_utf8(link)) return fail(std::string(kNotALink));
  auto parsed = parse_url(trim_unicode_whitespace(link));
  if (!parsed) return fail(std::string(kNotALink));
  const ParsedUrl& url = *parsed;
  // `url.host` is tested before is_ip_host reads it. Callers rely on this too: a link that passes
  // has a host.
  if ((url.scheme != "http" && url.scheme != "https") || !url.username.empty() ||
      !url.password.empty() || url.port || !url.host || is_ip_host(*url.host))
    return fail(std::string(kNotPublicHttp));
  // Without this, "localhost." would contain a dot and match none of the local names.
  const std::string_view host = without_trailing_dots(*url.host);
  if (!host_has_dot(host) || is_local_host_name(host)) return fail(std::string(kNotPublicSite));
  std::string_view bare = host;
  if (starts_with(bare, "www.")) bare.remove_prefix(4);
  for (auto domain : kSiteDomains) {
    if (bare.size() > domain.size() && starts_with(bare, domain) && bare[domain.size()] == '.')
      return fail(std::string(kLookalikeSite));
  }
  return parsed;
}

Result<ReferenceUrl> normalize_reference_url(std::string_view link) {
  auto parsed = validate_public_video_link(link);
  if (!parsed) return std::move(parsed).take_error();
  const ParsedUrl& url = *parsed;
  // path_segments depends on this leading slash.
  if (!starts_with(url.path, "/")) return fail(std::string(kBadPath));
  const auto segments = path_segments(url.path);
  const std::string& host = *url.host;
  // Whole names are compared, so a host missing from the lists, such as music.youtube.com, falls
  // through to the hashed id.
  if (one_of(host, kVideoSiteHosts)) return video_site_url(host, url, segments);
  if (one_of(host, kXHosts)) return x_post_url(segments);
  if (one_of(host, kInstagramHosts)) return instagram_url(segments);
  return web_page_url(url);
}

Status check_reference_url(std::string_view link) {
  auto url = normalize_reference_url(link);
  if (!url) return std::move(url).take_error();
  return {};
}

std::optional<std::string> reference_url_parts(std::string_view link) {
  auto url = normalize_reference_url(link);
  if (!url) return std::nullopt;
  // The video number is dropped, but above 1 it is still part of the id as "_v" and the number.
  return std::move(url->cache_id);
}

// Expects a host without trailing dots. "lan" and "nas.lan" match; "plan" does not, because the
// character before the name must be a dot.
bool is_local_host_name(std::string_view host) {
  for (auto name : kLocalNames) {
    if (host == name) return true;
    if (host.size() > name.size() && host.ends_with(name) &&
        host[host.size() - name.size() - 1] == '.')
      return true;
  }
  return false;
}

bool host_has_dot(std::string_view host) { return host.find('.') != std::string_view::npos; }

// Not a test for cache ids in general: the "web_" ids carry a SHA-256 in hex after the prefix and
// exceed 64 characters.
bool is_valid_reference_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text)
    if (!is_id_character(c)) return false;
  return true;
}

// Names are compared with their case. Adding or removing one changes the hashed id of the web
// pages whose links carry it.
bool is_tracking_param(std::string_view name) {
  return starts_with(name, "utm_") || name == "gclid" || name == "fbclid";
}

std::optional<DownloadQuality> parse_download_quality(std::string_view text) {
  return enum_from_name<DownloadQuality>(kDownloadQualityNames, text);
}

std::string_view download_quality_name(DownloadQuality quality) {
  // The enum value is the index, so the name table must keep the order of the enumerators.
  return kDownloadQualityNames[static_cast<std::size_t>(quality)];
}

std::optional<std::uint32_t> download_quality_height(DownloadQuality quality) {
  switch (quality) {
    case DownloadQuality::P1080:
      return 1080;
    case DownloadQuality::P720:
      return 720;
    case DownloadQuality::P480:
      return 480;
    case DownloadQuality::P360:
      return 360;
    default:
      // Qualities outside the four cases have no height, and callers must handle that.
      return std::nullopt;
  }
}

}  // namespace vlmr
