#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vlmr {

// Decodes bytes as UTF-8, each maximal invalid sequence becoming U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Unicode White_Space at both ends (and at the end only).
std::string_view trim_unicode_whitespace(std::string_view text);
bool is_unicode_whitespace(char32_t c);
// Decodes the code point at `pos` of valid UTF-8 text and advances `pos`.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Whole-text decimal number parsing: an optional sign, digits, fraction and
// exponent, or inf/infinity/nan; no surrounding white space.
std::optional<double> parse_f64(std::string_view text);
std::optional<float> parse_f32(std::string_view text);

// A typed whole number: an optional leading "+", then ASCII digits only,
// no overflow. Empty text, a lone sign, "-", blanks and other characters
// are none.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

bool starts_with(std::string_view text, std::string_view prefix);
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);

}  // namespace vlmr
