#include "app/job_start.h"

#include <dirent.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "app/app_test_support.h"
#include "app/job_workers.h"
#include "app/subscription.h"
#include "app/workspace/library_store.h"
#include "foundation/text.h"

namespace vlmr {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using K = MessageKind;

bool idle(const DesktopState& s) { return !s.job_running; }

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Processes whose command line mentions `needle`.
std::size_t processes_mentioning(const std::string& needle) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = testing::read_file(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) != std::string::npos) ++count;
  }
  return count;
}

void probe_into(DesktopState& s, const fs::path& clip) {
  s.page.inputs = {clip};
  auto probe = probe_media(std::get<MediaTools>(s.media_tools), clip, CancelFlag());
  ASSERT_TRUE(probe.ok()) << probe.error();
  s.page.media_probe = *probe;
}

TEST(DesktopJobs, ScriptedConversionRecordsItsResultsAndGoesIdle) {
  TempDir dir;
  const fs::path clip = testing::make_clip(dir / "clips" / "shot.mp4", 3);
  DesktopState s = testing::boot_with_state_dir(dir / "data");
  ASSERT_TRUE(std::holds_alternative<MediaTools>(s.media_tools));
  s.page.inputs = {clip};
  (void)update_app(s, Message(K::StartConversion));
  ASSERT_TRUE(s.job_running) << s.page.status_line;
  ASSERT_TRUE(s.page.save_location);
  const fs::path folder = *s.page.save_location;
  EXPECT_EQ(folder.parent_path(), dir / "clips" / "VellamoraVFX_Converted");
  EXPECT_TRUE(std::regex_match(folder.filename().string(), std::regex("Video___Video_[0-9]+")));
  EXPECT_EQ(s.job_title, "Convert · 영상 변환 · H.264 · MP4");

  // A second start while the job runs is refused and keeps the title.
  (void)update_app(s, Message(K::StartEncode));
  EXPECT_EQ(s.job_title, "Convert · 영상 변환 · H.264 · MP4");
  EXPECT_EQ(s.page.save_location, folder.string());

  ASSERT_TRUE(testing::pump_until(s, [&] { return idle(s); }));
  EXPECT_EQ(s.page.status_line, fmt::format("작업 완료 · {}", folder.string()))
      << s.page.status_line;
  EXPECT_FALSE(s.job_thread.joinable());
  EXPECT_EQ(app_subscription(s), Subscription{});
  const auto saved = load_state_file(dir / "data");
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(saved->state.library.size(), 2u);  // the folder and its one clip
  EXPECT_EQ(saved->state.library[0].path, folder);
  EXPECT_EQ(saved->state.library[1].kind, "mp4");
  EXPECT_EQ(saved->state.history.size(), 2u);
}

TEST(DesktopJobs, EncodeOfARangeWritesOneNamedFile) {
  TempDir dir;
  const fs::path clip = testing::make_clip(dir / "clip.mp4", 4);
  DesktopState s = testing::boot_with_state_dir(dir / "data");
  probe_into(s, clip);
  // The range is the editor's: it counts on the card that shows it.
  s.page.operation = 2;
  s.page.in_text = "1";
  s.page.out_text = "3.5";

  // Cancel while idle flags nothing a later job reads.
  (void)update_app(s, Message(K::Cancel));
  EXPECT_EQ(s.page.status_line, "취소 중 · 임시 파일을 정리합니다.");

  (void)update_app(s, Message(K::StartEncode));
  ASSERT_TRUE(s.job_running) << s.page.status_line;
  EXPECT_FALSE(s.job_cancel.is_set());
  EXPECT_EQ(s.page.status_line, "변환 시작 · 1.000–3.500초 · H.264 · MP4");
  EXPECT_EQ(s.job_label, "변환 준비");
  ASSERT_TRUE(testing::pump_until(s, [&] { return idle(s); }));
  const fs::path out = *s.page.save_location;
  EXPECT_EQ(out.parent_path(), dir / "VellamoraVFX_Converted");
  EXPECT_TRUE(
      std::regex_match(out.filename().string(), std::regex("clip_conv_(2_)?[0-9]{6}\\.mp4")));
  EXPECT_EQ(s.page.status_line, fmt::format("작업 완료 · {}", out.string()));
  EXPECT_TRUE(fs::is_regular_file(out));

  StateStore& store = *loaded_store(s);
  ASSERT_TRUE(add_job_results_to_library(store, out, clip).ok());
  EXPECT_EQ(store.state.library.size(), 1u);
  EXPECT_EQ(store.state.history.size(), 2u);
}

