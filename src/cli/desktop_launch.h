#pragma once

#include <string_view>

namespace vlmr {

// The two programs of an installation sit in one folder: the command line
// (which also serves the HTTP API) and the desktop it starts.
inline constexpr std::string_view kCommandLineProgram = "vlmr-encoder";
inline constexpr std::string_view kDesktopProgram = "vlmr-encoder-desktop";

// The no-argument start, after the start-up check: the desktop program
// beside this executable takes over the process (same pid, same
// environment) without the command line ever loading the toolkit. Returns
// only on failure, after printing "Error: {}", with exit code 1.
int launch_desktop();

}  // namespace vlmr
