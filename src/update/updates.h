#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/progress.h"
#include "foundation/result.h"
#include "foundation/url.h"

namespace vlmr {

// The running build, as the release service knows it.
inline constexpr std::string_view kAppVersion = "2.0.8";
inline constexpr std::string_view kAppRuntime = "brisa-native";
inline constexpr std::string_view kAppChannel = "native-stable";
inline constexpr std::string_view kUpdateUserAgent = "VLMR-Encoder-Brisa/2.0.8";
inline constexpr std::uint64_t kUpdateManifestByteLimit = 1048576;

// The release manifest used when neither ZELTA_UPDATE_MANIFEST_URL nor
// KORVA_ENCODER_UPDATE_URL names another.
inline constexpr std::string_view kDefaultUpdateManifestUrl =
    "https://downloads.vlmr-encoder.example/native/update-manifest.json";

// The one check every address of the program's own services passes before
// use (release manifest, its redirect targets, the package address, the
// report service): "https", or "http" to a loopback IP literal; no user name,
// password or fragment. Never contacts the network.
Result<ParsedUrl> parse_secure_url(std::string_view text);

// The manifest address in force, unchecked: ZELTA_UPDATE_MANIFEST_URL, then
// KORVA_ENCODER_UPDATE_URL (each taken as it is, even empty, when it is valid
// UTF-8), else the built-in address.
std::string update_manifest_url();

// MAJOR.MINOR.PATCH[-pre.release][+build] by Semantic Versioning 2.0.0.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;
};
std::optional<SemVer> parse_semver(std::string_view text);
// Precedence: <0, 0, >0; build metadata never counts.
int compare_semver(const SemVer& a, const SemVer& b);

// The verified package entry of an update for this platform.
struct UpdatePackage {
  ParsedUrl url;
  std::string sha256;  // lower case
  std::uint64_t size = 0;
};

// The answer of a release check. The first ten fields are its JSON form.
struct UpdateStatus {
  std::string current_version = std::string(kAppVersion);
  std::string latest_version;
  std::string channel = std::string(kAppChannel);
  std::string status;  // current, available, legacy-channel, other-channel, unsupported-platform
  bool update_available = false;
  std::string reason;
  std::string manifest_url;  // as first requested, without its query
  std::string platform;
  std::string architecture;
  std::optional<std::string> package_kind;
  std::optional<UpdatePackage> package;  // only for "current" and "available"
};

// What a parsed manifest means for this build. Pure.
Result<UpdateStatus> evaluate_update_manifest(const nlohmann::json& manifest,
                                              const ParsedUrl& manifest_url,
                                              std::string_view platform,
                                              std::string_view architecture);

// The keys of the JSON form, in declared order.
inline const std::vector<std::string_view> kUpdateStatusKeys = {
    "currentVersion", "latestVersion", "channel",  "status",       "updateAvailable",
    "reason",         "manifestUrl",   "platform", "architecture", "packageKind"};

// The ten keys in declared order.
nlohmann::ordered_json update_status_to_value(const UpdateStatus& status);

// Asks the release service whether a newer build exists: follows up to five
// redirects within the manifest's origin, reads at most 1 MiB, and stops
// within about 25 ms of the cancel flag being set. Blocks the caller.
Result<UpdateStatus> check_for_update(std::string_view url, const CancelFlag& cancel);

}  // namespace vlmr
