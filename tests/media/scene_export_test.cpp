/*
 * Checks how a list of scenes becomes clips on disk: editing the list, naming the files, and
 * running two batch jobs. One job writes a clip per scene next to scenes.json, the other writes
 * clips next to a JSON report. The job tests probe a short generated clip, run the job with real
 * or scripted tools, and compare whole folder listings, so a leftover staging folder fails them
 * too. The jobs differ on failure: run_scenes_job leaves nothing behind, while run_scene_export
 * keeps the finished clips and records the failure in its report. Tests that watch progress give
 * up their own sender before draining the receiver.
 */
#include "media/scene_export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "foundation/json_io.h"
#include "media_fixtures.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::kRealTools;
using testing::ScopedEnv;
using testing::TempDir;

TEST(ScenesJson, PrettyArrayWithoutFinalNewline) {
  // The text is compared byte for byte: two-space indent, whole seconds keep their ".0", and
  // nothing follows the closing bracket.
  EXPECT_EQ(serialize_scenes_json({{0.0, 2.0}, {2.0, 6.04}}),
            "[\n"
            "  {\n"
            "    \"start\": 0.0,\n"
            "    \"end\": 2.0\n"
            "  },\n"
            "  {\n"
            "    \"start\": 2.0,\n"
            "    \"end\": 6.04\n"
            "  }\n"
            "]");
  // Small values use the short exponent form, 1e-7, where printf would pad it to 1e-07.
  EXPECT_EQ(serialize_scenes_json({{0.0, 1e-7}}),
            "[\n  {\n    \"start\": 0.0,\n    \"end\": 1e-7\n  }\n]");
  // Three digits is a minimum width, not a limit, so clip 1000 gets a fourth digit instead of
  // being cut.
  EXPECT_EQ(scene_clip_name(7), "scene_007.mp4");
  EXPECT_EQ(scene_clip_name(1000), "scene_1000.mp4");
}

TEST(ScenesCommand, AnalysisThenOneClipPerSceneAndScenesJson) {
  TempDir dir;
  const MediaProbe probe = testing::probe_of(testing::make_cut_clip(dir / "cuts.mp4"));
  auto scenes = analyze_scenes(kRealTools, probe, {}, {}, 0.32, 0.5);
  ASSERT_TRUE(scenes.ok()) << scenes.error();
  // The clip names and progress fractions below are written out for three scenes, so another count
  // ends the test here.
  ASSERT_EQ(scenes->size(), 3u);

  auto [tx, rx] = progress_channel();
  auto out = run_scenes_job(kRealTools, probe, *scenes, dir / "Scenes", {}, tx);
  // Overwrites the test's sender with an empty one, so that the test holds no sending end when it
  // drains rx below.
  tx = ProgressSender{};
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, dir / "Scenes");
  // ElementsAre matches the complete list in order, so an extra file fails as surely as a missing
  // one.
  EXPECT_THAT(testing::entries(dir / "Scenes"),
              ElementsAre("scene_001.mp4", "scene_002.mp4", "scene_003.mp4", "scenes.json"));
  // The parent is listed as well, because a staging folder left beside the output would show up
  // here and not in the listing above.
  EXPECT_THAT(testing::entries(dir.path()), ElementsAre("Scenes", "cuts.mp4"));
  EXPECT_EQ(testing::read_file(dir / "Scenes" / "scenes.json"), serialize_scenes_json(*scenes));
  for (std::size_t i = 0; i < scenes->size(); ++i) {
    // Clip numbers start at one while the loop starts at zero: i = 0 reads scene_001.mp4.
    const MediaProbe clip = testing::probe_of(dir / "Scenes" / scene_clip_name(i + 1));
    // A clip holds whole frames, so its length can differ slightly from the scene's and is
    // compared within a tenth of a second.
    EXPECT_NEAR(clip.duration, (*scenes)[i].end - (*scenes)[i].start, 0.1) << i;
    EXPECT_EQ(clip.width, probe.width);
    EXPECT_EQ(clip.codec_name, "h264");
  }
  // Only the job's own progress reaches the caller; the encoders stay quiet.
  const auto events = testing::drain(rx);
  // One event per scene, i.e. 1/3, 2/3 and 1, with no zero at the start. The comparison is exact,
  // so the fractions are built from the same float divisions.
  EXPECT_THAT(events, ElementsAre(ProgressEvent(event::Progress{1.0f / 3.0f}),
                                  ProgressEvent(event::Progress{2.0f / 3.0f}),
                                  ProgressEvent(event::Progress{1.0f})));
}

