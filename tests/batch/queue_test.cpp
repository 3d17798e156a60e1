/*
 * Runs the batch runner and the conversion queue on temporary folders and checks four things
 * against each other: the returned result, the published folder, the report written in it and the
 * events sent on the way. The first group of runner tests passes a lambda as the step, so job
 * order, failures and cancels can be forced with promises and flags; later groups run ffmpeg and
 * ffprobe, directly or through scripts that log, fail or hang. An EventLog supplies the sender and
 * is drained only after the run has returned, so its events can be compared as one finished
 * sequence. Where threads or scripts wait on each other, the worker count is part of the setup and
 * cannot be changed alone.
 */
#include "batch/queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "batch/batch_test_support.h"
#include "foundation/json_io.h"
#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using namespace batch_test;

// ---- Naming and collecting ---------------------------------------------------

TEST(NameBatchOutputs, NumbersAndStems) {
  // The position of a row in the table gives its expected number, so a row inserted in the middle
  // shifts the names of all rows after it. New rows go at the end.
  struct Case {
    fs::path input;
    std::string name;
  };
  // Only the last extension is dropped, so a.b.mov keeps a.b, and a leading dot does not start an
  // extension. Trailing slashes and a final "/." are skipped to reach the last real name. Paths
  // without such a name ("..", "/", "." and the empty path) leave the stem empty but still get a
  // number. The byte ff is not valid UTF-8 and becomes U+FFFD, which is EF BF BD in UTF-8.
  const Case cases[] = {
      {"/a/shot.mov", "001_shot.mp4"},
      {"/b/shot.mov", "002_shot.mp4"},
      {"/x/.clip", "003_.clip.mp4"},
      {"/x/a.b.mov", "004_a.b.mp4"},
      {"/x/take.", "005_take.mp4"},
      {"/x/shot.mov/.", "006_shot.mp4"},
      {"//x//plain//", "007_plain.mp4"},
      {"/x/..", "008_.mp4"},
      {"/", "009_.mp4"},
      {".", "010_.mp4"},
      {"", "011_.mp4"},
      {"/x/bad\xff.mov", "012_bad\xEF\xBF\xBD.mp4"},
      {"relative/clip.MOV", "013_clip.mp4"},
  };
  std::vector<fs::path> inputs;
  for (const Case& c : cases) inputs.push_back(c.input);
  // The extension is given without its dot; naming adds it.
  const auto jobs = name_batch_outputs(inputs, "/stage", std::string("mp4"));
  // Stops the test here on a wrong count, since the loop below indexes jobs, inputs and cases with
  // the same i.
  ASSERT_EQ(jobs.size(), inputs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // The source stays exactly as given, even in the row where the output name had a byte
    // replaced; the job still has to open the real file.
    EXPECT_EQ(jobs[i].source, inputs[i]);
    EXPECT_EQ(jobs[i].index, i);
    EXPECT_EQ(jobs[i].output, fs::path("/stage") / cases[i].name) << cases[i].input;
  }
}

// Without an extension the output is a bare name, as used for jobs that make a folder. The three
// digits are a minimum width, not a limit: index 41 gives 042, index 998 gives 999 and index 999
// gives 1000. All inputs are the same path, so the number alone keeps the outputs apart.
TEST(NameBatchOutputs, FoldersAndLongLists) {
  std::vector<fs::path> inputs(1000, "/in/shot.mov");
  const auto jobs = name_batch_outputs(inputs, "/stage", std::nullopt);
  EXPECT_EQ(jobs[0].output, "/stage/001_shot");
  EXPECT_EQ(jobs[41].output, "/stage/042_shot");
  EXPECT_EQ(jobs[998].output, "/stage/999_shot");
  EXPECT_EQ(jobs[999].output, "/stage/1000_shot");
}

// The cut is taken from the stem, so the number and the extension survive. Here 4 bytes of "001_",
// 247 of the stem and 4 of ".mp4" make 255, while the full stem of 251 would have made 259.
TEST(NameBatchOutputs, LongNamesAreCutToFit) {
  const std::string stem(251, 's');  // a 255-byte input name
  const auto jobs = name_batch_outputs({"/in/" + stem + ".mov", "/in/" + stem + ".mov"}, "/stage",
                                       std::string("mp4"));
  EXPECT_EQ(jobs[0].output, fs::path("/stage") / ("001_" + std::string(247, 's') + ".mp4"));
  EXPECT_EQ(jobs[1].output.filename().string().size(), 255u);
}

TEST(CollectOutcomes, EmptySlotIsRefused) {
  // One slot per job; nullopt stands for a job that never stored an outcome. A single such slot
  // fails the whole collection instead of giving a shorter list.
  std::vector<std::optional<Outcome>> slots{Outcome{"/a", "/o/a", std::nullopt}, std::nullopt};
  auto missing = collect_outcomes(slots);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "작업 큐 결과 누락");
  // This outcome carries an error text, yet collecting succeeds: a failed job is a valid outcome,
  // a missing one is not.
  slots[1] = Outcome{"/b", "/o/b", "x"};
  auto full = collect_outcomes(slots);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->size(), 2u);
}

// ---- Runner with stand-in steps ------------------------------------------------

// A step that makes an empty file at the job's output.
Status touch_output(const BatchJob& job) {
  // No content is needed: the runner counts a job as done with an empty file at its output.
  write_file(job.output, "");
  return {};
}

// Each refusal has to come without side effects: no step called and nothing created in the parent
// folder, neither the output folder nor a temporary one beside it.
TEST(RunBatch, SettingsAndPathsAreCheckedBeforeAnythingIsCreated) {
  TempDir dir;
  const fs::path out = dir / "out";
  const std::vector<fs::path> one{"/in/a.mov"};
  struct Case {
    std::vector<fs::path> inputs;
    fs::path out_dir;
    std::uint32_t workers, retries;
    std::string error;
  };
  // The rows sit just outside the limits: 0 and 17 workers, 4 retries and an empty input list.
  // Other tests here run with 16 workers and with 3 retries, the largest values accepted. A path
  // that is not UTF-8 is refused wherever it occurs, here as the second input and as the output
  // folder.
  const Case cases[] = {
      {one, out, 0, 0, "작업 큐 설정 오류"},
      {one, out, 17, 0, "작업 큐 설정 오류"},
      {one, out, 1, 4, "작업 큐 설정 오류"},
      {{}, out, 1, 0, "작업 큐 설정 오류"},
      {{"/in/a.mov", "/in/b\xff.mov"}, out, 2, 0, kInvalidUtf8},
      {one, dir / "out\xfe", 1, 0, kInvalidUtf8},
  };
  // Atomic because steps run on the runner's worker threads, possibly several at once.
  std::atomic<int> steps = 0;
  for (const Case& c : cases) {
    auto result = run_batch(c.inputs, c.out_dir, std::string("mp4"), c.workers, c.retries,
                            CancelFlag(), ProgressSender(),
                            [&](const BatchJob& job, const CancelFlag&, const ProgressSender&) {
                              ++steps;
                              return touch_output(job);
                            });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    // Lists the parent of the output folder, so a staging folder left there would show as well.
    EXPECT_TRUE(entries(dir.path()).empty()) << c.error;
  }
  EXPECT_EQ(steps, 0);

  // Second part: valid settings, but the output folder is already there. Being empty does not make
  // it acceptable, and the two checks at the end show that it is left empty with nothing new
  // beside it.
  fs::create_directory(out);
  auto exists = run_batch(one, out, std::nullopt, 1, 0, CancelFlag(), ProgressSender(),
                          [](const BatchJob& job, const CancelFlag&, const ProgressSender&) {
                            fs::create_directory(job.output);
                            return Status();
                          });
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.error(), "출력 폴더가 이미 있습니다. 새 폴더를 선택해주세요.");
  EXPECT_THAT(entries(dir.path()), ElementsAre("out"));
  EXPECT_TRUE(entries(out).empty());
}

