#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/result.h"
#include "foundation/url.h"

namespace vlmr {

// A public video link reduced to what names its video: the cache id (ASCII
// letters, digits, "_" and "-", at most 82 characters) and which video of a
// post with several is meant (1 to 20). It keeps no link text: tools always
// receive the link as the caller gave it.
struct ReferenceUrl {
  std::string cache_id;
  std::uint64_t item_number = 1;

  bool operator==(const ReferenceUrl&) const = default;
};

// Accepts only a public HTTP(S) address of a named site; the parsed link, or
// the one message of the first rule it breaks.
Result<ParsedUrl> validate_public_video_link(std::string_view link);

// Validates the link, then classifies it by site: video site, X post,
// Instagram post or reel, or any other public page ("web_" and the SHA-256
// of the link without fragment and tracking parameters).
Result<ReferenceUrl> normalize_reference_url(std::string_view link);

// Nothing when the text is a usable public video link, else the one error
// text of the link rules. Only examines the text.
Status check_reference_url(std::string_view link);

// The cache id alone; nothing when the link does not normalise.
std::optional<std::string> reference_url_parts(std::string_view link);

// "localhost", "local", "internal", "lan", "home", "test", "invalid",
// "example", "onion", or a name ending in "." and one of them.
bool is_local_host_name(std::string_view host);
bool host_has_dot(std::string_view host);
// 1 to 64 characters, each an ASCII letter, digit, "_" or "-".
bool is_valid_reference_id(std::string_view text);
// A decoded query name beginning with "utm_", or "gclid" or "fbclid"
// (case-sensitive).
bool is_tracking_param(std::string_view name);

// Download quality of a reference video; the names are the texts callers
// pass ("best", "bestvideo", "bestaudio", "1080", "720", "480", "360").
enum class DownloadQuality { Best, BestVideo, BestAudio, P1080, P720, P480, P360 };

inline constexpr std::array<std::string_view, 7> kDownloadQualityNames = {
    "best", "bestvideo", "bestaudio", "1080", "720", "480", "360"};

inline constexpr std::string_view kUnsupportedQualityText = "지원하지 않는 다운로드 품질입니다.";

// Exact, case-sensitive; no trimming.
std::optional<DownloadQuality> parse_download_quality(std::string_view text);
std::string_view download_quality_name(DownloadQuality quality);
// The height limit of the four height qualities; nothing for the others.
std::optional<std::uint32_t> download_quality_height(DownloadQuality quality);

}  // namespace vlmr
