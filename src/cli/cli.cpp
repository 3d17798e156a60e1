/*
 * Runs a command given as an argument list, either as a whole process with a printed envelope and
 * exit code, or inside a caller's process with the JSON returned. Both ways parse, validate and
 * dispatch in that order. The process form also redacts texts and feeds progress through a channel
 * to a printer thread. A failed run builds its envelope from what that thread collected, the log
 * tail and the batch folder, so the thread is joined before its outcome is read.
 */
#include "cli/cli.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "batch/queue.h"
#include "cli/cli_executor.h"
#include "cli/cli_option_access.h"
#include "cli/cli_option_rules.h"
#include "cli/cli_output.h"
#include "cli/cli_paths.h"
#include "foundation/json_io.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "redaction/redaction.h"
#include "report/diagnostics.h"
#include "toolrun/stop_signals.h"

namespace vlmr {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

Result<Json> run_args_in_process(const std::vector<std::string>& args, bool conversion,
                                 const CancelFlag& cancel, const ProgressSender& progress,
                                 const KeptToolAnswers& kept = {}) {
  auto parsed = parse_cli_args(args);
  if (!parsed) return std::move(parsed).take_error();
  // Set before validation, because validation and dispatch both receive this same object.
  // Downloads keep the value the parser gave.
  if (conversion) parsed->command_line_run = false;
  parsed->kept = kept;
  if (auto valid = validate_cli_args(*parsed); !valid) return std::move(valid).take_error();
  return dispatch_cli_command(*parsed, cancel, progress);
}

// Commands whose result is a record built in memory: they send no events
// and never wait.
bool is_static_record_command(std::string_view command) {
  // A command listed here is run with an empty sender, no printer and no stop-signal watch. One
  // that reports progress or can block must stay off the list, or its events would go unprinted
  // and a stop signal would not set its cancel flag.
  return command == "help" || command == "version" || command == "capabilities" ||
         command == "presets";
}

// The exit code in the record has to match the 64 that run_cli returns beside it.
Json usage_error(std::string command, std::string text, std::string_view code) {
  return {{"ok", false},
          {"command", std::move(command)},
          {"error", std::move(text)},
          {"errorCode", code},
          {"exitCode", 64}};
}

// The text of an object's "error" member, redacted in place.
void redact_error_member(Json& value, const RunRedaction& redaction) {
  if (!value.is_object()) return;
  if (auto error = value.find("error"); error != value.end() && error->is_string())
    *error = redaction.text(error->get<std::string>());
}

Json failure_payload(const ParsedArgs& args, const RunRedaction& redaction, const Json& result,
                     const LogTail& tail) {
  // The options are taken from the redaction, not from `args`, so the record holds their redacted
  // form.
  Json options = redaction.options();
  // Both stay null without an input. With several, `input` is the first one made absolute and
  // `inputs` is the whole list; if no absolute path can be made, only `input` stays null.
  Json input = nullptr;
  Json inputs = nullptr;
  if (auto it = options.find("input"); it != options.end() && !it->empty()) {
    // Redacted before it is joined to the working folder, where an address
    // would no longer be recognised.
    if (auto absolute = absolute_path(it->front().get<std::string>()))
      input = lossy_path_text(*absolute);
    // Copied, not moved: `it` points into `options`, which goes into the record as a whole below.
    inputs = *it;
  }
  Json logs = Json::array();
  // The printer kept each line as it wrote it, redacted.
  for (const auto& line : tail.lines()) logs.push_back(line);
  Json error = result.value("error", Json(nullptr));
  if (error.is_string()) error = redaction.text(error.get<std::string>());
  // These members exist only when the run left a batch folder, and the report only when its file
  // could also be read; otherwise the record gets null.
  const Json* output_path = json_member(result, "outputPath");
  const Json* batch_report = json_member(result, "batchReport");
  return {{"type", fmt::format("{}-failure", args.command)},
          {"error", std::move(error)},
          {"input", std::move(input)},
          {"inputs", std::move(inputs)},
          {"options", std::move(options)},
          {"logs", std::move(logs)},
          {"logsTruncated", tail.truncated()},
          {"outputPath", output_path ? *output_path : Json(nullptr)},
          {"batchReport", batch_report ? *batch_report : Json(nullptr)}};
}

}  // namespace

