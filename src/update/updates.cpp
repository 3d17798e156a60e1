/*
 * Fetches the update manifest over the network and decides whether it offers a newer version for
 * this application. The address is checked first, then the body is collected under a size limit,
 * parsed as JSON and evaluated against the running version. Manifests meant for another runtime,
 * channel or platform give a normal status, while malformed ones give an error. Evaluation does no
 * network work and takes platform and architecture as arguments, so it can run on any parsed JSON
 * value. The version parser and comparison follow Semantic Versioning.
 */
#include "update/updates.h"

#include <fmt/format.h>

#include <string>

#include "foundation/json_io.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "net/http_client.h"

namespace vlmr {
namespace {

using Json = nlohmann::json;

constexpr unsigned kMaxUpdateRedirects = 5;
// 2 GiB; a package of exactly this size is still accepted.
constexpr std::uint64_t kMaxPackageBytes = 2147483648ull;

bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_identifier(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
      return false;
  return true;
}

// One part of the version core. "0" is accepted but "01" is not. Nineteen digits always fit in 64
// bits, while a twenty-digit number might not, so longer ones are refused.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  return parse_whole_number<std::uint64_t>(text, {.plus_sign = false, .max_digits = 19});
}

// Keeps empty parts: "1..2" gives "1", "" and "2", and an empty text gives one empty part. Callers
// rely on this to refuse stray dots. The views point into the caller's text and must not outlive
// it.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

std::string without_query(const ParsedUrl& url) {
  ParsedUrl copy = url;
  const std::size_t question = copy.href.find('?');
  if (question == std::string::npos) return copy.href;
  const std::size_t hash = copy.href.find('#', question);
  return copy.href.substr(0, question) +
         (hash == std::string::npos ? std::string() : copy.href.substr(hash));
}

// Null when the key is absent. The pointer refers into `object` and is valid only as long as that
// value lives unchanged.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_hex64(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Downloads the manifest into memory through two callbacks and hands it to the evaluation.
// Redirects are bounded in number, and their targets must meet the same address rules as the first
// address.
Result<UpdateStatus> fetch_update_manifest(HttpClient& client, const ParsedUrl& manifest_url,
                                           const CancelFlag& cancel) {
  RedirectPolicy policy;
  policy.max_redirects = kMaxUpdateRedirects;
  policy.check_url = [](const ParsedUrl& url) -> Status {
    auto checked = parse_secure_url(url.href);
    if (!checked) return std::move(checked).take_error();
    return {};
  };
  policy.other_origin_text = "다른 출처로의 업데이트 리디렉션은 허용되지 않습니다.";
  policy.too_many_text = "업데이트 리디렉션이 너무 많습니다.";
  policy.no_location_text = "업데이트 리디렉션 주소가 없습니다.";
  policy.bad_location_text = "업데이트 리디렉션 주소 오류";

  bool final_response = false;
  std::string body;
  const HeadHandler on_head = [&](const HttpHead& head) -> Result<HeadAction> {
    if (head.status == 200) {
      // Refuses an oversized body by its declared length before reading it. The header may be
      // absent, so the chunk handler counts the received bytes as well.
      if (head.content_length && *head.content_length > kUpdateManifestByteLimit)
        return fail("업데이트 정보가 너무 큽니다.");
      final_response = true;
      return HeadAction::kReadBody;
    }
    return fail(fmt::format("업데이트 서버 HTTP {}", http_status_text(head.status)));
  };
  const ChunkHandler on_chunk = [&](std::string_view chunk) -> Status {
    if (body.size() + chunk.size() > kUpdateManifestByteLimit)
      return fail("업데이트 정보가 너무 큽니다.");
    body.append(chunk);
    return {};
  };
  HttpRequest request;
  request.headers = {"Accept: application/json"};
  auto outcome = exchange_following_redirects(client, request, manifest_url, policy, cancel,
                                              on_head, on_chunk);
  if (!outcome) return std::move(outcome).take_error();
  // Each way the exchange can fail gets its own message. For a refusal, the text carried by the
  // outcome is passed on unchanged.
  switch (outcome->failure) {
    case HttpFailure::kCancelled:
      return fail(std::string(kCancelledText));
    case HttpFailure::kNoResponse:
      return fail("업데이트 서버에 연결할 수 없습니다. 인증서와 네트워크를 확인해주세요.");
    case HttpFailure::kBody:
      return fail("업데이트 정보를 받는 중 연결이 끊겼습니다.");
    case HttpFailure::kRefused:
      return fail(std::move(outcome->text));
    case HttpFailure::kNone:
      break;
  }
  // Without a 200 response there is no body to judge, so this is reported like a failed connection
  // instead of as bad JSON.
  if (!final_response)
    return fail("업데이트 서버에 연결할 수 없습니다. 인증서와 네트워크를 확인해주세요.");
  // A cancel that arrives after the last byte still counts.
  if (cancel.is_set()) return fail(std::string(kCancelledText));
  auto value = parse_json(body);
  if (!value) return fail("업데이트 정보가 JSON 형식이 아닙니다.");
  return evaluate_update_manifest(*value, manifest_url, "linux", "x64");
}

}  // namespace

