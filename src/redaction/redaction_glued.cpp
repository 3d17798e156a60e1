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
  if (pos > latin) {
    // "pass是x"; "API Key是x", "Stream Key为x": a qualifier and a weak key
    // word with one blank between read as one strong word.
    const NameKind kind = secret_name_kind(text_.substr(from, pos - from));
    if (kind == NameKind::kStrong || kind == NameKind::kPass ||
        (kind == NameKind::kWeak && latin == begin && qualified_across_blank(begin)))
      word_end = pos;
  }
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
  // "API 키는", "스트림 키는", "개인 키는": the qualifier before one blank.
  if (pos == begin) return qualified_across_blank(begin);
  return std::any_of(kQualifierWords.begin(), kQualifierWords.end(), [&](std::string_view word) {
    return !ends_in_ascii(word) && pos - begin >= word.size() &&
           text_.compare(pos - word.size(), word.size(), word) == 0;
  });
}

// The word before `begin` and one blank before it is a qualifier ("API",
// "스트림", "개인", "暗号化"), or the run before the blank ends in one
// ("你的API").
bool LineRules::qualified_across_blank(std::size_t begin) const {
  const std::size_t blank = blank_before(text_, begin);
  if (blank == 0 || begin - blank <= scan_.line_start()) return false;
  const std::size_t word_end = begin - blank;
  std::size_t from = word_end;
  while (from > scan_.line_start() && word_end - from < 16 && is_name_byte(text_[from - 1])) --from;
  if (from == word_end) return false;
  const std::string lower = ascii_lower(text_.substr(from, word_end - from));
  return std::any_of(kQualifierWords.begin(), kQualifierWords.end(), [&](std::string_view word) {
    if (!ends_in(lower, word)) return false;
    // A Latin qualifier is a whole word ("API", not "rapi").
    const std::size_t at = lower.size() - word.size();
    return !ends_in_ascii(word) || at == 0 || !is_alnum(lower[at - 1]);
  });
}

// After a secret word, a bracketed note or a "/word" group ending before a
// separator is a label ("密码(Password)：x", "パスワード/Password: x",
// "API Key (密钥)：x"): where the separator is, npos for none.
std::size_t LineRules::label_separator(std::size_t at) const {
  // A label is a few words ("（区分大小写）", "/Password"): read no further,
  // so a path's parts cost no more than their own bytes.
  constexpr std::size_t kLongest = 48;
  const std::size_t eol = scan_.eol_of(at);
  const std::size_t last = std::min(eol, at + kLongest);
  std::size_t pos = at;
  if (pos < last && text_[pos] == '/') {
    for (int words = 0; pos < last && text_[pos] == '/'; ++words) {
      if (words == 2) return npos;
      const std::size_t word = ++pos;
      while (pos < last)
        if (const std::size_t size = name_char_size(text_, pos); size > 0)
          pos += size;
        else
          break;
      if (pos == word) return npos;
    }
  } else if (pos < last) {
    std::size_t next = pos;
    const UChar32 open = code_point(text_, pos, next);
    if (open < 0 ||
        (open != '(' && open != '[' && (open < 0x80 || !(U_GET_GC_MASK(open) & U_GC_PS_MASK))))
      return npos;
    for (pos = next;;) {
      if (pos >= last) return npos;
      const UChar32 cp = code_point(text_, pos, next);
      pos = next;
      if (cp == ')' || cp == ']' || (cp >= 0x80 && (U_GET_GC_MASK(cp) & U_GC_PE_MASK))) break;
      if (cp == '(' || cp == '[' || (cp >= 0x80 && (U_GET_GC_MASK(cp) & U_GC_PS_MASK))) return npos;
    }
  } else {
    return npos;
  }
  if (pos >= last) return npos;
  pos = skip_spaces(text_, pos);
  return pos < eol && separator_size(text_, pos) > 0 ? pos : npos;
}

// Where a separator a few letters after a secret word is ("密码在这：x",
// "パスワード変更後：x", "访问密钥ID：x"): up to six letters of Han, Kana or
// Hangul (or, with `latin`, right after the word, Latin capitals) from `at`
// to the run's end, then blanks and the separator; npos for none.
std::size_t LineRules::near_separator(std::size_t at, std::size_t end, bool latin) const {
  std::size_t pos = at;
  for (int letters = 0; pos < end; ++letters) {
    if (letters == 6) return npos;
    if (latin && is_upper(text_[pos])) {
      ++pos;
    } else if (const std::size_t size = cjk_char_size(pos);
               size > 0 && name_char_size(text_, pos) > 0) {
      pos += size;
    } else {
      return npos;
    }
  }
  if (pos == at) return npos;
  pos = skip_spaces(text_, pos);
  return pos < scan_.eol_of(at) && separator_size(text_, pos) > 0 ? pos : npos;
}

