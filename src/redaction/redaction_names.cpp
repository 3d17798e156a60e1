#include "redaction/redaction_names.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "foundation/text.h"
#include "redaction/redaction_text.h"
#include "redaction/redaction_words.h"

namespace vlmr::redaction {

namespace {

// A word of kTrailingQualifiers, a version ("v2") or a number.
bool is_trailing_qualifier(std::string_view word) {
  if (listed(kTrailingQualifiers, word)) return true;
  if (word.starts_with('v')) word.remove_prefix(1);
  return !word.empty() && std::all_of(word.begin(), word.end(), is_digit);
}

}  // namespace

std::array<std::string, 2> last_name_parts(std::string_view name, bool past_qualifiers) {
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

namespace {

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

// A word of a name, lower-cased; a long one by its last letters, which are
// all a secret word's ending needs ("averyveryverylongpgpassword").
struct NameWord {
  std::array<char, 32> letters{};
  std::size_t size = 0;
  bool whole = true;  // `letters` holds the whole word
  std::string_view view() const { return {letters.data(), size}; }
};

// A word that holds a secret by itself: a strong word, one glued at its
// end, or a weak word glued behind a qualifier ("pgpassword", "apikey").
bool holds_secret_word(const NameWord& word) {
  const std::string_view w = word.view();
  return (word.whole && is_strong_word(w)) || ends_in_strong_word(w) || is_qualified_glue(w);
}

// The secret word at `word`, reading the word before it too: "session_id",
// "api_key", "secret_key".
bool secret_word_at(const NameWord& before, const NameWord& word) {
  if (holds_secret_word(word)) return true;
  if (before.size == 0 || !before.whole || !word.whole) return false;
  std::array<char, 64> joined{};
  std::copy_n(before.letters.begin(), before.size, joined.begin());
  std::copy_n(word.letters.begin(), word.size, joined.begin() + before.size);
  const std::string_view pair(joined.data(), before.size + word.size);
  if (is_strong_word(pair) || is_qualified_glue(pair)) return true;
  const std::string_view w = word.view();
  const bool weak =
      listed(kWeakWords, w) || (!ends_in_ascii(w) && ends_with_one(kWeakWordsGlued, w));
  return weak && (listed(kQualifierWords, before.view()) || holds_secret_word(before));
}

// A number or a version ("1", "v2", or "V" when the name's last digits are
// read apart): it says which one, not what.
bool is_number_word(std::string_view word) {
  if (word == "v" || word == "V") return true;
  if (word.starts_with('v') || word.starts_with('V')) word.remove_prefix(1);
  return !word.empty() && std::all_of(word.begin(), word.end(), is_digit);
}

}  // namespace

NameWords read_name_words(std::string_view name) {
  NameWords out;
  NameWord before;
  bool about = false;  // the words after the last secret word, all about it
  bool address = false;
  bool said = false;  // one of them was an about word
  std::size_t pos = 0;
  while (pos < name.size()) {
    while (pos < name.size() && is_name_break(name[pos])) ++pos;
    const std::size_t begin = pos;
    while (pos < name.size() && !is_name_break(name[pos]) &&
           !(pos > begin && is_upper(name[pos]) &&
             (is_lower(name[pos - 1]) || is_digit(name[pos - 1]))))
      ++pos;
    if (pos == begin) break;
    ++out.words;
    // A number glued to its word is no part of it ("password2").
    std::size_t end = pos;
    while (end > begin + 1 && is_digit(name[end - 1])) --end;
    NameWord word;
    word.size = std::min(end - begin, word.letters.size());
    word.whole = word.size == end - begin;
    for (std::size_t i = 0; i < word.size; ++i) {
      const char c = name[end - word.size + i];
      word.letters[i] = is_upper(c) ? static_cast<char>(c | 0x20) : c;
    }
    if (secret_word_at(before, word)) {
      out.secret = true;
      about = true;
      said = false;
      address = false;
    } else if (out.secret && about) {
      const std::string_view w = word.view();
      if (word.whole && listed(kAboutSecretWords, w)) {
        said = true;
        address = address || w == "url";
      } else if (!is_number_word(name.substr(begin, pos - begin))) {
        about = false;
      }
    }
    before = word;
  }
  out.about_only = out.secret && about && said;
  out.address = out.about_only && address;
  return out;
}

namespace {

// The kind of a name's last word, without what its word before adds.
NameKind last_word_kind(std::string_view last) {
  if (is_strong_word(last) || ends_in_strong_word(last)) return NameKind::kStrong;
  // "SSHPASS", "DBPASS".
  if (last.size() > 4 && last.ends_with("pass")) return NameKind::kStrong;
  if (is_qualified_glue(last)) return NameKind::kStrong;
  if (listed(kWeakWords, last) || ends_with_one(kWeakWordsGlued, last)) return NameKind::kWeak;
  return NameKind::kNone;
}

// The length of the longest word of `table` that `word` ends in, 0 for none.
template <std::size_t N>
std::size_t longest_ending(const std::array<std::string_view, N>& table, std::string_view word) {
  std::size_t size = 0;
  for (std::string_view ending : table)
    if (ending.size() > size && ends_in(word, ending)) size = ending.size();
  return size;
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

}  // namespace

NameKind secret_name_kind(std::string_view raw_name) {
  // Full-width and other compatibility forms read as their plain letters.
  const std::string folded = needs_fold(raw_name) ? unicode_fold(raw_name) : std::string(raw_name);
  std::string_view name = folded;
  if (name.size() >= 12 && name.size() <= 16 && listed(kSecretNames, ascii_lower(name)))
    return NameKind::kStrong;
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
    // "비밀번호는", "パスワードは", "密码设置为", "パスワードは以下の通りです":
    // a strong word and the particles and linking words after it.
    std::string_view stem = last;
    for (int links = 0; links < 4; ++links) {
      const std::size_t size =
          std::max(longest_ending(kParticles, stem), longest_ending(kLinkWords, stem));
      if (size == 0 || size >= stem.size()) break;
      stem.remove_suffix(size);
      if (last_word_kind(stem) == NameKind::kStrong) return NameKind::kStrong;
    }
  }
  if (kind == NameKind::kWeak && !before.empty() &&
      (listed(kQualifierWords, before) || last_word_kind(before) == NameKind::kStrong))
    return NameKind::kStrong;
  // "TOKEN_X_SESSION": a weak last word after a secret word.
  if (kind == NameKind::kWeak && !before.empty()) {
    const NameWords words = read_name_words(name);
    if (words.secret && !words.about_only) return NameKind::kStrong;
  }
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
  // "DB_PASSWORD_MAIN", "TOKEN_GITHUB", "secret_id": a secret word
  // anywhere, unless the words after it only say something about it
  // ("PASSWORD_FILE", "password_min_length", "token_count").
  if (!before.empty()) {
    const NameWords words = read_name_words(name);
    if (words.secret && (!words.about_only || words.address)) return NameKind::kStrong;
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

namespace {

// The letters a token's part is written in.
enum class Alphabet { kBase64Url, kHexLower, kAlnum };

bool in_alphabet(std::string_view part, Alphabet alphabet) {
  return std::all_of(part.begin(), part.end(), [&](char c) {
    switch (alphabet) {
      case Alphabet::kBase64Url:
        return is_alnum(c) || c == '-' || c == '_';
      case Alphabet::kHexLower:
        return is_digit(c) || (c >= 'a' && c <= 'f');
      case Alphabet::kAlnum:
        return is_alnum(c);
    }
    return false;
  });
}

// A token format as its service publishes it: a fixed prefix, then parts
// joined by `joiner` (none for one part), each of a length in [min, max]
// in its alphabet, and what some formats ask of a part beyond that.
struct TokenPart {
  std::size_t min = 0;
  std::size_t max = 0;
  Alphabet alphabet = Alphabet::kBase64Url;
};
enum class TokenCheck {
  kNone,
  kDataCentre,    // the last part is "us" and digits (Mailchimp's data centre)
  kNumberFirst,   // the first part is a number in base64 (a Discord bot's)
  kClaimsSecond,  // the second part is a JSON object too ("eyJ…")
};
struct TokenFormat {
  std::string_view service;
  std::string_view prefix;
  std::array<TokenPart, 3> parts{};
  std::size_t part_count = 1;
  char joiner = '.';
  TokenCheck check = TokenCheck::kNone;
};

// One row per format. A token needs its whole published form (prefix,
// alphabet, length and parts), so a checksum, an address or a frame figure
// never reads as one.
constexpr TokenFormat kTokenFormats[] = {
    {"SendGrid", "SG.", {{{22, 22}, {43, 43}}}, 2, '.'},
    {"PyPI", "pypi-AgE", {{{60, 4096}}}},
    {"GitLab pipeline trigger", "glptt-", {{{20, 64}}}},
    {"GitLab incoming mail", "glimt-", {{{20, 64}}}},
    {"GitLab agent", "glagent-", {{{20, 64}}}},
    {"GitLab OAuth application", "gloas-", {{{20, 64}}}},
    {"GitLab deploy", "gldt-", {{{20, 64}}}},
    {"GitLab runner", "glrt-", {{{20, 64}}}},
    {"GitLab CI job", "glcbt-", {{{20, 64}}}},
    {"GitLab feed", "glft-", {{{20, 64}}}},
    {"GitLab service account", "glsoat-", {{{20, 64}}}},
    {"GitLab feature flags client", "glffct-", {{{20, 64}}}},
    {"GitLab runner registration", "GR1348941", {{{20, 64}}}},
    {"DigitalOcean personal", "dop_v1_", {{{64, 64, Alphabet::kHexLower}}}},
    {"DigitalOcean OAuth", "doo_v1_", {{{64, 64, Alphabet::kHexLower}}}},
    {"DigitalOcean refresh", "dor_v1_", {{{64, 64, Alphabet::kHexLower}}}},
    {"Square OAuth secret", "sq0csp-", {{{43, 43}}}},
    {"Square access", "sq0atp-", {{{22, 22}}}},
    {"Twilio API key", "SK", {{{32, 32, Alphabet::kHexLower}}}},
    {"Mailchimp",
     "",
     {{{32, 32, Alphabet::kHexLower}, {3, 4, Alphabet::kAlnum}}},
     2,
     '-',
     TokenCheck::kDataCentre},
    // Discord's bot token: its first part is the bot's number in base64.
    {"Discord bot", "", {{{23, 28}, {6, 6}, {27, 40}}}, 3, '.', TokenCheck::kNumberFirst},
    // A JWT without its signature ("eyJ….eyJ…", "alg": "none").
    {"unsigned JWT", "eyJ", {{{10, 4096}, {10, 4096}}}, 2, '.', TokenCheck::kClaimsSecond},
};

// The parts of `body` split at `joiner`, each in its length and alphabet.
bool parts_match(std::string_view body, const TokenFormat& format) {
  for (std::size_t i = 0; i < format.part_count; ++i) {
    const std::size_t cut = i + 1 < format.part_count ? body.find(format.joiner) : body.size();
    if (cut == std::string_view::npos) return false;
    const std::string_view part = body.substr(0, cut);
    const TokenPart& rule = format.parts[i];
    if (part.size() < rule.min || part.size() > rule.max || !in_alphabet(part, rule.alphabet))
      return false;
    body.remove_prefix(std::min(body.size(), cut + 1));
  }
  return true;
}

// Base64 of a decimal number (a Discord id): every decoded byte a digit.
bool decodes_to_digits(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '-' || c == '+' ? 62 : 63;
  };
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    bits = (bits << 6) | static_cast<std::uint32_t>(value(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      const auto byte = static_cast<char>((bits >> count) & 0xFF);
      if (!is_digit(byte)) return false;
    }
  }
  return true;
}

bool matches_format(std::string_view word, const TokenFormat& format) {
  if (!word.starts_with(format.prefix)) return false;
  const std::string_view body = word.substr(format.prefix.size());
  if (!parts_match(body, format)) return false;
  switch (format.check) {
    case TokenCheck::kNone:
      return true;
    case TokenCheck::kDataCentre: {
      const std::string_view centre = body.substr(body.find(format.joiner) + 1);
      return centre.starts_with("us") && std::all_of(centre.begin() + 2, centre.end(), is_digit);
    }
    case TokenCheck::kNumberFirst:
      return decodes_to_digits(body.substr(0, body.find(format.joiner)));
    case TokenCheck::kClaimsSecond:
      return body.substr(body.find(format.joiner) + 1).starts_with("eyJ");
  }
  return false;
}

}  // namespace

Shape token_shape(std::string_view word) {
  auto longer = [&](std::string_view prefix, std::size_t more) {
    return word.starts_with(prefix) && word.size() >= prefix.size() + more;
  };
  if (word.size() < 15) return Shape::kNone;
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
  for (const TokenFormat& format : kTokenFormats)
    if (matches_format(word, format)) return Shape::kToken;
  return Shape::kNone;
}

}  // namespace vlmr::redaction
