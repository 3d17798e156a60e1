#pragma once

// The hand-over to the desktop program: the no-argument start.

namespace vlmr {

// The no-argument start, after the start-up check: the desktop program
// beside this executable takes over the process (same pid, same
// environment) without the command line ever loading the toolkit. Returns
// only on failure, after printing "Error: {}", with exit code 1.
int launch_desktop();

}  // namespace vlmr
