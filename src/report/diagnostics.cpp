#include "report/diagnostics.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <utility>

#include "foundation/date.h"
#include "foundation/errors.h"
#include "foundation/file_publish.h"
#include "foundation/json_io.h"
#include "foundation/paths.h"
#include "foundation/progress.h"
#include "foundation/text.h"
#include "foundation/url.h"

namespace vlmr {

namespace fs = std::filesystem;

void LogTail::push(std::string line) {
  if (line.size() > kMaxBytes) {
    // Keep the end, starting at a character boundary; erase moves the kept
    // bytes to the front of the same buffer.
    std::size_t start = line.size() - kMaxBytes;
    while (start < line.size() && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) ++start;
    line.erase(0, start);
    truncated_ = true;
  }
  bytes_ += line.size();
  lines_.push_back(std::move(line));
  while (lines_.size() > kMaxLines || bytes_ > kMaxBytes) {
    bytes_ -= lines_.front().size();
    lines_.pop_front();
    truncated_ = true;
  }
}

nlohmann::json to_json(const CliBugBundle& bundle) {
  nlohmann::json environment = nlohmann::json::object();
  environment["arch"] = bundle.environment.arch;
  environment["cwd"] = bundle.environment.cwd;
  environment["platform"] = bundle.environment.platform;
  environment["runtime"] = bundle.environment.runtime;
  nlohmann::json out = nlohmann::json::object();
  out["arguments"] = bundle.arguments;
  out["cliVersion"] = bundle.cli_version;
  out["command"] = bundle.command;
  out["environment"] = std::move(environment);
  out["generatedAt"] = bundle.generated_at;
  out["payload"] = bundle.payload;
  out["schema"] = bundle.schema;
  return out;
}

namespace {

constexpr std::string_view kRedacted = "REDACTED";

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

// The stored form of an http(s) address: no user name or password, query
// values hidden but for the public ones, no fragment. Nothing for any other
// text.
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
  if (!credentials && query == url->query && !url->fragment) return std::string(text);
  std::string out = url->scheme + "://";
  out += url->host.value_or("");
  if (url->port) out += fmt::format(":{}", *url->port);
  out += url->path;
  if (query) out += fmt::format("?{}", *query);
  return out;
}

bool is_blank(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_quote(char c) { return c == '"' || c == '\''; }
bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_name_byte(char c) { return is_alnum(c) || c == '_' || c == '-' || c == '.'; }

// Names whose value is a secret, by their last part ("--api-key",
// "access_token", "X-Auth-Token", "accessToken") or their last two parts
// ("sessionId", "api_key").
constexpr std::array<std::string_view, 17> kSecretNameWords = {
    "password", "passwd",    "pwd",     "passphrase", "token",        "secret",
    "key",      "apikey",    "auth",    "cookie",     "cookies",      "credentials",
    "sig",      "signature", "session", "sessionid",  "authorization"};
// Endings of names written in one run ("PGPASSWORD", "csrftoken").
constexpr std::array<std::string_view, 9> kSecretNameEndings = {
    "password", "passwd",    "passphrase", "secret",     "token",
    "apikey",   "signature", "sessionid",  "credentials"};

// The lower-cased last two parts of a name, split at "-", "_", "." and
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

bool is_secret_word(std::string_view word) {
  return std::find(kSecretNameWords.begin(), kSecretNameWords.end(), word) !=
         kSecretNameWords.end();
}

bool names_a_secret(std::string_view name) {
  const auto [before, last] = last_name_parts(name);
  if (is_secret_word(last) || (!before.empty() && is_secret_word(before + last))) return true;
  // "DB_PASS", but not ffmpeg's "-pass 2".
  if (last == "pass" && !before.empty()) return true;
  return std::any_of(kSecretNameEndings.begin(), kSecretNameEndings.end(),
                     [&](std::string_view ending) { return last.ends_with(ending); });
}

// Options whose value "user:password" holds a password ("curl -u",
// "--user", "--proxy-user").
bool names_credentials(std::string_view name) {
  return name == "u" || name == "U" || last_name_parts(name)[1] == "user";
}

// "user:password", not a user name alone or an address.
bool is_credentials(std::string_view value) {
  return value.find(':') != std::string_view::npos && value.find("://") == std::string_view::npos;
}

// Reads a text once for positions asked in rising order (asked out of
// order, it reads again from the start), so a scan over a long line stays
// linear:
// - `quote`: the quote a position sits inside, read the way a shell would: a
//   quote opens at the start of a word (or after "=" or ":") and closes at
//   the same quote, not an escaped one inside "…"; "it's" opens nothing. 0
//   outside quotes.
// - `line_end`: where the line holding a position ends ("\r" or "\n").
class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  char quote(std::size_t pos) {
    if (pos < next_) {
      next_ = 0;
      open_ = 0;
      escaped_ = false;
    }
    for (; next_ < pos && next_ < text_.size(); ++next_) {
      const char c = text_[next_];
      if (c == '\n') {
        open_ = 0;
        escaped_ = false;
      } else if (escaped_) {
        escaped_ = false;
      } else if (open_) {
        // "a \"b\" c" (a JSON string) stays open at the escaped quotes.
        if (open_ == '"' && c == '\\') {
          escaped_ = true;
        } else if (c == open_) {
          open_ = 0;
        }
      } else if (is_quote(c) &&
                 (next_ == 0 || is_blank(text_[next_ - 1]) ||
                  std::string_view("=:([").find(text_[next_ - 1]) != std::string_view::npos)) {
        open_ = c;
      }
    }
    return open_;
  }

  std::size_t line_end(std::size_t pos) {
    // No line break lies between the last position asked and its line end.
    if (!(pos >= line_from_ && pos <= line_end_)) {
      line_from_ = pos;
      line_end_ = std::min(text_.find_first_of("\r\n", pos), text_.size());
    }
    return std::max(line_end_, pos);
  }

 private:
  std::string_view text_;
  std::size_t next_ = 0;
  char open_ = 0;
  bool escaped_ = false;  // the next byte follows a backslash inside "…"
  std::size_t line_from_ = 1;
  std::size_t line_end_ = 0;
};

// The quote at `pos`: '"' or "'", or the same behind a backslash (a JSON
// text quoted inside another); empty when there is none.
std::string_view quote_at(std::string_view text, std::size_t pos) {
  if (pos < text.size() && is_quote(text[pos])) return text.substr(pos, 1);
  if (pos + 1 < text.size() && text[pos] == '\\' && is_quote(text[pos + 1]))
    return text.substr(pos, 2);
  return {};
}

// Where a quoted piece that starts at `begin` closes: at the next `quote`
// (a lone quote skips escaped ones), at an escaped line break ("\n" as two
// characters, when the piece is a JSON string) or at the line's end.
std::size_t closing_quote(std::string_view text, std::size_t begin, std::string_view quote,
                          bool json_string, TextReader& reader) {
  const std::size_t eol = reader.line_end(begin);
  std::size_t end = begin;
  while (end < eol && text.substr(end, quote.size()) != quote) {
    if (json_string && text.substr(end, 2) == "\\n") break;
    end += quote.size() == 1 && text[end] == '\\' ? 2 : 1;
  }
  return std::min(end, eol);
}

// Where a secret value starting at `begin` ends, read as a shell word: a
// quoted piece runs through its closing quote (so a password holding blanks
// or the other quote goes whole), to the line's end without one, and a quote
// or an escape right after it continues the word ('it''s x', 'it'\''s');
// a bare value runs to the next blank, to the quote that encloses it, or to
// one of `stops`.
std::size_t secret_value_end(std::string_view text, std::size_t begin, TextReader& reader,
                             std::string_view stops) {
  const char enclosing = reader.quote(begin);
  const std::size_t eol = reader.line_end(begin);
  std::size_t end = begin;
  bool joined = true;        // a quote here opens a piece of the same word
  bool after_quote = false;  // right after a closing quote
  while (end < eol) {
    const char c = text[end];
    // Inside a JSON string, a value quoted with escaped quotes runs to the
    // next escaped quote.
    if (joined && enclosing && c == '\\' && end + 1 < eol && text[end + 1] == enclosing) {
      const std::size_t close = text.find(text.substr(end, 2), end + 2);
      if (close == std::string_view::npos || close >= eol) return eol;
      end = close + 2;
      after_quote = true;
      continue;
    }
    if (is_quote(c) && joined && !(enclosing && c == enclosing && end > begin)) {
      const std::size_t close = text.find(c, end + 1);
      if (close == std::string_view::npos || close >= eol) return eol;
      end = close + 1;
      after_quote = true;
      continue;
    }
    if (is_blank(c) || (enclosing && c == enclosing) || stops.find(c) != std::string_view::npos)
      break;
    // "password='x', next": punctuation after a quoted value is not its own.
    if (after_quote && c != '\\' && !is_name_byte(c)) break;
    after_quote = false;
    if (c == '\\' && end + 1 < eol) {
      end += 2;
      joined = true;
      continue;
    }
    joined = false;
    ++end;
  }
  return end;
}

// A span of the text whose bytes become "REDACTED".
struct SecretSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

std::string replace_spans(std::string_view text, const std::vector<SecretSpan>& spans) {
  std::string out;
  std::size_t pos = 0;
  for (const SecretSpan& span : spans) {
    if (span.begin < pos || span.end <= span.begin) continue;
    out.append(text.substr(pos, span.begin - pos)).append(kRedacted);
    pos = span.end;
  }
  out.append(text.substr(pos));
  return out;
}

// "scheme://…" addresses up to the next blank or quote. An http(s) address
// takes its stored form; any other loses its user name and password. A
// password holding "/", "?", "#" or a blank still ends at its "@".
std::string redact_addresses(std::string_view text) {
  std::string out;
  TextReader lines(text);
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
      const std::size_t limit = std::min(lines.line_end(host), text.find("://", host));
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

// Values of "Authorization:"/"Cookie:" headers (and "X-Api-Key:" alike):
// to the closing quote of a quoted header, else to the line's end.
std::vector<SecretSpan> header_values(std::string_view text) {
  std::vector<SecretSpan> spans;
  TextReader reader(text);
  for (std::size_t colon = text.find(':'); colon != std::string_view::npos;
       colon = text.find(':', colon + 1)) {
    std::size_t start = colon;
    while (start > 0 && (is_alnum(text[start - 1]) || text[start - 1] == '-')) --start;
    if (start == colon || (start > 0 && (is_name_byte(text[start - 1]) || text[start - 1] == '/')))
      continue;
    const std::string name = ascii_lower(text.substr(start, colon - start));
    const std::size_t dash = name.rfind('-');
    const std::string_view last = dash == std::string::npos
                                      ? std::string_view(name)
                                      : std::string_view(name).substr(dash + 1);
    if (last != "authorization" && last != "cookie" &&
        !(dash != std::string::npos && names_a_secret(name)))
      continue;
    std::size_t begin = colon + 1;
    while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    std::size_t end = reader.line_end(begin);
    // A quoted header ends at its closing quote, "\\\"" inside a JSON text.
    std::string quote(1, reader.quote(start));
    if (start > 0 && is_quote(text[start - 1]))
      quote = quote_at(text, start > 1 && text[start - 2] == '\\' ? start - 2 : start - 1);
    if (quote[0]) end = std::min(end, std::min(text.find(quote, begin), text.size()));
    if (end > begin) spans.push_back({begin, end});
    colon = std::max(colon, end);  // what the value holds goes with it
  }
  return spans;
}

// Values of "--password x", "--token=x", "-api_key 'x y'" options, and of
// "-u user:password" and "--proxy-user=user:password".
std::vector<SecretSpan> option_values(std::string_view text) {
  std::vector<SecretSpan> spans;
  TextReader reader(text);
  for (std::size_t dash = text.find('-'); dash != std::string_view::npos;
       dash = text.find('-', dash + 1)) {
    if (dash > 0 && !is_blank(text[dash - 1]) && !is_quote(text[dash - 1])) continue;
    std::size_t name = dash + 1;
    if (name < text.size() && text[name] == '-') ++name;
    std::size_t name_end = name;
    while (name_end < text.size() &&
           (is_alnum(text[name_end]) || text[name_end] == '-' || text[name_end] == '_'))
      ++name_end;
    if (name_end == name) continue;
    const std::string_view option = text.substr(name, name_end - name);
    const bool secret = names_a_secret(option);
    if (!secret && !names_credentials(option)) continue;
    std::size_t begin = name_end;
    if (begin < text.size() && text[begin] == '=') {
      ++begin;
    } else {
      while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
      // No value, or the next option ("--token --json").
      if (begin == name_end || begin == text.size() || text.substr(begin, 2) == "--") continue;
    }
    const std::size_t end = secret_value_end(text, begin, reader, "");
    // A user name alone ("--user bob") or an address is no secret.
    if (!secret && !is_credentials(text.substr(begin, end - begin))) continue;
    if (end > begin) spans.push_back({begin, end});
    dash = end > dash ? end - 1 : dash;
  }
  return spans;
}

// Values of "token=…", "password = …", "PGPASSWORD=…", "api_key=…" pairs; a
// bare value also ends at "&", as in a query.
std::vector<SecretSpan> pair_values(std::string_view text) {
  std::vector<SecretSpan> spans;
  TextReader reader(text);
  auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  for (std::size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
    // "token == x" compares, it does not set.
    if ((eq + 1 < text.size() && text[eq + 1] == '=') || (eq > 0 && text[eq - 1] == '=')) continue;
    std::size_t name_end = eq;
    while (name_end > 0 && is_space(text[name_end - 1])) --name_end;
    std::size_t start = name_end;
    while (start > 0 && is_name_byte(text[start - 1])) --start;
    while (start < name_end && text[start] == '-') ++start;
    if (start == name_end || !names_a_secret(text.substr(start, name_end - start))) continue;
    std::size_t begin = eq + 1;
    while (begin < text.size() && is_space(text[begin])) ++begin;
    const std::size_t end = secret_value_end(text, begin, reader, "&");
    if (end > begin) spans.push_back({begin, end});
    eq = std::max(eq, end);  // what the value holds goes with it
  }
  return spans;
}

// Whether only blanks and "[tags]" ("[1] ", "[http @ 0x1] ") stand before
// `pos` on its line. Such a prefix is short: a longer one is no line start.
bool begins_line(std::string_view text, std::size_t pos) {
  constexpr std::size_t kMaxPrefix = 256;
  std::size_t at = pos;
  while (at > 0 && pos - at < kMaxPrefix && text[at - 1] != '\n' && text[at - 1] != '\r') --at;
  if (at > 0 && text[at - 1] != '\n' && text[at - 1] != '\r') return false;
  while (at < pos) {
    if (is_blank(text[at])) {
      ++at;
    } else if (text[at] == '[') {
      const std::size_t close = text.substr(0, pos).find(']', at);
      if (close == std::string_view::npos) return false;
      at = close + 1;
    } else {
      return false;
    }
  }
  return true;
}

// Values of JSON and YAML pairs whose name is a secret: "\"password\":\"x\"",
// "'token' : 'x'", "\\\"Cookie\\\": \\\"sid=x\\\"" (JSON quoted inside a JSON
// text), and "password: x" or "secret: \"x y\"" that begin a line (after any
// indent, "[tag]" or "- "), a quoted text (a JSON log message) or follow "{",
// "," or a label's ": " ("failed (exit 1): password: x"). A
// quoted value loses what its quotes hold; a bare one runs to "," "}" or
// "]", in a YAML block to the line's end, in a quoted text to its end. An
// object or list value is left to its own pairs.
std::vector<SecretSpan> colon_pair_values(std::string_view text) {
  std::vector<SecretSpan> spans;
  TextReader reader(text);
  auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  for (std::size_t colon = text.find(':'); colon != std::string_view::npos;
       colon = text.find(':', colon + 1)) {
    std::size_t name_end = colon;
    while (name_end > 0 && is_space(text[name_end - 1])) --name_end;
    // How the name is quoted: not at all, '"', "'", or a quote behind "\".
    std::string_view quote;
    if (name_end > 0 && is_quote(text[name_end - 1]))
      quote =
          quote_at(text, name_end > 1 && text[name_end - 2] == '\\' ? name_end - 2 : name_end - 1);
    name_end -= quote.size();
    std::size_t start = name_end;
    while (start > 0 && is_name_byte(text[start - 1])) --start;
    // "\nsecret: x" inside a JSON string: the name follows the escape.
    if (start > 0 && text[start - 1] == '\\' && start < name_end &&
        std::string_view("nrt").find(text[start]) != std::string_view::npos)
      ++start;
    if (start == name_end) continue;

    enum class Ends { kJson, kBlock, kQuotedText } ends = Ends::kJson;
    std::string_view text_quote;  // the quote a quoted text ends at
    if (!quote.empty()) {
      if (start < quote.size() || text.substr(start - quote.size(), quote.size()) != quote)
        continue;
    } else {
      // YAML wants a blank after the colon ("key:value" is no pair).
      if (colon + 1 < text.size() && !is_blank(text[colon + 1])) continue;
      std::size_t lead = start;
      while (lead > 0 && is_space(text[lead - 1])) --lead;
      if (lead > 0 && text[lead - 1] == '-' && (lead == 1 || is_blank(text[lead - 2]))) {
        --lead;
        while (lead > 0 && is_space(text[lead - 1])) --lead;
      }
      if (begins_line(text, lead) || text[lead - 1] == ':') {
        ends = Ends::kBlock;
      } else if (is_quote(text[lead - 1])) {
        ends = Ends::kQuotedText;
        text_quote = quote_at(text, lead > 1 && text[lead - 2] == '\\' ? lead - 2 : lead - 1);
      } else if (lead > 1 && text.substr(lead - 2, 2) == "\\n") {
        ends = Ends::kQuotedText;  // a line inside a JSON string
        text_quote = "\"";
      } else if (text[lead - 1] != '{' && text[lead - 1] != ',') {
        continue;
      }
    }
    if (!names_a_secret(text.substr(start, name_end - start))) continue;

    std::size_t begin = colon + 1;
    while (begin < text.size() && is_space(text[begin])) ++begin;
    const std::size_t eol = reader.line_end(begin);
    if (begin == eol || text[begin] == '{' || text[begin] == '[') continue;
    std::size_t end = eol;
    if (const std::string_view value_quote = quote_at(text, begin); !value_quote.empty()) {
      begin += value_quote.size();
      end = closing_quote(text, begin, value_quote, false, reader);
    } else if (ends == Ends::kQuotedText) {
      end = closing_quote(text, begin, text_quote, text_quote == "\"", reader);
    } else if (ends == Ends::kJson) {
      end = std::min(text.find_first_of(",}]", begin), eol);
    }
    while (end > begin && is_blank(text[end - 1])) --end;
    if (end > begin) spans.push_back({begin, end});
    colon = std::max(colon, end);  // what the value holds goes with it
  }
  return spans;
}

}  // namespace

// Every address in the text ("--opt=https://…", "curl https://…?token=…",
// "https://… stalls at 50%") runs to the next blank or quote and is stored
// in its redacted form; then secret headers, options and pairs lose their
// values. The words around them stay as typed.
std::string redact_argument(std::string_view argument) {
  std::string text = redact_addresses(argument);
  for (auto find : {header_values, colon_pair_values, option_values, pair_values}) {
    const std::vector<SecretSpan> spans = find(text);
    if (!spans.empty()) text = replace_spans(text, spans);
  }
  return text;
}

std::vector<std::string> redact_arguments(const std::vector<std::string>& arguments) {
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
    std::string redacted = redact_argument(argument);
    // "--note=password: x": the value is a text of its own, read from its
    // first byte as it would be after a lone "--note".
    if (dashes > 0) {
      const std::size_t eq = redacted.find('=');
      if (eq != std::string::npos && eq > dashes &&
          std::all_of(redacted.begin() + static_cast<std::ptrdiff_t>(dashes),
                      redacted.begin() + static_cast<std::ptrdiff_t>(eq),
                      [](char c) { return is_alnum(c) || c == '-' || c == '_'; }))
        redacted = redacted.substr(0, eq + 1) + redact_argument(redacted.substr(eq + 1));
    }
    out.push_back(std::move(redacted));
  }
  return out;
}

