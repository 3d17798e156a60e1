// The line rules of name and value fields and of XML elements: a field
// naming a secret, a cookie's fields, an element's text.

#include <algorithm>
#include <string>

#include "redaction/redaction_rules.h"
#include "redaction/redaction_scan.h"
#include "redaction/redaction_text.h"

namespace vlmr::redaction {

// A name field at [begin, end) ("name: DB_PASSWORD", "\"Key\":
// \"API_TOKEN\"", "name=\"password\"", "ParameterKey", a path's last part:
// "/prod/db/password"): a secret name as its value makes the "value" field
// after it a secret, and stays itself, a name and no secret; any other name
// ends what an earlier field began. Where the scan goes on after a secret
// name, npos for any other field.
std::size_t LineRules::note_field(std::size_t begin, std::size_t end) {
  std::size_t at = field_value(end);
  if (at == npos) return npos;
  if (at < text_.size() && is_quote(text_[at])) ++at;
  std::size_t value_end = at;
  std::size_t last_part = at;
  while (value_end < text_.size() && value_end - at <= 128)
    if (const std::size_t size = name_char_size(text_, value_end); size > 0) {
      value_end += size;
    } else if (text_[value_end] == '/') {
      last_part = ++value_end;
    } else {
      break;
    }
  const std::size_t key =
      begin > scan_.line_start() && is_quote(text_[begin - 1]) ? begin - 1 : begin;
  const bool secret =
      value_end > last_part && value_end - at <= 128 &&
      secret_name_kind(text_.substr(last_part, value_end - last_part)) != NameKind::kNone;
  scan_.pending().value_field = secret;
  if (!scan_.pending().cookie_object)
    scan_.pending().field_column = key - std::min(key, scan_.line_start());
  if (!secret) return npos;
  if (value_seen_at_ != npos) scan_.add(value_seen_at_, scan_.eol_of(value_seen_at_));
  value_seen_at_ = npos;
  // "::set-output name=password::x", "name=password=x": the field carries
  // its own value in the same word.
  const std::size_t own = text_.compare(value_end, 2, "::") == 0                ? value_end + 2
                          : value_end < text_.size() && text_[value_end] == '=' ? value_end + 1
                                                                                : npos;
  if (own != npos && own < scan_.eol_of(value_end) && !is_word_end(text_, own) &&
      !scan_.kept(begin, own)) {
    scan_.pending().value_field = false;
    return scan_.take_to_line_end(own);
  }
  // '<param name="password">x</param>': the element's text.
  if (begin > scan_.line_start() && is_blank_byte(text_[begin - 1]) && in_start_tag(begin))
    if (const std::size_t resume = element_text(value_end); resume != npos) {
      scan_.pending().value_field = false;
      return resume;
    }
  return value_end;
}

bool LineRules::is_blank_byte(char c) { return c == ' ' || c == '\t'; }

// `pos` lies inside a start tag: a "<" before it on its line, no ">"
// between (looked for in the 256 bytes before it).
bool LineRules::in_start_tag(std::size_t pos) const {
  const std::size_t from = std::max(scan_.line_start(), pos - std::min<std::size_t>(pos, 256));
  const std::size_t open = text_.substr(from, pos - from).find_last_of("<>");
  return open != npos && text_[from + open] == '<';
}

// A cookie field ("domain", "httpOnly") at [begin, end): the object is a
// browser's cookie, its "value" field a secret, one before it too.
void LineRules::note_cookie_field(std::size_t begin, std::size_t end) {
  if (field_value(end) == npos) return;
  const std::size_t key =
      begin > scan_.line_start() && is_quote(text_[begin - 1]) ? begin - 1 : begin;
  scan_.pending().cookie_object = true;
  scan_.pending().field_column = key - std::min(key, scan_.line_start());
  if (value_seen_at_ != npos) scan_.add(value_seen_at_, scan_.eol_of(value_seen_at_));
  value_seen_at_ = npos;
}

// A property list's "<key>" whose tag starts at `open`: its text naming a
// secret makes the value element after it one; where the scan goes on,
// npos for any other key.
std::size_t LineRules::key_element(std::size_t open, std::size_t name_end) {
  const std::size_t eol = scan_.eol_of(name_end);
  if (name_end >= eol || text_[name_end] != '>') return npos;
  const std::size_t content = name_end + 1;
  const std::size_t close = scan_.find_on_line("</", content, closing_tag_);
  if (close >= eol || close - content > 128 ||
      secret_name_kind(text_.substr(content, close - content)) == NameKind::kNone)
    return npos;
  scan_.pending().value_field = true;
  scan_.pending().field_column = open - std::min(open, scan_.line_start());
  return close;
}

// Where the value of the field whose key ends at `end` begins (after any
// closing quote, blanks, "=" or ":" and blanks); npos for no field.
std::size_t LineRules::field_value(std::size_t end) const {
  std::size_t at = end;
  if (at < text_.size() && is_quote(text_[at])) ++at;
  at = skip_spaces(text_, at);
  const std::size_t separator = separator_size(text_, at);
  if (separator == 0) return npos;
  return skip_spaces(text_, at + separator);
}

// The text of an element whose start tag's name ends at `name_end`: up
// to its closing tag, or the line's end when none follows on the line,
// or the next line's first word when the tag ends its line; where the
// scan goes on, npos for a tag that does not close on its line or closes
// itself.
std::size_t LineRules::element_text(std::size_t name_end) {
  const std::size_t tag_end = scan_.find_on_line(">", name_end, tag_end_);
  const std::size_t eol = scan_.eol_of(name_end);
  if (tag_end >= eol || text_[tag_end - 1] == '/') return npos;
  const std::size_t content = tag_end + 1;
  if (scan_.kept(tag_end, content)) return npos;
  // "<password>" ending its line: the text is on the next.
  if (content >= eol) return scan_.take_next_first_word(eol);
  const std::size_t close = scan_.find_on_line("</", content, closing_tag_);
  if (close >= eol) return scan_.take_to_line_end(content);
  scan_.add(content, close);
  return close;
}

}  // namespace vlmr::redaction
