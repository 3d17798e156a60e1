#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlmr {

// The interface language; Korean is the source every text is written in.
enum class Language : std::uint8_t { Korean = 0, English = 1, Japanese = 2, Chinese = 3 };

// "ko", "en", "ja", "zh".
std::string_view language_code(Language language);

// The Korean text in `language`: the translation of the exact text, else of
// the template ("{}" placeholders) whose literal pieces match and are the
// longest (the first in byte order among equals), with the values put back
// in order; else the text itself.
// Korean never builds the table. Safe on any thread.
std::string translate(Language language, std::string_view korean);
// The desktop keeps the language as its index 0..3; anything else is Korean.
std::string translate(std::uint8_t language_index, std::string_view korean);

// As `translate`, for a message composed of templates ("변환 실패: {}" around
// "{} 실패 ({}): {}"): the values of a matching template that hold Hangul are
// translated the same way, so the whole message reads in `language` while
// names, numbers and a tool's own output inside it stay as they are.
std::string translate_message(Language language, std::string_view korean);
std::string translate_message(std::uint8_t language_index, std::string_view korean);

// Whether `line` is exactly one of the program's own texts, a Korean one
// with a translation or a translation of it, or one line of such a text;
// texts with placeholders are none, as their filled forms are not exact.
bool is_program_text(std::string_view line);

// The literal pieces around the placeholders ("{}", "{path}", "{:.3}"), or
// nothing when the text holds no placeholder or a "{" is never closed.
std::optional<std::vector<std::string>> split_template(std::string_view text);

// Every backslash-"n" pair becomes a line break, scanning left to right.
std::string unescape_newlines(std::string_view text);

// Per language code ("en", "ja", "zh"): Korean text → translation.
using TranslationTable = std::map<std::string, std::map<std::string, std::string>>;

namespace translation_detail {
// Builds the merged table from the two documents; rows of the tab-separated
// table replace entries of the JSON document. The embedded data is checked
// once: a fault stops the program, as a broken build would.
TranslationTable build_translation_table(std::string_view json_document, std::string_view rows);
std::string translate_with(const TranslationTable& table, Language language,
                           std::string_view korean);
// How deep `translate_message` follows templates inside template values.
inline constexpr int kNestedMessageLevels = 3;
std::string translate_message_with(const TranslationTable& table, Language language,
                                   std::string_view korean);
// The table `translate` looks texts up in, built on first use.
const TranslationTable& embedded_table();
}  // namespace translation_detail

}  // namespace vlmr
