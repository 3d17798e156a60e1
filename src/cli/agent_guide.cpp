/*
 * Fills a fixed Markdown template with the path of the running program, so that an agent can run
 * the commands as they are written. The public entry point reads the process's own link and the
 * APPIMAGE variable, then passes both to a builder that looks up neither itself and so can be
 * given any values. The chosen path ends up in three forms: shell-quoted in the command lines, as
 * a member of the JSON record and as the first item of the Python argument list.
 */
#include "cli/agent_guide.h"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "cli/cli_info.h"
#include "foundation/errors.h"
#include "foundation/json_io.h"
#include "foundation/paths.h"
#include "foundation/text.h"

namespace vlmr {

namespace fs = std::filesystem;

namespace {

// {0} invocation record, {1} shell, {2} fence language, {3} command prefix,
// {4} input, {5} AppImage note, {6} MP4 output, {7} GIF output, {8} second
// input, {9} grid output, {10} Python argument list, {11} command reference.
constexpr char kGuideTemplate[] = R"GUIDE(# VLMR Encoder — agent handoff

Use this installed local media CLI for the user's requested task. Ask for the input media and desired output if they were not supplied. The example media/output paths below are placeholders to replace; the executable path is from this running app.

## App and invocation
```json
{0}
```

Run commands in {1}. Keep each path quoted. An app launch without a command opens the GUI. Keep the installed Resources folder beside the executable. Local media jobs use the CLI directly.

## Discover first
```{2}
{3} version --json
{3} capabilities --json
{3} inspect --input {4} --json
```
Read the installed version's capabilities before choosing flags. `capabilities` lists supported commands and conversion types. `tools --json` executes media-tool health probes if a tool fails.
{5}
## Examples — replace the example media and output paths
```{2}
# Review a conversion plan; this does not create the requested output.
{3} convert --input {4} --type video-to-mp4 --output {6} --dry-run --json
# Create a new MP4.
{3} convert --input {4} --type video-to-mp4 --video-codec h264 --crf 18 --output {6} --json
# Save seconds 0 through 5 as a GIF; choose a valid range for the input.
{3} convert --input {4} --type clip-to-gif --start 0 --end 5 --gif-width 640 --gif-fps 12 --output {7} --json
# Make a two-column video grid; the output is a new folder of grid_001.mp4, grid_002.mp4, ...
{3} grid --input {4} {8} --cols 2 --rows 1 --cell-width 640 --cell-height 360 --output {9} --json
```

## Process and result handling
- Wait for the CLI process to finish. Capture stdout and stderr separately. On Windows the executable uses the GUI subsystem: use your process execution API with redirected output and an explicit wait if interactive PowerShell returns immediately or shows no output.
- When Python is available, this captures and waits on every platform without shell quoting:
```python
import json, subprocess
result = subprocess.run({10}, capture_output=True, text=True, encoding="utf-8", errors="replace")
payload = json.loads(result.stdout)
assert result.returncode == 0 and payload.get("ok") is True, (payload.get("error"), result.stderr)
```
- `--json`: stdout is one result object with `schemaVersion`, `ok`, `data`, `warnings`, and `error`; logs/progress go to stderr. Require exit status 0 AND `ok: true`. Failures expose `error.code` and `error.message`; exit 64 is a usage error and exit 1 is a runtime failure.
- For streamed progress, use `--jsonl-progress` on its own. stderr is JSON lines and stdout is the final JSON result. Do not combine it with `--json`.
- Check returned output paths and that the generated files exist. A successful `--dry-run` is only a plan, not a finished conversion. Batch failures may include `partialSuccess`, `failed` and a batch report; describe which files succeeded or failed.
- Preserve original media and existing outputs. Choose a fresh output name or folder. Work only on the user's requested media task. Explain errors before changing tools, updates or system configuration.

## Complete command reference
{11}
)GUIDE";

// Used in the record and in the short text for an unreadable executable; the template's heading
// spells the name out itself, so a rename has to touch both.
constexpr std::string_view kAppName = "VLMR Encoder";
constexpr std::string_view kVersion = "2.0.8";

// The program that runs the guide's commands: the desktop program ignores
// arguments and opens a window, so from there the guide names the command
// line beside it.
fs::path command_executable(const fs::path& running) {
  // Only the file name is compared, so a desktop program in /opt/app gives the command-line
  // program in /opt/app, and a path with another name comes back unchanged. The sibling's
  // existence is not checked here.
  if (running.filename() != kDesktopProgram) return running;
  return running.parent_path() / kCommandLineProgram;
}

}  // namespace

