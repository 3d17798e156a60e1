#pragma once

// The process entry's two update steps: the update helper mode and the
// start-up check before the desktop application opens.

#include <optional>
#include <string>

namespace vlmr {

// The process entry's update helper mode: the helper's record as one compact
// line on standard output (exit 0 only for "installed" or "restored"), or
// its error on standard error (exit 1).
int run_update_helper_mode(const std::string& plan_path);

// The start-up check before the desktop application opens: its error on
// standard error and exit code 1, or nothing.
std::optional<int> refuse_busy_startup();

}  // namespace vlmr
