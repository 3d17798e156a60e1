/*
 * Checks the text handed to a coding agent so that it can run the installed command line. Most
 * tests pass an executable path and an optional AppImage path to build_agent_guide_for and look at
 * the returned text, so the result does not depend on where the test program lives. One full guide
 * is compared byte for byte, and the others check what changes with the path: shell quoting, the
 * AppImage form, the desktop program's name and the fallback for an unreadable path. The path
 * appears in shell commands, in a JSON record and in a Python list, and the escaping differs
 * between shell and JSON.
 */
#include "cli/agent_guide.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/cli_info.h"
#include "test_support.h"
#include "toolrun/process.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using agent_guide_testing::build_agent_guide_for;
using ::testing::HasSubstr;

// The whole guide for /opt/vlmr/vlmr-encoder, written out by hand: 46 lines
// before the command reference.
constexpr std::string_view kGuideBeforeReference = R"GUIDE(# VLMR Encoder — agent handoff

Use this installed local media CLI for the user's requested task. Ask for the input media and desired output if they were not supplied. The example media/output paths below are placeholders to replace; the executable path is from this running app.

## App and invocation
```json
{
  "app": "VLMR Encoder",
  "appImage": false,
  "executable": "/opt/vlmr/vlmr-encoder",
  "platform": "linux",
  "runtime": "brisa-native",
  "shell": "sh/bash/zsh",
  "version": "2.0.8"
}
```

Run commands in sh/bash/zsh. Keep each path quoted. An app launch without a command opens the GUI. Keep the installed Resources folder beside the executable. Local media jobs use the CLI directly.

## Discover first
```sh
'/opt/vlmr/vlmr-encoder' version --json
'/opt/vlmr/vlmr-encoder' capabilities --json
'/opt/vlmr/vlmr-encoder' inspect --input '/absolute/input.mov' --json
```
Read the installed version's capabilities before choosing flags. `capabilities` lists supported commands and conversion types. `tools --json` executes media-tool health probes if a tool fails.

## Examples — replace the example media and output paths
```sh
# Review a conversion plan; this does not create the requested output.
'/opt/vlmr/vlmr-encoder' convert --input '/absolute/input.mov' --type video-to-mp4 --output '/absolute/output-new.mp4' --dry-run --json
# Create a new MP4.
'/opt/vlmr/vlmr-encoder' convert --input '/absolute/input.mov' --type video-to-mp4 --video-codec h264 --crf 18 --output '/absolute/output-new.mp4' --json
# Save seconds 0 through 5 as a GIF; choose a valid range for the input.
'/opt/vlmr/vlmr-encoder' convert --input '/absolute/input.mov' --type clip-to-gif --start 0 --end 5 --gif-width 640 --gif-fps 12 --output '/absolute/clip-new.gif' --json
# Make a two-column video grid; the output is a new folder of grid_001.mp4, grid_002.mp4, ...
'/opt/vlmr/vlmr-encoder' grid --input '/absolute/input.mov' '/absolute/second.mov' --cols 2 --rows 1 --cell-width 640 --cell-height 360 --output '/absolute/grid-new' --json
```

## Process and result handling
- Wait for the CLI process to finish. Capture stdout and stderr separately. On Windows the executable uses the GUI subsystem: use your process execution API with redirected output and an explicit wait if interactive PowerShell returns immediately or shows no output.
- When Python is available, this captures and waits on every platform without shell quoting:
```python
import json, subprocess
result = subprocess.run(["/opt/vlmr/vlmr-encoder","capabilities","--json"], capture_output=True, text=True, encoding="utf-8", errors="replace")
payload = json.loads(result.stdout)
assert result.returncode == 0 and payload.get("ok") is True, (payload.get("error"), result.stderr)
```
- `--json`: stdout is one result object with `schemaVersion`, `ok`, `data`, `warnings`, and `error`; logs/progress go to stderr. Require exit status 0 AND `ok: true`. Failures expose `error.code` and `error.message`; exit 64 is a usage error and exit 1 is a runtime failure.
- For streamed progress, use `--jsonl-progress` on its own. stderr is JSON lines and stdout is the final JSON result. Do not combine it with `--json`.
- Check returned output paths and that the generated files exist. A successful `--dry-run` is only a plan, not a finished conversion. Batch failures may include `partialSuccess`, `failed` and a batch report; describe which files succeeded or failed.
- Preserve original media and existing outputs. Choose a fresh output name or folder. Work only on the user's requested media task. Explain errors before changing tools, updates or system configuration.

## Complete command reference
)GUIDE";

// The text of the JSON block of a guide.
std::string invocation_block(const std::string& guide) {
  // The offset 8 is the length of the opening fence: three backticks, four letters and a newline.
  // The search takes the first JSON block and stops before the newline that precedes the closing
  // fence, so the result can be parsed as it is. The guide must contain such a block, which the
  // fallback text does not.
  const auto begin = guide.find("```json\n") + 8;
  return guide.substr(begin, guide.find("\n```", begin) - begin);
}

TEST(AgentGuide, TemplateByteForByteForAKnownExecutable) {
  const std::string guide = build_agent_guide_for(fs::path("/opt/vlmr/vlmr-encoder"), std::nullopt);
  // The expected text is the handwritten part, the live usage text and one final newline. A change
  // to the usage text therefore needs no edit here, while a change to the wording, the version or
  // the examples has to be repeated in the constant above.
  EXPECT_EQ(guide, std::string(kGuideBeforeReference) + std::string(cli_usage_text()) + "\n");
  // The record's members come in byte order.
  const auto record = nlohmann::ordered_json::parse(invocation_block(guide));
  // ordered_json keeps the members in the order of the text. The plain json type sorts its keys,
  // so it would pass this check even if the guide wrote them in another order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "appImage", "executable", "platform", "runtime",
                                            "shell", "version"}));
}