// Forces the jobs to finish out of order: the third ends first and releases the other two. It
// needs three workers, because with fewer the first two jobs, started in input order, would hold
// them all while waiting for a job that cannot start.
TEST(RunBatch, ReportListsJobsInInputOrderWhateverFinishesFirst) {
  TempDir dir;
  const fs::path out = dir / "out";
  std::promise<void> last_done;
  // Two jobs wait for the same promise, which calls for a shared_future; a plain future is meant
  // for one waiter.
  auto last_done_seen = last_done.get_future().share();
  EventLog events;
  auto result =
      run_batch({"/in/first.mov", "/in/second.mov", "/in/third.mov"}, out, std::nullopt, 3, 0,
                CancelFlag(), events.sender(),
                [&](const BatchJob& job, const CancelFlag&, const ProgressSender&) -> Status {
                  if (job.index == 2) {
                    // The job makes its output before it releases the others, so its work is
                    // complete by the time they go on.
                    fs::create_directory(job.output);
                    last_done.set_value();
                    return {};
                  }
                  last_done_seen.wait();
                  if (job.index == 1) return fail("second failed");
                  fs::create_directory(job.output);
                  return {};
                });
  // One failed job is enough to make the result an error, although the two good outputs are
  // published. The message carries the counts and the folder, so a caller can still lead the user
  // to them.
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(
      result.error(),
      fmt::format("부분 완료 · 성공 2 / 실패 1 · 취소 false · 결과와 보고서: {}", out.string()));
  // The failed job leaves a gap: numbers come from the input order and are not closed up
  // afterwards.
  EXPECT_THAT(entries(out), ElementsAre("001_first", "003_third", "batch-report.json"));
  EXPECT_TRUE(entries(dir.path()) == std::vector<std::string>{"out"}) << "staging folder left";
  // The report names outputs in the final folder, not in staging, and gives the failed job the
  // path it would have had.
  const BatchReport report = read_report(out);
  EXPECT_EQ(report, (BatchReport{{{"/in/first.mov", out / "001_first", std::nullopt},
                                  {"/in/second.mov", out / "002_second", "second failed"},
                                  {"/in/third.mov", out / "003_third", std::nullopt}},
                                 false}));
  const auto all = events.drain();
  EXPECT_THAT(batch_outputs(all), ElementsAre(out));
  // The final progress comes directly before the folder event, and that event closes the sequence,
  // so a listener that reacts to it has already seen the progress end.
  EXPECT_TRUE(std::holds_alternative<event::Progress>(all[all.size() - 2]));
  EXPECT_TRUE(std::holds_alternative<event::BatchOutput>(all.back()));
}

