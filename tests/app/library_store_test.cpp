#include "app/workspace/library_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/workspace/state_file.h"
#include "batch/queue.h"
#include "test_support.h"

namespace vlmr {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

StateStore store_in(const fs::path& folder) {
  auto loaded = load_state_file(folder);
  EXPECT_TRUE(loaded.ok());
  return std::move(*loaded);
}

// A batch folder with `ok` successful jobs and `failed` failed ones.
fs::path batch_folder(const fs::path& root, std::size_t ok, std::size_t failed) {
  const fs::path folder = root / "batch";
  fs::create_directories(folder);
  BatchReport report;
  for (std::size_t i = 0; i < ok + failed; ++i) {
    const fs::path output = folder / fmt::format("{:03}_clip.mp4", i + 1);
    if (i < ok) write_file(output, "v");
    report.jobs.push_back({root / fmt::format("in{}.mov", i), output,
                           i < ok ? std::nullopt : std::optional<std::string>("실패")});
  }
  write_file(folder / "batch-report.json", *write_batch_report(report));
  return folder;
}

std::vector<std::string> kinds(const std::vector<LibraryItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.kind);
  return out;
}

TEST(LibraryStore, ABatchReportAddsTheFolderThenItsSuccessfulOutputs) {
  TempDir dir;
  StateStore store = store_in(dir / "data");
  const fs::path folder = batch_folder(dir.path(), 3, 1);
  auto added = add_job_results_to_library(store, folder, dir / "in0.mov");
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(*added, 4u);
  const auto& library = store.state.library;
  EXPECT_EQ(kinds(library), (std::vector<std::string>{"directory", "mp4", "mp4", "mp4"}));
  EXPECT_EQ(library[1].path, folder / "001_clip.mp4");
  EXPECT_EQ(library[3].source, dir / "in2.mov");
  EXPECT_EQ(store.state.history, library);
  // Saved at once.
  EXPECT_EQ(load_state_file(dir / "data")->state.library, library);
}

TEST(LibraryStore, TheSameFileTwiceIsOneLibraryItemAndTwoHistoryItems) {
  TempDir dir;
  StateStore store = store_in(dir / "data");
  write_file(dir / "clip.MP4", "v");
  ASSERT_EQ(*add_job_results_to_library(store, dir / "clip.MP4", std::nullopt), 1u);
  ASSERT_EQ(*add_job_results_to_library(store, dir / ".//clip.MP4", std::nullopt), 1u);
  ASSERT_EQ(store.state.library.size(), 1u);
  EXPECT_EQ(store.state.library[0].kind, "mp4");
  EXPECT_EQ(store.state.history.size(), 2u);
  EXPECT_EQ(add_job_results_to_library(store, dir / "gone.mp4", std::nullopt).error(),
            "결과 파일이 없습니다.");
}

TEST(LibraryStore, ReportLimitsAndOutputsOutsideTheFolderRecordNothing) {
  TempDir dir;
  StateStore store = store_in(dir / "data");
  const fs::path folder = batch_folder(dir.path(), 1, 0);
  const fs::path report = folder / "batch-report.json";
  const std::string bytes = testing::read_file(report);
  // Only white space may follow the report, so padding keeps it valid.
  write_file(report, bytes + std::string(kBatchReportMaxBytes - bytes.size(), ' '));
  EXPECT_TRUE(add_job_results_to_library(store, folder, std::nullopt).ok());
  write_file(report, bytes + std::string(kBatchReportMaxBytes - bytes.size() + 1, ' '));
  EXPECT_EQ(add_job_results_to_library(store, folder, std::nullopt).error(),
            "일괄 결과 보고서 크기 제한 초과");

  BatchReport many;
  many.jobs.assign(4097, Outcome{dir / "in.mov", folder / "x.mp4", std::string("실패")});
  write_file(report, *write_batch_report(many));
  EXPECT_EQ(add_job_results_to_library(store, folder, std::nullopt).error(),
            "일괄 결과 항목 제한 초과");

  const auto before = store.state.library;
  fs::create_directories(folder / "sub");
  write_file(folder / "sub" / "a.mp4", "v");
  fs::create_symlink(folder / "001_clip.mp4", folder / "link.mp4");
  for (const fs::path& output : {folder / "sub" / "a.mp4", folder / "link.mp4"}) {
    write_file(report, *write_batch_report(BatchReport{{Outcome{dir / "in.mov", output, {}}}}));
    EXPECT_EQ(add_job_results_to_library(store, folder, std::nullopt).error(),
              "일괄 결과가 작업 폴더 밖을 가리킵니다.")
        << output;
  }
  EXPECT_EQ(store.state.library, before);
}

