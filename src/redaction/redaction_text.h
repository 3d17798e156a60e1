#pragma once

// The characters the redaction reads: blanks, names, separators and line
// ends. Shared by its rooms; nothing outside the redaction includes it.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/text.h"
#include "redaction/redaction.h"

namespace vlmr::redaction {

inline constexpr std::string_view kRedacted = kRedactedText;
inline constexpr std::size_t npos = std::string_view::npos;

inline bool is_line_break(char c) { return c == '\n' || c == '\r'; }
inline bool is_quote(char c) { return c == '"' || c == '\''; }
inline bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
// A byte that may belong to a name: see `name_char_size`.
inline bool is_name_byte(char c) {
  return is_alnum(c) || c == '_' || c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
}
inline bool is_hex(char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
// The length of the name character at `pos` (0 for none): ASCII letters
// and digits, "_", "-", ".", and every letter, mark or digit of another
// script ("비밀번호", "パスワード", full-width "ｔｏｋｅｎ"). Full-width
// punctuation ("：", "＝") ends a name; a byte that is no UTF-8 joins one.
inline std::size_t name_char_size(std::string_view text, std::size_t pos) {
  const char c = text[pos];
  if (static_cast<unsigned char>(c) < 0x80)
    return is_alnum(c) || c == '_' || c == '-' || c == '.' ? 1 : 0;
  std::size_t next = pos;
  UChar32 cp = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), next, text.size(), cp);
  if (cp < 0) return next - pos;
  constexpr uint32_t kNameKinds = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_PC_MASK;
  if ((U_GET_GC_MASK(cp) & kNameKinds) != 0 || cp == 0xFF0D || cp == 0xFF0E) return next - pos;
  return 0;
}

// The length of "=" or ":" at `pos`, URL-encoded ("%3D") or full-width
// ("＝", "：", and the small forms); 0 for anything else.
inline std::size_t separator_size(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  if (text[pos] == '=' || text[pos] == ':') return 1;
  const std::string_view rest = text.substr(pos, 3);
  if (rest.size() == 3 && rest[0] == '%' && rest[1] == '3' &&
      ((rest[2] | 0x20) == 'd' || (rest[2] | 0x20) == 'a'))
    return 3;
  for (std::string_view wide : {"\xEF\xBC\x9A", "\xEF\xBC\x9D", "\xEF\xB9\x95", "\xEF\xB9\xA6"})
    if (rest == wide) return 3;
  return 0;
}

// Every blank the rule reads is one of `inline_blank_size`'s (a space, a
// tab, any Unicode space separator, the invisible U+200B, U+00AD, U+FEFF);
// a word also ends at a line break or any other control byte.
inline std::size_t space_size(std::string_view text, std::size_t pos) {
  return inline_blank_size(text, pos);
}

inline bool is_word_end(std::string_view text, std::size_t pos) {
  return static_cast<unsigned char>(text[pos]) <= 0x20 || inline_blank_size(text, pos) > 0;
}

// The length of the blank that ends just before `end`, 0 for none.
inline std::size_t blank_before(std::string_view text, std::size_t end) {
  if (end == 0) return 0;
  if (static_cast<unsigned char>(text[end - 1]) <= 0x20) return 1;
  if (static_cast<unsigned char>(text[end - 1]) < 0x80) return 0;
  for (std::size_t size = 2; size <= 3 && size <= end; ++size)
    if (inline_blank_size(text, end - size) == size) return size;
  return 0;
}

inline std::size_t skip_spaces(std::string_view text, std::size_t pos) {
  while (const std::size_t size = space_size(text, pos)) pos += size;
  return pos;
}

// The blanks at `pos`, counted as characters: a line's indent.
inline std::size_t indent_at(std::string_view text, std::size_t pos, std::size_t end) {
  std::size_t indent = 0;
  while (pos < end)
    if (const std::size_t size = space_size(text, pos); size > 0) {
      pos += size;
      ++indent;
    } else {
      break;
    }
  return indent;
}

inline std::size_t line_end(std::string_view text, std::size_t pos) {
  return std::min(text.find_first_of("\r\n", pos), text.size());
}

// Where the line after the one that ends at `eol` starts; npos at the end.
inline std::size_t next_line(std::string_view text, std::size_t eol) {
  if (eol >= text.size()) return npos;
  if (text[eol] == '\r' && eol + 1 < text.size() && text[eol + 1] == '\n') return eol + 2;
  return eol + 1;
}

inline bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
inline bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_name_break(char c) { return c == '-' || c == '_' || c == '.'; }

}  // namespace vlmr::redaction
