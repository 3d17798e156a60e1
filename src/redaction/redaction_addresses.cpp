#include "redaction/redaction_addresses.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "foundation/text.h"
#include "foundation/url.h"
#include "redaction/redaction_names.h"
#include "redaction/redaction_text.h"

namespace vlmr::redaction {

namespace {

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
// Query parameters of a stream address that hold no secret.
constexpr std::array<std::string_view, 2> kPublicStreamQueryNames = {"mode", "latency"};

// Query parameters that carry a one-time code (an OAuth callback's).
constexpr std::array<std::string_view, 1> kCodeQueryNames = {"code"};

// A part of a query value that reads as a word: letters (a capital only
// first) with any digits after them ("sh010", "v003", "comp"), or digits.
bool is_word_part(std::string_view part) {
  if (part.empty() || part.size() > 16) return false;
  std::size_t at = 0;
  if (is_lower(part[0]) || is_upper(part[0])) ++at;
  while (at < part.size() && is_lower(part[at])) ++at;
  while (at < part.size() && is_digit(part[at])) ++at;
  return at == part.size();
}

// A value plain enough to hold no secret: up to 16 characters
// ("frame=1001", "v=dQw4w9WgXcQ"), or words joined by "_", "-", "+" or an
// "x" between numbers ("shot=sh010_v003_comp", "resolution=1920x1080");
// never a known token's shape. A longer mix of letters and digits may be a
// code, a signature or a token.
bool is_plain_query_value(std::string_view value) {
  if (value.empty() || token_shape(value) != Shape::kNone) return false;
  if (value.size() <= 16) return true;
  std::size_t begin = 0;
  for (std::size_t at = 0; at <= value.size(); ++at) {
    const bool times = at > 0 && at + 1 < value.size() && value[at] == 'x' &&
                       is_digit(value[at - 1]) && is_digit(value[at + 1]);
    if (at < value.size() && value[at] != '_' && value[at] != '-' && value[at] != '+' && !times)
      continue;
    if (!is_word_part(value.substr(begin, at - begin))) return false;
    begin = at + 1;
  }
  return true;
}

// Each "name=value" keeps its name and, for a public name, its value; with
// `plain_values`, also a plain value under a name that names no secret
// ("?api_key=x&format=json&page=2"); a piece without "=" may itself be a
// secret.
std::string redact_query(std::string_view query,
                         std::span<const std::string_view> public_names = kPublicQueryNames,
                         bool plain_values = true) {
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
    } else if (std::find(public_names.begin(), public_names.end(), piece.substr(0, eq)) !=
                   public_names.end() ||
               (plain_values && is_plain_query_value(piece.substr(eq + 1)) &&
                secret_name_kind(piece.substr(0, eq)) == NameKind::kNone &&
                std::find(kCodeQueryNames.begin(), kCodeQueryNames.end(), piece.substr(0, eq)) ==
                    kCodeQueryNames.end())) {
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

// A publishing address ("rtmp://h/live2/KEY", "srt://h:9000?streamid=…"):
// its stream key is whatever follows the application, and its query.
bool is_stream_scheme(std::string_view scheme) {
  return scheme.starts_with("rtmp") || scheme == "srt" || scheme == "rist";
}

// The path, query and fragment of a stream address as stored: the first
// path segment (the application) up to any encoded "?", then a marker for
// the rest; query values but the public ones go; no fragment.
std::string redact_stream_tail(std::string_view tail) {
  const std::size_t query_at = std::min(tail.find_first_of("?#"), tail.size());
  std::string_view path = tail.substr(0, query_at);
  std::string out;
  if (!path.empty()) {
    std::size_t app_end = std::min(path.find('/', 1), path.size());
    const std::string lower_app = ascii_lower(path.substr(0, app_end));
    if (const std::size_t encoded = lower_app.find("%3f"); encoded != npos) app_end = encoded;
    out.append(path.substr(0, app_end));
    const std::string_view rest = path.substr(app_end);
    if (rest.find_first_not_of('/') != npos)
      out.append(rest.starts_with('/') ? "/" : "").append(kRedacted);
    else
      out.append(rest);
  }
  if (query_at < tail.size() && tail[query_at] == '?') {
    const std::string_view query = tail.substr(query_at + 1);
    out.append("?").append(redact_query(query.substr(0, std::min(query.find('#'), query.size())),
                                        kPublicStreamQueryNames, false));
  }
  return out;
}

}  // namespace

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
      while (end < text.size() && !is_word_end(text, end) &&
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
    std::size_t authority_end = host;
    while (authority_end < end && std::string_view("/?#").find(text[authority_end]) == npos)
      ++authority_end;
    const std::string_view authority = text.substr(host, authority_end - host);
    std::size_t credentials_end = std::string_view::npos;  // the "@" ending a user part
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      credentials_end = host + at;
    } else if (const std::size_t colon = authority.find(':');
               colon != std::string_view::npos &&
               authority.find_first_not_of("0123456789", colon + 1) != std::string_view::npos) {
      // "user:pa/ss@host" or "user:pa ss@host": not a port, so a password
      // that broke the address; it ends at the next "@" on the line, before
      // the next address (the search stops there, so a line of many costs
      // each byte once).
      std::size_t at = authority_end;
      while (at < text.size() && text[at] != '@' && !is_line_break(text[at]) &&
             text.substr(at, 3) != "://")
        ++at;
      if (at < text.size() && text[at] == '@') {
        credentials_end = at;
        end = std::max(word_end(at), at + 1);
      }
    }
    out.append(text.substr(pos, start - pos));
    const std::string_view address = text.substr(start, end - start);
    if (http) {
      auto redacted = redact_url(address);
      out.append(redacted ? *redacted : std::string(address));
    } else if (is_stream_scheme(scheme)) {
      // The host follows any user part; the tail follows the host.
      const std::size_t host_begin = credentials_end != npos ? credentials_end + 1 : host;
      std::size_t tail = host_begin;
      while (tail < end && std::string_view("/?#").find(text[tail]) == npos) ++tail;
      out.append(text.substr(start, host - start))
          .append(text.substr(host_begin, tail - host_begin))
          .append(redact_stream_tail(text.substr(tail, end - tail)));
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

// Strong secret words: a name ending in one takes its value after any

}  // namespace vlmr::redaction
