#pragma once
// The media-making commands of the command line ("convert", "grid",
// "scenes", "download"): options, inputs, dry-run plans, the plan builder
// and the staged run that publishes the results.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "cli/cli_parser.h"
#include "convert/pipeline.h"
#include "convert/pipeline_color.h"
#include "foundation/progress.h"
#include "foundation/result.h"

namespace vlmr {

// ---- options ----

// The output settings of a video, sequence or GIF run.
Result<EncodeSettings> build_output_options(const ParsedArgs& args,
                                            std::string_view default_container);
// Which option gives the number of the first output frame, read.
Result<std::uint32_t> resolve_start_frame(const OptionMap& options);
// The options of a "convert" as the dry-run plan shows them.
Result<nlohmann::json> build_conversion_options(const ParsedArgs& args);
nlohmann::json build_grid_options(const OptionMap& options);
// Configuration and colour spaces; `towards_scene_linear` picks the
// defaults of the direction.
ColorSettings resolve_color_settings(const OptionMap& options, bool towards_scene_linear);

// ---- inputs and plans ----

// The absolute inputs of "convert", "grid" and "scenes" ("download" has
// none); a dry run keeps names that are no files as they are.
Result<std::vector<std::filesystem::path>> resolve_cli_inputs(const ParsedArgs& args, bool dry_run);
// The record "--dry-run" answers with; nothing is created.
Result<nlohmann::json> build_dry_run_plan(const ParsedArgs& args,
                                          const std::vector<std::filesystem::path>& inputs);

// Runs one command's plan to its published result.
Result<nlohmann::json> build_cli_plan(const ParsedArgs& args,
                                      const std::vector<std::filesystem::path>& inputs,
                                      const CancelFlag& cancel, const ProgressSender& progress);

// One probe and one encode of a single video.
Result<std::filesystem::path> convert_single_video(
    const MediaTools& tools, const EncodeSettings& settings, double start,
    std::optional<double> end, const std::filesystem::path& input,
    const std::filesystem::path& output, const CancelFlag& cancel, const ProgressSender& progress);

// The executor's entry for the four commands: inputs, dry run or the run
// (staged for command-line runs), and the completed result record.
Result<nlohmann::json> run_media_command(const ParsedArgs& args, const CancelFlag& cancel,
                                         const ProgressSender& progress);

}  // namespace vlmr
