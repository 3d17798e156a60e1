// The information commands, the path helpers they use and inspect.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "batch/queue.h"
#include "cli/cli.h"
#include "cli/cli_executor.h"
#include "cli/cli_info.h"
#include "cli/cli_inspect.h"
#include "cli/cli_output.h"
#include "cli/cli_parser.h"
#include "cli/cli_paths.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::ElementsAre;

// Runs the information commands, path helpers, inspect and report inside the test program and
// compares the JSON or error text they return. Some tests go through dispatch, which parses an
// argument list with parsed and passes it to dispatch_cli_command; others call the functions
// directly. Tests with relative paths hold a ScopedCwd that is destroyed before its TempDir, so
// the old working folder is back by then. keys_of yields keys in sorted order, which is why the
// expected key lists are alphabetical.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Runs the test body in another working folder and goes back afterwards.
class ScopedCwd {
 public:
  // The initialiser saves the old folder before the body changes it. If dir cannot be entered,
  // current_path throws and the working folder stays as it was.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  // The working folder belongs to the whole process, so without this step later tests would
  // resolve their relative paths in the wrong place.
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Parses arguments that the test expects to be valid. A parse error marks the test as failed but
// does not stop it: the caller then gets an empty ParsedArgs. EXPECT is used because the ASSERT
// macros need a function that returns void.
ParsedArgs parsed(std::vector<std::string> args) {
  auto result = parse_cli_args(args);
  // The streamed part is evaluated only when the check fails, so error() is not called on a good
  // result.
  EXPECT_TRUE(result) << result.error();
  return result ? std::move(*result) : ParsedArgs{};
}

// Uses a fresh cancel flag and a default progress sender for each call. An error from the command
// is returned for the test to examine, while a parse error is already a test failure inside
// parsed.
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
  EXPECT_TRUE(usage.ends_with(
      "\n--bug-report            On failure, save --report-file or ./zelta-cli-report.json\n"));
  // The text ends with a newline, so 35 newlines mean 35 lines, blank ones included. Adding or
  // removing a usage line changes this number.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 35);
}

TEST(InfoCommands, VersionIsFixed) {
  // Both variables are set to values that must not show up in the result. If they did, the suffix
  // checks below would fail, since neither value ends in the expected path.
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
  // The conversion to std::string throws when the JSON value is of another type, so these two
  // lines also require both addresses to be strings.
  const std::string manifest_url = v["updateManifestUrl"];
  const std::string base_url = v["binaryBaseUrl"];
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
  // The size, the missing help entry and the two ends of the list are pinned, so a new command
  // needs the count changed, and also an end if it is added there.
  EXPECT_EQ(commands.size(), 17u);
  EXPECT_EQ(std::find(commands.begin(), commands.end(), "help"), commands.end());
  EXPECT_EQ(commands.front(), "version");
  EXPECT_EQ(commands.back(), "update-status");
  // The tools are looked up a second time for this comparison, so both look-ups must see the same
  // files.
  EXPECT_EQ((*caps)["bundledTools"], resolve_tool_paths());
  EXPECT_THAT(keys_of((*caps)["presets"]), ElementsAre("aces_default", "qa_hq", "simple"));
  EXPECT_EQ((*caps)["presets"]["simple"]["conversionType"], "video-to-mp4");
  EXPECT_EQ((*caps)["supportedFormats"]["sequence"].size(), 8u);
  EXPECT_EQ((*caps)["platform"], "linux");
  EXPECT_EQ((*caps)["appUpdateAtomicSwap"], false);

  auto presets = dispatch({"presets"});
  ASSERT_TRUE(presets);
  EXPECT_EQ((*presets)["action"], "list");
  const Json& list = (*presets)["presets"];
  EXPECT_THAT(keys_of(list), ElementsAre("aces_default", "qa_hq", "simple"));
  // Each preset repeats its map key as name and its options' conversionType at the top level. The
  // loop keeps these copies from drifting apart.
  for (const auto& [name, entry] : list.items()) {
    EXPECT_THAT(keys_of(entry), ElementsAre("conversionType", "name", "options")) << name;
    EXPECT_EQ(entry["name"], name);
    EXPECT_EQ(entry["conversionType"], entry["options"]["conversionType"]);
  }
  EXPECT_EQ(list["aces_default"]["conversionType"], "aces-to-png");
}

