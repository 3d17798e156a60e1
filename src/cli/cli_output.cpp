/*
 * Turns a run's results, errors and events into text and writes it to standard output or standard
 * error. A raw result goes through build_result_envelope both for the JSON answer and for the
 * error record, so the two agree on code and message. Events take another path:
 * redact_received_logs puts a filter on the receiver, then run_output_printer receives, formats
 * and writes them one by one. That filter and RunRedaction::text share one RedactedLogTail, which
 * lets an error quote log lines as the log had them.
 */
#include "cli/cli_output.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include "cli/cli_paths.h"
#include "files/file_publish.h"
#include "foundation/json_io.h"
#include "foundation/text.h"
#include "redaction/redaction.h"
#include "update/updates.h"

namespace vlmr {

using Json = nlohmann::json;

namespace {

// Keys that describe the outcome and so stay out of "data". They still appear at the top level,
// because the envelope starts as a copy of the raw result.
constexpr std::array<std::string_view, 10> kReservedKeys = {
    "ok",        "command",     "warnings", "warning", "error",
    "errorCode", "recoverable", "exitCode", "message", "lines"};

bool is_reserved(std::string_view key) {
  return std::find(kReservedKeys.begin(), kReservedKeys.end(), key) != kReservedKeys.end();
}

// Trailing Unicode white space (line ends included) removed.
std::string trim_end(std::string_view text) {
  // The offsets below count in this repaired copy, not in `text`, whose length can differ.
  const std::string valid = utf8_lossy(text);
  // Stays just past the last code point that is not white space: "ab \n" ends at 2, and a text of
  // white space alone ends at 0 and gives an empty string.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < valid.size();) {
    if (!is_unicode_whitespace(next_code_point(valid, pos))) end = pos;
  }
  return valid.substr(0, end);
}

// "{:.1}" of a 32-bit value, with NaN spelled the way the progress lines
// have always shown it.
std::string one_decimal(float value) {
  if (std::isnan(value)) return "NaN";
  return fmt::format("{:.1f}", value);
}

void write_line(int fd, std::string_view line) {
  // A closed stream must not end the run; there is nobody left to tell.
  (void)write_all(fd, line);
}

}  // namespace

Json build_result_envelope(const Json& raw) {
  Json envelope = raw.is_object() ? raw : Json::object();
  const Json* ok = json_member(raw, "ok");
  // Only a boolean false means failure; a missing "ok" or one of another type counts as success.
  const bool success = !(ok && ok->is_boolean() && !ok->get<bool>());

  Json warnings = Json::array();
  if (const Json* list = json_member(raw, "warnings"); list && list->is_array()) warnings = *list;
  // The single warning goes after the listed ones: ["a"] and "b" become ["a", "b"].
  if (const Json* single = json_member(raw, "warning")) warnings.push_back(*single);

  if (success) {
    Json data = Json::object();
    if (raw.is_object()) {
      for (const auto& [key, value] : raw.items()) {
        if (!is_reserved(key)) data[key] = value;
      }
    }
    envelope["data"] = std::move(data);
    envelope["error"] = nullptr;
  } else {
    // The raw error may be an object or a bare value. An object's own "code" and "recoverable" win
    // over the top-level "errorCode" and "recoverable".
    const Json* error = json_member(raw, "error");
    const bool error_object = error && error->is_object();

    Json code = "VLMR_CLI_ERROR";
    if (const Json* c = error_object ? json_member(*error, "code") : nullptr) {
      code = *c;
    } else if (const Json* c2 = json_member(raw, "errorCode")) {
      code = *c2;
    }

    Json message = nullptr;
    if (const Json* m = error_object ? json_member(*error, "message") : nullptr) {
      message = *m;
    } else if (error) {
      // A bare error "disk full" is the message itself; an object without "message" is passed on
      // whole, so its details are not lost.
      message = *error;
    }

    const Json* found = error_object ? json_member(*error, "recoverable") : nullptr;
    if (!found) found = json_member(raw, "recoverable");
    // An inner "recoverable" of the wrong type does not fall back to the outer one: it counts as
    // true.
    const bool recoverable = found && found->is_boolean() ? found->get<bool>() : true;

    envelope["error"] = {
        {"code", std::move(code)}, {"message", std::move(message)}, {"recoverable", recoverable}};
  }
  envelope["schemaVersion"] = "1.0";
  envelope["warnings"] = std::move(warnings);
  return envelope;
}

std::string format_cli_result(const Json& result, bool json_mode) {
  // A release check's answer keeps its declared key order.
  const MemberOrders orders = {{"release", kUpdateStatusKeys}};
  // Tested before "help", so in JSON mode a help text also comes inside the envelope.
  if (json_mode) return dump_json_in_member_order(build_result_envelope(result), -1, orders) + "\n";
  if (const Json* help = json_member(result, "help"); help && help->is_string())
    return help->get<std::string>();
  return dump_json_in_member_order(result, 2, orders) + "\n";
}

void print_cli_result(const Json& result, bool json_mode) {
  write_line(STDOUT_FILENO, format_cli_result(result, json_mode));
}

