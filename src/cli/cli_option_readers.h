#pragma once
// Small readers of option values that the media commands' modules share.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/cli_option_access.h"
#include "cli/cli_parser.h"
#include "foundation/result.h"

namespace vlmr {

// A count (workers, retries) cut to 32 bits.
inline Result<std::uint32_t> count_option(const OptionMap& o, std::string_view name,
                                          std::uint64_t fallback) {
  auto value = option_usize(o, name, fallback);
  if (!value) return std::move(value).take_error();
  // The batch runner and the pipelines clamp to their own ranges.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*value, UINT32_MAX));
}

// The conversion type (the parser has already filled it from a preset).
inline std::string conversion_type(const OptionMap& o) {
  return option_value_or(o, "type", "video-to-mp4");
}

}  // namespace vlmr
