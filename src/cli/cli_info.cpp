/*
 * Builds the JSON records of the commands that inform rather than convert, and runs the two that
 * do more: probing the media tools and writing a bug report. The plain records are put together
 * from constants, lists and lookups and return no error, while the tools and report commands can
 * fail with an error result. A report depends on its order: the run's own paths are collected,
 * path values are redacted, then made absolute, and only then is the bundle written.
 */
#include "cli/cli_info.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "cli/cli_option_access.h"
#include "cli/cli_paths.h"
#include "foundation/paths.h"
#include "mediain/image_kind.h"
#include "redaction/redaction.h"
#include "report/diagnostics.h"

namespace vlmr {

using Json = nlohmann::json;

// The raw string keeps quotes and line breaks as typed, and its last line end belongs to the text.
// The literal lives as long as the process, so the returned view does not dangle.
std::string_view cli_usage_text() {
  static constexpr std::string_view kUsage = R"USAGE(VLMR Encoder

Commands: help, version, capabilities, presets, inspect, convert, grid, download, scenes, report, tools, repair-tools, check-update, prepare-update, install-update, rollback-update, update-status, recover-update
HTTP mode: serve --help
Original --convert / --grid / --download forms are also accepted.

--input <path> [path...]   Input media (paths with spaces must be quoted)
--type <conversion>       video-to-mp4 | seq-to-mp4 | video-to-seq | clip-to-gif | aces-to-png | mov-to-aces | exr-extract
--output <path>           Exact new output file or folder
--out-dir <directory>     Parent output directory
--start <time> --end <time>  Seconds or HH:MM:SS.mmm
--format <mp4|mov|gif> --video-codec <h264|h265> --crf <0..51>
--output-format <png|jpg|exr|gif> --framerate <fps> (alias: --fps) --start-frame <number>
--jpg-quality <1..100> (alias: --jpeg) --gif-width <pixels|original>
--gif-fps <fps> --gif-quality <balanced|small|smooth> --gif-loop <true|false>
--workers <1..16> --retries <0..3>
--ocio <config> --in-space <name> --out-space <name> --plane <name> --extract-all
--iconvert <path>        Legacy plan compatibility; original v1.1.11 uses OCIO/OIIO
--cols <n> --rows <n> --cell-width <pixels> --cell-height <pixels>
--burn-in --timecode --frame-num --background <black|white|#RRGGBB>
--url <public video URL> --quality <best|bestvideo|bestaudio|1080|720|480|360>
--threshold <0.01..0.99> --min-scene-length <seconds>
--json                  One JSON result on stdout; progress/logs on stderr
--jsonl-progress        JSON log records on stderr; incompatible with --json
--dry-run               Inspect a plan without creating output
tools (alias: --check-tools) Execute version/help probes for all six media tools
--tool <name> [--tool-path <path>] Check one tool or an exact executable without fallback
repair-tools [--tool <name|all>] [--binary-base-url <HTTPS URL>] [--rollback-tools]
check-update [--update-manifest-url <HTTPS URL>] Read-only release check
prepare-update [--update-manifest-url <HTTPS URL>] Download and verify native Mac update
install-update --prepared-receipt <path> [--app-path <VLMR Encoder.app>] [--restart-update]
rollback-update | update-status | recover-update [--app-path <VLMR Encoder.app>]
--report-file <new.json> Write a local diagnostic report (also on command failure)
--issue <text> --cmd <text> --logs <text> --steps <text> --note <text> (a text starting with "--": --logs=<text>)
--bug-report            On failure, save --report-file or ./zelta-cli-report.json
)USAGE";
  return kUsage;
}

Json help_record() {
  return {{"ok", true}, {"command", "help"}, {"help", std::string(cli_usage_text())}};
}

Json version_record() {
  return {{"ok", true},
          {"command", "version"},
          {"name", kCliName},
          {"version", kCliVersion},
          {"runtime", kCliRuntime},
          {"channel", kCliChannel},
          {"bundleName", kCliBundleName},
          {"bundleIdentifier", kCliBundleIdentifier},
          {"updateManifestUrl", default_update_manifest_url()},
          {"binaryBaseUrl", default_binary_base_url()}};
}

