#include "foundation/redaction.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "foundation/text.h"
#include "foundation/translate.h"
#include "foundation/url.h"

namespace vlmr {

namespace {

constexpr std::string_view kRedacted = kRedactedText;
constexpr std::size_t npos = std::string_view::npos;

bool is_line_break(char c) { return c == '\n' || c == '\r'; }
bool is_quote(char c) { return c == '"' || c == '\''; }
bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
// A byte that may belong to a name: see `name_char_size`.
bool is_name_byte(char c) {
  return is_alnum(c) || c == '_' || c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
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

// Every blank the rule reads is one of `inline_blank_size`'s (a space, a
// tab, any Unicode space separator, the invisible U+200B, U+00AD, U+FEFF);
// a word also ends at a line break or any other control byte.
std::size_t space_size(std::string_view text, std::size_t pos) {
  return inline_blank_size(text, pos);
}

bool is_word_end(std::string_view text, std::size_t pos) {
  return static_cast<unsigned char>(text[pos]) <= 0x20 || inline_blank_size(text, pos) > 0;
}

// The length of the blank that ends just before `end`, 0 for none.
std::size_t blank_before(std::string_view text, std::size_t end) {
  if (end == 0) return 0;
  if (static_cast<unsigned char>(text[end - 1]) <= 0x20) return 1;
  if (static_cast<unsigned char>(text[end - 1]) < 0x80) return 0;
  for (std::size_t size = 2; size <= 3 && size <= end; ++size)
    if (inline_blank_size(text, end - size) == size) return size;
  return 0;
}

std::size_t skip_spaces(std::string_view text, std::size_t pos) {
  while (const std::size_t size = space_size(text, pos)) pos += size;
  return pos;
}

// The blanks at `pos`, counted as characters: a line's indent.
std::size_t indent_at(std::string_view text, std::size_t pos, std::size_t end) {
  std::size_t indent = 0;
  while (pos < end)
    if (const std::size_t size = space_size(text, pos); size > 0) {
      pos += size;
      ++indent;
    } else {
      break;
    }
  return indent;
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
// separator, a blank too ("--password x", "토큰 x"). They count as a name's
// last word ("access_token") or glued at its end ("PGPASSWORD").
constexpr std::array<std::string_view, 11> kStrongWords = {
    "password", "passwd",     "passphrase",  "passcode",  "secret", "secrets",
    "token",    "credential", "credentials", "sessionid", "sessid"};
// The short forms that count only as a whole word, never glued at the end
// of a longer one ("pwm", "cwd" stay).
constexpr std::array<std::string_view, 2> kStrongWordsWhole = {"pwd", "pw"};
// The same in the other languages the program speaks, and their usual
// short and loan forms; written without word breaks, so any name ending
// in one is a secret name.
constexpr std::array<std::string_view, 36> kStrongWordsGlued = {
    "비밀번호", "암호",         "토큰",         "패스워드", "비번",       "비밀",
    "시크릿",   "자격증명",     "인증정보",     "인증번호", "パスワード", "トークン",
    "暗証番号", "秘密",         "シークレット", "認証情報", "パスコード", "密码",
    "密碼",     "口令",         "令牌",         "密钥",     "密鑰",       "秘钥",
    "秘鑰",     "凭据",         "憑據",         "凭证",     "憑證",       "暗码",
    "暗碼",     "パスフレーズ", "推流码",       "推流碼",   "金钥",       "金鑰"};
// Weak words: a name ending in one is a secret name only before "=" or
// ":" ("key: x", "Cookie: x"); before a blank it is an ordinary word
// ("Missing key frame", "Key Art").
constexpr std::array<std::string_view, 12> kWeakWords = {
    "key",    "session", "auth", "authorization", "sig",       "basic",
    "cookie", "cookies", "pin",  "pincode",       "signature", "sid"};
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
// Words after a secret word that only tell which one it is: the stage,
// the age, the version or the encoding ("SECRET_KEY_BASE", "API_KEY_PROD",
// "DB_PASSWORD_V2"). A version's number is gone before they are read.
constexpr std::array<std::string_view, 30> kTrailingQualifiers = {
    "base",    "prod",   "production", "dev",       "development", "test",    "testing", "stage",
    "staging", "live",   "local",      "old",       "new",         "current", "prev",    "previous",
    "next",    "backup", "primary",    "secondary", "default",     "tmp",     "temp",    "alt",
    "v",       "b64",    "base64",     "hex",       "hash",        "value"};
// Words before a plural that make it a count ("max_tokens", "num_keys").
constexpr std::array<std::string_view, 6> kCountWords = {"max", "min",   "num",
                                                         "n",   "total", "count"};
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
// The scheme words that are also ordinary words ("Opened Basic settings"):
// the word after one is a credential only when it is not a plain word.
constexpr std::array<std::string_view, 3> kPlainSchemeWords = {"basic", "digest", "negotiate"};

// A table of words with an empty entry would match every name.
template <std::size_t N>
constexpr bool no_empty_word(const std::array<std::string_view, N>& table) {
  return std::none_of(table.begin(), table.end(), [](std::string_view w) { return w.empty(); });
}
static_assert(no_empty_word(kStrongWords) && no_empty_word(kStrongWordsGlued) &&
              no_empty_word(kWeakWords) && no_empty_word(kWeakWordsGlued) &&
              no_empty_word(kQualifierWords) && no_empty_word(kParticles) &&
              no_empty_word(kTrailingQualifiers) && no_empty_word(kCountWords) &&
              no_empty_word(kStrongWordsWhole));

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

// `word` ends in `ending`; the last bytes are compared first, as most words
// differ there.
bool ends_in(std::string_view word, std::string_view ending) {
  return word.size() >= ending.size() && !ending.empty() && word.back() == ending.back() &&
         word.ends_with(ending);
}

template <std::size_t N>
bool ends_with_one(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::any_of(table.begin(), table.end(),
                     [&](std::string_view ending) { return ends_in(word, ending); });
}

// The words of the other scripts end in a byte over 0x7F, the others not:
// a word is compared only with the table of its kind.
bool ends_in_ascii(std::string_view word) {
  return !word.empty() && static_cast<unsigned char>(word.back()) < 0x80;
}

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_break(char c) { return c == '-' || c == '_' || c == '.'; }

// A word of kTrailingQualifiers, a version ("v2") or a number.
bool is_trailing_qualifier(std::string_view word) {
  if (listed(kTrailingQualifiers, word)) return true;
  if (word.starts_with('v')) word.remove_prefix(1);
  return !word.empty() && std::all_of(word.begin(), word.end(), is_digit);
}

// The lower-cased last two words of a name, split at "-", "_", "." and
// where a lower-case letter or digit meets a capital ("clientSecret"); with
// `past_qualifiers`, the two before any words of kTrailingQualifiers at its
// end ("SECRET_KEY_BASE" reads as "secret", "key"). Read from the end, so a
// long name costs no more than its last words.
std::array<std::string, 2> last_name_parts(std::string_view name, bool past_qualifiers = false) {
  std::size_t pos = name.size();
  // The word that ends at `pos`, and `pos` moved to its start.
  auto previous_word = [&]() {
    while (pos > 0 && is_name_break(name[pos - 1])) --pos;
    const std::size_t end = pos;
    while (
        pos > 0 && !is_name_break(name[pos - 1]) &&
        !(pos < end && is_upper(name[pos]) && (is_lower(name[pos - 1]) || is_digit(name[pos - 1]))))
      --pos;
    return ascii_lower(name.substr(pos, end - pos));
  };
  std::array<std::string, 2> parts;  // the one before the last, the last
  parts[1] = previous_word();
  while (past_qualifiers && is_trailing_qualifier(parts[1])) {
    std::string before = previous_word();
    if (before.empty()) break;
    parts[1] = std::move(before);
  }
  parts[0] = previous_word();
  return parts;
}

// How a name reads: no secret name, a weak one, a strong one, or "pass"
// alone (a secret before "=" or ":", but for ffmpeg's pass numbers).
enum class NameKind { kNone, kWeak, kStrong, kPass };

// A word (lower-cased) longer than a strong word it ends in ("pgpassword",
// "비밀번호", "dbpass" aside), but for the short ones that only count whole.
bool ends_in_strong_word(std::string_view word) {
  if (!ends_in_ascii(word)) return ends_with_one(kStrongWordsGlued, word);
  return std::any_of(kStrongWords.begin(), kStrongWords.end(), [&](std::string_view ending) {
    return word.size() > ending.size() && ends_in(word, ending);
  });
}

bool is_strong_word(std::string_view word) {
  return listed(kStrongWords, word) || listed(kStrongWordsWhole, word);
}

// A word (lower-cased) ending in a weak word glued behind a qualifier or
// a strong word ("accesskey", "인증키").
bool is_qualified_glue(std::string_view word) {
  auto qualified = [&](std::string_view weak) {
    if (word.size() <= weak.size() || !ends_in(word, weak)) return false;
    const std::string_view before = word.substr(0, word.size() - weak.size());
    return ends_with_one(kQualifierWords, before) || is_strong_word(before) ||
           ends_in_strong_word(before);
  };
  if (ends_in_ascii(word)) return std::any_of(kWeakWords.begin(), kWeakWords.end(), qualified);
  return std::any_of(kWeakWordsGlued.begin(), kWeakWordsGlued.end(), qualified);
}

// The kind of a name's last word, without what its word before adds.
NameKind last_word_kind(std::string_view last) {
  if (is_strong_word(last) || ends_in_strong_word(last)) return NameKind::kStrong;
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
  const auto [before, last] = last_name_parts(name, true);
  if (last.empty()) return NameKind::kNone;
  NameKind kind = last_word_kind(last);
  if (kind == NameKind::kNone && last.size() > 3 && last.back() == 's' &&
      !listed(kCountWords, before)) {
    // "APP_KEYS", "tokens", but not a count ("max_tokens").
    const std::string_view singular = std::string_view(last).substr(0, last.size() - 1);
    if (listed(kStrongWords, singular) || is_qualified_glue(singular)) kind = NameKind::kStrong;
    if (listed(kWeakWords, singular)) kind = NameKind::kWeak;
  }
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
  if (!before.empty() && (is_strong_word(before + last) || is_qualified_glue(before + last)))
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
// "ghp_…", "sk-…", "xoxb-…", "glpat-…", "AIza…") or a key id whose secret follows on its line
// ("AKIA…").
enum class Shape { kNone, kToken, kKeyAndLine };

Shape token_shape(std::string_view word) {
  auto longer = [&](std::string_view prefix, std::size_t more) {
    return word.starts_with(prefix) && word.size() >= prefix.size() + more;
  };
  if (longer("eyJ", 17) && std::count(word.begin(), word.end(), '.') >= 2) return Shape::kToken;
  static constexpr std::string_view kLongPrefixes[] = {"ghp_", "gho_", "ghu_", "ghs_", "ghr_",
                                                       "github_pat_",
                                                       // GitLab, Hugging Face and npm tokens.
                                                       "glpat-", "hf_", "npm_"};
  for (std::string_view prefix : kLongPrefixes)
    if (longer(prefix, 20)) return Shape::kToken;
  static constexpr std::string_view kShortPrefixes[] = {"sk-", "sk_live_", "sk_test_", "rk_live_"};
  for (std::string_view prefix : kShortPrefixes)
    if (longer(prefix, 16)) return Shape::kToken;
  // A Google API key.
  if (longer("AIza", 30)) return Shape::kToken;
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
    new_line(0);
    std::size_t i = take_carried();
    skip_to(0, i);
    while (i < text_.size()) {
      const char c = text_[i];
      if (i == line_start_ && !line_read_) {
        line_read_ = true;
        // "host<TAB>TRUE<TAB>/<TAB>FALSE<TAB>0<TAB>name<TAB>value": a
        // cookie file's line.
        if (const std::size_t value = cookie_value_at(i); value != npos) {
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
    line_read_ = false;
    programs_ = 0;
    value_seen_at_ = npos;
    previous_word_ = {};
    // A pending "value" field belongs to the object or list item of its
    // "name" field: a line less indented ends it.
    if (carry_.value_field) {
      const std::size_t first = skip_spaces(text_, start);
      if (first < text_.size() && !is_line_break(text_[first]) &&
          first - start < carry_.field_column)
        carry_.value_field = false;
    }
  }

  // Where the value of a Netscape cookie file's line starting at `start`
  // begins: after its sixth tab, its second and fourth fields "TRUE" or
  // "FALSE", no blank in its host; npos for any other line.
  std::size_t cookie_value_at(std::size_t start) {
    const std::size_t eol = eol_of(start);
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
  void note_program(std::string_view lower) {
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
        {"login", kLogin}};
    for (const auto& [name, program] : kNamed)
      if (word == name) programs_ |= program;
    if (ends_in(word, "sshpass")) programs_ |= kSshpass;
    if (word.starts_with(std::string_view("mysql")) ||
        word.starts_with(std::string_view("mariadb")))
      programs_ |= kMysql;
    if (ends_in(word, "yt-dlp") || ends_in(word, "youtube-dl")) programs_ |= kDownloader;
  }

  bool on_line(unsigned programs) const { return (programs_ & programs) != 0; }

  // Whether a line's own secret spans go: a line that is exactly one of the
  // program's own texts keeps them. Found once per line.
  bool on_program_text(std::size_t begin) {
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
    }
    return known_line_ && begin < known_line_end_;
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
    if (!carrying_ && on_program_text(begin)) return;
    while (end > begin)
      if (const std::size_t size = blank_before(text_, end); size > 0 && end - size >= begin)
        end -= size;
      else
        break;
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
  std::size_t take_next_first_word(std::size_t eol) {
    const std::size_t next = next_line(text_, eol);
    if (next == npos) {
      carry_.kind = SecretCarry::Kind::kNextWord;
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

  // A YAML block ("token: |"): the lines under it indented deeper than the
  // name's line.
  std::size_t take_block(std::size_t eol) {
    const std::size_t indent = indent_at(text_, line_start_, eol);
    return take_block_lines(next_line(text_, eol), indent, eol);
  }

  // The lines from `next` on that are blank or indented deeper than
  // `indent`; returns where the scan goes on (`resume` when none is).
  std::size_t take_block_lines(std::size_t next, std::size_t indent, std::size_t resume) {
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
  std::size_t take_private_key(std::size_t begin) {
    const std::size_t end = text_.find("-----END", begin);
    add_lines(begin, std::min(end, text_.size()));
    if (end != npos) return end;
    carry_.kind = SecretCarry::Kind::kPrivateKey;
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
    // What a line leaves of its own ends with the line; a "value" field
    // still to come does not.
    const SecretCarry carried = carry_;
    carry_.kind = SecretCarry::Kind::kNone;
    carry_.indent = 0;
    carrying_ = true;
    const std::size_t resume = take_carried_kind(carried);
    carrying_ = false;
    return resume;
  }

  std::size_t take_carried_kind(const SecretCarry& carried) {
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
    at = std::min(skip_spaces(text_, at), eol);
    return at == eol || text_[at] == '#';
  }

  // A value inside a URL query ends at "&", "#", a quote or a blank, also
  // written URL-encoded ("%26", "%23").
  std::size_t query_value_end(std::size_t begin) const {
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
    note_program(lower);

    const bool short_option = raw.size() >= 2 && raw[0] == '-' && raw[1] != '-';
    // "mysql -px", "7z a -px", "docker login -px": the password glued to
    // "-p".
    const bool glued_p = on_line(kMysql | kSshpass | kDownloader | kArchiver | kLogin);
    if (short_option && raw[1] == 'p' && raw.size() > 2 && glued_p && !kept(start, end))
      return take_to_line_end(start + 2);
    // "sshpass -p x", "docker login -p x", "redis-cli -a x", "zip -P x",
    // "openssl enc -k x".
    const bool password_option = (raw == "-p" && on_line(kSshpass | kDownloader | kLogin)) ||
                                 (raw == "-a" && on_line(kRedis)) ||
                                 (raw == "-P" && on_line(kZip)) ||
                                 (raw == "-k" && on_line(kOpenssl));
    if (password_option) return option_value(start, end, true);
    if (raw[0] == '-' && names_credentials(name)) return option_value(start, end, false);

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
    if (lower == "name" || lower == "key") note_field(begin, name_end);
    if (lower == "value" && raw == name && !carry_.value_field) {
      // '{"Value": "x", "Key": "password"}': a "name" field after it on
      // its line still names it.
      if (const std::size_t value = field_value(name_end); value != npos) value_seen_at_ = value;
    }
    const bool value_field = carry_.value_field && lower == "value" && raw == name;
    if (value_field) kind = NameKind::kStrong;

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
    const std::size_t at = skip_spaces(text_, after);
    const std::size_t separator = separator_size(text_, at);
    std::size_t value = at + separator;
    if (separator == 0) {
      if (value_field) return end;  // "value" as a word, not a field
      // "--pass x" (redis-cli's password), but not x264's "--pass 2".
      if (kind == NameKind::kPass && raw.starts_with("--") &&
          !is_pass_number(skip_spaces(text_, at)))
        return option_value(start, end, true);
      if (kind != NameKind::kStrong) {
        // "Missing key frame", "Key Art/": a weak word before a blank is a
        // word; ffmpeg's "-key 00ff" still names its value.
        if (scheme_word) return scheme_value(begin, name_end, lower);
        if (kind == NameKind::kWeak && raw[0] == '-') return option_word(start, end, short_option);
        return end;
      }
      if (at == after && at < text_.size() && !is_line_break(text_[at]))
        return end;  // "password." or "(token)": a word, not a name with a value
    }
    if (kept(begin, value)) return end;
    if (value_field) carry_.value_field = false;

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

  // Two words that make one name: a weak word and the word after it on this
  // line with only blanks between ("session id: x", "PIN 번호: x"), or any
  // word and the next with only invisible blanks between ("pass<U+00AD>word").
  NameKind joined_kind(NameKind kind, std::size_t begin, std::size_t name_end) {
    const Word before = std::exchange(previous_word_, Word{begin, name_end, kind});
    if (kind != NameKind::kNone || before.end <= before.begin || before.end - before.begin > 64 ||
        name_end - begin > 64 || skip_spaces(text_, before.end) != begin)
      return kind;
    if (before.kind != NameKind::kWeak && !invisible_between(before.end, begin)) return kind;
    const NameKind joined =
        secret_name_kind(std::string(text_.substr(before.begin, before.end - before.begin))
                             .append(text_.substr(begin, name_end - begin)));
    return joined == NameKind::kStrong || joined == NameKind::kWeak ? joined : kind;
  }

  // [begin, end) holds only U+200B, U+00AD and U+FEFF.
  bool invisible_between(std::size_t begin, std::size_t end) const {
    for (std::size_t at = begin; at < end;) {
      const std::string_view rest = text_.substr(at, 3);
      if (rest.starts_with("\xC2\xAD")) {
        at += 2;
      } else if (rest == "\xE2\x80\x8B" || rest == "\xEF\xBB\xBF") {
        at += 3;
      } else {
        return false;
      }
    }
    return true;
  }

  // "name" or "key" at [begin, end) as a field's key ("name: DB_PASSWORD",
  // "\"Key\": \"API_TOKEN\"", "name=\"password\""): a secret name as its
  // value makes the "value" field after it a secret, any other name ends
  // what an earlier field began.
  void note_field(std::size_t begin, std::size_t end) {
    std::size_t at = field_value(end);
    if (at == npos) return;
    if (at < text_.size() && is_quote(text_[at])) ++at;
    std::size_t value_end = at;
    while (value_end < text_.size() && value_end - at <= 128)
      if (const std::size_t size = name_char_size(text_, value_end); size > 0)
        value_end += size;
      else
        break;
    const std::size_t key = begin > line_start_ && is_quote(text_[begin - 1]) ? begin - 1 : begin;
    carry_.value_field = value_end > at && value_end - at <= 128 &&
                         secret_name_kind(text_.substr(at, value_end - at)) != NameKind::kNone;
    carry_.field_column = key - std::min(key, line_start_);
    if (carry_.value_field && value_seen_at_ != npos && value_seen_at_ >= line_start_)
      add(value_seen_at_, eol_of(value_seen_at_));
  }

  // Where the value of the field whose key ends at `end` begins (after any
  // closing quote, blanks, "=" or ":" and blanks); npos for no field.
  std::size_t field_value(std::size_t end) const {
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
  std::size_t element_text(std::size_t name_end) {
    const std::size_t tag_end = find_on_line(">", name_end, tag_end_);
    const std::size_t eol = eol_of(name_end);
    if (tag_end >= eol || text_[tag_end - 1] == '/') return npos;
    const std::size_t content = tag_end + 1;
    if (kept(tag_end, content)) return npos;
    // "<password>" ending its line: the text is on the next.
    if (content >= eol) return take_next_first_word(eol);
    const std::size_t close = find_on_line("</", content, closing_tag_);
    if (close >= eol) return take_to_line_end(content);
    add(content, close);
    return close;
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
    while (word_end < text_.size() && !is_word_end(text_, word_end)) ++word_end;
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
      while (word_end < eol && !is_word_end(text_, word_end)) ++word_end;
    }
    if (word_end == value || text_[value] == '-' || kept(start, value)) return end;
    const std::string_view word = text_.substr(value, word_end - value);
    if (!any && !is_quote(word[0]) && word.find_first_of("=:") == npos) return end;
    add(value, word_end);
    return word_end;
  }

  // "Bearer x" wherever it stands: a token (no option, no punctuation
  // first) and the rest of its line. After a scheme word that is also an
  // ordinary word (`lower`), a plain word ("Basic settings") is no token.
  std::size_t scheme_value(std::size_t begin, std::size_t end, std::string_view lower) {
    const std::size_t value = skip_spaces(text_, end);
    if (value == end || value >= text_.size() || kept(begin, value)) return end;
    const char first = text_[value];
    if (!is_alnum(first) && std::string_view("._~+/").find(first) == npos &&
        static_cast<unsigned char>(first) < 0x80)
      return end;
    if (listed(kPlainSchemeWords, lower) && is_plain_word(value)) return end;
    return take_to_line_end(value);
  }

  // A word of letters alone, none a capital but the first, followed by a
  // blank, a line break or the text's end: a token has digits, capitals or
  // punctuation in it.
  bool is_plain_word(std::size_t begin) const {
    std::size_t at = begin;
    while (at < text_.size() && (is_lower(text_[at]) || (at == begin && is_upper(text_[at])))) ++at;
    return at > begin && (at == text_.size() || is_word_end(text_, at));
  }

  // The last position a search on the line found, and where it began: a
  // search from a place between finds the same, so a line of many starts
  // costs one reading.
  struct LineSearch {
    std::size_t from = npos;
    std::size_t found = 0;
  };

  // The first `needle` at or after `pos` on its line, else the line's end.
  std::size_t find_on_line(std::string_view needle, std::size_t pos, LineSearch& search) {
    const std::size_t eol = eol_of(pos);
    if (search.from <= pos && pos <= search.found && search.found <= eol) return search.found;
    const std::size_t at = text_.substr(pos, eol - pos).find(needle);
    search = {pos, at == npos ? eol : pos + at};
    return search.found;
  }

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
  };

  struct Word {
    std::size_t begin = 0;
    std::size_t end = 0;
    NameKind kind = NameKind::kNone;
  };

  std::string_view text_;
  SecretCarry carry_;
  std::vector<Span> kept_;  // by begin; each end the furthest so far
  std::vector<Span> spans_;
  Word previous_word_;  // the name read last on this line
  std::size_t line_start_ = 0;
  bool line_read_ = false;  // the line's start was looked at
  std::size_t eol_from_ = 1;
  std::size_t eol_ = 0;
  std::size_t known_line_start_ = npos;
  std::size_t known_line_end_ = 0;
  bool known_line_ = false;
  bool carrying_ = false;  // taking what the line before left
  LineSearch tag_end_;
  LineSearch closing_tag_;
  unsigned programs_ = 0;
  std::size_t value_seen_at_ = npos;  // a "value" field's value earlier on the line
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
