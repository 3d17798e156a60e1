// The line rules of the scripts written without blanks: a secret word
// inside a run of Han, Kana or Hangul, and the text inside their quotation
// marks.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "foundation/text.h"
#include "redaction/redaction_names.h"
#include "redaction/redaction_rules.h"
#include "redaction/redaction_scan.h"
#include "redaction/redaction_text.h"
#include "redaction/redaction_words.h"

namespace vlmr::redaction {

namespace {

// The length of the longest word of `table` at `pos`, 0 for none (each
// word is three bytes long at least).
template <std::size_t N>
std::size_t word_at(std::string_view text, std::size_t pos,
                    const std::array<std::string_view, N>& table) {
  std::size_t size = 0;
  if (pos + 3 > text.size()) return 0;
  // The words of a script share their first byte: the next two tell them
  // apart.
  for (std::string_view word : table)
    if (word.size() > size && word[1] == text[pos + 1] && word[2] == text[pos + 2] &&
        word[0] == text[pos] && text.compare(pos, word.size(), word) == 0)
      size = word.size();
  return size;
}

// A katakana letter (or the long vowel mark) in the three bytes at `pos`.
bool katakana_at(std::string_view text, std::size_t pos) {
  if (pos + 3 > text.size() || static_cast<unsigned char>(text[pos]) != 0xE3) return false;
  const auto second = static_cast<unsigned char>(text[pos + 1]);
  const auto third = static_cast<unsigned char>(text[pos + 2]);
  return (second == 0x82 && third >= 0xA0) || second == 0x83;
}

// The code point at `pos` (negative for a byte that is no UTF-8) and where
// the next begins.
UChar32 code_point(std::string_view text, std::size_t pos, std::size_t& next) {
  next = pos;
  UChar32 cp = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), next, text.size(), cp);
  return cp;
}

// The ASCII brackets and quotes a value may stand inside, and their closes.
char ascii_close(char open) {
  switch (open) {
    case '(':
      return ')';
    case '[':
      return ']';
    case '{':
      return '}';
    case '<':
      return '>';
    case '"':
    case '\'':
    case '`':
      return open;
    default:
      return 0;
  }
}

}  // namespace

// Whether a name holds a letter of Han, Kana or Hangul (their UTF-8 lead
// bytes run from 0xE3 to 0xED).
bool LineRules::holds_cjk(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0xE3 && byte <= 0xED;
  });
}

