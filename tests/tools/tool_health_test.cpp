/*
 * Checks how media tools are found, run and described, by probing real files: installed programs,
 * a fake ffmpeg, and shell scripts written to temporary folders. A probe tries its candidates in
 * order and fills one Health record, which many tests compare as a whole with one built from
 * fresh_record(). A broken or absent tool is still a successful result with a status in it; only
 * cancellation, an unknown name or a failed protocol query makes the call itself fail. The later
 * tests feed the summary line, the executable header reader and the JSON forms directly.
 */
#include "tools/tool_health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <array>
#include <cstdint>
#include <thread>

#include "foundation/json_io.h"
#include "test_support.h"

namespace vlmr {

// Readable failure messages for whole-record comparisons.
static void PrintTo(const Health& health, std::ostream* os) {
  *os << dump_json(health_to_ordered(health));
}

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::IsolatedMediaTools;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_file;
using testing::write_script;

// Selected through VLMR_FFMPEG. Its protocol list comes from the file named in
// VLMR_FAKE_PROTOCOLS, and without that variable the protocol run exits with 1.
const fs::path kFakeFfmpeg = fs::path(VLMR_TEST_FAKES) / "fake-ffmpeg";

// Translates the kernel's machine names into those used in the records, for example "aarch64" into
// "arm64". Installed binaries are expected to match the machine that runs the test.
std::vector<std::string> host_architectures() {
  utsname host{};
  ::uname(&host);
  const std::string machine = host.machine;
  if (machine == "x86_64") return {"x86_64"};
  if (machine == "aarch64") return {"arm64"};
  if (machine == "i686" || machine == "i386") return {"x86"};
  return {"arm"};
}

// A record as a probe starts it, for building expectations.
Health fresh_record(const std::string& name, const std::string& version_arg) {
  // Fields left alone keep Health's own defaults, and the tests for missing tools use those
  // defaults as their expected values.
  Health health;
  health.name = name;
  health.version_args = {version_arg};
  return health;
}

// ---- probes of real and fake tools ----

TEST(ToolHealthRows, InstalledToolsAreHealthy) {
  // Needs the real tools in place: five in /usr/bin and deno below the source folder.
  TempDir state, empty_path;
  IsolatedMediaTools isolated(state.path());
  // PATH names an empty folder, so the rows can only come from the fixed locations. Otherwise a
  // tool might be reported with the origin "PATH" instead of "system".
  ScopedEnv path("PATH", empty_path.path().string());

  auto rows = tool_health_rows(kMediaToolNames, CancelFlag{});
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 6u);

  struct Expected {
    fs::path path;
    const char* origin;
    const char* version_arg;
    // False for a script, which has no executable header and therefore an empty list of
    // architectures.
    bool elf;
  };
  const fs::path deno = fs::path(VLMR_SOURCE_DIR) / "artifacts/tools/deno";
  const Expected expected[] = {
      {"/usr/bin/ffmpeg", "system", "-version", true},
      {"/usr/bin/ffprobe", "system", "-version", true},
      {"/usr/bin/oiiotool", "system", "--version", true},
      {"/usr/bin/ocioconvert", "system", "--help", true},
      {"/usr/bin/yt-dlp", "system", "--version", false},  // a Python script
      {deno, "development", "--version", true},
  };
  for (std::size_t i = 0; i < 6; ++i) {
    const Health& row = (*rows)[i];
    const Expected& want = expected[i];
    SCOPED_TRACE(row.name);
    // Rows come back in the order of the requested names, which is what lets the two tables be
    // compared by index.
    EXPECT_EQ(row.name, kMediaToolNames[i]);
    EXPECT_TRUE(row.available);
    EXPECT_EQ(row.status, "ok");
    EXPECT_EQ(row.path, want.path);
    EXPECT_EQ(row.origin, want.origin);
    EXPECT_EQ(row.architectures, want.elf ? host_architectures() : std::vector<std::string>{});
    EXPECT_EQ(row.version_args, std::vector<std::string>{want.version_arg});
    EXPECT_EQ(row.error, std::nullopt);
    // The candidate that answers is listed as well, without an error, so a healthy tool has one
    // attempt and no failed ones.
    EXPECT_EQ(row.attempts, (std::vector<Attempt>{{want.path, want.origin, std::nullopt}}));
    EXPECT_EQ(row.failed_candidates, 0u);
    EXPECT_TRUE(row.warnings.empty());
    EXPECT_FALSE(row.probe_summary.empty());
    // ocioconvert is probed with --help, whose first line is no version. The line is kept as the
    // summary while the version stays empty.
    if (row.name == "ocioconvert") {
      EXPECT_EQ(row.version, "");
    } else {
      EXPECT_EQ(row.version, row.probe_summary);
    }
  }
  EXPECT_THAT((*rows)[0].version, StartsWith("ffmpeg version"));
  EXPECT_THAT((*rows)[5].version, StartsWith("deno "));
}

