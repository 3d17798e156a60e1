#include "app/maintenance.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/status.h"
#include "app/update.h"
#include "app/worker_events.h"
#include "app_test_support.h"
#include "http_stand_in.h"

namespace vlmr {
namespace {

// The Settings page's status line, where the tools' and updates' work tells
// how it went.
std::string settings_line(const DesktopState& s) {
  // Returns an own copy, so the text stays valid when a later message changes the notice.
  return std::string(page_notice(s, kTabSettings));
}

namespace fs = std::filesystem;
using K = MessageKind;
using testing::HttpStandIn;
using testing::IsolatedMediaTools;
using testing::pump_until;
using testing::ScopedEnv;
using testing::StandInReply;
using testing::StandInRequest;
using testing::TempDir;
using testing::write_file;
using testing::write_script;

// Stub tools named by the VLMR_<TOOL> variables: five answer their version
// run; ffmpeg also lists its protocols without HTTPS, so it is "limited".
class StubTools {
 public:
  // The isolation is declared before the overrides, so it is set up first and undone last, after
  // the variables are restored.
  explicit StubTools(const fs::path& folder) : isolated_(folder / "state") {
    for (std::string_view name : kMediaToolNames) {
      // The ffmpeg stub looks for -protocols anywhere in its arguments and then lists just the
      // file protocol; any other call gets the version line. The remaining stubs print a version
      // line whatever they are asked.
      const std::string script =
          name == "ffmpeg"
              ? "case \"$*\" in *-protocols*) printf 'Input:\\n  file\\nOutput:\\n  file\\n';; "
                "*) echo 'ffmpeg version stub-1';; esac"
              : "echo '" + std::string(name) + " version stub-1'";
      const fs::path tool = write_script(folder / "bin" / name, script);
      // The guards are held by pointer, so they stay where they are while the vector grows.
      env_.push_back(std::make_unique<ScopedEnv>(tool_override_variable(name), tool.string()));
    }
  }

 private:
  IsolatedMediaTools isolated_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

bool has_log_line(const DesktopState& s, std::string_view prefix) {
  // A prefix is enough, so a failure line is found whatever reason follows it.
  for (const std::string& line : s.log_lines)
    if (line.starts_with(prefix)) return true;
  return false;
}

TEST(ToolJobs, CheckCountsHealthyToolsAndFillsTheRows) {
  TempDir dir;
  StubTools stubs(dir.path());
  DesktopState s = testing::boot_in(dir / "data");
  (void)update_app(s, Message(K::CheckTools));
  EXPECT_TRUE(s.tool_running);
  EXPECT_FALSE(s.tool_repairing);
  EXPECT_EQ(settings_line(s), "미디어 도구 점검 중…");
  ASSERT_TRUE(pump_until(s, [&] { return !s.tool_running; }));
  // Six tools are checked and five counted: the limited ffmpeg is not among the healthy ones,
  // though its row is still filled and its path still used below.
  EXPECT_EQ(settings_line(s), "미디어 도구 점검 완료 · 정상 5/6");
  ASSERT_EQ(s.tool_rows.size(), 6u);
  // The rows keep the order of kMediaToolNames, which is what lets the next checks address ffmpeg
  // as row 0.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(s.tool_rows[i].name, kMediaToolNames[i]);
  EXPECT_EQ(s.tool_rows[0].status, "limited");
  EXPECT_EQ(s.tool_rows[1].status, "ok");
  // The usable ffmpeg and ffprobe of the rows become the job tools.
  ASSERT_TRUE(std::holds_alternative<MediaTools>(s.media_tools));
  EXPECT_EQ(std::get<MediaTools>(s.media_tools).ffmpeg, dir / "bin" / "ffmpeg");
}

// A repair whose download service never answers, so it runs until it is
// cancelled.
struct HangingRepair {
  // The service is declared first because the variable below takes its address from it. On the way
  // out the variable is restored before the service stops.
  HttpStandIn service{[](const StandInRequest&) {
    StandInReply reply = StandInReply::text(200, "OK");
    // The request is received and recorded, but the head of the reply is held back far longer than
    // the test runs.
    reply.delay_head = std::chrono::minutes(5);
    return reply;
  }};
  ScopedEnv base{"ZELTA_BINARY_BASE_URL", service.url("/bin")};

