#pragma once

// What the command line writes: the result envelope on standard output, the
// progress and log lines of the printer thread and the JSON-lines error
// record on standard error.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli_parser.h"
#include "convert/output_names.h"
#include "foundation/progress.h"
#include "redaction/redaction.h"
#include "report/diagnostics.h"

namespace vlmr {

// A run's texts as the envelope, the bug bundle and the log stream show
// them: no secret left (`redact_secrets`), the run's own paths whole.
// Option values are redacted as arguments, and each raw value that changed
// is replaced by its redacted form wherever a text quotes it (a path built
// from an address, say, where the address is no longer recognised).
class RunRedaction {
 public:
  RunRedaction();
  explicit RunRedaction(const ParsedArgs& args);

  // The options, each value redacted.
  const nlohmann::json& options() const { return options_; }
  const std::vector<std::string>& kept_paths() const { return kept_paths_; }
  // A text of the run (its error quotes the run's last log lines: those as
  // the log had them).
  std::string text(std::string text) const;
  // The run's log, redacted line by line.
  const std::shared_ptr<RedactedLogTail>& log() const { return log_; }

 private:
  nlohmann::json options_ = nlohmann::json::object();
  std::vector<std::string> kept_paths_;
  std::vector<std::pair<std::string, std::string>> changed_;
  std::shared_ptr<RedactedLogTail> log_;
};

// The uniform frame around a raw result: every raw key, plus "data" (on
// success), "error" (null or {code, message, recoverable}), "schemaVersion"
// and the merged "warnings". Pure; never fails.
nlohmann::json build_result_envelope(const nlohmann::json& raw);

// The text print_cli_result writes: the compact envelope and a line end in
// JSON mode; otherwise a "help" text as it is, or the pretty result and a
// line end.
std::string format_cli_result(const nlohmann::json& result, bool json_mode);
void print_cli_result(const nlohmann::json& result, bool json_mode);

// The JSON-lines error record of a result, as one line with its line end.
std::string cli_error_record_line(const nlohmann::json& result);
void cli_error_record(const nlohmann::json& result);

// The line (with its line end) that the printer writes for one event;
// nothing for events it does not print.
std::optional<std::string> format_progress_event(const ProgressEvent& event, bool json_lines);

struct PrinterOutcome {
  LogTail log_tail;
  std::optional<std::filesystem::path> batch_folder;  // of the last BatchOutput
};

// A tool's lines reach logs and terminals without its secrets, also those
// a line leaves to the next: every log line `receiver` gets, or drops for
// falling behind, passes through `redaction` with one carry from line to
// line. Called before anything is sent, so that no line escapes it;
// `redaction` outlives the receiver.
void redact_received_logs(ProgressReceiver& receiver, const RunRedaction& redaction);

// Body of the printer thread: writes every event as its line to `fd`, one
// write per line, until the channel is closed and drained; a log line is
// written and kept in the tail as the receiver's filter
// (`redact_received_logs`) leaves it. Once `cancel` is set, progress events
// are no longer written: a stopping run's progress never rises.
PrinterOutcome run_output_printer(ProgressReceiver receiver, bool json_lines,
                                  int fd = STDERR_FILENO, CancelFlag cancel = {});

}  // namespace vlmr
