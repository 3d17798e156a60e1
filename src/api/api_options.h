#pragma once

// Request options turned into the argument vector of a command-line run.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_state.h"
#include "foundation/progress.h"
#include "foundation/result.h"

namespace vlmr {

// true/false, a number's JSON text, a text verbatim; nothing else.
Result<std::string> api_option_text(const nlohmann::json& value);

// The vector of `command` ("convert" or "grid") over already checked input
// paths; refuses before anything runs. Creates only the output folder. The
// other files the command will read (every frame a conversion's image input
// is expanded into, for any conversion type; an OCIO configuration), each
// checked, are added to `read_files` when given.
Result<std::vector<std::string>> build_api_cli_args(
    const ApiState& state, std::string_view command, const std::vector<std::string>& file_paths,
    const nlohmann::json& options, std::vector<std::filesystem::path>* read_files = nullptr);

// Builds the vector, pins every file it reads and runs it in this process
// through the command line's parser, rules and dispatcher; the command's own
// result record. `options_read`, when given, is called once the vector is
// built and the files are pinned: `options` is not read after it.
Result<nlohmann::json> api_options_to_cli_args(const ApiState& state, std::string_view command,
                                               const std::vector<std::string>& file_paths,
                                               const nlohmann::json& options,
                                               const CancelFlag& cancel,
                                               const ProgressSender& progress,
                                               const std::function<void()>& options_read = {});

}  // namespace vlmr
