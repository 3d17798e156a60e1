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
std::size_t line_end(std::string_view text, std::size_t from) {
  const std::size_t end = text.find_first_of("\r\n", from);
  return end == std::string_view::npos ? text.size() : end;
}

// Names whose value is a secret, by their last part ("--api-key",
// "access_token", "X-Auth-Token", "ap-password").
constexpr std::array<std::string_view, 11> kSecretNameWords = {
    "password", "passwd", "pwd",    "token",   "secret",     "key",
    "apikey",   "auth",   "cookie", "cookies", "credentials"};

bool names_a_secret(std::string_view name) {
  const std::string lower = ascii_lower(name);
  const std::size_t cut = lower.find_last_of("-_.");
  const std::string_view last =
      cut == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(cut + 1);
  return std::find(kSecretNameWords.begin(), kSecretNameWords.end(), last) !=
         kSecretNameWords.end();
}

// The quote a position sits inside, read the way a shell would: a quote
// opens at the start of a word (or after "=" or ":") and closes at the same
// quote; "it's" opens nothing. 0 outside quotes. Reads the text once for
// positions asked in rising order.
class QuoteReader {
 public:
  explicit QuoteReader(std::string_view text) : text_(text) {}

  char at(std::size_t pos) {
    if (pos < next_) {  // asked out of order: read again from the start
      next_ = 0;
      open_ = 0;
    }
    for (; next_ < pos && next_ < text_.size(); ++next_) {
      const char c = text_[next_];
      if (c == '\n') {
        open_ = 0;
      } else if (open_) {
        if (c == open_) open_ = 0;
      } else if (is_quote(c) &&
                 (next_ == 0 || is_blank(text_[next_ - 1]) ||
                  std::string_view("=:([").find(text_[next_ - 1]) != std::string_view::npos)) {
        open_ = c;
      }
    }
    return open_;
  }

 private:
  std::string_view text_;
  std::size_t next_ = 0;
  char open_ = 0;
};

// Where a secret value starting at `begin` ends: a quoted value runs through
// its closing quote (so a password holding blanks or the other quote goes
// whole), to the line's end without one; a bare value runs to the next
// blank, to the quote that encloses it, or to one of `stops`.
std::size_t secret_value_end(std::string_view text, std::size_t begin, QuoteReader& quotes,
                             std::string_view stops) {
  if (begin < text.size() && is_quote(text[begin])) {
    const std::size_t close = text.find(text[begin], begin + 1);
    const std::size_t eol = line_end(text, begin + 1);
    return close == std::string_view::npos || close > eol ? eol : close + 1;
  }
  const char enclosing = quotes.at(begin);
  std::size_t end = begin;
  while (end < text.size() && !is_blank(text[end]) && (!enclosing || text[end] != enclosing) &&
         stops.find(text[end]) == std::string_view::npos)
    ++end;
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

// Values of "Authorization:"/"Cookie:" headers (and "X-Api-Key:" alike):
// to the closing quote of a quoted header, else to the line's end.
std::vector<SecretSpan> header_values(std::string_view text) {
  std::vector<SecretSpan> spans;
  QuoteReader quotes(text);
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
    std::size_t end = line_end(text, begin);
    const char quote = start > 0 && is_quote(text[start - 1]) ? text[start - 1] : quotes.at(start);
    if (quote) end = std::min(end, std::min(text.find(quote, begin), text.size()));
    if (end > begin) spans.push_back({begin, end});
  }
  return spans;
}

// Values of "--password x", "--token=x", "-api_key 'x y'" options.
std::vector<SecretSpan> option_values(std::string_view text) {
  std::vector<SecretSpan> spans;
  QuoteReader quotes(text);
  for (std::size_t dash = text.find('-'); dash != std::string_view::npos;
       dash = text.find('-', dash + 1)) {
    if (dash > 0 && !is_blank(text[dash - 1]) && !is_quote(text[dash - 1])) continue;
    std::size_t name = dash + 1;
    if (name < text.size() && text[name] == '-') ++name;
    std::size_t name_end = name;
    while (name_end < text.size() &&
           (is_alnum(text[name_end]) || text[name_end] == '-' || text[name_end] == '_'))
      ++name_end;
    if (name_end == name || !names_a_secret(text.substr(name, name_end - name))) continue;
    std::size_t begin = name_end;
    if (begin < text.size() && text[begin] == '=') {
      ++begin;
    } else {
      while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
      // No value, or the next option ("--token --json").
      if (begin == name_end || begin == text.size() || text.substr(begin, 2) == "--") continue;
    }
    const std::size_t end = secret_value_end(text, begin, quotes, "");
    if (end > begin) spans.push_back({begin, end});
    dash = end > dash ? end - 1 : dash;
  }
  return spans;
}

// Values of "token=…", "password=…", "secret=…", "api_key=…" pairs; a bare
// value also ends at "&", as in a query.
std::vector<SecretSpan> pair_values(std::string_view text) {
  std::vector<SecretSpan> spans;
  QuoteReader quotes(text);
  for (std::size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
    std::size_t start = eq;
    while (start > 0 && is_name_byte(text[start - 1])) --start;
    while (start < eq && text[start] == '-') ++start;
    if (start == eq || !names_a_secret(text.substr(start, eq - start))) continue;
    const std::size_t end = secret_value_end(text, eq + 1, quotes, "&");
    if (end > eq + 1) spans.push_back({eq + 1, end});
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
  for (auto find : {header_values, option_values, pair_values}) {
    const std::vector<SecretSpan> spans = find(text);
    if (!spans.empty()) text = replace_spans(text, spans);
  }
  return text;
}

std::vector<std::string> redact_arguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> out;
  out.reserve(arguments.size());
  bool value_is_secret = false;
  for (const std::string& argument : arguments) {
    if (value_is_secret && !argument.starts_with("--")) {
      out.emplace_back(kRedacted);
      value_is_secret = false;
      continue;
    }
    // A lone "--password" or "-token": its value is the next argument.
    const std::size_t dashes = argument.starts_with("--") ? 2 : argument.starts_with("-") ? 1 : 0;
    const std::string_view name = std::string_view(argument).substr(dashes);
    value_is_secret = dashes > 0 && !name.empty() &&
                      std::all_of(name.begin(), name.end(),
                                  [](char c) { return is_alnum(c) || c == '-' || c == '_'; }) &&
                      names_a_secret(name);
    out.push_back(redact_argument(argument));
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
