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

// Whether the first word of a name, split as `last_name_parts` splits, is
// a strong secret word; read without a copy, and no further than the
// longest such word, so a long name costs no more than its first letters.
bool first_word_is_strong(std::string_view name) {
  std::size_t begin = 0;
  while (begin < name.size() && is_name_break(name[begin])) ++begin;
  std::array<char, 12> word{};
  std::size_t size = 0;
  for (std::size_t end = begin; end < name.size() && !is_name_break(name[end]); ++end) {
    if (end > begin && is_upper(name[end]) && (is_lower(name[end - 1]) || is_digit(name[end - 1])))
      break;
    if (size == word.size()) return false;
    word[size++] = is_upper(name[end]) ? static_cast<char>(name[end] | 0x20) : name[end];
  }
  // Every strong word starts with one of these.
  if (size == 0 || std::string_view("ptsco").find(word[0]) == std::string_view::npos) return false;
  return is_strong_word(std::string_view(word.data(), size));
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
  // "TOKEN_GITHUB", "PASSWORD_DB": a secret word first, unless the name
  // only says something about one ("password_policy", "token_count").
  if (!before.empty() && first_word_is_strong(name) && !listed(kAboutSecretWords, last))
    return NameKind::kStrong;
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

}  // namespace vlmr::redaction
