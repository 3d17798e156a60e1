/*
 * Checks the on-disk store below the tool repair: generation ids, the active.json pointer, the
 * generation folders, the lock file and the receipt. Lookups go from the pointer file to a
 * generation folder and then to a tool file, and the tests put a link, a folder, a wrong size or
 * bad content at each step to see whether it ends in "nothing" or in an error. The writing side is
 * checked for exact bytes, for permissions and for leaving the old file alone when a write fails.
 * The tests work in temporary folders and need no download service.
 */
#include "tools/tool_repair.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "foundation/json_io.h"
#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_file;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_file;

// The first text is for a pointer file of the wrong kind or size, the second for JSON that parses
// but holds refused values. Faults in the JSON itself keep the reader's own message.
constexpr const char* kBadPointerFile = "도구 활성화 기록이 올바르지 않습니다.";
constexpr const char* kUnsupported = "지원하지 않는 도구 활성화 기록입니다.";
constexpr const char* kNoGeneration = "도구 폴더가 없습니다.";

// The id is pasted in without escaping, so it must not contain quotes or backslashes. The
// "previous" key is left out, which reads as null.
std::string pointer_text(const std::string& generation) {
  return R"({"schema": 1, "platform": "linux", "generation": ")" + generation + R"("})";
}

// Names in a folder, for checking that nothing was left or created.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(GenerationId, OnlyPlainShortNamesAreSafe) {
  // "..." and "..a" pass because only the exact names "." and ".." are refused, not dots as such.
  // A length of 128 is the longest allowed.
  for (const std::string& id :
       std::vector<std::string>{"a", "generation-Ab_9.x", "...", "..a", "-", std::string(128, 'a')})
    EXPECT_TRUE(is_safe_generation_id(id)) << id;
  // The last entry needs its explicit length of 3. Built from the plain literal, the string would
  // end at the zero byte and become "a", which is a valid id.
  for (const std::string& id :
       std::vector<std::string>{"", ".", "..", "a/b", "../x", "a b", "가", std::string(129, 'a'),
                                std::string("a\0b", 3)})
    EXPECT_FALSE(is_safe_generation_id(id)) << id;
}

TEST(ToolStore, NoStoreGivesNothingAndCreatesNothing) {
  TempDir data;
  // find_repaired_tool takes no folder argument; this variable is what leads it to the test's data
  // folder.
  ScopedEnv state("VLMR_STATE_DIR", data.path().string());
  EXPECT_EQ(find_repaired_tool("ffmpeg"), std::nullopt);
  EXPECT_EQ(active_generation_dir(data.path()), std::nullopt);
  auto pointer = read_active_pointer(tool_store_dir(data.path()));
  // A missing pointer file is a success with an empty value, not an error, since a machine without
  // repairs is a normal state.
  ASSERT_TRUE(pointer.ok()) << pointer.error();
  EXPECT_EQ(*pointer, std::nullopt);
  EXPECT_TRUE(fs::is_empty(data.path()));
}

TEST(ToolStore, OffersOnlyRegularToolFilesOfTheActiveGeneration) {
  TempDir data;
  ScopedEnv state("VLMR_STATE_DIR", data.path().string());
  const fs::path store = tool_store_dir(data.path());
  EXPECT_EQ(store, data / "tool-repair" / "linux");
  const fs::path generation = store / "generation-a";
  write_file(store / "active.json", pointer_text("generation-a"));
  write_file(generation / "ffmpeg", "binary");
  // "node" is a regular file in the active generation and is still not offered, because it is not
  // one of the known tool names.
  write_file(generation / "node", "binary");
  // The link leads to a real file in the same folder, so its refusal below shows that the entry
  // itself has to be a regular file.
  fs::create_symlink(generation / "ffmpeg", generation / "ffprobe");
  fs::create_directory(generation / "oiiotool");

  EXPECT_EQ(active_generation_dir(data.path()), generation);
  EXPECT_EQ(find_repaired_tool("ffmpeg"), generation / "ffmpeg");
  // In turn: a link, a folder, a file that is absent, a name that is not a tool, and a tool name
  // in the wrong case.
  for (const char* name : {"ffprobe", "oiiotool", "yt-dlp", "node", "FFMPEG"})
    EXPECT_EQ(find_repaired_tool(name), std::nullopt) << name;
}