TEST(ScenesCommand, RefusedJobsCreateNothing) {
  TempDir dir;
  // Filled in by hand, without creating a clip, since each of these jobs has to be refused before
  // it encodes.
  MediaProbe probe;
  probe.path = "/media/clip.mp4";
  probe.duration = 4;
  auto empty = run_scenes_job(kRealTools, probe, {}, dir / "Scenes", {}, {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "내보낼 씬이 없습니다.");

  fs::create_directories(dir / "taken");
  // The folder is empty, yet its mere existence is enough for a refusal.
  auto taken = run_scenes_job(kRealTools, probe, {{0, 4}}, dir / "taken", {}, {});
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), "출력 폴더가 이미 있습니다. 새 폴더를 선택해주세요.");

  // The job does not create missing parents: "no" is absent, so the system's not-found error comes
  // back as text.
  auto orphan = run_scenes_job(kRealTools, probe, {{0, 4}}, dir / "no" / "Scenes", {}, {});
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error(), "No such file or directory (os error 2)");
  // Covers all three calls at once: the one entry left is the folder the test made itself.
  EXPECT_THAT(testing::entries(dir.path()), ElementsAre("taken"));
}

TEST(ScenesCommand, FailingSecondEncodeLeavesNoOutputOrStagingFolder) {
  TempDir dir;
  const fs::path clip = testing::make_clip(dir / "clip.mp4", 1.0);
  const MediaProbe probe = testing::probe_of(clip);
  // The output gets a folder of its own, so the clip, the script and its marker file stay out of
  // the listing checked at the end.
  const fs::path work = dir / "work";
  fs::create_directories(work);
  // The first encode runs; every later one fails.
  const fs::path ffmpeg =
      testing::write_script(dir / "ffmpeg",
                            "case \"$*\" in -version) exec /usr/bin/ffmpeg -version;; esac\n"
                            "[ -e '" +
                                (dir / "ran").string() +
                                "' ] && { echo broken >&2; exit 1; }\n"
                                ": > '" +
                                (dir / "ran").string() + "'\nexec /usr/bin/ffmpeg \"$@\"");
  // The script answers a lone -version without touching its marker, so a version query does not
  // use up the one good run. The first encode creates "ran" and goes on to ffmpeg; the second
  // finds the marker, prints "broken" and exits with 1.
  auto result = run_scenes_job({ffmpeg, kRealTools.ffprobe}, probe, {{0, 0.5}, {0.5, 1.0}},
                               work / "Scenes", {}, {});
  ASSERT_FALSE(result.ok());
  // What the encoder printed to stderr has to reach the caller within the error.
  EXPECT_THAT(result.error(), HasSubstr("broken"));
  // The first clip had been encoded by then, so an empty folder means finished work is removed
  // along with the rest.
  EXPECT_TRUE(testing::entries(work).empty());
}

TEST(ScenesCommand, CancelLeavesNoClipOrStagingFolder) {
  TempDir dir;
  const fs::path clip = testing::make_clip(dir / "clip.mp4", 1.0);
  const MediaProbe probe = testing::probe_of(clip);
  const fs::path work = dir / "work";
  fs::create_directories(work);
  // Child processes inherit the environment, so both variables are set before the job thread
  // starts, and they last until after the join.
  ScopedEnv mode("VLMR_FAKE_MODE", "sleep");
  ScopedEnv pid("VLMR_FAKE_PID_FILE", (dir / "pid").string());
  CancelFlag cancel;
  // Starts as a failure with its own text, so a job that did not assign it could not pass the
  // message check below.
  Result<fs::path> result = fail("not run");
  std::thread job([&] {
    result = run_scenes_job({testing::kMisbehave, kRealTools.ffprobe}, probe, {{0, 0.5}, {0.5, 1}},
                            work / "Scenes", cancel, {});
  });
  ASSERT_TRUE(testing::wait_for_file(dir / "pid"));
  // The wait above lets the tool get going first, so the cancel has to stop a running process and
  // not just prevent a launch.
  cancel.set();
  // The thread writes result without a lock; it may be read only after this join.
  job.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "취소됨");
  EXPECT_TRUE(testing::entries(work).empty());
}