std::string agent_shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // A shell has no escape inside single quotes, so this closes the quoted part, adds an
      // escaped quote and opens a new part: it's becomes 'it'\''s'. Empty text gives '', which is
      // still one word.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

namespace agent_guide_testing {

std::string build_agent_guide_for(const Result<fs::path>& executable,
                                  std::optional<std::string_view> appimage) {
  // Checked before APPIMAGE is looked at, so a failed read gives the short text even when an
  // absolute image path is set.
  if (!executable)
    return fmt::format(
        "{} {} — executable path could not be read: {}. Locate the installed native executable "
        "before running commands.\n\n{}",
        kAppName, kVersion, executable.error(), cli_usage_text());
  // Only an absolute APPIMAGE names the image the user started.
  const bool from_appimage = appimage && !appimage->empty() && appimage->front() == '/';
  // An image path is used as it stands, without the swap to the command-line program. Linux paths
  // are plain bytes while JSON text is UTF-8, hence the conversion before the path enters the
  // record.
  const std::string path =
      from_appimage ? utf8_lossy(*appimage) : utf8_lossy(command_executable(*executable).native());
  const std::string prefix = agent_shell_quote(path);
  // A map keeps the record's members in byte order.
  const nlohmann::json record = {{"app", kAppName},           {"appImage", from_appimage},
                                 {"executable", path},        {"platform", "linux"},
                                 {"runtime", "brisa-native"}, {"shell", "sh/bash/zsh"},
                                 {"version", kVersion}};
  // Takes the unquoted path because subprocess.run gets a list and no shell reads it; a JSON array
  // of strings also reads as a Python list.
  const nlohmann::json python_args = {path, "capabilities", "--json"};
  // The note brings its own line breaks at both ends. When it is empty, its line in the template
  // is simply the blank line before the next heading.
  const std::string note =
      from_appimage ? fmt::format(
                          "\nIf the AppImage reports a FUSE error, prefix the command with "
                          "APPIMAGE_EXTRACT_AND_RUN=1:\nAPPIMAGE_EXTRACT_AND_RUN=1 {} capabilities "
                          "--json\n",
                          prefix)
                    : std::string();
  // The arguments follow the numbers {0} to {11} in the template, so inserting one shifts all
  // those after it. fmt does not parse inserted values again: braces in the record or in a path
  // need no doubling, while a literal brace in the template would.
  return fmt::format(
      kGuideTemplate, dump_json(record, 2), "sh/bash/zsh", "sh", prefix,
      agent_shell_quote("/absolute/input.mov"), note, agent_shell_quote("/absolute/output-new.mp4"),
      agent_shell_quote("/absolute/clip-new.gif"), agent_shell_quote("/absolute/second.mov"),
      agent_shell_quote("/absolute/grid-new"), dump_json(python_args), cli_usage_text());
}

}  // namespace agent_guide_testing

std::string build_agent_guide() {
  std::error_code error;
  // The overload with an error code reports a failed read through `error` instead of throwing, and
  // that becomes the failed Result below.
  fs::path executable = fs::read_symlink("/proc/self/exe", error);
  const char* appimage = std::getenv("APPIMAGE");
  // An unset variable becomes nullopt, since a string_view must not be built from a null pointer.
  // A variable that is set but empty arrives as an empty view, which the builder treats as no
  // image.
  return agent_guide_testing::build_agent_guide_for(
      error ? Result<fs::path>(fail(io_error_text(error)))
            : Result<fs::path>(std::move(executable)),
      appimage ? std::optional<std::string_view>(appimage) : std::nullopt);
}

}  // namespace vlmr
