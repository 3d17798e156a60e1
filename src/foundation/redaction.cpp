#include "foundation/redaction.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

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
// The length of the name character at `pos` (0 for none): ASCII letters
// and digits, "_", "-", ".", and every letter, mark or digit of another
// script ("비밀번호", "パスワード", full-width "ｔｏｋｅｎ"). Full-width
// punctuation ("：", "＝") ends a name; a byte that is no UTF-8 joins one.
std::size_t name_char_size(std::string_view text, std::size_t pos) {
  const char c = text[pos];
  if (static_cast<unsigned char>(c) < 0x80)
    return is_alnum(c) || c == '_' || c == '-' || c == '.' ? 1 : 0;
  std::size_t next = pos;
  UChar32 cp = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), next, text.size(), cp);
  if (cp < 0) return next - pos;
  constexpr uint32_t kNameKinds = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_PC_MASK;
  if ((U_GET_GC_MASK(cp) & kNameKinds) != 0 || cp == 0xFF0D || cp == 0xFF0E) return next - pos;
  return 0;
}

// The length of "=" or ":" at `pos`, URL-encoded ("%3D") or full-width
// ("＝", "：", and the small forms); 0 for anything else.
std::size_t separator_size(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  if (text[pos] == '=' || text[pos] == ':') return 1;
  const std::string_view rest = text.substr(pos, 3);
  if (rest.size() == 3 && rest[0] == '%' && rest[1] == '3' &&
      ((rest[2] | 0x20) == 'd' || (rest[2] | 0x20) == 'a'))
    return 3;
  for (std::string_view wide : {"\xEF\xBC\x9A", "\xEF\xBC\x9D", "\xEF\xB9\x95", "\xEF\xB9\xA6"})
    if (rest == wide) return 3;
  return 0;
}

// The length of a blank inside a line at `pos`: a space, a tab or the
// ideographic space; 0 for anything else.
std::size_t space_size(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  if (is_space(text[pos])) return 1;
  return text.substr(pos, 3) == "\xE3\x80\x80" ? 3 : 0;
}

std::size_t skip_spaces(std::string_view text, std::size_t pos) {
  while (const std::size_t size = space_size(text, pos)) pos += size;
  return pos;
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
// Query parameters of a stream address that hold no secret.
constexpr std::array<std::string_view, 2> kPublicStreamQueryNames = {"mode", "latency"};

// Each "name=value" keeps its name and, for a public name, its value; a
// piece without "=" may itself be a secret.
std::string redact_query(std::string_view query,
                         std::span<const std::string_view> public_names = kPublicQueryNames) {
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
               public_names.end()) {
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
                                        kPublicStreamQueryNames));
  }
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
// separator, a blank too ("--password x", "토큰 x"). They count as a name's
// last word ("access_token") or glued at its end ("PGPASSWORD").
constexpr std::array<std::string_view, 10> kStrongWords = {
    "password", "passwd", "pwd",        "passphrase",  "secret",
    "secrets",  "token",  "credential", "credentials", "sessionid"};
// The same in the other languages the program speaks, and their usual
// short and loan forms; written without word breaks, so any name ending
// in one is a secret name.
constexpr std::array<std::string_view, 28> kStrongWordsGlued = {
    "비밀번호", "암호",     "토큰",       "패스워드", "비번",     "비밀", "시크릿",
    "자격증명", "인증정보", "パスワード", "トークン", "暗証番号", "秘密", "シークレット",
    "認証情報", "密码",     "密碼",       "口令",     "令牌",     "密钥", "密鑰",
    "凭据",     "憑據",     "凭证",       "憑證",     "暗码",     "暗碼", "パスフレーズ"};
// Weak words: a name ending in one is a secret name only before "=" or
// ":" ("key: x", "Cookie: x"); before a blank it is an ordinary word
// ("Missing key frame", "Key Art").
constexpr std::array<std::string_view, 10> kWeakWords = {
    "key",   "session", "auth",    "authorization", "sig",
    "basic", "cookie",  "cookies", "pin",           "signature"};
