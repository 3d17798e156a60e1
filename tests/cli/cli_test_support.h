#pragma once

// Helpers of the command-line tests: a parsed command built directly.

#include <string>
#include <utility>

#include "cli/cli.h"

namespace vlmr::testing {

inline ParsedArgs args_of(std::string command, OptionMap options) {
  ParsedArgs args;
  args.command = std::move(command);
  args.options = std::move(options);
  return args;
}

}  // namespace vlmr::testing
