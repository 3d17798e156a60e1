#pragma once

// The maintenance commands: repair-tools, check-update, prepare-update and
// the app-operation group (install-update, rollback-update, recover-update,
// update-status).

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_parser.h"
#include "foundation/progress.h"
#include "foundation/result.h"

namespace vlmr {

bool is_maintenance_command(std::string_view command);

// Runs one parsed and checked maintenance command on the calling thread.
Result<nlohmann::json> run_maintenance_command(const ParsedArgs& args, const CancelFlag& cancel,
                                               const ProgressSender& progress);

// The process entry's update helper mode: the helper's record as one compact
// line on standard output (exit 0 only for "installed" or "restored"), or
// its error on standard error (exit 1).
int run_update_helper_mode(const std::string& plan_path);

// The start-up check before the desktop application opens: its error on
// standard error and exit code 1, or nothing.
std::optional<int> refuse_busy_startup();

}  // namespace vlmr
