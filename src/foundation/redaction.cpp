#include "foundation/redaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "foundation/text.h"
#include "foundation/url.h"

namespace vlmr {

namespace {

constexpr std::string_view kRedacted = kRedactedText;
constexpr std::size_t npos = std::string_view::npos;

bool is_blank(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_space(char c) { return c == ' ' || c == '\t'; }
bool is_line_break(char c) { return c == '\n' || c == '\r'; }
bool is_quote(char c) { return c == '"' || c == '\''; }
bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_hex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
// The bytes of a name: ASCII letters and digits, "_", "-", "." and every
// byte of a non-ASCII character (names written in Korean).
bool is_name_byte(char c) {
  return is_alnum(c) || c == '_' || c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

std::size_t line_end(std::string_view text, std::size_t pos) {
  return std::min(text.find_first_of("\r\n", pos), text.size());
}

// Where the line after the one that ends at `eol` starts; npos at the end.
std::size_t next_line(std::string_view text, std::size_t eol) {
  if (eol >= text.size()) return npos;
  if (text[eol] == '\r' && eol + 1 < text.size() && text[eol + 1] == '\n') return eol + 2;
  return eol + 1;
}

// "http" or "https" when the text begins like such an address.
std::optional<std::string> http_scheme_prefix(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size() && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  const std::string head = ascii_lower(text.substr(begin, 6));
  if (head.starts_with("https:")) return "https";
  if (head.starts_with("http:")) return "http";
  return std::nullopt;
}

// Query parameters whose values are the public part of a video link.
constexpr std::array<std::string_view, 3> kPublicQueryNames = {"v", "list", "t"};

// Each "name=value" keeps its name and, for a public name, its value; a
// piece without "=" may itself be a secret.
std::string redact_query(std::string_view query) {
  std::string out;
  for (bool first = true;; first = false) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!first) out.push_back('&');
    const std::size_t eq = piece.find('=');
    if (piece.empty()) {
      // "a&&b" keeps its empty piece.
    } else if (eq == std::string_view::npos) {
      out.append(kRedacted);
    } else if (std::find(kPublicQueryNames.begin(), kPublicQueryNames.end(), piece.substr(0, eq)) !=
               kPublicQueryNames.end()) {
      out.append(piece);
    } else {
      out.append(piece.substr(0, eq + 1)).append(kRedacted);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// A chat service's hook address ("hooks.…/services/…", "…/api/webhooks/…",
// "…/bot123:abc/…"): its path is the secret.
bool is_chat_hook(const ParsedUrl& url) {
  const std::string host = ascii_lower(url.host.value_or(""));
  const std::string path = ascii_lower(url.path);
  return host.find("hook") != npos || path.find("hook") != npos ||
         (path.starts_with("/bot") && path.find(':') != npos);
}

// The stored form of an http(s) address: no user name or password, query
// values hidden but for the public ones, no fragment, no path for a chat
// hook. Nothing for any other text.
std::optional<std::string> redact_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) {
    // A broken address may hold its secret anywhere (a password with "/"
    // in it breaks the parse): keep only the scheme.
    auto scheme = http_scheme_prefix(text);
    if (!scheme) return std::nullopt;
    return fmt::format("{}://{}", *scheme, kRedacted);
  }
  if (url->scheme != "http" && url->scheme != "https") return std::nullopt;
  const bool credentials = !url->username.empty() || !url->password.empty();
  const std::optional<std::string> query =
      url->query ? std::optional<std::string>(redact_query(*url->query)) : std::nullopt;
  const bool hook = is_chat_hook(*url);
  if (!credentials && query == url->query && !url->fragment && !hook) return std::string(text);
  std::string out = url->scheme + "://";
  out += url->host.value_or("");
  if (url->port) out += fmt::format(":{}", *url->port);
  out += hook ? fmt::format("/{}", kRedacted) : url->path;
  if (query) out += fmt::format("?{}", *query);
  return out;
}

// "scheme://…" addresses up to the next blank or quote. An http(s) address
// takes its stored form; any other loses its user name and password. A
// password holding "/", "?", "#" or a blank still ends at its "@".
std::string redact_addresses(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    std::size_t start = sep;
    while (start > pos && (is_alnum(text[start - 1]) ||
                           std::string_view("+-.").find(text[start - 1]) != std::string_view::npos))
      --start;
    while (start < sep && !((text[start] | 0x20) >= 'a' && (text[start] | 0x20) <= 'z')) ++start;
    const std::string scheme = ascii_lower(text.substr(start, sep - start));
    if (scheme.empty()) {
      out.append(text.substr(pos, sep + 3 - pos));
      pos = sep + 3;
      continue;
    }
    // "…see.https://" reads as the http(s) address inside it.
    bool http = false;
    for (std::string_view name : {"https", "http"})
      if (scheme.ends_with(name)) {
        start = sep - name.size();
        http = true;
        break;
      }
    auto word_end = [&](std::size_t from) {
      std::size_t end = from;
      while (end < text.size() && !is_blank(text[end]) &&
             std::string_view("\"'<>`").find(text[end]) == std::string_view::npos)
        ++end;
      // Punctuation closing a sentence ("…?v=ID, then") belongs to the words.
      while (end > from &&
             std::string_view(".,;:!?)").find(text[end - 1]) != std::string_view::npos)
        --end;
      return end;
    };
    const std::size_t host = sep + 3;
    std::size_t end = std::max(word_end(host), host);
    const std::size_t authority_end =
        std::min(end, std::min(text.find_first_of("/?#", host), text.size()));
    const std::string_view authority = text.substr(host, authority_end - host);
    std::size_t credentials_end = std::string_view::npos;  // the "@" ending a user part
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      credentials_end = host + at;
    } else if (const std::size_t colon = authority.find(':');
               colon != std::string_view::npos &&
               authority.find_first_not_of("0123456789", colon + 1) != std::string_view::npos) {
      // "user:pa/ss@host" or "user:pa ss@host": not a port, so a password
      // that broke the address; it ends at the next "@" on the line.
      const std::size_t limit = std::min(line_end(text, host), text.find("://", host));
      const std::size_t at = text.substr(0, limit).find('@', authority_end);
      if (at != std::string_view::npos) {
        credentials_end = at;
        end = std::max(word_end(at), at + 1);
      }
    }
    out.append(text.substr(pos, start - pos));
    const std::string_view address = text.substr(start, end - start);
    if (http) {
      auto redacted = redact_url(address);
      out.append(redacted ? *redacted : std::string(address));
    } else if (credentials_end != std::string_view::npos) {
      out.append(text.substr(start, host - start))
          .append(text.substr(credentials_end + 1, end - credentials_end - 1));
    } else {
      out.append(address);
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

// Names whose value is a secret, by their last word ("--api-key",
// "access_token", "X-Auth-Token", "accessToken") or their last two words
// ("sessionId", "api_key").
constexpr std::array<std::string_view, 21> kSecretWords = {
    "password", "passwd",    "pwd",           "passphrase", "token",       "secret", "key",
    "apikey",   "auth",      "cookie",        "cookies",    "credentials", "sig",    "signature",
    "session",  "sessionid", "authorization", "cryptokey",  "비밀번호",    "암호",   "토큰"};
// Endings of names written in one run ("PGPASSWORD", "SSHPASS", "csrftoken").
constexpr std::array<std::string_view, 14> kSecretEndings = {
    "password",  "passwd",      "passphrase", "secret", "token",    "apikey", "signature",
    "sessionid", "credentials", "cryptokey",  "pass",   "비밀번호", "암호",   "토큰"};
// Names that hold a secret though none of their words says so (ffmpeg's
// key for Audible files).
constexpr std::array<std::string_view, 1> kSecretNames = {"activation_bytes"};
// Authorization schemes: the word after one is a credential.
constexpr std::array<std::string_view, 5> kSchemeWords = {"bearer", "basic", "digest", "negotiate",
                                                          "ntlm"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

// The lower-cased last two words of a name, split at "-", "_", "." and
// where a lower-case letter or digit meets a capital ("clientSecret").
std::array<std::string, 2> last_name_parts(std::string_view name) {
  std::array<std::string, 2> parts;  // the one before the last, the last
  bool fresh = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '-' || c == '_' || c == '.') {
      fresh = true;
      continue;
    }
    const bool upper = c >= 'A' && c <= 'Z';
    if (upper && i > 0 &&
        ((name[i - 1] >= 'a' && name[i - 1] <= 'z') || (name[i - 1] >= '0' && name[i - 1] <= '9')))
      fresh = true;
    if (fresh && !parts[1].empty()) parts = {std::move(parts[1]), std::string()};
    fresh = false;
    parts[1].push_back(upper ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return parts;
}

bool names_a_secret(std::string_view name) {
  if (listed(kSecretNames, ascii_lower(name))) return true;
  const auto [before, last] = last_name_parts(name);
  if (listed(kSecretWords, last) || (!before.empty() && listed(kSecretWords, before + last)))
    return true;
  // "DB_PASS", but not ffmpeg's "-pass 2" nor "2-pass".
  if (last == "pass")
    return std::any_of(before.begin(), before.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  return std::any_of(kSecretEndings.begin(), kSecretEndings.end(), [&](std::string_view ending) {
    return last.size() > ending.size() && last.ends_with(ending);
  });
}

// Options whose value "user:password" holds a password ("curl -u",
// "smbclient -U", "--user", "--proxy-user").
bool names_credentials(std::string_view name) {
  return name == "u" || name == "U" || last_name_parts(name)[1] == "user";
}

// "user:password" or "user%password", not a user name alone or an address.
bool is_credentials(std::string_view value) {
  return value.find_first_of(":%") != npos && value.find("://") == npos;
}

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// One pass over a text that collects the spans of its secret values.
class SecretScan {
 public:
  SecretScan(std::string_view text, std::span<const std::string> kept_paths, SecretCarry carry = {})
      : text_(text), carry_(carry) {
    for (const std::string& path : kept_paths) {
      // An address is redacted as an address, never kept whole.
      if (path.empty() || path.find("://") != std::string::npos) continue;
      for (std::size_t at = text.find(path); at != npos; at = text.find(path, at + 1))
        kept_.push_back({at, at + path.size()});
    }
  }

  // What the text's last line leaves for a line that follows.
  SecretCarry carry() const { return carry_; }

  std::vector<Span> run() {
    std::size_t i = take_carried();
    while (i < text_.size()) {
      const char c = text_[i];
      if (is_line_break(c)) {
        ++i;
        line_start_ = i;
        sshpass_line_ = false;
        mysql_line_ = false;
      } else if (!is_name_byte(c)) {
        ++i;
      } else {
        std::size_t end = i;
        while (end < text_.size() && is_name_byte(text_[end])) ++end;
        const std::size_t next = std::max(read_name(i, end), end);
        skip_to(i, next);
        i = next;
      }
    }
    return std::move(spans_);
  }

 private:
  // Moves the scan from `from` on to `pos`, keeping what it knows of the
  // current line.
  void skip_to(std::size_t from, std::size_t pos) {
    const std::size_t last_break = text_.substr(from, pos - from).find_last_of("\r\n");
    if (last_break != npos) {
      line_start_ = from + last_break + 1;
      sshpass_line_ = false;
      mysql_line_ = false;
    }
  }

  // [begin, end) lies inside one kept path.
  bool kept(std::size_t begin, std::size_t end) const {
    return std::any_of(kept_.begin(), kept_.end(),
                       [&](const Span& k) { return k.begin <= begin && end <= k.end; });
  }

  void add(std::size_t begin, std::size_t end) {
    while (end > begin && is_blank(text_[end - 1])) --end;
    if (end > begin) spans_.push_back({begin, end});
  }

  // The value from `begin` to the line's end, and the next line's too while
  // a line ends in a shell's "\"; returns where the scan goes on.
  std::size_t take_to_line_end(std::size_t begin) {
    std::size_t eol = line_end(text_, begin);
    add(begin, eol);
    for (;;) {
      std::size_t last = eol;
      while (last > begin && is_blank(text_[last - 1])) --last;
      if (last == begin || text_[last - 1] != '\\') return eol;
      const std::size_t next = next_line(text_, eol);
      if (next == npos) {
        carry_ = {SecretCarry::Kind::kContinuation};
        return eol;
      }
      begin = next;
      eol = line_end(text_, begin);
      add(begin, eol);
    }
  }

  // A name that ends its line: the next line's first word (a quoted one to
  // its closing quote). The scan reads that word again: "Bearer" takes its
  // token too.
  std::size_t take_next_first_word(std::size_t eol) {
    const std::size_t next = next_line(text_, eol);
    if (next == npos) {
      carry_ = {SecretCarry::Kind::kNextWord};
      return eol;
    }
    return take_first_word(next);
  }

  std::size_t take_first_word(std::size_t next) {
    std::size_t begin = next;
    const std::size_t end_of_line = line_end(text_, begin);
    while (begin < end_of_line && is_space(text_[begin])) ++begin;
    if (begin == end_of_line) return end_of_line;
    std::size_t end = begin;
    if (is_quote(text_[begin])) {
      const std::size_t close = text_.find(text_[begin], begin + 1);
      end = close != npos && close < end_of_line ? close + 1 : end_of_line;
    } else {
      while (end < end_of_line && !is_blank(text_[end])) ++end;
    }
    add(begin, end);
    return begin;
  }

  // A YAML block ("token: |"): the lines under it indented deeper than the
  // name's line.
  std::size_t take_block(std::size_t eol) {
    std::size_t indent = 0;
    while (line_start_ + indent < text_.size() && is_space(text_[line_start_ + indent])) ++indent;
    return take_block_lines(next_line(text_, eol), indent, eol);
  }

  // The lines from `next` on that are blank or indented deeper than
  // `indent`; returns where the scan goes on (`resume` when none is).
  std::size_t take_block_lines(std::size_t next, std::size_t indent, std::size_t resume) {
    while (next != npos) {
      const std::size_t end = line_end(text_, next);
      std::size_t deeper = 0;
      while (next + deeper < end && is_space(text_[next + deeper])) ++deeper;
      if (next + deeper < end) {
        if (deeper <= indent) return resume;
        add(next + deeper, end);
        resume = end;
      }
      next = next_line(text_, end);
    }
    carry_ = {SecretCarry::Kind::kBlock, indent};  // the block may go on
    return resume;
  }

  // What the line before this text left: its first word, its block lines
  // or its continued line are secret. Returns where the scan begins.
  std::size_t take_carried() {
    const SecretCarry carried = std::exchange(carry_, SecretCarry{});
    switch (carried.kind) {
      case SecretCarry::Kind::kNone:
        return 0;
      case SecretCarry::Kind::kNextWord:
        return take_first_word(0);
      case SecretCarry::Kind::kBlock:
        return take_block_lines(0, carried.indent, 0);
      case SecretCarry::Kind::kContinuation:
        return take_to_line_end(0);
    }
    return 0;
  }

  // "|", ">", "|-", ">+2", with an optional "# comment".
  bool is_block_indicator(std::size_t begin, std::size_t eol) const {
    if (text_[begin] != '|' && text_[begin] != '>') return false;
    std::size_t at = begin + 1;
    while (at < eol && std::string_view("+-0123456789").find(text_[at]) != npos) ++at;
    while (at < eol && is_space(text_[at])) ++at;
    return at == eol || text_[at] == '#';
  }

  // A value inside a URL query ends at "&", "#", a quote or a blank, also
  // written URL-encoded ("%26", "%23").
  std::size_t query_value_end(std::size_t begin) const {
    std::size_t end = begin;
    while (end < text_.size() && !is_blank(text_[end]) && !is_quote(text_[end]) &&
           text_[end] != '&' && text_[end] != '#') {
      if (text_[end] == '%' && end + 2 < text_.size()) {
        const std::string code = ascii_lower(text_.substr(end + 1, 2));
        if (code == "26" || code == "23") break;
      }
      ++end;
    }
    return end;
  }

  // The name at [start, end) of the text (a run of name bytes); returns
  // where the scan goes on.
  std::size_t read_name(std::size_t start, std::size_t end) {
    const std::string_view raw = text_.substr(start, end - start);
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
    const std::string lower = ascii_lower(name);
    if (lower.ends_with("sshpass")) sshpass_line_ = true;
    if (lower.starts_with("mysql") || lower.starts_with("mariadb")) mysql_line_ = true;

    const bool short_option = raw.size() >= 2 && raw[0] == '-' && raw[1] != '-';
    // "mysql -px", "sshpass -px": the password glued to "-p".
    if (short_option && raw[1] == 'p' && raw.size() > 2 && (mysql_line_ || sshpass_line_) &&
        !kept(start, end))
      return take_to_line_end(start + 2);
    // "sshpass -p x".
    if (raw == "-p" && sshpass_line_) return option_value(start, end, true);
    if (raw[0] == '-' && names_credentials(name)) return option_value(start, end, false);

    // "\npassword: x" inside a JSON string: the name follows the escape.
    const bool after_escape = begin == escape_end && begin > 0 && text_[begin - 1] == '\\' &&
                              name.size() > 1 && std::string_view("nrt").find(name[0]) != npos;
    if (!names_a_secret(name) && !(after_escape && names_a_secret(name.substr(1)))) {
      if (raw == name && listed(kSchemeWords, lower)) return scheme_value(begin, name_end);
      return end;
    }

    // The separator: "=", ":" or their URL-encoded forms, after any closing
    // quote of a quoted name and any blanks; else a blank or the line's end.
    std::size_t after = name_end;
    if (after < text_.size() && is_quote(text_[after])) {
      ++after;
    } else if (after + 1 < text_.size() && text_[after] == '\\' && is_quote(text_[after + 1])) {
      after += 2;
    }
    std::size_t at = after;
    while (at < text_.size() && is_space(text_[at])) ++at;
    std::size_t value = at;
    if (at < text_.size() && (text_[at] == '=' || text_[at] == ':')) {
      value = at + 1;
    } else if (at + 2 < text_.size() && text_[at] == '%' &&
               (ascii_lower(text_.substr(at + 1, 2)) == "3d" ||
                ascii_lower(text_.substr(at + 1, 2)) == "3a")) {
      value = at + 3;
    } else if (at == after && at < text_.size() && !is_line_break(text_[at])) {
      return end;  // "password." or "(token)": a word, not a name with a value
    }
    if (kept(begin, value)) return end;

    const bool in_query = (begin > 0 && (text_[begin - 1] == '?' || text_[begin - 1] == '&')) ||
                          (begin == escape_end && begin > start && begin >= 3 &&
                           (ascii_lower(text_.substr(begin - 2, 2)) == "3f" ||
                            ascii_lower(text_.substr(begin - 2, 2)) == "26"));
    while (value < text_.size() && is_space(text_[value])) ++value;
    const std::size_t eol = line_end(text_, value);
    if (value == eol) return take_next_first_word(eol);
    if (in_query) {
      const std::size_t stop = query_value_end(value);
      add(value, stop);
      return stop;
    }
    if (is_block_indicator(value, eol)) return take_block(eol);
    return take_to_line_end(value);
  }

  // The value of "-u user:password", "--user=user%password" or (`any`)
  // "sshpass -p x": the rest of the line.
  std::size_t option_value(std::size_t start, std::size_t end, bool any) {
    std::size_t value = end;
    if (value < text_.size() && text_[value] == '=') {
      ++value;
    } else {
      while (value < text_.size() && is_space(text_[value])) ++value;
      if (value == end) return end;
    }
    std::size_t word_end = value;
    while (word_end < text_.size() && !is_blank(text_[word_end])) ++word_end;
    if (word_end == value || kept(start, value)) return end;
    if (!any && !is_credentials(text_.substr(value, word_end - value))) return end;
    return take_to_line_end(value);
  }

  // "Bearer x" wherever it stands: the token and the rest of its line.
  std::size_t scheme_value(std::size_t begin, std::size_t end) {
    std::size_t value = end;
    while (value < text_.size() && is_space(text_[value])) ++value;
    if (value == end || value == text_.size() || is_line_break(text_[value]) || kept(begin, value))
      return end;
    return take_to_line_end(value);
  }

  std::string_view text_;
  SecretCarry carry_;
  std::vector<Span> kept_;
  std::vector<Span> spans_;
  std::size_t line_start_ = 0;
  bool sshpass_line_ = false;
  bool mysql_line_ = false;
};

std::string replace_spans(std::string_view text, const std::vector<Span>& spans) {
  std::string out;
  std::size_t pos = 0;
  for (const Span& span : spans) {
    if (span.end <= pos) continue;
    const std::size_t begin = std::max(span.begin, pos);
    out.append(text.substr(pos, begin - pos));
    // Two spans that meet ("Bearer" after a name that ended its line) read
    // as one.
    if (!out.ends_with(kRedacted) || begin > pos) out.append(kRedacted);
    pos = span.end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string redact_secret_line(std::string_view line, SecretCarry& carry,
                               std::span<const std::string> kept_paths) {
  const std::string addressed = redact_addresses(line);
  SecretScan scan(addressed, kept_paths, carry);
  std::vector<Span> spans = scan.run();
  carry = scan.carry();
  if (spans.empty()) return addressed;
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  return replace_spans(addressed, spans);
}

std::string redact_secrets(std::string_view text, std::span<const std::string> kept_paths) {
  SecretCarry none;
  return redact_secret_line(text, none, kept_paths);
}

std::vector<std::string> redact_arguments(const std::vector<std::string>& arguments,
                                          std::span<const std::string> kept_paths) {
  std::vector<std::string> out;
  out.reserve(arguments.size());
  enum class Next { kPlain, kSecret, kCredentials } next = Next::kPlain;
  for (const std::string& argument : arguments) {
    if ((next == Next::kSecret && !argument.starts_with("--")) ||
        (next == Next::kCredentials && !argument.starts_with("-") && is_credentials(argument))) {
      out.emplace_back(kRedacted);
      next = Next::kPlain;
      continue;
    }
    // A lone "--password" or "-token": its value is the next argument.
    const std::size_t dashes = argument.starts_with("--") ? 2 : argument.starts_with("-") ? 1 : 0;
    const std::string_view name = std::string_view(argument).substr(dashes);
    const bool lone = dashes > 0 && !name.empty() &&
                      std::all_of(name.begin(), name.end(),
                                  [](char c) { return is_alnum(c) || c == '-' || c == '_'; });
    next = !lone                     ? Next::kPlain
           : names_a_secret(name)    ? Next::kSecret
           : names_credentials(name) ? Next::kCredentials
                                     : Next::kPlain;
    out.push_back(redact_secrets(argument, kept_paths));
  }
  return out;
}

}  // namespace vlmr
