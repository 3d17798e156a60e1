#pragma once

#include <string_view>

#include "foundation/result.h"
#include "foundation/url.h"

namespace vlmr {

// The one check every address of the program's own services passes before
// use (release manifest, its redirect targets, the package address, the
// report service): "https", or "http" to a loopback IP literal; no user name,
// password or fragment. Never contacts the network.
Result<ParsedUrl> parse_secure_url(std::string_view text);

}  // namespace vlmr
