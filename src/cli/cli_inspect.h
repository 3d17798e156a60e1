#pragma once

// The inspect command: what the input path is (file, folder, one frame of a
// sequence), its media facts when a probe reads it, and the bundle's tools.

#include <nlohmann/json.hpp>

#include "cli/cli_parser.h"
#include "foundation/progress.h"
#include "foundation/result.h"

namespace vlmr {

Result<nlohmann::json> inspect_input(const OptionMap& options, const CancelFlag& cancel);

}  // namespace vlmr
