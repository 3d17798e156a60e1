#pragma once

// How a name reads (no secret name, a weak one, a strong one) and what a
// word without a name is by its shape.

#include <array>
#include <string>
#include <string_view>

namespace vlmr::redaction {

// How a name reads: no secret name, a weak one, a strong one, or "pass"
// alone (a secret before "=" or ":", but for ffmpeg's pass numbers).
enum class NameKind { kNone, kWeak, kStrong, kPass };

// The lower-cased last two words of a name, split at "-", "_", "." and
// where a lower-case letter or digit meets a capital ("clientSecret"); with
// `past_qualifiers`, the two before any words of kTrailingQualifiers at its
// end ("SECRET_KEY_BASE" reads as "secret", "key"). Read from the end, so a
// long name costs no more than its last words.
std::array<std::string, 2> last_name_parts(std::string_view name, bool past_qualifiers = false);

// How a name's words read, split as `last_name_parts` splits them: whether
// one of them is a secret word (a strong one, glued at a word's end, or a
// weak one after a qualifier: "DB_PASSWORD_MAIN", "OPENAI_API_KEY_TEAM"),
// and whether every word after the last of them only says something about
// the secret (kAboutSecretWords: "PASSWORD_FILE", "password_min_length"),
// one of them "url" ("TOKEN_URL", whose value is kept only when it is an
// address). Read once, left to right.
struct NameWords {
  bool secret = false;
  bool about_only = false;
  bool address = false;
  std::size_t words = 0;
};
NameWords read_name_words(std::string_view name);

// The kind of a whole name, in any script, case or width.
NameKind secret_name_kind(std::string_view raw_name);

// A strong or weak secret name.
bool names_a_secret(std::string_view name);

// Options whose value "user:password" holds a password ("curl -u",
// "smbclient -U", "--user", "--proxy-user").
bool names_credentials(std::string_view name);

// "user:password" or "user%password", not a user name alone or an address.
bool is_credentials(std::string_view value);

// What a word without a name is by its shape: nothing, a token (a JWT,
// "ghp_…", "sk-…", "xoxb-…", "glpat-…", "AIza…", or one of the services'
// published formats of kTokenFormats: "SG.…", "pypi-AgE…", "dop_v1_…") or
// a key id whose secret follows on its line ("AKIA…").
enum class Shape { kNone, kToken, kKeyAndLine };

Shape token_shape(std::string_view word);

}  // namespace vlmr::redaction
