// The line rules of the scripts written without blanks: a secret word
// inside a run of Han, Kana or Hangul, and the text inside their quotation
// marks.

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "redaction/redaction_rules.h"
#include "redaction/redaction_scan.h"
#include "redaction/redaction_text.h"
#include "redaction/redaction_words.h"

namespace vlmr::redaction {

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
  UChar32 cp = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text_.data()), next, text_.size(), cp);
  const bool cjk = (cp >= 0x1100 && cp <= 0x11FF) || (cp >= 0x2E80 && cp <= 0x9FFF) ||
                   (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                   (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF0F) ||
                   (cp >= 0xFF1A && cp <= 0xFF20) || (cp >= 0xFF3B && cp <= 0xFF40) ||
                   (cp >= 0xFF5B && cp <= 0xFF65);
  return cp >= 0 && cjk ? next - pos : 0;
}

// Inside the run [begin, end): the first strong secret word of the other
// scripts followed, after an optional particle, by a value glued to it;
// the value (up to a blank, CJK punctuation or a CJK letter) goes. Where
// the scan goes on, npos for a run without such a value.
std::size_t LineRules::glued_value(std::size_t begin, std::size_t end) {
  for (std::size_t pos = begin; pos < end;) {
    const auto byte = static_cast<unsigned char>(text_[pos]);
    if (byte < 0xE3 || byte > 0xED) {
      ++pos;
      continue;
    }
    std::size_t word = 0;
    // Each word starts with a character of three bytes: those first.
    const std::string_view here = text_.substr(pos, 3);
    for (std::string_view glued : kStrongWordsGlued)
      if (glued.size() > word && here.size() == 3 && glued[1] == here[1] && glued[2] == here[2] &&
          glued[0] == here[0] && text_.compare(pos, glued.size(), glued) == 0)
        word = glued.size();
    if (word == 0) {
      ++pos;
      continue;
    }
    std::size_t value = pos + word;
    for (std::string_view particle : kGluedParticles)
      if (text_.compare(value, particle.size(), particle) == 0) {
        value += particle.size();
        break;
      }
    // The word (and particle) end the run: the rules of a whole name read it.
    if (value >= end) return npos;
    const std::size_t eol = scan_.eol_of(value);
    std::size_t value_end = value;
    while (value_end < eol && !is_word_end(text_, value_end) && cjk_char_size(value_end) == 0)
      ++value_end;
    if (value_end > value && !scan_.kept(value, value_end)) {
      scan_.add(value, value_end);
      return value_end;
    }
    pos = value;
  }
  return npos;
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