// A job gets at most retries + 1 attempts, so 3 retries mean 4 calls, and the error kept is the
// one from the last attempt.
TEST(RunBatch, AttemptsAndRetries) {
  struct Case {
    const char* name;
    std::uint32_t retries;
    int failures;         // attempts that fail before one succeeds
    bool leave_file;      // a failed attempt leaves a file at the output
    bool leave_dangling;  // ... or a link to nothing
    int attempts;
    std::optional<std::string> error;
  };
  // With 99 failures no attempt within the limit succeeds; with 3, calls 1 to 3 fail and call 4
  // passes. A real file left at the output ends the job after its first attempt despite 3 retries,
  // while a link without a target does not stop them.
  const Case cases[] = {
      {"no retries", 0, 99, false, false, 1, "fail 1"},
      {"three retries", 3, 99, false, false, 4, "fail 4"},
      {"success on the fourth attempt", 3, 3, false, false, 4, std::nullopt},
      {"a failed attempt that left a file", 3, 99, true, false, 1, "fail 1"},
      {"a dangling link does not count", 3, 99, false, true, 4, "fail 4"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path out = dir / "out";
    EventLog events;
    // A plain int is enough: there is one worker, and the count is read only after the run has
    // returned.
    int calls = 0;
    auto result = run_batch(
        {"/in/clip.mov"}, out, std::string("mp4"), 1, c.retries, CancelFlag(), events.sender(),
        [&](const BatchJob& job, const CancelFlag&, const ProgressSender&) -> Status {
          ++calls;
          if (calls > c.failures) return touch_output(job);
          if (c.leave_file) write_file(job.output, "partial");
          // create_symlink throws if the path is already taken, so a link still there from the
          // attempt before is left as it is.
          if (c.leave_dangling && !fs::is_symlink(job.output))
            fs::create_symlink(dir / "nothing", job.output);
          return fail(fmt::format("fail {}", calls));
        });
    EXPECT_EQ(calls, c.attempts) << c.name;
    EXPECT_EQ(result.ok(), !c.error.has_value()) << c.name;
    // The report can be read in every row, including those where the only job failed.
    EXPECT_EQ(read_report(out).jobs.at(0).error, c.error) << c.name;
    std::vector<std::string> expected_lines;
    // Each attempt logs one line before its step, counted from 1, and no other log line is
    // expected. A row with 4 attempts therefore gives exactly 4 lines.
    for (int k = 1; k <= c.attempts; ++k)
      expected_lines.push_back(fmt::format("[큐 1] /in/clip.mov · 시도 {}", k));
    EXPECT_EQ(logs(events.drain()), expected_lines) << c.name;
  }
}

TEST(RunBatch, JobEventsAreFoldedIntoTheBatch) {
  TempDir dir;
  EventLog events;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto result = run_batch(
      {"/in/a.mov", "/in/b.mov"}, dir / "out", std::string("mp4"), 1, 0, CancelFlag(),
      events.sender(),
      [&](const BatchJob& job, const CancelFlag&, const ProgressSender& job_events) {
        // Only the first job sends events of its own; the second shows what the runner adds by
        // itself.
        if (job.index == 0) {
          send_stage(job_events, std::string_view("영상 변환"));
          // The values cover a rise, a fall, a NaN and an overshoot. The job's fraction is held at
          // its highest value and capped at 1, so they count as 0.6, 0.6, 0.6 and 1.0, each still
          // sending one progress event.
          for (float f : {0.6f, 0.4f, nan, 1.5f}) send_progress(job_events, f);
          // A folder event sent by a step must not reach the batch's listener, who would take it
          // for the finished batch. The last check of this test finds only the batch's own folder.
          job_events.send(event::BatchOutput{"/elsewhere"});
          // A thread of the step's own reports through its own copy.
          std::thread([copy = job_events] { send_log(copy, "from a helper thread"); }).join();
        }
        return touch_output(job);
      });
  ASSERT_TRUE(result.ok()) << result.error();
  const auto all = events.drain();
  // A job's stage arrives as a log line with the job's number in front, so it cannot pass for a
  // stage of the whole batch.
  for (const auto& e : all) EXPECT_FALSE(std::holds_alternative<event::Stage>(e));
  EXPECT_THAT(logs(all), ElementsAre("[큐 1] /in/a.mov · 시도 1", "[1] 영상 변환",
                                     "[1] from a helper thread", "[큐 2] /in/b.mov · 시도 1"));
  // Overall progress is the sum of the job fractions divided by the job count, times 0.999: 0.6 /
  // 2 * 0.999 is 0.2997. The fifth value repeats the fourth because the end of the first job adds
  // an event without adding progress. ElementsAre compares floats exactly, so these expressions
  // have to keep the float type and the order of operations used by the runner.
  const float n = 2.0f;
  EXPECT_THAT(fractions(all), ElementsAre(0.6f / n * 0.999f, 0.6f / n * 0.999f, 0.6f / n * 0.999f,
                                          1.0f / n * 0.999f, 1.0f / n * 0.999f, 2.0f / n * 0.999f));
  EXPECT_THAT(batch_outputs(all), ElementsAre(dir / "out"));
}

// A job that floods its lines faster than they are forwarded: each one still
// reaches a filter of the batch's channel, in order, whichever channel drops
// it (a redaction carries from one line to the next).
TEST(RunBatch, EveryLineOfAJobReachesTheBatchsFilterInOrder) {
  TempDir dir;
  auto [sender, receiver] = progress_channel();
  std::vector<std::string> seen;
  // The filter returns each line unchanged and only records it. Lines that start with "[1] " come
  // from the job; the runner's own attempt line has another prefix and is left out of the count.
  receiver.filter_logs([&seen](std::string line) {
    if (line.starts_with("[1] ")) seen.push_back(line);
    return line;
  });
  // Derived from kPendingLogLines, so the flood stays three times as large if that constant
  // changes.
  const std::size_t lines = 3 * kPendingLogLines;
  auto result =
      run_batch({"/in/a.mov"}, dir / "out", std::string("mp4"), 1, 0, CancelFlag(), sender,
                [&](const BatchJob& job, const CancelFlag&, const ProgressSender& events) {
                  for (std::size_t i = 0; i < lines; ++i)
                    send_log(events, fmt::format("line {}", i));
                  return touch_output(job);
                });
  ASSERT_TRUE(result.ok()) << result.error();
  // The loop below ends when recv has nothing left and no sender remains. Keeping this sender
  // alive would leave recv waiting for more.
  sender = ProgressSender();  // the lines still queued pass the filter as they are received
  while (receiver.recv()) {
  }
  // The exact count comes first: with it, a sample of the lines is enough to show that none was
  // lost, doubled or moved.
  ASSERT_EQ(seen.size(), lines);
  // Checks about one line in a thousand to keep the test quick; the last line is checked on its
  // own below.
  for (std::size_t i = 0; i < lines; i += 997) EXPECT_EQ(seen[i], fmt::format("[1] line {}", i));
  EXPECT_EQ(seen.back(), fmt::format("[1] line {}", lines - 1));
}

TEST(RunBatch, SecondJobFinishingFirstShowsHalfThenTheEnd) {
  TempDir dir;
  EventLog events;
  // The first job blocks until the second has made its output, so both must run at once and two
  // workers are required.
  std::promise<void> second_done;
  auto second_done_seen = second_done.get_future();
  auto result = run_batch({"/in/a.mov", "/in/b.mov"}, dir / "out", std::nullopt, 2, 0, CancelFlag(),
                          events.sender(),
                          [&](const BatchJob& job, const CancelFlag&, const ProgressSender&) {
                            fs::create_directory(job.output);
                            if (job.index == 1) {
                              second_done.set_value();
                            } else {
                              second_done_seen.wait();
                            }
                            return Status();
                          });
  ASSERT_TRUE(result.ok()) << result.error();
  // Neither job sends progress, so the values come from finished jobs alone: 1 of 2 gives 0.4995,
  // then 2 of 2 gives 0.999. It does not matter which job is the one counted first.
  EXPECT_THAT(fractions(events.drain()), ElementsAre(1.0f / 2.0f * 0.999f, 0.999f));
}

// Puts the overall fraction under load: 48 jobs on 16 workers, two sending threads per job, and
// failing jobs that start again from a low fraction on their retry.
TEST(RunBatch, OverallProgressNeverDecreasesWithSixteenWorkers) {
  TempDir dir;
  std::vector<fs::path> inputs;
  for (int i = 0; i < 48; ++i) inputs.push_back(fmt::format("/in/clip{}.mov", i));
  EventLog events;
  auto result = run_batch(
      inputs, dir / "out", std::string("mp4"), 16, 1, CancelFlag(), events.sender(),
      [](const BatchJob& job, const CancelFlag&, const ProgressSender& job_events) -> Status {
        // Very different lengths: from 1 to 120 progress steps.
        const int steps = 1 + static_cast<int>(job.index * 37 % 120);
        // A second thread reports for the same job on a scale that stops below 0.9, so its values
        // arrive mixed with the main ones and are often lower than those already sent.
        std::thread helper([copy = job_events, steps] {
          for (int s = 0; s < steps; s += 7) send_progress(copy, s / float(steps) * 0.9f);
        });
        for (int s = 1; s <= steps; ++s) {
          send_progress(job_events, s / float(steps));
          // Short pauses let the jobs overlap instead of each finishing in one burst.
          if (s % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Joined before either return below, because destroying a running std::thread ends the
        // program.
        helper.join();
        // Both conditions together pick the multiples of 10, so jobs 0, 10, 20, 30 and 40 fail,
        // each on both of its attempts.
        if (job.index % 5 == 0 && job.index % 2 == 0) return fail("even fifth");
        return touch_output(job);
      });
  ASSERT_FALSE(result.ok());
  const auto all = fractions(events.drain());
  // Without this, an almost empty list would pass the sorted check and prove nothing.
  ASSERT_GT(all.size(), inputs.size());
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_LE(*std::max_element(all.begin(), all.end()), 0.999f);
  // Failed jobs count as finished, so the fraction reaches its end although five outputs are
  // missing. It stops at 0.999 and not at 1.
  EXPECT_EQ(all.back(), 0.999f);
}

TEST(RunBatch, WorkerCountIsTheSmallerOfJobsAndWorkers) {
  struct Case {
    std::size_t jobs;
    std::uint32_t workers;
  };
  // Covers fewer jobs than workers, more jobs than workers, and as many of each: the expected
  // peaks are 1, 4 and 3.
  for (const Case c : {Case{1, 16}, Case{20, 4}, Case{3, 3}}) {
    TempDir dir;
    std::mutex mutex;
    std::condition_variable changed;
    // Both counters are touched only under the mutex: running is the number of steps inside now,
    // most is the highest value it has had.
    std::size_t running = 0, most = 0;
    const std::size_t expected = std::min<std::size_t>(c.jobs, c.workers);
    auto result = run_batch(std::vector<fs::path>(c.jobs, "/in/x.mov"), dir / "out",
                            std::string("mp4"), c.workers, 0, CancelFlag(), ProgressSender(),
                            [&](const BatchJob& job, const CancelFlag&, const ProgressSender&) {
                              std::unique_lock lock(mutex);
                              most = std::max(most, ++running);
                              // Wakes the steps already waiting so they test the new peak. Waiting
                              // gives up the lock, which is what lets further steps enter and be
                              // counted. Once the peak is reached, later jobs pass straight
                              // through, and the 5 second limit turns a missing worker into a
                              // failed check instead of a hang.
                              changed.notify_all();
                              // Hold the first jobs until every worker has one, so that a
                              // missing worker shows as a lower count.
                              changed.wait_for(lock, std::chrono::seconds(5),
                                               [&] { return most >= expected; });
                              --running;
                              // The lock is given up before the file is written, so steps do not
                              // hold each other up while writing.
                              lock.unlock();
                              return touch_output(job);
                            });
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(most, expected) << c.jobs << " jobs, " << c.workers << " workers";
  }
}

// With one worker the jobs run strictly in order, so the cancel falls at a known point: two done,
// one running, seven not started.
TEST(RunBatch, CancelDuringTheThirdOfTenJobs) {
  TempDir dir;
  const fs::path out = dir / "out";
  std::vector<fs::path> inputs;
  for (int i = 1; i <= 10; ++i) inputs.push_back(fmt::format("/in/{}.mov", i));
  CancelFlag cancel;
  EventLog events;
  auto result = run_batch(inputs, out, std::string("mp4"), 1, 3, cancel, events.sender(),
                          [&](const BatchJob& job, const CancelFlag& flag, const ProgressSender&) {
                            if (job.index < 2) return touch_output(job);
                            // Set through the test's own flag, then read through the flag handed
                            // to the step: both must show the same state, or a running step could
                            // not notice a cancel.
                            cancel.set();
                            EXPECT_TRUE(flag.is_set());
                            return Status(fail(std::string(kCancelledText)));
                          });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(
      result.error(),
      fmt::format("부분 완료 · 성공 2 / 실패 8 · 취소 true · 결과와 보고서: {}", out.string()));
  const BatchReport report = read_report(out);
  EXPECT_TRUE(report.cancelled);
  ASSERT_EQ(report.jobs.size(), 10u);
  // The interrupted job and the seven that never started get the same text, which makes the 8
  // failures in the message: 10 jobs less 2 successes.
  for (std::size_t i = 2; i < 10; ++i) EXPECT_EQ(report.jobs[i].error, "취소됨") << i;
  const auto all = events.drain();
  // The third job allowed 3 retries but logs a single attempt, and no line appears for jobs 4 to
  // 10: a cancel ends the retries as well as the queue.
  EXPECT_THAT(logs(all), ElementsAre("[큐 1] /in/1.mov · 시도 1", "[큐 2] /in/2.mov · 시도 1",
                                     "[큐 3] /in/3.mov · 시도 1"));
  EXPECT_EQ(fractions(all).back(), 0.999f);
  // A cancelled batch is still published, so the two finished outputs are not lost.
  EXPECT_THAT(batch_outputs(all), ElementsAre(out));
}

TEST(RunBatch, CancelBeforeTheStartAndAfterTheLastJob) {
  {
    // Cancelled before the start: no step is called, yet the output folder and its report are
    // made, with both jobs listed as cancelled.
    TempDir dir;
    CancelFlag cancel;
    cancel.set();
    int steps = 0;
    auto result = run_batch({"/in/a.mov", "/in/b.mov"}, dir / "out", std::string("mp4"), 2, 3,
                            cancel, ProgressSender(),
                            [&](const BatchJob& job, const CancelFlag&, const ProgressSender&) {
                              ++steps;
                              return touch_output(job);
                            });
    EXPECT_EQ(steps, 0);
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error(), HasSubstr("성공 0 / 실패 2 · 취소 true"));
    const BatchReport report = read_report(dir / "out");
    EXPECT_TRUE(report.cancelled);
    for (const Outcome& job : report.jobs) EXPECT_EQ(job.error, "취소됨");
  }
  {
    // Cancelled during the last job, whose step still succeeds. Both jobs keep their success, but
    // the result is an error because the batch was cancelled, so a caller cannot rely on the
    // failure count alone.
    TempDir dir;
    CancelFlag cancel;
    auto result = run_batch({"/in/a.mov", "/in/b.mov"}, dir / "out", std::string("mp4"), 1, 0,
                            cancel, ProgressSender(),
                            [&](const BatchJob& job, const CancelFlag&, const ProgressSender&) {
                              if (job.index == 1) cancel.set();
                              return touch_output(job);
                            });
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error(), HasSubstr("성공 2 / 실패 0 · 취소 true"));
  }
}

// ---- Runner with the real tools ------------------------------------------------

TEST(RunBatchEncode, ThreeClipsOnTwoWorkers) {
  TempDir dir;
  const std::vector<fs::path> inputs = {dir / "a.mp4", dir / "b.mp4", dir / "c.mp4"};
  for (const auto& input : inputs) make_clip(input, 1.0);
  const fs::path out = dir / "batch";
  EventLog events;
  // Giving an EncodeContext instead of a function selects the real encoding job; naming, staging,
  // retries and reporting are checked just as with the lambda steps.
  auto result = run_batch(inputs, out, std::string("mp4"), 2, 1, CancelFlag(), events.sender(),
                          EncodeContext{.tools = kTools});
  ASSERT_TRUE(result.ok()) << result.error();
  // On success the value is the output folder itself.
  EXPECT_EQ(*result, out);
  EXPECT_THAT(entries(out),
              ElementsAre("001_a.mp4", "002_b.mp4", "003_c.mp4", "batch-report.json"));
  // Looks in the parent folder for hidden work files that should have been moved or removed by the
  // time the run returns.
  EXPECT_FALSE(has_hidden_leftover(dir.path()));
  EXPECT_EQ(read_report(out), (BatchReport{{{inputs[0], out / "001_a.mp4", std::nullopt},
                                            {inputs[1], out / "002_b.mp4", std::nullopt},
                                            {inputs[2], out / "003_c.mp4", std::nullopt}},
                                           false}));
  for (const char* name : {"001_a.mp4", "002_b.mp4", "003_c.mp4"}) {
    // Probing the published files shows that they are readable videos, which their names alone
    // would not.
    auto probe = probe_media(kTools, out / name, CancelFlag());
    ASSERT_TRUE(probe.ok()) << probe.error();
    // A tolerance is needed, since an encoded clip ends on a whole frame and need not be exactly 1
    // second long.
    EXPECT_NEAR(probe->duration, 1.0, 0.1);
  }
  const auto all = events.drain();
  // One attempt per job.
  EXPECT_EQ(attempt_counts(logs(all), 3), (std::vector<int>{1, 1, 1}));
  // The encoder's stage text comes through with the number of its job, as in the test with a
  // lambda step.
  EXPECT_THAT(logs(all), ::testing::Contains("[2] 영상 변환"));
  const auto progress = fractions(all);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 0.999f);
  EXPECT_THAT(batch_outputs(all), ElementsAre(out));
}

