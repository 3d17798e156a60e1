#pragma once
// The encode, conversion, grid and colour settings of the media commands,
// read from their command-line options.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "cli/cli_parser.h"
#include "convert/pipeline.h"
#include "convert/pipeline_color.h"
#include "foundation/result.h"

namespace vlmr {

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

}  // namespace vlmr
