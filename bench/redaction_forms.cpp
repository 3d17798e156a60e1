// Counts, per family and language, the secret forms of tests/secret_forms.h whose
// secret is gone and the lines a report needs that stay whole, redacted as
// one text and line by line as a tool's log comes: usage
// `vlmr-bench-redaction-forms [-v]` (-v names each form that fails). A
// form's language is that of its script: Hangul Korean, Kana Japanese, Han
// Chinese, any other English.

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "redaction/redaction.h"
#include "secret_forms.h"

namespace {

std::string language_of(std::string_view text) {
  bool han = false;
  bool kana = false;
  bool hangul = false;
  for (std::size_t at = 0; at + 2 < text.size(); ++at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const auto second = static_cast<unsigned char>(text[at + 1]);
    if (lead >= 0xEA && lead <= 0xED) hangul = true;
    if (lead == 0xE3 && (second == 0x81 || second == 0x82 || second == 0x83)) kana = true;
    if ((lead >= 0xE4 && lead <= 0xE9) || (lead == 0xE3 && second >= 0x90)) han = true;
  }
  return hangul ? "ko" : kana ? "ja" : han ? "zh" : "en";
}

std::string by_lines(std::string_view text) {
  vlmr::SecretCarry carry;
  std::string out;
  for (;;) {
    const std::size_t eol = std::min(text.find('\n'), text.size());
    out += vlmr::redact_secret_line(text.substr(0, eol), carry);
    if (eol == text.size()) return out;
    out += '\n';
    text.remove_prefix(eol + 1);
  }
}

struct Count {
  int gone = 0;
  int forms = 0;
  int kept = 0;
  int lines = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const bool verbose = argc > 1 && std::strcmp(argv[1], "-v") == 0;
  std::map<std::string, Count> totals;
  std::printf("%-38s %-4s %14s %14s\n", "family", "lang", "forms gone", "lines kept");
  for (const vlmr::testing::FormFamily& family : vlmr::testing::kFormFamilies) {
    std::map<std::string, Count> counts;
    for (const char* form : family.secrets) {
      Count& count = counts[language_of(form)];
      ++count.forms;
      const bool gone = !vlmr::testing::holds_secret_mark(vlmr::redact_secrets(form)) &&
                        !vlmr::testing::holds_secret_mark(by_lines(form));
      count.gone += gone ? 1 : 0;
      if (!gone && verbose)
        std::printf("kept secret: %s -> %s\n", form, vlmr::redact_secrets(form).c_str());
    }
    for (const char* line : family.kept) {
      Count& count = counts[language_of(line)];
      ++count.lines;
      const bool kept = vlmr::redact_secrets(line) == line && by_lines(line) == line;
      count.kept += kept ? 1 : 0;
      if (!kept && verbose)
        std::printf("lost words: %s -> %s\n", line, vlmr::redact_secrets(line).c_str());
    }
    for (const auto& [language, count] : counts) {
      std::printf("%-38s %-4s %8d / %-4d %8d / %-4d\n", family.name, language.c_str(), count.gone,
                  count.forms, count.kept, count.lines);
      Count& total = totals[language];
      total.gone += count.gone;
      total.forms += count.forms;
      total.kept += count.kept;
      total.lines += count.lines;
    }
  }
  for (const auto& [language, count] : totals)
    std::printf("%-38s %-4s %8d / %-4d %8d / %-4d\n", "all", language.c_str(), count.gone,
                count.forms, count.kept, count.lines);
  return 0;
}
