#pragma once

#include <string_view>

#include "foundation/result.h"
#include "foundation/url.h"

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

}  // namespace vlmr
