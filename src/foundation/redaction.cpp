/*
 * Replaces secrets in text and command arguments with the kRedacted marker. A line first goes
 * through redact_addresses, then SecretScan finds spans in that rewritten text, and replace_spans
 * builds the result. What one line means for the next lives in the caller's SecretCarry, so the
 * lines of one stream must come in order with the same carry.
 */
#include "foundation/redaction.h"

#include <algorithm>

#include "foundation/redaction_addresses.h"
#include "foundation/redaction_names.h"
#include "foundation/redaction_scan.h"
#include "foundation/redaction_text.h"

namespace vlmr {

using namespace redaction;

namespace {

std::string replace_spans(std::string_view text, const std::vector<Span>& spans) {
  std::string out;
  std::size_t pos = 0;
  for (const Span& span : spans) {
    // Spans must arrive sorted by begin, though they may overlap: for [2,5) then [4,8), the second
    // starts at 5 and adds no second marker, and pos moves to 8.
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
  // Stored before the early return, since a line with nothing to hide can still change what the
  // next one means.
  carry = scan.carry();
  if (spans.empty()) return addressed;
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  // The spans are offsets into `addressed`, not into `line`, whose length may differ.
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
    // After a secret's name a value may start with one dash, but "--" reads as a new option; after
    // a credentials name the argument must also look like credentials.
    if ((next == Next::kSecret && !argument.starts_with("--")) ||
        (next == Next::kCredentials && !argument.starts_with("-") && is_credentials(argument))) {
      out.emplace_back(kRedacted);
      next = Next::kPlain;
      continue;
    }
    // A lone "--password" or "-token": its value is the next argument.
    const std::size_t dashes = argument.starts_with("--") ? 2 : argument.starts_with("-") ? 1 : 0;
    const std::string_view name = std::string_view(argument).substr(dashes);
    // "--token=abc" is not lone because of its "=", so redact_secrets handles it whole.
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