TEST(InfoCommands, ToolListingLooksAtFilesOnly) {
  const Json tools = resolve_tool_paths();
  EXPECT_THAT(keys_of(tools),
              ElementsAre("deno", "ffmpeg", "ffprobe", "ocioconvert", "oiiotool", "yt-dlp"));
  // The expected values are worked out from this folder alone, so the test passes whether or not
  // the tools have been put there.
  const fs::path dev = build_dir() / "artifacts/tools";
  for (const auto& [name, entry] : tools.items()) {
    EXPECT_THAT(keys_of(entry), ElementsAre("available", "bundled", "path")) << name;
    EXPECT_EQ(entry["available"], entry["bundled"]);
    // No bundle folder beside the test program: the development folder.
    const bool present = fs::is_regular_file(dev / name);
    EXPECT_EQ(entry["available"], present) << name;
    // A tool that is absent has a null path, not the place where it was looked for. Both arms are
    // wrapped in Json because the conditional operator needs a common type.
    EXPECT_EQ(entry["path"], present ? Json((dev / name).string()) : Json(nullptr)) << name;
  }
}

// The records are built from hand-made Health values, so no tool is run and the outcome does not
// depend on the machine.
TEST(InfoCommands, ToolsRecord) {
  Health ok;
  ok.name = "ffmpeg";
  ok.available = true;
  ok.status = "ok";
  Health missing;
  // Only the name is set. The broken record below relies on a default Health counting as
  // unavailable.
  missing.name = "deno";

  const Json healthy = tools_record({ok});
  EXPECT_EQ(healthy["ok"], true);
  EXPECT_EQ(healthy["healthy"], true);
  EXPECT_EQ(healthy["exitCode"], 0);
  EXPECT_EQ(healthy["error"], nullptr);
  EXPECT_EQ(healthy["errorCode"], nullptr);

  // One unavailable tool among six is enough to fail the whole record. It is third in the list and
  // must come back at index 2, so the order of the input is kept.
  const Json broken = tools_record({ok, ok, missing, ok, ok, ok});
  EXPECT_EQ(broken["ok"], false);
  EXPECT_EQ(broken["healthy"], false);
  EXPECT_EQ(broken["exitCode"], 1);
  EXPECT_EQ(broken["error"], "실행할 수 없는 미디어 도구가 있습니다.");
  EXPECT_EQ(broken["errorCode"], "VLMR_TOOL_UNAVAILABLE");
  ASSERT_EQ(broken["tools"].size(), 6u);
  EXPECT_EQ(broken["tools"][2], health_to_value(missing));
  // The same record drives both outputs: its exitCode of 1 agrees with the process exit code, and
  // its flat errorCode appears as error.code in the envelope.
  EXPECT_EQ(cli_exit_code(broken), 1);
  EXPECT_EQ(build_result_envelope(broken)["error"]["code"], "VLMR_TOOL_UNAVAILABLE");
}

TEST(InfoCommands, ToolsProbesTheExactPath) {
  testing::TempDir dir;
  const fs::path fake = fs::path(VLMR_TEST_FAKES) / "fake-ffmpeg";
  auto found = dispatch({"tools", "--tool", "ffmpeg", "--tool-path", fake.string()});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ((*found)["ok"], true);
  // Naming a tool limits the probe to that one, so the list has a single entry.
  ASSERT_EQ((*found)["tools"].size(), 1u);
  EXPECT_EQ((*found)["tools"][0]["origin"], "explicit");

  // A tool that cannot be run is a finding and not a failed command: dispatch still returns a
  // value, and the failure shows in ok and errorCode.
  auto absent = dispatch({"tools", "--tool", "ffmpeg", "--tool-path", (dir / "nope").string()});
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ((*absent)["ok"], false);
  EXPECT_EQ((*absent)["errorCode"], "VLMR_TOOL_UNAVAILABLE");
}

