// App-operation records, the bundle checks and the install lock, the helper's
// run and the start-up hand-over.
#include "update/app_update.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "foundation/json_io.h"
#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Expected wherever a call gets past its own checks on the platform these tests run on; another
// message means that a check stopped it earlier.
constexpr const char* kMacOnly = "앱 설치는 현재 macOS에서 지원합니다.";

// A data folder with an update folder, an app bundle and one operation.
struct AppScene {
  // Members are initialised in declared order and the later paths are built from earlier ones, so
  // root stays first and state stays ahead of operation.
  TempDir root;
  fs::path state = root / "data" / "app-updates";
  fs::path bundle = root / "Applications" / "VLMR Encoder.app";
  // A folder beside the bundle; apply_update_plan refuses a candidate placed elsewhere, as the
  // misplaced plan below shows.
  fs::path backup = root / "Applications" / ".vlmr-app-backup-1" / "VLMR Encoder.app";
  fs::path operation = state / "operations" / "op-abc";

  AppScene() {
    fs::create_directories(bundle / "Contents" / "MacOS");
    fs::create_directories(backup);
    fs::create_directories(operation);
  }
  // A plan that passes the helper's checks: the token equals the name of the operation folder, and
  // that folder lies under state. schema and restart keep their defaults. Tests change a field of
  // a copy to get a refusal.
  UpdatePlan plan() const {
    UpdatePlan p;
    p.state = state;
    p.target = bundle;
    p.candidate = backup;
    p.operation = operation;
    p.previous_version = "2.0.7";
    p.version = "2.0.8";
    p.previous_sha256 = "aa";
    p.native_sha256 = "bb";
    p.action = "install";
    p.parent_pid = 1;
    p.token = "op-abc";
    return p;
  }
};

TEST(UpdateRecords, PlanRoundTripsInDeclaredOrder) {
  AppScene s;
  const fs::path file = s.operation / "plan.json";
  ASSERT_TRUE(write_update_record(file, s.plan()));
  const std::string text = read_file(file);
  EXPECT_EQ(text.back(), '}');
  EXPECT_LT(text.find("\"schema\""), text.find("\"state\""));
  EXPECT_LT(text.find("\"restart\""), text.find("\"token\""));
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto read = read_update_plan(file);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, s.plan());

  auto value = *parse_json(text);
  value["extra"] = 1;
  // The reader skips unknown keys and hands over schema 2 unchanged; refusing that schema is left
  // to run_update_helper.
  value["schema"] = 2;
  write_file(file, value.dump());
  EXPECT_EQ(read_update_plan(file)->schema, 2u);
  value.erase("token");
  write_file(file, value.dump());
  // A data fault keeps the reader's position: the end of the document.
  EXPECT_EQ(read_update_plan(file).error(),
            fmt::format("missing field `token` at line 1 column {}", value.dump().size()));
  // 262145 is 256 * 1024 + 1. The text is not valid JSON either, but the size message comes back
  // rather than a parse error.
  write_file(file, std::string(262145, ' '));
  EXPECT_EQ(read_update_plan(file).error(), "업데이트 기록 형식 또는 크기 오류");
  write_file(file, R"({"schema":1,"schema":1})");
  EXPECT_THAT(read_update_plan(file).error(), ::testing::HasSubstr("duplicate field"));
}

TEST(UpdateRecords, LinksAreRefusedAndReportsKeepAbsentKeysAsNull) {
  AppScene s;
  write_file(s.root / "real.json", "{}");
  fs::create_symlink(s.root / "real.json", s.operation / "plan.json");
  EXPECT_EQ(write_update_record(s.operation / "plan.json", s.plan()).error(),
            "업데이트 기록이 링크입니다.");
  // The refusal must come before anything is written through the link, so the file it points to is
  // unchanged.
  EXPECT_EQ(read_file(s.root / "real.json"), "{}");
  EXPECT_EQ(read_update_plan(s.operation / "plan.json").error(),
            "업데이트 기록 형식 또는 크기 오류");

  Report report = intent_report(s.plan());
  EXPECT_EQ(report.status, "intent");
  EXPECT_EQ(report.backup, s.backup);
  auto value = *parse_json(dump_json(report_to_ordered(report)));
  // These two keys hold no value in an intent report, so a record without them must read back
  // equal to it; writing it again puts error back as null.
  value.erase("error");
  value.erase("launchedPid");
  write_file(s.root / "r.json", value.dump());
  auto read = read_report_file(s.root / "r.json");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, report);
  ASSERT_TRUE(write_update_record(s.root / "r.json", *read));
  EXPECT_THAT(read_file(s.root / "r.json"), ::testing::HasSubstr("\"error\": null"));
}