TEST(SceneEditing, SplitAtTheNearestFrameInsideAScene) {
  const std::string outside = "씬 내부의 프레임에서 분할해주세요.";
  const struct {
    const char* name;
    std::vector<Scene> scenes;
    double time, fps;
    std::vector<Scene> after;
    // Index of the part that begins at the cut: splitting the second scene, index 1, at 7.5
    // returns 2.
    std::size_t position;  // when error is empty
    std::string error;
  } cases[] = {
      {"nearest frame", {{0, 10}}, 4.01, 25, {{0, 4.0}, {4.0, 10}}, 1, ""},
      {"first frame boundary", {{0, 10}}, 0.04, 25, {{0, 0.04}, {0.04, 10}}, 1, ""},
      {"nothing before", {{0, 10}}, 0.01, 25, {{0, 10}}, 0, outside},
      {"nothing after", {{0, 10}}, 9.99, 25, {{0, 10}}, 0, outside},
      {"on a boundary", {{0, 5}, {5, 10}}, 5.0, 25, {{0, 5}, {5, 10}}, 0, outside},
      {"second scene", {{0, 5}, {5, 10}}, 7.5, 2, {{0, 5}, {5, 7.5}, {7.5, 10}}, 2, ""},
      {"halves away from zero", {{0, 10}}, 1.25, 2, {{0, 1.5}, {1.5, 10}}, 1, ""},
      {"empty list", {}, 1, 25, {}, 0, outside},
      {"time not a number", {{0, 10}}, NAN, 25, {{0, 10}}, 0, "분할 위치 오류"},
      {"fps zero", {{0, 10}}, 4, 0, {{0, 10}}, 0, "분할 위치 오류"},
      {"fps infinite", {{0, 10}}, 4, INFINITY, {{0, 10}}, 0, "분할 위치 오류"},
  };
  for (const auto& c : cases) {
    std::vector<Scene> scenes = c.scenes;
    // Edits the list in place, hence the fresh copy for each row.
    auto position = split_scene_at(scenes, c.time, c.fps);
    if (c.error.empty()) {
      ASSERT_TRUE(position.ok()) << c.name << ": " << position.error();
      EXPECT_EQ(*position, c.position) << c.name;
    } else {
      ASSERT_FALSE(position.ok()) << c.name;
      EXPECT_EQ(position.error(), c.error) << c.name;
    }
    // Stands outside the branches on purpose: after a refusal the list must still equal the input.
    EXPECT_EQ(scenes, c.after) << c.name;
  }
}