TEST(Paths, DefaultOutputFolders) {
  testing::TempDir dir;
  ScopedCwd cwd(dir.path());
  struct Case {
    std::vector<std::string> args;
    std::string folder;  // or the error text
    bool ok;
  };
  // The folder lies beside the input, and its name depends on the command and type. For
  // mov-to-aces it comes from the file stem with a trailing underscore dropped: shot_010_ gives
  // shot_010_ACEScg_EXR. A leading dot does not start an extension, so .hidden stays whole. In a
  // plane name the slash becomes an underscore, so diffuse/light adds no subfolder; with no plane
  // given, C is used. Download ignores the input's folder and takes Downloads in the working
  // folder. The last two cases fail: one has no input, the other is the root, which has no parent.
  const Case cases[] = {
      {{"grid", "--input", "/a/b/c.mp4"}, "/a/b/Grid_Output", true},
      {{"convert", "--type", "mov-to-aces", "--input", "/a/shot_010_.mov"},
       "/a/shot_010_ACEScg_EXR",
       true},
      {{"convert", "--type", "mov-to-aces", "--input", "/a/.hidden"},
       "/a/.hidden_ACEScg_EXR",
       true},
      {{"convert", "--type", "exr-extract", "--plane", "diffuse/light", "--input", "/a/x.exr"},
       "/a/EXR_Extracted_diffuse_light",
       true},
      {{"convert", "--type", "exr-extract", "--input", "/a/x.exr"}, "/a/EXR_Extracted_C", true},
      {{"convert", "--type", "exr-extract", "--extract-all", "--input", "/a/x.exr"},
       "/a/EXR_Extracted_All",
       true},
      {{"convert", "--type", "aces-to-png", "--input", "/a/x.exr"},
       "/a/VellamoraVFX_Converted_ACES",
       true},
      {{"convert", "--type", "video-to-seq", "--input", "/a/b.mov"},
       "/a/VellamoraVFX_Converted",
       true},
      {{"convert", "--input", "clips/a.mov"},
       (dir / "clips/VellamoraVFX_Converted").string(),
       true},
      {{"download", "--input", "/a/b.mov"}, (dir / "Downloads").string(), true},
      {{"report"}, "--input이 필요합니다.", false},
      {{"inspect", "--input", "/"}, "입력 상위 폴더가 없습니다.", false},
  };
  for (const auto& c : cases) {
    auto folder = default_output_folder(parsed(c.args));
    if (c.ok) {
      ASSERT_TRUE(folder) << c.args.back() << ": " << folder.error();
      EXPECT_EQ(folder->string(), c.folder);
    } else {
      ASSERT_FALSE(folder) << c.args.back();
      EXPECT_EQ(folder.error(), c.folder);
    }
  }
}