TEST(DesktopJobs, ClosingDuringAnEncodeLeavesNothingBehind) {
  TempDir dir;
  const fs::path clip = testing::make_clip(dir / "long.mp4", 30, "1280x720");
  DesktopState s = testing::boot_with_state_dir(dir / "data");
  probe_into(s, clip);
  s.page.in_text = "0";
  s.page.out_text = "30";
  s.page.codec = 1;  // H.265: slow enough to be caught running
  (void)update_app(s, Message(K::StartEncode));
  ASSERT_TRUE(s.job_running) << s.page.status_line;
  const fs::path out_folder = dir / "VellamoraVFX_Converted";
  ASSERT_TRUE(
      testing::pump_until(s, [&] { return processes_mentioning(out_folder.string()) > 0; }));
  const auto start = std::chrono::steady_clock::now();
  shut_down(s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(processes_mentioning(out_folder.string()), 0u);
  EXPECT_EQ(names_in(out_folder), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(dir / "data" / "state.json"));
}

// Each row breaks one more check; the earliest broken check answers.
TEST(DesktopJobs, EncodeRefusalsComeInOrderAndChangeNothing) {
  TempDir dir;
  DesktopState s = testing::boot_in(dir / "data");
  MediaProbe probe;
  probe.path = dir / "a.mp4";
  probe.duration = 10;
  struct Row {
    std::function<void(DesktopState&)> fix;
    std::string refusal;
  };
  s.page.operation = 2;
  s.page.inputs = {dir / "a.mp4", dir / "b.mp4"};
  s.default_output_dir = dir / "missing";
  s.page.in_text = "x";
  s.page.out_text = "y";
  s.page.height_text = "h";
  s.page.fps_text = "f";
  s.page.start_frame_text = "";
  s.page.gif_fps_text = "g";
  s.page.width_text = " 640";
  const std::vector<Row> rows = {
      {[](DesktopState&) {}, "클립 편집은 영상 1개를 선택해주세요."},
      {[](DesktopState& s) { s.page.inputs.pop_back(); }, "입력 파일을 선택해주세요."},
      {[&](DesktopState& s) { s.page.media_probe = probe; }, "출력 폴더가 존재하지 않습니다."},
      {[&](DesktopState& s) { s.default_output_dir = dir.path(); },
       "시작 시간이 올바르지 않습니다."},
      {[](DesktopState& s) { s.page.in_text = "1"; }, "끝 시간이 올바르지 않습니다."},
      {[](DesktopState& s) { s.page.out_text = "2"; }, "높이를 숫자로 입력해주세요."},
      {[](DesktopState& s) { s.page.height_text = " "; }, "FPS 오류"},
      {[](DesktopState& s) { s.page.fps_text = "24"; }, "시작 프레임 오류"},
      {[](DesktopState& s) { s.page.start_frame_text = "1001"; }, "GIF FPS 오류"},
      {[](DesktopState& s) { s.page.gif_fps_text = "15"; }, "너비를 숫자로 입력해주세요."},
  };
  for (const Row& row : rows) {
    row.fix(s);
    (void)update_app(s, Message(K::StartEncode));
    EXPECT_EQ(s.page.status_line, row.refusal);
    EXPECT_FALSE(s.job_running);
    EXPECT_FALSE(s.page.save_location);
  }
}

TEST(DesktopJobs, AToolErrorIsShownBeforeAnythingElseHappens) {
  TempDir dir;
  DesktopState s = boot_app(
      BootInputs{.media_tools = fail("ffmpeg를 찾을 수 없습니다."), .data_folder = dir / "data"});
  s.page.inputs = {dir / "in" / "a.mp4"};
  s.page.status_line.clear();
  for (K kind : {K::StartConversion, K::StartDownload, K::ExportScenes, K::StartEncode}) {
    (void)update_app(s, Message(kind));
    EXPECT_EQ(s.page.status_line, "ffmpeg를 찾을 수 없습니다.") << message_kind_name(kind);
    EXPECT_FALSE(s.job_running);
  }
  EXPECT_FALSE(s.page.save_location);
  EXPECT_FALSE(fs::exists(dir / "in"));
}

// The window opens before the version checks answer: until then nothing
// that needs the tools starts, and the answer is taken once.
TEST(DesktopJobs, NothingNeedingToolsStartsWhileTheyAreChecked) {
  TempDir dir;
  DesktopState s = boot_app(BootInputs{.media_tools = std::nullopt, .data_folder = dir / "data"});
  EXPECT_EQ(s.page.status_line, kMediaToolsCheckingText);
  s.page.inputs = {dir / "in" / "a.mp4"};
  for (K kind : {K::StartConversion, K::StartDownload, K::ExportScenes, K::StartEncode}) {
    (void)update_app(s, Message(kind));
    EXPECT_EQ(s.page.status_line, kMediaToolsCheckingText) << message_kind_name(kind);
    EXPECT_FALSE(s.job_running);
  }
  EXPECT_FALSE(fs::exists(dir / "in"));

  apply_media_tools(s, MediaTools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"});
  ASSERT_TRUE(std::holds_alternative<MediaTools>(s.media_tools));
  EXPECT_EQ(s.page.status_line, "영상 파일을 선택해주세요.");
  apply_media_tools(s, fail("late"));
  EXPECT_TRUE(std::holds_alternative<MediaTools>(s.media_tools));

  // A failed resolution is held and shown like one made before the window.
  DesktopState missing =
      boot_app(BootInputs{.media_tools = std::nullopt, .data_folder = dir / "data2"});
  apply_media_tools(missing, fail("ffmpeg를 찾을 수 없습니다."));
  EXPECT_EQ(missing.page.status_line, "ffmpeg를 찾을 수 없습니다.");
  EXPECT_EQ(std::get<std::string>(missing.media_tools), "ffmpeg를 찾을 수 없습니다.");
}

TEST(DesktopJobs, AClipSentAsAConversionEndsWithItsMessage) {
  TempDir dir;
  DesktopState s = testing::boot_in(dir / "data");
  s.page.inputs = {dir / "a.mp4"};
  s.page.operation = 2;
  (void)update_app(s, Message(K::StartConversion));
  ASSERT_TRUE(testing::pump_until(s, [&] { return idle(s); }));
  EXPECT_EQ(s.page.status_line, "클립은 구간 출력으로 실행해주세요.");
  EXPECT_EQ(names_in(dir / "VellamoraVFX_Converted"), std::vector<std::string>{});
  EXPECT_EQ(s.failure_context->second, "클립은 구간 출력으로 실행해주세요.");
}

TEST(DesktopJobs, ARefusedThreadLeavesTheSlotIdle) {
  TempDir dir;
  DesktopState s = testing::boot_in(dir / "data");
  s.page.inputs = {dir / "a.mp4"};
  slot_testing::refuse_thread = [] { return true; };
  (void)update_app(s, Message(K::StartConversion));
  slot_testing::refuse_thread = nullptr;
  EXPECT_FALSE(s.job_running);
  EXPECT_FALSE(s.job_thread.joinable());
  EXPECT_TRUE(starts_with(s.page.status_line, "작업을 시작하지 못했습니다: "))
      << s.page.status_line;
  EXPECT_EQ(app_subscription(s), Subscription{});
}

// The labels a running job shows, one per change, as each of its events is
// applied; false when it has not ended within a generous five minutes.
bool run_recording_labels(DesktopState& s, std::vector<std::string>& labels) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (s.job_running && std::chrono::steady_clock::now() < deadline) {
    while (auto event = s.worker_rx.try_recv()) {
      (void)apply_worker_event(s, std::move(*event));
      if (labels.empty() || labels.back() != s.job_label) labels.push_back(s.job_label);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !s.job_running;
}

// Several clips to ACES run as a queue; the job still says which input it
// is on and how far that input's frames are. Several ACES frames to PNG are
// one frame run, whose count covers them all.
TEST(DesktopJobs, SeveralInputsToAcesAndBackCountTheirFrames) {
  TempDir dir;
  testing::ScopedEnv config("VLMR_OCIO_CONFIG",
                            (fs::path(VLMR_SOURCE_DIR) / "assets/aces_1.2/config.ocio").string());
  // 0.25 s at 24 fps: six frames each.
  const fs::path a = testing::make_clip(dir / "clips" / "a.mp4", 0.25, "64x48");
  const fs::path b = testing::make_clip(dir / "clips" / "b.mp4", 0.25, "64x48");
  DesktopState s = testing::boot_with_state_dir(dir / "data");
  ASSERT_TRUE(std::holds_alternative<MediaTools>(s.media_tools));
  s.page.inputs = {a, b};
  (void)update_app(s, message_number(K::SetSourceKind, 4));
  (void)update_app(s, Message(K::StartConversion));
  ASSERT_TRUE(s.job_running) << s.page.status_line;
  std::vector<std::string> labels;
  ASSERT_TRUE(run_recording_labels(s, labels));
  ASSERT_TRUE(starts_with(s.page.status_line, "작업 완료 · ")) << s.page.status_line;
  for (const char* label :
       {"입력 1/2 · 프레임 추출", "입력 1/2 · 프레임 변환 · 0/6", "입력 1/2 · 프레임 변환 · 6/6",
        "입력 2/2 · 프레임 추출", "입력 2/2 · 프레임 변환 · 0/6", "입력 2/2 · 프레임 변환 · 6/6"})
    EXPECT_THAT(labels, ::testing::Contains(label));

  const fs::path frames = fs::path(*s.page.save_location) / "001_a";
  s.page.inputs = {frames / "frame.001001.exr", frames / "frame.001002.exr",
                   frames / "frame.001003.exr"};
  (void)update_app(s, message_number(K::SetSourceKind, 5));
  (void)update_app(s, Message(K::StartConversion));
  ASSERT_TRUE(s.job_running) << s.page.status_line;
  labels.clear();
  ASSERT_TRUE(run_recording_labels(s, labels));
  ASSERT_TRUE(starts_with(s.page.status_line, "작업 완료 · ")) << s.page.status_line;
  EXPECT_THAT(labels, ::testing::IsSupersetOf({"프레임 변환 · 0/3", "프레임 변환 · 3/3"}));
}

TEST(DesktopJobs, JobLabelCountsDotsAndTime) {
  DesktopState s;
  s.job_label = "영상 변환";
  const auto now = Clock::now();
  s.job_started_at = now - std::chrono::seconds(65);
  EXPECT_TRUE(
      std::regex_match(job_status_label(s, false, now), std::regex("영상 변환\\.{1,3} · 1:05")));
  EXPECT_TRUE(
      std::regex_match(job_status_label(s, true, now), std::regex("취소 처리 중\\.{1,3} · 1:05")));
  s.job_started_at.reset();
  EXPECT_EQ(job_status_label(s, false, now), "영상 변환. · 0:00");
}

}  // namespace
}  // namespace vlmr
