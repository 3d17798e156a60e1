/*
 * Checks how a media tool's executable is chosen from an ordered list of places and tested by
 * running it. tool_candidates builds the list, probe_tool runs entries until one answers and
 * records the attempts, and resolve_tool turns that outcome into a path or an error message.
 * resolve_ffmpeg_pair does the same for ffmpeg and ffprobe together, and FfmpegPairMemo keeps a
 * settled pair between calls. The tests steer this through environment variables and files in
 * temporary folders, so a scoped variable must be alive during the call it is meant to influence.
 */
#include "tools/tool_resolve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/paths.h"
#include "test_support.h"
#include "tools/tool_health.h"
#include "tools/tool_repair.h"

namespace vlmr {

// gtest finds this printer by argument-dependent lookup, which does not see members of an unnamed
// namespace, so it has to stay outside the one below. Without it a failed comparison prints raw
// bytes.
static void PrintTo(const ToolCandidate& candidate, std::ostream* os) {
  *os << candidate.origin << " " << candidate.path;
}

namespace {

namespace fs = std::filesystem;
using testing::IsolatedMediaTools;
using testing::read_file;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_file;
using testing::write_script;

const fs::path kFakeFfmpeg = fs::path(VLMR_TEST_FAKES) / "fake-ffmpeg";
const fs::path kSource = VLMR_SOURCE_DIR;

// Makes `generation` the active generation of the data folder's store.
fs::path activate_generation(const fs::path& data, const std::string& generation) {
  const fs::path store = tool_store_dir(data);
  fs::create_directories(store / generation);
  EXPECT_TRUE(write_active_pointer(store, Pointer{1, "linux", generation, std::nullopt}).ok());
  return store / generation;
}

std::vector<fs::path> paths_of_origin(const std::vector<ToolCandidate>& candidates,
                                      const std::string& origin) {
  std::vector<fs::path> paths;
  for (const auto& c : candidates)
    if (c.origin == origin) paths.push_back(c.path);
  return paths;
}

TEST(ToolOverrideVariable, UppercasesTheName) {
  // The hyphen of yt-dlp is kept, which gives a variable name a shell cannot assign or export; it
  // has to be set through env or a call such as setenv.
  const std::pair<const char*, const char*> cases[] = {
      {"ffmpeg", "VLMR_FFMPEG"},     {"ffprobe", "VLMR_FFPROBE"},
      {"oiiotool", "VLMR_OIIOTOOL"}, {"ocioconvert", "VLMR_OCIOCONVERT"},
      {"yt-dlp", "VLMR_YT-DLP"},     {"deno", "VLMR_DENO"},
  };
  for (const auto& [name, variable] : cases) EXPECT_EQ(tool_override_variable(name), variable);
}

TEST(ToolCandidates, EveryOriginInOrder) {
  TempDir data;
  IsolatedMediaTools isolated(data.path());
  const fs::path generation = activate_generation(data.path(), "generation-a");
  write_file(generation / "yt-dlp", "tool");
  ScopedEnv override_variable("VLMR_YT-DLP", "/opt/custom/yt-dlp");
  ScopedEnv path("PATH", "/usr/bin:/usr/local/bin");

  const auto exe = executable_dir();
  ASSERT_TRUE(exe.has_value());
  // Comparing whole vectors fixes the order as well as the contents. Equality of fs::path is
  // lexical, so entries such as *exe / "../Resources/bin/yt-dlp" must keep their .. element.
  const std::vector<ToolCandidate> expected = {
      {"/opt/custom/yt-dlp", "override"},
      {generation / "yt-dlp", "repaired"},
      {*exe / "../Resources/bin/yt-dlp", "bundled"},
      {*exe / "Resources/bin/yt-dlp", "bundled"},
      {kSource / "artifacts/tools/yt-dlp", "development"},
      {"/usr/bin/yt-dlp", "PATH"},
      {"/usr/local/bin/yt-dlp", "PATH"},
      // /usr/local/bin and /usr/bin came first from PATH.
      {"/opt/homebrew/bin/yt-dlp", "system"},
      {kSource / "../bin/linux/yt-dlp", "legacy"},
  };
  EXPECT_EQ(tool_candidates("yt-dlp"), expected);

  // Without an override or a repaired copy the list starts with the bundled
  // places.
  ScopedEnv no_override("VLMR_YT-DLP", std::nullopt);
  EXPECT_EQ(tool_candidates("ffprobe").front(),
            (ToolCandidate{*exe / "../Resources/bin/ffprobe", "bundled"}));
}

TEST(ToolCandidates, PathPiecesAndDuplicates) {
  // An unset PATH (nullopt) and an empty one are separate cases: unset gives no entries, while ""
  // holds one empty piece, which stands for the current folder and gives the bare path ffmpeg.
  struct Case {
    std::optional<std::string> path;
    std::vector<fs::path> from_path;
    std::vector<fs::path> system;
  };
  const std::vector<fs::path> all_system = {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg",
                                            "/usr/bin/ffmpeg"};
  // A file is listed once, under the first origin that yields it. With PATH
  // /usr/bin:/usr/local/bin two of the three system places drop out and /opt/homebrew/bin/ffmpeg
  // is left. /a//, /a/./ and /a/ name one folder, so the first piece alone yields an entry;
  // /usr//bin/ likewise takes the place of the system entry /usr/bin/ffmpeg.
  const Case cases[] = {
      {"/usr/bin:/usr/local/bin",
       {"/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg"},
       {"/opt/homebrew/bin/ffmpeg"}},
      {"/a:", {"/a/ffmpeg", "ffmpeg"}, all_system},
      {":/a", {"ffmpeg", "/a/ffmpeg"}, all_system},
      {"", {"ffmpeg"}, all_system},
      {std::nullopt, {}, all_system},
      {"/a//:/a/./:/a/", {"/a//ffmpeg"}, all_system},
      {"rel/bin:/usr//bin/",
       {"rel/bin/ffmpeg", "/usr//bin/ffmpeg"},
       {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg"}},
      // Already the development candidate, which keeps its place and label.
      {(kSource / "artifacts/tools").string(), {}, all_system},
  };
  TempDir data;
  IsolatedMediaTools isolated(data.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.value_or("(unset)"));
    ScopedEnv path("PATH", c.path);
    const auto candidates = tool_candidates("ffmpeg");
    EXPECT_EQ(paths_of_origin(candidates, "PATH"), c.from_path);
    EXPECT_EQ(paths_of_origin(candidates, "system"), c.system);
    EXPECT_EQ(paths_of_origin(candidates, "development"),
              std::vector<fs::path>{kSource / "artifacts/tools/ffmpeg"});
  }
}

TEST(ResolveTool, WorkingOverrideWinsOverTheRepairedTool) {
  TempDir data;
  IsolatedMediaTools isolated(data.path());
  const fs::path repaired =
      write_script(activate_generation(data.path(), "generation-a") / "ffmpeg", "echo repaired");

  {
    // Lives only inside this block, so the second resolve_tool call sees no override and moves on
    // to the repaired script.
    ScopedEnv override_variable("VLMR_FFMPEG", kFakeFfmpeg.string());
    auto resolved = resolve_tool("ffmpeg");
    ASSERT_TRUE(resolved.ok()) << resolved.error();
    EXPECT_EQ(*resolved, kFakeFfmpeg);
  }
  auto without_override = resolve_tool("ffmpeg");
  ASSERT_TRUE(without_override.ok()) << without_override.error();
  EXPECT_EQ(*without_override, repaired);
}

TEST(ResolveTool, UnusableOverrideFallsThroughAndIsRecorded) {
  TempDir data;
  IsolatedMediaTools isolated(data.path());
  const fs::path repaired =
      write_script(activate_generation(data.path(), "generation-a") / "ffmpeg", "echo repaired");
  const fs::path broken = write_script(data / "broken", "echo broken >&2; exit 3");
  struct Case {
    fs::path override_path;
    std::string recorded_error;
  };
  // A missing file has its own message; a program that ran and failed is recorded with its exit
  // status and its error output, trailing newline included.
  const Case cases[] = {
      {data / "absent", "지정한 실행 파일이 없습니다."},
      {broken, "도구 실행 실패 (exit status: 3): broken\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.override_path);
    ScopedEnv override_variable("VLMR_FFMPEG", c.override_path.string());
    auto health = probe_tool("ffmpeg", CancelFlag{});
    ASSERT_TRUE(health.ok()) << health.error();
    EXPECT_EQ(health->status, "ok");
    EXPECT_EQ(health->path, repaired);
    EXPECT_EQ(health->origin, "repaired");
    EXPECT_EQ(health->failed_candidates, 1u);
    // Two attempts although more places follow in the candidate list: probing stops at the first
    // one that works, which is recorded with no error.
    EXPECT_EQ(health->attempts,
              (std::vector<Attempt>{{c.override_path, "override", c.recorded_error},
                                    {repaired, "repaired", std::nullopt}}));
    auto resolved = resolve_tool("ffmpeg");
    ASSERT_TRUE(resolved.ok()) << resolved.error();
    EXPECT_EQ(*resolved, repaired);
  }
}

TEST(ResolveTool, FailureNamesTheOverrideVariable) {
  TempDir data, empty_path, broken_libraries;
  IsolatedMediaTools isolated(data.path());
  ScopedEnv path("PATH", empty_path.path().string());
  // A C library that cannot be loaded makes every installed tool (and the
  // shell of the fake override) fail to start, whatever the machine has.
  write_file(broken_libraries / "libc.so.6", "");
  // Child processes inherit this, while the running test has its C library loaded already. The
  // dynamic loader gives up with status 127 before the script's shell starts, so 127 is expected
  // below and not the 3 from exit 3.
  ScopedEnv loader("LD_LIBRARY_PATH", broken_libraries.path().string());
  const fs::path failing = write_script(data / "failing", "exit 3");

  for (const char* name : {"yt-dlp", "ffmpeg", "deno"}) {
    SCOPED_TRACE(name);
    const std::string variable = tool_override_variable(name);
    ScopedEnv override_variable(variable, failing.string());
    auto health = probe_tool(name, CancelFlag{});
    ASSERT_TRUE(health.ok()) << health.error();
    ASSERT_FALSE(health->available);
    ASSERT_TRUE(health->error.has_value());
    ASSERT_FALSE(health->attempts.empty());
    EXPECT_EQ(health->attempts.front().origin, "override");

    auto resolved = resolve_tool(name);
    ASSERT_FALSE(resolved.ok());
    // The probe text comes from a separate run, so both runs must fail with identical text. For
    // ffmpeg the message names VLMR_FFMPEG and then ends with that text.
    EXPECT_EQ(resolved.error(), std::string(name) + "를 실행할 수 없습니다. " + variable +
                                    "에 실행 파일 경로를 지정해주세요. " + *health->error);
    EXPECT_THAT(resolved.error(), ::testing::HasSubstr("도구 실행 실패 (exit status: 127)"));
  }

  ScopedEnv ffmpeg("VLMR_FFMPEG", failing.string());
  auto pair = resolve_ffmpeg_pair();
  ASSERT_FALSE(pair.ok());
  EXPECT_THAT(pair.error(), StartsWith("ffmpeg를 실행할 수 없습니다. VLMR_FFMPEG에"));
}

TEST(ResolveTool, EveryResolutionProbesAgain) {
  TempDir data;
  IsolatedMediaTools isolated(data.path());
  ScopedEnv ffmpeg("VLMR_FFMPEG", kFakeFfmpeg.string());
  // This needs a working system ffprobe at this path. It does not write to the call log, so the
  // log counts ffmpeg probes alone.
  ScopedEnv ffprobe("VLMR_FFPROBE", "/usr/bin/ffprobe");
  ScopedEnv log("VLMR_FAKE_CALL_LOG", (data / "calls").string());

  ASSERT_TRUE(resolve_tool("ffmpeg").ok());
  ASSERT_TRUE(resolve_tool("ffmpeg").ok());
  EXPECT_EQ(read_file(data / "calls"), "-version\n-version\n");

  auto pair = resolve_ffmpeg_pair();
  ASSERT_TRUE(pair.ok()) << pair.error();
  EXPECT_EQ(pair->ffmpeg, kFakeFfmpeg);
  EXPECT_EQ(pair->ffprobe, fs::path("/usr/bin/ffprobe"));
  EXPECT_EQ(read_file(data / "calls"), "-version\n-version\n-version\n");
}

TEST(ResolveFfmpegPair, CallerWorkRunsBesideResolutionAndAgainWhenItSettlesElsewhere) {
  TempDir data;
  IsolatedMediaTools isolated(data.path());
  const fs::path failing = write_script(data / "ffprobe-broken", "exit 3");
  for (const bool broken_first : {false, true}) {
    SCOPED_TRACE(broken_first);
    // A broken override is the candidate tried first; resolution then
    // settles on the next one.
    ScopedEnv ffprobe("VLMR_FFPROBE",
                      broken_first ? std::optional<std::string>(failing.string()) : std::nullopt);
    std::vector<fs::path> runs;
    // The callback gets the ffprobe path under trial. runs is read without a lock afterwards, so
    // the callback must have finished by the time the call returns.
    auto pair = resolve_ffmpeg_pair([&](const fs::path& path) { runs.push_back(path); });
    ASSERT_TRUE(pair.ok()) << pair.error();
    if (broken_first) {
      ASSERT_EQ(runs.size(), 2u);
      EXPECT_EQ(runs.front(), failing);
    } else {
      ASSERT_EQ(runs.size(), 1u);
    }
    EXPECT_EQ(runs.back(), pair->ffprobe);
  }
}

// A tool that logs each call's first argument and answers its version probe.
fs::path logging_tool(const fs::path& path, const fs::path& log) {
  // One line per call lets line_count count calls. The single quotes let the log path hold spaces.
  return write_script(path, "echo \"$1\" >> '" + log.string() + "'\necho \"tool version 1\"");
}

std::size_t line_count(const fs::path& path) {
  // The log does not exist until a tool has run, and that counts as zero calls.
  const std::string text = fs::exists(path) ? read_file(path) : std::string();
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(FfmpegPairMemo, ProbesAgainOnlyWhenWhatResolutionSeesHasChanged) {
  TempDir data;
  IsolatedMediaTools isolated(data.path());
  const fs::path calls = data / "calls";
  const fs::path ffmpeg = logging_tool(data / "ffmpeg", calls);
  const fs::path ffprobe = logging_tool(data / "ffprobe", calls);
  ScopedEnv ffmpeg_variable("VLMR_FFMPEG", ffmpeg.string());
  ScopedEnv ffprobe_variable("VLMR_FFPROBE", ffprobe.string());
  FfmpegPairMemo memo;

  std::vector<fs::path> beside;
  for (int i = 0; i < 3; ++i) {
    auto pair = memo.resolve([&](const fs::path& path) { beside.push_back(path); });
    ASSERT_TRUE(pair.ok()) << pair.error();
    EXPECT_EQ(pair->ffmpeg, ffmpeg);
    EXPECT_EQ(pair->ffprobe, ffprobe);
  }
  // Three calls to resolve give two log lines, so the second and third took the kept pair without
  // running either tool.
  EXPECT_EQ(line_count(calls), 2u) << "one version probe per tool";
  EXPECT_EQ(beside, std::vector<fs::path>(3, ffprobe)) << "the caller's work runs every time";

  // A tool replaced in place is a new file: both are resolved again.
  logging_tool(data / "ffprobe.new", calls);
  // The path and the script text stay the same, so the change has to be noticed from the file
  // itself. Both tools are probed again: 2 + 2 = 4 lines, and the next call adds none.
  fs::rename(data / "ffprobe.new", ffprobe);
  ASSERT_TRUE(memo.resolve().ok());
  EXPECT_EQ(line_count(calls), 4u);
  ASSERT_TRUE(memo.resolve().ok());
  EXPECT_EQ(line_count(calls), 4u);

  // Another override is another candidate list.
  const fs::path other = logging_tool(data / "ffprobe-other", calls);
  {
    ScopedEnv changed("VLMR_FFPROBE", other.string());
    auto pair = memo.resolve();
    ASSERT_TRUE(pair.ok()) << pair.error();
    EXPECT_EQ(pair->ffprobe, other);
    EXPECT_EQ(line_count(calls), 6u);
  }

  // A pair settled after a failed version probe is never kept: the failing
  // candidate is tried on every call.
  const fs::path broken =
      write_script(data / "ffprobe-broken", "echo \"$1\" >> '" + calls.string() + "'\nexit 3");
  ScopedEnv broken_variable("VLMR_FFPROBE", broken.string());
  for (int i = 0; i < 2; ++i) {
    const std::size_t before = line_count(calls);
    auto pair = memo.resolve();
    ASSERT_TRUE(pair.ok()) << pair.error();
    EXPECT_NE(pair->ffprobe, broken);
    // The ffprobe finally chosen does not write to this log, so each round adds two lines: 6 to 8,
    // then 8 to 10.
    EXPECT_EQ(line_count(calls), before + 2) << "ffmpeg and the broken ffprobe, again";
  }
}

TEST(ResolveTool, UnknownNameIsTheProbeError) {
  // Names are matched with their case, and the probe's message is passed on bare, without the
  // advice about an override variable.
  auto resolved = resolve_tool("FFMPEG");
  ASSERT_FALSE(resolved.ok());
  EXPECT_EQ(resolved.error(), "알 수 없는 미디어 도구입니다.");
}

}  // namespace
}  // namespace vlmr
