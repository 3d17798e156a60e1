/*
 * Turns the parsed option map, where each name holds a list of values, into single typed values.
 * Lookups by name go through first_value, so a repeated option counts by its first value and an
 * option with an empty list reads as absent. The typed readers hand back the fallback only for an
 * absent option; text that is present but does not parse becomes an error. The time and decimal
 * parsers take bare text and do not touch the map.
 */
#include "cli/cli_option_access.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/text.h"

namespace vlmr {

namespace {

// parse_decimal answers with a variant, so a T means success and the other alternative, whatever
// its cause, becomes the one message that names the option.
template <class T>
Result<T> option_decimal(const OptionMap& options, std::string_view name, T fallback) {
  const std::string* text = first_value(options, name);
  if (!text) return fallback;
  auto parsed = parse_decimal<T>(*text);
  if (auto* value = std::get_if<T>(&parsed)) return *value;
  return fail(fmt::format("--{} 값이 올바르지 않습니다.", name));
}

}  // namespace

// The pointer leads into the map itself, so it holds only while that entry stays unchanged.
const std::string* first_value(const OptionMap& options, std::string_view name) {
  auto it = options.find(std::string(name));
  if (it == options.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

// An empty value or "false" still counts as given: "--json=off" is given here, while has_option
// says it is off.
bool option_given(const OptionMap& options, std::string_view name) {
  return first_value(options, name) != nullptr;
}

bool has_option(const OptionMap& options, std::string_view name) {
  const std::string* value = first_value(options, name);
  if (!value) return false;
  const std::string lower = ascii_lower(*value);
  return lower != "0" && lower != "no" && lower != "off" && lower != "false";
}

std::optional<std::string> option_value(const OptionMap& options, std::string_view name) {
  if (const std::string* value = first_value(options, name)) return *value;
  return std::nullopt;
}

std::string option_value_or(const OptionMap& options, std::string_view name,
                            std::string_view fallback) {
  if (const std::string* value = first_value(options, name)) return *value;
  return std::string(fallback);
}

std::string option_value_or(const ParsedArgs& args, std::string_view name,
                            std::string_view fallback) {
  return option_value_or(args.options, name, fallback);
}

Result<double> option_f64(const OptionMap& options, std::string_view name, double fallback) {
  const std::string* text = first_value(options, name);
  if (!text) return fallback;
  if (auto value = parse_f64(*text)) return *value;
  return fail(fmt::format("--{} 값이 올바르지 않습니다.", name));
}

Result<std::uint8_t> option_u8(const OptionMap& options, std::string_view name,
                               std::uint8_t fallback) {
  return option_decimal<std::uint8_t>(options, name, fallback);
}

Result<std::uint32_t> option_u32(const OptionMap& options, std::string_view name,
                                 std::uint32_t fallback) {
  return option_decimal<std::uint32_t>(options, name, fallback);
}

Result<std::uint64_t> option_usize(const OptionMap& options, std::string_view name,
                                   std::uint64_t fallback) {
  return option_decimal<std::uint64_t>(options, name, fallback);
}

std::variant<std::uint32_t, DecimalError> parse_decimal_u32(std::string_view text) {
  return parse_decimal<std::uint32_t>(text);
}

// Names match in exact case, so "PNG" fails, and so does an empty value, since only absence gives
// png.
Result<ImageFormat> image_format_option(const OptionMap& options) {
  const std::string* text = first_value(options, "output-format");
  const std::string_view format = text ? std::string_view(*text) : "png";
  if (format == "png") return ImageFormat::Png;
  if (format == "jpg" || format == "jpeg") return ImageFormat::Jpeg;
  if (format == "exr") return ImageFormat::Exr;
  return fail("이미지 출력 형식 오류");
}

std::optional<std::string> resolution_option(const OptionMap& options) {
  if (auto value = option_value(options, "resolution")) return value;
  return option_value(options, "res");
}

// Folds the fields from the left in base 60: "1:02:03.5" goes 1, then 62, then 3723.5, and "90"
// stays 90.
Result<double> parse_time_seconds(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto colon = text.find(':');
    fields.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  if (fields.size() > 3) return fail("시간 형식 오류");
  double total = 0.0;
  for (auto field : fields) {
    auto value = parse_f64(field);
    if (!value) return fail("시간 형식 오류");
    // Tested per field, since "1:-30" would otherwise add up to a plausible 30.
    if (!std::isfinite(*value) || *value < 0.0)
      return fail("시간은 0 이상의 유한한 값이어야 합니다.");
    total = total * 60.0 + *value;
  }
  // Finite fields can still overflow to infinity when multiplied by 60.
  if (!std::isfinite(total)) return fail("시간 범위 초과");
  return total;
}

}  // namespace vlmr
