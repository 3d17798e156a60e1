/*
 * Checks timeline editing, playback, preview frames and the edit cache folders through the state's
 * own entry points. User actions go in through update_app and worker answers through
 * apply_worker_event; the results are read from the page's texts, the playhead and the returned
 * Task. Generation counters link a worker's answer to the request it belongs to, so a late answer
 * can be told from the current one. Cases that start real workers pump the state until the running
 * flag falls, and only then look at the result.
 */
#include "app/timeline.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "app/app_test_support.h"
#include "app/edit_cache.h"
#include "app/preview_frames.h"
#include "app/worker_events.h"
#include "foundation/paths.h"

namespace vlmr {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using K = MessageKind;

// A state with a probed 10 s source at 25 fps and no usable tools, so no
// frame worker starts.
DesktopState ten_seconds(const TempDir& dir) {
  // At 25 fps a frame lasts 0.04 s and the last one starts at 9.96 s, which is where the limits
  // expected in the cases below come from.
  DesktopState s = testing::boot_in(dir / "data");
  s.media_tools = std::string("도구 없음");
  s.page.media_probe = MediaProbe{.path = "/media/a.mov", .duration = 10.0, .fps = 25.0};
  s.page.in_text = "0.000000";
  s.page.out_text = "10.000000";
  return s;
}

Message move(double seconds, TimelineHandle handle) {
  return Message(K::MoveTimelineHandle, TimelineMove{seconds, handle});
}

TEST(TimelineHandlers, HandleMovesKeepTheRangeAtLeastOneFrame) {
  TempDir dir;
  struct Case {
    const char* in;
    const char* out;
    Message message;
    const char* want_in;
    const char* want_out;
    double want_playhead;
    const char* focus;
  };
  // IN and OUT stay one frame apart: IN dragged to 7.0 with OUT at 4.0 stops at 4.00 - 0.04 =
  // 3.96. The playhead goes to the last frame inside the range when OUT moves, so OUT at 6.04
  // shows 6.00 and OUT at 10 shows 9.96. An OUT text that is no number, such as "x", is left as
  // typed, and the clip's end limits IN instead.
  const Case cases[] = {
      {"0.000000", "4.000000", move(7.0, TimelineHandle::In), "3.960000", "4.000000", 3.96,
       "timeline-in"},
      {"6.000000", "10.000000", move(1.0, TimelineHandle::Out), "6.000000", "6.040000", 6.0,
       "timeline-out"},
      {"0.000000", "10.000000", move(10.0, TimelineHandle::Out), "0.000000", "10.000000", 9.96,
       "timeline-out"},
      {"0.000000", "x", move(12.0, TimelineHandle::In), "9.960000", "x", 9.96, "timeline-in"},
      {"0.000000", "10.000000", move(10.0, TimelineHandle::Playhead), "0.000000", "10.000000", 9.96,
       "timeline-playhead"},
      // IN within the last frame: OUT becomes the end.
      {"9.990000", "10.000000", move(9.0, TimelineHandle::Out), "9.990000", "10.000000", 9.96,
       "timeline-out"},
  };
  for (const auto& c : cases) {
    DesktopState s = ten_seconds(dir);
    s.page.in_text = c.in;
    s.page.out_text = c.out;
    // A move asks for one new still, so the counter must rise by exactly 1, even where the clamp
    // leaves the texts unchanged.
    const auto generation = s.frame_preview_generation;
    Task task = update_app(s, c.message);
    EXPECT_EQ(s.page.in_text, c.want_in);
    EXPECT_EQ(s.page.out_text, c.want_out);
    EXPECT_NEAR(s.page.playhead, c.want_playhead, 1e-9);
    EXPECT_EQ(task.kind, Task::Kind::Focus);
    EXPECT_EQ(task.widget_id, c.focus);
    EXPECT_EQ(s.frame_preview_generation, generation + 1);
  }
  // Shorter than one frame: the whole clip is the step, the playhead stays.
  DesktopState s = ten_seconds(dir);
  s.page.media_probe->duration = 0.01;
  update_app(s, move(0.005, TimelineHandle::Playhead));
  EXPECT_EQ(s.page.playhead, 0.0);
  // Without media only the focus moves.
  DesktopState bare = testing::boot_in(dir / "bare");
  EXPECT_EQ(update_app(bare, move(3, TimelineHandle::Out)).widget_id, "timeline-out");
  EXPECT_EQ(bare.page.playhead, 0.0);
}

TEST(TimelineHandlers, StepsAndInOutAtThePlayheadStayInside) {
  TempDir dir;
  DesktopState s = ten_seconds(dir);
  update_app(s, message_number(K::NudgePlayhead, -1));
  EXPECT_EQ(s.page.playhead, 0.0);
  // One more frame would be 10.00, the end of the clip, where no frame starts, so the step must
  // leave the playhead where it is.
  s.page.playhead = 9.96;
  update_app(s, message_number(K::NudgePlayhead, 1));
  EXPECT_NEAR(s.page.playhead, 9.96, 1e-9);
  // With OUT at 4.0 before the playhead at 6.0, IN is held at 4.00 - 0.04 = 3.96. Unlike a drag of
  // the handle, setting IN from the playhead does not move the playhead.
  s.page.out_text = "4.000000";
  s.page.playhead = 6.0;
  update_app(s, Message(K::SetInAtPlayhead));
  EXPECT_EQ(s.page.in_text, "3.960000");
  EXPECT_NEAR(s.page.playhead, 6.0, 1e-9);
  // The mirrored case: OUT asked for at 2.0, before IN at 5.0, becomes 5.00 + 0.04 = 5.04.
  s.page.in_text = "5.000000";
  s.page.playhead = 2.0;
  update_app(s, Message(K::SetOutAtPlayhead));
  EXPECT_EQ(s.page.out_text, "5.040000");
  update_app(s, message_text(K::InTextChanged, " 1"));
  EXPECT_EQ(s.page.in_text, " 1");  // kept as typed
}

TEST(TimelineHandlers, SplitMergeSelectAndCheckScenes) {
  TempDir dir;
  DesktopState s = ten_seconds(dir);
  s.page.scenes = {{0, 5}, {5, 10}};
  // The cut at 2.0 falls inside the first scene and turns {0, 5} into {0, 2} and {2, 5}. The right
  // half, index 1, becomes the selected scene, and the checks cover all three scenes.
  s.page.playhead = 2.0;
  update_app(s, Message(K::SplitSceneAtPlayhead));
  EXPECT_EQ(s.page.status_line, "수동 분할 · 3개 씬");
  EXPECT_EQ(s.page.selected_scene, 1u);
  EXPECT_EQ(s.page.checked_scenes, (std::set<std::size_t>{0, 1, 2}));
  update_app(s, Message(K::ToggleSceneChecked, IndexFlag{1, false}));
  // Index 7 is past the three scenes and must not enter the set, which would otherwise name a
  // scene that does not exist.
  update_app(s, Message(K::ToggleSceneChecked, IndexFlag{7, true}));
  EXPECT_EQ(s.page.checked_scenes, (std::set<std::size_t>{0, 2}));
  // Selecting a scene copies its bounds into the IN and OUT texts and puts the playhead on its
  // start.
  update_app(s, message_number(K::SelectScene, 2));
  EXPECT_EQ(s.page.in_text, "5.000000");
  EXPECT_EQ(s.page.out_text, "10.000000");
  EXPECT_EQ(s.page.playhead, 5.0);
  // Index 3 is one past the end, so the earlier selection stays.
  update_app(s, message_number(K::SelectScene, 3));
  EXPECT_EQ(s.page.selected_scene, 2u);
  // The last scene is selected and has none after it, so it joins the one before. The checks are
  // indexes, so they must shrink with the list: 2 may not remain once two scenes are left.
  update_app(s, Message(K::MergeScene));
  EXPECT_EQ(s.page.status_line, "씬 병합 · 2개 씬");
  EXPECT_EQ(s.page.checked_scenes, (std::set<std::size_t>{0, 1}));

  s.page.scenes = {{0, 10}};
  s.page.selected_scene = 0;
  update_app(s, Message(K::MergeScene));
  EXPECT_EQ(s.page.status_line, "병합할 인접 씬이 없습니다.");
  // The scenes end at 4 and start at 5. Merging them would take in a second that belongs to
  // neither, so the merge is refused and the list keeps both.
  s.page.scenes = {{0, 4}, {5, 10}};
  update_app(s, Message(K::MergeScene));
  EXPECT_EQ(s.page.status_line, "이어지는 씬만 병합할 수 있습니다.");
  EXPECT_EQ(s.page.scenes.size(), 2u);
}

TEST(TimelineHandlers, SaveLocationForGifWithoutMediaProposesOutputConv) {
  TempDir dir;
  DesktopState s = testing::boot_in(dir / "data");
  // Codec 4 gives the .gif suffix; with no input to take a name from, the suggestion falls back to
  // output_conv.
  s.page.codec = 4;
  Task task = update_app(s, Message(K::ChooseSaveLocation));
  ASSERT_EQ(task.kind, Task::Kind::Dialog);
  EXPECT_EQ(task.dialog.suggested_name, "output_conv.gif");
  EXPECT_EQ(task.dialog.answer, K::SaveLocationChosen);
  // No dialog opens in the test. The chosen path is sent by hand, under the message kind the
  // dialog named as its answer.
  update_app(s, Message(K::SaveLocationChosen, OptionalPath{fs::path("/o/a.gif")}));
  EXPECT_EQ(s.page.save_location, "/o/a.gif");
  EXPECT_TRUE(s.page.custom_save_location);
}

TEST(TimelineHandlers, PlaybackStartErrorsGoToTheStatusLine) {
  TempDir dir;
  DesktopState s = testing::boot_in(dir / "data");
  update_app(s, Message(K::TogglePlayback));
  EXPECT_EQ(s.page.status_line, "미디어를 선택해주세요.");
  s.page.media_probe = MediaProbe{.path = "/media/a.mov", .duration = 10.0, .fps = 25.0};
  // The checks run in order: media first, then whether the texts are numbers, then the range.
  // Operation 2 brings the IN and OUT texts into play.
  s.page.operation = 2;
  s.page.in_text = "a";
  update_app(s, Message(K::TogglePlayback));
  EXPECT_EQ(s.page.status_line, "시작 시간 오류");
  // Equal times make an empty range; the start must lie strictly before the end.
  s.page.in_text = "3";
  s.page.out_text = "3";
  update_app(s, Message(K::TogglePlayback));
  EXPECT_EQ(s.page.status_line, "재생 구간은 0 ≤ 시작 < 끝 ≤ 영상 길이여야 합니다.");
  EXPECT_FALSE(s.playing);
}

// Real decoding of a short clip through the state and the tick; the sound
// output is a recording fake.
TEST(TimelineHandlers, PlaybackEndsAtInForAClipAndAtZeroForPlainVideo) {
  TempDir dir;
  const fs::path clip = testing::make_clip(dir / "clip.mp4", 1.0);
  struct Case {
    std::uint8_t operation;
    double want;
  };
  for (const Case c : {Case{2, 0.5}, Case{0, 0.0}}) {
    DesktopState s = testing::boot_in(dir / "data");
    auto probe = probe_media(MediaTools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"}, clip, CancelFlag());
    ASSERT_TRUE(probe.ok()) << probe.error();
    s.page.inputs = {clip};
    s.page.media_probe = *probe;
    s.page.operation = c.operation;
    s.page.in_text = "0.500000";
    s.page.out_text = "0.900000";
    // A playhead at 0.6 lies inside 0.5 to 0.9, so playback starts there instead of jumping to IN.
    s.page.playhead = 0.6;
    auto record = std::make_shared<FakePcmSink::Record>();
    // The sink factory must be in place before TogglePlayback, since starting playback opens the
    // sound output. The lambda holds its own share of the record, so a sink can still write to it
    // later.
    s.playback_services.open_audio = [record]() -> Result<std::unique_ptr<PcmSink>> {
      return std::unique_ptr<PcmSink>(std::make_unique<FakePcmSink>(record));
    };
    update_app(s, Message(K::TogglePlayback));
    ASSERT_TRUE(s.playing) << s.page.status_line;
    EXPECT_EQ(s.page.playhead, 0.6);
    const auto generation = s.frame_preview_generation;
    ASSERT_TRUE(testing::pump_until(s, [&] { return !s.playing; }));
    EXPECT_FALSE(s.playback);
    EXPECT_EQ(s.page.playhead, c.want);
    // The end of playback moves the playhead, so the still picture has to be asked for again.
    EXPECT_GT(s.frame_preview_generation, generation);
    // Toggling while playing stops without a restart.
    update_app(s, Message(K::TogglePlayback));
    ASSERT_TRUE(s.playing);
    update_app(s, Message(K::TogglePlayback));
    EXPECT_FALSE(s.playing);
    EXPECT_FALSE(s.playback);
    // Stopping can leave frame workers busy with the clip; they are waited for before the state
    // goes out of scope and the next round boots in the same folder.
    ASSERT_TRUE(testing::pump_until(
        s, [&] { return !s.frame_preview_running && !s.range_frames_running; }));
  }
}

// The range's last frame is placed on the picture's end, which may come
// before the container's; a failed grab is told only on a page that shows
// the range's thumbnails.
TEST(PreviewFrames, TheRangeEndsOnThePicturesLastFrame) {
  TempDir dir;
  DesktopState s = ten_seconds(dir);
  // The container is 22 ms longer than the picture. Counting back from OUT would give 30.022 -
  // 0.04 = 29.982, past the start of the last frame at 29.96, so the picture's end is the base.
  s.page.media_probe->duration = 30.022;
  s.page.media_probe->picture_duration = 30.0;
  s.page.out_text = "30.022000";
  auto range = current_frame_range(s);
  ASSERT_TRUE(range);
  EXPECT_DOUBLE_EQ(range->last, 30.0 - 0.04);

  struct Case {
    std::uint8_t workspace;
    std::uint8_t operation;
    bool told;
  };
  for (const Case& c :
       {Case{kTabConvert, 2, true}, Case{kTabConvert, 0, false}, Case{kTabLibrary, 2, false}}) {
    s.active_workspace = c.workspace;
    s.page.operation = c.operation;
    s.convert_section = 0;
    s.page.status_line.clear();
    // The failed answer below carries 7 too, so it counts as current. The running flag is raised
    // for each row because an accepted answer lowers it.
    s.range_frames_generation = 7;
    s.range_frames_running = true;
    s.range_frames_cancel = CancelFlag();
    const auto current = current_frame_range(s);
    ASSERT_TRUE(current);
    (void)apply_worker_event(s, worker::RangeFrame{*current, fail("프레임을 읽지 못했습니다."), 7});
    EXPECT_EQ(s.page.status_line.find("구간 썸네일") != std::string::npos, c.told)
        << int(c.workspace) << " " << int(c.operation) << ": " << s.page.status_line;
  }
}

// The late answer of a frame worker stopped with its page must not free
// the slot of the worker that runs now.
TEST(PreviewFrames, OnlyTheRunningWorkersAnswerFreesItsSlot) {
  TempDir dir;
  DesktopState s = ten_seconds(dir);
  // The wanted generation and the running worker's generation are both 5. An answer numbered 4
  // must neither lower the flag, which would let a second worker start beside the first, nor put
  // its bytes on the page.
  s.frame_preview_generation = 5;
  s.frame_worker_generation = 5;
  s.frame_preview_running = true;
  (void)apply_worker_event(s, worker::StillFrame{std::vector<std::uint8_t>{1}, 4});
  EXPECT_TRUE(s.frame_preview_running);
  EXPECT_FALSE(s.page.still_frame);
  (void)apply_worker_event(s, worker::StillFrame{std::vector<std::uint8_t>{2}, 5});
  EXPECT_FALSE(s.frame_preview_running);
  EXPECT_TRUE(s.page.still_frame);

  // The range worker follows the same rule with its own counter: answer 2 is ignored, answer 3
  // frees the slot and is shown.
  s.range_frames_generation = 3;
  s.range_frames_running = true;
  const FrameRange range{s.page.media_probe->path, 0.0, 9.96};
  (void)apply_worker_event(
      s, worker::RangeFrame{
             range, std::pair(std::vector<std::uint8_t>{1}, std::vector<std::uint8_t>{2}), 2});
  EXPECT_TRUE(s.range_frames_running);
  EXPECT_FALSE(s.page.range_frames);
  (void)apply_worker_event(
      s, worker::RangeFrame{
             range, std::pair(std::vector<std::uint8_t>{1}, std::vector<std::uint8_t>{2}), 3});
  EXPECT_FALSE(s.range_frames_running);
  EXPECT_TRUE(s.page.range_frames);
}

// A stand-in ffmpeg that takes 200 ms per grab, records each grab's time
// and notes when two grabs overlap.
fs::path slow_grabber(const fs::path& dir) {
  const fs::path script = dir / "ffmpeg";
  // mkdir either creates the folder or fails in a single step, so the folder serves as a lock
  // between grabs. The pid file inside lets the next grab look up whether the holder still lives.
  // The fifth argument is the grab time; it is logged and also returned as the picture's bytes, so
  // a test can read from the picture which moment it shows.
  std::ofstream(script)
      << "#!/bin/sh\n"
      << "d='" << dir.string()
      << "'\n"
      // A grab that was stopped leaves its mark; only a
      // live one counts as an overlap. A killed grab whose
      // parent went first may stay a zombie for a while.
      << "if ! mkdir \"$d/running\" 2>/dev/null; then\n"
      << "  p=$(cat \"$d/running/pid\" 2>/dev/null)\n"
      << "  state=$(sed 's/.*) //' \"/proc/$p/stat\" 2>/dev/null | cut -c1)\n"
      << "  [ -n \"$p\" ] && [ -n \"$state\" ] && [ \"$state\" != Z ] && echo overlap >> "
         "\"$d/overlaps\"\n"
      << "  rm -rf \"$d/running\"; mkdir \"$d/running\"\n"
      << "fi\n"
      << "echo $$ > \"$d/running/pid\"\n"
      << "echo \"$5\" >> \"$d/grabs\"\n"
      << "sleep 0.2\n"
      << "rm -rf \"$d/running\"\n"
      << "printf 'JPEG%s' \"$5\"\n";
  // The script is started as a program, so it needs the execute bit.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST(PreviewFrames, ABurstOfMovesRunsOneGrabAtATimeAndEndsAtTheLastPlayhead) {
  TempDir dir;
  DesktopState s = ten_seconds(dir);
  const fs::path grabber = slow_grabber(dir.path());
  s.media_tools = MediaTools{grabber, grabber};
  s.page.in_text = "x";  // no range frames: only the playhead worker grabs
  double last = 0;
  // Fifty moves at least 4 ms apart take some 200 ms, about the length of one grab, so moves keep
  // arriving while a grab is still running.
  for (int i = 1; i <= 50; ++i) {
    last = i * 0.12;
    update_app(s, move(last, TimelineHandle::Playhead));
    (void)update_app(s, Message(K::Tick));
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  ASSERT_TRUE(testing::pump_until(s, [&] { return !s.frame_preview_running; }));
  EXPECT_FALSE(fs::exists(dir / "overlaps"));
  ASSERT_TRUE(s.page.still_frame && s.page.still_frame->jpeg);
  const std::string shown(s.page.still_frame->jpeg->begin(), s.page.still_frame->jpeg->end());
  // The last move is 50 × 0.12 = 6.0 s, so the bytes shown must be "JPEG6.000000"; an earlier time
  // would mean the final move was lost.
  EXPECT_EQ(shown, fmt::format("JPEG{:.6f}", last));
}

TEST(EditCache, AnUnreadableStateFileKeepsTheCachesInTheDataFolder) {
  TempDir dir;
  // The state folder differs from the data folder, so the two possible roots can be told apart.
  testing::ScopedEnv state("VLMR_STATE_DIR", (dir / "state").string());
  DesktopState s = testing::boot_in(dir / "data");
  EXPECT_EQ(edit_cache_root(s), dir / "data" / "edit-cache");
  // Text in the store means that loading failed. No folder can be taken from it then, and both
  // cache roots come from VLMR_STATE_DIR.
  s.store = std::string("state.json을 읽을 수 없습니다.");
  EXPECT_EQ(edit_cache_root(s), dir / "state" / "edit-cache");
  EXPECT_EQ(reference_edit_root(s), dir / "state" / "reference-cache");
}

TEST(EditCache, WithoutASourceNothingStarts) {
  TempDir dir;
  DesktopState s = testing::boot_in(dir / "data");
  // Booting already writes a status line, so the test compares with that text and not with an
  // empty one.
  const std::string status = s.page.status_line;
  update_app(s, Message(K::PrepareEditCache));
  EXPECT_FALSE(s.job_running);
  EXPECT_EQ(s.page.status_line, status);
  // Preparing a reference edit switches edit mode on even though the missing tools keep the job
  // from starting.
  s.media_tools = std::string("도구 없음");
  update_app(s, Message(K::PrepareReferenceEdit));
  EXPECT_TRUE(s.page.edit_mode);
  EXPECT_FALSE(s.job_running);
}

}  // namespace
}  // namespace vlmr