TEST(Paths, PlannedOutputs) {
  testing::TempDir dir;
  ScopedCwd cwd(dir.path());

  // An exact --output wins over the suggested name and extension. Its missing parent folders are
  // created during planning, but the file itself is not.
  auto exact = plan_output_path(parsed({"grid", "--input", "a", "--output", "new/sub/out.mp4"}),
                                "ignored", "mov");
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(*exact, dir / "new/sub/out.mp4");
  EXPECT_TRUE(fs::is_directory(dir / "new/sub"));
  EXPECT_FALSE(fs::exists(*exact));

  auto root = plan_output_path(parsed({"grid", "--input", "a", "--output", "/"}), "x", "mp4");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), "출력 상위 폴더가 없습니다.");

  // With --out-dir only a path is planned, and the folder is not created yet, unlike the parent of
  // an exact output.
  auto named = plan_output_path(parsed({"grid", "--input", "a", "--out-dir", "outs"}),
                                "My clip (final)", "mp4");
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->parent_path(), dir / "outs");
  // The space and the opening bracket become two underscores, the closing bracket a third, and one
  // more separates the number: My clip (final) turns into My_clip__final__ plus digits. The number
  // has no leading zero, and the brackets never reach the file name.
  EXPECT_TRUE(
      std::regex_match(named->filename().string(), std::regex("My_clip__final__[1-9][0-9]*\\.mp4")))
      << *named;
  EXPECT_FALSE(fs::exists(dir / "outs"));

  // Letters outside ASCII are kept, while the star becomes an underscore. Without an extension the
  // name ends in the number, as a folder name would.
  auto folder = plan_output_path(parsed({"grid", "--input", "/a/b/c.mp4"}), "장면★", std::nullopt);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(folder->parent_path(), "/a/b/Grid_Output");
  EXPECT_TRUE(std::regex_match(folder->filename().string(), std::regex("장면__[0-9]+"))) << *folder;

  // There are two levels here: the outer result says whether the path could be worked out, the
  // inner optional whether it has a parent. A path ending in two dots succeeds with an empty
  // optional, hence the double dereference in the next case.
  auto parent = absolute_parent("/a/b/..");
  ASSERT_TRUE(parent);
  EXPECT_FALSE(*parent);
  parent = absolute_parent("x/y.mov");
  ASSERT_TRUE(parent);
  EXPECT_EQ(**parent, dir / "x");
  EXPECT_EQ(*option_absolute_path({{"input", {"clip.mov"}}}, "input"), (dir / "clip.mov").string());
  // An option that was not given yields an empty string and no error, so callers have to test for
  // emptiness themselves.
  EXPECT_EQ(*option_absolute_path({}, "input"), "");
}

class Inspect : public ::testing::Test {
 protected:
  // Passes the option map straight to inspect_input, without the parser. On an error the test is
  // marked as failed and a null JSON value is returned.
  Json inspect(const std::string& input) {
    auto result = inspect_input({{"input", {input}}}, CancelFlag{});
    EXPECT_TRUE(result) << result.error();
    return result ? *result : Json();
  }
  // The fixture is built anew for each test, so files made in one test are not seen by another.
  testing::TempDir dir_;
};

TEST_F(Inspect, MissingPathAndFolder) {
  // A path that does not exist is a normal answer: ok stays true, exists is false and the facts
  // about the file are null. Callers must look at exists, not at ok.
  const Json missing = inspect((dir_ / "nothing.mov").string());
  EXPECT_THAT(keys_of(missing), ElementsAre("binaries", "binaryPaths", "command", "exists", "file",
                                            "input", "media", "ok", "sequence", "sequenceDetails"));
  EXPECT_EQ(missing["ok"], true);
  EXPECT_EQ(missing["exists"], false);
  EXPECT_EQ(missing["file"], nullptr);
  EXPECT_EQ(missing["media"], nullptr);
  EXPECT_EQ(missing["sequence"], Json::parse(R"({"count":0,"detected":false,"first":null,
                                                  "last":null})"));
  EXPECT_EQ(missing["sequenceDetails"], nullptr);
  // The tool listings are filled in even when there is nothing to inspect.
  EXPECT_EQ(keys_of(missing["binaries"]).size(), 6u);
  EXPECT_EQ(keys_of(missing["binaryPaths"]).size(), 6u);

  const Json folder = inspect(dir_.path().string());
  EXPECT_EQ(folder["exists"], true);
  EXPECT_EQ(folder["file"]["isDirectory"], true);
  EXPECT_EQ(folder["file"]["isFile"], false);
  EXPECT_EQ(folder["media"], nullptr);
  EXPECT_EQ(folder["sequence"]["count"], 0);

  auto no_input = inspect_input({}, CancelFlag{});
  ASSERT_FALSE(no_input);
  EXPECT_EQ(no_input.error(), "--input이 필요합니다.");
}