TEST(UpdateRecords, InstallRecordNamesFollowTheBundlePath) {
  // Both bundles have the same file name, so the differing results show that the whole path goes
  // into the record name. The last call repeats the first, because a record has to be found again
  // later from the bundle path.
  const fs::path a = install_record_path("/d", "/Applications/VLMR Encoder.app");
  const fs::path b = install_record_path("/d", "/Other/VLMR Encoder.app");
  EXPECT_EQ(a.filename().string().size(), 37u);  // "install-", 24 hex digits, ".json"
  EXPECT_TRUE(a.filename().string().starts_with("install-"));
  EXPECT_NE(a, b);
  EXPECT_EQ(a, install_record_path("/d", "/Applications/VLMR Encoder.app"));
}

TEST(AppBundle, ValidationRules) {
  AppScene s;
  EXPECT_EQ(validate_app_bundle_path(s.root / "Other.app").error(),
            "VLMR Encoder 앱만 업데이트할 수 있습니다.");
  fs::create_directories(s.root / "links");
  fs::create_directory_symlink(s.bundle, s.root / "links" / "VLMR Encoder.app");
  EXPECT_EQ(validate_app_bundle_path(s.root / "links" / "VLMR Encoder.app").error(),
            "앱 경로가 폴더가 아니거나 링크입니다.");
  // A link as the bundle itself is refused, but one further up the path is resolved, and the
  // caller gets the canonical path. The expected value is made canonical too, as the temporary
  // folder may itself be reached through a link.
  fs::create_directory_symlink(s.root / "Applications", s.root / "apps-link");
  auto linked_parent = validate_app_bundle_path(s.root / "apps-link" / "VLMR Encoder.app");
  ASSERT_TRUE(linked_parent) << linked_parent.error();
  EXPECT_EQ(*linked_parent, fs::canonical(s.root / "Applications") / "VLMR Encoder.app");
}

TEST(AppOperations, CheckLockThenEndWithThePlatformMessage) {
  AppScene s;
  const fs::path lock = s.bundle.parent_path() / ".vlmr-encoder-update.lock";
  const CancelFlag cancel;
  // prepared.json does not exist, yet the platform message is what comes back. The lock has been
  // taken by then, which leaves its file on disk.
  EXPECT_EQ(install_prepared_update(s.root.path(), "prepared.json", s.bundle, cancel, {}).error(),
            kMacOnly);
  struct stat st;
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The lock file is still there and these calls get past it, so what blocks an operation is the
  // held lock and not the file's presence.
  EXPECT_EQ(rollback_app_update(s.root.path(), s.bundle, cancel, {}).error(), kMacOnly);
  EXPECT_EQ(recover_app_update(s.root.path(), s.bundle, cancel).error(), kMacOnly);
  {
    // The lock lasts as long as held does. A second attempt conflicts even inside the same
    // process.
    auto held = lock_app_install(*validate_app_bundle_path(s.bundle));
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(recover_app_update(s.root.path(), s.bundle, cancel).error(),
              "다른 앱 설치 또는 복원 작업이 진행 중입니다.");
  }
  EXPECT_EQ(install_prepared_update(s.root.path(), "p", s.root / "Other.app", cancel, {}).error(),
            "VLMR Encoder 앱만 업데이트할 수 있습니다.");
  // The plan is stored before it is applied.
  EXPECT_EQ(write_update_plan(s.plan(), true).error(), kMacOnly);
  // plan.json can be read here although write_update_plan returned an error.
  EXPECT_TRUE(read_update_plan(s.operation / "plan.json")->restart);
  UpdatePlan misplaced = s.plan();
  misplaced.candidate = s.root / "elsewhere" / "VLMR Encoder.app";
  EXPECT_EQ(apply_update_plan(misplaced).error(), "이전 앱 백업 경로가 올바르지 않습니다.");
  UpdatePlan odd = s.plan();
  odd.action = "swap";
  EXPECT_EQ(apply_update_plan(odd).error(), "앱 교환 계획이 올바르지 않습니다.");
}