// "から", "到", "→" or "to" after a value at `at`: the value after it goes
// too ("パスワードをAからBに変更"); where the scan goes on, `at` for none.
std::size_t LineRules::second_value(std::size_t at, std::size_t eol) {
  std::size_t pos = skip_spaces(text_, at);
  bool found = false;
  for (std::string_view word : {"\xE3\x81\x8B\xE3\x82\x89", "\xE5\x88\xB0", "\xE2\x86\x92"})
    if (text_.compare(pos, word.size(), word) == 0) {
      pos += word.size();
      found = true;
      break;
    }
  if (!found && pos > at && text_.compare(pos, 2, "to") == 0 && pos + 2 < eol &&
      space_size(text_, pos + 2) > 0) {
    pos += 2;
    found = true;
  }
  if (!found) return at;
  pos = skip_spaces(text_, pos);
  std::size_t end = pos;
  while (end < eol && !is_word_end(text_, end) && cjk_char_size(end) == 0) ++end;
  if (end == pos || scan_.kept(pos, end)) return at;
  scan_.add(pos, end);
  return end;
}

// Secrets known by their shape in the name [begin, end): the name itself,
// and each piece of Latin letters, digits and symbols that starts where
// another script ends ("这是ghp_…", "请用ghp_…登录"), also a chat bot's
// token ("123456789:AA…", whose ":" ends the name). Where the scan goes on
// after a name that is all one token or a key id taking its line, npos
// when the rules of the name still read it.
std::size_t LineRules::glued_tokens(std::size_t begin, std::size_t end) {
  for (std::size_t piece = begin; piece < end;) {
    std::size_t piece_end = piece;
    while (piece_end < end && static_cast<unsigned char>(text_[piece_end]) < 0x80) ++piece_end;
    // The piece's edges, as a name's: no "-", "_" or "." at its ends.
    std::size_t first = piece;
    while (first < piece_end && is_name_break(text_[first])) ++first;
    std::size_t last = piece_end;
    while (last > first && is_name_break(text_[last - 1])) --last;
    if (first < last) {
      const std::string_view word = text_.substr(first, last - first);
      const Shape shape = token_shape(word);
      if (shape != Shape::kNone && !scan_.kept(first, last)) {
        if (shape == Shape::kKeyAndLine) return scan_.take_to_line_end(first);
        scan_.add(first, last);
        if (first == begin && last == end) return end;
      } else if (last == end && end < text_.size() && text_[end] == ':') {
        if (const std::size_t token_end = bot_token_end(word, end + 1);
            token_end != npos && !scan_.kept(first, token_end)) {
          scan_.add(first, token_end);
          return token_end;
        }
      }
    }
    // The next piece starts after the next character of another script.
    piece = piece_end;
    while (piece < end && static_cast<unsigned char>(text_[piece]) >= 0x80) ++piece;
  }
  return npos;
}

// A chat bot's token: the bot's number (8 to 10 digits, `id`), ":" and 35
// letters, digits, "-" or "_" from `secret` on, then no more of them;
// where it ends, npos for anything else.
std::size_t LineRules::bot_token_end(std::string_view id, std::size_t secret) const {
  if (id.size() < 8 || id.size() > 10 || !std::all_of(id.begin(), id.end(), is_digit)) return npos;
  std::size_t at = secret;
  auto base64url = [&](std::size_t pos) {
    return pos < text_.size() && (is_alnum(text_[pos]) || text_[pos] == '-' || text_[pos] == '_');
  };
  while (at - secret < 36 && base64url(at)) ++at;
  return at - secret == 35 ? at : npos;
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

// A count at `begin`: a number or a range of two ("8-16", "6~20", "6～20")
// glued before a counter or unit ("8-16位", "6~20자"); where it ends, npos
// for anything else.
std::size_t LineRules::count_end(std::size_t begin) const {
  std::size_t at = begin;
  while (at < text_.size() && is_digit(text_[at])) ++at;
  if (at == begin || at >= text_.size()) return npos;
  std::size_t dash = 0;
  if (text_[at] == '-' || text_[at] == '~') dash = 1;
  for (std::string_view wide : {"\xEF\xBD\x9E", "\xE3\x80\x9C"})
    if (text_.compare(at, wide.size(), wide) == 0) dash = wide.size();
  if (dash > 0 && at + dash < text_.size() && is_digit(text_[at + dash])) {
    at += dash;
    while (at < text_.size() && is_digit(text_[at])) ++at;
  }
  const std::size_t unit = word_at(text_, at, kUnitWords);
  return unit > 0 ? at + unit : npos;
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
  glued_strong_ = false;
  // "/home/user/パスワード/notes.txt": a folder's name, no secret word.
  auto path_break = [&](std::size_t at) {
    return at < text_.size() && (text_[at] == '/' || text_[at] == '\\');
  };
  if (begin > scan_.line_start() && path_break(begin - 1) && path_break(end)) return npos;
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
                          opens_quotation(end) || label_separator(end) != npos)) {
      if (resume != npos) return std::max(read_name(latin, end), end);
      glued_strong_ = true;
      return npos;
    }
    // "密码在这：x", "访问密钥ID：x": the rest of the line after the separator.
    if (const std::size_t separator = near_separator(linked, end, linked == word_end);
        separator != npos && !scan_.kept(begin, separator))
      return scan_.take_to_line_end(separator + separator_size(text_, separator));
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
      if (const std::size_t count = count_end(value); count != npos) {
        value_end = std::max(value_end, count);
      } else if (!is_prose_value(value, value_end)) {
        scan_.add(value, value_end);
        value_end = second_value(value_end, eol);
      }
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