TEST(RunBatchEncode, BrokenInputStillPublishesTheOthers) {
  TempDir dir;
  make_clip(dir / "good1.mp4", 1.0);
  // Plain text under a video name: the path is valid and the file exists, so the failure comes
  // from the job and not from the checks before the batch.
  write_file(dir / "broken.mp4", "not a video at all");
  make_clip(dir / "good2.mp4", 1.0);
  const std::vector<fs::path> inputs = {dir / "good1.mp4", dir / "broken.mp4", dir / "good2.mp4"};
  const fs::path out = dir / "batch";
  EventLog events;
  auto result = run_batch(inputs, out, std::string("mp4"), 2, 1, CancelFlag(), events.sender(),
                          EncodeContext{.tools = kTools});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(
      result.error(),
      fmt::format("부분 완료 · 성공 2 / 실패 1 · 취소 false · 결과와 보고서: {}", out.string()));
  EXPECT_THAT(entries(out), ElementsAre("001_good1.mp4", "003_good2.mp4", "batch-report.json"));
  const BatchReport report = read_report(out);
  ASSERT_EQ(report.jobs.size(), 3u);
  EXPECT_EQ(report.jobs[0].error, std::nullopt);
  ASSERT_TRUE(report.jobs[1].error.has_value());
  // The wording depends on the tool, so only the presence of a text is checked.
  EXPECT_FALSE(report.jobs[1].error->empty());
  // The path is recorded although no such file was published.
  EXPECT_EQ(report.jobs[1].output, out / "002_broken.mp4");
  EXPECT_EQ(report.jobs[2].error, std::nullopt);
  const auto all = events.drain();
  // The broken job used its retry; the others needed one attempt.
  EXPECT_EQ(attempt_counts(logs(all), 3), (std::vector<int>{1, 2, 1}));
  EXPECT_THAT(batch_outputs(all), ElementsAre(out));
}

