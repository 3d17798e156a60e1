// The runner: a failed batch's summary and the in-process runners.
#include "cli/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "batch/queue.h"
#include "cli_test_support.h"
#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::ElementsAre;
using namespace cli_test;

// Feeds batch reports and raw argument lists to the runner and checks what comes back. The first
// test saves a report with write_batch_report, lets add_batch_summary read it from the folder,
// then repeats this with folders whose report cannot be used. The second calls the in-process
// runners, which return a JSON result or an error text.
TEST(Runner, BatchSummaryOfAFailedRun) {
  testing::TempDir dir;
  const fs::path good = dir / "good";
  fs::create_directory(good);
  const BatchReport report{
      {{"a.mov", "/out/001_a.mp4", std::nullopt}, {"b.mov", "/out/002_b.mp4", std::string("실패")}},
      true};
  testing::write_file(good / "batch-report.json", *write_batch_report(report));
  Json result = {{"ok", false}};
  add_batch_summary(result, good);
  EXPECT_EQ(result["outputPath"], good.string());
  EXPECT_EQ(result["batchReportFile"], (good / "batch-report.json").string());
  EXPECT_EQ(result["partialSuccess"], true);
  // The first job has no error and counts as succeeded; the second has one and counts as failed.
  EXPECT_EQ(result["succeeded"], 1);
  EXPECT_EQ(result["failed"], 1);
  EXPECT_EQ(result["cancelled"], true);
  EXPECT_EQ(result["batchReport"], *batch_report_to_value(report));

  // Without a readable report only the folder is named.
  struct Case {
    const char* name;
    std::string content;  // empty: no report file at all
  };
  // The last content is valid JSON, since trailing spaces are allowed; its 8388608 spaces take it
  // past 8 MiB, so size alone makes it unreadable.
  const Case unreadable[] = {
      {"missing", ""},
      {"broken", "{\"jobs\": ["},
      {"huge", "{\"jobs\": [], \"cancelled\": false}" + std::string(8388608, ' ')}};
  for (const auto& c : unreadable) {
    const fs::path folder = dir / c.name;
    fs::create_directory(folder);
    if (!c.content.empty()) testing::write_file(folder / "batch-report.json", c.content);
    Json partial = {{"ok", false}};
    add_batch_summary(partial, folder);
    EXPECT_THAT(keys_of(partial), ElementsAre("batchReportFile", "ok", "outputPath")) << c.name;
  }
}

TEST(Runner, InProcessRunnersPrintNothing) {
  const ProgressSender quiet;
  auto version = run_cli_download_args({"version"}, CancelFlag{}, quiet);
  ASSERT_TRUE(version);
  EXPECT_EQ((*version)["command"], "version");
  EXPECT_EQ(run_cli_download_args({"--bogus"}, CancelFlag{}, quiet).error(),
            "알 수 없는 옵션: --bogus");
  EXPECT_EQ(run_cli_conversion_args({"convert"}, CancelFlag{}, quiet).error(),
            "--input이 필요합니다.");
  // The arguments are complete here, so the failure comes from the input file, and only the start
  // of the message is compared.
  auto convert = run_cli_conversion_args({"convert", "--input", "a.mov"}, CancelFlag{}, quiet);
  ASSERT_FALSE(convert);
  EXPECT_THAT(convert.error(), ::testing::StartsWith("입력 파일이 없습니다: "));
}

}  // namespace
}  // namespace vlmr
