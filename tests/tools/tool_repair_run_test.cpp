// Repairs and rollbacks against a stand-in download service on 127.0.0.1
// serving small shell scripts as the six tools.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/hashing.h"
#include "foundation/paths.h"
#include "http_stand_in.h"
#include "test_support.h"
#include "tools/tool_repair.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using testing::HttpStandIn;
using testing::read_file;
using testing::StandInReply;
using testing::StandInRequest;
using testing::TempDir;
using testing::write_file;

// The script ignores its arguments, so tool_script("deno", "1.0") prints "deno version 1.0"
// however it is started, which is the version text the receipts are checked for. Another version
// string gives other bytes and so another digest.
std::string tool_script(std::string_view name, std::string_view version) {
  return fmt::format("#!/bin/sh\necho '{} version {}'\n", name, version);
}

// The download service: a file per tool below "/bin/linux/", and a manifest
// of their digests unless a test changes either.
class ToolService {
 public:
  explicit ToolService(std::string version = "1.0") {
    for (std::string_view name : kMediaToolNames)
      files_[std::string(name)] = tool_script(name, version);
    rebuild_manifest();
  }

  // Writes one "<hex digest>  <name>" line for each entry in files_. set_file does not call this,
  // so a body changed on its own no longer fits the manifest; the digest mismatch case relies on
  // that.
  void rebuild_manifest() {
    std::lock_guard lock(mutex_);
    manifest_.clear();
    for (const auto& [name, body] : files_) manifest_ += sha256_hex(body) + "  " + name + "\n";
  }
  void set_file(const std::string& name, std::string body) {
    std::lock_guard lock(mutex_);
    files_[name] = std::move(body);
  }
  void set_manifest(std::string text) {
    std::lock_guard lock(mutex_);
    manifest_ = std::move(text);
  }
  void hang_on(std::string name) {
    std::lock_guard lock(mutex_);
    hang_ = std::move(name);
  }
  // Ends at "/bin" because the repair adds the "/linux/" part itself: answer() serves nothing
  // outside "/bin/linux/".
  std::string base() const { return server_.url("/bin"); }
  // An empty result shows that a repair gave up before it contacted the service at all.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& request : server_.requests()) out.push_back(request.target);
    return out;
  }

 private:
  // Shares files_, manifest_ and hang_ with the setters, which is why it holds the same mutex for
  // the whole reply. The manifest is matched first, then the hanging name, then the stored bodies;
  // a name in none of them gets a 404.
  StandInReply answer(const StandInRequest& request) {
    std::lock_guard lock(mutex_);
    if (request.target == "/bin/linux/SHA256SUMS.txt")
      return StandInReply::text(200, "OK", manifest_);
    const std::string prefix = "/bin/linux/";
    if (request.target.starts_with(prefix)) {
      const std::string name = request.target.substr(prefix.size());
      if (name == hang_) {
        // The head promises 1000 bytes while the body has two, so a download of this file cannot
        // complete and the client stays in the transfer until it is cancelled or gives up.
        StandInReply reply = StandInReply::text(200, "OK", "#!");
        reply.declared_length = std::optional<std::uint64_t>(1000);
        reply.hang_after_head = true;
        return reply;
      }
      if (auto it = files_.find(name); it != files_.end())
        return StandInReply::text(200, "OK", it->second);
    }
    return StandInReply::text(404, "Not Found");
  }

  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::string manifest_;
  std::string hang_;
  // Must stay the last member. Members are destroyed in reverse order, so the server goes away
  // before the mutex and the maps that its handler reads.
  HttpStandIn server_{[this](const StandInRequest& request) { return answer(request); }};
};

// An empty optional means there is no folder to copy support files from. Such a run reports no
// "support libraries" stage and its generation starts out empty.
RepairLimits no_support() {
  RepairLimits limits;
  limits.support_source = [](const fs::path&) { return std::optional<fs::path>(); };
  return limits;
}