TEST(AgentGuide, QuotesTheExecutableAsOneShellWord) {
  // Inside single quotes sh has no escape for a single quote. The word is therefore closed, an
  // escaped quote is added and the word is opened again: it's becomes 'it'\''s'.
  EXPECT_EQ(agent_shell_quote("/a b/it's"), "'/a b/it'\\''s'");
  const std::string guide = build_agent_guide_for(fs::path("/opt/it's/vlmr"), std::nullopt);
  // The newline at the start of the pattern ties the quoted word to the start of a command line,
  // so a match inside running text does not count.
  EXPECT_THAT(guide, HasSubstr("\n'/opt/it'\\''s/vlmr' version --json\n"));
  EXPECT_THAT(guide, HasSubstr("\n'/opt/it'\\''s/vlmr' grid --input '/absolute/input.mov' "
                               "'/absolute/second.mov' --cols 2"));
  // JSON escaping only, no shell quoting, in the record and the Python list.
  EXPECT_EQ(nlohmann::json::parse(invocation_block(guide))["executable"], "/opt/it's/vlmr");
  EXPECT_THAT(guide, HasSubstr("subprocess.run([\"/opt/it's/vlmr\",\"capabilities\",\"--json\"]"));

  // sh itself reads the quoted word back as the path.
  const std::string word = agent_shell_quote("/x/it's \"odd\" $HOME `id`");
  // The path holds what sh would act on outside single quotes: a double quote, a variable and a
  // command substitution. If the quoting failed, sh would expand or split the word, and the output
  // would differ. printf %s adds no newline, so the output can be compared exactly.
  auto echoed = run_tool_with_limits("/bin/sh", {"-c", "printf %s " + word}, CancelFlag{},
                                     std::chrono::seconds(30), 4096);
  ASSERT_TRUE(echoed.ok()) << echoed.error();
  EXPECT_EQ(echoed->std_out, "/x/it's \"odd\" $HOME `id`");
}

TEST(AgentGuide, OnlyAnAbsoluteAppImageReplacesTheExecutable) {
  const fs::path exe = "/opt/vlmr/vlmr-encoder";
  // Whole guides are compared, so an empty or relative value must change nothing at all, neither
  // the commands nor the appImage flag nor the FUSE advice.
  for (const char* ignored : {"", "relative/VLMR.AppImage"})
    EXPECT_EQ(build_agent_guide_for(exe, ignored), build_agent_guide_for(exe, std::nullopt))
        << ignored;

  const std::string guide = build_agent_guide_for(exe, "/home/u/VLMR Encoder.AppImage");
  // Even the folder of the real executable must be gone from the text, since one leftover mention
  // would point the agent at a path other than the AppImage.
  EXPECT_EQ(guide.find("/opt/vlmr"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(invocation_block(guide))["appImage"], true);
  EXPECT_THAT(guide, HasSubstr("\n'/home/u/VLMR Encoder.AppImage' convert --input"));
  // The advice has a fixed place, between the discovery section and the examples. The guide for a
  // plain executable goes straight from one to the other, as the constant above shows.
  EXPECT_THAT(guide,
              HasSubstr("`tools --json` executes media-tool health probes if a tool fails.\n\n"
                        "If the AppImage reports a FUSE error, prefix the command with "
                        "APPIMAGE_EXTRACT_AND_RUN=1:\n"
                        "APPIMAGE_EXTRACT_AND_RUN=1 '/home/u/VLMR Encoder.AppImage' capabilities "
                        "--json\n\n## Examples"));

  // The running program, with APPIMAGE from the environment.
  testing::ScopedEnv appimage("APPIMAGE", "/apps/VLMR.AppImage");
  // The form without arguments finds its own inputs, so the variable set above is enough to
  // replace the path of the test program in the commands.
  EXPECT_THAT(build_agent_guide(), HasSubstr("\n'/apps/VLMR.AppImage' version --json\n"));
}

TEST(AgentGuide, FromTheDesktopProgramNamesTheCommandLineBesideIt) {
  // The desktop program opens a window whatever its arguments; the server
  // and the command line name themselves.
  const std::string guide =
      build_agent_guide_for(fs::path("/opt/vlmr/vlmr-encoder-desktop"), std::nullopt);
  // The -desktop ending is dropped and the folder kept. Comparing with the whole guide of the
  // command line shows that no other part of the text tells the two programs apart.
  EXPECT_EQ(guide, build_agent_guide_for(fs::path("/opt/vlmr/vlmr-encoder"), std::nullopt));
  // A name without that ending goes through unchanged, even when it is not the usual program name.
  EXPECT_THAT(build_agent_guide_for(fs::path("/srv/my-encoder"), std::nullopt),
              HasSubstr("\n'/srv/my-encoder' version --json\n"));
}

TEST(AgentGuide, FallbackWhenTheExecutablePathCannotBeRead) {
  // The first argument carries either a path or an error. Here it is an error, and the absolute
  // AppImage path beside it does not take its place: the guide still falls back.
  const std::string guide =
      build_agent_guide_for(fail("No such file or directory (os error 2)"), "/apps/VLMR.AppImage");
  // The fallback keeps the error text, so the reader learns the cause, and still ends with the
  // usage text. It has no final newline of its own, unlike the full guide, which adds one after
  // the usage text.
  EXPECT_EQ(guide,
            "VLMR Encoder 2.0.8 — executable path could not be read: No such file or directory "
            "(os error 2). Locate the installed native executable before running commands.\n\n" +
                std::string(cli_usage_text()));
}

}  // namespace
}  // namespace vlmr
