#pragma once
// The inputs of the media commands, and the plan "--dry-run" answers with.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli/cli_parser.h"
#include "foundation/result.h"

namespace vlmr {

// The absolute inputs of "convert", "grid" and "scenes" ("download" has
// none); a dry run keeps names that are no files as they are.
Result<std::vector<std::filesystem::path>> resolve_cli_inputs(const ParsedArgs& args, bool dry_run);
// The record "--dry-run" answers with; nothing is created.
Result<nlohmann::json> build_dry_run_plan(const ParsedArgs& args,
                                          const std::vector<std::filesystem::path>& inputs);

}  // namespace vlmr