TEST(RunBatchEncode, FirstFailedRunIsRetried) {
  TempDir dir;
  make_clip(dir / "clip.mp4", 1.0);
  // The script receives the path of its marker file through the environment, so the variable must
  // be set before the run and stay set until it ends. The marker lies in this test's own temporary
  // folder and is therefore absent at the start.
  ScopedEnv mark("VLMR_FAKE_ONCE_MARK", (dir / "failed-once").string());
  // Only ffmpeg is replaced. With the real ffprobe the input is read normally, so the first
  // failure comes from the encode.
  const MediaTools tools{fs::path(VLMR_TEST_FAKES) / "fail-once-ffmpeg", kTools.ffprobe};
  EventLog events;
  auto result = run_batch({dir / "clip.mp4"}, dir / "out", std::string("mp4"), 1, 1, CancelFlag(),
                          events.sender(), EncodeContext{.tools = tools});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(read_report(dir / "out").jobs.at(0).error, std::nullopt);
  const auto lines = logs(events.drain());
  // The braces make a list with one element of value 2: one job, two attempts. With parentheses it
  // would be two zeros.
  EXPECT_EQ(attempt_counts(lines, 1), std::vector<int>{2});
  EXPECT_THAT(lines,
              ::testing::Contains(fmt::format("[큐 1] {} · 시도 2", (dir / "clip.mp4").string())));
  // Output of the failed run is kept in the log under the job's number, even though the job
  // succeeded in the end.
  EXPECT_THAT(lines, ::testing::Contains("[1] first run fails"));
}