TEST(ToolStore, PointerFileMustBeARealFile) {
  TempDir data;
  ScopedEnv state("VLMR_STATE_DIR", data.path().string());
  const fs::path store = tool_store_dir(data.path());
  write_file(store / "generation-a" / "ffmpeg", "binary");
  write_file(data / "elsewhere.json", pointer_text("generation-a"));

  // The target holds a valid pointer, so the error can come only from the link. find_repaired_tool
  // turns that error into "no tool".
  fs::create_symlink(data / "elsewhere.json", store / "active.json");
  auto linked = read_active_pointer(store);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), kBadPointerFile);
  EXPECT_EQ(find_repaired_tool("ffmpeg"), std::nullopt);

  fs::remove(store / "active.json");
  // A link to nothing counts as no pointer file at all, so it gives an empty success where the
  // working link gave an error.
  fs::create_symlink(data / "nowhere.json", store / "active.json");
  auto dangling = read_active_pointer(store);
  ASSERT_TRUE(dangling.ok()) << dangling.error();
  EXPECT_EQ(*dangling, std::nullopt);

  fs::remove(store / "active.json");
  fs::create_directory(store / "active.json");
  auto folder = read_active_pointer(store);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), kBadPointerFile);
}

TEST(ToolStore, PointerFileSizeLimit) {
  TempDir data;
  const fs::path store = tool_store_dir(data.path());
  std::string text = pointer_text("generation-a");
  // Spaces after the closing brace are legal JSON, so the text can be padded to exactly the limit
  // and still parse. One more space then fails on size alone.
  text.resize(kMaxPointerBytes, ' ');
  write_file(store / "active.json", text);
  auto at_limit = read_active_pointer(store);
  ASSERT_TRUE(at_limit.ok()) << at_limit.error();
  ASSERT_TRUE(at_limit->has_value());
  EXPECT_EQ((*at_limit)->generation, "generation-a");

  write_file(store / "active.json", text + " ");
  auto over = read_active_pointer(store);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), kBadPointerFile);
}

