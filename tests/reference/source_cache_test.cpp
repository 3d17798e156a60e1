#include "reference/source_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "reference_test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeYtDlpEnv;
using testing::folder_names;
using ::testing::IsEmpty;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

const MediaTools kReal{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};
const std::string kLink = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
const std::string kId = "dQw4w9WgXcQ";

TEST(SourceCacheProfile, NamesWholeVideoAndBitExactRanges) {
  EXPECT_EQ(source_cache_profile(std::nullopt), "1080-v1");
  EXPECT_EQ(source_cache_profile(DownloadSection{0.0, 1.5}),
            "1080-range-v1-0000000000000000-3ff8000000000000");
  EXPECT_NE(source_cache_profile(DownloadSection{0.1 + 0.2, 1.0}),
            source_cache_profile(DownloadSection{0.3, 1.0}));
}

TEST(SourceManifest, CompactBothWays) {
  const SourceManifest manifest{"1080-v1", kId, 12, 60.0};
  EXPECT_EQ(write_source_manifest(manifest),
            R"({"profile":"1080-v1","id":"dQw4w9WgXcQ","bytes":12,"duration":60.0})");
  EXPECT_EQ(*parse_source_manifest(write_source_manifest(manifest)), manifest);
  EXPECT_EQ(write_source_manifest({"p", "i", 1, std::nullopt}),
            R"({"profile":"p","id":"i","bytes":1,"duration":null})");
  EXPECT_EQ(parse_source_manifest(R"(["p","i",1,null])")->duration, std::nullopt);
  for (const char* bad : {R"({"profile":"p","id":"i","bytes":-1,"duration":1})",
                          R"({"profile":"p","id":"i","bytes":1})",
                          R"({"profile":"p","id":"i","bytes":1,"duration":"1"})",
                          R"({"profile":"p","profile":"p","id":"i","bytes":1,"duration":1})"})
    EXPECT_FALSE(parse_source_manifest(bad).ok()) << bad;
}

class SourceCache : public ::testing::Test {
 protected:
  SourceCache() : fake_(dir_) {}
  fs::path root() const { return dir_ / "reference-source-cache"; }
  fs::path folder() const { return root() / kId; }
  Result<CachedSource> ensure(double expected, std::optional<DownloadSection> range = std::nullopt,
                              const CancelFlag& cancel = CancelFlag{},
                              const ProgressSender& progress = ProgressSender()) {
    return ensure_reference_source(kReal, kLink, root(), expected, range, false, cancel, progress);
  }
  TempDir dir_;
  FakeYtDlpEnv fake_;
};

TEST_F(SourceCache, DownloadsOnceThenReusesWithinHalfASecond) {
  ScopedEnv length("VLMR_FAKE_YTDLP_DURATION", "60");
  {
    auto first = ensure(60.0);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first->probe.path, folder() / "1080-v1" / "source.mp4");
    EXPECT_TRUE(first->lock.held());
    // While it is held, the same profile is busy and a range is not.
    EXPECT_EQ(ensure(60.0).error(), kSourceBusyText);
    EXPECT_EQ(ensure(0.0, DownloadSection{0, 1}).error(), "영상 길이가 올바르지 않습니다.");
  }
  EXPECT_THAT(folder_names(folder()), ElementsAre("1080-v1", "1080-v1.lock"));
  EXPECT_THAT(folder_names(folder() / "1080-v1"), ElementsAre("manifest.json", "source.mp4"));
  const std::string manifest = read_file(folder() / "1080-v1" / "manifest.json");
  EXPECT_LE(manifest.size(), 4096u);
  EXPECT_EQ(manifest.find(' '), std::string::npos);
  ASSERT_EQ(fake_.calls().size(), 1u);

  testing::EventLog events;
  auto reused = ensure(60.4, std::nullopt, CancelFlag{}, events.sender());
  ASSERT_TRUE(reused.ok()) << reused.error();
  reused = fail("dropped");
  EXPECT_THAT(testing::stages(events.finish()), ElementsAre("저장된 고화질 원본 재사용"));
  EXPECT_EQ(ensure(60.6).error(), kSourceUnreadableText);
  EXPECT_EQ(fake_.calls().size(), 1u);
  EXPECT_EQ(read_file(folder() / "1080-v1" / "manifest.json"), manifest);
}

