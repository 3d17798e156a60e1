#pragma once
// The plan builder of the media commands ("convert", "grid", "scenes",
// "download"): tools resolved once beside the first probes, then the
// command's plan run to its result.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "batch/queue.h"
#include "cli/cli_parser.h"
#include "foundation/progress.h"
#include "foundation/result.h"

namespace vlmr {

// What a plan made: the command's record, and how a batch it published
// ended.
struct PlanRun {
  nlohmann::json record;
  std::optional<BatchCompletion> batch;
};

// Resolves the tools and runs the command's plan; a batch that ended
// partly is no failure here.
Result<PlanRun> run_cli_plan(const ParsedArgs& args,
                             const std::vector<std::filesystem::path>& inputs,
                             const CancelFlag& cancel, const ProgressSender& progress);

// Reads and checks every option the plan would read, creating, probing and
// running nothing.
Status check_cli_plan(const ParsedArgs& args, const std::vector<std::filesystem::path>& inputs);

// Runs one command's plan to its published result.
Result<nlohmann::json> build_cli_plan(const ParsedArgs& args,
                                      const std::vector<std::filesystem::path>& inputs,
                                      const CancelFlag& cancel, const ProgressSender& progress);

}  // namespace vlmr
