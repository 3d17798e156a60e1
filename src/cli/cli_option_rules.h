#pragma once

// The option rules: which options a command takes and needs, and the values
// that cannot be text, checked before anything runs.

#include "cli/cli_parser.h"
#include "foundation/result.h"

namespace vlmr {

// Nothing when the command line may run, else the first failing rule's text.
Status validate_cli_args(const ParsedArgs& args);

}  // namespace vlmr