constexpr std::array<std::string_view, 23> kWeakWordsGlued = {
    "키",   "세션",       "인증",     "서명",   "쿠키",    "キー",  "鍵",   "键",
    "鑰",   "セッション", "会话",     "會話",   "認証",    "认证",  "認證", "署名",
    "签名", "簽名",       "クッキー", "핀번호", "pin번호", "pin码", "pin碼"};
// Words that make a weak word after them a strong name ("api_key",
// "secretkey", "accesskey", "인증키", "秘密鍵").
constexpr std::array<std::string_view, 31> kQualifierWords = {
    "api",    "access",  "private", "secret",  "client",  "crypto",   "decryption", "encryption",
    "stream", "session", "master",  "license", "signing", "auth",     "app",        "consumer",
    "pass",   "인증",    "비밀",    "암호",    "개인",    "액세스",   "접근",       "認証",
    "秘密",   "暗号",    "私",      "访问",    "訪問",    "アクセス", "秘"};
// Particles that follow a word ("비밀번호는 x 입니다", "パスワードは x").
constexpr std::array<std::string_view, 19> kParticles = {
    "으로", "이란", "은", "는", "이", "가", "을", "를", "도", "로",
    "만",   "란",   "의", "は", "が", "を", "も", "是", "为"};
// Names that hold a secret though none of their words says so (ffmpeg's
// key for Audible files).
constexpr std::array<std::string_view, 1> kSecretNames = {"activation_bytes"};
// Authorization schemes: the word after one is a credential.
constexpr std::array<std::string_view, 5> kSchemeWords = {"bearer", "basic", "digest", "negotiate",
                                                          "ntlm"};

// A table of words with an empty entry would match every name.
template <std::size_t N>
constexpr bool no_empty_word(const std::array<std::string_view, N>& table) {
  return std::none_of(table.begin(), table.end(), [](std::string_view w) { return w.empty(); });
}
static_assert(no_empty_word(kStrongWords) && no_empty_word(kStrongWordsGlued) &&
              no_empty_word(kWeakWords) && no_empty_word(kWeakWordsGlued) &&
              no_empty_word(kQualifierWords) && no_empty_word(kParticles));

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

template <std::size_t N>
bool ends_with_one(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::any_of(table.begin(), table.end(),
                     [&](std::string_view ending) { return word.ends_with(ending); });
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

// How a name reads: no secret name, a weak one, a strong one, or "pass"
// alone (a secret before "=" or ":", but for ffmpeg's pass numbers).
enum class NameKind { kNone, kWeak, kStrong, kPass };

// A word (lower-cased) ending in a weak word glued behind a qualifier or
// a strong word ("accesskey", "인증키").
bool is_qualified_glue(std::string_view word) {
  auto qualified = [&](std::string_view weak) {
    if (word.size() <= weak.size() || !word.ends_with(weak)) return false;
    const std::string_view before = word.substr(0, word.size() - weak.size());
    return ends_with_one(kQualifierWords, before) || ends_with_one(kStrongWords, before) ||
           ends_with_one(kStrongWordsGlued, before);
  };
  return std::any_of(kWeakWords.begin(), kWeakWords.end(), qualified) ||
         std::any_of(kWeakWordsGlued.begin(), kWeakWordsGlued.end(), qualified);
}

// The kind of a name's last word, without what its word before adds.
NameKind last_word_kind(std::string_view last) {
  if (listed(kStrongWords, last) || ends_with_one(kStrongWordsGlued, last))
    return NameKind::kStrong;
  for (std::string_view ending : kStrongWords)
    if (ending != "pwd" && last.size() > ending.size() && last.ends_with(ending))
      return NameKind::kStrong;
  // "SSHPASS", "DBPASS".
  if (last.size() > 4 && last.ends_with("pass")) return NameKind::kStrong;
  if (is_qualified_glue(last)) return NameKind::kStrong;
  if (listed(kWeakWords, last) || ends_with_one(kWeakWordsGlued, last)) return NameKind::kWeak;
  return NameKind::kNone;
}

// Whether a name holds a character that folding may change: anything but
// ASCII and the caseless scripts with no compatibility forms (Hangul
// syllables, kana, CJK ideographs).
bool needs_fold(std::string_view name) {
  for (std::size_t pos = 0; pos < name.size();) {
    if (static_cast<unsigned char>(name[pos]) < 0x80) {
      ++pos;
      continue;
    }
    UChar32 cp = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(name.data()), pos, name.size(), cp);
    if (!((cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0x3041 && cp <= 0x3096) ||
          (cp >= 0x30A1 && cp <= 0x30FA) || cp == 0x30FC || (cp >= 0x4E00 && cp <= 0x9FFF)))
      return true;
  }
  return false;
}