TEST(ProbeTool, FailingRunIsRecorded) {
  TempDir dir;
  // Writes to both streams before failing. Only the standard error text enters the message;
  // "partial" appears nowhere in the record.
  const fs::path tool =
      write_script(dir / "ffprobe", "printf 'partial'; printf 'bad build' >&2; exit 3");
  auto health = probe_tool_at_path("ffprobe", tool, CancelFlag{});
  ASSERT_TRUE(health.ok()) << health.error();

  const std::string error = "도구 실행 실패 (exit status: 3): bad build";
  // Version, summary and architectures stay empty: the run failed, and a script has no header to
  // read.
  Health expected = fresh_record("ffprobe", "-version");
  expected.status = "error";
  expected.path = tool;
  expected.origin = "explicit";
  expected.error = error;
  // The same error stands in the attempt and in the record, because the last failed run also
  // explains the overall result.
  expected.attempts = {{tool, "explicit", error}};
  expected.failed_candidates = 1;
  EXPECT_EQ(*health, expected);
}

TEST(ProbeTool, MissingExplicitPathIsMissing) {
  TempDir dir;
  auto health = probe_tool_at_path("ffmpeg", dir / "absent", CancelFlag{});
  // The call succeeds although the tool is absent; the absence is reported inside the record.
  ASSERT_TRUE(health.ok()) << health.error();

  Health expected = fresh_record("ffmpeg", "-version");
  expected.path = dir / "absent";
  expected.origin = "explicit";
  // Two texts for one cause: the record says that no executable was found, the attempt that the
  // given path does not exist.
  expected.error = "실행 파일을 찾을 수 없습니다.";
  expected.attempts = {{dir / "absent", "explicit", "지정한 실행 파일이 없습니다."}};
  expected.failed_candidates = 1;
  EXPECT_EQ(*health, expected);

  // A folder is no executable either.
  auto folder = probe_tool_at_path("ffmpeg", dir.path(), CancelFlag{});
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(folder->status, "missing");
}

TEST(ProbeTool, RelativePathIsJoinedToTheCurrentFolder) {
  auto health = probe_tool_at_path("deno", "no/such/deno", CancelFlag{});
  ASSERT_TRUE(health.ok()) << health.error();
  // The path is made absolute even though no file exists there, so the record shows where the
  // search took place.
  EXPECT_EQ(health->path, fs::current_path() / "no/such/deno");
}

TEST(ProbeTool, NoCandidatesIsMissingEvenWhenCancelled) {
  // With no candidates there is no run to interrupt, so a flag that is already set changes nothing
  // and the record still comes back.
  for (bool cancelled : {false, true}) {
    CancelFlag cancel;
    if (cancelled) cancel.set();
    auto health = probe_tool_candidates("oiiotool", {}, cancel);
    ASSERT_TRUE(health.ok()) << health.error();
    Health expected = fresh_record("oiiotool", "--version");
    expected.error = "실행 파일을 찾을 수 없습니다.";
    EXPECT_EQ(*health, expected);
  }
}

