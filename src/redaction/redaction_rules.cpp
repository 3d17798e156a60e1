#include "redaction/redaction_rules.h"

#include <algorithm>
#include <string>
#include <utility>

#include "foundation/text.h"
#include "redaction/redaction_scan.h"
#include "redaction/redaction_text.h"
#include "redaction/redaction_words.h"

namespace vlmr::redaction {

void LineRules::new_line(std::size_t start) {
  programs_ = 0;
  previous_word_ = {};
  // A "value" field seen before its name or cookie field belongs to its
  // object: a line less indented ends it.
  if (value_seen_at_ != npos) {
    const std::size_t first = skip_spaces(text_, start);
    if (first < text_.size() && !is_line_break(text_[first]) && first - start < value_seen_column_)
      value_seen_at_ = npos;
  }
}

// Where the value of a Netscape cookie file's line starting at `start`
// begins: after its sixth tab, its second and fourth fields "TRUE" or
// "FALSE", no blank in its host; npos for any other line.
std::size_t LineRules::cookie_value_at(std::size_t start) {
  const std::size_t eol = scan_.eol_of(start);
  std::size_t field_begin = start;
  int tabs = 0;
  for (std::size_t at = start; at < eol; ++at) {
    if (text_[at] == ' ' && tabs == 0) return npos;
    if (text_[at] != '\t') continue;
    ++tabs;
    if (tabs == 2 || tabs == 4) {
      const std::string flag =
          ascii_upper(text_.substr(field_begin, std::min<std::size_t>(at - field_begin, 6)));
      if (flag != "TRUE" && flag != "FALSE") return npos;
    }
    if (tabs == 6) return at + 1;
    field_begin = at + 1;
  }
  return npos;
}

// The programs whose password options a line's words are read for, by
// their command words ("/usr/bin/sshpass", "mysql", "7za.exe").
void LineRules::note_program(std::string_view lower) {
  std::string_view word = lower;
  if (word.ends_with(".exe")) word.remove_suffix(4);
  if (word.size() < 2) return;
  static constexpr std::pair<std::string_view, unsigned> kNamed[] = {
      {"7z", kArchiver},
      {"7za", kArchiver},
      {"7zr", kArchiver},
      {"7zz", kArchiver},
      {"unrar", kArchiver},
      {"rar", kArchiver},
      {"zip", kZip},
      {"unzip", kZip},
      {"redis-cli", kRedis},
      {"openssl", kOpenssl},
      // "docker login -p x", "podman login -px".
      {"login", kLogin},
      {"lftp", kLftp},
      {"mongo", kMongo},
      {"mongosh", kMongo},
      {"ncftp", kNcftp},
      {"ncftpput", kNcftp},
      {"ncftpget", kNcftp},
      {"ncftpls", kNcftp},
      {"mosquitto_pub", kMosquitto},
      {"mosquitto_sub", kMosquitto},
      {"mosquitto_rr", kMosquitto},
      {"ssh-keygen", kKeygen}};
  for (const auto& [name, program] : kNamed)
    if (word == name) programs_ |= program;
  if (ends_in(word, "sshpass")) programs_ |= kSshpass;
  if (word.starts_with(std::string_view("mysql")) || word.starts_with(std::string_view("mariadb")))
    programs_ |= kMysql;
  if (ends_in(word, "yt-dlp") || ends_in(word, "youtube-dl")) programs_ |= kDownloader;
}

bool LineRules::on_line(unsigned programs) const { return (programs_ & programs) != 0; }

// "|", ">", "|-", ">+2", with an optional "# comment".
bool LineRules::is_block_indicator(std::size_t begin, std::size_t eol) const {
  if (text_[begin] != '|' && text_[begin] != '>') return false;
  std::size_t at = begin + 1;
  while (at < eol && std::string_view("+-0123456789").find(text_[at]) != npos) ++at;
  at = std::min(skip_spaces(text_, at), eol);
  return at == eol || text_[at] == '#';
}

// A value inside a URL query ends at "&", "#", a quote or a blank, also
// written URL-encoded ("%26", "%23").
std::size_t LineRules::query_value_end(std::size_t begin) const {
  std::size_t end = begin;
  while (end < text_.size() && !is_word_end(text_, end) && !is_quote(text_[end]) &&
         text_[end] != '&' && text_[end] != '#') {
    if (text_[end] == '%' && end + 2 < text_.size()) {
      const std::string code = ascii_lower(text_.substr(end + 1, 2));
      if (code == "26" || code == "23") break;
    }
    ++end;
  }
  return end;
}

// ffmpeg's and rclone's pass numbers ("pass=2"): no secret.
bool LineRules::is_pass_number(std::size_t value) const {
  return value < text_.size() && text_[value] >= '1' && text_[value] <= '3' &&
         (value + 1 == text_.size() || !is_alnum(text_[value + 1]));
}

// The name at [start, end) of the text (a run of name characters);
// returns where the scan goes on.
std::size_t LineRules::read_name(std::size_t start, std::size_t end) {
  const std::string_view raw = text_.substr(start, end - start);
  if (raw.starts_with("-----BEGIN")) return scan_.private_key_block(start, end);
  std::size_t begin = start;
  // "%3Ftoken%3Dx": the name follows an escape's two hex digits.
  if (begin > 0 && text_[begin - 1] == '%' && end - begin > 2 && is_hex(text_[begin]) &&
      is_hex(text_[begin + 1]))
    begin += 2;
  const std::size_t escape_end = begin;
  while (begin < end && (text_[begin] == '-' || text_[begin] == '_' || text_[begin] == '.'))
    ++begin;
  std::size_t name_end = end;
  while (name_end > begin &&
         (text_[name_end - 1] == '-' || text_[name_end - 1] == '_' || text_[name_end - 1] == '.'))
    --name_end;
  if (begin == name_end) return end;
  const std::string_view name = text_.substr(begin, name_end - begin);

  // A secret known by its shape, named or not, also where it starts at a
  // change of script ("这是ghp_…", "请用ghp_…登录").
  if (const std::size_t resume = glued_tokens(begin, name_end); resume != npos) return resume;
  // Only short names are lower-cased: a long one is never a command or
  // scheme word.
  const std::string lower = name.size() <= 64 ? ascii_lower(name) : std::string();
  note_program(lower);

  const bool short_option = raw.size() >= 2 && raw[0] == '-' && raw[1] != '-';
  // "mysql -px", "7z a -px", "docker login -px": the password glued to
  // "-p".
  const bool glued_p = on_line(kMysql | kSshpass | kDownloader | kArchiver | kLogin);
  if (short_option && raw[1] == 'p' && raw.size() > 2 && glued_p && !scan_.kept(start, end))
    return scan_.take_to_line_end(start + 2);
  // "mysql -p\"x\"", "7z a -p'x'": a quoted one.
  if (raw == "-p" && end < text_.size() && is_quote(text_[end]) && glued_p &&
      !scan_.kept(start, end))
    return scan_.take_to_line_end(end);
  // "sshpass -p x", "docker login -p x", "redis-cli -a x", "zip -P x",
  // "openssl enc -k x".
  // "mongosh -p x", "ncftpput -p x", "mosquitto_pub -P x", "ssh-keygen -N x".
  const bool password_option =
      (raw == "-p" && on_line(kSshpass | kDownloader | kLogin | kMongo | kNcftp)) ||
      (raw == "-a" && on_line(kRedis)) || (raw == "-P" && on_line(kZip | kMosquitto | kKeygen)) ||
      (raw == "-k" && on_line(kOpenssl)) || (raw == "-N" && on_line(kKeygen));
  if (password_option) return option_value(start, end, true);
  if (raw[0] == '-' && names_credentials(name)) return option_value(start, end, false);

  // "パスワードはx1です", "wifi密码是x4": a secret word inside a run of
  // Han, Kana or Hangul, its value glued after it.
  glued_strong_ = false;
  if (holds_cjk(name))
    if (const std::size_t resume = glued_value(begin, name_end); resume != npos) return resume;
  // The shell's "$PWD", "${PWD}", "$(pwd)" and "pwd" as a command.
  if (lower == "pwd" && is_shell_pwd(begin, name_end)) return end;

  // "\npassword: x" inside a JSON string: the name follows the escape.
  const bool after_escape = begin == escape_end && begin > 0 && text_[begin - 1] == '\\' &&
                            name.size() > 1 && std::string_view("nrt").find(name[0]) != npos;
  NameKind kind = secret_name_kind(name);
  if (kind == NameKind::kNone && after_escape) kind = secret_name_kind(name.substr(1));
  // "P/W: x".
  if (kind == NameKind::kNone && lower == "w" && begin >= 2 && text_[begin - 1] == '/' &&
      (text_[begin - 2] | 0x20) == 'p' && (begin == 2 || !is_name_byte(text_[begin - 3])))
    kind = NameKind::kStrong;
  kind = joined_kind(kind, begin, name_end);
  if (glued_strong_) kind = NameKind::kStrong;
  // "Key", "name", "ParameterKey", "OptionName"; "Value", "ParameterValue".
  // Split only a name that may end so: most names are read once.
  const bool may_be_field =
      lower.ends_with("name") || lower.ends_with("key") || lower.ends_with("value");
  const std::string last = may_be_field ? last_name_parts(name)[1] : std::string();
  if ((last == "name" || last == "key") && kind != NameKind::kStrong)
    if (const std::size_t resume = note_field(begin, name_end); resume != npos) return resume;
  if (raw == name && lower.size() >= 6 && lower.size() <= 14 && listed(kCookieFields, lower))
    note_cookie_field(begin, name_end);
  const bool value_name = last == "value" && raw == name;
  if (value_name && !scan_.pending().value_field && !scan_.pending().cookie_object) {
    // '{"Value": "x", "Key": "password"}': a "name" field after it in its
    // object still names it.
    if (const std::size_t value = field_value(name_end); value != npos) {
      value_seen_at_ = value;
      const std::size_t key =
          begin > scan_.line_start() && is_quote(text_[begin - 1]) ? begin - 1 : begin;
      value_seen_column_ = key - std::min(key, scan_.line_start());
    }
  }
  const bool value_field =
      (scan_.pending().value_field || scan_.pending().cookie_object) && value_name;
  if (value_field) kind = NameKind::kStrong;
  // A property list's value after a key naming a secret
  // ("<key>Password</key><string>x</string>").
  if (scan_.pending().value_field && begin == start && begin > 0 && text_[begin - 1] == '<' &&
      (lower == "string" || lower == "data"))
    if (const std::size_t resume = element_text(name_end); resume != npos) {
      scan_.pending().value_field = false;
      return resume;
    }
  if (lower == "key" && begin == start && begin > 0 && text_[begin - 1] == '<')
    if (const std::size_t resume = key_element(begin - 1, name_end); resume != npos) return resume;

  // An XML element named by a secret word ("<password>x</password>",
  // "<Pass encoding=\"base64\">x</Pass>"): its text up to the closing tag.
  // A weak word alone names no such element ("<key>" in a property list).
  if ((kind == NameKind::kStrong || kind == NameKind::kPass) && begin == start && begin > 0 &&
      text_[begin - 1] == '<')
    if (const std::size_t resume = element_text(name_end); resume != npos) return resume;

  const bool scheme_word = raw == name && listed(kSchemeWords, lower);
  if (kind == NameKind::kNone) return scheme_word ? scheme_value(begin, name_end, lower) : end;

  // The separator: "=", ":" or their URL-encoded and full-width forms,
  // after any closing quote of a quoted name and any blanks; for a strong
  // name also a blank or the line's end.
  std::size_t after = name_end;
  if (after < text_.size() && is_quote(text_[after])) {
    ++after;
  } else if (after + 1 < text_.size() && text_[after] == '\\' && is_quote(text_[after + 1])) {
    after += 2;
  }
  std::size_t at = skip_spaces(text_, after);
  std::size_t separator = separator_size(text_, at);
  if (separator == 0 && !value_field && (kind == NameKind::kStrong || kind == NameKind::kWeak)) {
    // "密码(Password)：x", "API Key (密钥)：x": a label between the name and
    // its separator stays.
    if (const std::size_t label = label_separator(at); label != npos) {
      at = label;
      separator = separator_size(text_, at);
    } else if (kind == NameKind::kStrong && at > after) {
      // "Password min length: 12": words that only say something about it.
      if (const std::size_t label_end = about_label_end(at); label_end != npos) return label_end;
    }
  }
  std::size_t value = at + separator;
  if (separator == 0) {
    if (value_field) return end;  // "value" as a word, not a field
    // "--pass x" (redis-cli's password), but not x264's "--pass 2".
    if (kind == NameKind::kPass && raw.starts_with("--") && !is_pass_number(skip_spaces(text_, at)))
      return option_value(start, end, true);
    if (kind != NameKind::kStrong) {
      // "Missing key frame", "Key Art/": a weak word before a blank is a
      // word; ffmpeg's "-key 00ff" still names its value.
      if (scheme_word) return scheme_value(begin, name_end, lower);
      if (kind == NameKind::kWeak && raw[0] == '-') return option_word(start, end, short_option);
      return end;
    }
    // "パスワード「x」", "密码“x”": the quoted text after it.
    if (const std::size_t resume = bracketed_value(at); resume != npos) return resume;
    if (at == after && at < text_.size() && !is_line_break(text_[at]))
      return end;  // "password." or "(token)": a word, not a name with a value
  }
  if (scan_.kept(begin, value)) return end;
  if (value_field) scan_.pending().value_field = false;

  const bool in_query = (begin > 0 && (text_[begin - 1] == '?' || text_[begin - 1] == '&')) ||
                        (begin == escape_end && begin > start && begin >= 3 &&
                         (ascii_lower(text_.substr(begin - 2, 2)) == "3f" ||
                          ascii_lower(text_.substr(begin - 2, 2)) == "26"));
  value = skip_spaces(text_, value);
  if (kind == NameKind::kPass && is_pass_number(value)) return end;
  // "비밀번호는 8자 이상", "密码为 8-16位": a count after a blank, no value.
  if (kind == NameKind::kStrong && separator == 0)
    if (const std::size_t count = count_end(value); count != npos) return count;
  // "TOKEN_URL=https://…": an address, which the address rules read.
  if (kind == NameKind::kStrong && is_address_at(value) && read_name_words(name).address)
    return value_word_end(value, scan_.eol_of(value));
  const std::size_t eol = scan_.eol_of(value);
  // "GET https://h/oauth/token", "cat /run/secrets/password": a path's last
  // part ending its line names no value on the next.
  if (value >= eol && separator == 0 && begin > scan_.line_start() && text_[begin - 1] == '/')
    return end;
  if (value >= eol) return scan_.take_next_first_word(eol);
  if (in_query) {
    const std::size_t stop = query_value_end(value);
    scan_.add(value, stop);
    return stop;
  }
  if (is_block_indicator(value, eol)) return scan_.take_block(eol);
  if (text_[value] == '{' || text_[value] == '[') return scan_.take_nested(value);
  // A weak word takes its value, the next word or quoted text, and leaves
  // the rest of the line ("mpv --sid=2 --aid=1 film.mkv"); a header's
  // value goes whole ("Cookie: a=1; b=2").
  const bool whole = kind != NameKind::kWeak || value_field || ends_with_one(kHeaderWords, lower);
  const std::size_t word_end = value_word_end(value, eol);
  // "sessions: 3", "tokens: 12": a count after a plural.
  if (lower.size() > 3 && lower.back() == 's' && word_end - value <= 6 &&
      std::all_of(text_.begin() + value, text_.begin() + word_end, is_digit))
    return word_end;
  if (whole) return scan_.take_to_line_end(value);
  scan_.add(value, word_end);
  // "key=%s x", "key={} x": a format's placeholder, the value follows it.
  if (is_placeholder(text_.substr(value, word_end - value))) {
    const std::size_t next = skip_spaces(text_, word_end);
    const std::size_t next_end = value_word_end(next, eol);
    if (next < next_end && !scan_.kept(next, next_end)) {
      scan_.add(next, next_end);
      return next_end;
    }
  }
  return word_end;
}

// A format's placeholder standing for a value: "%s", "%d", "{}", "{0}",
// "$1", "${1}", also quoted or before an escaped line break ("'%s\\n'").
bool is_placeholder(std::string_view word) {
  while (!word.empty() && is_quote(word.front())) word.remove_prefix(1);
  while (!word.empty() && (is_quote(word.back()) || word.back() == ',' || word.back() == ';'))
    word.remove_suffix(1);
  if (word.ends_with("\\n")) word.remove_suffix(2);
  if (word.size() == 2 && word[0] == '%' && is_lower(word[1])) return true;
  if (word == "{}") return true;
  if (word.size() == 3 && word[0] == '{' && is_digit(word[1]) && word[2] == '}') return true;
  if (word.size() == 2 && word[0] == '$' && is_digit(word[1])) return true;
  return word.size() == 4 && word.starts_with("${") && is_digit(word[2]) && word[3] == '}';
}

// "scheme://" at `pos`.
bool LineRules::is_address_at(std::size_t pos) const {
  std::size_t at = pos;
  while (at < text_.size() && at - pos < 16 &&
         (is_alnum(text_[at]) || text_[at] == '+' || text_[at] == '.' || text_[at] == '-'))
    ++at;
  return at > pos && (text_[pos] | 0x20) >= 'a' && (text_[pos] | 0x20) <= 'z' &&
         text_.compare(at, 3, "://") == 0;
}

// After a strong word and a blank, up to four words of kAboutSecretWords
// and a separator ("Password min length: 12", "Token count: 400"): where
// the scan goes on, past the separator; npos for anything else.
std::size_t LineRules::about_label_end(std::size_t at) const {
  const std::size_t eol = scan_.eol_of(at);
  std::size_t pos = at;
  for (int words = 0; words < 4; ++words) {
    const std::size_t word = pos;
    while (pos < eol && pos - word <= 8 && is_alnum(text_[pos])) ++pos;
    if (pos == word || pos - word > 8 ||
        !listed(kAboutSecretWords, ascii_lower(text_.substr(word, pos - word))))
      return npos;
    const std::size_t next = skip_spaces(text_, pos);
    if (const std::size_t separator = separator_size(text_, next); separator > 0)
      return next + separator;
    if (next == pos) return npos;
    pos = next;
  }
  return npos;
}

// The end of the word at `begin`: a quoted one to its closing quote (or
// the line's end when none), any other at the next blank.
std::size_t LineRules::value_word_end(std::size_t begin, std::size_t eol) const {
  if (is_quote(text_[begin])) {
    for (std::size_t at = begin + 1; at < eol; ++at)
      if (text_[at] == '\\')
        ++at;
      else if (text_[at] == text_[begin])
        return at + 1;
    return eol;
  }
  std::size_t end = begin;
  while (end < eol && !is_word_end(text_, end)) ++end;
  return end;
}

// "$PWD", "${PWD}", "$(pwd)", "`pwd`" and "pwd" alone or before a shell's
// operator: the working folder, no password.
bool LineRules::is_shell_pwd(std::size_t begin, std::size_t end) const {
  const std::string_view before =
      text_.substr(begin - std::min<std::size_t>(begin, 2), std::min<std::size_t>(begin, 2));
  if (before.ends_with('$') || before.ends_with('`') || before == "${" || before == "$(")
    return true;
  if (text_.compare(begin, end - begin, "pwd") != 0) return false;
  const std::size_t next = skip_spaces(text_, end);
  return next >= text_.size() || is_line_break(text_[next]) ||
         std::string_view(";&|)`").find(text_[next]) != npos;
}

// Two words that make one name: a weak word and the word after it on this
// line with only blanks between ("session id: x", "PIN 번호: x"), or any
// word and the next with only invisible blanks between ("pass<U+00AD>word").
NameKind LineRules::joined_kind(NameKind kind, std::size_t begin, std::size_t name_end) {
  const Word before = std::exchange(previous_word_, Word{begin, name_end, kind});
  if (kind != NameKind::kNone || before.end <= before.begin || before.end - before.begin > 64 ||
      name_end - begin > 64 || skip_spaces(text_, before.end) != begin)
    return kind;
  // "session 3: x" numbers a session, it names none.
  if (std::all_of(text_.begin() + begin, text_.begin() + name_end, is_digit)) return kind;
  if (before.kind != NameKind::kWeak && !invisible_between(before.end, begin)) return kind;
  const NameKind joined =
      secret_name_kind(std::string(text_.substr(before.begin, before.end - before.begin))
                           .append(text_.substr(begin, name_end - begin)));
  return joined == NameKind::kStrong || joined == NameKind::kWeak ? joined : kind;
}

// [begin, end) holds only U+200B, U+200C, U+200D, U+2060, U+00AD and U+FEFF.
bool LineRules::invisible_between(std::size_t begin, std::size_t end) const {
  for (std::size_t at = begin; at < end;) {
    const std::string_view rest = text_.substr(at, 3);
    if (rest.starts_with("\xC2\xAD")) {
      at += 2;
    } else if (rest == "\xE2\x80\x8B" || rest == "\xE2\x80\x8C" || rest == "\xE2\x80\x8D" ||
               rest == "\xE2\x81\xA0" || rest == "\xEF\xBB\xBF") {
      at += 3;
    } else {
      return false;
    }
  }
  return true;
}

// The value of "-u user:password", "--user=user%password" or (`any`)
// "sshpass -p x": the rest of the line.
std::size_t LineRules::option_value(std::size_t start, std::size_t end, bool any) {
  std::size_t value = end;
  if (value < text_.size() && text_[value] == '=') {
    ++value;
  } else {
    value = skip_spaces(text_, value);
    if (value == end) return end;
  }
  std::size_t word_end = value;
  while (word_end < text_.size() && !is_word_end(text_, word_end)) ++word_end;
  if (word_end == value || scan_.kept(start, value)) return end;
  const std::string_view word = text_.substr(value, word_end - value);
  // lftp's "-u user,password".
  if (!any && !is_credentials(word) && !(on_line(kLftp) && word.find(',') != npos)) return end;
  return scan_.take_to_line_end(value);
}

// The word after an option named by a weak word, a quoted one to its
// closing quote, unless it is an option itself: any word after an
// ffmpeg-style option (`any`: "-key 00ff", "-cookies 'a=1; b=2'"), else
// only a quoted one or one that holds "=" or ":" ("--cookie 'sid=1'", not
// "--cookies for the authentication").
std::size_t LineRules::option_word(std::size_t start, std::size_t end, bool any) {
  const std::size_t value = skip_spaces(text_, end);
  if (value == end) return end;
  const std::size_t eol = scan_.eol_of(value);
  std::size_t word_end = value;
  if (value < eol && is_quote(text_[value])) {
    const std::size_t close = text_.substr(value + 1, eol - value - 1).find(text_[value]);
    word_end = close != npos ? value + 1 + close + 1 : eol;
  } else {
    while (word_end < eol && !is_word_end(text_, word_end)) ++word_end;
  }
  if (word_end == value || text_[value] == '-' || scan_.kept(start, value)) return end;
  const std::string_view word = text_.substr(value, word_end - value);
  if (!any && !is_quote(word[0]) && word.find_first_of("=:") == npos) return end;
  scan_.add(value, word_end);
  return word_end;
}

// "Bearer x" wherever it stands: a token (no option, no punctuation
// first) and the rest of its line. After a scheme word that is also an
// ordinary word (`lower`), a plain word ("Basic settings") is no token.
std::size_t LineRules::scheme_value(std::size_t begin, std::size_t end, std::string_view lower) {
  const std::size_t value = skip_spaces(text_, end);
  if (value == end || value >= text_.size() || scan_.kept(begin, value)) return end;
  const char first = text_[value];
  if (!is_alnum(first) && std::string_view("._~+/").find(first) == npos &&
      static_cast<unsigned char>(first) < 0x80)
    return end;
  if (listed(kPlainSchemeWords, lower) && is_plain_word(value)) return end;
  return scan_.take_to_line_end(value);
}

// A word of letters alone, none a capital but the first, followed by a
// blank, a line break or the text's end: a token has digits, capitals or
// punctuation in it.
bool LineRules::is_plain_word(std::size_t begin) const {
  std::size_t at = begin;
  while (at < text_.size() && (is_lower(text_[at]) || (at == begin && is_upper(text_[at])))) ++at;
  return at > begin && (at == text_.size() || is_word_end(text_, at));
}

}  // namespace vlmr::redaction