TEST_F(Inspect, VideoFile) {
  const Json clip = inspect(testing::test_media("clip_av.mp4").string());
  EXPECT_EQ(clip["exists"], true);
  EXPECT_EQ(clip["file"]["isFile"], true);
  EXPECT_EQ(clip["file"]["size"], fs::file_size(testing::test_media("clip_av.mp4")));
  // A lone file is reported as a sequence of one, with itself as first and last. The details stay
  // null, so detected alone does not tell a real sequence from a single file.
  EXPECT_EQ(clip["sequence"], Json::parse(R"({"count":1,"detected":true,
                                               "first":"clip_av.mp4","last":"clip_av.mp4"})"));
  EXPECT_EQ(clip["sequenceDetails"], nullptr);
  ASSERT_TRUE(clip["media"].is_object()) << clip.dump();
  EXPECT_EQ(clip["media"]["codec"], "h264");
  EXPECT_EQ(clip["media"]["width"], 320);
  EXPECT_EQ(clip["media"]["height"], 240);
  EXPECT_EQ(clip["media"]["audio"], true);
  EXPECT_EQ(clip["media"]["fps"], 25.0);
}

TEST_F(Inspect, OneFrameOfASequence) {
  const fs::path first = dir_ / "shot.1001.exr";
  // Makes a 16x8 picture with three half-float channels. The path is quoted for the shell, and
  // oiiotool must be on the search path.
  const std::string make = "oiiotool --pattern constant:color=0.5,0.25,0.1 16x8 3 -d half -o '" +
                           first.string() + "' 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // Copies are enough, since the frames are told apart by the numbers in their names.
  fs::copy_file(first, dir_ / "shot.1002.exr");
  fs::copy_file(first, dir_ / "shot.1003.exr");

  // The middle frame is the input, so first and last can only come from looking at its neighbours
  // in the folder.
  const Json frame = inspect((dir_ / "shot.1002.exr").string());
  EXPECT_EQ(frame["sequence"]["count"], 3);
  EXPECT_EQ(frame["sequence"]["first"], "shot.1001.exr");
  EXPECT_EQ(frame["sequence"]["last"], "shot.1003.exr");
  ASSERT_TRUE(frame["sequenceDetails"].is_object());
  // Here first is the frame number, while sequence.first above is a file name. The padding is the
  // digit count: 1001 has four.
  EXPECT_EQ(frame["sequenceDetails"]["first"], 1001);
  EXPECT_EQ(frame["sequenceDetails"]["padding"], 4);
  ASSERT_TRUE(frame["media"].is_object()) << frame.dump();
  EXPECT_EQ(frame["media"]["width"], 16);
  EXPECT_EQ(frame["media"]["height"], 8);
}