// A letter or punctuation of the scripts written without blanks (Han,
// Kana, Hangul, their punctuation and full-width forms) at `pos`: its
// length, 0 for anything else.
std::size_t LineRules::cjk_char_size(std::size_t pos) const {
  const auto lead = static_cast<unsigned char>(text_[pos]);
  if (lead < 0xE1 || lead > 0xEF) return 0;
  std::size_t next = pos;
  const UChar32 cp = code_point(text_, pos, next);
  const bool cjk = (cp >= 0x1100 && cp <= 0x11FF) || (cp >= 0x2E80 && cp <= 0x9FFF) ||
                   (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                   (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF0F) ||
                   (cp >= 0xFF1A && cp <= 0xFF20) || (cp >= 0xFF3B && cp <= 0xFF40) ||
                   (cp >= 0xFF5B && cp <= 0xFF65);
  return cp >= 0 && cjk ? next - pos : 0;
}

// Where a secret word at `pos` of the run [begin, end) ends, 0 for none: a
// Latin secret name [latin, pos) that the run's script ends ("password是",
// "PWは"); a strong word of the other scripts; "パス" with no katakana
// touching it; a weak one glued behind a qualifier ("APIキー",
// "アクセスキー", "API키"). The secret words glued after it belong to it
// ("シークレットキー").
std::size_t LineRules::secret_word_end(std::size_t latin, std::size_t pos, std::size_t begin,
                                       std::size_t end) const {
  const auto lead = static_cast<unsigned char>(text_[pos]);
  if (lead < 0xE3 || lead > 0xED) return 0;
  std::size_t word_end = 0;
  // A long name is read by its last letters, as a name is.
  const std::size_t from = pos - std::min<std::size_t>(pos - latin, 64);
  if (pos > latin && secret_name_kind(text_.substr(from, pos - from)) == NameKind::kStrong)
    word_end = pos;
  if (word_end == 0) {
    const std::string_view run = text_.substr(0, end);
    if (const std::size_t strong = word_at(run, pos, kStrongWordsGlued); strong > 0) {
      word_end = pos + strong;
    } else if (const std::size_t whole = word_at(run, pos, kStrongWordsGluedWhole);
               whole > 0 && !(pos >= begin + 3 && katakana_at(text_, pos - 3)) &&
               !katakana_at(run, pos + whole)) {
      word_end = pos + whole;
    } else if (const std::size_t weak = word_at(run, pos, kWeakWordsGlued);
               weak > 0 && qualified_before(latin, pos, begin)) {
      word_end = pos + weak;
    }
  }
  if (word_end == 0) return 0;
  const std::string_view run = text_.substr(0, end);
  while (const std::size_t more = std::max(word_at(run, word_end, kStrongWordsGlued),
                                           word_at(run, word_end, kWeakWordsGlued)))
    word_end += more;
  return word_end;
}

// A qualifier ends just before `pos`: the Latin letters [latin, pos) end in
// one ("API", "access"), or the run's letters before it do ("アクセス").
bool LineRules::qualified_before(std::size_t latin, std::size_t pos, std::size_t begin) const {
  if (pos > latin) {
    const std::size_t from = pos - std::min<std::size_t>(pos - latin, 16);
    const std::string lower = ascii_lower(text_.substr(from, pos - from));
    return ends_with_one(kQualifierWords, lower) || ends_with_one(kStrongWords, lower);
  }
  return std::any_of(kQualifierWords.begin(), kQualifierWords.end(), [&](std::string_view word) {
    return !ends_in_ascii(word) && pos - begin >= word.size() &&
           text_.compare(pos - word.size(), word.size(), word) == 0;
  });
}

// Past what may stand between a secret word and its value from `at` on
// the line: blanks, CJK punctuation, brackets and quotes, and linking words
// ("密码【x】", "パスワードは、x", "密码是\"x\""). `close` becomes the ASCII
// close of the last bracket or quote passed, `opened` whether any was.
std::size_t LineRules::past_links(std::size_t at, std::size_t eol, char& close,
                                  bool& opened) const {
  while (at < eol) {
    if (const std::size_t blank = space_size(text_, at); blank > 0) {
      at += blank;
      continue;
    }
    if (const char ascii = ascii_close(text_[at]); ascii != 0) {
      close = ascii;
      opened = true;
      ++at;
      continue;
    }
    if (static_cast<unsigned char>(text_[at]) < 0x80) break;
    std::size_t next = at;
    const UChar32 cp = code_point(text_, at, next);
    if (cp < 0) break;
    const bool letter = name_char_size(text_, at) > 0;
    if (!letter && (cjk_char_size(at) > 0 || (U_GET_GC_MASK(cp) & (U_GC_PS_MASK | U_GC_PI_MASK)))) {
      opened = opened || (U_GET_GC_MASK(cp) & (U_GC_PS_MASK | U_GC_PI_MASK)) != 0;
      at = next;
      continue;
    }
    if (const std::size_t link = word_at(text_.substr(0, eol), at, kLinkWords); link > 0) {
      at += link;
      continue;
    }
    break;
  }
  return at;
}

// A value that is a word of the sentence, not a secret: a number before a
// counter or unit ("6位", "8자", "2개"), or a name or an acronym (letters
// alone, a capital first) before a letter of the run that starts no word
// ending a value ("JWT형식", "OpenAIの"; not "JWTです").
bool LineRules::is_prose_value(std::size_t begin, std::size_t end) const {
  const std::string_view value = text_.substr(begin, end - begin);
  if (end >= text_.size()) return false;
  if (std::all_of(value.begin(), value.end(), is_digit)) return word_at(text_, end, kUnitWords) > 0;
  const bool letters = is_upper(value[0]) && std::all_of(value.begin(), value.end(), [](char c) {
                         return is_lower(c) || is_upper(c);
                       });
  return letters && cjk_char_size(end) > 0 && name_char_size(text_, end) > 0 &&
         word_at(text_, end, kValueEndWords) == 0;
}

// Inside the run [begin, end): each secret word followed, past any
// linking words, punctuation, brackets and quotes, by a value; the value
// (the next token of Latin letters, digits and symbols, up to a blank, a
// CJK letter or punctuation, or the close of its bracket) goes. Where the
// scan goes on, npos for a run without such a value.
std::size_t LineRules::glued_value(std::size_t begin, std::size_t end) {
  std::size_t latin = begin;  // where the Latin letters before `pos` begin
  std::size_t resume = npos;  // after the last value found
  for (std::size_t pos = begin; pos < end;) {
    if (static_cast<unsigned char>(text_[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t word_end = secret_word_end(latin, pos, begin, end);
    if (word_end == 0) {
      std::size_t next = pos;
      (void)code_point(text_, pos, next);
      pos = latin = next;
      continue;
    }
    std::size_t linked = word_end;
    while (const std::size_t link = word_at(text_.substr(0, end), linked, kLinkWords))
      linked += link;
    const std::size_t eol = scan_.eol_of(pos);
    // A separator, a blank, the line's end or a quotation mark right after
    // the name: the rules of a whole name read it, from this word on when
    // a value came before it in the run ("密码是x验证码如下：y").
    if (linked == end && (end >= eol || is_word_end(text_, end) || separator_size(text_, end) > 0 ||
                          opens_quotation(end)))
      return resume == npos ? npos : std::max(read_name(latin, end), end);
    char close = 0;
    bool opened = false;
    const std::size_t value = past_links(linked, eol, close, opened);
    std::size_t value_end = value;
    while (value_end < eol && !is_word_end(text_, value_end) && cjk_char_size(value_end) == 0 &&
           text_[value_end] != close) {
      if (opened && static_cast<unsigned char>(text_[value_end]) >= 0xC0) {
        std::size_t next = value_end;
        const UChar32 cp = code_point(text_, value_end, next);
        if (cp >= 0 && (U_GET_GC_MASK(cp) & (U_GC_PE_MASK | U_GC_PF_MASK)) != 0) break;
      }
      ++value_end;
    }
    if (value_end > value && !scan_.kept(value, value_end)) {
      if (!is_prose_value(value, value_end)) scan_.add(value, value_end);
      // "密码是x验证码是y": the run goes on after the value.
      resume = value_end;
      if (value_end >= end) return resume;
      pos = latin = value_end;
      continue;
    }
    if (linked >= end) return resume;
    pos = latin = linked;
  }
  return resume;
}

// "「", "『" or "“" at `at`.
bool LineRules::opens_quotation(std::size_t at) const {
  for (std::string_view open : {"\xE3\x80\x8C", "\xE3\x80\x8E", "\xE2\x80\x9C"})
    if (text_.compare(at, open.size(), open) == 0) return true;
  return false;
}
// "「x」", "『x』", "“x”" at `at`: the text inside goes, to the closing mark
// or the line's end; npos for anything else.
std::size_t LineRules::bracketed_value(std::size_t at) {
  static constexpr std::pair<std::string_view, std::string_view> kMarks[] = {
      {"\xE3\x80\x8C", "\xE3\x80\x8D"},
      {"\xE3\x80\x8E", "\xE3\x80\x8F"},
      {"\xE2\x80\x9C", "\xE2\x80\x9D"}};
  for (const auto& [open, close] : kMarks) {
    if (text_.compare(at, open.size(), open) != 0) continue;
    const std::size_t content = at + open.size();
    const std::size_t eol = scan_.eol_of(content);
    if (content >= eol || scan_.kept(at, content)) return npos;
    const std::size_t found = text_.substr(content, eol - content).find(close);
    if (found == npos) return scan_.take_to_line_end(content);
    scan_.add(content, content + found);
    return content + found;
  }
  return npos;
}

}  // namespace vlmr::redaction