TEST(ToolStore, PointerContentIsChecked) {
  struct Case {
    std::string text;
    // A set value means the read must succeed with it; an empty one means it must fail with the
    // error below.
    std::optional<Pointer> expected;
    std::string error;
    bool exact = true;  // false: a part of the JSON reader's own message
  };
  // The same 128 limit as for generation ids: the reader checks "generation" and "previous" before
  // it hands them out.
  const std::string id128(128, 'g'), id129(129, 'g');
  // Unknown keys are ignored, but a repeated key is an error even with equal values. Positions
  // point at the end of the object: {"schema":1} has 12 characters, so the missing field is
  // reported at column 12. 4294967297 is 2^32 + 1 and would turn into a valid schema 1 if it were
  // cut to 32 bits, so it has to be refused by range.
  const Case cases[] = {
      {R"({"schema":1,"platform":"linux","generation":"g1","previous":"g0"})",
       Pointer{1, "linux", "g1", "g0"}, ""},
      {R"({"schema":1,"platform":"linux"})", Pointer{}, ""},
      {R"({"schema":1,"platform":"linux","generation":null,"previous":null,"x":[1]})", Pointer{},
       ""},
      {R"({"schema":1,"platform":"linux","generation":")" + id128 + "\"}",
       Pointer{1, "linux", id128, std::nullopt}, ""},
      {R"({"schema":2,"platform":"linux"})", std::nullopt, kUnsupported},
      {R"({"schema":1,"platform":"macos"})", std::nullopt, kUnsupported},
      {R"({"schema":1,"platform":"linux","generation":".."})", std::nullopt, kUnsupported},
      {R"({"schema":1,"platform":"linux","previous":"a/b"})", std::nullopt, kUnsupported},
      {R"({"schema":1,"platform":"linux","generation":")" + id129 + "\"}", std::nullopt,
       kUnsupported},
      {R"({"platform":"linux"})", std::nullopt, "missing field `schema` at line 1 column 20"},
      {R"({"schema":1})", std::nullopt, "missing field `platform` at line 1 column 12"},
      {R"({"schema":1,"platform":"linux","platform":"linux"})", std::nullopt,
       "duplicate field `platform`"},
      {R"({"schema":"1","platform":"linux"})", std::nullopt,
       "invalid type: string \"1\", expected u32 at line 1 column 33"},
      {R"({"schema":-1,"platform":"linux"})", std::nullopt,
       "invalid value: integer `-1`, expected u32 at line 1 column 32"},
      {R"({"schema":4294967297,"platform":"linux"})", std::nullopt,
       "invalid value: integer `4294967297`, expected u32 at line 1 column 40"},
      {R"({"schema":1,"platform":"linux","generation":7})", std::nullopt,
       "invalid type: integer `7`, expected a string at line 1 column 46"},
      {"[1]", std::nullopt, "invalid type: sequence, expected struct Pointer at line 1 column 3"},
      {R"({"schema":1,"platform":"linux"} x)", std::nullopt, " at line 1 column ", false},
      {"{\n  \"schema\": 1,\n", std::nullopt, " at line 3 column ", false},
      {"", std::nullopt, " at line 1 column ", false},
  };
  TempDir data;
  const fs::path store = tool_store_dir(data.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    write_file(store / "active.json", c.text);
    auto read = read_active_pointer(store);
    if (c.expected) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(*read, c.expected);
    } else {
      ASSERT_FALSE(read.ok());
      if (c.exact) {
        EXPECT_EQ(read.error(), c.error);
      } else {
        EXPECT_THAT(read.error(), HasSubstr(c.error));
      }
    }
  }
}

TEST(ToolStore, DeletedGenerationFolderIsIgnored) {
  TempDir data;
  ScopedEnv state("VLMR_STATE_DIR", data.path().string());
  const fs::path store = tool_store_dir(data.path());
  write_file(store / "active.json", pointer_text("generation-a"));
  // The lookups treat a pointer to a deleted folder as no repair, so callers can go on without
  // one, while generation_dir reports the same state as an error.
  EXPECT_EQ(active_generation_dir(data.path()), std::nullopt);
  EXPECT_EQ(find_repaired_tool("ffmpeg"), std::nullopt);
  auto folder = generation_dir(store, "generation-a");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), kNoGeneration);
}

TEST(ToolStore, GenerationDirIsARealFolder) {
  TempDir data;
  const fs::path store = tool_store_dir(data.path());
  fs::create_directories(store / "real");
  write_file(store / "file", "x");
  // The link leads to a real folder but gets the same error as a missing one. "real/../real" would
  // also resolve to that folder and is refused earlier, by the id check.
  fs::create_directory_symlink(store / "real", store / "link");
  struct Case {
    std::string id;
    std::string error;
  };
  const Case cases[] = {
      {"real", ""},
      {"..", "안전하지 않은 도구 폴더입니다."},
      {"real/../real", "안전하지 않은 도구 폴더입니다."},
      {"missing", kNoGeneration},
      {"file", kNoGeneration},
      {"link", kNoGeneration},
  };
  for (const Case& c : cases) {
    auto folder = generation_dir(store, c.id);
    if (c.error.empty()) {
      ASSERT_TRUE(folder.ok()) << c.id << ": " << folder.error();
      EXPECT_EQ(*folder, store / c.id);
    } else {
      ASSERT_FALSE(folder.ok()) << c.id;
      EXPECT_EQ(folder.error(), c.error) << c.id;
    }
  }
}

