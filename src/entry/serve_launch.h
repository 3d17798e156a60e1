#pragma once

// The hand-over to the HTTP API server: "serve"'s arguments, its help and
// its errors as the process entry prints them.

#include <string>
#include <vector>

namespace vlmr {

// "serve": parses, builds the state and runs the server; the exit code.
int run_serve_command(const std::vector<std::string>& args);

}  // namespace vlmr
