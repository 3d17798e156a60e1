#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "foundation/result.h"
#include "foundation/url.h"
#include "net/http_client.h"

namespace vlmr {

// The media tool download service used when neither "--binary-base-url" nor
// ZELTA_BINARY_BASE_URL names another.
inline constexpr std::string_view kDefaultToolBaseUrl =
    "https://downloads.vlmr-encoder.example/native/binaries";

// The policy of every download address, the first and each redirect target:
// "https", or "http" to a loopback IP literal, with a host and no user name
// or password.
Status check_download_url(const ParsedUrl& url);

// Checks the service's base address and normalises it to end in exactly one
// "/", so tool names resolve below it. A text that is no address gives the
// parser's error text.
Result<ParsedUrl> check_tool_base_url(std::string_view text);

inline constexpr std::uint64_t kManifestByteLimit = 1048576;
inline constexpr std::uint64_t kToolFileByteLimit = 536870912;
inline constexpr unsigned kMaxToolRedirects = 5;
inline constexpr std::string_view kToolRepairUserAgent = "VLMR-Encoder-Brisa/0.1 tool-repair";
inline constexpr std::string_view kToolPlatformFolder = "linux";

// The client settings of one repair run: 10 s to connect, 60 s per request.
HttpClientSettings tool_download_client_settings();

// The checksum manifest as name -> lower-case digest, ordered by name.
using Sha256Manifest = std::map<std::string, std::string>;

// Reads "SHA256SUMS.txt": "<64 hex digits> <name>" lines ("*" before the
// name dropped), "#" and blank lines skipped. Names are 1 to 128 bytes of
// ASCII letters, digits, ".", "_" and "-", never "." or "..", each once. The
// first bad line fails the whole manifest.
Result<Sha256Manifest> parse_sha256_manifest(std::string_view text);

// Below the normalised base: "linux/SHA256SUMS.txt" and "linux/<tool>".
Result<ParsedUrl> tool_manifest_url(const ParsedUrl& base);
Result<ParsedUrl> tool_file_url(const ParsedUrl& base, std::string_view tool);

// Accepts every byte it is given or fails with the system's text.
using ByteSink = std::function<Status(std::string_view)>;

// Fetches one file, following up to five redirects within the first
// address's origin (each target passes the address policy), and streams the
// body into `sink` while hashing it. At most `limit` bytes (inclusive): a
// larger declared length is refused before any byte reaches the sink, and
// the chunk that crosses the limit is not written. Returns the SHA-256 of
// exactly the bytes written. A failure may leave a prefix in the sink.
Result<std::string> download_tool_file(HttpClient& client, const ParsedUrl& url,
                                       std::uint64_t limit, const CancelFlag& cancel,
                                       const ByteSink& sink);

}  // namespace vlmr