// A scene merges with the one after it, and the last with the one before. Ends and starts may
// differ by a rounding error: 4 and 4.0000009 still join, 4 and 4.5 count as a gap. A NaN end must
// also count as a gap, although comparisons with NaN are false, so the order of the tolerance test
// matters.
TEST(SceneEditing, MergeWithTheNextOrTheLastWithThePrevious) {
  const std::string none = "병합할 인접 씬이 없습니다.";
  const std::string gap = "이어지는 씬만 병합할 수 있습니다.";
  const struct {
    const char* name;
    std::vector<Scene> scenes;
    std::size_t position;
    // Compared for accepted rows only; the NaN row could not equal even its own copy.
    std::vector<Scene> after;
    // Index of the joined scene: merging the last of two, position 1, returns 0 because its
    // predecessor absorbs it.
    std::size_t merged;  // when error is empty
    std::string error;
  } cases[] = {
      {"first with next", {{0, 4}, {4, 10}}, 0, {{0, 10}}, 0, ""},
      {"last with previous", {{0, 4}, {4, 10}}, 1, {{0, 10}}, 0, ""},
      {"middle with next", {{0, 2}, {2, 4}, {4, 10}}, 1, {{0, 2}, {2, 10}}, 1, ""},
      {"within a microsecond", {{0, 4}, {4.0000009, 10}}, 0, {{0, 10}}, 0, ""},
      {"gap", {{0, 4}, {4.5, 10}}, 0, {{0, 4}, {4.5, 10}}, 0, gap},
      {"not a number", {{0, NAN}, {4, 10}}, 0, {}, 0, gap},
      {"single scene", {{0, 10}}, 0, {{0, 10}}, 0, none},
      {"outside the list", {{0, 4}, {4, 10}}, 2, {{0, 4}, {4, 10}}, 0, none},
  };
  for (const auto& c : cases) {
    std::vector<Scene> scenes = c.scenes;
    auto merged = merge_scene_with_neighbour(scenes, c.position);
    if (c.error.empty()) {
      ASSERT_TRUE(merged.ok()) << c.name << ": " << merged.error();
      EXPECT_EQ(*merged, c.merged) << c.name;
      EXPECT_EQ(scenes, c.after) << c.name;
    } else {
      ASSERT_FALSE(merged.ok()) << c.name;
      EXPECT_EQ(merged.error(), c.error) << c.name;
      // Compares sizes and not contents, since NaN is unequal to itself.
      EXPECT_EQ(scenes.size(), c.scenes.size()) << c.name;  // unchanged
    }
  }
}

// ---- Scene batch export -----------------------------------------------------------

using nlohmann::json;

TEST(SceneExportNames, StemsAndClipNames) {
  // The number is used as passed, padded to three digits. Times become milliseconds padded to
  // nine: 12.25 s is 000012250.
  EXPECT_EQ(scene_export_file_name("clip", 5, 1.5, 12.25, Codec::H264),
            "clip_shot_005_000001500-000012250.mp4");
  // A negative time is clamped to zero, and 0.4999 ms rounds down to zero.
  EXPECT_EQ(scene_export_file_name("a", 1234, -1.0, 0.0004999, Codec::ProRes),
            "a_shot_1234_000000000-000000000.mov");
  // Half a millisecond rounds up to 1, and 1e7 s needs eleven digits, which are kept whole.
  EXPECT_EQ(scene_export_file_name("a", 1, 0.0005, 1e7, Codec::Gif),
            "a_shot_001_000000001-10000000000.gif");
  const struct {
    const char* path;
    std::string stem;
  } stems[] = {
      {"/v/My Shot (v2).final.mov", "My_Shot__v2_.final"},
      {"/v/.hidden", ".hidden"},
      {"/v/..", ".."},
      {"/v/", "clip"},
      {"/v/###.mp4", "clip"},
      {"/v/씬_01.mp4", "01"},
      {"/v/\xff\xfe.mp4", "clip"},
  };
  // Drops the folder and the last extension, turns unsuitable characters into underscores and
  // strips leading ones, so "씬_01" ends as "01". If nothing usable remains, as with "###", the
  // stem is "clip".
  for (const auto& s : stems) EXPECT_EQ(local_scene_stem(s.path), s.stem) << s.path;
  EXPECT_EQ(clean_scene_stem(std::string(100, 'a')), std::string(80, 'a'));
  // Unlike local_scene_stem, sanitizing alone keeps the outer underscores.
  EXPECT_EQ(sanitize_scene_stem("_a b_"), "_a_b_");

  // The item index is zero-based and the shot number is one more, so item 2 becomes shot_003. A
  // range without a scene index is written as null.
  const json item =
      make_scene_export_item(2, {std::nullopt, 0.25, 1.0, 0.75}, "/out", "clip", Codec::H264);
  EXPECT_EQ(dump_json(item),
            "{\"duration\":0.75,\"end\":1.0,\"itemIndex\":2,\"outputPath\":"
            "\"/out/clip_shot_003_000000250-000001000.mp4\",\"sceneIndex\":null,\"start\":0.25}");
}

// Fixture for run_scene_export: SetUp makes and probes the source clip, and run fills in the
// arguments that most tests share. Export is left uncreated, because the job insists on making
// that folder itself.
class SceneExport : public ::testing::Test {
 protected:
  void SetUp() override { source = testing::probe_of(testing::make_cut_clip(dir / "cuts.mp4")); }

