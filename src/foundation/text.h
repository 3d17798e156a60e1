#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vlmr {

// Decodes bytes as UTF-8, each maximal invalid sequence becoming U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The first sequence of bytes that is not UTF-8, as a strict decoder reports
// it: where it starts, how many bytes of it were read before it failed, and
// whether the text ended inside it.
struct Utf8Fault {
  std::size_t offset = 0;
  std::size_t length = 1;
  bool cut_short = false;
};
// Nothing when the bytes are valid UTF-8.
std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes);

// Unicode White_Space at both ends (and at the end only).
std::string_view trim_unicode_whitespace(std::string_view text);
bool is_unicode_whitespace(char32_t c);
// Decodes the code point at `pos` of valid UTF-8 text and advances `pos`.
char32_t next_code_point(std::string_view text, std::size_t& pos);
// The length in bytes of a blank inside a line at `pos` of UTF-8 text, 0
// for anything else: a space, a tab, a vertical tab, a form feed, every
// other Unicode space separator (no-break, narrow no-break, ideographic, the
// fixed-width spaces), NEL, the line and paragraph separators U+2028 and
// U+2029, and the invisible U+200B, U+200C, U+200D, U+2060, U+00AD and
// U+FEFF that text copied from a web page or a chat carries. Bytes that are
// no UTF-8 are no blank.
std::size_t inline_blank_size(std::string_view text, std::size_t pos);

// Why a text is not an unsigned decimal number.
enum class DecimalError { Empty, InvalidDigit, Overflow };

// What a caller of parse_decimal takes besides plain digits, and how large
// the number may be.
template <class T>
struct DecimalRules {
  // An optional leading "+".
  bool plus_sign = true;
  // Longer texts (leading zeros counted) are Overflow.
  std::size_t max_digits = std::numeric_limits<std::size_t>::max();
  // Larger values are Overflow.
  T max = std::numeric_limits<T>::max();
};

// Whole-text unsigned decimal: an optional "+" (as `rules` allow), then one
// or more ASCII digits and nothing else (no sign, blank or fraction); the
// value must fit T and `rules`.
template <class T>
std::variant<T, DecimalError> parse_decimal(std::string_view text, DecimalRules<T> rules = {}) {
  if (rules.plus_sign && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return DecimalError::Empty;
  for (char c : text)
    if (c < '0' || c > '9') return DecimalError::InvalidDigit;
  if (text.size() > rules.max_digits) return DecimalError::Overflow;
  T value = 0;
  for (char c : text) {
    const T digit = static_cast<T>(c - '0');
    if (digit > rules.max || value > (rules.max - digit) / 10) return DecimalError::Overflow;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

// parse_decimal without the reason.
template <class T>
std::optional<T> parse_whole_number(std::string_view text, DecimalRules<T> rules = {}) {
  auto parsed = parse_decimal<T>(text, rules);
  if (auto* value = std::get_if<T>(&parsed)) return *value;
  return std::nullopt;
}

// Whole-text decimal number parsing: an optional sign, digits, fraction and
// exponent, or inf/infinity/nan; no surrounding white space.
std::optional<double> parse_f64(std::string_view text);
std::optional<float> parse_f32(std::string_view text);

// The longest file name the file systems here take, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// `stem` followed by `rest`, the stem cut at a UTF-8 character boundary so
// that the name takes at most `limit` bytes (`rest` is kept whole).
std::string fit_file_name(std::string_view stem, std::string_view rest,
                          std::size_t limit = kMaxFileNameBytes);
bool starts_with(std::string_view text, std::string_view prefix);
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);
// Unicode lower case (full case mapping, root locale) of UTF-8 text;
// invalid bytes become U+FFFD first.
std::string unicode_lower(std::string_view text);
// Unicode upper case, the same way.
std::string unicode_upper(std::string_view text);
// Width- and case-folded UTF-8 text (NFKC with case folding): full-width
// "ＰａｓｓＷｏｒｄ" reads as "password"; invalid bytes become U+FFFD first.
std::string unicode_fold(std::string_view text);

}  // namespace vlmr
