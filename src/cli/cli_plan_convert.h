#pragma once
// The plan of "convert": each conversion type as a single run or a batch.

#include <filesystem>
#include <optional>

#include "cli/cli_plan_context.h"
#include "convert/pipeline.h"
#include "foundation/progress.h"
#include "foundation/result.h"
#include "mediain/media_probe.h"

namespace vlmr {

// Runs the conversion the options name to its output; the batch folder for
// several inputs.
Result<std::filesystem::path> plan_convert(const PlanContext& context);

// One probe and one encode of a single video.
Result<std::filesystem::path> convert_single_video(
    const MediaTools& tools, const EncodeSettings& settings, double start,
    std::optional<double> end, const std::filesystem::path& input,
    const std::filesystem::path& output, const CancelFlag& cancel, const ProgressSender& progress);

}  // namespace vlmr
