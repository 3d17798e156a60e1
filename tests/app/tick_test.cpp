/*
 * Drives the periodic tick by sending Tick and Cancel to update_app by hand, so no timer or event
 * loop runs. A case boots a state in a temporary folder, sets the fields a waiting job or
 * acknowledgement depends on, then reads the log, the status line and the job flags back.
 */
#include "app/tick.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/app_test_support.h"
#include "app/subscription.h"

namespace vlmr {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using K = MessageKind;

TEST(Tick, TheLaunchAcknowledgementIsTriedOnceThenTheTimerStops) {
  TempDir dir;
  testing::ScopedEnv ack("VLMR_UPDATE_ACK", (dir / "ready.json").string());
  // The path is set but the token is not, so the attempt fails and its log line makes attempts
  // countable.
  testing::ScopedEnv token("VLMR_UPDATE_TOKEN", std::nullopt);
  DesktopState s = testing::boot_in(dir / "data");
  ASSERT_TRUE(s.startup_ack_pending);
  EXPECT_TRUE(app_subscription(s).tick_period);
  // Three ticks, because a retry on a later one would raise the count above 1.
  for (int i = 0; i < 3; ++i) (void)update_app(s, Message(K::Tick));
  const auto failures = std::count(s.log_lines.begin(), s.log_lines.end(),
                                   "앱 시작 확인 실패: 앱 시작 확인 토큰이 없습니다.");
  EXPECT_EQ(failures, 1);
  EXPECT_FALSE(s.startup_ack_pending);
  EXPECT_EQ(app_subscription(s), Subscription{});
}

TEST(Tick, AHeldExportResumesOnceItsCacheIsReady) {
  TempDir dir;
  testing::ScopedEnv home("HOME", dir.path().string());
  DesktopState s = testing::boot_in(dir / "data");
  s.tab = kTabReference;
  s.job_running = true;
  s.source_range_phase = 1;  // ExportScenes waits
  SourceCacheRequest wanted{std::nullopt, "https://example.invalid/v", dir / "cache", 10.0};
  s.source_range_cache->request = wanted;
  // Not settled yet, so no download starts.
  s.source_range_cache->changed_at = MonotonicClock::now() + std::chrono::hours(1);
  (void)update_app(s, Message(K::Tick));
  EXPECT_EQ(s.source_range_phase, 1);  // still preparing
  s.worker_tx.send(worker::Job{event::Log{"queued"}});

  // The wait ends when ready equals request, so the same value goes into both.
  s.source_range_cache->ready = wanted;
  s.page.status_line.clear();
  (void)update_app(s, Message(K::Tick));
  EXPECT_EQ(s.source_range_phase, kSourceRangeIdle);
  // The export ran again (and, with no media, was refused); the queued
  // event waits for the next tick.
  EXPECT_EQ(s.page.status_line, "입력과 출력 폴더를 선택해주세요.");
  EXPECT_FALSE(s.job_running);
  EXPECT_NE(s.log_lines.back(), "queued");
  (void)update_app(s, Message(K::Tick));
  EXPECT_EQ(s.log_lines.back(), "queued");
}

TEST(Tick, CancelDropsAWaitingExport) {
  TempDir dir;
  DesktopState s = testing::boot_in(dir / "data");
  s.job_running = true;
  // Cancel ends the wait within its own update: the job flag falls while job_cancel stays unset.
  s.source_range_phase = 0;
  (void)update_app(s, Message(K::Cancel));
  EXPECT_EQ(s.page.status_line, "고화질 캐시 대기를 취소했습니다.");
  EXPECT_FALSE(s.job_running);
  EXPECT_FALSE(s.job_cancel.is_set());
}

}  // namespace
}  // namespace vlmr
