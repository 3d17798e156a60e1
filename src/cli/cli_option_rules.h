#pragma once

// The option rules: which options a command takes and needs, the values
// that cannot be text, and the values of the media commands' options, all
// checked before anything runs. A value outside what the command can use is
// a usage error naming the option and what it accepts, so nothing is
// created, probed or started for it.

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/cli_parser.h"
#include "foundation/result.h"

namespace vlmr {

// Nothing when the command line may run, else the first failing rule's text.
Status validate_cli_args(const ParsedArgs& args);

// The largest first frame number: ffmpeg's image sequence writer takes a
// signed 32-bit start number.
inline constexpr std::uint32_t kMaxStartFrame = 2147483647;

// "--{option} 값은 {range} 범위여야 합니다."
std::string option_range_text(std::string_view option, std::string_view range);

// "--{option} 값은 {choices} 중 하나여야 합니다."
std::string option_choice_text(std::string_view option, std::string_view choices);

// Nothing when every value the command would read is usable, else the text
// of the first that is not. Commands other than "convert", "grid", "scenes"
// and "download" pass.
Status check_media_option_values(const ParsedArgs& args);

}  // namespace vlmr