  json three_scenes() const {
    return {{"mode", "all_scenes"},
            {"scenes",
             {{{"start", 0}, {"end", 2}}, {{"start", 2}, {"end", 4}}, {{"start", 4}, {"end", 6}}}}};
  }

  Result<json> run(const json& selection, const MediaTools& tools = kRealTools,
                   const CancelFlag& cancel = {}, const ProgressSender& progress = {}) {
    return run_scene_export(tools, source, selection, SceneExportSettings{}, dir / "Export", cancel,
                            progress);
  }

  // GoogleTest builds a new fixture for each test, so no two tests share this folder or its clip.
  TempDir dir;
  MediaProbe source;
};

TEST_F(SceneExport, OneClipPerRangeAndAByteOrderedReport) {
  auto [tx, rx] = progress_channel();
  auto report = run(three_scenes(), kRealTools, {}, tx);
  tx = ProgressSender{};
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_TRUE((*report)["success"]);
  EXPECT_FALSE((*report)["partial"]);
  EXPECT_EQ((*report)["failure"], nullptr);
  EXPECT_THAT(
      testing::entries(dir / "Export"),
      ElementsAre("cuts_shot_001_000000000-000002000.mp4", "cuts_shot_002_000002000-000004000.mp4",
                  "cuts_shot_003_000004000-000006000.mp4", "scene-export-report.json"));
  const std::string text = testing::read_file(dir / "Export" / "scene-export-report.json");
  // The file on disk is the returned report, dumped with an indent of two and no final newline.
  EXPECT_EQ(text, dump_json(*report, 2));
  // Keys are sorted, so "cancelled" opens the report and "success" closes it.
  EXPECT_TRUE(text.starts_with("{\n  \"cancelled\": false,\n  \"failure\": null,\n  \"manifest\""));
  EXPECT_TRUE(text.ends_with("\"success\": true\n}"));
  EXPECT_EQ((*report)["manifest"]["sourcePath"], source.path.native());
  EXPECT_EQ((*report)["manifest"]["itemCount"], 3);
  EXPECT_EQ((*report)["manifest"]["outputFormat"], "mp4");
  EXPECT_EQ((*report)["paths"].size(), 3u);
  EXPECT_EQ((*report)["results"][1]["success"], true);
  // These scenes carry no "index" of their own, so their position in the list is used.
  EXPECT_EQ((*report)["results"][1]["sceneIndex"], 1);

  std::vector<std::string> stages;
  for (const auto& e : testing::drain(rx))
    if (auto* s = std::get_if<event::Stage>(&e)) stages.push_back(s->text);
  // Labels count from one: item 1 is shown as 2/3.
  EXPECT_THAT(stages, ::testing::Contains("씬 2/3 · 영상 변환"));
  // The report is saved after the clips, so its stage comes last.
  EXPECT_EQ(stages.back(), "씬 결과 목록 저장");
  const MediaProbe clip =
      testing::probe_of(dir / "Export" / "cuts_shot_002_000002000-000004000.mp4");
  EXPECT_NEAR(clip.duration, 2.0, 0.1);
}

TEST_F(SceneExport, TheSecondOfThreeFailingStopsTheBatchAsPartial) {
  // Runs the real ffmpeg, except that its second run fails.
  const fs::path counter = dir / "runs";
  // Each run adds a line to the counter file, and the run that finds two lines fails. There is no
  // exception for -version here, so an extra call of the tool would shift which clip fails.
  const fs::path ffmpeg = testing::write_script(
      dir / "ffmpeg",
      "echo x >> '" + counter.string() + "'\n[ \"$(wc -l < '" + counter.string() +
          "')\" -eq 2 ] && { echo 'second run fails' >&2; exit 1; }\nexec ffmpeg \"$@\"");
  auto report = run(three_scenes(), {ffmpeg, kRealTools.ffprobe});
  // A failed clip is not a failed call: the result is ok and the report carries the error.
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_FALSE((*report)["success"]);
  EXPECT_TRUE((*report)["partial"]);
  EXPECT_FALSE((*report)["cancelled"]);
  // Holds finished items only; the failed one appears under "failure" with its zero-based index.
  EXPECT_EQ((*report)["results"].size(), 1u);
  EXPECT_EQ((*report)["failure"]["itemIndex"], 1);
  EXPECT_THAT((*report)["failure"]["error"].get<std::string>(), HasSubstr("second run fails"));
  EXPECT_EQ(testing::read_file(counter), "x\nx\n");  // no attempt at the third
  EXPECT_THAT(testing::entries(dir / "Export"),
              ElementsAre("cuts_shot_001_000000000-000002000.mp4", "scene-export-report.json"));
}