TEST(ToolRepairLock, OnlyOneHolderAtATime) {
  TempDir data;
  const fs::path store = tool_store_dir(data.path());
  {
    auto first = lock_tool_repair(store);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(fs::is_regular_file(store / "repair.lock"));
    // Both attempts come from one process, so the lock must also keep out a second taker in the
    // same process, not just other processes.
    auto second = lock_tool_repair(store);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "다른 도구 복구 작업이 실행 중입니다.");
  }
  auto after_release = lock_tool_repair(store);
  EXPECT_TRUE(after_release.ok()) << after_release.error();
  // Releasing gives up the lock but leaves the file in place, so the file's presence does not mean
  // that a repair is running.
  EXPECT_EQ(names_in(store), std::vector<std::string>{"repair.lock"});
}

TEST(ToolRepairLock, RefusesALinkedLockFile) {
  TempDir data;
  const fs::path store = tool_store_dir(data.path());
  fs::create_directories(store);
  write_file(data / "target", "keep");
  // One link target exists and one does not. The checks after the loop show that the first was not
  // emptied and the second was not created through the link.
  for (const fs::path& target : {data / "target", data / "nowhere"}) {
    // Removes the link and not its target. On the first pass there is nothing to remove, which
    // fs::remove accepts without an error.
    fs::remove(store / "repair.lock");
    fs::create_symlink(target, store / "repair.lock");
    auto lock = lock_tool_repair(store);
    ASSERT_FALSE(lock.ok()) << target;
    EXPECT_EQ(lock.error(), "안전하지 않은 도구 잠금 파일입니다.");
  }
  EXPECT_EQ(read_file(data / "target"), "keep");
  EXPECT_FALSE(fs::exists(data / "nowhere"));
}

