#pragma once

// The maintenance commands: repair-tools, check-update, prepare-update and
// the app-operation group (install-update, rollback-update, recover-update,
// update-status).

#include <nlohmann/json.hpp>
#include <string_view>

#include "cli/cli_parser.h"
#include "foundation/progress.h"
#include "foundation/result.h"

namespace vlmr {

bool is_maintenance_command(std::string_view command);

// Runs one parsed and checked maintenance command on the calling thread.
Result<nlohmann::json> run_maintenance_command(const ParsedArgs& args, const CancelFlag& cancel,
                                               const ProgressSender& progress);

}  // namespace vlmr