TEST(ProbeTool, SecondCandidateAnswersAfterTheFirstFails) {
  TempDir dir;
  // echo ends its text with a newline, and the expected error below keeps it: standard error is
  // quoted untrimmed.
  const fs::path broken = write_script(dir / "ffmpeg", "echo no >&2; exit 3");
  auto health = probe_tool_candidates(
      "ffmpeg", {{dir / "gone", "PATH"}, {broken, "PATH"}, {"/usr/bin/ffmpeg", "system"}},
      CancelFlag{});
  ASSERT_TRUE(health.ok()) << health.error();
  EXPECT_TRUE(health->available);
  EXPECT_EQ(health->status, "ok");
  EXPECT_EQ(health->error, std::nullopt);
  EXPECT_EQ(health->path, fs::path("/usr/bin/ffmpeg"));
  EXPECT_EQ(health->origin, "system");
  // The first existing file was a script; the record describes the winner.
  EXPECT_EQ(health->architectures, host_architectures());
  // The absent first candidate is neither counted nor listed, since its origin is "PATH". A
  // missing path of origin "explicit" or "override" is recorded, as other tests here show.
  EXPECT_EQ(health->failed_candidates, 1u);
  EXPECT_EQ(health->attempts,
            (std::vector<Attempt>{{broken, "PATH", "도구 실행 실패 (exit status: 3): no\n"},
                                  {"/usr/bin/ffmpeg", "system", std::nullopt}}));
  EXPECT_THAT(health->version, StartsWith("ffmpeg version"));
}

TEST(ProbeTool, SummaryLineComesFromTheAnsweringRun) {
  struct Case {
    const char* name;
    const char* script;
    const char* version;
    const char* summary;
  };
  // The exit status alone decides about health: "true" prints nothing and still counts as ok, with
  // an empty version and summary.
  const Case cases[] = {
      // Version only on standard error, standard output blank.
      {"oiiotool", "printf ' \\n\\t\\r\\n'; printf '\\n  oiiotool 9.9 \\r\\nmore\\n' >&2",
       "oiiotool 9.9", "oiiotool 9.9"},
      // ocioconvert answers its help text, which is no version.
      {"ocioconvert", "echo 'ocioconvert -- apply colorspace transform'; echo usage", "",
       "ocioconvert -- apply colorspace transform"},
      {"deno", "true", "", ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path tool = write_script(dir / c.name, c.script);
    auto health = probe_tool_at_path(c.name, tool, CancelFlag{});
    ASSERT_TRUE(health.ok()) << health.error();
    EXPECT_EQ(health->status, "ok");
    EXPECT_TRUE(health->available);
    EXPECT_EQ(health->version, c.version);
    EXPECT_EQ(health->probe_summary, c.summary);
  }
}

TEST(ProbeTool, ManyFailuresAreCountedButListedOnlyUpToTheLimit) {
  TempDir dir;
  const fs::path first = write_script(dir / "first", "exit 3");
  const fs::path broken = write_script(dir / "yt-dlp", "exit 3");
  // Forty runs of failing scripts, most of them the same file, as repeated candidates are not
  // merged. Together with the missing override added below that makes 41 failures.
  std::vector<ToolCandidate> candidates(40, ToolCandidate{broken, "PATH"});
  candidates.front() = {first, "bundled"};
  // A missing override after the limit is still listed.
  candidates.push_back({dir / "absent", "override"});
  auto health = probe_tool_candidates("yt-dlp", candidates, CancelFlag{});
  ASSERT_TRUE(health.ok()) << health.error();
  EXPECT_EQ(health->status, "error");
  // Nothing answered: the record names the first file that was found.
  EXPECT_EQ(health->path, first);
  EXPECT_EQ(health->origin, "bundled");
  EXPECT_EQ(health->failed_candidates, 41u);
  // The first 32 failed runs are listed and the later eight only counted. The missing override is
  // listed regardless of the limit, so 32 + 1 = 33 entries and the override is at index 32.
  ASSERT_EQ(health->attempts.size(), 33u);
  EXPECT_EQ(health->attempts[31].error, "도구 실행 실패 (exit status: 3): ");
  EXPECT_EQ(health->attempts[32],
            (Attempt{dir / "absent", "override", "지정한 실행 파일이 없습니다."}));
  // The last failed run, not the missing override, is the record's error.
  EXPECT_EQ(health->error, "도구 실행 실패 (exit status: 3): ");
}

TEST(ProbeTool, CancelStopsTheProbe) {
  TempDir dir, state;
  IsolatedMediaTools isolated(state.path());
  CancelFlag cancelled;
  cancelled.set();
  auto before = probe_tool("ffmpeg", cancelled);
  ASSERT_FALSE(before.ok());
  // Cancellation is a failed result, not a record with a status, so it cannot be mistaken for a
  // broken tool.
  EXPECT_EQ(before.error(), kCancelledText);

  // Set while the version run is under way.
  const fs::path slow = write_script(dir / "ffmpeg", "sleep 30");
  CancelFlag cancel;
  // The thread holds a copy of the flag, so this works only because copies of a CancelFlag share
  // one state.
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.set();
  });
  auto during =
      probe_tool_candidates("ffmpeg", {{slow, "PATH"}, {"/usr/bin/ffmpeg", "system"}}, cancel);
  canceller.join();
  ASSERT_FALSE(during.ok());
  // A working ffmpeg stands second in the list. A cancelled run must end the probe, not count as a
  // failure that moves on to the next candidate.
  EXPECT_EQ(during.error(), kCancelledText);
}