void add_batch_summary(Json& result, const fs::path& folder) {
  const fs::path report_file = folder / kBatchReportFileName;
  // The paths are set first, so a report that cannot be read or parsed still leaves the caller the
  // folder to look in.
  result["outputPath"] = lossy_path_text(folder);
  result["batchReportFile"] = lossy_path_text(report_file);
  auto bytes = read_batch_report_file(report_file);
  if (!bytes) return;
  auto report = parse_batch_report(*bytes);
  if (!report) return;
  auto value = batch_report_to_value(*report);
  if (!value) return;
  // A job without an error counts as succeeded: 5 jobs with 2 errors give succeeded 3, failed 2
  // and partialSuccess true; 5 errors give partialSuccess false.
  const auto succeeded = static_cast<std::uint64_t>(
      std::count_if(report->jobs.begin(), report->jobs.end(),
                    [](const Outcome& job) { return !job.error.has_value(); }));
  result["partialSuccess"] = succeeded > 0;
  result["succeeded"] = succeeded;
  result["failed"] = static_cast<std::uint64_t>(report->jobs.size()) - succeeded;
  result["cancelled"] = report->cancelled;
  result["batchReport"] = std::move(*value);
}

Result<Json> run_cli_download_args(const std::vector<std::string>& args, const CancelFlag& cancel,
                                   const ProgressSender& progress) {
  return run_args_in_process(args, false, cancel, progress);
}

Result<Json> run_cli_conversion_args(const std::vector<std::string>& args, const CancelFlag& cancel,
                                     const ProgressSender& progress, const KeptToolAnswers& kept) {
  return run_args_in_process(args, true, cancel, progress, kept);
}