TEST(AppOperations, InstallRecordBelongsToItsBundle) {
  AppScene s;
  const fs::path data = s.root / "data";
  auto none = read_install_report(data, s.bundle);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);
  Report report = intent_report(s.plan());
  // The record name is derived from the path, so the test uses the validated form.
  // read_install_report takes the data folder, install_record_path the app-updates folder in it.
  const fs::path record = install_record_path(s.state, *validate_app_bundle_path(s.bundle));
  ASSERT_TRUE(write_update_record(record, report));
  auto stored = read_install_report(data, s.bundle);
  ASSERT_TRUE(stored && *stored) << stored.error();
  EXPECT_EQ(**stored, report);
  // The file keeps the name for s.bundle but its contents name another target, so a matching file
  // name is not enough.
  report.target = s.root / "Other" / "VLMR Encoder.app";
  ASSERT_TRUE(write_update_record(record, report));
  EXPECT_EQ(read_install_report(data, s.bundle).error(), "앱 설치 기록이 현재 앱과 다릅니다.");
}

TEST(UpdateHelper, AValidPlanEndsFailedWithTheRecordStoredTwice) {
  AppScene s;
  const fs::path plan_path = s.operation / "plan.json";
  ASSERT_TRUE(write_update_record(plan_path, s.plan()));
  // No file named helper exists in this test; it is the path that has to fit the operation folder.
  auto report = run_update_helper(plan_path, s.operation / "helper");
  ASSERT_TRUE(report) << report.error();
  // A failed update is still a successful call: the failure is carried in the report, whose error
  // joins two messages with a semicolon.
  EXPECT_EQ(report->status, "failed");
  EXPECT_EQ(report->error, std::string(kMacOnly) + "; " + kMacOnly);
  EXPECT_EQ(report->launched_pid, std::nullopt);
  EXPECT_EQ(*read_report_file(s.operation / "result.json"), *report);
  EXPECT_EQ(*read_report_file(install_record_path(s.state, s.bundle)), *report);
}

