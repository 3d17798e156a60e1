// The information commands and the tools and report commands.
#include "cli/cli_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_executor.h"
#include "cli/cli_output.h"
#include "cli/cli_paths.h"
#include "cli_test_support.h"
#include "foundation/text.h"
#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::ElementsAre;
using namespace cli_test;

// Sends the words through the parser and the dispatcher, as a typed command would go, but without
// cancellation or a progress receiver.
Result<Json> dispatch(std::vector<std::string> args) {
  return dispatch_cli_command(parsed(std::move(args)), CancelFlag{}, ProgressSender{});
}

TEST(InfoCommands, HelpIsTheUsageText) {
  auto help = dispatch({"help"});
  ASSERT_TRUE(help) << help.error();
  EXPECT_THAT(keys_of(*help), ElementsAre("command", "help", "ok"));
  EXPECT_EQ((*help)["help"], std::string(cli_usage_text()));

  const std::string_view usage = cli_usage_text();
  EXPECT_TRUE(starts_with(usage, "VLMR Encoder\n\nCommands: help, version, capabilities,"));
  // The start and the end are pinned as text and the middle by its line count, so adding or
  // removing a usage line means changing the number below.
  EXPECT_TRUE(usage.ends_with(
      "\n--bug-report            On failure, save --report-file or ./zelta-cli-report.json\n"));
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 35);
}

TEST(InfoCommands, VersionIsFixed) {
  // Both variables are set to other addresses to show that the version record does not follow
  // them.
  testing::ScopedEnv manifest("ZELTA_UPDATE_MANIFEST_URL", "https://elsewhere.example/m.json");
  testing::ScopedEnv base("ZELTA_BINARY_BASE_URL", "https://elsewhere.example/bin");
  auto version = dispatch({"--version"});
  ASSERT_TRUE(version);
  const Json& v = *version;
  EXPECT_THAT(keys_of(v),
              ElementsAre("binaryBaseUrl", "bundleIdentifier", "bundleName", "channel", "command",
                          "name", "ok", "runtime", "updateManifestUrl", "version"));
  EXPECT_EQ(v["version"], "2.0.8");
  EXPECT_EQ(v["name"], "VLMR Encoder");
  EXPECT_EQ(v["runtime"], "brisa-native");
  EXPECT_EQ(v["channel"], "native-stable");
  EXPECT_EQ(v["bundleName"], "VLMR Encoder.app");
  const std::string manifest_url = v["updateManifestUrl"];
  const std::string base_url = v["binaryBaseUrl"];
  // The scheme and the end of each address are checked and the host is left open, so the test does
  // not depend on where the files are served.
  EXPECT_TRUE(starts_with(manifest_url, "https://")) << manifest_url;
  EXPECT_TRUE(manifest_url.ends_with("/native/update-manifest.json")) << manifest_url;
  EXPECT_TRUE(starts_with(base_url, "https://")) << base_url;
  EXPECT_TRUE(base_url.ends_with("/native/binaries")) << base_url;
  EXPECT_EQ(base_url, default_binary_base_url());
}

TEST(InfoCommands, CapabilitiesAndPresets) {
  auto caps = dispatch({"capabilities"});
  ASSERT_TRUE(caps);
  const Json& commands = (*caps)["commands"];
  EXPECT_EQ(commands.size(), 17u);
  // help can be run but is not listed, so the 17 names start with version.
  EXPECT_EQ(std::find(commands.begin(), commands.end(), "help"), commands.end());
  EXPECT_EQ(commands.front(), "version");
  EXPECT_EQ(commands.back(), "update-status");
  EXPECT_EQ((*caps)["bundledTools"], resolve_tool_paths());
  EXPECT_THAT(keys_of((*caps)["presets"]), ElementsAre("aces_default", "qa_hq", "simple"));
  EXPECT_EQ((*caps)["presets"]["simple"]["conversionType"], "video-to-mp4");
  // What the roads take: every frame format as a sequence, and as an input
  // every picture format beside the videos.
  const Json& formats = (*caps)["supportedFormats"];
  // The order is part of the check, not just the set of formats.
  EXPECT_THAT(formats["sequence"].get<std::vector<std::string>>(),
              ElementsAre("exr", "png", "jpg", "jpeg", "tif", "tiff", "dpx", "tga", "bmp"));
  const auto inputs = formats["inputs"].get<std::vector<std::string>>();
  for (const char* format : {"mp4", "mov", "exr", "png", "tga", "dpx", "bmp", "webp"})
    EXPECT_THAT(inputs, ::testing::Contains(format));
  EXPECT_THAT(inputs, ::testing::Not(::testing::Contains("heic")));
  EXPECT_EQ((*caps)["platform"], "linux");
  EXPECT_EQ((*caps)["appUpdateAtomicSwap"], false);

  auto presets = dispatch({"presets"});
  ASSERT_TRUE(presets);
  EXPECT_EQ((*presets)["action"], "list");
  const Json& list = (*presets)["presets"];
  EXPECT_THAT(keys_of(list), ElementsAre("aces_default", "qa_hq", "simple"));
  // The key is repeated as the entry's name, and the conversion type stands both in the entry and
  // in its options. Both copies have to agree, or a reader would get a different answer depending
  // on which one it used.
  for (const auto& [name, entry] : list.items()) {
    EXPECT_THAT(keys_of(entry), ElementsAre("conversionType", "name", "options")) << name;
    EXPECT_EQ(entry["name"], name);
    EXPECT_EQ(entry["conversionType"], entry["options"]["conversionType"]);
  }
  EXPECT_EQ(list["aces_default"]["conversionType"], "aces-to-png");
}

