/*
 * Validates, repairs, decodes, trims and case-maps UTF-8 text, parses decimal numbers and shortens
 * file names. valid_sequence is the one judge of well-formed bytes, behind both utf8_lossy and
 * first_utf8_fault. next_code_point decodes without validating and serves the trimming. The ICU
 * case functions repair their input with utf8_lossy first, so ICU receives valid UTF-8. The
 * functions share no mutable state and can be called in any order.
 */
#include "foundation/text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace vlmr {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at `i`, or 0 with `bad` set to the
// length of the maximal invalid prefix to replace and `cut` set when the
// text ends inside the sequence.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad, bool& cut) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  bad = 1;
  cut = false;
  if (b0 < 0x80) return 1;
  std::size_t need;
  // Only the second byte has a narrowed range. It shuts out overlong forms after E0 and F0,
  // surrogates after ED, and values above U+10FFFF after F4.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5 upwards can start no sequence; `bad` stays 1, so one
    // byte is replaced.
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // For E2 82 at the end of the text, the second byte has already set `bad` to 2, and the
    // missing third sets `cut`.
    if (i + k >= s.size()) {
      cut = true;
      return 0;
    }
    unsigned char b = byte(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The offending byte is left out of `bad`, because it may itself begin a valid sequence.
    if (b < l || b > h) return 0;
    bad = k + 1;
  }
  return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 1;
    bool cut = false;
    std::size_t n = valid_sequence(bytes, i, bad, cut);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      // `bad` is at least 1, so the loop moves forward on any input; a cut E2 82 becomes one
      // replacement, not two.
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) { return !first_utf8_fault(bytes); }

std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // The fault starts at this offset, and valid_sequence fills in its length and whether the text
    // merely ended too soon.
    Utf8Fault fault{i};
    std::size_t n = valid_sequence(bytes, i, fault.length, fault.cut_short);
    if (!n) return fault;
    i += n;
  }
  return std::nullopt;
}

// `pos` must lie inside `s`, and the bytes should already be valid UTF-8, as continuation bytes
// are masked but not checked. C3 A9 gives (3 << 6) | 0x29 = U+00E9 and moves `pos` by 2.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = b(pos);
  if (b0 < 0x80) return pos++, b0;
  if (b0 < 0xE0 && pos + 1 < s.size()) {
    char32_t c = ((b0 & 0x1F) << 6) | (b(pos + 1) & 0x3F);
    pos += 2;
    return c;
  }
  if (b0 < 0xF0 && pos + 2 < s.size()) {
    char32_t c = ((b0 & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F);
    pos += 3;
    return c;
  }
  if (pos + 3 < s.size()) {
    char32_t c = ((b0 & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) | ((b(pos + 2) & 0x3F) << 6) |
                 (b(pos + 3) & 0x3F);
    pos += 4;
    return c;
  }
  // The sequence runs past the end: the rest is consumed as one U+FFFD, so a caller's loop still
  // ends.
  return pos = s.size(), 0xFFFD;
}

// Zero-width characters such as U+200B are not in this set, so trimming keeps them, although
// inline_blank_size counts that one as blank.
bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Returns the byte length of the one blank at `pos`, or 0 if there is none; "\n" and "\r" give 0.
// An ideographic space, E3 80 80, gives 3.
std::size_t inline_blank_size(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead == ' ' || lead == '\t' || lead == '\v' || lead == '\f') return 1;
  // Only these lead bytes start a space separator or one of the invisible
  // ones; every other byte is answered without decoding.
  if (lead != 0xC2 && lead != 0xE1 && lead != 0xE2 && lead != 0xE3 && lead != 0xEF) return 0;
  std::size_t next = pos;
  UChar32 cp = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), next, text.size(), cp);
  // U8_NEXT reports ill-formed bytes as a negative value, and those are not blank.
  if (cp < 0) return 0;
  const bool blank = u_charType(cp) == U_SPACE_SEPARATOR || cp == 0x200B || cp == 0x00AD ||
                     cp == 0xFEFF || cp == 0x0085 || cp == 0x2028 || cp == 0x2029 || cp == 0x2060 ||
                     cp == 0x200C || cp == 0x200D;
  return blank ? next - pos : 0;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t pos = begin;
    if (!is_unicode_whitespace(next_code_point(text, pos))) break;
    begin = pos;
  }
  std::size_t end = begin;
  // Scans forwards, since next_code_point cannot step back, and moves `end` past each character
  // that is not whitespace. For " a b " begin is 1 and end finishes at 4, leaving "a b"; text of
  // whitespace alone gives an empty view.
  for (std::size_t pos = begin; pos < text.size();) {
    if (!is_unicode_whitespace(next_code_point(text, pos))) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::optional<double> parse_f64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  std::string_view body = text;
  if (body[0] == '+' || body[0] == '-') {
    // The sign is taken off here because from_chars does not accept a leading "+".
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // A second sign must be refused here, or "+-1" would reach from_chars as "-1" and be read.
  if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
  std::string lower = ascii_lower(body);
  if (lower == "inf" || lower == "infinity") {
    double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  // from_chars would accept these spellings inside longer texts; only plain
  // decimal numbers are left for it.
  for (char c : body) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
      return std::nullopt;
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // The whole text must be a number: "1.5x" is stopped by the character check, and "1.5e" here,
  // with its "e" left over.
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow is infinity and underflow zero, as with any decimal reader.
    bool tiny = lower.find("e-") != std::string::npos;
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<float> parse_f32(std::string_view text) {
  auto value = parse_f64(text);
  if (!value) return std::nullopt;
  return static_cast<float>(*value);
}

// Shortens `stem` so that the name fits in `limit` bytes, and leaves `rest` whole. If `rest` alone
// fills the limit, nothing of the stem remains.
std::string fit_file_name(std::string_view stem, std::string_view rest, std::size_t limit) {
  const std::size_t room = limit > rest.size() ? limit - rest.size() : 0;
  if (stem.size() > room) {
    // Backs up to a character boundary: with limit 9 and rest ".mp4" the room is 5, and a stem of
    // three-byte characters is cut at 3.
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem = stem.substr(0, cut);
  }
  std::string name(stem);
  name.append(rest);
  return name;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr stops at the end of the text, so a text shorter than the prefix compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Changes A to Z alone, whatever the locale; the bytes of multi-byte characters stay as they are,
// so valid UTF-8 remains valid.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string unicode_lower(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(valid);
  // The root locale keeps the result the same on every machine; under a Turkish one "I" would not
  // become "i".
  wide.toLower(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

// The result can differ in length from the input: "ß" becomes "SS".
std::string unicode_upper(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(valid);
  wide.toUpper(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

// Gives a key for comparing text rather than for display: case and compatibility forms are folded
// together, so a full-width "Ａ" and a plain "A" both become "a".
std::string unicode_fold(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* fold = icu::Normalizer2::getNFKCCasefoldInstance(status);
  // If ICU cannot supply or apply the folding, plain lower case stands in, so the caller still
  // gets a key, though compatibility forms then stay distinct.
  if (U_FAILURE(status)) return unicode_lower(valid);
  const icu::UnicodeString folded = fold->normalize(icu::UnicodeString::fromUTF8(valid), status);
  if (U_FAILURE(status)) return unicode_lower(valid);
  std::string out;
  folded.toUTF8String(out);
  return out;
}

}  // namespace vlmr