TEST_F(SourceCache, BrokenEntriesAreReportedAndNeverRepaired) {
  auto first = ensure(2.0);
  ASSERT_TRUE(first.ok()) << first.error();
  first = fail("dropped");
  const fs::path entry = folder() / "1080-v1";
  const fs::path moved = dir_ / "moved";
  struct Case {
    const char* what;
    void (*damage)(const fs::path& entry, const fs::path& aside);
  };
  const std::vector<Case> cases = {
      {"source of another size",
       [](const fs::path& e, const fs::path&) { write_file(e / "source.mp4", "short"); }},
      {"manifest of 4097 bytes",
       [](const fs::path& e, const fs::path&) {
         write_file(e / "manifest.json", read_file(e / "manifest.json") + std::string(4097, ' '));
       }},
      {"manifest is a link",
       [](const fs::path& e, const fs::path& aside) {
         fs::copy_file(e / "manifest.json", aside / "manifest.json");
         fs::remove(e / "manifest.json");
         fs::create_symlink(aside / "manifest.json", e / "manifest.json");
       }},
      {"entry is a link",
       [](const fs::path& e, const fs::path& aside) {
         fs::rename(e, aside / "entry");
         fs::create_directory_symlink(aside / "entry", e);
       }},
  };
  for (const auto& c : cases) {
    TempDir aside;
    fs::remove_all(moved);
    fs::copy(entry, moved, fs::copy_options::recursive);
    c.damage(entry, aside.path());
    const auto before = folder_names(entry);
    auto result = ensure(2.0);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error(), kSourceUnreadableText) << c.what;
    EXPECT_EQ(folder_names(entry), before) << c.what;
    EXPECT_FALSE(find_cached_reference_source(kReal, kLink, root(), 2.0, CancelFlag{})) << c.what;
    fs::remove_all(entry);
    fs::rename(moved, entry);
  }
  EXPECT_EQ(fake_.calls().size(), 1u);
  EXPECT_TRUE(find_cached_reference_source(kReal, kLink, root(), 2.0, CancelFlag{}));
}

TEST_F(SourceCache, LinksAndFailedDownloadsLeaveNothing) {
  fs::create_directories(dir_ / "real");
  fs::create_directories(root());
  fs::create_directory_symlink(dir_ / "real", folder());
  EXPECT_EQ(ensure(2.0).error(), kSourcePathLinkText);
  fs::remove(folder());

  fs::create_directories(folder());
  fs::create_symlink(dir_ / "elsewhere.lock", folder() / "1080-v1.lock");
  EXPECT_EQ(ensure(2.0).error(), kSourcePathLinkText);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.lock"));
  fs::remove(folder() / "1080-v1.lock");

  EXPECT_EQ(ensure(2.6).error(), "고화질 원본 길이가 프리뷰와 다릅니다.");
  EXPECT_THAT(folder_names(folder()), ElementsAre("1080-v1.lock"));

  ScopedEnv mode("VLMR_FAKE_YTDLP_MODE", "sleep");
  ScopedEnv started("VLMR_FAKE_STARTED", (dir_ / "started").string());
  CancelFlag cancel;
  std::thread canceller([&] {
    for (int i = 0; i < 1000 && !fs::exists(dir_ / "started"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel.set();
  });
  auto cancelled = ensure(2.0, std::nullopt, cancel);
  canceller.join();
  EXPECT_EQ(cancelled.error(), "취소됨");
  EXPECT_THAT(folder_names(folder()), ElementsAre("1080-v1.lock"));
}

// ---- Clip export and background caching ----

ReferenceClipRequest clip(const fs::path& output, double start, double end) {
  ReferenceClipRequest request;
  request.link = kLink;
  request.duration = 3.0;
  request.output = output;
  request.start = start;
  request.end = end;
  request.settings.width = 96;
  return request;
}

double probed_duration(const fs::path& file) {
  auto probe = probe_media(kReal, file, CancelFlag{});
  EXPECT_TRUE(probe.ok()) << (probe.ok() ? "" : probe.error());
  return probe.ok() ? probe->duration : -1;
}

TEST_F(SourceCache, ExportCutsFromTheRangeAndReusesIt) {
  auto first = export_with_reference_source(kReal, clip(dir_ / "a.mp4", 1.0, 2.0), root(),
                                            CancelFlag{}, ProgressSender());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_NEAR(probed_duration(dir_ / "a.mp4"), 1.0, 0.1);
  auto second = export_with_reference_source(kReal, clip(dir_ / "b.mp4", 1.0, 2.0), root(),
                                             CancelFlag{}, ProgressSender());
  ASSERT_TRUE(second.ok()) << second.error();
  const auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0], Contains("*1.000000-2.000000"));
  EXPECT_TRUE(fs::is_directory(folder() / source_cache_profile(DownloadSection{1.0, 2.0})));

  EXPECT_EQ(export_with_reference_source(kReal, clip(dir_ / "b.mp4", 1.0, 2.0), root(),
                                         CancelFlag{}, ProgressSender())
                .error(),
            "내보내기 구간 또는 출력 경로를 확인해주세요.");
  EXPECT_EQ(fake_.calls().size(), 1u);
}