namespace {

// The input formats by extension: the video containers, then every picture
// format the image roads take.
Json input_formats() {
  // A list of plain texts becomes a JSON array, which is what lets the loop below append to it.
  Json formats = {"mp4", "mov", "m4v", "webm", "mkv", "avi"};
  // Spans give both lists one type whatever their lengths, so one loop can walk them in turn.
  // Nothing removes duplicates, so an extension must not stand in both lists if it is to appear
  // once.
  for (const auto list : {std::span<const std::string_view>(kFrameImageExtensions),
                          std::span<const std::string_view>(kStillOnlyImageExtensions)})
    for (std::string_view extension : list) formats.push_back(extension);
  return formats;
}

}  // namespace

// The command, flag and conversion type lists are written out by hand and are not derived from the
// dispatcher or the usage text. A new command or type has to be added in each of these places.
// Platform and architecture are fixed texts too, not probed at run time.
Json capabilities_record() {
  return {
      {"ok", true},
      {"command", "capabilities"},
      {"native", true},
      {"runtime", kCliRuntime},
      {"version", kCliVersion},
      {"name", kCliName},
      {"channel", kCliChannel},
      {"platform", "linux"},
      {"arch", "x64"},
      {"commands",
       {"version", "capabilities", "presets", "inspect", "convert", "grid", "download", "scenes",
        "report", "tools", "repair-tools", "check-update", "prepare-update", "install-update",
        "rollback-update", "recover-update", "update-status"}},
      {"legacyFlags",
       {"--version", "--presets", "--inspect", "--convert", "--grid", "--download", "--report"}},
      {"bundledTools", resolve_tool_paths()},
      {"presets", list_cli_presets(false)},
      {"supportedFormats",
       {{"inputs", input_formats()},
        {"outputs", {"mp4", "mov", "gif", "png", "jpg", "jpeg", "exr"}},
        {"sequence", kFrameImageExtensions}}},
      {"conversionTypes",
       {"video-to-mp4", "seq-to-mp4", "video-to-seq", "clip-to-gif", "aces-to-png", "mov-to-aces",
        "exr-extract"}},
      {"grid", true},
      {"download", true},
      {"scenes", true},
      {"appUpdateStartupAck", true},
      {"appUpdateAtomicSwap", false},
      {"httpApi", true},
      {"httpApiParity", "partial"},
      {"parity", "in-progress"}};
}

Json presets_record() {
  return {{"ok", true},
          {"command", "presets"},
          {"action", "list"},
          {"presets", list_cli_presets(true)}};
}

// One unavailable tool makes the whole record unhealthy, but every row is still listed. No rows at
// all count as healthy, since all_of is true for an empty range. The "error" and "errorCode" keys
// are present either way, null when healthy, and "exitCode" is the value that cli_exit_code picks
// up.
Json tools_record(const std::vector<Health>& rows) {
  const bool healthy =
      std::all_of(rows.begin(), rows.end(), [](const Health& h) { return h.available; });
  // Starting from an explicit array keeps "tools" an array even without rows; a default value
  // would be null.
  Json tools = Json::array();
  for (const auto& row : rows) tools.push_back(health_to_value(row));
  return {{"ok", healthy},
          {"command", "tools"},
          {"healthy", healthy},
          {"tools", std::move(tools)},
          {"error", healthy ? Json(nullptr) : Json("실행할 수 없는 미디어 도구가 있습니다.")},
          {"errorCode", healthy ? Json(nullptr) : Json("VLMR_TOOL_UNAVAILABLE")},
          {"exitCode", healthy ? 0 : 1}};
}