TEST(ProbeTool, RefusesUnknownNames) {
  // Names are matched exactly: letter case, a trailing space or an underscore for the hyphen each
  // make a name unknown.
  for (const char* name : {"FFmpeg", "ffmpeg ", "", "node", "yt_dlp"}) {
    auto probed = probe_tool(name, CancelFlag{});
    ASSERT_FALSE(probed.ok()) << name;
    EXPECT_EQ(probed.error(), "알 수 없는 미디어 도구입니다.");
    // Giving the path of a working program does not get round the name check.
    auto at_path = probe_tool_at_path(name, "/usr/bin/ffmpeg", CancelFlag{});
    ASSERT_FALSE(at_path.ok()) << name;
    EXPECT_EQ(at_path.error(), "알 수 없는 미디어 도구입니다.");
  }
  // One unknown name fails the whole list, so no row for deno is returned either.
  auto rows = tool_health_rows(std::array<std::string_view, 2>{"deno", "nope"}, CancelFlag{});
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error(), "알 수 없는 미디어 도구입니다.");
}

TEST(ToolSummaryLine, FirstNonBlankLineTrimmedAndCut) {
  // Each of these characters takes three bytes in UTF-8, which tells a limit in characters from
  // one in bytes: 1024 of them are 3072 bytes and are kept whole.
  std::string korean_2000, korean_1024;
  for (int i = 0; i < 2000; ++i) korean_2000 += "가";
  for (int i = 0; i < 1024; ++i) korean_1024 += "가";
  struct Case {
    std::string out, err, expected;
  };
  // Standard error is used only when standard output is blank. Unicode spaces are trimmed too, and
  // each invalid byte becomes U+FFFD, so two bad bytes give two marks. The last case keeps 1023
  // letters and one Korean character: 1024 characters, though 1026 bytes.
  const Case cases[] = {
      {"ffmpeg version 6\nbuilt with gcc", "ignored", "ffmpeg version 6"},
      {"\n \r\n  v1.2  \r\nnext", "", "v1.2"},
      {" \t\r\n\f", "  from stderr \n", "from stderr"},
      // A vertical tab is not blank for the choice of stream, but is white
      // space for the line: no summary at all.
      {"\v", "from stderr", ""},
      {"", "", ""},
      {"\xE3\x80\x80 이름 \xC2\xA0\nx", "", "이름"},
      {"\xFF\xFE ok", "", "\xEF\xBF\xBD\xEF\xBF\xBD ok"},
      {korean_2000, "", korean_1024},
      {std::string(1023, 'a') + "가나다", "", std::string(1023, 'a') + "가"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tool_summary_line(c.out, c.err), c.expected) << c.out.substr(0, 40);
}

// ---- executable headers ----

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  // Takes int so that values above 127 can be listed as they are; the cast stores the same bit
  // pattern whether char is signed or not.
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string u32_be(std::uint32_t v) {
  // Highest byte first, so 7 becomes 0, 0, 0, 7. The universal headers below need both byte
  // orders.
  return bytes({int(v >> 24), int(v >> 16 & 255), int(v >> 8 & 255), int(v & 255)});
}
std::string u32_le(std::uint32_t v) {
  return bytes({int(v & 255), int(v >> 8 & 255), int(v >> 16 & 255), int(v >> 24)});
}

std::string elf(int data_encoding, int machine_hi, int machine_lo) {
  // The magic number, then 2 for the 64-bit class and the byte order: 1 is little-endian, 2
  // big-endian.
  std::string h = bytes({0x7F, 'E', 'L', 'F', 2, data_encoding});
  // Pads to offset 18, where an ELF header stores its machine number.
  h.resize(18, '\0');
  // The two machine bytes are written in argument order whatever the encoding, so 62 is passed as
  // (62, 0) for little-endian and 183 as (0, 183) for big-endian. With the padding this gives 18 +
  // 2 + 44 = 64 bytes, the size of a 64-bit ELF header.
  return h + bytes({machine_hi, machine_lo}) + std::string(44, '\0');
}

std::string pe(std::uint32_t header_offset, int machine_lo, int machine_hi, std::size_t size) {
  std::string h = "MZ";
  // Offset 60 of the DOS header holds the position of the PE header, so the offset field has to
  // start exactly here.
  h.resize(60, '\0');
  h += u32_le(header_offset);
  // Pads up to the PE header. The offset must be at least 64, because a smaller one would cut into
  // the field just written.
  h.resize(header_offset, '\0');
  // The signature is followed by the machine number, low byte first: 0x64, 0x86 stands for 0x8664.
  h += bytes({'P', 'E', 0, 0, machine_lo, machine_hi});
  // May shorten as well as pad. With the header at 64 the machine number ends at byte 70, so a
  // size of 69 cuts off its second half.
  h.resize(size, '\0');
  return h;
}

TEST(DetectBinaryArchitectures, ReadsExecutableHeaders) {
  // The 64-bit Mach-O types are the 32-bit ones with 0x01000000 added: 12 is arm and 7 is x86.
  const std::uint32_t kArm64 = 0x0100000C, kX8664 = 0x01000007;
  struct Case {
    const char* label;
    std::string content;
    std::vector<std::string> expected;
  };
  // A universal file has a magic number, a count and then entries of 20 bytes, or 32 in the 64-bit
  // layout, each starting with its type. Results are sorted and free of repeats, so x86_64
  // followed by arm64 comes back with arm64 first. Unknown types are skipped. A count larger than
  // the data is no error: the complete entries are used and the one cut to three bytes is dropped.
  const Case cases[] = {
      {"elf little x86_64", elf(1, 62, 0), {"x86_64"}},
      {"elf big arm64", elf(2, 0, 183), {"arm64"}},
      {"elf little arm", elf(1, 40, 0), {"arm"}},
      {"elf little x86", elf(1, 3, 0), {"x86"}},
      {"elf unknown machine", elf(1, 0xF3, 0), {}},
      {"elf too short", elf(1, 62, 0).substr(0, 19), {}},
      {"mach-o 64 little arm64", bytes({0xCF, 0xFA, 0xED, 0xFE}) + u32_le(kArm64), {"arm64"}},
      {"mach-o 32 big x86", bytes({0xFE, 0xED, 0xFA, 0xCE}) + u32_be(7), {"x86"}},
      {"mach-o short", bytes({0xCF, 0xFA, 0xED, 0xFE, 0x0C, 0}), {}},
      {"universal arm64 and x86_64",
       bytes({0xCA, 0xFE, 0xBA, 0xBE}) + u32_be(2) + u32_be(kX8664) + std::string(16, '\0') +
           u32_be(kArm64) + std::string(16, '\0'),
       {"arm64", "x86_64"}},
      {"universal 64-bit entries with a repeat",
       bytes({0xCA, 0xFE, 0xBA, 0xBF}) + u32_be(3) + u32_be(kX8664) + std::string(28, '\0') +
           u32_be(kArm64) + std::string(28, '\0') + u32_be(kX8664) + std::string(28, '\0'),
       {"arm64", "x86_64"}},
      {"universal little-endian with an unknown type",
       bytes({0xBE, 0xBA, 0xFE, 0xCA}) + u32_le(3) + u32_le(12) + std::string(16, '\0') +
           u32_le(99) + std::string(16, '\0') + u32_le(7) + std::string(16, '\0'),
       {"arm", "x86"}},
      {"universal 64-bit little-endian",
       bytes({0xBF, 0xBA, 0xFE, 0xCA}) + u32_le(2) + u32_le(7) + std::string(28, '\0') +
           u32_le(kArm64) + std::string(28, '\0'),
       {"arm64", "x86"}},
      {"universal with more than sixteen entries",
       [] {
         std::string s = bytes({0xCA, 0xFE, 0xBA, 0xBE}) + u32_be(17);
         for (int i = 0; i < 16; ++i) s += u32_be(7) + std::string(16, '\0');
         // The seventeenth entry is the only arm64 one, so finding just x86 shows that reading
         // stops after sixteen.
         return s + u32_be(kArm64) + std::string(16, '\0');
       }(),
       {"x86"}},
      {"universal count beyond the bytes read",
       bytes({0xCA, 0xFE, 0xBA, 0xBE}) + u32_be(0xFFFFFFFF) + u32_be(kX8664) +
           std::string(16, '\0') + u32_be(kArm64).substr(0, 3),
       {"x86_64"}},
      {"pe x86_64", pe(64, 0x64, 0x86, 70), {"x86_64"}},
      {"pe arm64", pe(128, 0x64, 0xAA, 134), {"arm64"}},
      {"pe x86", pe(64, 0x4C, 0x01, 200), {"x86"}},
      {"pe header cut short", pe(64, 0x64, 0x86, 69), {}},
      {"pe without its signature",
       [] {
         std::string s = pe(64, 0x64, 0x86, 70);
         // Position 65 is the "E" of the signature at 64. The machine number stays intact, so the
         // signature alone decides here.
         s[65] = 'X';
         return s;
       }(),
       {}},
      {"pe header offset far away", "MZ" + std::string(58, '\0') + u32_le(0xFFFFFFF0), {}},
      {"shell script", "#!/bin/sh\necho hi\n", {}},
      {"empty", "", {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    write_file(dir / "tool", c.content);
    EXPECT_EQ(detect_binary_architectures(dir / "tool"), c.expected) << c.label;
  }
  // An absent file and a folder give the same empty answer as an unknown format; the function
  // reports no error.
  EXPECT_TRUE(detect_binary_architectures(dir / "absent").empty());
  EXPECT_TRUE(detect_binary_architectures(dir.path()).empty());
}

// ---- the ffmpeg HTTPS check ----

TEST(ToolHealthRows, FfmpegWithoutHttpsInputIsLimited) {
  struct Case {
    const char* label;
    const char* protocols;
    bool limited;
  };
  // Both https and tls must stand as whole words in the first Input section, and any white space
  // separates them. Names listed under Output or in a second Input section do not count, because
  // the check is about reading from HTTPS.
  const Case cases[] = {
      {"https and tls in",
       "Supported file protocols:\nInput:\n  file\n  https\n  tls\nOutput:\n  file\n", false},
      {"crlf lines", "Input:\r\n  https\r\n  tls\r\nOutput:\r\n", false},
      {"unicode spaces", "Input:\xE3\x80\x80https\xC2\xA0tls", false},
      {"https without tls", "Input:\n  https\nOutput:\n  https\n  tls\n", true},
      {"both only as output", "Input:\n  file\nOutput:\n  https\n  tls\n", true},
      {"no input section", "https tls\n", true},
      {"second input section", "Input:\n  file\nInput:\n  https\n  tls\n", true},
      {"words must match whole", "Input:\n  https2\n  tlsv\n", true},
  };
  TempDir dir, state;
  IsolatedMediaTools isolated(state.path());
  ScopedEnv ffmpeg("VLMR_FFMPEG", kFakeFfmpeg.string());
  ScopedEnv list("VLMR_FAKE_PROTOCOLS", (dir / "protocols").string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The variable keeps naming the same file, so rewriting that file is enough to give the fake
    // ffmpeg a new answer for each case.
    write_file(dir / "protocols", c.protocols);
    auto rows = tool_health_rows(std::array<std::string_view, 1>{"ffmpeg"}, CancelFlag{});
    ASSERT_TRUE(rows.ok()) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    const Health& row = rows->front();
    // A limited ffmpeg stays available: it runs, and only the status and one warning tell it from
    // a healthy one.
    EXPECT_TRUE(row.available);
    EXPECT_EQ(row.path, kFakeFfmpeg);
    EXPECT_EQ(row.status, c.limited ? "limited" : "ok");
    EXPECT_EQ(row.warnings, c.limited ? std::vector<std::string>{std::string(kLimitedFfmpegWarning)}
                                      : std::vector<std::string>{});
  }
}

TEST(ToolHealthRows, FailedProtocolRunFailsTheWholeInventory) {
  TempDir state;
  IsolatedMediaTools isolated(state.path());
  ScopedEnv ffmpeg("VLMR_FFMPEG", kFakeFfmpeg.string());
  // Without a list the fake fails its protocol run although its version run works.
  ScopedEnv list("VLMR_FAKE_PROTOCOLS", std::nullopt);
  auto rows = tool_health_rows(std::array<std::string_view, 2>{"ffprobe", "ffmpeg"}, CancelFlag{});
  // Unlike a failed version run, this error does not go into the row. It fails the call, and the
  // row for ffprobe is lost with it.
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error(), "도구 실행 실패 (exit status: 1): no protocol list\n");

  CancelFlag cancel;
  cancel.set();
  auto cancelled = tool_health_rows(kMediaToolNames, cancel);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), kCancelledText);
}

