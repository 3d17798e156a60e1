#pragma once

// The information commands: the usage text, the help, version,
// capabilities, presets and tools records, and the tools and report
// commands.

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "cli/cli_parser.h"
#include "foundation/progress.h"
#include "foundation/result.h"
#include "tools/tool_health.h"

namespace vlmr {

inline constexpr std::string_view kCliName = "VLMR Encoder";
inline constexpr std::string_view kCliVersion = "2.0.8";
inline constexpr std::string_view kCliRuntime = "brisa-native";
inline constexpr std::string_view kCliChannel = "native-stable";
inline constexpr std::string_view kCliBundleName = "VLMR Encoder.app";
inline constexpr std::string_view kCliBundleIdentifier = "com.vellamora.vlmr-encoder";

// The usage text of "help", ending with one line end.
std::string_view cli_usage_text();

nlohmann::json help_record();
nlohmann::json version_record();
nlohmann::json capabilities_record();
nlohmann::json presets_record();
// The tools record of probed rows; "ok" false with its own error code when a
// tool cannot be run.
nlohmann::json tools_record(const std::vector<Health>& rows);

// "tools": every media tool probed, or only "--tool" (at exactly
// "--tool-path" when given).
Result<nlohmann::json> run_tools_command(const ParsedArgs& args, const CancelFlag& cancel);
// "report": a new bug bundle at "--report-file", its addresses redacted.
Result<nlohmann::json> run_report_command(const ParsedArgs& args);

}  // namespace vlmr