TEST(ActivePointer, WriteIsByteExactAndPrivate) {
  TempDir data;
  const fs::path store = tool_store_dir(data.path());
  fs::create_directories(store);
  const Pointer swapped{1, "linux", "generation-b", std::nullopt};
  // Written first so that the second write has to replace an existing file, and so that a leftover
  // "previous" value would be noticed.
  ASSERT_TRUE(
      write_active_pointer(store, Pointer{1, "linux", "generation-a", "generation-0"}).ok());
  auto written = write_active_pointer(store, swapped);
  ASSERT_TRUE(written.ok()) << written.error();

  // The keys keep this order, an absent id is written as null, and there is no newline after the
  // last brace.
  EXPECT_EQ(read_file(store / "active.json"),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"platform\": \"linux\",\n"
            "  \"generation\": \"generation-b\",\n"
            "  \"previous\": null\n"
            "}");
  EXPECT_EQ(fs::status(store / "active.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(names_in(store), std::vector<std::string>{"active.json"});
  auto read = read_active_pointer(store);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, swapped);
}

// Lowers the file size limit so writes fail part-way, and puts it back.
class FileSizeLimit {
 public:
  // By default SIGXFSZ ends the process when a write passes the limit; with the signal ignored,
  // the write fails with an error instead. The limit holds for the whole process, so keep an
  // instance's scope short.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = old_;
    // Only the soft limit is lowered. The hard one stays as it was, so the destructor can raise
    // the soft limit again without special rights.
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

TEST(ActivePointer, FailedWriteKeepsTheOldFile) {
  TempDir data;
  const fs::path store = tool_store_dir(data.path());
  fs::create_directories(store);
  const std::string old_text = pointer_text("generation-a");
  write_file(store / "active.json", old_text);
  const Pointer next{1, "linux", "generation-b", "generation-a"};

  {
    // The pointer text is longer than 16 bytes, so the write breaks off part-way. The old file
    // survives because the new text goes to a temporary file first, and that file must be gone
    // afterwards.
    FileSizeLimit limit(16);
    auto written = write_active_pointer(store, next);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "File too large (os error 27)");
  }
  EXPECT_EQ(read_file(store / "active.json"), old_text);
  EXPECT_EQ(names_in(store), std::vector<std::string>{"active.json"});

  // A folder in the way of the rename.
  fs::remove(store / "active.json");
  // Turns active.json into a folder with something in it, which a rename cannot replace. Here the
  // temporary file is complete and only the last step fails.
  write_file(store / "active.json" / "inside", "x");
  auto blocked = write_active_pointer(store, next);
  ASSERT_FALSE(blocked.ok());
  EXPECT_THAT(blocked.error(), StartsWith("failed to persist temporary file: "));
  EXPECT_EQ(read_file(store / "active.json" / "inside"), "x");
  EXPECT_EQ(names_in(store), std::vector<std::string>{"active.json"});

  // The writer does not create a missing store, unlike lock_tool_repair, which does; a caller has
  // to have the folder before it writes the pointer.
  auto no_store = write_active_pointer(data / "absent", next);
  ASSERT_FALSE(no_store.ok());
  EXPECT_EQ(no_store.error(),
            "No such file or directory (os error 2): " + (data / "absent").string());
  EXPECT_FALSE(fs::exists(data / "absent"));
}

TEST(RepairReceipt, FileTextAndValue) {
  Health deno;
  deno.name = "deno";
  deno.available = true;
  deno.status = "ok";
  deno.path = "/store/generation-b/deno";
  deno.origin = "explicit";
  deno.architectures = {"x86_64"};
  deno.version = deno.probe_summary = "deno 2.0";
  deno.version_args = {"--version"};
  deno.attempts = {{"/store/generation-b/deno", "explicit", std::nullopt}};
  const RepairReceipt receipt{"repair", "generation-b", std::nullopt, {"deno"}, {deno}};

  TempDir dir;
  // write_repair_receipt works on a descriptor that the caller opens and closes, so the file's
  // name and mode are decided here.
  const int fd = ::open((dir / "repair-receipt.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  auto written = write_repair_receipt(fd, receipt);
  ::close(fd);
  ASSERT_TRUE(written.ok()) << written.error();
  // The file text keeps the field order of the receipt. Unset errors appear as null, and the count
  // and the warnings, which the test never sets, are still written out.
  EXPECT_EQ(read_file(dir / "repair-receipt.json"), R"({
  "action": "repair",
  "generation": "generation-b",
  "previous": null,
  "installed": [
    "deno"
  ],
  "tools": [
    {
      "name": "deno",
      "available": true,
      "status": "ok",
      "path": "/store/generation-b/deno",
      "origin": "explicit",
      "architectures": [
        "x86_64"
      ],
      "version": "deno 2.0",
      "probeSummary": "deno 2.0",
      "versionArgs": [
        "--version"
      ],
      "error": null,
      "attempts": [
        {
          "path": "/store/generation-b/deno",
          "origin": "explicit",
          "error": null
        }
      ],
      "failedCandidates": 0,
      "warnings": []
    }
  ]
})");

  const nlohmann::json value = repair_receipt_to_value(receipt);
  std::vector<std::string> keys;
  for (const auto& [key, _] : value.items()) keys.push_back(key);
  // The value's keys come out sorted, since nlohmann::json stores objects in an ordered map. That
  // puts "installed" before "previous", unlike in the file text above.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"action", "generation", "installed", "previous", "tools"}));
  EXPECT_TRUE(value["previous"].is_null());
  EXPECT_EQ(value["tools"][0], health_to_value(deno));

  // A rollback to no generation: the missing id becomes null and the empty lists become [], so
  // readers find all five keys in either kind of receipt.
  const RepairReceipt rollback{"rollback", std::nullopt, "generation-b", {}, {}};
  EXPECT_EQ(dump_json(repair_receipt_to_value(rollback)),
            R"({"action":"rollback","generation":null,"installed":[],"previous":"generation-b",)"
            R"("tools":[]})");
}

}  // namespace
}  // namespace vlmr
