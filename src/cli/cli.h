#pragma once

// The runner: one whole command-line run on the process's standard streams
// (usage errors, the redacted envelope, a failed batch's summary and bug
// report), and the HTTP API's in-process runners.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/cli_parser.h"
#include "foundation/progress.h"
#include "foundation/result.h"

namespace vlmr {

// One whole command-line run: the result on standard output, progress and
// logs on standard error; returns the exit code (0, 1, 64 or the result's
// own).
int run_cli(const std::vector<std::string>& args);

// Adds "outputPath" and "batchReportFile" of a published batch folder to a
// failed run's result, and the counts and the whole report when the report
// can be read.
void add_batch_summary(nlohmann::json& result, const std::filesystem::path& folder);

// In-process runners for the HTTP API: parse, check and dispatch without
// printing, signal handling or a printer thread. The conversion runner
// clears `command_line_run` before the rules.
Result<nlohmann::json> run_cli_download_args(const std::vector<std::string>& args,
                                             const CancelFlag& cancel,
                                             const ProgressSender& progress);
Result<nlohmann::json> run_cli_conversion_args(const std::vector<std::string>& args,
                                               const CancelFlag& cancel,
                                               const ProgressSender& progress,
                                               const KeptToolAnswers& kept = {});

}  // namespace vlmr