TEST(RunBatchEncode, CancelKillsTheRunningToolAndCountsEveryJob) {
  TempDir dir;
  make_clip(dir / "a.mp4", 1.0);
  // The tool writes its process id here, which tells the canceller that it is running and later
  // tells the test which process to look for.
  const fs::path pid_file = dir / "tool.pid";
  ScopedEnv mode("VLMR_FAKE_MODE", "sleep");
  ScopedEnv pid("VLMR_FAKE_PID_FILE", pid_file.string());
  const MediaTools tools{fs::path(VLMR_TEST_FAKES) / "misbehave", kTools.ffprobe};
  CancelFlag cancel;
  // Waits for the process id file before cancelling, so that the cancel hits a running tool. It
  // gives up after 1000 waits of 10 ms, about 10 seconds, and cancels anyway, so a tool that never
  // starts cannot hang the test.
  std::thread canceller([&] {
    for (int i = 0; i < 1000 && !fs::exists(pid_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel.set();
  });
  const fs::path out = dir / "out";
  // The same input three times on one worker with 3 retries: the cancel has to stop the running
  // tool, its retries and the two jobs behind it. All three are then counted as failed.
  auto result = run_batch({dir / "a.mp4", dir / "a.mp4", dir / "a.mp4"}, out, std::string("mp4"), 1,
                          3, cancel, ProgressSender(), EncodeContext{.tools = tools});
  // Joined before the first ASSERT, which returns from the test on failure and would otherwise
  // destroy a running thread.
  canceller.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(
      result.error(),
      fmt::format("부분 완료 · 성공 0 / 실패 3 · 취소 true · 결과와 보고서: {}", out.string()));
  const std::string pid_text = testing::read_file(pid_file);
  // stoi throws on an empty text, so that case is reported as a plain failure first.
  ASSERT_FALSE(pid_text.empty());
  EXPECT_TRUE(testing::process_gone_soon(std::stoi(pid_text)));
  const BatchReport report = read_report(out);
  EXPECT_TRUE(report.cancelled);
  for (const Outcome& job : report.jobs) EXPECT_EQ(job.error, "취소됨");
}

// Stand-in tools that log, in one file, each probe of an input under "in/"
// and the start and end of each encode. An encode waits (up to 10 s) until
// more probes than encodes have started, unless it encodes `last`, so a
// batch that probes the next input only after an encode shows it in the
// order of the lines, not in a timing.
struct LoggingTools {
  // One file receives the lines of both scripts. Each line is appended by a single echo, so the
  // order in the file is the order of events.
  fs::path log;
  MediaTools tools;

  // `last` is the bare file name of the input whose encode has no later probe to wait for.
  // `probe_extra` is shell text placed after the logging and before the real ffprobe; it can use
  // $last, the path being probed.
  LoggingTools(const fs::path& dir, const std::string& last, const std::string& probe_extra = "")
      : log(dir / "tools.log") {
    // Single quotes keep the path one word in the shell, even with spaces in it.
    const std::string quoted_log = "'" + log.string() + "'";
    // The file to probe is taken from the last argument, and only paths below "in/" are logged, so
    // probes of encoded results stay out of the list. exec replaces the shell, so the process id
    // the runner holds is the one of ffprobe itself.
    tools.ffprobe = testing::write_script(
        dir / "ffprobe",
        "for a in \"$@\"; do last=$a; done\n"
        "case \"$last\" in */in/*) echo \"probe ${last##*/}\" >> " +
            quoted_log + ";; esac\n" + probe_extra + "exec /usr/bin/ffprobe \"$@\"");
    // The input is the word after -i, cut to its file name. The wait compares counts in the log,
    // its own start included: the first encode has s = 1 and goes on once p = 2, that is, once the
    // next input's probe has begun. The real ffmpeg runs without exec because the script still has
    // to log the end; its exit code is saved first and passed on.
    tools.ffmpeg = testing::write_script(
        dir / "ffmpeg",
        "prev=''; for a in \"$@\"; do [ \"$prev\" = -i ] && input=${a##*/}; prev=$a; done\n"
        "echo \"encode-start $input\" >> " +
            quoted_log +
            "\n"
            "if [ \"$input\" != '" +
            last +
            "' ]; then i=0; while [ $i -lt 100 ] && ! awk '/^encode-start/{s++} /^probe/{p++} "
            "END{exit !(p>s)}' " +
            quoted_log +
            "; do sleep 0.1; i=$((i+1)); done; fi\n"
            "/usr/bin/ffmpeg \"$@\"; code=$?\n"
            "echo \"encode-end $input\" >> " +
            quoted_log + "\nexit $code");
  }

  // Meant for after the run, when no script is still appending.
  std::vector<std::string> lines() const {
    std::vector<std::string> found;
    std::istringstream in(testing::read_file(log));
    for (std::string line; std::getline(in, line);) found.push_back(line);
    return found;
  }
};

// While a job encodes, the next job's input is already probed; a probe's
// failure stays its own job's, and a retry probes again.
TEST(RunBatchPipeline, NextInputIsProbedWhileAJobEncodes) {
  TempDir dir;
  // The scripts log probes only for paths with an "in" folder, so the inputs must lie in one.
  fs::create_directory(dir / "in");
  make_clip(dir / "in/a.mp4", 0.5);
  write_file(dir / "in/broken.mp4", "not a video");
  make_clip(dir / "in/c.mp4", 0.5);
  // c.mp4 is the final input, so its encode must not wait for a further probe.
  const LoggingTools stand_in(dir.path(), "c.mp4");
  const fs::path out = dir / "out";
  auto result = run_batch_to_completion({dir / "in/a.mp4", dir / "in/broken.mp4", dir / "in/c.mp4"},
                                        out, std::string("mp4"), 1, 1, CancelFlag(),
                                        ProgressSender(), EncodeContext{.tools = stand_in.tools});
  // run_batch_to_completion is ok even with a failed job and gives the counts in its value, where
  // run_batch would return an error.
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->succeeded, 2u);
  const std::vector<std::string> lines = stand_in.lines();
  // The eight lines are one probe each for a and c, two probes for broken.mp4 with its retry, and
  // a start and an end for each of the two encodes. broken.mp4 never reaches an encode.
  ASSERT_EQ(lines.size(), 8u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "probe a.mp4");
  // The next probe starts beside the encode, in either order.
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.begin() + 3),
              ::testing::UnorderedElementsAre("encode-start a.mp4", "probe broken.mp4"));
  // From here the order is fixed: with one worker, the broken job's second probe comes after the
  // encode of a has ended, and c is probed and encoded after that.
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 3, lines.end()),
              ElementsAre("encode-end a.mp4", "probe broken.mp4", "probe c.mp4",
                          "encode-start c.mp4", "encode-end c.mp4"));
  const BatchReport report = read_report(out);
  ASSERT_EQ(report.jobs.size(), 3u);
  EXPECT_EQ(report.jobs[0].error, std::nullopt);
  EXPECT_TRUE(report.jobs[1].error.has_value());
  EXPECT_EQ(report.jobs[2].error, std::nullopt);
}

// A cancel stops a probe that runs ahead of its job.
TEST(RunBatchPipeline, CancelStopsAProbeRunningAhead) {
  TempDir dir;
  fs::create_directory(dir / "in");
  make_clip(dir / "in/a.mp4", 0.5);
  make_clip(dir / "in/b.mp4", 0.5);
  // The script writes its process id to a .tmp file and renames it, so this path appears only with
  // its full content. $$ is the shell's id and stays valid after exec turns the shell into sleep,
  // so it is the process that the cancel has to end.
  const fs::path pid_file = dir / "probe.pid";
  // The probe of b hangs far longer than the test waits.
  const LoggingTools stand_in(dir.path(), "b.mp4",
                              "case \"$last\" in */b.mp4) echo $$ > '" + pid_file.string() +
                                  ".tmp'; mv '" + pid_file.string() + ".tmp' '" +
                                  pid_file.string() + "'; exec sleep 60;; esac\n");
  CancelFlag cancel;
  // Cancels as soon as the probe of b is known to hang, or after 2000 waits of 10 ms, about 20
  // seconds. The encode of a waits for that probe to start, so the probe really runs ahead of its
  // job.
  std::thread canceller([&] {
    for (int i = 0; i < 2000 && !fs::exists(pid_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel.set();
  });
  const auto started = std::chrono::steady_clock::now();
  auto result = run_batch_to_completion({dir / "in/a.mp4", dir / "in/b.mp4"}, dir / "out",
                                        std::string("mp4"), 1, 0, cancel, ProgressSender(),
                                        EncodeContext{.tools = stand_in.tools});
  canceller.join();
  ASSERT_TRUE(result.ok()) << result.error();
  // Here a cancel is told by a field of the value, not by an error.
  EXPECT_TRUE(result->cancelled);
  ASSERT_TRUE(fs::exists(pid_file));
  EXPECT_TRUE(testing::process_gone_soon(std::stoi(testing::read_file(pid_file))));
  // Far below the hanging probe's own minute and its 15 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(14));
  // b never got as far as encoding and is listed as cancelled, not as a failed probe.
  EXPECT_EQ(read_report(dir / "out").jobs.at(1).error, "취소됨");
}

// The check of an encoded result runs while the next job encodes, yet no
// more jobs encode at once than there are workers: a job whose check fails
// waits for a worker before it encodes again. The stand-in ffprobe fails the
// first check of a staged result, and holds it (up to 10 s) until the next
// encode has started, so the order of the log lines shows the overlap.
TEST(RunBatchPipeline, AResultIsCheckedWhileTheNextJobEncodes) {
  TempDir dir;
  fs::create_directory(dir / "in");
  make_clip(dir / "in/a.mp4", 0.5);
  make_clip(dir / "in/b.mp4", 0.5);
  const fs::path log = dir / "tools.log";
  const std::string quoted_log = "'" + log.string() + "'";
  // The marker file makes the first check the only one that fails; checks after it find the file
  // and pass.
  const std::string failed_once = "'" + (dir / "failed-once").string() + "'";
  // A probe counts as a check when its path contains ".vlmr-encode-"; probes of the inputs go
  // straight to the real ffprobe and log nothing. The marker is made before the wait, so a check
  // of b in the meantime would not fail too. The first check then holds until the log shows b
  // encoding, writes check-failed and returns an error, which sends a into its retry.
  const MediaTools tools{
      testing::write_script(
          dir / "ffmpeg",
          "prev=''; for a in \"$@\"; do [ \"$prev\" = -i ] && input=${a##*/}; prev=$a; done\n"
          "echo \"encode-start $input\" >> " +
              quoted_log + "\n/usr/bin/ffmpeg \"$@\"; code=$?\necho \"encode-end $input\" >> " +
              quoted_log + "\nexit $code"),
      testing::write_script(
          dir / "ffprobe",
          "for a in \"$@\"; do last=$a; done\n"
          "case \"$last\" in *.vlmr-encode-*)\n"
          "  if [ ! -e " +
              failed_once + " ]; then\n    touch " + failed_once +
              "\n"
              "    i=0; while [ $i -lt 100 ] && ! grep -q '^encode-start b.mp4' " +
              quoted_log +
              "; do sleep 0.1; i=$((i+1)); done\n"
              "    echo check-failed >> " +
              quoted_log + "; exit 1\n  fi\n  echo check >> " + quoted_log +
              ";;\nesac\nexec /usr/bin/ffprobe \"$@\"")};
  EventLog events;
  auto result =
      run_batch_to_completion({dir / "in/a.mp4", dir / "in/b.mp4"}, dir / "out", std::string("mp4"),
                              1, 1, CancelFlag(), events.sender(), EncodeContext{.tools = tools});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->succeeded, 2u);
  std::vector<std::string> lines;
  std::istringstream in(testing::read_file(log));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // b started encoding while a's first check ran.
  const auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  EXPECT_LT(at("encode-start b.mp4"), at("check-failed")) << ::testing::PrintToString(lines);
  // One encode at a time: a's second encode waited for b's to end.
  int encoding = 0;
  // Follows the number of encodes in progress: a start adds one, an end takes one away and check
  // lines change nothing. With one worker it may not go above 1 at any line.
  for (const std::string& line : lines) {
    encoding += line.starts_with("encode-start") ? 1 : line.starts_with("encode-end") ? -1 : 0;
    EXPECT_LE(encoding, 1) << ::testing::PrintToString(lines);
  }
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "encode-start a.mp4"), 2);
  // Whole lines are compared, so check-failed is not counted: the two are the check of b and the
  // second check of a.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "check"), 2);
  // The failed check cost a one attempt, while b, encoding in the meantime, needed only its first.
  EXPECT_EQ(attempt_counts(logs(events.drain()), 2), (std::vector<int>{2, 1}));
}

