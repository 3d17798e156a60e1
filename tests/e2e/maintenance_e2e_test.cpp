// The maintenance commands and the helper and start-up modes of the built
// program, against stand-ins on 127.0.0.1.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "e2e/program_run.h"
#include "foundation/hashing.h"
#include "http_stand_in.h"
#include "test_support.h"
#include "tools/tool_health.h"
#include "tools/tool_repair.h"
#include "update/app_update.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using testing::HttpStandIn;
using testing::read_file;
using testing::StandInReply;
using testing::StandInRequest;

// Runs a copy of the program at `program` (the built one when empty).
ProgramRun run_at(const fs::path& program, const std::vector<std::string>& args,
                  const fs::path& cwd, const std::function<void(pid_t)>& during = {}) {
  // Only a copy at another path needs the spawn below; an empty `program` hands the whole run,
  // `during` included, to run_program.
  if (program.empty()) return run_program(args, cwd, during);
  // The child's output goes to files, so nothing has to drain it while this function sits in
  // waitpid, however much is written. The folder belongs to this call, which is why both files are
  // read into `run` before the return.
  testing::TempDir streams;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (streams / "out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (streams / "err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the child, in the order they were added, so the working folder changes for
  // the child alone and the test process stays where it is.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // argv takes writable pointers into these strings. The copies and `path` must therefore stay
  // alive and unchanged until the spawn, and no element may be added to `copies` once its pointers
  // are taken.
  std::vector<std::string> copies = args;
  std::string path = program.string();
  std::vector<char*> argv{path.data()};
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ProgramRun run;
  // posix_spawn returns an error number instead of setting errno, and it takes the path as given
  // without a PATH search. A failed start is recorded as a test failure and the caller gets a
  // default ProgramRun.
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "cannot start " << path;
    return run;
  }
  posix_spawn_file_actions_destroy(&actions);
  // The hook runs before the child is reaped. Even if the child has already ended, its pid still
  // belongs to it, so a signal sent from the hook cannot reach an unrelated process.
  if (during) during(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A run ended by a signal has no exit code, so `run.exit_code` then keeps the value it was
  // constructed with.
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  run.out = read_file(streams / "out");
  run.err = read_file(streams / "err");
  return run;
}

// Puts a runnable copy of the built program at `to`, for the tests where the place of the
// executable decides what it does. The permissions are replaced, not added to: the copy ends up
// with mode 0700 whatever the built file had.
void copy_program(const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(VLMR_CLI_PROGRAM, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all);
}

class Maintenance : public ::testing::Test {
 protected:
  ProgramRun run(const std::vector<std::string>& args,
                 const std::function<void(pid_t)>& during = {}) {
    return run_program(args, cwd_.path(), during);
  }
  // Parses without exceptions, so malformed output is reported as a failure that prints both
  // streams of the run instead of a bare parser error.
  Json json_of(const ProgramRun& run) {
    Json value = Json::parse(run.out, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << run.out << run.err;
    return value;
  }

  testing::TempDir cwd_;
  testing::TempDir state_;
  // Built from the path of `state_`, so it must stay declared after it; members are constructed in
  // declaration order and destroyed in reverse.
  testing::IsolatedMediaTools tools_{state_.path()};
  testing::ScopedEnv base_{"ZELTA_BINARY_BASE_URL", std::nullopt};
};

// The tool service: six scripts and their manifest, with a switch to tamper
// with one tool or stall it.
class ToolService {
 public:
  // Each manifest line is the hash, two spaces and the name, as sha256sum prints it. The manifest
  // is made once here, from the untouched scripts.
  ToolService() {
    for (std::string_view name : kMediaToolNames)
      files_[std::string(name)] = fmt::format("#!/bin/sh\necho '{} repaired 1.0'\n", name);
    for (const auto& [name, body] : files_) manifest_ += sha256_hex(body) + "  " + name + "\n";
  }
  // Changes the served script but not `manifest_`, so the download no longer matches its published
  // hash. The lock keeps the change from overlapping `answer`, which reads the same fields.
  void tamper(std::string name) {
    std::lock_guard lock(mutex_);
    files_[name] += "# changed\n";
  }
  void stall(std::string name) {
    std::lock_guard lock(mutex_);
    stalled_ = std::move(name);
  }
  std::string base() const { return server_.url("/native/binaries"); }

 private:
  StandInReply answer(const StandInRequest& request) {
    std::lock_guard lock(mutex_);
    const std::string prefix = "/native/binaries/linux/";
    if (request.target == prefix + "SHA256SUMS.txt")
      return StandInReply::text(200, "OK", manifest_);
    // substr throws when its start lies past the end, so the start is capped at the target's own
    // length: a target of 5 characters is cut at 5 and gives an empty name.
    const std::string name = request.target.substr(std::min(prefix.size(), request.target.size()));
    if (name == stalled_) {
      StandInReply reply = StandInReply::text(200, "OK", "#!");
      // Announces 100 bytes for a body of 2 and asks for a hang after the head, so the download
      // cannot complete and the repair stays inside it until it is cancelled.
      reply.declared_length = std::optional<std::uint64_t>(100);
      reply.hang_after_head = true;
      return reply;
    }
    if (auto it = files_.find(name); it != files_.end())
      return StandInReply::text(200, "OK", it->second);
    return StandInReply::text(404, "Not Found");
  }
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::string manifest_;
  std::string stalled_;
  // Declared last, so the lock and the maps exist before a request can arrive and outlive the
  // server at the end. The handler captures `this`, so the service must not be moved while it
  // serves.
  HttpStandIn server_{[this](const StandInRequest& request) { return answer(request); }};
};

// directory_iterator throws on a missing folder, so a store that was never created counts as
// having no generations.
std::vector<std::string> generation_folders(const fs::path& state) {
  std::vector<std::string> names;
  const fs::path store = tool_store_dir(state);
  if (!fs::exists(store)) return names;
  for (const auto& entry : fs::directory_iterator(store))
    if (entry.path().filename().string().starts_with("generation-"))
      names.push_back(entry.path().filename().string());
  return names;
}

// The steps build on each other in one state folder: a dry run, a repair that succeeds, failures
// measured against what that repair left, then the rollback of it. Reordering them changes what
// the later checks mean.
TEST_F(Maintenance, RepairToolsRepairsRollsBackAndRefuses) {
  ToolService service;
  const ProgramRun dry =
      run({"repair-tools", "--dry-run", "--binary-base-url", service.base() + "///"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  const Json plan = json_of(dry);
  // The plan echoes the address as it was typed, trailing slashes included.
  EXPECT_EQ(plan["baseUrl"], service.base() + "///");
  EXPECT_EQ(plan["target"], "all");
  EXPECT_EQ(plan["rollback"], false);
  EXPECT_EQ(plan["stateDirectory"], state_.path().string());
  EXPECT_TRUE(generation_folders(state_.path()).empty());

  const ProgramRun repaired = run({"repair-tools", "--binary-base-url", service.base()});
  ASSERT_EQ(repaired.exit_code, 0) << repaired.err;
  const Json receipt = json_of(repaired)["receipt"];
  EXPECT_EQ(receipt["action"], "repair");
  EXPECT_EQ(receipt["installed"].size(), 6u);
  EXPECT_THAT(repaired.err, HasSubstr("[ENGINE] 도구 복구: SHA256 manifest\n"));
  EXPECT_THAT(repaired.err, HasSubstr("[ENGINE] 도구 복구: deno\n"));
  EXPECT_THAT(repaired.err, HasSubstr("[ENGINE] 도구 복구: execution verification\n"));

  // This is a new process, so the repaired origin can only come from what the repair stored on
  // disk.
  const ProgramRun tools = run({"tools", "--tool", "deno"});
  EXPECT_EQ(json_of(tools)["tools"][0]["origin"], "repaired");

  // Failures leave the pointer byte for byte and no new generation.
  const fs::path pointer = tool_store_dir(state_.path()) / "active.json";
  // Taken after the good repair and before the tampering, so the comparison below covers both the
  // hash mismatch and the busy lock.
  const std::string before = read_file(pointer);
  const auto folders = generation_folders(state_.path());
  service.tamper("yt-dlp");
  const ProgramRun mismatch = run({"repair-tools", "--binary-base-url", service.base(), "--json"});
  EXPECT_EQ(mismatch.exit_code, 1);
  EXPECT_EQ(json_of(mismatch)["error"]["code"], "VLMR_TOOL_REPAIR_FAILED");
  EXPECT_EQ(json_of(mismatch)["error"]["message"], "SHA256 불일치: yt-dlp");
  {
    // The test process holds the lock while the program runs as another process. Only yt-dlp was
    // tampered with, so deno would still match its hash and the refusal comes from the lock. The
    // block releases it before the rollback.
    auto held = lock_tool_repair(tool_store_dir(state_.path()));
    ASSERT_TRUE(held);
    const ProgramRun busy =
        run({"repair-tools", "--tool", "deno", "--binary-base-url", service.base(), "--json"});
    EXPECT_EQ(json_of(busy)["error"]["message"], "다른 도구 복구 작업이 실행 중입니다.");
  }
  EXPECT_EQ(read_file(pointer), before);
  EXPECT_EQ(generation_folders(state_.path()), folders);

  // Tool names are case-sensitive. A wrong one is a usage error with exit code 64, not the 1 of a
  // repair that failed.
  const ProgramRun upper = run({"repair-tools", "--tool", "FFMPEG"});
  EXPECT_EQ(upper.exit_code, 64);

  // Only one repair succeeded, so rolling it back leaves no active generation, hence the null. A
  // second rollback then has nothing to undo.
  const ProgramRun rollback = run({"repair-tools", "--rollback-tools"});
  ASSERT_EQ(rollback.exit_code, 0) << rollback.err;
  EXPECT_EQ(json_of(rollback)["receipt"]["generation"], nullptr);
  EXPECT_EQ(json_of(run({"repair-tools", "--rollback-tools", "--json"}))["error"]["message"],
            "복구한 도구가 없습니다.");
}

TEST_F(Maintenance, CtrlCDuringARepairLeavesNothingBehind) {
  ToolService service;
  service.stall("ocioconvert");
  const ProgramRun cancelled =
      run({"repair-tools", "--binary-base-url", service.base(), "--json"}, [&](pid_t pid) {
        const fs::path store = tool_store_dir(state_.path());
        // Waits up to 2000 times 5 ms, or 10 s, for the generation folder to appear. Interrupting
        // before that would let the checks below pass without any cleanup having happened.
        for (int i = 0; i < 2000 && generation_folders(state_.path()).empty(); ++i) ::usleep(5000);
        ::usleep(200000);
        ::kill(pid, SIGINT);
      });
  EXPECT_EQ(cancelled.exit_code, 1);
  EXPECT_EQ(json_of(cancelled)["error"]["message"], "취소됨");
  EXPECT_TRUE(generation_folders(state_.path()).empty());
  EXPECT_FALSE(fs::exists(tool_store_dir(state_.path()) / "active.json"));
}

TEST_F(Maintenance, CheckUpdateAndPrepareUpdate) {
  // The release is newer but lists no platforms, which is what leads to the unsupported-platform
  // status below.
  HttpStandIn server([](const StandInRequest&) {
    return StandInReply::text(
        200, "OK",
        R"({"version":"2.1.0","runtime":"brisa-native","channel":"native-stable","platforms":{}})");
  });
  const ProgramRun dry =
      run({"check-update", "--dry-run", "--update-manifest-url", server.url("/m.json?a=1")});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(json_of(dry)["networkRequested"], false);
  EXPECT_TRUE(server.requests().empty());

  // From here on the commands carry no address flag, so the manifest address reaches them through
  // the environment.
  testing::ScopedEnv zelta("ZELTA_UPDATE_MANIFEST_URL", server.url("/m.json?a=1"));
  const ProgramRun checked = run({"check-update"});
  ASSERT_EQ(checked.exit_code, 0) << checked.err;
  const Json release = json_of(checked)["release"];
  EXPECT_EQ(release["status"], "unsupported-platform");
  // The reported address has lost its query: `/m.json?a=1` is shown as `/m.json`.
  EXPECT_EQ(release["manifestUrl"], server.url("/m.json"));
  EXPECT_EQ(release.size(), 10u);
  // The record keeps its declared key order inside the byte-ordered result.
  EXPECT_THAT(checked.out, HasSubstr("\"release\": {\n    \"currentVersion\": \"2.0.8\",\n"
                                     "    \"latestVersion\": \"2.1.0\",\n"
                                     "    \"channel\": \"native-stable\",\n"));
  EXPECT_LT(checked.out.find("\"architecture\""), checked.out.find("\"packageKind\""));
  const ProgramRun envelope = run({"check-update", "--json"});
  EXPECT_THAT(envelope.out, HasSubstr(R"("release":{"currentVersion":"2.0.8","latestVersion")"));

  const ProgramRun prepare = run({"prepare-update", "--json"});
  EXPECT_EQ(prepare.exit_code, 1);
  EXPECT_EQ(json_of(prepare)["error"]["code"], "VLMR_UPDATE_PREPARE_FAILED");
  EXPECT_EQ(json_of(prepare)["error"]["message"],
            "앱 업데이트 패키지 준비는 현재 macOS에서 지원합니다.");
}

TEST_F(Maintenance, AppOperationsCheckLockAndEndWithThePlatformMessage) {
  const fs::path apps = cwd_ / "Applications";
  const fs::path bundle = apps / "VLMR Encoder.app";
  fs::create_directories(bundle);
  for (const char* command : {"install-update", "rollback-update", "recover-update"}) {
    std::vector<std::string> args{command, "--app-path", bundle.string(), "--json"};
    // Only install-update is given a receipt. The test never creates p.json, yet the expected
    // error is still the platform one.
    if (std::string(command) == "install-update")
      args.insert(args.end(), {"--prepared-receipt", "p.json"});
    const ProgramRun refused = run(args);
    EXPECT_EQ(refused.exit_code, 1) << command;
    EXPECT_EQ(json_of(refused)["error"]["code"], "VLMR_APP_INSTALL_FAILED") << command;
    EXPECT_EQ(json_of(refused)["error"]["message"], "앱 설치는 현재 macOS에서 지원합니다.");
  }
  struct stat st;
  // The lock file lies beside the bundle, not in it, and remains after the refused commands, which
  // shows that they got as far as locking before the platform stopped them.
  ASSERT_EQ(::stat((apps / ".vlmr-encoder-update.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    // With the lock held elsewhere the same command reports the running operation instead of the
    // platform, so the lock is tried first.
    auto held = lock_app_install(*validate_app_bundle_path(bundle));
    ASSERT_TRUE(held);
    const ProgramRun busy = run({"recover-update", "--app-path", bundle.string(), "--json"});
    EXPECT_EQ(json_of(busy)["error"]["message"], "다른 앱 설치 또는 복원 작업이 진행 중입니다.");
  }
  const ProgramRun other =
      run({"recover-update", "--app-path", (apps / "Other.app").string(), "--json"});
  EXPECT_EQ(json_of(other)["error"]["message"], "VLMR Encoder 앱만 업데이트할 수 있습니다.");

  const ProgramRun status = run({"update-status", "--app-path", bundle.string()});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  // The refused operations above left no installation record for this bundle.
  EXPECT_EQ(json_of(status)["installation"], nullptr);
  // A relative path is resolved against the program's working folder, so the plan names the same
  // absolute bundle.
  const ProgramRun dry =
      run({"update-status", "--dry-run", "--app-path", "Applications/VLMR Encoder.app"});
  EXPECT_EQ(json_of(dry)["target"], bundle.string());
}

TEST_F(Maintenance, HelperModeRecordsTheFailedOperation) {
  const fs::path bundle = cwd_ / "Applications" / "VLMR Encoder.app";
  const fs::path backup = cwd_ / "Applications" / ".vlmr-app-backup-x" / "VLMR Encoder.app";
  fs::create_directories(bundle);
  fs::create_directories(backup);
  const fs::path updates = state_ / "app-updates";
  const fs::path operation = updates / "operations" / "op-123";
  copy_program(operation / "helper");
  // The plan is written by hand in place of the program's own preparation. Its token equals the
  // name of the operation folder, and the helper run below is the copy inside that same folder.
  UpdatePlan plan;
  plan.state = updates;
  plan.target = bundle;
  plan.candidate = backup;
  plan.operation = operation;
  plan.action = "rollback";
  plan.token = "op-123";
  ASSERT_TRUE(write_update_record(operation / "plan.json", plan));

  const ProgramRun helped =
      run_at(operation / "helper", {"--apply-update-helper", (operation / "plan.json").string()},
             cwd_.path());
  EXPECT_EQ(helped.exit_code, 1);
  // The first newline is also the last character, so the helper printed a single line.
  EXPECT_EQ(helped.out.find('\n'), helped.out.size() - 1);
  const Json line = Json::parse(helped.out);
  EXPECT_EQ(line["status"], "failed");
  EXPECT_EQ(line["error"],
            "앱 설치는 현재 macOS에서 지원합니다.; 앱 설치는 현재 macOS에서 지원합니다.");
  // Checked on the raw text because the parsed Json sorts its keys and would hide the order in
  // which they were written.
  EXPECT_TRUE(helped.out.starts_with(R"({"schema":1,"action":"rollback","status":"failed",)"));
  // The printed line, the operation's result and the install record must all agree, so whichever
  // one is read later tells the same outcome.
  EXPECT_EQ(Json::parse(read_file(operation / "result.json")), line);
  EXPECT_EQ(Json::parse(read_file(install_record_path(updates, bundle))), line);

  // The stored record is what update-status shows.
  const ProgramRun status = run({"update-status", "--app-path", bundle.string()});
  EXPECT_EQ(json_of(status)["installation"]["status"], "failed");

  // The built program itself is not the operation's helper.
  fs::remove(operation / "result.json");
  // The plan is the one the helper accepted; only the executable's location differs. The result
  // was removed first so that its absence afterwards proves this run wrote none.
  const ProgramRun stranger = run({"--apply-update-helper", (operation / "plan.json").string()});
  EXPECT_EQ(stranger.exit_code, 1);
  EXPECT_EQ(stranger.out, "");
  EXPECT_EQ(stranger.err, "앱 업데이트 도우미 기록이 올바르지 않습니다.\n");
  EXPECT_FALSE(fs::exists(operation / "result.json"));
}

TEST_F(Maintenance, StartUpWaitsForARunningAppOperation) {
  const fs::path bundle = cwd_ / "VLMR Encoder.app";
  const fs::path program = bundle / "Contents" / "MacOS" / "vlmr-encoder";
  copy_program(program);
  // Both starts end with exit code 1 here, so only the message on standard error tells a start
  // that passed the lock from one that was turned away.
  const ProgramRun free = run_at(program, {}, cwd_.path());
  EXPECT_EQ(free.exit_code, 1);
  EXPECT_THAT(free.err, ::testing::Not(HasSubstr("앱 업데이트가 진행 중입니다.")));

  // The program gets no arguments, so it has to find the bundle, and with it the lock, from its
  // own place under Contents/MacOS.
  auto held = lock_app_install(*validate_app_bundle_path(bundle));
  ASSERT_TRUE(held);
  const ProgramRun busy = run_at(program, {}, cwd_.path());
  EXPECT_EQ(busy.exit_code, 1);
  EXPECT_EQ(busy.out, "");
  EXPECT_EQ(busy.err, "앱 업데이트가 진행 중입니다. 완료 후 다시 실행해주세요.\n");
}

}  // namespace
}  // namespace vlmr