int run_cli(const std::vector<std::string>& args) {
  // Only consulted when the arguments do not parse.
  const bool json_arg = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    // Any text after the equals sign counts, so a malformed value still gets its usage error as
    // JSON.
    return a == "--json" || a == "--exit-json" || starts_with(a, "--json=") ||
           starts_with(a, "--exit-json=");
  });
  const bool jsonl_arg = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a == "--jsonl-progress" || a == "--jsonl-progress=true";
  });

  auto parsed = parse_cli_args(args);
  if (!parsed) {
    // There are no parsed arguments yet to build a RunRedaction from, so the general redaction is
    // used and the command is given as unknown.
    const Json result = usage_error("unknown", redact_secrets(parsed.error()), "VLMR_USAGE_ERROR");
    if (jsonl_arg && !json_arg) cli_error_record(result);
    print_cli_result(result, json_arg || jsonl_arg);
    return 64;
  }
  const bool json = has_option(parsed->options, "json");
  const bool json_lines = has_option(parsed->options, "jsonl-progress");
  const bool json_mode = json || json_lines;

  // Error texts may quote an argument or what a tool printed: the envelope
  // shows them as a report would store them.
  const RunRedaction redaction(*parsed);
  if (auto valid = validate_cli_args(*parsed); !valid) {
    const Json result =
        usage_error(parsed->command, redaction.text(valid.error()),
                    json && json_lines ? "VLMR_JSON_PROGRESS_CONFLICT" : "VLMR_USAGE_ERROR");
    if (json_lines && !json) cli_error_record(result);
    print_cli_result(result, json_mode);
    return 64;
  }

  const std::string command = parsed->command;
  // The signal watch and the printer capture this by value, so cancelling relies on copies sharing
  // one state.
  CancelFlag cancel;
  std::optional<StopSignalWatch> interrupt;
  // A placeholder, since a Result needs a value or an error; each path below replaces it,
  // including the one where the printer thread cannot start.
  Result<Json> outcome = fail("");
  PrinterOutcome printed;
  if (is_static_record_command(command)) {
    // Fixed records: nothing to report and nothing to cancel, so no thread
    // is started and start-up stays at the process's own cost.
    outcome = dispatch_cli_command(*parsed, cancel, ProgressSender{});
  } else {
    // Watched until the envelope is out: a stop signal that lands after the
    // run must not end the process before its result is printed.
    interrupt.emplace([cancel] { cancel.set(); });
    auto [sender, receiver] = progress_channel();
    // Has to come before the receiver moves into the thread, so that the printer gets its log
    // lines already redacted.
    redact_received_logs(receiver, redaction);
    std::thread printer;
    try {
      printer =
          std::thread([&printed, receiver = std::move(receiver), json_lines, cancel]() mutable {
            // A printer that fails leaves an empty tail and no batch folder.
            try {
              // An exception leaving a thread's function would end the process through
              // std::terminate, hence the inner catch; the outer one covers only starting the
              // thread. `printed` is written here without a lock and read after the join.
              printed = run_output_printer(std::move(receiver), json_lines, STDERR_FILENO, cancel);
            } catch (const std::exception&) {
              printed = PrinterOutcome{};
            }
          });
    } catch (const std::exception& e) {
      outcome = fail(fmt::format("진행 출력 스레드를 시작할 수 없습니다: {}", e.what()));
    }
    // Not joinable means the thread never started: the command is then not run at all and the
    // start error stands as the outcome.
    if (printer.joinable()) {
      outcome = dispatch_cli_command(*parsed, cancel, sender);
      // Gives up this side's sender before the join, so that the channel can close and the printer
      // can finish; in the other order the join could wait forever.
      sender = ProgressSender{};
      printer.join();
    }
  }

  // A returned value may still describe a failure through `ok`: false, so the exit code is derived
  // from the value and is not simply 0.
  if (outcome) {
    Json& value = *outcome;
    redact_error_member(value, redaction);
    if (json_lines && value.is_object()) {
      const Json* ok = json_member(value, "ok");
      // A missing or non-boolean `ok` is not taken as a failure here.
      if (ok && ok->is_boolean() && !ok->get<bool>()) cli_error_record(value);
    }
    print_cli_result(value, json_mode);
    return cli_exit_code(value);
  }

  Json result = {{"ok", false},
                 {"command", command},
                 {"error", redaction.text(outcome.error())},
                 {"errorCode", cli_failure_code(command)},
                 {"exitCode", 1}};
  // Comes before the bug bundle is written, because failure_payload copies the output path and the
  // batch report out of `result`.
  if (printed.batch_folder) add_batch_summary(result, *printed.batch_folder);
  // A job's error quotes what its tool printed.
  if (auto report = result.find("batchReport"); report != result.end() && report->is_object())
    if (auto jobs = report->find("jobs"); jobs != report->end() && jobs->is_array())
      for (Json& job : *jobs) redact_error_member(job, redaction);

  const OptionMap& options = parsed->options;
  // --bug-report asks for a bundle with any command, while --report-file alone does so for every
  // command but `report`.
  if (has_option(options, "bug-report") ||
      (command != "report" && option_given(options, "report-file"))) {
    const std::string* file = first_value(options, "report-file");
    const std::string target = file ? *file : std::string(kDefaultCliReportFile);
    auto written = write_cli_bug_bundle(
        target, parsed->raw_args, failure_payload(*parsed, redaction, result, printed.log_tail),
        redaction.kept_paths());
    if (written) {
      result["report"] = std::move(*written);
    } else {
      // A bundle that cannot be saved only adds these members; the run's own error and its exit
      // code stay as they were.
      result["reportError"] = written.error();
      result["warnings"] =
          Json::array({fmt::format("진단 보고서를 저장하지 못했습니다: {}", written.error())});
    }
  }
  if (json_lines) cli_error_record(result);
  print_cli_result(result, json_mode);
  return 1;
}

}  // namespace vlmr
