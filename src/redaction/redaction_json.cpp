#include <nlohmann/json.hpp>

#include "foundation/text.h"
#include "redaction/redaction.h"
#include "redaction/redaction_names.h"
#include "redaction/redaction_words.h"

namespace vlmr {

using namespace redaction;

namespace {

// The last word of a member's name ("ParameterKey" → "key").
std::string last_word(const std::string& key) {
  return key.size() <= 64 ? last_name_parts(key)[1] : std::string();
}

// A text naming a secret, or a path whose last part does ("/prod/db/password").
bool names_secret_text(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  std::string_view text = value.get_ref<const std::string&>();
  if (text.size() > 128) return false;
  if (const std::size_t slash = text.rfind('/'); slash != std::string_view::npos)
    text.remove_prefix(slash + 1);
  return !text.empty() && secret_name_kind(text) != NameKind::kNone;
}

// Whether a member's value goes whole, by its name and value alone.
bool secret_member(const std::string& key, const nlohmann::json& value) {
  const NameKind kind = secret_name_kind(key);
  if (kind == NameKind::kNone) return false;
  const std::string last = last_word(key);
  // "TOKEN_URL": an address stays, its own secrets redacted as a text's.
  if (value.is_string() && value.get_ref<const std::string&>().find("://") != std::string::npos &&
      read_name_words(key).address)
    return false;
  // A name field naming a secret is a name; a count under a plural stays.
  if ((last == "name" || last == "key") && names_secret_text(value)) return false;
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0 && last.size() > 3 &&
      last.back() == 's')
    return false;
  // ffmpeg's pass numbers.
  if (kind == NameKind::kPass && value.is_number_integer() && value.get<std::int64_t>() >= 1 &&
      value.get<std::int64_t>() <= 3)
    return false;
  return true;
}

}  // namespace

nlohmann::json redact_json_values(const nlohmann::json& value) {
  if (value.is_string()) return redact_secrets(value.get_ref<const std::string&>());
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const nlohmann::json& item : value) out.push_back(redact_json_values(item));
    return out;
  }
  if (!value.is_object()) return value;
  // A "name" or "key" member naming a secret, or a cookie's fields: the
  // "value" member beside them is the secret.
  bool secret_value = false;
  for (const auto& [key, member] : value.items()) {
    const std::string last = last_word(key);
    if ((last == "name" || last == "key") && names_secret_text(member)) secret_value = true;
    if (listed(kCookieFields, ascii_lower(key))) secret_value = true;
  }
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, member] : value.items()) {
    const bool goes = secret_member(key, member) || (secret_value && last_word(key) == "value");
    out[key] = goes ? nlohmann::json(kRedactedText) : redact_json_values(member);
  }
  return out;
}

}  // namespace vlmr
