#pragma once

#include <string>
#include <string_view>

namespace vlmr::redaction {

// "scheme://" addresses of a text in their stored form: see `redact_secrets`.
std::string redact_addresses(std::string_view text);

}  // namespace vlmr::redaction
