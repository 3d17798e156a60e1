#include "redaction/redaction.h"

#include <algorithm>

#include "redaction/redaction_addresses.h"
#include "redaction/redaction_names.h"
#include "redaction/redaction_rules.h"
#include "redaction/redaction_scan.h"
#include "redaction/redaction_text.h"

namespace vlmr {

using namespace redaction;

namespace {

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

RedactedLogTail::RedactedLogTail(LineRedaction redact_line)
    : redact_line_(std::move(redact_line)), ring_(kLines) {
  if (!redact_line_)
    redact_line_ = [](std::string_view line, SecretCarry& carry) {
      return redact_secret_line(line, carry);
    };
}

std::string RedactedLogTail::line(std::string_view raw) {
  const std::lock_guard lock(mutex_);
  // The oldest lines go by count and by size; a slot keeps its buffer, so a
  // steady log allocates nothing here.
  while (count_ > 0 && (count_ == kLines || bytes_ + raw.size() > kBytes)) {
    Line& oldest = ring_[first_];
    bytes_ -= oldest.raw.size();
    if (oldest.raw.capacity() > 4096) std::string().swap(oldest.raw);
    first_ = (first_ + 1) % kLines;
    --count_;
  }
  Line& slot = ring_[(first_ + count_) % kLines];
  slot.raw.assign(raw);
  slot.before = carry_;
  ++count_;
  bytes_ += raw.size();
  return redact_line_(raw, carry_);
}

std::string RedactedLogTail::redact_quoting(
    std::string_view text, const std::function<std::string(std::string)>& redact) const {
  const std::lock_guard lock(mutex_);
  auto raw = [&](std::size_t i) -> const std::string& { return ring_[(first_ + i) % kLines].raw; };
  std::vector<std::string_view> lines;
  for (std::size_t at = 0;;) {
    const std::size_t eol = text.find('\n', at);
    lines.push_back(text.substr(at, eol == npos ? npos : eol - at));
    if (eol == npos) break;
    at = eol + 1;
  }
  // The log's line the text ends with, then as many before it as match; the
  // first of them may follow the text's own words on its line.
  for (std::size_t last = count_; last-- > 0;) {
    if (raw(last) != lines.back()) continue;
    std::size_t text_line = lines.size() - 1;
    std::size_t log_line = last;
    std::size_t glued = 0;  // the text's own bytes before the first quoted line
    while (text_line > 0 && log_line > 0 && lines[text_line - 1] == raw(log_line - 1)) {
      --text_line;
      --log_line;
    }
    if (text_line > 0 && log_line > 0 && !raw(log_line - 1).empty() &&
        lines[text_line - 1].ends_with(raw(log_line - 1))) {
      --text_line;
      --log_line;
      glued = lines[text_line].size() - raw(log_line).size();
    }
    const std::size_t quoted_at =
        static_cast<std::size_t>(lines[text_line].data() - text.data()) + glued;
    std::string out = quoted_at > 0 ? redact(std::string(text.substr(0, quoted_at))) : "";
    SecretCarry carry = ring_[(first_ + log_line) % kLines].before;
    for (std::size_t i = log_line; i <= last; ++i) {
      if (i > log_line) out += '\n';
      out += redact_line_(raw(i), carry);
    }
    return out;
  }
  return redact(std::string(text));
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
    // "printf 'password=%s\n' x": a secret's value given by a format, the
    // value the next argument.
    if (const std::size_t equals = argument.find('=');
        equals != std::string::npos && equals > dashes &&
        is_placeholder(std::string_view(argument).substr(equals + 1)) &&
        names_a_secret(std::string_view(argument).substr(dashes, equals - dashes)))
      next = Next::kSecret;
    // "--logs=TEXT": the text is read as a text of its own, its first line
    // too ("--logs=- name: DB_PASSWORD\n  value: x"); an option that names
    // a secret or credentials keeps its rule ("--password=x", "--user=a:b").
    const std::size_t equals = dashes > 0 ? name.find('=') : npos;
    const std::string_view option = name.substr(0, equals);
    const bool text_option =
        equals != npos && equals > 0 &&
        std::all_of(option.begin(), option.end(),
                    [](char c) { return is_alnum(c) || c == '-' || c == '_'; }) &&
        secret_name_kind(option) == NameKind::kNone && !names_credentials(option);
    if (text_option) {
      const std::size_t value = dashes + equals + 1;
      out.push_back(argument.substr(0, value) +
                    redact_secrets(std::string_view(argument).substr(value), kept_paths));
      continue;
    }
    out.push_back(redact_secrets(argument, kept_paths));
  }
  return out;
}

}  // namespace vlmr