TEST_F(SourceCache, FailedRangeFallsBackToOneWholeDownload) {
  ScopedEnv mode("VLMR_FAKE_YTDLP_MODE", "sectionfail");
  ScopedEnv length("VLMR_FAKE_YTDLP_DURATION", "3");
  testing::EventLog events;
  auto result = export_with_reference_source(kReal, clip(dir_ / "a.mp4", 1.0, 2.5), root(),
                                             CancelFlag{}, events.sender());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_NEAR(probed_duration(dir_ / "a.mp4"), 1.5, 0.1);
  EXPECT_THAT(testing::log_lines(events.finish()),
              Contains("구간 다운로드를 사용할 수 없어 원본을 한 번 받아 재사용합니다."));
  EXPECT_TRUE(fs::is_directory(folder() / "1080-v1"));
  // Another range now comes from the whole video without any download.
  const std::size_t calls = fake_.calls().size();
  auto later = export_with_reference_source(kReal, clip(dir_ / "b.mp4", 0.0, 0.5), root(),
                                            CancelFlag{}, ProgressSender());
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_EQ(fake_.calls().size(), calls);
  EXPECT_NEAR(probed_duration(dir_ / "b.mp4"), 0.5, 0.1);
}

TEST_F(SourceCache, BusyRangeIsReportedWithoutDownloadingTheWholeVideo) {
  fs::create_directories(folder());
  auto held = lock_file(folder() / (source_cache_profile(DownloadSection{1.0, 2.0}) + ".lock"));
  ASSERT_TRUE(held.taken());
  auto result = export_with_reference_source(kReal, clip(dir_ / "a.mp4", 1.0, 2.0), root(),
                                             CancelFlag{}, ProgressSender());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kSourceBusyText);
  EXPECT_THAT(fake_.calls(), IsEmpty());
  EXPECT_FALSE(fs::exists(folder() / "1080-v1"));
}

// ---- Scene export of a link ----

nlohmann::json three_ranges() {
  return {{"mode", "all_scenes"},
          {"scenes",
           {{{"start", 0}, {"end", 1}}, {{"start", 1}, {"end", 2}}, {{"start", 2}, {"end", 3}}}}};
}

