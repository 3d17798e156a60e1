/*
 * Feeds worker events into a booted DesktopState and checks what they change on the page, in the
 * job fields and in the stored library. The first two tests run the job frame itself and read its
 * events back from a worker_channel. The others start no job: they build events by hand with job
 * and finished and pass them through apply_worker_event. Their usual order is to boot in a
 * temporary folder, write the result files, set job_running where a job is to end, apply the
 * events, then compare the state or what loaded_store reads back.
 */
#include "app/worker_events.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

#include "app/app_test_support.h"
#include "app/job_workers.h"
#include "app/status.h"
#include "app/subscription.h"
#include "batch/queue.h"

namespace vlmr {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// Stops at the first empty try_recv instead of waiting, so call it only once the sending work has
// ended; a later event would be missed.
std::vector<WorkerEvent> drain(WorkerReceiver& rx) {
  std::vector<WorkerEvent> events;
  while (auto e = rx.try_recv()) events.push_back(std::move(*e));
  return events;
}

// Drops the follow-up task that apply_worker_event may return. A test that cares about the task
// calls apply_worker_event itself, as the GIF test does.
void apply(DesktopState& s, WorkerEvent e) { (void)apply_worker_event(s, std::move(e)); }
WorkerEvent job(JobEvent e) { return worker::Job{std::move(e)}; }
WorkerEvent finished(Result<fs::path> result) { return job(JobFinished{std::move(result)}); }

TEST(MainJobFrame, FinishedComesLastAfterEveryRelayedEvent) {
  auto [tx, rx] = worker_channel();
  // run_main_job runs on the test's own thread and nothing reads rx meanwhile, so 10000 sends must
  // go through without waiting for a receiver.
  run_main_job(tx, [](const ProgressSender& progress) -> Result<fs::path> {
    for (int i = 0; i < 10000; ++i) send_log(progress, fmt::format("line {}", i));
    return fs::path("/out/result.mp4");
  });
  auto events = drain(rx);
  // How many log lines arrive is left open; one before the end is enough. The check also keeps
  // events.back() valid below.
  ASSERT_GT(events.size(), 1u);
  const auto& last = std::get<worker::Job>(events.back());
  EXPECT_EQ(*std::get<JobFinished>(last.event).result, "/out/result.mp4");
  for (std::size_t i = 0; i + 1 < events.size(); ++i)
    EXPECT_TRUE(std::holds_alternative<event::Log>(std::get<worker::Job>(events[i]).event));
}

TEST(MainJobFrame, AnExceptionInABodyEndsTheJobWithItsText) {
  auto [tx, rx] = worker_channel();
  // The second argument receives the text of an exception that escapes the body. run_main_job is
  // expected to turn the throw into a JobFinished error, so reaching that handler fails the test.
  auto thread = spawn_slot_thread(
      [tx] {
        run_main_job(tx, [](const ProgressSender&) -> Result<fs::path> {
          throw std::runtime_error("boom");
        });
      },
      [](std::string) { ADD_FAILURE() << "the frame catches its job's exception"; });
  ASSERT_TRUE(thread.ok());
  // drain does not wait, so the thread has to be joined before its single event can be counted.
  thread->join();
  auto events = drain(rx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<JobFinished>(std::get<worker::Job>(events[0]).event).result.error(),
            "작업 오류: boom");

  // Outside the frame the slot's own error event reports it.
  std::string reported;
  // The handler writes to reported through a reference, so the join must come before the
  // comparison and before reported leaves scope.
  auto bare = spawn_slot_thread([] { throw std::runtime_error("late"); },
                                [&](std::string text) { reported = std::move(text); });
  bare->join();
  EXPECT_EQ(reported, "작업 오류: late");
}

TEST(JobEvents, ProgressIgnoresNonNumbersAndKeepsStageBelowOne) {
  TempDir dir;
  DesktopState s = testing::boot_in(dir.path());
  apply(s, job(event::Progress{0.5f}));
  // NaN must leave both values at the 0.5 set by the event before it.
  apply(s, job(event::Progress{NAN}));
  EXPECT_FLOAT_EQ(*s.stage_fraction, 0.5f);
  EXPECT_FLOAT_EQ(s.page.job_progress, 0.5f);
  // The two values part here: the stage fraction is capped at 0.999, while the page keeps 0.9995
  // as sent.
  apply(s, job(event::Progress{0.9995f}));
  EXPECT_FLOAT_EQ(*s.stage_fraction, 0.999f);
  EXPECT_FLOAT_EQ(s.page.job_progress, 0.9995f);
  // A lower value does not pull the page's progress back, so it stays at 0.9995 after 0.2.
  apply(s, job(event::Progress{0.2f}));
  EXPECT_FLOAT_EQ(s.page.job_progress, 0.9995f);
  // A new stage has no fraction until its first Progress event, so the old one is cleared along
  // with the label change.
  apply(s, job(event::Stage{"영상 변환"}));
  EXPECT_EQ(s.job_label, "영상 변환");
  EXPECT_FALSE(s.stage_fraction);
}

TEST(JobEvents, EveryLogAppendKeepsTheLastHundredLines) {
  TempDir dir;
  DesktopState s = testing::boot_in(dir.path());
  for (int i = 0; i < 150; ++i) apply(s, job(event::Log{fmt::format("{}", i)}));
  EXPECT_EQ(s.log_lines.size(), 100u);
  // Failed previews reach the log through another event than job lines, so the limit must hold on
  // that path too. back() shows that the newest line survives when the log is already full.
  for (int i = 0; i < 5; ++i) apply(s, worker::LibraryThumbnail{dir / "a.mp4", fail("깨짐"), true});
  ASSERT_EQ(s.log_lines.size(), 100u);
  EXPECT_EQ(s.log_lines.back(), "Library preview: 깨짐");
}

TEST(JobEvents, ABatchIsRecordedOnceAndFinishedNamesItsFolder) {
  TempDir dir;
  DesktopState s = testing::boot_in(dir / "data");
  const fs::path folder = dir / "batch";
  BatchReport report;
  // Jobs 0 to 2 get a file and no error; job 3 gets the error "x" and no file. It still counts:
  // the status line and the library both say 4.
  for (int i = 0; i < 4; ++i) {
    const fs::path out = folder / fmt::format("{:03}_c.mp4", i + 1);
    if (i < 3) testing::write_file(out, "v");
    report.jobs.push_back(
        {dir / "in.mov", out, i < 3 ? std::nullopt : std::optional<std::string>("x")});
  }
  // The report has to be on disk before BatchOutput is applied, since the event carries only the
  // folder.
  testing::write_file(folder / "batch-report.json", *write_batch_report(report));
  s.job_running = true;
  apply(s, job(event::BatchOutput{folder}));
  EXPECT_EQ(s.page.status_line, "일괄 결과 4개를 Library에 추가했습니다.");
  // The job ends with the folder already announced by BatchOutput. The library still holds 4
  // entries afterwards, so the end adds none.
  apply(s, finished(folder));
  EXPECT_EQ(s.page.status_line, fmt::format("작업 완료 · {}", folder.string()));
  EXPECT_FALSE(s.job_running);
  EXPECT_FALSE(s.page.batch_output);
  EXPECT_EQ(s.page.save_location, folder.string());
  EXPECT_EQ(loaded_store(s)->state.library.size(), 4u);
  EXPECT_EQ(app_subscription(s), Subscription{});
}

TEST(JobEvents, AFinishedGifResultIsOfferedToTheClipboardWhenAsked) {
  TempDir dir;
  DesktopState s = testing::boot_in(dir / "data");
  testing::write_file(dir / "OUT.GIF", "GIF89a;");
  testing::write_file(dir / "out.mp4", "v");
  // Has the right extension but not the content of a GIF, while OUT.GIF above has the content and
  // an upper-case extension.
  testing::write_file(dir / "fake.gif", "PNG");
  struct Case {
    fs::path result;
    bool auto_copy;
    std::string status;
    bool copies;
  };
  const Case cases[] = {
      {dir / "OUT.GIF", true, fmt::format("작업 완료 · {}", (dir / "OUT.GIF").string()), true},
      {dir / "fake.gif", true, "작업 완료 / GIF 복사 실패: 유효한 GIF 파일이 아닙니다.", false},
      {dir / "OUT.GIF", false, fmt::format("작업 완료 · {}", (dir / "OUT.GIF").string()), false},
      {dir / "out.mp4", true, fmt::format("작업 완료 · {}", (dir / "out.mp4").string()), false},
  };
  // All cases share one state, and each finish clears job_running, so it is set again every round.
  for (const auto& c : cases) {
    s.auto_copy_gif = c.auto_copy;
    s.job_running = true;
    const std::optional<Task> task = apply_worker_event(s, finished(c.result));
    EXPECT_EQ(s.page.status_line, c.status) << c.result;
    EXPECT_EQ(task && task->kind == Task::Kind::CopyFile, c.copies) << c.result;
    // The task's text holds the file's bytes, not its path.
    if (c.copies) {
      EXPECT_EQ(task->text, "GIF89a;");
    }
    // A failed copy is only a note: the result is recorded and offered.
    EXPECT_EQ(s.page.save_location, c.result.string());
    EXPECT_FALSE(s.job_running);
  }
  // Four jobs finished, but OUT.GIF was the result of two of them, so the library holds three
  // entries.
  EXPECT_EQ(loaded_store(s)->state.library.size(), 3u);
}

TEST(JobEvents, AJobEventForAHiddenPageChangesOnlyThatPage) {
  TempDir dir;
  DesktopState s = testing::boot_in(dir / "data");
  testing::write_file(dir / "out.mp4", "v");
  s.job_running = true;
  // Ties the job to the Convert page, so its events still find that page after the switch to Grid.
  s.job_workspace = kTabConvert;
  (void)update_app(s, message_number(MessageKind::SelectTab, kTabGrid));
  set_status(s, "grid page");
  const auto probe_generation = s.probe_generation;
  apply(s, job(event::Progress{0.4f}));
  // The finish sets the hidden page's progress to 1.0, although the last Progress event said 0.4,
  // and releases job_workspace.
  apply(s, finished(dir / "out.mp4"));
  EXPECT_EQ(s.active_workspace, kTabGrid);
  EXPECT_EQ(s.tab, kTabGrid);
  EXPECT_EQ(s.page.status_line, "grid page");
  EXPECT_FALSE(s.page.save_location);
  EXPECT_EQ(s.probe_generation, probe_generation);  // the shown page's work went on
  const Workspace& convert = s.workspaces.at(kTabConvert);
  EXPECT_EQ(convert.status_line, fmt::format("작업 완료 · {}", (dir / "out.mp4").string()));
  EXPECT_EQ(convert.save_location, (dir / "out.mp4").string());
  EXPECT_FLOAT_EQ(convert.job_progress, 1.0f);
  EXPECT_EQ(s.job_workspace, kNoWorkspace);
  EXPECT_FALSE(s.job_running);
}

TEST(SlotEvents, StaleGenerationsChangeNothing) {
  TempDir dir;
  DesktopState s = testing::boot_in(dir.path());
  s.page.inputs = {dir / "a.mp4"};
  s.page.probe_running = true;
  const std::string status = s.page.status_line;
  MediaProbe probe;
  probe.path = dir / "a.mp4";
  probe.duration = 3;
  // The path matches the page's input, so the generation, one too high, is the only reason to
  // reject this result.
  apply(s, worker::MediaProbed{dir / "a.mp4", probe, s.probe_generation + 1});
  apply(s, worker::UpdateChecked{UpdateStatus{}, s.update_generation});  // not running
  EXPECT_TRUE(s.page.probe_running);
  EXPECT_FALSE(s.page.media_probe);
  EXPECT_FALSE(s.release_check);
  EXPECT_EQ(s.page.status_line, status);

  probe.codec_name = "h264";
  probe.width = 320;
  probe.height = 240;
  probe.fps = 24;
  // The input was stored without the "./", so the match cannot rest on equal path text. The
  // duration of 3 then fills out_text as "3.000000".
  apply(s, worker::MediaProbed{dir / "./a.mp4", probe, s.probe_generation});
  EXPECT_FALSE(s.page.probe_running);
  EXPECT_EQ(s.page.status_line, "h264 · 320×240 · 24.000 fps · 3.000초");
  EXPECT_EQ(s.page.out_text, "3.000000");
}

}  // namespace
}  // namespace vlmr