TEST_F(Inspect, ModificationTimeRoundsToMilliseconds) {
  const fs::path file = dir_ / "a.txt";
  testing::write_file(file, "x");
  // 2024-01-02T12:00:00.9996Z
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1704196800, 999600000}};
  // The first time entry is UTIME_OMIT, so the access time is left alone and only the modification
  // time is set.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  // 999.6 ms rounds up to 1000 ms, which must carry into the seconds: 12:00:00 becomes
  // 12:00:01.000 and not a four-digit fraction.
  EXPECT_EQ(inspect(file.string())["file"]["mtime"], "2024-01-02T12:00:01.000Z");

  // 7.4 ms rounds down to 7 and is padded to 007. With the case above this tells rounding to
  // nearest from always cutting or always rounding up.
  const struct timespec later[2] = {{0, UTIME_OMIT}, {1704196800, 7400000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
  const Json text = inspect(file.string());
  EXPECT_EQ(text["file"]["mtime"], "2024-01-02T12:00:00.007Z");
  // Not media, not a frame: the file alone, no media facts.
  EXPECT_EQ(text["media"], nullptr);
  EXPECT_EQ(text["sequence"]["count"], 1);
}

TEST_F(Inspect, RelativeInputAndUnreadableParent) {
  ScopedCwd cwd(dir_.path());
  // Nothing exists at this path; the input is still made absolute against the working folder.
  EXPECT_EQ(inspect("clips/a.mov")["input"], (dir_ / "clips/a.mov").string());

  // The skip leaves the test at this point, so the relative path above is checked for every user.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the super-user";
  fs::create_directory(dir_ / "locked");
  // Without search permission on the folder, looking up x fails with a permission error. That must
  // be reported as an error and not as exists being false, as for a missing file.
  fs::permissions(dir_ / "locked", fs::perms::none);
  auto result = inspect_input({{"input", {(dir_ / "locked/x").string()}}}, CancelFlag{});
  // The permissions come back before the assertion, because a failing ASSERT leaves the test at
  // once and the folder would stay locked.
  fs::permissions(dir_ / "locked", fs::perms::owner_all);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Permission denied (os error 13)");
}

TEST(Report, WritesANewBundleOnly) {
  testing::TempDir dir;
  ScopedCwd cwd(dir.path());
  auto first = dispatch({"report", "--report-file", "r.json"});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["ok"], true);
  EXPECT_EQ((*first)["command"], "report");
  EXPECT_EQ((*first)["reportFile"], (dir / "r.json").string());
  const Json& payload = (*first)["report"]["payload"];
  EXPECT_EQ(payload["kind"], "bug-bundle");
  EXPECT_EQ(payload["reportFile"], (dir / "r.json").string());
  // Texts that were not given are stored as empty strings, so a reader of the bundle finds the
  // same keys each time.
  for (const char* key : {"issue", "reproductionCommand", "reproSteps", "note"})
    EXPECT_EQ(payload[key], "") << key;
  EXPECT_EQ(payload["attachments"],
            Json::parse(R"({"destination":"","input":"","logs":"","output":""})"));

  const std::string written = testing::read_file(dir / "r.json");
  // The returned payload and the one on disk must agree, so the file can be parsed back and
  // compared.
  EXPECT_EQ(Json::parse(written)["payload"], payload);
  // A second report to the same name has to fail and leave the first file byte for byte as it was.
  auto again = dispatch({"report", "--report-file", "r.json", "--note", "second"});
  ASSERT_FALSE(again);
  EXPECT_EQ(testing::read_file(dir / "r.json"), written);
  // Neither the successful write nor the refused one may leave another file, such as a temporary
  // one, in the folder.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "r.json");
}

TEST(Report, AttachmentsAndDestination) {
  testing::TempDir dir;
  ScopedCwd cwd(dir.path());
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
  // Both an input and an output are given, and the output decides: its parent folder is the
  // destination.
  EXPECT_EQ(payload["attachments"]["destination"], "/x/y");

  // With an input alone, the destination is the default output folder beside it, the same one a
  // plain conversion gets.
  auto by_input = dispatch({"report", "--report-file", "b.json", "--input", "/m/clip.mov"});
  ASSERT_TRUE(by_input) << by_input.error();
  EXPECT_EQ((*by_input)["report"]["payload"]["attachments"]["destination"],
            "/m/VellamoraVFX_Converted");

  auto by_dir = dispatch({"report", "--report-file", "c.json", "--out-dir", "outs"});
  ASSERT_TRUE(by_dir) << by_dir.error();
  EXPECT_EQ((*by_dir)["report"]["payload"]["attachments"]["destination"], (dir / "outs").string());
}