NameKind secret_name_kind(std::string_view raw_name) {
  // Full-width and other compatibility forms read as their plain letters.
  const std::string folded = needs_fold(raw_name) ? unicode_fold(raw_name) : std::string(raw_name);
  std::string_view name = folded;
  if (name.size() <= 16 && listed(kSecretNames, ascii_lower(name))) return NameKind::kStrong;
  // "password2", "pass1": a number after the word is no part of it.
  while (name.size() > 1 && name.back() >= '0' && name.back() <= '9') name.remove_suffix(1);
  const auto [before, last] = last_name_parts(name);
  if (last.empty()) return NameKind::kNone;
  NameKind kind = last_word_kind(last);
  if (kind == NameKind::kNone && static_cast<unsigned char>(last.back()) >= 0x80) {
    // "비밀번호는", "パスワードは": a strong word and its particle.
    for (std::string_view particle : kParticles)
      if (last.size() > particle.size() && last.ends_with(particle) &&
          last_word_kind(std::string_view(last).substr(0, last.size() - particle.size())) ==
              NameKind::kStrong)
        return NameKind::kStrong;
  }
  if (kind == NameKind::kWeak && !before.empty() &&
      (listed(kQualifierWords, before) || last_word_kind(before) == NameKind::kStrong))
    return NameKind::kStrong;
  if (kind != NameKind::kNone) return kind;
  if (!before.empty() && (listed(kStrongWords, before + last) || is_qualified_glue(before + last)))
    return NameKind::kStrong;  // "session_id", "api-key"
  // "--oauth2-bearer x": an option named for the scheme's token.
  if (last == "bearer" && !before.empty()) return NameKind::kStrong;
  if (last == "pass") {
    // "DB_PASS", but not ffmpeg's "-pass 2" nor "2-pass".
    const bool named =
        std::any_of(before.begin(), before.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    return named ? NameKind::kStrong : NameKind::kPass;
  }
  return NameKind::kNone;
}

bool names_a_secret(std::string_view name) {
  const NameKind kind = secret_name_kind(name);
  return kind == NameKind::kStrong || kind == NameKind::kWeak;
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

// What a word without a name is by its shape: nothing, a token (a JWT,
// "ghp_…", "sk-…", "xoxb-…") or a key id whose secret follows on its line
// ("AKIA…").
enum class Shape { kNone, kToken, kKeyAndLine };

Shape token_shape(std::string_view word) {
  auto longer = [&](std::string_view prefix, std::size_t more) {
    return word.starts_with(prefix) && word.size() >= prefix.size() + more;
  };
  if (longer("eyJ", 17) && std::count(word.begin(), word.end(), '.') >= 2) return Shape::kToken;
  for (std::string_view prefix : {"ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_"})
    if (longer(prefix, 20)) return Shape::kToken;
  for (std::string_view prefix : {"sk-", "sk_live_", "sk_test_", "rk_live_"})
    if (longer(prefix, 16)) return Shape::kToken;
  if (word.size() >= 15 && word.starts_with("xox") && word[4] == '-' &&
      std::string_view("abposr").find(word[3]) != npos)
    return Shape::kToken;
  if ((word.starts_with("AKIA") || word.starts_with("ASIA")) && word.size() >= 20 &&
      std::all_of(word.begin(), word.begin() + 20,
                  [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }))
    return Shape::kKeyAndLine;
  return Shape::kNone;
}

// One pass over a text that collects the spans of its secret values. Each
// byte is looked at a bounded number of times, so the cost is linear in
// the text, whatever its lines hold.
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
    std::sort(kept_.begin(), kept_.end(),
              [](const Span& a, const Span& b) { return a.begin < b.begin; });
    // Each kept span's end becomes the furthest end of those up to it.
    for (std::size_t i = 1; i < kept_.size(); ++i)
      kept_[i].end = std::max(kept_[i].end, kept_[i - 1].end);
  }

  // What the text's last line leaves for a line that follows.
  SecretCarry carry() const { return carry_; }

  std::vector<Span> run() {
    std::size_t i = take_carried();
    while (i < text_.size()) {
      const char c = text_[i];
      if (is_line_break(c)) {
        ++i;
        new_line(i);
      } else if (name_char_size(text_, i) == 0) {
        ++i;
      } else {
        std::size_t end = i;
        while (end < text_.size())
          if (const std::size_t size = name_char_size(text_, end); size > 0)
            end += size;
          else
            break;
        const std::size_t next = std::max(read_name(i, end), end);
        skip_to(i, next);
        i = next;
      }
    }
    return std::move(spans_);
  }

 private:
  void new_line(std::size_t start) {
    line_start_ = start;
    sshpass_line_ = false;
    mysql_line_ = false;
    downloader_line_ = false;
  }

  // Moves the scan from `from` on to `pos`, keeping what it knows of the
  // current line.
  void skip_to(std::size_t from, std::size_t pos) {
    const std::size_t last_break = text_.substr(from, pos - from).find_last_of("\r\n");
    if (last_break != npos) new_line(from + last_break + 1);
  }

  // The end of the line holding `pos`, found once per line.
  std::size_t eol_of(std::size_t pos) {
    if (pos < eol_from_ || pos > eol_) {
      eol_from_ = pos;
      eol_ = line_end(text_, pos);
    }
    return eol_;
  }

  // [begin, end) lies inside one kept path.
  bool kept(std::size_t begin, std::size_t end) const {
    auto after = std::upper_bound(kept_.begin(), kept_.end(), begin,
                                  [](std::size_t at, const Span& k) { return at < k.begin; });
    return after != kept_.begin() && std::prev(after)->end >= end;
  }

  void add(std::size_t begin, std::size_t end) {
    while (end > begin && is_blank(text_[end - 1])) --end;
    if (end > begin) spans_.push_back({begin, end});
  }

  // Each line of [begin, end) from its first non-blank byte.
  void add_lines(std::size_t begin, std::size_t end) {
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
  std::size_t take_to_line_end(std::size_t begin) {
    std::size_t eol = eol_of(begin);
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
      eol = eol_of(begin);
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
    const std::size_t end_of_line = eol_of(next);
    const std::size_t begin = std::min(skip_spaces(text_, next), end_of_line);
    if (begin == end_of_line) return end_of_line;
    std::size_t end = begin;
    if (is_quote(text_[begin])) {
      const std::size_t close = text_.substr(begin + 1, end_of_line - begin - 1).find(text_[begin]);
      end = close != npos ? begin + 1 + close + 1 : end_of_line;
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
      const std::size_t end = eol_of(next);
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

  // The body of a private key from `begin` up to its "-----END" marker, or
  // to the text's end when the marker is still to come.
  std::size_t take_private_key(std::size_t begin) {
    const std::size_t end = text_.find("-----END", begin);
    add_lines(begin, std::min(end, text_.size()));
    if (end != npos) return end;
    carry_ = {SecretCarry::Kind::kPrivateKey};
    return text_.size();
  }

  // "-----BEGIN … PRIVATE KEY-----" (PEM, OpenSSH, PGP): every line to its
  // end marker goes.
  std::size_t private_key_block(std::size_t start, std::size_t end) {
    const std::size_t eol = eol_of(start);
    const std::size_t close = text_.substr(0, eol).find("-----", end);
    if (close == npos) return end;
    if (ascii_upper(text_.substr(end, close - end)).find("PRIVATE") == npos) return close + 5;
    return take_private_key(close + 5);
  }

  // What the line before this text left: its first word, its block lines,
  // its continued line or its private key are secret. Returns where the
  // scan begins.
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
      case SecretCarry::Kind::kPrivateKey:
        return take_private_key(0);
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

  // ffmpeg's and rclone's pass numbers ("pass=2"): no secret.
  bool is_pass_number(std::size_t value) const {
    return value < text_.size() && text_[value] >= '1' && text_[value] <= '3' &&
           (value + 1 == text_.size() || !is_alnum(text_[value + 1]));
  }

  // The name at [start, end) of the text (a run of name characters);
  // returns where the scan goes on.
  std::size_t read_name(std::size_t start, std::size_t end) {
    const std::string_view raw = text_.substr(start, end - start);
    if (raw.starts_with("-----BEGIN")) return private_key_block(start, end);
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

    // A secret known by its shape, named or not.
    if (const Shape shape = token_shape(name); shape != Shape::kNone && !kept(begin, name_end)) {
      if (shape == Shape::kKeyAndLine) return take_to_line_end(begin);
      add(begin, name_end);
      return end;
    }
    // Only short names are lower-cased: a long one is never a command or
    // scheme word.
    const std::string lower = name.size() <= 64 ? ascii_lower(name) : std::string();
    if (lower.ends_with("sshpass")) sshpass_line_ = true;
    if (lower.starts_with("mysql") || lower.starts_with("mariadb")) mysql_line_ = true;
    if (lower.ends_with("yt-dlp") || lower.ends_with("youtube-dl")) downloader_line_ = true;

    const bool short_option = raw.size() >= 2 && raw[0] == '-' && raw[1] != '-';
    // "mysql -px", "sshpass -px", "yt-dlp -px": the password glued to "-p".
    if (short_option && raw[1] == 'p' && raw.size() > 2 &&
        (mysql_line_ || sshpass_line_ || downloader_line_) && !kept(start, end))
      return take_to_line_end(start + 2);
    // "sshpass -p x", "yt-dlp -p x".
    if (raw == "-p" && (sshpass_line_ || downloader_line_)) return option_value(start, end, true);
    if (raw[0] == '-' && names_credentials(name)) return option_value(start, end, false);

    // "\npassword: x" inside a JSON string: the name follows the escape.
    const bool after_escape = begin == escape_end && begin > 0 && text_[begin - 1] == '\\' &&
                              name.size() > 1 && std::string_view("nrt").find(name[0]) != npos;
    NameKind kind = secret_name_kind(name);
    if (kind == NameKind::kNone && after_escape) kind = secret_name_kind(name.substr(1));
    // Two words that make one name ("session id: x", "PIN 번호: x"): a
    // weak word before, on this line with only blanks between.
    const Span before = std::exchange(previous_weak_word_, Span{});
    if (kind == NameKind::kWeak) previous_weak_word_ = {begin, name_end};
    if (kind == NameKind::kNone && before.end > before.begin && before.end - before.begin <= 64 &&
        name.size() <= 64 && skip_spaces(text_, before.end) == begin) {
      const NameKind joined = secret_name_kind(
          std::string(text_.substr(before.begin, before.end - before.begin)).append(name));
      if (joined == NameKind::kStrong || joined == NameKind::kWeak) kind = joined;
    }
    const bool scheme_word = raw == name && listed(kSchemeWords, lower);
    if (kind == NameKind::kNone) return scheme_word ? scheme_value(begin, name_end) : end;

    // The separator: "=", ":" or their URL-encoded and full-width forms,
    // after any closing quote of a quoted name and any blanks; for a strong
    // name also a blank or the line's end.
    std::size_t after = name_end;
    if (after < text_.size() && is_quote(text_[after])) {
      ++after;
    } else if (after + 1 < text_.size() && text_[after] == '\\' && is_quote(text_[after + 1])) {
      after += 2;
    }
    const std::size_t at = skip_spaces(text_, after);
    const std::size_t separator = separator_size(text_, at);
    std::size_t value = at + separator;
    if (separator == 0) {
      if (kind != NameKind::kStrong) {
        // "Missing key frame", "Key Art/": a weak word before a blank is a
        // word; ffmpeg's "-key 00ff" still names its value.
        if (scheme_word) return scheme_value(begin, name_end);
        if (kind == NameKind::kWeak && raw[0] == '-') return option_word(start, end, short_option);
        return end;
      }
      if (at == after && at < text_.size() && !is_line_break(text_[at]))
        return end;  // "password." or "(token)": a word, not a name with a value
    }
    if (kept(begin, value)) return end;

    const bool in_query = (begin > 0 && (text_[begin - 1] == '?' || text_[begin - 1] == '&')) ||
                          (begin == escape_end && begin > start && begin >= 3 &&
                           (ascii_lower(text_.substr(begin - 2, 2)) == "3f" ||
                            ascii_lower(text_.substr(begin - 2, 2)) == "26"));
    value = skip_spaces(text_, value);
    if (kind == NameKind::kPass && is_pass_number(value)) return end;
    const std::size_t eol = eol_of(value);
    if (value >= eol) return take_next_first_word(eol);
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
      value = skip_spaces(text_, value);
      if (value == end) return end;
    }
    std::size_t word_end = value;
    while (word_end < text_.size() && !is_blank(text_[word_end])) ++word_end;
    if (word_end == value || kept(start, value)) return end;
    if (!any && !is_credentials(text_.substr(value, word_end - value))) return end;
    return take_to_line_end(value);
  }

  // The word after an option named by a weak word, a quoted one to its
  // closing quote, unless it is an option itself: any word after an
  // ffmpeg-style option (`any`: "-key 00ff", "-cookies 'a=1; b=2'"), else
  // only a quoted one or one that holds "=" or ":" ("--cookie 'sid=1'", not
  // "--cookies for the authentication").
  std::size_t option_word(std::size_t start, std::size_t end, bool any) {
    const std::size_t value = skip_spaces(text_, end);
    if (value == end) return end;
    const std::size_t eol = eol_of(value);
    std::size_t word_end = value;
    if (value < eol && is_quote(text_[value])) {
      const std::size_t close = text_.substr(value + 1, eol - value - 1).find(text_[value]);
      word_end = close != npos ? value + 1 + close + 1 : eol;
    } else {
      while (word_end < eol && !is_blank(text_[word_end])) ++word_end;
    }
    if (word_end == value || text_[value] == '-' || kept(start, value)) return end;
    const std::string_view word = text_.substr(value, word_end - value);
    if (!any && !is_quote(word[0]) && word.find_first_of("=:") == npos) return end;
    add(value, word_end);
    return word_end;
  }

  // "Bearer x" wherever it stands: a token (no option, no punctuation
  // first) and the rest of its line.
  std::size_t scheme_value(std::size_t begin, std::size_t end) {
    const std::size_t value = skip_spaces(text_, end);
    if (value == end || value >= text_.size() || kept(begin, value)) return end;
    const char first = text_[value];
    if (!is_alnum(first) && std::string_view("._~+/").find(first) == npos &&
        static_cast<unsigned char>(first) < 0x80)
      return end;
    return take_to_line_end(value);
  }

  std::string_view text_;
  SecretCarry carry_;
  std::vector<Span> kept_;  // by begin; each end the furthest so far
  std::vector<Span> spans_;
  Span previous_weak_word_;  // the name read last, when it was a weak one
  std::size_t line_start_ = 0;
  std::size_t eol_from_ = 1;
  std::size_t eol_ = 0;
  bool sshpass_line_ = false;
  bool mysql_line_ = false;
  bool downloader_line_ = false;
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