// One rule for three uses: the manifest address, its redirect targets and the package address.
Result<ParsedUrl> parse_secure_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return fail("업데이트 주소가 올바르지 않습니다.");
  // An empty fragment counts too: a bare "#" still marks a fragment.
  if (!is_allowed_outbound_url(*url) || url->fragment)
    return fail("업데이트 조회에는 HTTPS 주소가 필요합니다.");
  return url;
}

std::string update_manifest_url() {
  // The first variable that is set to valid UTF-8 wins. One holding invalid UTF-8 is passed over
  // as if unset, and the next one, or finally the default, is used.
  for (const char* name : {"ZELTA_UPDATE_MANIFEST_URL", "KORVA_ENCODER_UPDATE_URL"}) {
    auto value = env_value(name);
    if (value && is_valid_utf8(*value)) return *value;
  }
  return std::string(kDefaultUpdateManifestUrl);
}

// Accepts exactly three core numbers, then optional pre-release and build parts. Surrounding
// spaces or a leading "v" are not stripped.
std::optional<SemVer> parse_semver(std::string_view text) {
  std::string_view core = text;
  std::optional<std::string_view> pre, build;
  // The build part is cut off first because it may contain "-". In "1.2.3+a-b", looking for the
  // dash first would leave "1.2.3+a" as the core and refuse a valid version.
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
  }
  // Only the first dash separates, so "1.0.0-rc-1" has the single pre-release identifier "rc-1".
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
  }
  const auto numbers = split_dots(core);
  if (numbers.size() != 3) return std::nullopt;
  SemVer version;
  auto major = parse_number(numbers[0]), minor = parse_number(numbers[1]),
       patch = parse_number(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  if (pre) {
    for (std::string_view part : split_dots(*pre)) {
      if (!is_identifier(part)) return std::nullopt;
      // Numeric identifiers must not have leading zeros: "1.0.0-01" is refused, "1.0.0-0" and
      // "1.0.0-01a" are not. compare_semver depends on this.
      if (is_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
      version.pre_release.emplace_back(part);
    }
  }
  // Build identifiers are checked but not stored, so "1.0.0+a" and "1.0.0+b" compare as equal.
  if (build) {
    for (std::string_view part : split_dots(*build))
      if (!is_identifier(part)) return std::nullopt;
  }
  return version;
}

// Returns -1, 0 or 1 as `a` is lower than, equal to or higher than `b`.
int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // With equal numbers, a release ranks above its pre-releases: "1.0.0" is higher than
  // "1.0.0-rc.1".
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    const bool xn = is_digits(x), yn = is_digits(y);
    if (xn && yn) {
      // Without leading zeros the longer number is the larger one, and at equal length text order
      // is number order. So "9" is below "10", and identifiers of any length compare without
      // overflow.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      // A numeric identifier ranks below one with letters or dashes: "1.0.0-1" is lower than
      // "1.0.0-a".
      return xn ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  // When all shared identifiers match, the longer list is higher: "alpha" is below "alpha.1".
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

// Checks run from general to specific: version, runtime, channel, platform entry, then package. Up
// to the platform entry a mismatch returns a status; once an entry for this platform exists, a bad
// address, hash or size is an error, even if the version is not newer.
Result<UpdateStatus> evaluate_update_manifest(const Json& manifest, const ParsedUrl& manifest_url,
                                              std::string_view platform,
                                              std::string_view architecture) {
  const Json* version_value = nullptr;
  if (manifest.is_object()) {
    version_value = member(manifest, "version");
    // The second key is used only when the first is absent. A "version" of the wrong type is not
    // replaced by it and fails below.
    if (!version_value) version_value = member(manifest, "latestVersion");
  }
  if (!version_value || !version_value->is_string() ||
      version_value->get_ref<const std::string&>().empty() ||
      version_value->get_ref<const std::string&>().size() > 128)
    return fail("업데이트 버전 정보가 없습니다.");
  const std::string& version_text = version_value->get_ref<const std::string&>();
  auto latest = parse_semver(version_text);
  if (!latest) return fail("업데이트 버전 형식이 올바르지 않습니다.");

  UpdateStatus status;
  status.latest_version = version_text;
  // This status and its reason are what the caller gets when the runtime is missing or different.
  // Every later return overwrites both.
  status.status = "legacy-channel";
  status.platform = std::string(platform);
  status.architecture = std::string(architecture);
  status.manifest_url = without_query(manifest_url);
  status.reason = fmt::format("기존 앱 배포 {} 확인 · Brisa용 업데이트는 아직 등록되지 않았습니다.",
                              version_text);

  const Json* runtime = member(manifest, "runtime");
  if (!runtime || !runtime->is_string() || *runtime != kAppRuntime) return status;
  const Json* channel = member(manifest, "channel");
  if (!channel || !channel->is_string() || *channel != kAppChannel) {
    status.status = "other-channel";
    status.reason = "현재 VLMR Encoder와 다른 배포 채널입니다.";
    return status;
  }
  const Json* entry = member(manifest, "platforms");
  // Descends two levels, for example platforms, "linux", "x64". A missing or non-object level
  // leaves `entry` null or a non-object, which the test below turns into "unsupported-platform".
  if (entry && entry->is_object()) entry = member(*entry, std::string(platform).c_str());
  if (entry && entry->is_object()) entry = member(*entry, std::string(architecture).c_str());
  if (!entry || !entry->is_object()) {
    status.status = "unsupported-platform";
    status.reason = fmt::format("{}/{}용 Brisa 업데이트 파일이 없습니다.", platform, architecture);
    return status;
  }

  const Json* url = member(*entry, "url");
  if (!url || !url->is_string()) return fail("업데이트 파일 주소가 없습니다.");
  auto package_url = parse_secure_url(url->get_ref<const std::string&>());
  if (!package_url) return std::move(package_url).take_error();
  // Compared with the address given as `manifest_url`, so a manifest cannot send the download to
  // another host.
  if (url_origin(*package_url) != url_origin(manifest_url))
    return fail("업데이트 파일은 배포 정보와 같은 출처여야 합니다.");
  const Json* sha256 = member(*entry, "sha256");
  if (!sha256 || !sha256->is_string() || !is_hex64(sha256->get_ref<const std::string&>()))
    return fail("업데이트 파일 SHA256이 올바르지 않습니다.");
  const Json* size = member(*entry, "size");
  // A value built in memory may hold a positive number as a signed integer.
  const bool whole = size && size->is_number_integer() &&
                     (size->is_number_unsigned() || size->get<std::int64_t>() >= 0);
  // `whole` is tested first so that the number is read only when it exists and is not negative.
  if (!whole || size->get<std::uint64_t>() == 0 || size->get<std::uint64_t>() > kMaxPackageBytes)
    return fail("업데이트 파일 크기가 올바르지 않습니다.");
  // The kind is optional: one that is not text or is longer than 80 bytes is dropped without an
  // error.
  if (const Json* kind = member(*entry, "kind");
      kind && kind->is_string() && kind->get_ref<const std::string&>().size() <= 80)
    status.package_kind = kind->get<std::string>();
  // Filled in before the versions are compared, so a "current" status carries the package too. The
  // hash is lowered here because is_hex64 accepts both cases.
  status.package =
      UpdatePackage{std::move(*package_url), ascii_lower(sha256->get_ref<const std::string&>()),
                    size->get<std::uint64_t>()};

  // Parsed once, on first use. kAppVersion must be a valid semantic version, since the result is
  // dereferenced without a test.
  static const SemVer current = *parse_semver(kAppVersion);
  // An equal or older manifest version both end as "current", so a downgrade is not offered.
  if (compare_semver(*latest, current) > 0) {
    status.status = "available";
    status.update_available = true;
    status.reason =
        fmt::format("새 VLMR Encoder {} 사용 가능 · 다운로드 후 설치할 수 있습니다.", version_text);
  } else {
    status.status = "current";
    status.reason = "현재 최신 VLMR Encoder입니다.";
  }
  return status;
}

// The package address, hash and size are left out of this value. `packageKind` is present even
// without a kind, then as null.
nlohmann::ordered_json update_status_to_value(const UpdateStatus& status) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["currentVersion"] = status.current_version;
  value["latestVersion"] = status.latest_version;
  value["channel"] = status.channel;
  value["status"] = status.status;
  value["updateAvailable"] = status.update_available;
  value["reason"] = status.reason;
  value["manifestUrl"] = status.manifest_url;
  value["platform"] = status.platform;
  value["architecture"] = status.architecture;
  value["packageKind"] =
      status.package_kind ? nlohmann::ordered_json(*status.package_kind) : nullptr;
  return value;
}

// The address is checked before the cancel flag, so a bad address is reported even when already
// cancelled. No client is created in either case.
Result<UpdateStatus> check_for_update(std::string_view url, const CancelFlag& cancel) {
  auto parsed = parse_secure_url(url);
  if (!parsed) return std::move(parsed).take_error();
  if (cancel.is_set()) return fail(std::string(kCancelledText));
  HttpClientSettings settings;
  settings.connect_timeout = std::chrono::seconds(8);
  settings.total_timeout = std::chrono::seconds(15);
  settings.user_agent = std::string(kUpdateUserAgent);
  auto client = HttpClient::create(settings);
  if (!client) return fail("업데이트 연결을 준비할 수 없습니다.");
  return fetch_update_manifest(*client, *parsed, cancel);
}

}  // namespace vlmr