TEST(InfoCommands, ToolsRecord) {
  Health ok;
  ok.name = "ffmpeg";
  ok.available = true;
  ok.status = "ok";
  // Just the name is set. The remaining defaults of Health already describe a tool that cannot be
  // used.
  Health missing;
  missing.name = "deno";

  // On success the error members are present and null, so a reader can rely on them being there.
  const Json healthy = tools_record({ok});
  EXPECT_EQ(healthy["ok"], true);
  EXPECT_EQ(healthy["healthy"], true);
  EXPECT_EQ(healthy["exitCode"], 0);
  EXPECT_EQ(healthy["error"], nullptr);
  EXPECT_EQ(healthy["errorCode"], nullptr);

  // One unusable tool among six is enough to fail the whole record. It stands third so that index
  // 2 below also shows that the input order is kept.
  const Json broken = tools_record({ok, ok, missing, ok, ok, ok});
  EXPECT_EQ(broken["ok"], false);
  EXPECT_EQ(broken["healthy"], false);
  EXPECT_EQ(broken["exitCode"], 1);
  EXPECT_EQ(broken["error"], "실행할 수 없는 미디어 도구가 있습니다.");
  EXPECT_EQ(broken["errorCode"], "VLMR_TOOL_UNAVAILABLE");
  ASSERT_EQ(broken["tools"].size(), 6u);
  EXPECT_EQ(broken["tools"][2], health_to_value(missing));
  // The record has to work with its two consumers: the exit code is taken from it, and the
  // envelope moves errorCode into error.code.
  EXPECT_EQ(cli_exit_code(broken), 1);
  EXPECT_EQ(build_result_envelope(broken)["error"]["code"], "VLMR_TOOL_UNAVAILABLE");
}

TEST(InfoCommands, ToolsProbesTheExactPath) {
  testing::TempDir dir;
  // The path of the fakes folder is set when the test is built, so the probe runs a known program
  // whatever is installed on the machine.
  const fs::path fake = fs::path(VLMR_TEST_FAKES) / "fake-ffmpeg";
  auto found = dispatch({"tools", "--tool", "ffmpeg", "--tool-path", fake.string()});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ((*found)["ok"], true);
  ASSERT_EQ((*found)["tools"].size(), 1u);
  // The origin tells that the path came from --tool-path and not from a search.
  EXPECT_EQ((*found)["tools"][0]["origin"], "explicit");

  auto absent = dispatch({"tools", "--tool", "ffmpeg", "--tool-path", (dir / "nope").string()});
  // A tool that cannot be run is a finding, not a failed command. The dispatch succeeds, and the
  // bad news is in the ok and errorCode members of the record.
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ((*absent)["ok"], false);
  EXPECT_EQ((*absent)["errorCode"], "VLMR_TOOL_UNAVAILABLE");
}