// Code and message come from the envelope with its fallbacks, so a bare string error still gets a
// code. An absent member is written as null, which keeps the record's keys the same.
std::string cli_error_record_line(const Json& result) {
  const Json envelope = build_result_envelope(result);
  const Json* error = json_member(envelope, "error");
  const Json* code = error ? json_member(*error, "code") : nullptr;
  const Json* message = error ? json_member(*error, "message") : nullptr;
  const Json* exit_code = json_member(result, "exitCode");
  const Json record = {{"code", code ? *code : Json(nullptr)},
                       {"event", "error"},
                       {"exitCode", exit_code ? *exit_code : Json(nullptr)},
                       {"message", message ? *message : Json(nullptr)},
                       {"type", "log"}};
  return dump_json(record) + "\n";
}

void cli_error_record(const Json& result) {
  write_line(STDERR_FILENO, cli_error_record_line(result));
}

// Text mode shows the fraction as it came, so 1.25 reads "[PROGRESS] 125.0%". JSON mode holds it
// to 0..1 first, so 1.25 gives progress 1, percent 100 and the message "[PROGRESS] 100.0%".
std::optional<std::string> format_progress_event(const ProgressEvent& event, bool json_lines) {
  if (const auto* log = std::get_if<event::Log>(&event)) {
    if (!json_lines) return fmt::format("[ENGINE] {}\n", log->line);
    return dump_json(Json{{"message", trim_end(log->line)}, {"type", "log"}}) + "\n";
  }
  if (const auto* progress = std::get_if<event::Progress>(&event)) {
    const float f = progress->fraction;
    if (!json_lines) return fmt::format("[PROGRESS] {}%\n", one_decimal(f * 100.0f));
    // JSON has no number for NaN or infinity, and the clamp below would turn infinity into a
    // believable 1, so such an event gives no line.
    if (!std::isfinite(f)) return std::nullopt;
    const float p = std::min(1.0f, std::max(0.0f, f));
    const float percent = p * 100.0f;
    const Json record = {{"event", "progress"},
                         {"message", fmt::format("[PROGRESS] {}%", one_decimal(percent))},
                         {"percent", static_cast<double>(percent)},
                         {"progress", static_cast<double>(p)},
                         {"type", "log"}};
    return dump_json(record) + "\n";
  }
  return std::nullopt;
}

namespace {

// Each raw option value a text quotes, in its redacted form.
std::string quoted_values(const std::vector<std::pair<std::string, std::string>>& changed,
                          std::string text) {
  // The search goes on after the inserted text, so a redacted form that contains the raw value is
  // not replaced again. The values must not be empty, since an empty one would match at each
  // position; the constructor sees to that.
  for (const auto& [value, redacted] : changed)
    for (auto pos = text.find(value); pos != std::string::npos;
         pos = text.find(value, pos + redacted.size()))
      text.replace(pos, value.size(), redacted);
  return text;
}

}  // namespace

RunRedaction::RunRedaction() : log_(std::make_shared<RedactedLogTail>()) {}

RunRedaction::RunRedaction(const ParsedArgs& args) : kept_paths_(own_path_texts(args.options)) {
  for (const auto& [name, values] : args.options) {
    // Relies on one redacted value for each raw value, at the same index, as the loop below pairs
    // them up.
    const std::vector<std::string> redacted = redact_arguments(values, kept_paths_);
    for (std::size_t i = 0; i < values.size(); ++i)
      if (!values[i].empty() && redacted[i] != values[i])
        changed_.emplace_back(values[i], redacted[i]);
    options_[name] = redacted;
  }
  // The filter holds its own copies, so the shared log can be used without reaching back into this
  // object.
  log_ = std::make_shared<RedactedLogTail>(
      [changed = changed_, kept = kept_paths_](std::string_view line, SecretCarry& carry) {
        // Most runs change no option value: no copy of each line then.
        if (changed.empty()) return redact_secret_line(line, carry, kept);
        // Option values are replaced first, while the line still quotes them in full; a secret
        // pass before it could alter the text and hide the match.
        return redact_secret_line(quoted_values(changed, std::string(line)), carry, kept);
      });
}

std::string RunRedaction::text(std::string text) const {
  return log_->redact_quoting(text, [this](std::string rest) {
    return redact_secrets(quoted_values(changed_, std::move(rest)), kept_paths_);
  });
}

void redact_received_logs(ProgressReceiver& receiver, const RunRedaction& redaction) {
  // Captures the shared pointer, which keeps the log alive as long as the filter.
  receiver.filter_logs([log = redaction.log()](std::string line) { return log->line(line); });
}

PrinterOutcome run_output_printer(ProgressReceiver receiver, bool json_lines, int fd,
                                  CancelFlag cancel) {
  PrinterOutcome outcome;
  while (auto event = receiver.recv()) {
    // Checked when the event is received, so progress queued before the cancel but read after it
    // is held back too. Log lines are still written.
    const bool stopped_progress =
        std::holds_alternative<event::Progress>(*event) && cancel.is_set();
    if (auto line = format_progress_event(*event, json_lines); line && !stopped_progress)
      write_line(fd, *line);
    // Comes after the write, because the line's text is moved into the tail here.
    if (auto* log = std::get_if<event::Log>(&*event)) {
      outcome.log_tail.push(std::move(log->line));
    } else if (auto* batch = std::get_if<event::BatchOutput>(&*event)) {
      outcome.batch_folder = std::move(batch->folder);
    }
  }
  return outcome;
}

}  // namespace vlmr