namespace {

// Where the report says results would go: beside the exact output, else the
// output folder the command would use; nothing to say without any path.
Result<std::string> report_destination(const ParsedArgs& args) {
  // The exact output is asked first because it wins over the output folder, as the input's default
  // folder is only the last resort.
  if (const std::string* output = first_value(args.options, "output")) {
    auto parent = absolute_parent(*output);
    if (!parent) return std::move(parent).take_error();
    // There are two levels to unwrap: the result may be an error, and a good result may still hold
    // no parent, which gives an empty text.
    return *parent ? lossy_path_text(**parent) : std::string();
  }
  if (option_given(args.options, "out-dir")) return option_absolute_path(args.options, "out-dir");
  // Without an input there is nothing to derive a folder from, so the destination stays empty and
  // the report can still be written.
  if (!option_given(args.options, "input")) return std::string();
  auto folder = default_output_folder(args);
  if (!folder) return std::move(folder).take_error();
  return lossy_path_text(*folder);
}

std::string option_text(const OptionMap& options, std::string_view name,
                        const std::vector<std::string>& kept_paths) {
  // An absent option gives an empty text, so the report has the same keys whatever was passed.
  const std::string* value = first_value(options, name);
  return value ? redact_secrets(*value, kept_paths) : std::string();
}

}  // namespace

Result<Json> run_tools_command(const ParsedArgs& args, const CancelFlag& cancel) {
  std::vector<Health> rows;
  // "--tool-path" is read only together with "--tool"; without a tool name every entry of
  // kMediaToolNames is probed. A single probe still becomes a list of one row, so both ways end in
  // the same record.
  if (const std::string* tool = first_value(args.options, "tool")) {
    const std::string* path = first_value(args.options, "tool-path");
    auto health = path ? probe_tool_at_path(*tool, *path, cancel) : probe_tool(*tool, cancel);
    // A failed probe call ends the command with an error. A tool that is merely unavailable
    // arrives as a row instead and shows up in the record's "ok".
    if (!health) return std::move(health).take_error();
    rows.push_back(std::move(*health));
  } else {
    auto all = tool_health_rows(kMediaToolNames, cancel);
    if (!all) return std::move(all).take_error();
    rows = std::move(*all);
  }
  return tools_record(rows);
}

Result<Json> run_report_command(const ParsedArgs& args) {
  const std::string* report_file = first_value(args.options, "report-file");
  if (!report_file) return fail("--report-file이 필요합니다.");
  // The absolute form is for the report's own text; the writer below is handed the path as it was
  // given.
  auto report_path = absolute_path(*report_file);
  if (!report_path) return std::move(report_path).take_error();
  // Path values are redacted before they are joined to the working folder,
  // where an address would no longer be recognised; the run's own paths
  // stay whole.
  const std::vector<std::string> kept = own_path_texts(args.options);
  // Only the copy is changed. The free texts and the raw arguments are still taken from `args`,
  // with `kept` passed along for their redaction.
  ParsedArgs redacted = args;
  for (const char* name : {"input", "output", "out-dir"}) {
    // The lookup uses find because operator[] would add an empty entry for an absent option, and
    // report_destination goes by which options are given.
    if (auto it = redacted.options.find(name); it != redacted.options.end())
      for (auto& value : it->second) value = redact_secrets(value, kept);
  }
  auto input = option_absolute_path(redacted.options, "input");
  if (!input) return std::move(input).take_error();
  auto output = option_absolute_path(redacted.options, "output");
  if (!output) return std::move(output).take_error();
  // This reads the redacted copy as well, so the folder is derived from the same values that the
  // report shows as input and output.
  auto destination = report_destination(redacted);
  if (!destination) return std::move(destination).take_error();

  const Json payload = {{"ok", true},
                        {"kind", "bug-bundle"},
                        {"issue", option_text(args.options, "issue", kept)},
                        {"reproductionCommand", option_text(args.options, "cmd", kept)},
                        {"reportFile", lossy_path_text(*report_path)},
                        {"attachments",
                         {{"logs", option_text(args.options, "logs", kept)},
                          {"input", std::move(*input)},
                          {"output", std::move(*output)},
                          {"destination", std::move(*destination)}}},
                        {"reproSteps", option_text(args.options, "steps", kept)},
                        {"note", option_text(args.options, "note", kept)}};
  auto written = write_cli_bug_bundle(*report_file, args.raw_args, payload, kept);
  if (!written) return std::move(written).take_error();
  Json record = std::move(*written);
  // Set after the writer returns, so these two keys replace any of the same name in its record.
  record["ok"] = true;
  record["command"] = "report";
  return record;
}

}  // namespace vlmr
