/*
 * Drives the sequence batch from picked frames to published videos, mostly with frames made by a
 * real ffmpeg run. The batch call turns the picked frames into jobs, one per sequence, and each
 * test then compares three views of the same run: the returned completion, the files and JSON
 * report in the output folder, and the drained progress events. Input and setting errors come back
 * before the output folder exists, while errors inside a job end up in the report. The last test
 * calls the batch runner directly, so that the check made inside a job is reached.
 */
#include "batch/sequence_batch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "batch/batch_test_support.h"
#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::TempDir;
using testing::write_file;
using namespace batch_test;

// `count` PNG frames `{stem}.0001.png`, ... in `folder`.
void make_frames(const fs::path& folder, const std::string& stem, int count) {
  // An existing folder is no error here, so a second call can add another stem beside the first.
  fs::create_directories(folder);
  // The test source has no end of its own, so -frames:v is what stops ffmpeg. Numbering starts at
  // 1: a count of 6 gives 0001 to 0006.
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=24", "-frames:v",
              std::to_string(count), (folder / (stem + ".%04d.png")).string()});
}

TEST(ConvertSequencesToVideos, OneResultPerSequence) {
  TempDir dir;
  make_frames(dir / "shots", "a", 6);
  make_frames(dir / "shots", "b", 6);
  const fs::path out = dir / "Sequences";
  EventLog events;
  // Two frames of sequence a make one job.
  auto result = convert_sequences_to_videos(
      kTools,
      {dir / "shots" / "a.0003.png", dir / "shots" / "b.0001.png", dir / "shots" / "a.0005.png"},
      out, 24.0, EncodeSettings{}, 2, 0, CancelFlag(), events.sender());
  ASSERT_TRUE(result.ok()) << result.error();
  // Three picked frames give two successes, because a.0003 and a.0005 belong to the same sequence.
  // The two numbers are successes and failures, and the flag tells of cancellation.
  EXPECT_EQ(*result, (BatchCompletion{out, 2, 0, false}));
  // The number is the job's place in input order, and the rest comes from the first frame of the
  // sequence, so picking a.0003 still gives a.0001 in the name.
  EXPECT_THAT(entries(out), ElementsAre("001_a.0001.mp4", "002_b.0001.mp4", "batch-report.json"));
  const BatchReport report = read_report(out);
  // The report holds resolved paths, so the expected inputs must be resolved too, or a link in the
  // temporary path would break the comparison.
  const fs::path shots = fs::canonical(dir / "shots");
  EXPECT_EQ(report, (BatchReport{{{shots / "a.0001.png", out / "001_a.0001.mp4", std::nullopt},
                                  {shots / "b.0001.png", out / "002_b.0001.mp4", std::nullopt}},
                                 false}));
  auto probe = probe_media(kTools, out / "001_a.0001.mp4", CancelFlag());
  ASSERT_TRUE(probe.ok()) << probe.error();
  // All six frames must be in the video: 6 / 24 is 0.25 s. The tolerance is a little over one
  // frame, which lasts about 0.042 s.
  EXPECT_NEAR(probe->duration, 6.0 / 24.0, 0.05);
  EXPECT_THAT(batch_outputs(events.drain()), ElementsAre(out));
}

TEST(ConvertSequencesToVideos, ResultExtensionFollowsTheCodec) {
  TempDir dir;
  make_frames(dir.path(), "s", 3);
  struct Case {
    Codec codec;
    const char* name;
  };
  for (const Case c : {Case{Codec::H264, "001_s.0001.mp4"}, Case{Codec::ProRes, "001_s.0001.mov"},
                       Case{Codec::Gif, "001_s.0001.gif"}}) {
    // A folder per codec keeps the exact listing below free of the results of earlier cases.
    const fs::path out = dir / fmt::format("out{}", static_cast<int>(c.codec));
    auto result = convert_sequences_to_videos(kTools, {dir / "s.0001.png"}, out, 24.0,
                                              EncodeSettings{.codec = c.codec}, 1, 0, CancelFlag(),
                                              ProgressSender());
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
    EXPECT_THAT(entries(out), ElementsAre(c.name, "batch-report.json"));
  }
}