  // A failed ASSERT here leaves only this function, not the calling test, so the caller's own
  // checks still run afterwards.
  void start(DesktopState& s, Message message) {
    (void)update_app(s, std::move(message));
    ASSERT_TRUE(s.tool_running);
    ASSERT_TRUE(s.tool_repairing);
    ASSERT_EQ(settings_line(s), "미디어 도구 복구 중…");
    // Waits until the request has arrived, so that a cancel sent next meets a repair already
    // waiting on the network.
    ASSERT_TRUE(pump_until(s, [&] { return !service.requests().empty(); }));
  }
};

TEST(ToolJobs, CheckDuringARepairCancelsAndJoinsItAndDropsItsLateEnd) {
  TempDir dir;
  StubTools stubs(dir.path());
  DesktopState s = testing::boot_in(dir / "data");
  HangingRepair repair;
  repair.start(s, message_text(K::RepairTools, "all"));
  // The path is the base address's /bin followed by the platform folder and the checksum list,
  // which is asked for before any tool.
  EXPECT_EQ(repair.service.requests()[0].target, "/bin/linux/SHA256SUMS.txt");
  // Kept for comparison: the check that replaces the repair must raise the number by exactly one.
  const auto generation = s.tool_generation;

  (void)update_app(s, Message(K::CheckTools));
  // The repair thread ended before the check started in its place.
  EXPECT_EQ(s.tool_generation, generation + 1);
  EXPECT_TRUE(s.tool_running);
  EXPECT_FALSE(s.tool_repairing);
  ASSERT_TRUE(pump_until(s, [&] { return !s.tool_running; }));
  EXPECT_EQ(settings_line(s), "미디어 도구 점검 완료 · 정상 5/6");
  // The cancelled repair still ends with a result of its own. Had it been taken in, it would have
  // logged a failure after the check had started.
  EXPECT_FALSE(has_log_line(s, "미디어 도구 복구 실패"));
  // The cancelled repair left no generation behind.
  const auto pointer = read_active_pointer(tool_store_dir(dir / "state"));
  // Two levels are tested: the outer value says that the read worked, the inner one that no
  // generation is active.
  ASSERT_TRUE(pointer);
  EXPECT_FALSE(*pointer);
}

TEST(ToolJobs, CancelAfterARepairChecksAgainOnlyWithoutAMainJob) {
  TempDir dir;
  StubTools stubs(dir.path());
  DesktopState s = testing::boot_in(dir / "data");
  // A rollback reads as a repair and needs no download; it ends by itself.
  (void)update_app(s, Message(K::RollbackTools));
  EXPECT_TRUE(s.tool_repairing);
  EXPECT_EQ(settings_line(s), "미디어 도구 복구 중…");
  ASSERT_TRUE(pump_until(s, [&] { return !s.tool_running; }));

  HangingRepair repair;
  repair.start(s, message_text(K::RepairTools, "ffprobe"));
  // With a main job running, the cancel must end the repair without starting a check after it, so
  // tool_running is false as soon as the message returns.
  s.job_running = true;  // a main job, set by hand
  (void)update_app(s, Message(K::CancelToolWork));
  EXPECT_EQ(settings_line(s), "미디어 도구 복구 취소 요청을 처리했습니다.");
  EXPECT_FALSE(s.tool_running);

  s.job_running = false;
  // Repairs are refused while a tool job runs; a check is not.
  repair.start(s, message_text(K::RepairTools, "all"));
  (void)update_app(s, message_text(K::RepairTools, "ffmpeg"));
  // The second request was turned away and the first repair goes on; a check in the same place
  // would have replaced it.
  EXPECT_TRUE(s.tool_repairing);
  (void)update_app(s, Message(K::CancelToolWork));
  // Without a main job the cancel goes straight on to a check. The running flag therefore stays up
  // while the repairing flag falls.
  EXPECT_TRUE(s.tool_running);
  EXPECT_FALSE(s.tool_repairing);
  EXPECT_EQ(settings_line(s), "미디어 도구 점검 중…");
  // The check has already put its own text on the status line, so the cancel text is looked for in
  // the log.
  EXPECT_TRUE(has_log_line(s, "미디어 도구 복구 취소 요청을 처리했습니다."));
  ASSERT_TRUE(pump_until(s, [&] { return !s.tool_running; }));

  (void)update_app(s, Message(K::CheckTools));
  (void)update_app(s, Message(K::CancelToolWork));
  // Cancelling a plain check ends it with no further check, unlike the cancelled repair above.
  EXPECT_EQ(settings_line(s), "미디어 도구 점검을 취소했습니다.");
  EXPECT_FALSE(s.tool_running);
}

TEST(ToolJobs, RepairRunsOnlyTheVerifiedRepairOfTheEngine) {
  // A service that serves a manifest whose digest does not match the tool:
  // the repair fails and nothing is made executable or activated.
  TempDir dir;
  StubTools stubs(dir.path());
  // Both digests have the 64 characters of a SHA-256 value but are made of one repeated letter, so
  // they cannot match the script that is served for every other path.
  HttpStandIn service([](const StandInRequest& request) {
    if (request.target.ends_with("SHA256SUMS.txt"))
      return StandInReply::text(
          200, "OK", std::string(64, 'a') + "  ffprobe\n" + std::string(64, 'b') + "  ffmpeg\n");
    return StandInReply::text(200, "OK", "#!/bin/sh\necho pwned\n");
  });
  ScopedEnv base("ZELTA_BINARY_BASE_URL", service.url("/"));
  DesktopState s = testing::boot_in(dir / "data");
  (void)update_app(s, message_text(K::RepairTools, "ffprobe"));
  ASSERT_TRUE(pump_until(s, [&] { return !s.tool_running; }));
  // Only the start is compared, because the reason that follows depends on where the repair
  // stopped. The full line is printed on failure.
  EXPECT_TRUE(settings_line(s).starts_with("미디어 도구 복구 실패: ")) << settings_line(s);
  EXPECT_FALSE(find_repaired_tool("ffprobe"));
  // Kept to show that the second repair adds no request.
  const auto asked = service.requests().size();

  // An address outside the policy is refused before any request.
  ScopedEnv plain("ZELTA_BINARY_BASE_URL", "http://downloads.example/bin");
  (void)update_app(s, message_text(K::RepairTools, "all"));
  ASSERT_TRUE(pump_until(s, [&] { return !s.tool_running; }));
  EXPECT_TRUE(settings_line(s).starts_with("미디어 도구 복구 실패: ")) << settings_line(s);
  EXPECT_EQ(service.requests().size(), asked);
}

const std::string kCurrentManifest =
    R"({"version":"2.0.8","runtime":"brisa-native","channel":"native-stable","platforms":{}})";

TEST(UpdateJobs, CheckKeepsTheAnswerOrTheError) {
  TempDir dir;
  // One path answers with the manifest and all others with 404, so the address alone decides
  // between success and failure.
  HttpStandIn server([](const StandInRequest& request) {
    if (request.target == "/m.json") return StandInReply::text(200, "OK", kCurrentManifest);
    return StandInReply::text(404, "Not Found");
  });
  DesktopState s = testing::boot_in(dir.path());
  {
    // The inner scope restores the variable after the first check has ended; the second address is
    // set outside it.
    ScopedEnv url("ZELTA_UPDATE_MANIFEST_URL", server.url("/m.json"));
    // Planted so that the empty text below proves the check clears what an earlier job left.
    s.update_status_text = "old";
    (void)update_app(s, Message(K::CheckForUpdate));
    EXPECT_EQ(settings_line(s), "업데이트 확인 중…");
    EXPECT_TRUE(s.update_running);
    EXPECT_EQ(s.update_status_text, "");
    ASSERT_TRUE(pump_until(s, [&] { return !s.update_running; }));
  }
  ASSERT_TRUE(s.release_check);
  // The optional says whether a check has ended; inside it is either the status or the error text.
  const auto* status = std::get_if<UpdateStatus>(&*s.release_check);
  ASSERT_TRUE(status);
  EXPECT_EQ(settings_line(s), status->reason);

  ScopedEnv url("ZELTA_UPDATE_MANIFEST_URL", server.url("/gone.json"));
  (void)update_app(s, Message(K::CheckForUpdate));
  ASSERT_TRUE(pump_until(s, [&] { return !s.update_running; }));
  ASSERT_TRUE(s.release_check);
  ASSERT_TRUE(std::holds_alternative<std::string>(*s.release_check));
  // The stored error is the bare text, and the status line puts its own prefix in front of it.
  EXPECT_EQ(std::get<std::string>(*s.release_check), "업데이트 서버 HTTP 404 Not Found");
  EXPECT_EQ(settings_line(s), "업데이트 확인 실패: 업데이트 서버 HTTP 404 Not Found");
}

TEST(UpdateJobs, CancelStopsACheckAtOnceAndItsLateAnswerIsDropped) {
  TempDir dir;
  HttpStandIn server([](const StandInRequest&) {
    StandInReply reply = StandInReply::text(200, "OK", kCurrentManifest);
    reply.delay_head = std::chrono::minutes(5);
    return reply;
  });
  ScopedEnv url("ZELTA_UPDATE_MANIFEST_URL", server.url("/m.json"));
  DesktopState s = testing::boot_in(dir.path());
  (void)update_app(s, Message(K::CheckForUpdate));
  // Cancelling before the request arrived would not test a check that is blocked on the network.
  ASSERT_TRUE(pump_until(s, [&] { return !server.requests().empty(); }));
  // A cleanup waits while the check runs.
  (void)update_app(s, Message(K::CleanUpdateCache));
  EXPECT_FALSE(s.update_cleaning);
  (void)update_app(s, Message(K::CancelUpdateWork));
  EXPECT_FALSE(s.update_running);
  // The thread is already joined when the cancel message returns, so no worker outlives it, even
  // though the reply was due minutes later.
  EXPECT_FALSE(s.update_thread.joinable());
  EXPECT_EQ(s.update_status_text, "업데이트 작업을 취소했습니다.");
  EXPECT_EQ(settings_line(s), "업데이트 작업을 취소했습니다.");
  (void)update_app(s, Message(K::Tick));
  // The tick gives a late event the chance to be taken in; the answer must still be absent.
  EXPECT_FALSE(s.release_check);
  EXPECT_EQ(settings_line(s), "업데이트 작업을 취소했습니다.");
}

TEST(UpdateJobs, CleanupSummaryAndItsCancelRequest) {
  TempDir dir;
  DesktopState s = testing::boot_in(dir.path());
  const fs::path updates = dir / "app-updates";
  write_file(updates / "prepared-a" / "update.dmg", std::string(786432, 'a'));
  (void)update_app(s, Message(K::CleanUpdateCache));
  EXPECT_TRUE(s.update_cleaning);
  EXPECT_EQ(s.update_status_text, "업데이트 캐시 정리 중…");
  // Cancelling a cleanup only asks; the summary still ends it.
  for (int i = 0; i < 2; ++i) {
    (void)update_app(s, Message(K::CancelUpdateWork));
    // The loop asks twice because a repeated request has to leave the job running with the same
    // text.
    EXPECT_TRUE(s.update_running);
    EXPECT_EQ(s.update_status_text, "캐시 정리 취소 요청 중…");
  }
  ASSERT_TRUE(pump_until(s, [&] { return !s.update_running; }));
  EXPECT_FALSE(s.update_cleaning);
  // Only the two ends are fixed. The counts between them depend on how far the cleanup came before
  // it saw the request.
  EXPECT_TRUE(s.update_status_text.starts_with("업데이트 캐시 정리 · ")) << s.update_status_text;
  EXPECT_TRUE(s.update_status_text.ends_with(" · 취소됨")) << s.update_status_text;

  // The cancelled cleanup may or may not have removed this folder. Clearing it makes the next
  // count exactly two; remove_all accepts a path that is already gone.
  fs::remove_all(updates / "prepared-a");
  write_file(updates / "prepared-c" / "update.dmg", std::string(786432, 'c'));
  write_file(updates / "prepared-d" / "update.dmg", std::string(786432, 'd'));
  (void)update_app(s, Message(K::CleanUpdateCache));
  ASSERT_TRUE(pump_until(s, [&] { return !s.update_running; }));
  // Two files of 786432 bytes make 1572864, which is 1.5 times 1048576, so MB here counts in
  // powers of two.
  EXPECT_EQ(s.update_status_text, "업데이트 캐시 정리 · 2개 · 1.5 MB · 보존 0개 · 실패 0개");
  EXPECT_EQ(settings_line(s), s.update_status_text);
  EXPECT_FALSE(fs::exists(updates / "prepared-c"));

  // Without a loaded state file nothing starts and the load error shows.
  s.store = std::string("상태 파일 읽기 실패");
  (void)update_app(s, Message(K::CleanUpdateCache));
  EXPECT_FALSE(s.update_running);
  EXPECT_EQ(settings_line(s), "상태 파일 읽기 실패");
}

TEST(UpdateJobs, InstallAndDownloadEndWithThePlatformTexts) {
  TempDir dir;
  DesktopState s = testing::boot_in(dir.path());
  for (K kind : {K::InstallUpdate, K::RollbackApp}) {
    (void)update_app(s, Message(kind));
    EXPECT_EQ(settings_line(s), "설치된 VLMR Encoder에서 앱 설치·복원을 실행해주세요.");
    EXPECT_FALSE(s.update_running);
    // These kinds end inside the message itself: no thread was started and no job is left marked
    // as running.
    EXPECT_FALSE(s.update_thread.joinable());
    EXPECT_FALSE(s.job_running);
  }

  (void)update_app(s, Message(K::DownloadUpdate));
  // While the download runs, the status line and the update text differ; after the failure both
  // must show the same error.
  EXPECT_EQ(settings_line(s), "업데이트 다운로드 중…");
  EXPECT_EQ(s.update_status_text, "업데이트 정보 확인 중…");
  ASSERT_TRUE(pump_until(s, [&] { return !s.update_running; }));
  // The expected text names macOS as the platform that prepares packages, so this expectation
  // belongs to a build for another one.
  EXPECT_EQ(settings_line(s),
            "업데이트 다운로드 실패: 앱 업데이트 패키지 준비는 현재 macOS에서 지원합니다.");
  EXPECT_EQ(s.update_status_text, settings_line(s));

  // The plan job's own refusals, as its result event shows them.
  auto plan_error = [&](InstallPlanRequest request) {
    auto [tx, rx] = worker_channel();
    // Runs the worker on the calling thread, so its event is already in the channel when try_recv
    // looks. A plan that succeeds reads as an empty string.
    install_plan_worker(tx, std::move(request), CancelFlag(), 0);
    auto event = rx.try_recv();
    EXPECT_TRUE(event);
    const auto& ready = std::get<worker::InstallPlanReady>(*event);
    return ready.result ? std::string() : ready.result.error();
  };
  // No prepared update is passed, so the request is refused with the advice to download first.
  EXPECT_EQ(plan_error({dir / "VLMR Encoder.app", dir.path(), std::nullopt, false}),
            "검증된 업데이트를 먼저 다운로드해주세요.");
  Prepared bare;
  // A bare name without a folder, in contrast to the full bundle path of the next test.
  bare.bundle = "VLMR Encoder.app";
  EXPECT_EQ(plan_error({dir / "VLMR Encoder.app", dir.path(), bare, false}), "준비 기록 경로 오류");
}

TEST(UpdateJobs, CancelDropsAPreparedUpdateWhoseFilesAreGone) {
  TempDir dir;
  DesktopState s = testing::boot_in(dir.path());
  Prepared prepared;
  prepared.bundle = dir / "prepared-x" / "VLMR Encoder.app";
  prepared.package = dir / "prepared-x" / "update.dmg";
  write_file(prepared.package, "dmg");
  fs::create_directories(prepared.bundle);
  s.prepared_update = prepared;
  (void)update_app(s, Message(K::CancelUpdateWork));
  // Both the package file and the bundle folder are there, so the cancel keeps the prepared
  // update.
  EXPECT_TRUE(s.prepared_update);
  // Removing the bundle alone is enough for it to be dropped; the package is still on disk.
  fs::remove_all(prepared.bundle);
  (void)update_app(s, Message(K::CancelUpdateWork));
  EXPECT_FALSE(s.prepared_update);
}

TEST(UpdateJobs, InstallStepContinuesOnlyForItsOwnGeneration) {
  TempDir dir;
  DesktopState s = testing::boot_in(dir.path());
  s.job_running = true;
  // The pending step and the message agree with each other but not with the state's current
  // generation. That match alone must not continue the install.
  s.pending_install_step = s.update_generation + 1;
  (void)update_app(
      s, message_number(K::InstallStepDone, static_cast<std::int64_t>(s.update_generation + 1)));
  EXPECT_TRUE(s.pending_install_step);
  EXPECT_TRUE(s.job_running);

  s.pending_install_step = s.update_generation;
  (void)update_app(
      s, message_number(K::InstallStepDone, static_cast<std::int64_t>(s.update_generation)));
  // Now all three numbers agree: the step is consumed, the job ends and the status line carries
  // the platform text.
  EXPECT_FALSE(s.pending_install_step);
  EXPECT_FALSE(s.job_running);
  EXPECT_EQ(settings_line(s), "설치된 VLMR Encoder에서 앱 설치·복원을 실행해주세요.");
}

}  // namespace
}  // namespace vlmr