TEST_F(SceneExport, ACancelBeforeTheFirstClipStillWritesTheReport) {
  CancelFlag cancel;
  cancel.set();
  auto report = run(three_scenes(), kRealTools, cancel);
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_FALSE((*report)["success"]);
  // Partial needs at least one finished clip, and here there is none.
  EXPECT_FALSE((*report)["partial"]);
  EXPECT_TRUE((*report)["cancelled"]);
  EXPECT_EQ((*report)["failure"]["error"], "취소됨");
  EXPECT_EQ((*report)["failure"]["itemIndex"], 0);
  EXPECT_EQ((*report)["results"], json::array());
  EXPECT_EQ((*report)["path"], nullptr);
  // The output folder is still created, since the report needs a place to go.
  EXPECT_THAT(testing::entries(dir / "Export"), ElementsAre("scene-export-report.json"));
}

TEST_F(SceneExport, TwoRangesPlanningOneNameStopAtTheSecond) {
  // Both entries have the same times and the same "index" of 4, so both plan the name shot_005.
  // Their list positions 0 and 1 differ, so the selection does not drop one as a duplicate.
  const json selection = {
      {"mode", "checked_scenes"},
      {"scenes",
       {{{"start", 0}, {"end", 1}, {"index", 4}}, {{"start", 0}, {"end", 1}, {"index", 4}}}},
      {"selectedIndices", {0, 1}}};
  auto report = run(selection);
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_TRUE((*report)["partial"]);
  // The second item finds its name taken and fails; the first clip stays as it was.
  EXPECT_EQ((*report)["failure"]["itemIndex"], 1);
  EXPECT_EQ((*report)["failure"]["outputPath"],
            (dir / "Export" / "cuts_shot_005_000000000-000001000.mp4").native());
  EXPECT_THAT(testing::entries(dir / "Export"),
              ElementsAre("cuts_shot_005_000000000-000001000.mp4", "scene-export-report.json"));
}

TEST_F(SceneExport, RefusalsCreateNothing) {
  // The selection is parsed before the folder is made, so a bad one leaves no trace.
  auto bad_selection = run({{"mode", "all_scenes"}});
  ASSERT_FALSE(bad_selection.ok());
  EXPECT_EQ(bad_selection.error(), "Scene list is required");
  EXPECT_FALSE(fs::exists(dir / "Export"));

  auto no_parent =
      run_scene_export(kRealTools, source, three_scenes(), {}, dir / "missing" / "Export", {}, {});
  ASSERT_FALSE(no_parent.ok());
  EXPECT_THAT(no_parent.error(), HasSubstr("os error 2"));
  EXPECT_FALSE(fs::exists(dir / "missing"));

  // The byte 0xff cannot occur in UTF-8, and the report stores paths as JSON strings, which must
  // be UTF-8.
  auto not_utf8 =
      run_scene_export(kRealTools, source, three_scenes(), {}, dir / "Export\xff", {}, {});
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_EQ(not_utf8.error(), "path contains invalid UTF-8 characters");

  fs::create_directory(dir / "Export");
  auto exists = run(three_scenes());
  ASSERT_FALSE(exists.ok());
  // System error 17 is "File exists": even an empty folder is refused, and nothing is written into
  // it.
  EXPECT_THAT(exists.error(), HasSubstr("os error 17"));
  EXPECT_THAT(testing::entries(dir / "Export"), ::testing::IsEmpty());
  EXPECT_THAT(testing::entries(dir.path()), ElementsAre("Export", "cuts.mp4"));
}

}  // namespace
}  // namespace vlmr
