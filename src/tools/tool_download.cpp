/*
 * Checks where tool downloads may come from, reads the checksum list that names them, and fetches
 * a file while hashing it. A base address is checked and normalised first, because the manifest
 * and file addresses are resolved below it. The fetch hands two callbacks to the
 * redirect-following exchange: one judges the response head, the other passes each body chunk to
 * the caller's sink and then to the digest. The digest comes back to the caller, and nothing here
 * compares it with the manifest. Failures are returned as texts.
 */
#include "tools/tool_download.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "foundation/hashing.h"
#include "foundation/text.h"

namespace vlmr {
namespace {

// Explicit ASCII ranges keep the answer independent of the locale. "/", "%", "?" and "#" are left
// out, so a name that passes stays a single path segment in an address.
bool is_manifest_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The first Unicode white-space character of valid UTF-8 text, with its size.
std::optional<std::pair<std::size_t, std::size_t>> find_whitespace(std::string_view text) {
  // The size is needed because white space can take several bytes: in "ab", U+3000, "c" the result
  // is (2, 3), and the rest of the line starts at byte 5.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (is_unicode_whitespace(next_code_point(text, pos))) return std::pair(start, pos - start);
  }
  return std::nullopt;
}

}  // namespace

Status check_download_url(const ParsedUrl& url) {
  if (!is_allowed_outbound_url(url))
    return fail("도구 다운로드는 HTTPS 또는 로컬 테스트 주소만 허용됩니다.");
  return {};
}

Result<ParsedUrl> check_tool_base_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return url;
  // The policy is applied before any rewriting, so a refused scheme or host is reported as such
  // and not as a parse error.
  if (auto allowed = check_download_url(*url); !allowed) return std::move(allowed).take_error();
  // A bare "?" or "#" counts too: the base is joined with relative names.
  if (url->query || url->fragment)
    return fail("도구 서버 주소에 query/fragment를 사용할 수 없습니다.");
  std::string base = url->href;
  // All trailing slashes go, then one is added: ".../tools///" and ".../tools" both become
  // ".../tools/". Without the final slash, resolving "linux/x" would replace "tools" instead of
  // going below it.
  base.erase(base.find_last_not_of('/') + 1);
  return parse_url(base + "/");
}

HttpClientSettings tool_download_client_settings() {
  HttpClientSettings settings;
  settings.connect_timeout = std::chrono::seconds(10);
  settings.total_timeout = std::chrono::seconds(60);
  settings.user_agent = std::string(kToolRepairUserAgent);
  return settings;
}

Result<Sha256Manifest> parse_sha256_manifest(std::string_view text) {
  Sha256Manifest manifest;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Without a final newline `end` is the text's size, so `start` ends up one past it and the
    // loop stops. An empty text gives an empty manifest, not an error.
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode_whitespace(line);
    if (line.empty() || line.front() == '#') continue;

    const auto space = find_whitespace(line);
    if (!space) return fail("SHA256 manifest 형식 오류");
    // The line is trimmed already, so the digest cannot be empty here. In "<64 digits>  *ffmpeg"
    // the first blank is at byte 64, the second is trimmed and the "*" dropped, leaving "ffmpeg".
    const std::string_view digest = line.substr(0, space->first);
    std::string_view name = trim_unicode_whitespace(line.substr(space->first + space->second));
    if (name.starts_with('*')) name.remove_prefix(1);

    bool safe =
        digest.size() == 64 && !name.empty() && name.size() <= 128 && name != "." && name != "..";
    for (char c : digest) safe = safe && is_hex_digit(c);
    for (char c : name) safe = safe && is_manifest_name_byte(c);
    if (!safe) return fail("안전하지 않은 SHA256 manifest 항목입니다.");
    // `emplace` keeps the first entry and reports false for a repeated name, even when both
    // digests agree. Names differing only in case count as two.
    if (!manifest.emplace(std::string(name), ascii_lower(digest)).second)
      return fail("중복 SHA256 manifest 항목입니다.");
  }
  return manifest;
}

Result<ParsedUrl> tool_manifest_url(const ParsedUrl& base) {
  return resolve_url(base, fmt::format("{}/SHA256SUMS.txt", kToolPlatformFolder));
}

Result<ParsedUrl> tool_file_url(const ParsedUrl& base, std::string_view tool) {
  return resolve_url(base, fmt::format("{}/{}", kToolPlatformFolder, tool));
}

Result<std::string> download_tool_file(HttpClient& client, const ParsedUrl& url,
                                       std::uint64_t limit, const CancelFlag& cancel,
                                       const ByteSink& sink) {
  if (cancel.is_set()) return fail(std::string(kCancelledText));
  RedirectPolicy policy;
  policy.max_redirects = kMaxToolRedirects;
  policy.check_url = check_download_url;
  policy.other_origin_text = "다른 출처로의 도구 다운로드 리디렉션은 허용되지 않습니다.";
  policy.too_many_text = "도구 다운로드 리디렉션이 너무 많습니다.";
  policy.no_location_text = "리디렉션 주소가 없습니다.";

  // This state is shared with the two callbacks by reference, so it must outlive the exchange
  // below.
  bool final_response = false;
  Sha256Stream digest;
  std::uint64_t total = 0;
  const HeadHandler on_head = [&](const HttpHead& head) -> Result<HeadAction> {
    if (head.status == 200) {
      // The declared length is only an early refusal; a response without one is held to the limit
      // chunk by chunk.
      if (head.content_length && *head.content_length > limit)
        return fail("도구 다운로드 크기 제한 초과");
      final_response = true;
      return HeadAction::kReadBody;
    }
    return fail(fmt::format("도구 서버 HTTP {}", http_status_text(head.status)));
  };
  const ChunkHandler on_chunk = [&](std::string_view chunk) -> Status {
    // The chunk is counted before it is written. With a limit of 10, chunks of 6 and 4 bytes pass,
    // and one byte more fails unwritten.
    total += chunk.size();
    if (total > limit) return fail("도구 다운로드 크기 제한 초과");
    if (cancel.is_set()) return fail(std::string(kCancelledText));
    if (auto written = sink(chunk); !written) return written;
    // Hashing follows a successful write, so the digest never covers bytes the sink refused.
    digest.update(chunk);
    return {};
  };

  auto outcome =
      exchange_following_redirects(client, HttpRequest{}, url, policy, cancel, on_head, on_chunk);
  if (!outcome) return std::move(outcome).take_error();
  switch (outcome->failure) {
    case HttpFailure::kCancelled:
      return fail(std::string(kCancelledText));
    case HttpFailure::kNoResponse:
      return fail(fmt::format("도구 다운로드 실패: {}", outcome->text));
    case HttpFailure::kBody:
      return fail(fmt::format("도구 다운로드 중단: {}", outcome->text));
    case HttpFailure::kRefused:
      return fail(std::move(outcome->text));
    case HttpFailure::kNone:
      break;
  }
  // An exchange that ends without failure but never showed a 200 head would otherwise return the
  // hash of no bytes.
  if (!final_response) return fail("도구 서버 응답이 없습니다.");
  if (cancel.is_set()) return fail(std::string(kCancelledText));
  return digest.finish_hex();
}

}  // namespace vlmr