TEST(ConvertSequencesToVideos, GapIsRefusedBeforeAnyJob) {
  TempDir dir;
  make_frames(dir / "shots", "g", 4);
  // Frames 1, 2 and 4 remain. The hole has to lie between existing frames, since losing the last
  // one would just make a shorter sequence.
  fs::remove(dir / "shots" / "g.0003.png");
  auto result =
      convert_sequences_to_videos(kTools, {dir / "shots" / "g.0001.png"}, dir / "out", 24.0,
                                  EncodeSettings{}, 1, 0, CancelFlag(), ProgressSender());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "시퀀스 중간에 누락된 프레임이 있습니다 (첫 누락 프레임 3): " +
                                (fs::canonical(dir / "shots") / "g.%04d.png").native());
  // No output folder appears in the listing, which shows that the refusal came before anything was
  // written.
  EXPECT_THAT(entries(dir.path()), ElementsAre("shots"));

  make_frames(dir / "more", "h", 2);
  // This sequence is complete, so the error can come from nothing but the 0 given just before the
  // retry count.
  auto settings =
      convert_sequences_to_videos(kTools, {dir / "more" / "h.0001.png"}, dir / "out", 24.0,
                                  EncodeSettings{}, 0, 0, CancelFlag(), ProgressSender());
  ASSERT_FALSE(settings.ok());
  EXPECT_EQ(settings.error(), "작업 큐 설정 오류");
}

TEST(ConvertSequencesToVideos, FailingSequenceFailsOnlyItsJob) {
  TempDir dir;
  make_frames(dir.path(), "good", 3);
  // The numbering is unbroken, so these files pass the gap check and fail later, when the job
  // tries to read them as pictures.
  for (int i = 1; i <= 3; ++i) write_file(dir / fmt::format("bad.{:04}.png", i), "not a picture");
  const fs::path out = dir / "out";
  EventLog events;
  auto result =
      convert_sequences_to_videos(kTools, {dir / "bad.0001.png", dir / "good.0001.png"}, out, 24.0,
                                  EncodeSettings{}, 2, 1, CancelFlag(), events.sender());
  // A partial completion is a published batch, told by its counts.
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, (BatchCompletion{out, 1, 1, false}));
  EXPECT_FALSE(result->complete());
  EXPECT_EQ(
      batch_partial_text(*result, out),
      fmt::format("부분 완료 · 성공 1 / 실패 1 · 취소 false · 결과와 보고서: {}", out.string()));
  // The good sequence keeps number 002 although job 1 failed, and the failed job leaves no file
  // behind.
  EXPECT_THAT(entries(out), ElementsAre("002_good.0001.mp4", "batch-report.json"));
  const BatchReport report = read_report(out);
  ASSERT_EQ(report.jobs.size(), 2u);
  EXPECT_TRUE(report.jobs[0].error.has_value());
  EXPECT_EQ(report.jobs[1].error, std::nullopt);
  // One retry allows two attempts for the bad job; the good one succeeds at its first and is not
  // run again.
  EXPECT_EQ(attempt_counts(logs(events.drain()), 2), (std::vector<int>{2, 1}));
}

// The job step checks the sequence again: frames lost after the inputs were
// collected fail every attempt of that job.
TEST(SequenceToVideoJobs, GapFailsEveryAttempt) {
  TempDir dir;
  make_frames(dir.path(), "late", 4);
  fs::remove(dir / "late.0003.png");
  const fs::path out = dir / "out";
  EventLog events;
  // Calling run_batch directly passes over the check made while inputs are collected, so the gap
  // is first met inside the job.
  auto result = run_batch({dir / "late.0001.png"}, out, std::string("mp4"), 1, 2, CancelFlag(),
                          events.sender(), SequenceToVideoContext{.tools = kTools});
  // With no success at all the batch is an error, unlike the partial completion above, yet the
  // report can still be read from the output folder.
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), ::testing::StartsWith("부분 완료 · 성공 0 / 실패 1 · 취소 false"));
  EXPECT_EQ(read_report(out).jobs.at(0).error,
            "시퀀스 중간에 누락된 프레임이 있습니다 (첫 누락 프레임 3): " +
                (fs::canonical(dir.path()) / "late.%04d.png").native());
  // Two retries after the first attempt make three.
  EXPECT_EQ(attempt_counts(logs(events.drain()), 1), std::vector<int>{3});
}

}  // namespace
}  // namespace vlmr