TEST_F(SourceCache, SceneExportCutsEveryClipFromOneWholeDownload) {
  ScopedEnv length("VLMR_FAKE_YTDLP_DURATION", "3");
  // An ffmpeg that notes, before each cut, whether the whole video's entry
  // is still locked.
  const fs::path lock = folder() / "1080-v1.lock";
  const fs::path notes = dir_ / "lock-notes";
  const fs::path ffmpeg =
      testing::write_script(dir_ / "ffmpeg", "if flock -n '" + lock.string() +
                                                 "' true; then echo free; else echo held; fi >> '" +
                                                 notes.string() + "'\nexec ffmpeg \"$@\"");
  const MediaTools tools{ffmpeg, kReal.ffprobe};
  SceneExportSettings settings;
  settings.width = 96;
  auto report =
      run_scene_export(tools, reference_scene_source(kReal, kLink, "Test clip", 3.0, root()),
                       three_ranges(), settings, dir_ / "A", CancelFlag{}, {});
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_TRUE((*report)["success"]) << (*report)["failure"];
  EXPECT_THAT(folder_names(dir_ / "A"), ElementsAre("Test_clip_shot_001_000000000-000001000.mp4",
                                                    "Test_clip_shot_002_000001000-000002000.mp4",
                                                    "Test_clip_shot_003_000002000-000003000.mp4",
                                                    "scene-export-report.json"));
  EXPECT_EQ((*report)["manifest"]["sourceKind"], "youtube_original");
  EXPECT_EQ((*report)["manifest"]["sourceUrl"], kLink);
  EXPECT_EQ((*report)["manifest"]["sourcePath"], nullptr);
  EXPECT_NEAR(probed_duration(dir_ / "A" / "Test_clip_shot_003_000002000-000003000.mp4"), 1.0, 0.1);
  EXPECT_EQ(read_file(notes), "held\nheld\nheld\n");
  const auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0], ::testing::Not(Contains("--download-sections")));
  EXPECT_THAT(folder_names(folder()), ElementsAre("1080-v1", "1080-v1.lock"));

  // The lock went with the export; a second export downloads nothing.
  auto again =
      run_scene_export(kReal, reference_scene_source(kReal, kLink, "Test clip", 3.0, root()),
                       three_ranges(), settings, dir_ / "B", CancelFlag{}, {});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE((*again)["success"]);
  EXPECT_EQ(fake_.calls().size(), 1u);
}

TEST_F(SourceCache, SceneExportOfALinkThatCannotBeDownloadedReportsItsFirstItem) {
  ScopedEnv mode("VLMR_FAKE_YTDLP_MODE", "fail");
  auto report = run_scene_export(kReal, reference_scene_source(kReal, kLink, "", 3.0, root()),
                                 three_ranges(), {}, dir_ / "A", CancelFlag{}, {});
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_FALSE((*report)["success"]);
  EXPECT_FALSE((*report)["partial"]);
  EXPECT_EQ((*report)["failure"]["itemIndex"], 0);
  EXPECT_THAT((*report)["failure"]["error"].get<std::string>(),
              ::testing::HasSubstr("Unsupported URL"));
  EXPECT_EQ((*report)["results"], nlohmann::json::array());
  EXPECT_EQ((*report)["manifest"]["items"][0]["outputPath"],
            (dir_ / "A" / "clip_shot_001_000000000-000001000.mp4").native());
  EXPECT_THAT(folder_names(dir_ / "A"), ElementsAre("scene-export-report.json"));
}

TEST(BackgroundSourceCache, RefusesLargeJobsAndBadRanges) {
  struct Case {
    double duration;
    std::optional<DownloadSection> range;
    const char* want;
  };
  // A set cancel flag stops every accepted job before any folder is made.
  const std::vector<Case> cases = {
      {300.0, std::nullopt, "취소됨"},
      {300.5, std::nullopt, "백그라운드 캐시 범위가 너무 큽니다."},
      {1200.0, DownloadSection{10.0, 130.0}, "취소됨"},
      {1200.0, DownloadSection{10.0, 130.01}, "백그라운드 캐시 범위가 너무 큽니다."},
      {1200.0, DownloadSection{-1.0, 10.0}, "구간 오류"},
      {100.0, DownloadSection{10.0, 100.001}, "취소됨"},
      {100.0, DownloadSection{10.0, 100.01}, "구간 오류"},
      {0.0, std::nullopt, "백그라운드 캐시 범위가 너무 큽니다."},
  };
  TempDir dir;
  CancelFlag cancel;
  cancel.set();
  for (const auto& c : cases) {
    auto result = prepare_background_source_cache(kReal, kLink, c.range, dir / "cache", c.duration,
                                                  cancel, ProgressSender());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.want) << c.duration;
  }
  EXPECT_FALSE(fs::exists(dir / "cache"));
}

}  // namespace
}  // namespace vlmr