// ---- JSON forms ----

Health sample_health() {
  // Has one attempt with an error and one without, and leaves the record's own error unset, so the
  // JSON tests meet both text and null.
  Health h = fresh_record("ffmpeg", "-version");
  h.available = true;
  h.status = "limited";
  h.path = "/usr/bin/ffmpeg";
  h.origin = "system";
  h.architectures = {"x86_64"};
  h.version = "ffmpeg version 6";
  h.probe_summary = "ffmpeg version 6";
  h.attempts = {{"/opt/ff", "override", "지정한 실행 파일이 없습니다."},
                {"/usr/bin/ffmpeg", "system", std::nullopt}};
  h.failed_candidates = 1;
  h.warnings = {std::string(kLimitedFfmpegWarning)};
  return h;
}

TEST(HealthJson, DirectFormKeepsDeclarationOrder) {
  Health h = fresh_record("deno", "--version");
  h.attempts = {{"/x/deno", "PATH", "boom"}};
  h.failed_candidates = 1;
  h.status = "error";
  h.error = "boom";
  // Compares the complete text, since the order of the keys is part of what is promised here. Path
  // and origin were never set and appear as null; they are not left out.
  EXPECT_EQ(dump_json(health_to_ordered(h)),
            R"({"name":"deno","available":false,"status":"error","path":null,"origin":null,)"
            R"("architectures":[],"version":"","probeSummary":"","versionArgs":["--version"],)"
            R"("error":"boom","attempts":[{"path":"/x/deno","origin":"PATH","error":"boom"}],)"
            R"("failedCandidates":1,"warnings":[]})");
}

