#pragma once

// The rules a line's words are read by: a secret name and its separator,
// pairs of name and value fields, XML elements, cookie file lines,
// authorization schemes and each program's own password options. The
// scanner calls them at each line's start and for each name; they take
// values through the scanner's own ways (redaction_scan.h). The rules of
// fields and elements live in redaction_fields.cpp, those of the scripts
// written without blanks in redaction_glued.cpp.

#include <cstddef>
#include <string_view>

#include "redaction/redaction_names.h"
#include "redaction/redaction_text.h"

namespace vlmr::redaction {

class SecretScan;

// A format's placeholder standing for a value ("%s", "{}", "$1"): a name
// whose value it is takes the word after it too.
bool is_placeholder(std::string_view word);

// The last position a search on the line found, and where it began: a
// search from a place between finds the same, so a line of many starts
// costs one reading.
struct LineSearch {
  std::size_t from = npos;
  std::size_t found = 0;
};

class LineRules {
 public:
  LineRules(SecretScan& scan, std::string_view text) : scan_(scan), text_(text) {}

  // A new line begins: what the rules knew of the line before is gone.
  void new_line(std::size_t start);
  // Where the value of a Netscape cookie file's line starting at `start`
  // begins; npos for any other line.
  std::size_t cookie_value_at(std::size_t start);
  // The name at [start, end) of the text (a run of name characters);
  // returns where the scan goes on.
  std::size_t read_name(std::size_t start, std::size_t end);

 private:
  void note_program(std::string_view lower);
  bool on_line(unsigned programs) const;
  bool is_block_indicator(std::size_t begin, std::size_t eol) const;
  std::size_t query_value_end(std::size_t begin) const;
  bool is_pass_number(std::size_t value) const;
  NameKind joined_kind(NameKind kind, std::size_t begin, std::size_t name_end);
  bool invisible_between(std::size_t begin, std::size_t end) const;
  std::size_t note_field(std::size_t begin, std::size_t end);
  static bool is_blank_byte(char c);
  bool in_start_tag(std::size_t pos) const;
  void note_cookie_field(std::size_t begin, std::size_t end);
  std::size_t key_element(std::size_t open, std::size_t name_end);
  std::size_t value_word_end(std::size_t begin, std::size_t eol) const;
  static bool holds_cjk(std::string_view name);
  std::size_t cjk_char_size(std::size_t pos) const;
  std::size_t secret_word_end(std::size_t latin, std::size_t pos, std::size_t begin,
                              std::size_t end) const;
  bool qualified_before(std::size_t latin, std::size_t pos, std::size_t begin) const;
  bool qualified_across_blank(std::size_t begin) const;
  std::size_t label_separator(std::size_t at) const;
  std::size_t near_separator(std::size_t at, std::size_t end, bool latin) const;
  std::size_t second_value(std::size_t at, std::size_t eol);
  std::size_t about_label_end(std::size_t at) const;
  bool is_address_at(std::size_t pos) const;
  std::size_t glued_tokens(std::size_t begin, std::size_t end);
  std::size_t bot_token_end(std::string_view id, std::size_t secret) const;
  std::size_t past_links(std::size_t at, std::size_t eol, char& close, bool& opened) const;
  bool is_prose_value(std::size_t begin, std::size_t end) const;
  std::size_t count_end(std::size_t begin) const;
  bool opens_quotation(std::size_t at) const;
  std::size_t glued_value(std::size_t begin, std::size_t end);
  std::size_t bracketed_value(std::size_t at);
  bool is_shell_pwd(std::size_t begin, std::size_t end) const;
  std::size_t field_value(std::size_t end) const;
  std::size_t element_text(std::size_t name_end);
  std::size_t option_value(std::size_t start, std::size_t end, bool any);
  std::size_t option_word(std::size_t start, std::size_t end, bool any);
  std::size_t scheme_value(std::size_t begin, std::size_t end, std::string_view lower);
  bool is_plain_word(std::size_t begin) const;

  // The programs named on a line, as bits.
  enum Program : unsigned {
    kSshpass = 1,
    kMysql = 2,
    kDownloader = 4,
    kArchiver = 8,
    kZip = 16,
    kRedis = 32,
    kOpenssl = 64,
    kLogin = 128,
    kLftp = 256,
    kMongo = 512,
    kNcftp = 1024,
    kMosquitto = 2048,
    kKeygen = 4096,
  };
  struct Word {
    std::size_t begin = 0;
    std::size_t end = 0;
    NameKind kind = NameKind::kNone;
  };
  Word previous_word_;  // the name read last on this line
  LineSearch tag_end_;
  LineSearch closing_tag_;
  unsigned programs_ = 0;
  // The last run read by `glued_value` ends in a strong word and its
  // linking words, its value for the rules of a whole name ("스트림 키는 x").
  bool glued_strong_ = false;
  std::size_t value_seen_at_ = npos;  // a "value" field's value earlier in its object
  std::size_t value_seen_column_ = 0;
  SecretScan& scan_;
  std::string_view text_;
};

}  // namespace vlmr::redaction