// Returns an empty list when the store does not exist, since directory_iterator would throw there.
// The prefix keeps active.json and repair.lock out, and sorting is needed because directory order
// is unspecified and the lists are compared whole.
std::vector<std::string> generations(const fs::path& data) {
  std::vector<std::string> names;
  const fs::path store = tool_store_dir(data);
  if (!fs::exists(store)) return names;
  for (const auto& entry : fs::directory_iterator(store))
    if (entry.path().filename().string().starts_with("generation-"))
      names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct Repair {
  Result<RepairReceipt> receipt = fail("not run");
  std::vector<std::string> log;
};

// Collects the stage names in the order the callback reports them, so a test can compare the full
// sequence. Passing RepairLimits{} in place of the default brings back the normal support source,
// the active generation.
Repair repair(const fs::path& data, std::string_view tool, const std::string& base,
              const RepairLimits& limits = no_support(), const CancelFlag& cancel = {}) {
  Repair out;
  out.receipt = repair_tools(
      data, tool, base, cancel, [&](std::string_view stage) { out.log.emplace_back(stage); },
      limits);
  return out;
}

TEST(RepairTools, BuildsAVerifiedGenerationAndSwitchesThePointer) {
  TempDir data;
  testing::IsolatedMediaTools isolated(data.path());
  ToolService service;
  const auto done = repair(data.path(), "all", service.base());
  ASSERT_TRUE(done.receipt) << done.receipt.error();
  EXPECT_THAT(done.log,
              ::testing::ElementsAre("SHA256 manifest", "ffmpeg", "ffprobe", "oiiotool",
                                     "ocioconvert", "yt-dlp", "deno", "execution verification"));
  const RepairReceipt& receipt = *done.receipt;
  EXPECT_EQ(receipt.action, "repair");
  // There was no pointer before this run, so there is nothing a rollback could return to.
  EXPECT_EQ(receipt.previous, std::nullopt);
  ASSERT_EQ(receipt.tools.size(), 6u);
  EXPECT_EQ(receipt.tools[5].version, "deno version 1.0");
  const fs::path store = tool_store_dir(data.path());
  const fs::path folder = store / *receipt.generation;
  EXPECT_THAT(generations(data.path()), ::testing::ElementsAre(*receipt.generation));
  struct stat st;
  ASSERT_EQ(::stat((folder / "yt-dlp").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. The execute bits matter because
  // the last stage runs the downloaded files.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(fs::exists(folder / "repair-receipt.json"));
  auto pointer = read_active_pointer(store);
  ASSERT_TRUE(pointer && *pointer);
  EXPECT_EQ((*pointer)->generation, receipt.generation);
  EXPECT_EQ(find_repaired_tool("deno"), folder / "deno");

  // A second repair of "ffprobe" brings ffmpeg along and starts from a copy
  // of the active generation.
  const auto again = repair(data.path(), "ffprobe", service.base(), RepairLimits{});
  ASSERT_TRUE(again.receipt) << again.receipt.error();
  // Only the fetched pair is listed as installed, although the new generation also holds the
  // copied files of the other tools.
  EXPECT_THAT(again.receipt->installed, ::testing::ElementsAre("ffmpeg", "ffprobe"));
  EXPECT_THAT(again.log, ::testing::ElementsAre("SHA256 manifest", "support libraries", "ffmpeg",
                                                "ffprobe", "execution verification"));
  EXPECT_EQ(again.receipt->previous, receipt.generation);
}

TEST(RepairTools, FailuresLeaveThePointerAndTheStoreAsTheyWere) {
  TempDir data;
  testing::IsolatedMediaTools isolated(data.path());
  ToolService service;
  // A successful repair comes first so that there is a pointer and a generation folder to lose;
  // the failing runs below are compared with this state.
  const auto first = repair(data.path(), "all", service.base());
  ASSERT_TRUE(first.receipt) << first.receipt.error();
  const fs::path pointer_file = tool_store_dir(data.path()) / "active.json";
  const std::string pointer_before = read_file(pointer_file);
  const auto folders_before = generations(data.path());

  struct Case {
    const char* what;
    std::function<void(ToolService&)> change;
    std::string tool;
    std::string error;
  };
  // An "all" repair asks for ffmpeg first, so a manifest that lists only deno fails with ffmpeg in
  // its message. The names are case-sensitive, which makes "FFMPEG" an unknown target.
  const std::vector<Case> cases = {
      {"digest mismatch",
       [](ToolService& s) { s.set_file("oiiotool", "#!/bin/sh\necho tampered\n"); }, "all",
       "SHA256 불일치: oiiotool"},
      {"missing manifest line",
       [](ToolService& s) { s.set_manifest(sha256_hex(tool_script("deno", "1.0")) + "  deno\n"); },
       "all", "SHA256 manifest 항목 없음: ffmpeg"},
      {"bad manifest", [](ToolService& s) { s.set_manifest("nonsense\n"); }, "deno",
       "SHA256 manifest 형식 오류"},
      {"manifest not UTF-8", [](ToolService& s) { s.set_manifest("\xff\xfe"); }, "deno",
       "SHA256 manifest UTF-8 오류"},
      {"tool missing on the service",
       [](ToolService& s) {
         // files_ still has an entry for yt-dlp, so the service answers 200 with an empty body and
         // not 404. The digest of no bytes differs from that of "x", hence the mismatch error.
         s.set_manifest(sha256_hex("x") + "  yt-dlp\n");
         s.set_file("yt-dlp", "");
       },
       "yt-dlp", "SHA256 불일치: yt-dlp"},
      {"unknown name", [](ToolService&) {}, "FFMPEG", "알 수 없는 도구 복구 대상입니다."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own service, so one case's change cannot reach the next. The data folder
    // is shared on purpose: leftovers of a failed run would show up in the folder list.
    ToolService broken;
    c.change(broken);
    const auto failed = repair(data.path(), c.tool, broken.base(), RepairLimits{});
    ASSERT_FALSE(failed.receipt);
    EXPECT_EQ(failed.receipt.error(), c.error);
    EXPECT_EQ(read_file(pointer_file), pointer_before);
    EXPECT_EQ(generations(data.path()), folders_before);
  }
}

TEST(RepairTools, AHeldLockOrACancelChangesNothing) {
  TempDir data;
  testing::IsolatedMediaTools isolated(data.path());
  ToolService service;
  {
    // The inner scope keeps the lock only for this first attempt; the cancelled run further down
    // needs it free. That no request arrived shows the lock is taken before the manifest is
    // fetched.
    auto held = lock_tool_repair(tool_store_dir(data.path()));
    ASSERT_TRUE(held);
    const auto busy = repair(data.path(), "all", service.base());
    EXPECT_EQ(busy.receipt.error(), "다른 도구 복구 작업이 실행 중입니다.");
    EXPECT_TRUE(service.targets().empty());
  }
  // This is the fourth tool in the download order, so ffmpeg, ffprobe and oiiotool are already
  // fetched when the run stalls, and a partly filled generation has to be cleaned up.
  service.hang_on("ocioconvert");
  CancelFlag cancel;
  std::thread setter([&] {
    // Gives the repair time to get as far as the hanging download before the flag is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cancel.set();
  });
  const auto cancelled = repair(data.path(), "all", service.base(), no_support(), cancel);
  // The checks wait until after the join: the thread refers to the local flag, and destroying a
  // std::thread that is still joinable ends the process.
  setter.join();
  EXPECT_EQ(cancelled.receipt.error(), "취소됨");
  EXPECT_TRUE(generations(data.path()).empty());
  EXPECT_FALSE(fs::exists(tool_store_dir(data.path()) / "active.json"));
  // The lock went with the cancelled run.
  EXPECT_TRUE(lock_tool_repair(tool_store_dir(data.path())));
}

TEST(RepairTools, LimitsOnTheGenerationAndItsSupportFiles) {
  TempDir data;
  testing::IsolatedMediaTools isolated(data.path());
  ToolService service;
  TempDir support;
  write_file(support / "libsupport.so", std::string(100, 's'));

  RepairLimits small = no_support();
  // The limit counts the generation as a whole. Each script has 30 bytes plus its name, so none
  // reaches 100 alone, but ffmpeg, ffprobe and oiiotool add up to 36 + 37 + 38 = 111.
  small.generation_bytes = 100;
  EXPECT_EQ(repair(data.path(), "all", service.base(), small).receipt.error(),
            "도구 복구 크기 제한 초과");

  RepairLimits seeded;
  seeded.support_source = [&](const fs::path&) { return std::optional<fs::path>(support.path()); };
  // The support file has exactly 100 bytes, so 99 refuses it and 100 further down lets it through:
  // the limit itself is still allowed.
  seeded.support_file_bytes = 99;
  EXPECT_EQ(repair(data.path(), "all", service.base(), seeded).receipt.error(),
            "도구 복구 원본 크기 제한 초과");
  seeded.support_file_bytes = 100;
  auto copied = repair(data.path(), "all", service.base(), seeded);
  ASSERT_TRUE(copied.receipt) << copied.receipt.error();
  const fs::path folder = tool_store_dir(data.path()) / *copied.receipt->generation;
  EXPECT_EQ(read_file(folder / "libsupport.so"), std::string(100, 's'));

  // A subfolder among the support files makes the repair fail; it is neither skipped nor copied
  // recursively.
  fs::create_directory(support / "nested");
  EXPECT_EQ(repair(data.path(), "all", service.base(), seeded).receipt.error(),
            "도구 복구 원본에 지원하지 않는 파일이 있습니다.");
  // Of the four runs only the one with the limit of 100 succeeded, and the three failures left no
  // folder behind.
  EXPECT_EQ(generations(data.path()).size(), 1u);
}

TEST(RollbackTools, SwapsBackAndEndsWithNoGeneration) {
  TempDir data;
  testing::IsolatedMediaTools isolated(data.path());
  const CancelFlag cancel;
  // Even a refused rollback takes the lock first, which creates the store folder and the lock file
  // checked next.
  EXPECT_EQ(rollback_tools(data.path(), cancel).error(), "복구한 도구가 없습니다.");
  EXPECT_TRUE(fs::exists(tool_store_dir(data.path()) / "repair.lock"));

  // Two versions are used so that the version text in the rollback receipt shows which generation
  // was really run.
  ToolService v1("1.0"), v2("2.0");
  const auto first = repair(data.path(), "all", v1.base());
  const auto second = repair(data.path(), "all", v2.base());
  ASSERT_TRUE(first.receipt && second.receipt);

  auto back = rollback_tools(data.path(), cancel);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->generation, first.receipt->generation);
  EXPECT_EQ(back->previous, second.receipt->generation);
  ASSERT_EQ(back->tools.size(), 6u);
  EXPECT_EQ(back->tools[0].version, "ffmpeg version 1.0");
  auto pointer = read_active_pointer(tool_store_dir(data.path()));
  EXPECT_EQ((*pointer)->generation, first.receipt->generation);
  // The two ids trade places, so the newer generation stays on record as the previous one.
  EXPECT_EQ((*pointer)->previous, second.receipt->generation);
}

TEST(RollbackTools, AfterTheFirstRepairLeavesNoActiveGeneration) {
  TempDir data;
  testing::IsolatedMediaTools isolated(data.path());
  ToolService service;
  const auto first = repair(data.path(), "all", service.base());
  ASSERT_TRUE(first.receipt);
  auto back = rollback_tools(data.path(), CancelFlag{});
  ASSERT_TRUE(back) << back.error();
  // The first repair recorded no previous generation, so rolling it back turns the repaired tools
  // off. The tool lists are empty because nothing is left to run.
  EXPECT_EQ(back->generation, std::nullopt);
  EXPECT_EQ(back->previous, first.receipt->generation);
  EXPECT_TRUE(back->installed.empty());
  EXPECT_TRUE(back->tools.empty());
  // The pointer file still names a previous generation, but without an active one a rollback is
  // refused, so it cannot be used to go forward again.
  EXPECT_EQ(rollback_tools(data.path(), CancelFlag{}).error(), "복구한 도구가 없습니다.");
}

TEST(RollbackTools, RefusesAPreviousGenerationThatNoLongerRuns) {
  TempDir data;
  testing::IsolatedMediaTools isolated(data.path());
  ToolService service;
  const auto first = repair(data.path(), "all", service.base());
  const auto second = repair(data.path(), "all", service.base());
  ASSERT_TRUE(first.receipt && second.receipt);
  const fs::path store = tool_store_dir(data.path());
  // Damages only the older generation. The active one still works, so a refused rollback has to
  // leave the pointer on it.
  fs::remove(store / *first.receipt->generation / "oiiotool");
  const std::string before = read_file(store / "active.json");
  auto refused = rollback_tools(data.path(), CancelFlag{});
  ASSERT_FALSE(refused);
  // Only the start is compared, because the rest of the message carries the reason the tool could
  // not be run.
  EXPECT_THAT(refused.error(), ::testing::StartsWith("복구한 oiiotool를 실행할 수 없습니다: "));
  EXPECT_EQ(read_file(store / "active.json"), before);
}

}  // namespace
}  // namespace vlmr
