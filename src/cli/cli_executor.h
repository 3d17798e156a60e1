#pragma once

// The executor: one parsed and checked command run to its result, the error
// code of a command that failed and the exit code of a result.

#include <nlohmann/json.hpp>
#include <string_view>

#include "cli/cli_parser.h"
#include "foundation/progress.h"
#include "foundation/result.h"

namespace vlmr {

// Runs one parsed and checked command on the calling thread.
Result<nlohmann::json> dispatch_cli_command(const ParsedArgs& args, const CancelFlag& cancel,
                                            const ProgressSender& progress);

// The error code of a command that failed with an error text.
std::string_view cli_failure_code(std::string_view command);

// The process exit code of a result value.
int cli_exit_code(const nlohmann::json& result);

}  // namespace vlmr
