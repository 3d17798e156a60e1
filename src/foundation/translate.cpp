/*
 * Turns Korean source texts into English, Japanese or Chinese by looking them up in a table built
 * from two documents linked into the program. The table is built on first use and only read
 * afterwards; a fault in its data aborts the program. A lookup tries the exact text first and then
 * the keys with placeholders, cuts the values out of the text and sets them between the pieces of
 * the translated template. Message lookups run the same search on values that hold Hangul, down to
 * a fixed depth. Text without a match comes back unchanged.
 */
#include "foundation/translate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_set>

// The two tables are linked in from data files (embedded_translations.S).
extern "C" {
// Each document is the bytes between its start and end symbols; its length is their distance, so
// no terminating zero is needed.
extern const char vlmr_translations_json[];
extern const char vlmr_translations_json_end[];
extern const char vlmr_translations_tsv[];
extern const char vlmr_translations_tsv_end[];
}

namespace vlmr {
namespace {

// Being noreturn, this lets the checks in build_translation_table go on without a return value of
// their own.
[[noreturn]] void stop(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

// Indexed by the value of Language, so the order must stay that of the enum: 2 is Japanese and
// gives "ja".
constexpr std::string_view kCodes[] = {"ko", "en", "ja", "zh"};

// Matches `text` against a template's pieces; the values in order.
std::optional<std::vector<std::string>> match_template(const std::vector<std::string>& pieces,
                                                       std::string_view text) {
  // `pieces` must come from split_template, which gives one entry more than there are placeholders
  // and so at least two. Each value runs up to the first place where the next piece occurs: with
  // "{} 실패 ({}): {}", the text "tool 실패 (1): bad" gives "tool", "1" and "bad".
  if (!text.starts_with(pieces[0])) return std::nullopt;
  std::string_view rest = text.substr(pieces[0].size());
  std::vector<std::string> values;
  const std::size_t n = pieces.size() - 1;
  for (std::size_t i = 1; i <= n; ++i) {
    const std::string& piece = pieces[i];
    if (piece.empty()) {
      // Two placeholders side by side can never be told apart.
      if (i != n) return std::nullopt;
      // A template that ends in a placeholder gives it all the text that is left, even none.
      values.emplace_back(rest);
      rest = {};
      break;
    }
    const auto at = rest.find(piece);
    if (at == std::string_view::npos) return std::nullopt;
    values.emplace_back(rest.substr(0, at));
    rest.remove_prefix(at + piece.size());
  }
  // Text left after a closing literal piece means the template covers only the beginning, which is
  // no match.
  if (!rest.empty()) return std::nullopt;
  return values;
}

}  // namespace

std::string_view language_code(Language language) {
  const auto index = static_cast<std::size_t>(language);
  // A value outside the enum falls back to "ko" instead of reading past the array.
  return index < 4 ? kCodes[index] : kCodes[0];
}

// What stands between the braces is dropped, so values are later matched by position and not by
// name. "{}개 씬" gives "" and "개 씬": an empty piece marks a placeholder at the start or the end, or
// two side by side.
std::optional<std::vector<std::string>> split_template(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t placeholders = 0;
  while (true) {
    const auto open = text.find('{');
    if (open == std::string_view::npos) {
      pieces.emplace_back(text);
      break;
    }
    pieces.emplace_back(text.substr(0, open));
    const auto close = text.find('}', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    ++placeholders;
    text.remove_prefix(close + 1);
  }
  if (placeholders == 0) return std::nullopt;
  return pieces;
}

std::string unescape_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash before another character, or at the very end, is copied as it is.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

namespace translation_detail {

TranslationTable build_translation_table(std::string_view json_document, std::string_view rows) {
  TranslationTable table;
  // Exceptions are off here: a syntax error yields a discarded value, which the next line tests
  // for.
  const auto parsed = nlohmann::json::parse(json_document, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) stop("embedded source translations");
  for (const auto& [code, entries] : parsed.items()) {
    if (!entries.is_object()) stop("embedded source translations");
    auto& map = table[code];
    for (const auto& [korean, translated] : entries.items()) {
      if (!translated.is_string()) stop("embedded source translations");
      map[korean] = translated.get<std::string>();
    }
  }
  while (!rows.empty()) {
    const auto end = rows.find('\n');
    std::string_view line = rows.substr(0, end);
    rows = end == std::string_view::npos ? std::string_view{} : rows.substr(end + 1);
    // Accepts CRLF line ends; the carriage return would otherwise become part of the last field,
    // the Chinese text.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    while (true) {
      const auto tab = rest.find('\t');
      fields.push_back(rest.substr(0, tab));
      if (tab == std::string_view::npos) break;
      rest.remove_prefix(tab + 1);
    }
    // The fields are Korean, English, Japanese and Chinese, in that order. Empty fields count, so
    // a missing or extra tab stops the program.
    if (fields.size() != 4) stop(fmt::format("translation row: {}", fields[0]));
    const std::string korean = unescape_newlines(fields[0]);
    // These assignments run after the JSON entries are in, which is what lets a row replace them;
    // of two rows with the same Korean text the later one stays.
    table["en"][korean] = unescape_newlines(fields[1]);
    table["ja"][korean] = unescape_newlines(fields[2]);
    table["zh"][korean] = unescape_newlines(fields[3]);
  }
  return table;
}

namespace {

bool holds_hangul(std::string_view text) {
  // Hangul syllables, Jamo and compatibility Jamo all begin with one of these
  // lead bytes; the few other scripts they also start cannot match a key.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    // char may be signed, and a negative value would fail every comparison with the lead bytes
    // below.
    const auto b0 = static_cast<unsigned char>(text[i]);
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    if ((b0 >= 0xEA && b0 <= 0xED) || (b0 == 0xE1 && b1 >= 0x84 && b1 <= 0x87) ||
        (b0 == 0xE3 && b1 >= 0x84 && b1 <= 0x86))
      return true;
  }
  return false;
}

// `nested` is how many more levels of template values are translated too.
std::string translate_in(const std::map<std::string, std::string>& map, std::string_view korean,
                         int nested) {
  // An exact key beats every template and spares the scan over the whole map.
  if (auto exact = map.find(std::string(korean)); exact != map.end()) return exact->second;
  // The matching template with the most fixed text wins, so "수동 분할 ·
  // {}개 씬" is not read as "{}개 씬" with "수동 분할 · 3" as its number;
  // among equals the first in byte order.
  const std::string* best = nullptr;
  std::vector<std::string> best_values;
  std::size_t best_literal = 0;
  for (const auto& [key, translated] : map) {
    const auto open = key.find('{');
    if (open == std::string::npos) continue;
    // Most keys already differ before their first placeholder; they are
    // passed over without being split.
    if (!korean.starts_with(std::string_view(key).substr(0, open))) continue;
    const auto pieces = split_template(key);
    if (!pieces) continue;
    std::size_t literal = 0;
    for (const std::string& piece : *pieces) literal += piece.size();
    // Equal lengths are refused so that the first key in the map's order stays. Lengths are bytes:
    // for "변환 실패: tool 실패 (1): bad", the template "변환 실패: {}" has 15 and "{} 실패 ({}): {}" has 12,
    // so the former wins with "tool 실패 (1): bad" as its value.
    if (best && literal <= best_literal) continue;
    auto values = match_template(*pieces, korean);
    if (!values) continue;
    best = &translated;
    best_values = std::move(*values);
    best_literal = literal;
  }
  if (!best) return std::string(korean);
  const auto target = split_template(*best);
  // A translation without placeholders is complete by itself; the values are dropped.
  if (!target) return *best;
  std::string out = (*target)[0];
  // The smaller count keeps both indexes in range when the key and its translation differ in their
  // number of placeholders.
  const std::size_t count = std::min(target->size() - 1, best_values.size());
  for (std::size_t k = 1; k <= count; ++k) {
    // A value without Hangul is a name, a number or a tool's output: kept as it is.
    const std::string& value = best_values[k - 1];
    // Each level hands down one less, so the recursion ends at 0, where values are copied
    // untouched. In the example above the value holds Hangul and is looked up again, while its own
    // "tool", "1" and "bad" are kept.
    out += nested > 0 && holds_hangul(value) ? translate_in(map, value, nested - 1) : value;
    out += (*target)[k];
  }
  return out;
}

// Null means nothing to look up, and callers then return the text as it is. The pointer leads into
// `table` and must not outlive it.
const std::map<std::string, std::string>* language_map(const TranslationTable& table,
                                                       Language language) {
  if (language == Language::Korean) return nullptr;
  const auto map = table.find(std::string(language_code(language)));
  return map == table.end() ? nullptr : &map->second;
}

}  // namespace

std::string translate_with(const TranslationTable& table, Language language,
                           std::string_view korean) {
  const auto* map = language_map(table, language);
  // Depth 0 puts values back unchanged, even Korean ones.
  return map ? translate_in(*map, korean, 0) : std::string(korean);
}

std::string translate_message_with(const TranslationTable& table, Language language,
                                   std::string_view korean) {
  const auto* map = language_map(table, language);
  return map ? translate_in(*map, korean, kNestedMessageLevels) : std::string(korean);
}

const TranslationTable& embedded_table() {
  // The first caller builds the table while other threads wait for it; later calls only read.
  static const TranslationTable table = build_translation_table(
      std::string_view(vlmr_translations_json, static_cast<std::size_t>(vlmr_translations_json_end -
                                                                        vlmr_translations_json)),
      std::string_view(vlmr_translations_tsv, static_cast<std::size_t>(vlmr_translations_tsv_end -
                                                                       vlmr_translations_tsv)));
  return table;
}

}  // namespace translation_detail

bool is_program_text(std::string_view line) {
  struct ProgramTexts {
    std::unordered_set<std::string> lines;
    std::size_t longest = 0;
  };
  // Gathered once from every language of the table. Korean keys recur under each language, and the
  // set keeps one copy.
  static const ProgramTexts texts = [] {
    ProgramTexts made;
    auto add = [&](std::string_view text) {
      // A text with a placeholder is left out whole, including its lines that hold none.
      if (text.find('{') != std::string_view::npos) return;
      while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        if (end > 0) {
          made.lines.emplace(text.substr(0, end));
          made.longest = std::max(made.longest, end);
        }
        text.remove_prefix(std::min(end + 1, text.size()));
      }
    };
    for (const auto& [code, entries] : translation_detail::embedded_table())
      for (const auto& [korean, translated] : entries) {
        add(korean);
        add(translated);
      }
    return made;
  }();
  // The length test turns long lines away before a string is built for the lookup.
  return !line.empty() && line.size() <= texts.longest && texts.lines.contains(std::string(line));
}

std::string translate(Language language, std::string_view korean) {
  // Tested before the call, because evaluating embedded_table() as an argument would already build
  // the table.
  if (language == Language::Korean) return std::string(korean);
  return translation_detail::translate_with(translation_detail::embedded_table(), language, korean);
}

std::string translate_message(Language language, std::string_view korean) {
  if (language == Language::Korean) return std::string(korean);
  return translation_detail::translate_message_with(translation_detail::embedded_table(), language,
                                                    korean);
}

std::string translate_message(std::uint8_t language_index, std::string_view korean) {
  // Checked before the cast, so an index past 3 never becomes a Language.
  if (language_index > 3) return std::string(korean);
  return translate_message(static_cast<Language>(language_index), korean);
}

std::string translate(std::uint8_t language_index, std::string_view korean) {
  if (language_index > 3) return std::string(korean);
  return translate(static_cast<Language>(language_index), korean);
}

}  // namespace vlmr
