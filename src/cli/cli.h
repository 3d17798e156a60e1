#pragma once

// The command line: argument parser and option accessors, option rules, the
// command executor with its information commands, and the runner that ties
// them to the process's standard streams.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "convert/codec.h"
#include "foundation/progress.h"
#include "foundation/result.h"
#include "foundation/text.h"
#include "tools/tool_health.h"
#include "tools/tool_resolve.h"

namespace vlmr {

inline constexpr std::string_view kCliName = "VLMR Encoder";
inline constexpr std::string_view kCliVersion = "2.0.8";
inline constexpr std::string_view kCliRuntime = "brisa-native";
inline constexpr std::string_view kCliChannel = "native-stable";
inline constexpr std::string_view kCliBundleName = "VLMR Encoder.app";
inline constexpr std::string_view kCliBundleIdentifier = "com.vellamora.vlmr-encoder";

// Option name (canonical, without "--") -> its values in command-line order.
// std::map keeps the names in byte order; every stored list is non-empty.
using OptionMap = std::map<std::string, std::vector<std::string>>;

// What a long-running process (the HTTP server) keeps between commands:
// the resolved ffmpeg pair and the probes of unchanged inputs. Empty for a
// command-line run, which keeps nothing.
struct KeptToolAnswers {
  std::shared_ptr<FfmpegPairMemo> tools;
  std::shared_ptr<MediaProbeMemo> probes;
};

struct ParsedArgs {
  std::string command = "help";
  std::vector<std::string> raw_args;  // every argument as typed, command word included
  OptionMap options;
  // Cleared by the HTTP API's in-process conversion runner.
  bool command_line_run = true;
  // Set by the HTTP API's in-process conversion runner.
  KeptToolAnswers kept;
};

// The usage text of "help", ending with one line end.
std::string_view cli_usage_text();

// ---- parser and accessors ----

// A first argument that is neither a command name nor an option.
inline constexpr std::string_view kUnsupportedCommandText = "지원하지 않는 명령입니다.";

Result<ParsedArgs> parse_cli_args(const std::vector<std::string>& args);

// A word a flag takes as its value when it follows it: 0, 1, no, on, off,
// yes, true, false in any letter case.
bool is_flag_word(std::string_view text);

// Flag truth: a first value that, in ASCII lower case, is none of "0", "no",
// "off", "false" (an empty value is on).
bool has_option(const OptionMap& options, std::string_view name);
std::optional<std::string> option_value(const OptionMap& options, std::string_view name);
// The option holds at least one value.
bool option_given(const OptionMap& options, std::string_view name);
std::string option_value_or(const ParsedArgs& args, std::string_view name,
                            std::string_view fallback);

// Typed reads of the first value; the default when absent, else
// "--{} 값이 올바르지 않습니다." for a value that does not fit.
Result<double> option_f64(const OptionMap& options, std::string_view name, double fallback);
Result<std::uint8_t> option_u8(const OptionMap& options, std::string_view name,
                               std::uint8_t fallback);
Result<std::uint32_t> option_u32(const OptionMap& options, std::string_view name,
                                 std::uint32_t fallback);
Result<std::uint64_t> option_usize(const OptionMap& options, std::string_view name,
                                   std::uint64_t fallback);

// An optional "+" then ASCII digits only (DecimalError of foundation/text.h).
std::variant<std::uint32_t, DecimalError> parse_decimal_u32(std::string_view text);

// "--output-format" as an image format ("png" when absent).
Result<ImageFormat> image_format_option(const OptionMap& options);
// "--resolution", else "--res".
std::optional<std::string> resolution_option(const OptionMap& options);
// Seconds or [[H:]M:]S with fractions; fields are not limited to 0..59.
Result<double> parse_time_seconds(std::string_view text);

// ---- option rules ----

// Nothing when the command line may run, else the first failing rule's text.
Status validate_cli_args(const ParsedArgs& args);

// ---- paths and listings ----

// The first value of `name` made absolute, as (lossy UTF-8) text; empty when
// the option is absent.
Result<std::string> option_absolute_path(const OptionMap& options, std::string_view name);
// The parent of the absolute form of `path`; nothing when that form ends in
// no normal name ("/" or "..").
Result<std::optional<std::filesystem::path>> absolute_parent(const std::filesystem::path& path);

// Where a command puts its result when the user names no folder.
Result<std::filesystem::path> default_output_folder(const ParsedArgs& args);
// The exact output of a single named result: "--output" as given (its parent
// created), else "{slug}_{nanoseconds}[.{extension}]" in "--out-dir" or the
// default output folder (not created).
Result<std::filesystem::path> plan_output_path(const ParsedArgs& args, std::string_view name,
                                               std::optional<std::string_view> extension);

// The tool files of the application bundle, by tool name: {"available",
// "bundled", "path"}. Looks at files only; runs nothing.
nlohmann::json resolve_tool_paths();
// The built-in presets by name; detailed: {"name", "conversionType",
// "options"}, else the options object itself.
nlohmann::json list_cli_presets(bool detailed);
std::string default_binary_base_url();
std::string default_update_manifest_url();

// ---- executor and information commands ----

nlohmann::json help_record();
nlohmann::json version_record();
nlohmann::json capabilities_record();
nlohmann::json presets_record();
// The tools record of probed rows; "ok" false with its own error code when a
// tool cannot be run.
nlohmann::json tools_record(const std::vector<Health>& rows);
Result<nlohmann::json> inspect_input(const OptionMap& options, const CancelFlag& cancel);

// Runs one parsed and checked command on the calling thread.
Result<nlohmann::json> dispatch_cli_command(const ParsedArgs& args, const CancelFlag& cancel,
                                            const ProgressSender& progress);

// ---- runners ----

// One whole command-line run: the result on standard output, progress and
// logs on standard error; returns the exit code (0, 1, 64 or the result's
// own).
int run_cli(const std::vector<std::string>& args);

// The error code of a command that failed with an error text.
std::string_view cli_failure_code(std::string_view command);

// Adds "outputPath" and "batchReportFile" of a published batch folder to a
// failed run's result, and the counts and the whole report when the report
// can be read.
void add_batch_summary(nlohmann::json& result, const std::filesystem::path& folder);

// The process exit code of a result value.
int cli_exit_code(const nlohmann::json& result);

// In-process runners for the HTTP API: parse, check and dispatch without
// printing, signal handling or a printer thread. The conversion runner
// clears `command_line_run` before the rules.
Result<nlohmann::json> run_cli_download_args(const std::vector<std::string>& args,
                                             const CancelFlag& cancel,
                                             const ProgressSender& progress);
Result<nlohmann::json> run_cli_conversion_args(const std::vector<std::string>& args,
                                               const CancelFlag& cancel,
                                               const ProgressSender& progress,
                                               const KeptToolAnswers& kept = {});

}  // namespace vlmr