TEST(HealthJson, ValueFormSortsKeys) {
  // nlohmann::json keeps its objects sorted by key, so this form loses the declaration order that
  // the other one keeps.
  const nlohmann::json value = health_to_value(sample_health());
  std::vector<std::string> keys;
  for (const auto& [key, _] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"architectures", "attempts", "available", "error",
                                      "failedCandidates", "name", "origin", "path", "probeSummary",
                                      "status", "version", "versionArgs", "warnings"}));
  EXPECT_EQ(dump_json(value["attempts"][1]),
            R"({"error":null,"origin":"system","path":"/usr/bin/ffmpeg"})");
  EXPECT_TRUE(value["error"].is_null());
}

TEST(HealthJson, ReadsBackWhatItWrites) {
  const Health h = sample_health();
  // Reads back along two ways, straight from the value and through written text. Reading goes by
  // key, so the different key orders of the two forms make no difference.
  auto from_value = health_from_value(health_to_value(h));
  ASSERT_TRUE(from_value.ok()) << from_value.error();
  EXPECT_EQ(*from_value, h);
  auto parsed = parse_json(dump_json(health_to_ordered(h), 2), true);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  auto from_text = health_from_value(*parsed);
  ASSERT_TRUE(from_text.ok()) << from_text.error();
  EXPECT_EQ(*from_text, h);
}

