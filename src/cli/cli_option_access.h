#pragma once

// The option accessors: flag truth, first values and typed reads of the
// parsed options, each failing with the text that names the option.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/cli_parser.h"
#include "convert/codec.h"
#include "foundation/result.h"
#include "foundation/text.h"

namespace vlmr {

// The first value of `name`; null when the option is absent.
const std::string* first_value(const OptionMap& options, std::string_view name);

// Flag truth: a first value that, in ASCII lower case, is none of "0", "no",
// "off", "false" (an empty value is on).
bool has_option(const OptionMap& options, std::string_view name);
std::optional<std::string> option_value(const OptionMap& options, std::string_view name);
// The option holds at least one value.
bool option_given(const OptionMap& options, std::string_view name);
// The first value of `name`, else `fallback`.
std::string option_value_or(const OptionMap& options, std::string_view name,
                            std::string_view fallback);
std::string option_value_or(const ParsedArgs& args, std::string_view name,
                            std::string_view fallback);

// Typed reads of the first value; the default when absent, else
// "--{} 값이 올바르지 않습니다." for a value that does not fit.
Result<double> option_f64(const OptionMap& options, std::string_view name, double fallback);
Result<std::uint8_t> option_u8(const OptionMap& options, std::string_view name,
                               std::uint8_t fallback);
Result<std::uint32_t> option_u32(const OptionMap& options, std::string_view name,
                                 std::uint32_t fallback);
Result<std::uint64_t> option_usize(const OptionMap& options, std::string_view name,
                                   std::uint64_t fallback);

// An optional "+" then ASCII digits only (DecimalError of foundation/text.h).
std::variant<std::uint32_t, DecimalError> parse_decimal_u32(std::string_view text);

// "--output-format" as an image format ("png" when absent).
Result<ImageFormat> image_format_option(const OptionMap& options);
// "--resolution", else "--res".
std::optional<std::string> resolution_option(const OptionMap& options);
// Seconds or [[H:]M:]S with fractions; fields are not limited to 0..59.
Result<double> parse_time_seconds(std::string_view text);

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
