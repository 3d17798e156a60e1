#pragma once

// The hand-over guide for automation agents: how to drive this
// installation's command line, with the running executable filled in.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/result.h"

namespace vlmr {

// The text in single quotes, each single quote inside written as '\''; one
// word for sh, bash and zsh.
std::string agent_shell_quote(std::string_view text);

// The guide for the running executable (or the absolute path in APPIMAGE),
// ending with the complete command reference. From the desktop program it
// names the command-line program beside it, which runs the commands. Never fails: an unreadable
// executable path gives a short text saying so.
std::string build_agent_guide();

namespace agent_guide_testing {
// The guide for a given executable path (or the failure to read it) and
// value of APPIMAGE.
std::string build_agent_guide_for(const Result<std::filesystem::path>& executable,
                                  std::optional<std::string_view> appimage);
}  // namespace agent_guide_testing

}  // namespace vlmr
