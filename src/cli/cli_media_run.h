#pragma once
// The staged run of the media commands: a command-line run's plan writes
// into a staging folder and its results are published from there, never
// replacing anything.

#include <nlohmann/json.hpp>

#include "cli/cli_parser.h"
#include "foundation/progress.h"
#include "foundation/result.h"

namespace vlmr {

// The executor's entry for the four commands: inputs, dry run or the run
// (staged for command-line runs), and the completed result record.
Result<nlohmann::json> run_media_command(const ParsedArgs& args, const CancelFlag& cancel,
                                         const ProgressSender& progress);

}  // namespace vlmr