TEST(UpdateHelper, RefusesPlansThatAreNotItsOwn) {
  AppScene s;
  struct Case {
    const char* what;
    std::function<void(UpdatePlan&)> change;
    std::optional<fs::path> executable;
  };
  const std::vector<Case> cases = {
      {"schema", [](UpdatePlan& p) { p.schema = 2; }, {}},
      {"token", [](UpdatePlan& p) { p.token = "op-other"; }, {}},
      {"short token", [](UpdatePlan& p) { p.token = "op"; }, {}},
      {"state", [&](UpdatePlan& p) { p.state = s.root / "elsewhere"; }, {}},
      {"executable", [](UpdatePlan&) {}, fs::path("/usr/bin/true")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdatePlan plan = s.plan();
    c.change(plan);
    ASSERT_TRUE(write_update_record(s.operation / "plan.json", plan));
    auto refused =
        run_update_helper(s.operation / "plan.json", c.executable.value_or(s.operation / "helper"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "앱 업데이트 도우미 기록이 올바르지 않습니다.");
    EXPECT_FALSE(fs::exists(s.operation / "result.json"));
  }
  // The token "op-" alone is a valid token.
  const fs::path bare = s.state / "operations" / "op-";
  fs::create_directories(bare);
  UpdatePlan plan = s.plan();
  plan.operation = bare;
  plan.token = "op-";
  ASSERT_TRUE(write_update_record(bare / "plan.json", plan));
  EXPECT_TRUE(run_update_helper(bare / "plan.json", bare / "helper"));
}

TEST(UpdateHelper, LaunchCopiesTheGivenExecutableAndStartsIt) {
  AppScene s;
  const fs::path marker = s.root / "started";
  const fs::path program =
      testing::write_script(s.root / "program", "echo \"$1 $2\" > '" + marker.string() + "'");
  auto pid = launch_update_helper(s.plan(), program);
  ASSERT_TRUE(pid) << pid.error();
  // Waiting for the process to end makes sure the marker is complete before it is read below.
  EXPECT_TRUE(testing::process_gone_soon(*pid));
  struct stat st;
  ASSERT_EQ(::stat((s.operation / "helper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto plan = read_update_plan(s.operation / "plan.json");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->parent_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(plan->restart);
  EXPECT_EQ(read_file(marker),
            "--apply-update-helper " + (s.operation / "plan.json").string() + "\n");
}

TEST(StartupHandOver, RefusesWhileAnOperationHoldsTheLock) {
  AppScene s;
  const fs::path executable = s.bundle / "Contents" / "MacOS" / "vlmr-encoder";
  ScopedEnv ack("VLMR_UPDATE_ACK", std::nullopt);
  ScopedEnv token("VLMR_UPDATE_TOKEN", std::nullopt);
  EXPECT_TRUE(check_update_startup(executable));                 // no lock file yet
  EXPECT_TRUE(check_update_startup(fs::path("/usr/bin/true")));  // not in a bundle
  // Held to the end of the test, so the later results depend on the variables and the stored plan.
  auto held = lock_app_install(*validate_app_bundle_path(s.bundle));
  ASSERT_TRUE(held);
  EXPECT_EQ(check_update_startup(executable).error(),
            "앱 업데이트가 진행 중입니다. 완료 후 다시 실행해주세요.");

  // The operation's own application may start.
  UpdatePlan plan = s.plan();
  plan.target = *validate_app_bundle_path(s.bundle);
  ASSERT_TRUE(write_update_record(s.operation / "plan.json", plan));
  // The path leads to the operation folder and its plan.json, and the token must match the plan's.
  // With op-xyz the same start is refused.
  ScopedEnv own_ack("VLMR_UPDATE_ACK", (s.operation / "ready.json").string());
  ScopedEnv own_token("VLMR_UPDATE_TOKEN", "op-abc");
  EXPECT_TRUE(check_update_startup(executable));
  ScopedEnv wrong_token("VLMR_UPDATE_TOKEN", "op-xyz");
  EXPECT_FALSE(check_update_startup(executable));
}

TEST(StartupHandOver, AcknowledgementWritesTheLaunchRecord) {
  AppScene s;
  ScopedEnv state("VLMR_STATE_DIR", (s.root / "data").string());
  {
    ScopedEnv ack("VLMR_UPDATE_ACK", std::nullopt);
    EXPECT_TRUE(acknowledge_update_startup());
  }
  // ready.json does not exist yet and fs::canonical needs an existing path, so the folder is
  // resolved and the name added.
  const fs::path ready = fs::canonical(s.operation) / "ready.json";
  ScopedEnv ack("VLMR_UPDATE_ACK", ready.string());
  {
    ScopedEnv token("VLMR_UPDATE_TOKEN", std::nullopt);
    EXPECT_EQ(acknowledge_update_startup().error(), "앱 시작 확인 토큰이 없습니다.");
  }
  {
    // The token has to agree with the folder name op-abc, so a wrong one is reported as a path
    // that does not belong to the update.
    ScopedEnv token("VLMR_UPDATE_TOKEN", "op-xyz");
    EXPECT_EQ(acknowledge_update_startup().error(),
              "앱 시작 확인 경로가 현재 업데이트와 다릅니다.");
  }
  ScopedEnv token("VLMR_UPDATE_TOKEN", "op-abc");
  ASSERT_TRUE(acknowledge_update_startup(fs::path("/opt/vlmr")));
  auto record = *parse_json(read_file(ready));
  EXPECT_EQ(record["token"], "op-abc");
  EXPECT_EQ(record["pid"], ::getpid());
  // No plan is stored in this test, so this version does not come from one.
  EXPECT_EQ(record["version"], "2.0.8");
  EXPECT_EQ(record["executable"], "/opt/vlmr");
}

}  // namespace
}  // namespace vlmr