TEST(Report, AddressSecretsAreNotStored) {
  testing::TempDir dir;
  ScopedCwd cwd(dir.path());
  const std::string secret = "https://user:pw@example.com/logs/a.txt?token=abc#frag";
  // The same address goes through four options, so each field that stores it has to be cleaned.
  auto report = dispatch({"report", "--report-file", "r.json", "--logs", secret, "--input", secret,
                          "--output", secret, "--cmd", secret});
  ASSERT_TRUE(report) << report.error();
  const std::string written = testing::read_file(dir / "r.json");
  // The whole file text is searched and not single fields, so a copy kept anywhere in the bundle
  // would be found.
  for (const char* leak : {"user", "pw@", "abc", "frag"})
    EXPECT_EQ(written.find(leak), std::string::npos) << leak << " in " << written;
  // The host, the path and the parameter's name stay readable, and only the parameter's value is
  // replaced.
  EXPECT_NE(written.find("https://example.com/logs/a.txt?token=REDACTED"), std::string::npos);
}

TEST(Runner, BatchSummaryOfAFailedRun) {
  testing::TempDir dir;
  const fs::path good = dir / "good";
  fs::create_directory(good);
  const BatchReport report{
      {{"a.mov", "/out/001_a.mp4", std::nullopt}, {"b.mov", "/out/002_b.mp4", std::string("실패")}},
      true};
  testing::write_file(good / "batch-report.json", *write_batch_report(report));
  // The summary is added to an object that already holds the run's result, and the existing ok
  // value is kept.
  Json result = {{"ok", false}};
  add_batch_summary(result, good);
  EXPECT_EQ(result["outputPath"], good.string());
  EXPECT_EQ(result["batchReportFile"], (good / "batch-report.json").string());
  EXPECT_EQ(result["partialSuccess"], true);
  EXPECT_EQ(result["succeeded"], 1);
  EXPECT_EQ(result["failed"], 1);
  EXPECT_EQ(result["cancelled"], true);
  EXPECT_EQ(result["batchReport"], *batch_report_to_value(report));

  // Without a readable report only the folder is named.
  struct Case {
    const char* name;
    std::string content;  // empty: no report file at all
  };
  // Three ways to have no usable report: no file, JSON cut off in the middle, and valid JSON
  // followed by so many spaces that it is larger than 8 MiB.
  const Case unreadable[] = {
      {"missing", ""},
      {"broken", "{\"jobs\": ["},
      {"huge", "{\"jobs\": [], \"cancelled\": false}" + std::string(8388608, ' ')}};
  for (const auto& c : unreadable) {
    const fs::path folder = dir / c.name;
    fs::create_directory(folder);
    if (!c.content.empty()) testing::write_file(folder / "batch-report.json", c.content);
    Json partial = {{"ok", false}};
    add_batch_summary(partial, folder);
    // No counts or partialSuccess may appear here, since they could not be backed by a report.
    EXPECT_THAT(keys_of(partial), ElementsAre("batchReportFile", "ok", "outputPath")) << c.name;
  }
}

TEST(Runner, InProcessRunnersPrintNothing) {
  const ProgressSender quiet;
  auto version = run_cli_download_args({"version"}, CancelFlag{}, quiet);
  ASSERT_TRUE(version);
  EXPECT_EQ((*version)["command"], "version");
  // An unknown option and a missing input come back as error texts, so a caller in the same
  // process can show them itself.
  EXPECT_EQ(run_cli_download_args({"--bogus"}, CancelFlag{}, quiet).error(),
            "알 수 없는 옵션: --bogus");
  EXPECT_EQ(run_cli_conversion_args({"convert"}, CancelFlag{}, quiet).error(),
            "--input이 필요합니다.");
  auto convert = run_cli_conversion_args({"convert", "--input", "a.mov"}, CancelFlag{}, quiet);
  ASSERT_FALSE(convert);
  EXPECT_THAT(convert.error(), ::testing::StartsWith("입력 파일이 없습니다: "));
}

}  // namespace
}  // namespace vlmr
