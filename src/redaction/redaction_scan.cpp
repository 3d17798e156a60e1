#include "redaction/redaction_scan.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

#include "foundation/text.h"
#include "foundation/translate.h"
#include "redaction/redaction_text.h"

namespace vlmr::redaction {

namespace {

// Where the text after a log line's prefix begins: its date and time
// ("2026-01-01", "12:00:00,123", "2026-01-01T12:00:00Z"), a bracketed tag
// of plain letters ("[ERROR]", "[API]") and a level ("ERROR:", "warn");
// 0 for a line without one.
std::size_t log_prefix_end(std::string_view line) {
  static constexpr std::string_view kLevels[] = {"error", "err",   "warn",  "warning", "info",
                                                 "debug", "trace", "fatal", "notice",  "critical"};
  std::size_t pos = 0;
  for (int words = 0; words < 6 && pos < line.size(); ++words) {
    std::size_t end = pos;
    while (end < line.size() && end - pos <= 40 && !is_word_end(line, end)) ++end;
    if (end - pos > 40) break;
    const std::string_view word = line.substr(pos, end - pos);
    const bool time = word.find_first_of("0123456789") != npos &&
                      word.find_first_not_of("0123456789-:.,/TZ+") == npos;
    std::string_view inner = word;
    if (inner.ends_with(':')) inner.remove_suffix(1);
    const bool tag = inner.size() > 2 && inner.front() == '[' && inner.back() == ']' &&
                     std::all_of(inner.begin() + 1, inner.end() - 1, [](char c) {
                       return is_alnum(c) || c == '-' || c == '_' || c == '.';
                     });
    const bool level = inner.size() <= 8 && std::find(std::begin(kLevels), std::end(kLevels),
                                                      ascii_lower(inner)) != std::end(kLevels);
    if (!time && !tag && !level) break;
    pos = skip_spaces(line, end);
  }
  return pos;
}

}  // namespace

SecretScan::SecretScan(std::string_view text, std::span<const std::string> kept_paths,
                       SecretCarry carry)
    : text_(text), carry_(carry) {
  for (const std::string& path : kept_paths) {
    // An address is redacted as an address, never kept whole.
    if (path.empty() || path.find("://") != std::string::npos) continue;
    for (std::size_t at = text.find(path); at != npos; at = text.find(path, at + 1))
      kept_.push_back({at, at + path.size()});
  }
  std::sort(kept_.begin(), kept_.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  // Each kept span's end becomes the furthest end of those up to it.
  for (std::size_t i = 1; i < kept_.size(); ++i)
    kept_[i].end = std::max(kept_[i].end, kept_[i - 1].end);
}

// What the text's last line leaves for a line that follows.
SecretCarry SecretScan::carry() const { return carry_; }

std::vector<Span> SecretScan::run() {
  new_line(0);
  std::size_t i = take_carried();
  skip_to(0, i);
  while (i < text_.size()) {
    const char c = text_[i];
    if (i == line_start_ && !line_read_) {
      line_read_ = true;
      // "host<TAB>TRUE<TAB>/<TAB>FALSE<TAB>0<TAB>name<TAB>value": a
      // cookie file's line.
      if (const std::size_t value = rules_.cookie_value_at(i); value != npos) {
        const std::size_t next = take_to_line_end(value);
        skip_to(i, next);
        i = next;
        continue;
      }
    }
    if (is_line_break(c)) {
      ++i;
      new_line(i);
    } else if (name_char_size(text_, i) == 0) {
      // Past the whole character: a name never starts inside one.
      std::size_t next = i;
      UChar32 cp = 0;
      U8_NEXT(reinterpret_cast<const uint8_t*>(text_.data()), next, text_.size(), cp);
      i = next;
    } else {
      std::size_t end = i;
      while (end < text_.size())
        if (const std::size_t size = name_char_size(text_, end); size > 0)
          end += size;
        else
          break;
      const std::size_t next = std::max(rules_.read_name(i, end), end);
      skip_to(i, next);
      i = next;
    }
  }
  return std::move(spans_);
}

void SecretScan::new_line(std::size_t start) {
  line_start_ = start;
  line_read_ = false;
  rules_.new_line(start);
  // A pending "value" field belongs to the object or list item of its
  // "name" field: a line less indented ends it.
  if (carry_.value_field || carry_.cookie_object) {
    const std::size_t first = skip_spaces(text_, start);
    if (first < text_.size() && !is_line_break(text_[first]) &&
        first - start < carry_.field_column) {
      carry_.value_field = false;
      carry_.cookie_object = false;
    }
  }
}

// Whether a line's own secret spans go: a line that is exactly one of the
// program's own texts keeps them. Found once per line.
bool SecretScan::on_program_text(std::size_t begin) {
  if (begin < line_start_) return false;
  if (known_line_start_ != line_start_) {
    known_line_start_ = line_start_;
    known_line_end_ = line_end(text_, line_start_);
    std::size_t first = skip_spaces(text_, line_start_);
    std::size_t last = known_line_end_;
    while (last > first)
      if (const std::size_t size = blank_before(text_, last); size > 0)
        last -= size;
      else
        break;
    known_line_ = first < last && is_program_text(text_.substr(first, last - first));
    known_text_start_ = first;
    if (!known_line_) {
      // "2026-01-01 12:00:00 [ERROR] <text>": the text after a log's prefix.
      const std::size_t tail = log_prefix_end(text_.substr(first, last - first)) + first;
      known_line_ = tail > first && tail < last && is_program_text(text_.substr(tail, last - tail));
      known_text_start_ = tail;
    }
  }
  return known_line_ && begin >= known_text_start_ && begin < known_line_end_;
}

// Moves the scan from `from` on to `pos`, keeping what it knows of the
// current line.
void SecretScan::skip_to(std::size_t from, std::size_t pos) {
  const std::size_t last_break = text_.substr(from, pos - from).find_last_of("\r\n");
  if (last_break != npos) new_line(from + last_break + 1);
}

// The end of the line holding `pos`, found once per line.
std::size_t SecretScan::eol_of(std::size_t pos) {
  if (pos < eol_from_ || pos > eol_) {
    eol_from_ = pos;
    eol_ = line_end(text_, pos);
  }
  return eol_;
}

// [begin, end) lies inside one kept path.
bool SecretScan::kept(std::size_t begin, std::size_t end) const {
  auto after = std::upper_bound(kept_.begin(), kept_.end(), begin,
                                [](std::size_t at, const Span& k) { return at < k.begin; });
  return after != kept_.begin() && std::prev(after)->end >= end;
}

void SecretScan::add(std::size_t begin, std::size_t end) {
  if (!carrying_ && on_program_text(begin)) return;
  while (end > begin)
    if (const std::size_t size = blank_before(text_, end); size > 0 && end - size >= begin)
      end -= size;
    else
      break;
  if (end > begin) spans_.push_back({begin, end});
}

// Each line of [begin, end) from its first non-blank byte.
void SecretScan::add_lines(std::size_t begin, std::size_t end) {
  while (begin < end) {
    const std::size_t stop = std::min(eol_of(begin), end);
    add(skip_spaces(text_, begin), stop);
    const std::size_t next = stop < end ? next_line(text_, stop) : npos;
    if (next == npos) return;
    begin = next;
  }
}

// The value from `begin` to the line's end, and the next line's too while
// a line ends in a shell's "\"; returns where the scan goes on.
std::size_t SecretScan::take_to_line_end(std::size_t begin) {
  std::size_t eol = eol_of(begin);
  add(begin, eol);
  for (;;) {
    std::size_t last = eol;
    while (last > begin)
      if (const std::size_t size = blank_before(text_, last); size > 0 && last - size >= begin)
        last -= size;
      else
        break;
    if (last == begin || text_[last - 1] != '\\') return eol;
    const std::size_t next = next_line(text_, eol);
    if (next == npos) {
      carry_.kind = SecretCarry::Kind::kContinuation;
      return eol;
    }
    begin = next;
    eol = eol_of(begin);
    add(begin, eol);
  }
}

// A name that ends its line: the next line's first word (a quoted one to
// its closing quote). The scan reads that word again: "Bearer" takes its
// token too.
std::size_t SecretScan::take_next_first_word(std::size_t eol) {
  const std::size_t next = next_line(text_, eol);
  if (next == npos) {
    carry_.kind = SecretCarry::Kind::kNextWord;
    return eol;
  }
  return take_first_word(next);
}

std::size_t SecretScan::take_first_word(std::size_t next) {
  const std::size_t end_of_line = eol_of(next);
  const std::size_t begin = std::min(skip_spaces(text_, next), end_of_line);
  if (begin == end_of_line) return end_of_line;
  std::size_t end = begin;
  if (is_quote(text_[begin])) {
    const std::size_t close = text_.substr(begin + 1, end_of_line - begin - 1).find(text_[begin]);
    end = close != npos ? begin + 1 + close + 1 : end_of_line;
  } else {
    while (end < end_of_line && !is_word_end(text_, end)) ++end;
  }
  // A key ("value: x", "\"value\": \"x\""), not the value: the value is
  // on its line, which goes whole.
  const bool key = (end > begin + 1 && text_[end - 1] == ':') ||
                   (end < end_of_line && text_[end] == ':' && is_quote(text_[begin])) ||
                   (end > begin + 3 && text_.substr(end - 3, 3) == "\xEF\xBC\x9A");
  if (key) return take_to_line_end(begin);
  add(begin, end);
  return begin;
}

// A value that opens "{" or "[" at `open` ('"db_password": {'): to its
// line's end when it closes there, else every line inside it up to its
// close, which stays.
std::size_t SecretScan::take_nested(std::size_t open) {
  std::size_t depth = 0;
  const std::size_t close = bracket_close(open, text_.size(), depth);
  if (close < eol_of(open)) return take_to_line_end(open);
  return nested_lines(open + 1, close, depth);
}

// The lines from `begin` on inside brackets `depth` deep, up to the close;
// returns the close, or the text's end when it is still to come.
std::size_t SecretScan::take_nested_lines(std::size_t begin, std::size_t depth) {
  return nested_lines(begin, bracket_close(begin, text_.size(), depth), depth);
}

// [begin, close) inside brackets; `depth` of them still open at the text's
// end when `close` is that end.
std::size_t SecretScan::nested_lines(std::size_t begin, std::size_t close, std::size_t depth) {
  add_lines(begin, close);
  if (close < text_.size()) return close;
  carry_.kind = SecretCarry::Kind::kNested;
  carry_.depth = depth;
  return text_.size();
}

// The bracket that closes `depth` open ones, read from `begin` (brackets
// inside double-quoted strings aside); `end` when none does before it,
// with `depth` what is still open.
std::size_t SecretScan::bracket_close(std::size_t begin, std::size_t end, std::size_t& depth) {
  bool quoted = false;
  for (std::size_t at = begin; at < end; ++at) {
    const char c = text_[at];
    if (quoted) {
      if (c == '\\') {
        ++at;
      } else if (c == '"' || is_line_break(c)) {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && depth > 0 && --depth == 0) {
      return at;
    }
  }
  return end;
}

// A YAML block ("token: |"): the lines under it indented deeper than the
// name's line.
std::size_t SecretScan::take_block(std::size_t eol) {
  const std::size_t indent = indent_at(text_, line_start_, eol);
  return take_block_lines(next_line(text_, eol), indent, eol);
}

// The lines from `next` on that are blank or indented deeper than
// `indent`; returns where the scan goes on (`resume` when none is).
std::size_t SecretScan::take_block_lines(std::size_t next, std::size_t indent, std::size_t resume) {
  while (next != npos) {
    const std::size_t end = eol_of(next);
    const std::size_t deeper = indent_at(text_, next, end);
    const std::size_t first = skip_spaces(text_, next);
    if (first < end) {
      if (deeper <= indent) return resume;
      add(first, end);
      resume = end;
    }
    next = next_line(text_, end);
  }
  // The block may go on.
  carry_.kind = SecretCarry::Kind::kBlock;
  carry_.indent = indent;
  return resume;
}

// The body of a private key from `begin` up to its "-----END" marker, or
// to the text's end when the marker is still to come.
std::size_t SecretScan::take_private_key(std::size_t begin) {
  const std::size_t end = text_.find("-----END", begin);
  add_lines(begin, std::min(end, text_.size()));
  if (end != npos) return end;
  carry_.kind = SecretCarry::Kind::kPrivateKey;
  return text_.size();
}

// "-----BEGIN … PRIVATE KEY-----" (PEM, OpenSSH, PGP): every line to its
// end marker goes.
std::size_t SecretScan::private_key_block(std::size_t start, std::size_t end) {
  const std::size_t eol = eol_of(start);
  const std::size_t close = text_.substr(0, eol).find("-----", end);
  if (close == npos) return end;
  if (ascii_upper(text_.substr(end, close - end)).find("PRIVATE") == npos) return close + 5;
  return take_private_key(close + 5);
}

// What the line before this text left: its first word, its block lines,
// its continued line or its private key are secret. Returns where the
// scan begins.
std::size_t SecretScan::take_carried() {
  // What a line leaves of its own ends with the line; a "value" field
  // still to come does not.
  const SecretCarry carried = carry_;
  carry_.kind = SecretCarry::Kind::kNone;
  carry_.indent = 0;
  carry_.depth = 0;
  carrying_ = true;
  const std::size_t resume = take_carried_kind(carried);
  carrying_ = false;
  return resume;
}

std::size_t SecretScan::take_carried_kind(const SecretCarry& carried) {
  switch (carried.kind) {
    case SecretCarry::Kind::kNone:
      return 0;
    case SecretCarry::Kind::kNextWord:
      return take_first_word(0);
    case SecretCarry::Kind::kBlock:
      return take_block_lines(0, carried.indent, 0);
    case SecretCarry::Kind::kContinuation:
      return take_to_line_end(0);
    case SecretCarry::Kind::kPrivateKey:
      return take_private_key(0);
    case SecretCarry::Kind::kNested:
      return take_nested_lines(0, carried.depth);
  }
  return 0;
}

// The first `needle` at or after `pos` on its line, else the line's end.
std::size_t SecretScan::find_on_line(std::string_view needle, std::size_t pos, LineSearch& search) {
  const std::size_t eol = eol_of(pos);
  if (search.from <= pos && pos <= search.found && search.found <= eol) return search.found;
  const std::size_t at = text_.substr(pos, eol - pos).find(needle);
  search = {pos, at == npos ? eol : pos + at};
  return search.found;
}

}  // namespace vlmr::redaction