TEST(RunBatchFolders, VideoToSequenceAndAcesJobsMakeOneFolderEach) {
  TempDir dir;
  // These short clips give five frames per job, which fixes the length of the frame lists below
  // and the "/5" in the stage texts.
  make_clip(dir / "a.mp4", 0.2);
  make_clip(dir / "b.mp4", 0.2);
  const std::vector<fs::path> inputs = {dir / "a.mp4", dir / "b.mp4"};
  const ColorSettings color{fs::path(VLMR_SOURCE_DIR) / "assets/aces_1.2/config.ocio",
                            "Output - Rec.709", "ACES - ACEScg"};
  // The stages each job tells, numbered with its input; a kind that tells
  // none adds none.
  struct Case {
    const char* name;
    JobContext context;
    std::vector<std::string> frames;
    std::vector<std::string> job_stages;
  };
  // The first frame number of the context is where the file names begin, padded to six digits: 7
  // gives frame.000007.png and 1001 gives frame.001001.exr. The ACES job tells seven stages, one
  // for the extraction and six for 0/5 up to 5/5; the sequence job tells none.
  const Case cases[] = {
      {"video to sequence",
       VideoToSequenceContext{.tools = kTools, .start_number = 7, .desktop = true},
       {"frame.000007.png", "frame.000008.png", "frame.000009.png", "frame.000010.png",
        "frame.000011.png"},
       {}},
      {"ACES",
       AcesContext{.tools = kTools, .first_frame = 1001, .color = color},
       {"frame.001001.exr", "frame.001002.exr", "frame.001003.exr", "frame.001004.exr",
        "frame.001005.exr"},
       {"프레임 추출", "프레임 변환 · 0/5", "프레임 변환 · 1/5", "프레임 변환 · 2/5",
        "프레임 변환 · 3/5", "프레임 변환 · 4/5", "프레임 변환 · 5/5"}},
  };
  for (const Case& c : cases) {
    const fs::path out = dir / c.name;
    EventLog events;
    // No extension is passed, so each job's output is a folder named after its input.
    auto result =
        run_batch(inputs, out, std::nullopt, 2, 0, CancelFlag(), events.sender(), c.context);
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
    EXPECT_THAT(entries(out), ElementsAre("001_a", "002_b", "batch-report.json")) << c.name;
    EXPECT_EQ(entries(out / "001_a"), c.frames) << c.name;
    EXPECT_EQ(read_report(out).jobs.at(1).output, out / "002_b") << c.name;
    // The two jobs run side by side: their stages interleave, each job's in
    // its own order.
    std::vector<std::string> by_job[2];
    const std::vector<std::string> told = stages(events.drain());
    for (const std::string& stage : told)
      for (int job : {0, 1}) {
        // The prefix shows which job a stage belongs to. Cutting it off lets both jobs be compared
        // with the same list.
        const std::string number = fmt::format("입력 {}/2 · ", job + 1);
        if (stage.starts_with(number)) by_job[job].push_back(stage.substr(number.size()));
      }
    EXPECT_EQ(by_job[0], c.job_stages) << c.name;
    EXPECT_EQ(by_job[1], c.job_stages) << c.name;
    // Stages without one of the two prefixes are in neither list, so the total is checked as well:
    // 14 for ACES and 0 for the sequence job.
    EXPECT_EQ(told.size(), 2 * c.job_stages.size()) << c.name;
  }
}

// ---- Desktop conversion queue ----------------------------------------------------