TEST(Report, WritesANewBundleOnly) {
  testing::TempDir dir;
  // The relative report name resolves against the working directory, so it has to point into the
  // temporary folder before the command runs. Being declared after dir, this object is destroyed
  // before it.
  ScopedCwd cwd(dir.path());
  auto first = dispatch({"report", "--report-file", "r.json"});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["ok"], true);
  EXPECT_EQ((*first)["command"], "report");
  EXPECT_EQ((*first)["reportFile"], (dir / "r.json").string());
  const Json& payload = (*first)["report"]["payload"];
  EXPECT_EQ(payload["kind"], "bug-bundle");
  EXPECT_EQ(payload["reportFile"], (dir / "r.json").string());
  // Options that were not typed are stored as empty texts, so the bundle has the same members
  // whatever was given. The attachments below follow the same rule.
  for (const char* key : {"issue", "reproductionCommand", "reproSteps", "note"})
    EXPECT_EQ(payload[key], "") << key;
  EXPECT_EQ(payload["attachments"],
            Json::parse(R"({"destination":"","input":"","logs":"","output":""})"));

  // The file is read before the second call, both to compare it with the returned payload and to
  // have the exact bytes for the check after the refusal.
  const std::string written = testing::read_file(dir / "r.json");
  EXPECT_EQ(Json::parse(written)["payload"], payload);
  auto again = dispatch({"report", "--report-file", "r.json", "--note", "second"});
  // A report file is not overwritten. The second call differs by its note, so a silent rewrite
  // would show up in the comparison that follows.
  ASSERT_FALSE(again);
  EXPECT_EQ(testing::read_file(dir / "r.json"), written);
  // Nothing else may stay in the folder, such as a half-written file left by the refused call.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "r.json");
}

TEST(Report, AttachmentsAndDestination) {
  testing::TempDir dir;
  ScopedCwd cwd(dir.path());
  // The input path is relative and the output path absolute, which covers both roads: the first is
  // joined to the working directory, and the second is stored as typed. Neither file exists, so
  // the report does not need them to.
  auto exact = dispatch({"report", "--report-file", "a.json", "--input", "in/clip.mov", "--output",
                         "/x/y/out.mp4", "--issue", "broken", "--cmd", "vlmr-encoder convert",
                         "--steps", "1. run", "--note", "n"});
  ASSERT_TRUE(exact) << exact.error();
  const Json& payload = (*exact)["report"]["payload"];
  EXPECT_EQ(payload["issue"], "broken");
  EXPECT_EQ(payload["reproductionCommand"], "vlmr-encoder convert");
  EXPECT_EQ(payload["reproSteps"], "1. run");
  EXPECT_EQ(payload["note"], "n");
  EXPECT_EQ(payload["attachments"]["input"], (dir / "in/clip.mov").string());
  EXPECT_EQ(payload["attachments"]["output"], "/x/y/out.mp4");
  // With an output file given, the destination is the folder that holds it: /x/y for /x/y/out.mp4.
  EXPECT_EQ(payload["attachments"]["destination"], "/x/y");

  // Without any output the destination is a folder with a fixed name beside the input, here under
  // /m.
  auto by_input = dispatch({"report", "--report-file", "b.json", "--input", "/m/clip.mov"});
  ASSERT_TRUE(by_input) << by_input.error();
  EXPECT_EQ((*by_input)["report"]["payload"]["attachments"]["destination"],
            "/m/VellamoraVFX_Converted");

  // A given output folder is the destination itself, made absolute, and not its parent as with an
  // output file.
  auto by_dir = dispatch({"report", "--report-file", "c.json", "--out-dir", "outs"});
  ASSERT_TRUE(by_dir) << by_dir.error();
  EXPECT_EQ((*by_dir)["report"]["payload"]["attachments"]["destination"], (dir / "outs").string());
}

TEST(Report, AddressSecretsAreNotStored) {
  testing::TempDir dir;
  ScopedCwd cwd(dir.path());
  // The address carries a secret in each place the check below looks for: the user part, the
  // password, a query value and the fragment. It goes in through four options, since each is
  // stored in a member of its own.
  const std::string secret = "https://user:pw@example.com/logs/a.txt?token=abc#frag";
  auto report = dispatch({"report", "--report-file", "r.json", "--logs", secret, "--input", secret,
                          "--output", secret, "--cmd", secret});
  ASSERT_TRUE(report) << report.error();
  const std::string written = testing::read_file(dir / "r.json");
  // The search runs over the raw text of the file, so a secret is found in whichever member it was
  // stored.
  for (const char* leak : {"user", "pw@", "abc", "frag"})
    EXPECT_EQ(written.find(leak), std::string::npos) << leak << " in " << written;
  // The host, the path and the query name remain, which keeps the address useful in a report. The
  // value alone is replaced: token=abc becomes token=REDACTED.
  EXPECT_NE(written.find("https://example.com/logs/a.txt?token=REDACTED"), std::string::npos);
}

}  // namespace
}  // namespace vlmr
