#pragma once

// One pass over a text that collects the spans of its secret values: the
// scanner walks the lines and words, takes what a line before carried, and
// hands each line's start and each name to the line rules
// (redaction_rules.h), which call back the few ways of taking a value
// below. Each byte is looked at a bounded number of times, so the cost is
// linear in the text, whatever its lines hold.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "redaction/redaction.h"
#include "redaction/redaction_rules.h"

namespace vlmr::redaction {

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

class SecretScan {
 public:
  SecretScan(std::string_view text, std::span<const std::string> kept_paths,
             SecretCarry carry = {});
  SecretScan(const SecretScan&) = delete;
  SecretScan& operator=(const SecretScan&) = delete;

  // What the text's last line leaves for a line that follows.
  SecretCarry carry() const;

  // The spans of the secret values, as found.
  std::vector<Span> run();

  // What the line rules use.

  // The carry of the line being read ("value" fields still to come).
  SecretCarry& pending() { return carry_; }
  std::size_t line_start() const { return line_start_; }
  // The end of the line holding `pos`, found once per line.
  std::size_t eol_of(std::size_t pos);
  // [begin, end) lies inside one kept path.
  bool kept(std::size_t begin, std::size_t end) const;
  // [begin, end) is a secret, blanks at its end aside.
  void add(std::size_t begin, std::size_t end);
  // Each returns where the scan goes on.
  std::size_t take_to_line_end(std::size_t begin);
  std::size_t take_next_first_word(std::size_t eol);
  std::size_t take_block(std::size_t eol);
  std::size_t take_nested(std::size_t open);
  std::size_t private_key_block(std::size_t start, std::size_t end);

  // The first `needle` at or after `pos` on its line, else the line's end.
  std::size_t find_on_line(std::string_view needle, std::size_t pos, LineSearch& search);

 private:
  void new_line(std::size_t start);
  bool on_program_text(std::size_t begin);
  void skip_to(std::size_t from, std::size_t pos);
  void add_lines(std::size_t begin, std::size_t end);
  std::size_t take_first_word(std::size_t next);
  std::size_t take_block_lines(std::size_t next, std::size_t indent, std::size_t resume);
  std::size_t take_private_key(std::size_t begin);
  std::size_t take_nested_lines(std::size_t begin, std::size_t depth);
  std::size_t nested_lines(std::size_t begin, std::size_t close, std::size_t depth);
  std::size_t bracket_close(std::size_t begin, std::size_t end, std::size_t& depth);
  std::size_t take_carried();
  std::size_t take_carried_kind(const SecretCarry& carried);

  std::string_view text_;
  SecretCarry carry_;
  std::vector<Span> kept_;  // by begin; each end the furthest so far
  std::vector<Span> spans_;
  std::size_t line_start_ = 0;
  bool line_read_ = false;  // the line's start was looked at
  std::size_t eol_from_ = 1;
  std::size_t eol_ = 0;
  std::size_t known_line_start_ = npos;
  std::size_t known_line_end_ = 0;
  bool known_line_ = false;
  std::size_t known_text_start_ = 0;  // where the program's text begins on it
  bool carrying_ = false;             // taking what the line before left
  LineRules rules_{*this, text_};
};

}  // namespace vlmr::redaction
