#pragma once
// The plans of "grid", "scenes" and "download".

#include <filesystem>
#include <string_view>

#include "cli/cli_plan_context.h"
#include "foundation/result.h"

namespace vlmr {

// The base name of downloaded references and their published GIFs.
inline constexpr std::string_view kReferenceName = "Reference";

// Each runs its command to its output.
Result<std::filesystem::path> plan_grid(const PlanContext& context);
Result<std::filesystem::path> plan_scenes(const PlanContext& context);
Result<std::filesystem::path> plan_download(const PlanContext& context);

}  // namespace vlmr