Result<nlohmann::json> write_cli_bug_bundle(const fs::path& path,
                                            const std::vector<std::string>& raw_args,
                                            const nlohmann::json& payload) {
  auto target = absolute_path(path);
  if (!target) return std::move(target).take_error();

  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail(io_error_text(error));

  CliBugBundle bundle;
  std::vector<std::string> arguments;
  arguments.reserve(raw_args.size());
  for (const std::string& argument : raw_args) arguments.push_back(utf8_lossy(argument));
  bundle.arguments = redact_arguments(arguments);
  bundle.command = fmt::format("{} {}", utf8_lossy(executable.filename().native()),
                               fmt::join(bundle.arguments, " "));
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  bundle.generated_at = format_utc_iso(seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
  const fs::path cwd = fs::current_path(error);
  if (error) return fail(io_error_text(error));
  if (!is_valid_utf8(cwd.native())) return fail(std::string(kInvalidUtf8PathText));
  bundle.environment.cwd = cwd.native();
  bundle.payload = payload;

  if (!target->has_relative_path()) return fail("보고서 상위 폴더가 없습니다.");
  nlohmann::json report = to_json(bundle);
  Status published = publish_new_file(*target, dump_json(report, 2) + "\n");
  if (!published) return std::move(published).take_error();

  nlohmann::json result = nlohmann::json::object();
  result["report"] = std::move(report);
  result["reportFile"] = utf8_lossy(target->native());
  return result;
}

}  // namespace vlmr