TEST(RunConversionQueue, ProbeFailuresAreListedLastAndProgressEndsAtOne) {
  TempDir dir;
  make_clip(dir / "a.mp4", 1.0);
  make_clip(dir / "c.mp4", 0.6);
  // The broken file is put between two good ones, so moving it to the end of the report shows in
  // the order.
  write_file(dir / "b.mp4", "broken");
  // The report names a probed input by its resolved path.
  fs::create_symlink(dir / "a.mp4", dir / "link_a.mp4");
  const std::vector<fs::path> inputs = {dir / "link_a.mp4", dir / "b.mp4", dir / "c.mp4"};
  const fs::path out = dir / "queue";
  EventLog events;
  auto result = run_conversion_queue(kTools, inputs, out, EncodeSettings{}, 2, 1, CancelFlag(),
                                     events.sender());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(
      result.error(),
      fmt::format("부분 완료 · 성공 2 / 실패 1 · 취소 false · 결과와 보고서: {}", out.string()));
  // Output numbers follow the given list and not the queue: c.mp4 is the second job to run but
  // keeps 003. Its name part comes from the path as given, so the link's name is used and not that
  // of its target.
  EXPECT_THAT(entries(out), ElementsAre("001_link_a.mp4", "003_c.mp4", "batch-report.json"));
  const BatchReport report = read_report(out);
  ASSERT_EQ(report.jobs.size(), 3u);
  EXPECT_EQ(report.jobs[0].source, fs::canonical(dir / "a.mp4"));
  EXPECT_EQ(report.jobs[0].output, out / "001_link_a.mp4");
  EXPECT_EQ(report.jobs[0].error, std::nullopt);
  EXPECT_EQ(report.jobs[1].source, fs::canonical(dir / "c.mp4"));
  EXPECT_EQ(report.jobs[1].output, out / "003_c.mp4");
  // An input that could not be probed is listed after the probed ones, with its path as it was
  // given.
  EXPECT_EQ(report.jobs[2].source, dir / "b.mp4");
  EXPECT_EQ(report.jobs[2].output, out / "002_b.mp4");
  EXPECT_TRUE(report.jobs[2].error.has_value());

  const auto all = events.drain();
  const auto lines = logs(all);
  // The queue counts only inputs that passed the probe, hence "/2" for three inputs, and c is job
  // 2 here.
  EXPECT_THAT(lines, ::testing::Contains(fmt::format("[큐 1/2] {} · 시도 1",
                                                     fs::canonical(dir / "a.mp4").string())));
  EXPECT_THAT(lines, ::testing::Contains(fmt::format("[큐 2/2] {} · 시도 1",
                                                     fs::canonical(dir / "c.mp4").string())));
  EXPECT_THAT(lines, ::testing::Contains("[큐 1] 완료"));
  EXPECT_THAT(lines, ::testing::Contains("[큐 2] 완료"));
  const auto progress = fractions(all);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  // This queue ends at exactly 1, unlike run_batch, which stops at 0.999.
  EXPECT_EQ(progress.back(), 1.0f);
  EXPECT_THAT(batch_outputs(all), ElementsAre(out));
}

TEST(RunConversionQueue, InputsAndSettings) {
  TempDir dir;
  make_clip(dir / "a.mp4", 0.4);
  write_file(dir / "x.txt", "text");
  // A folder whose name is not UTF-8, reached through a link that is.
  const fs::path odd = dir / "odd\xff";
  fs::create_directory(odd);
  make_clip(odd / "clip.mp4", 0.4);
  // The link's own path is valid UTF-8 but resolves into a folder that is not, which sets the
  // check of the resolved path apart from the check of the given one.
  fs::create_symlink(odd / "clip.mp4", dir / "linked.mp4");

  struct Case {
    const char* name;
    std::vector<fs::path> inputs;
    std::uint32_t workers;
    std::string error;
    bool published;
  };
  // The rows fix the order of the checks. With 0 workers a probed input leads to the settings
  // error, but when no input passes its probe the settings are not looked at and a report with
  // both failures is published. One bad path refuses the whole list, even beside a good a.mp4.
  const Case cases[] = {
      {"no inputs", {}, 1, "입력 파일이 없습니다.", false},
      {"settings checked once an input was probed",
       {dir / "a.mp4"},
       0,
       "작업 큐 설정이 올바르지 않습니다.",
       false},
      {"nothing probed: settings never checked",
       {dir / "x.txt", dir / "missing.mp4"},
       0,
       "부분 완료 · 성공 0 / 실패 2 · 취소 false · 결과와 보고서: ",
       true},
      {"input path not UTF-8", {odd / "clip.mp4"}, 1, kInvalidUtf8, false},
      {"resolved path not UTF-8", {dir / "a.mp4", dir / "linked.mp4"}, 1, kInvalidUtf8, false},
  };
  for (const Case& c : cases) {
    const fs::path out = dir / "out";
    auto result = run_conversion_queue(kTools, c.inputs, out, EncodeSettings{}, c.workers, 0,
                                       CancelFlag(), ProgressSender());
    ASSERT_FALSE(result.ok()) << c.name;
    // For a published run the message ends with the output folder, which is added to the table's
    // text here.
    EXPECT_EQ(result.error(), c.published ? c.error + out.string() : c.error) << c.name;
    EXPECT_EQ(fs::exists(out), c.published) << c.name;
    EXPECT_FALSE(has_hidden_leftover(dir.path())) << c.name;
    if (c.published) {
      const BatchReport report = read_report(out);
      ASSERT_EQ(report.jobs.size(), 2u);
      EXPECT_EQ(report.jobs[0].output, out / "001_x.mp4");
      EXPECT_EQ(report.jobs[1].output, out / "002_missing.mp4");
    }
    // All rows use the same folder name, so it is removed to let the next row start without it.
    fs::remove_all(out);
  }
}

// No job runs, but each one is still closed: it gets a log line, an entry in the report and its
// share of the progress.
TEST(RunConversionQueue, CancelBeforeTheStartClosesEveryJob) {
  TempDir dir;
  make_clip(dir / "a.mp4", 0.4);
  make_clip(dir / "b.mp4", 0.4);
  CancelFlag cancel;
  cancel.set();
  EventLog events;
  auto result =
      run_conversion_queue(kTools, {dir / "a.mp4", dir / "b.mp4"}, dir / "out",
                           EncodeSettings{.codec = Codec::Gif}, 2, 0, cancel, events.sender());
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), HasSubstr("성공 0 / 실패 2 · 취소 true"));
  const BatchReport report = read_report(dir / "out");
  EXPECT_TRUE(report.cancelled);
  // The extension follows the codec and is known without encoding, so even a cancelled job is
  // listed with .gif.
  EXPECT_EQ(report.jobs.at(0).output, dir / "out" / "001_a.gif");
  for (const Outcome& job : report.jobs) EXPECT_EQ(job.error, "취소됨");
  const auto all = events.drain();
  // Two workers close the jobs, so the order of the lines is not fixed.
  EXPECT_THAT(logs(all), ::testing::UnorderedElementsAre("[큐 1] 취소됨", "[큐 2] 취소됨"));
  EXPECT_EQ(fractions(all).back(), 1.0f);
}

// The limits are those of run_batch (0 and 17 workers or 4 retries are refused, as is an empty
// list), but the message is a different one. The request is left at its defaults, which shows that
// the settings are refused before the request matters.
TEST(RunConversionJobs, SettingsAreChecked) {
  EncodeRequest request;
  for (auto [workers, retries] : {std::pair{0u, 0u}, std::pair{17u, 0u}, std::pair{1u, 4u}}) {
    auto result = run_conversion_jobs(kTools, {request}, workers, retries, CancelFlag(), {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "작업 큐 설정이 올바르지 않습니다.");
  }
  auto empty = run_conversion_jobs(kTools, {}, 1, 0, CancelFlag(), {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "작업 큐 설정이 올바르지 않습니다.");
}

}  // namespace
}  // namespace vlmr