TEST(HealthJson, ReadingRules) {
  const nlohmann::json full = health_to_value(sample_health());
  // These nine keys must be present. The other four (path, origin, error and warnings) may be
  // absent, as the sparse record below shows.
  for (const char* key : {"name", "available", "status", "architectures", "version", "probeSummary",
                          "versionArgs", "attempts", "failedCandidates"}) {
    // A new copy for each key, so that only one is missing at a time and the message names that
    // one.
    nlohmann::json value = full;
    value.erase(key);
    auto read = health_from_value(value);
    ASSERT_FALSE(read.ok()) << key;
    EXPECT_EQ(read.error(), "missing field `" + std::string(key) + "`");
  }

  nlohmann::json sparse = full;
  for (const char* key : {"path", "origin", "error", "warnings"}) sparse.erase(key);
  sparse["attempts"][0].erase("error");
  // Keys the reader does not know are ignored, not refused.
  sparse["unknown"] = {1, 2};
  auto read = health_from_value(sparse);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->path, std::nullopt);
  EXPECT_EQ(read->origin, std::nullopt);
  EXPECT_EQ(read->error, std::nullopt);
  EXPECT_TRUE(read->warnings.empty());
  EXPECT_EQ(read->attempts[0].error, std::nullopt);

  // An attempt may lack its error but not its path, and the message names only the inner key.
  nlohmann::json no_attempt_path = full;
  no_attempt_path["attempts"][1].erase("path");
  auto missing_path = health_from_value(no_attempt_path);
  ASSERT_FALSE(missing_path.ok());
  EXPECT_EQ(missing_path.error(), "missing field `path`");

  // Types are not converted: "yes" is no boolean, and a count must be a whole number of at least
  // 0. Absent warnings mean an empty list, yet an explicit null is refused.
  for (auto [key, bad] :
       std::vector<std::pair<const char*, nlohmann::json>>{{"available", "yes"},
                                                           {"failedCandidates", -1},
                                                           {"failedCandidates", 1.5},
                                                           {"architectures", "x86_64"},
                                                           {"path", 7},
                                                           {"warnings", nullptr}}) {
    nlohmann::json value = full;
    value[key] = bad;
    EXPECT_FALSE(health_from_value(value).ok()) << key << " = " << bad;
  }

  // The refusal comes from parsing, before health_from_value sees anything. By default nlohmann's
  // parser would keep the last of the two names without a word.
  auto duplicated = parse_json(R"({"name":"ffmpeg","name":"deno"})", true);
  ASSERT_FALSE(duplicated.ok());
  EXPECT_EQ(duplicated.error(), "duplicate field `name`");
}

}  // namespace
}  // namespace vlmr