TEST(LibraryStore, AFolderWithoutReportAddsItsMediaFilesInNameOrder) {
  TempDir dir;
  StateStore store = store_in(dir / "data");
  const fs::path folder = dir / "out";
  for (const char* name : {"c.gif", "b.png", "A.MP4"}) write_file(folder / name, "x");
  fs::create_directories(folder / "sub.mp4");
  ASSERT_EQ(*add_job_results_to_library(store, folder, std::nullopt), 3u);
  EXPECT_EQ(store.state.library[1].path, folder / "A.MP4");
  EXPECT_EQ(store.state.library[2].path, folder / "c.gif");
}

TEST(LibraryStore, HistoryKeepsTheNewestThousand) {
  TempDir dir;
  StateStore store = store_in(dir / "data");
  store.state.history.assign(1000, LibraryItem{dir / "old.mp4", std::nullopt, 1, "mp4"});
  write_file(dir / "new.mp4", "v");
  ASSERT_TRUE(add_job_results_to_library(store, dir / "new.mp4", std::nullopt).ok());
  ASSERT_EQ(store.state.history.size(), 1000u);
  EXPECT_EQ(store.state.history.front().path, dir / "new.mp4");
}

TEST(LibraryStore, ClearThenRestoreKeepsItemsRecordedBetween) {
  TempDir dir;
  StateStore store = store_in(dir / "data");
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) write_file(dir / name, "v");
  (void)add_job_results_to_library(store, dir / "a.mp4", std::nullopt);
  (void)add_job_results_to_library(store, dir / "b.mp4", std::nullopt);
  ASSERT_TRUE(clear_library_history(store).ok());
  EXPECT_TRUE(store.state.library.empty());
  (void)add_job_results_to_library(store, dir / "c.mp4", std::nullopt);
  (void)add_job_results_to_library(store, dir / "a.mp4", std::nullopt);
  ASSERT_TRUE(restore_library_history(store).ok());
  std::vector<fs::path> paths;
  for (const auto& item : store.state.library) paths.push_back(item.path);
  EXPECT_EQ(paths, (std::vector<fs::path>{dir / "b.mp4", dir / "a.mp4", dir / "c.mp4"}));
  EXPECT_FALSE(store.state.library_undo);
  EXPECT_TRUE(restore_library_history(store).ok());
}

TEST(LibraryStore, PresetNamesAreTrimmedAndReplaced) {
  TempDir dir;
  StateStore store = store_in(dir / "data");
  store.state.presets.clear();
  ASSERT_TRUE(save_preset(store, "web", {{"crf", 20}}).ok());
  ASSERT_TRUE(save_preset(store, "other", {{"crf", 1}}).ok());
  ASSERT_TRUE(save_preset(store, " web ", {{"crf", 23}}).ok());
  ASSERT_EQ(store.state.presets.size(), 2u);
  EXPECT_EQ(store.state.presets[1].name, "web");
  EXPECT_EQ(store.state.presets[1].options["crf"], 23);
  EXPECT_EQ(save_preset(store, "   ", {}).error(), "프리셋 이름을 입력해주세요.");
}

}  // namespace
}  // namespace vlmr
