/*
 * Tests the frame job queue and the three conversions around it: EXR images to a display picture,
 * movies to EXR sequences, and EXR layers to separate files. The queue is driven with a fake tool
 * whose first argument selects its behaviour, so that retries, cancelling and placing of results
 * can be provoked. The conversions run the real oiiotool and ffmpeg on small generated images, and
 * their output is compared with a direct run or with a plainer file converted alongside. After
 * most refusals the tests also look for an output folder or hidden work folder left behind.
 */
#include "batch/frame_jobs.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "foundation/progress.h"
#include "mediain/media_input.h"
#include "test_support.h"
#include "toolrun/process.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using vlmr::testing::IsolatedMediaTools;
using vlmr::testing::read_file;
using vlmr::testing::ScopedEnv;
using vlmr::testing::TempDir;
using vlmr::testing::write_file;
using vlmr::testing::write_script;

const fs::path kFrameTool = fs::path(VLMR_TEST_FAKES) / "fake-frame-tool";
const fs::path kMisbehave = fs::path(VLMR_TEST_FAKES) / "misbehave";
const fs::path kOiiotool = "/usr/bin/oiiotool";
const MediaTools kTools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};
const char* const kConfig = VLMR_SOURCE_DIR "/assets/aces_1.2/config.ocio";
// The fields are the configuration file, the input colour space and the output colour space. The
// two constants are the same pair of spaces in opposite directions.
const ColorSettings kAcesToDisplay{kConfig, "ACES - ACEScg", "Output - Rec.709"};
const ColorSettings kDisplayToAces{kConfig, "Output - Rec.709", "ACES - ACEScg"};
constexpr const char* kFolderExists = "출력 폴더가 이미 있습니다. 새 폴더를 선택해주세요.";

// Sorted names of a folder's entries.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  // Without an error code this throws when the folder does not exist, so a test that lists a
  // folder also requires it to be there. Hidden names are listed too.
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Work in progress is staged under names starting with ".vlmr-", so a name found here after a job
// has returned means that its cleanup was skipped.
std::vector<std::string> hidden_leftovers(const fs::path& folder) {
  std::vector<std::string> hidden;
  for (const auto& name : entries(folder))
    if (name.starts_with(".vlmr-")) hidden.push_back(name);
  return hidden;
}

// Collects a job's events; read them once the job has returned.
class EventLog {
 public:
  EventLog() {
    auto channel = progress_channel();
    sender_ = std::move(channel.first);
    receiver_.emplace(std::move(channel.second));
  }
  const ProgressSender& sender() const { return sender_; }

  void drain() {
    // The log's own sender is given up first, because the loop ends when the receiver has nothing
    // more to give. The three lists below stay empty until this has run.
    sender_ = ProgressSender();
    while (auto event = receiver_->recv()) {
      if (auto* p = std::get_if<event::Progress>(&*event)) progress.push_back(p->fraction);
      if (auto* l = std::get_if<event::Log>(&*event)) logs.push_back(l->line);
      if (auto* s = std::get_if<event::Stage>(&*event)) stages.push_back(s->text);
    }
  }
  // Whole lines are compared, so asking for "시도 1" does not also count a line that ends in "시도
  // 10".
  std::size_t count_logs(const std::string& line) const {
    return static_cast<std::size_t>(std::count(logs.begin(), logs.end(), line));
  }

  std::vector<float> progress;
  std::vector<std::string> logs;
  std::vector<std::string> stages;

 private:
  ProgressSender sender_;
  std::optional<ProgressReceiver> receiver_;
};

// Progress may repeat a value but never fall, and a job's own events stop at 0.999 instead of 1.
// The emptiness check has to come first, since `back()` of an empty vector is undefined.
void expect_rising_to_the_cap(const std::vector<float>& progress) {
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 0.999f);
}

// Waits (bounded) until `condition` holds.
template <class Condition>
bool eventually(Condition condition) {
  // 1000 rounds of 10 milliseconds bound the wait at roughly ten seconds. After that the answer is
  // false, so a condition that never holds cannot hang the test run.
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Gives back what the tool printed. A failed run is recorded as a test failure and yields an empty
// text, so the caller carries on with nothing to compare.
std::string run_tool(const fs::path& tool, std::vector<std::string> args) {
  auto run = run_tool_with_limits(tool, args, CancelFlag(), std::chrono::seconds(60), 1 << 20);
  EXPECT_TRUE(run.ok()) << run.error();
  return run ? run->std_out : std::string();
}

// Every name given means one file, as in the engine's own runs.
std::string run_oiiotool(std::vector<std::string> args) {
  return run_tool(kOiiotool, oiiotool_literal_args(std::move(args)));
}

// The line "Stats Avg: ..." of oiiotool's statistics of an image.
std::string average(const fs::path& image) {
  // If the line is missing, the whole output is returned, so the failed comparison shows what
  // oiiotool said. If no line break follows, the length passed to `substr` is huge and is cut at
  // the end of the text.
  const std::string out = run_oiiotool({"--stats", image.string()});
  const auto begin = out.find("Stats Avg:");
  return begin == std::string::npos ? out : out.substr(begin, out.find('\n', begin) - begin);
}

std::string channel_list(const fs::path& image) {
  const std::string out = run_oiiotool({"--info", "-v", image.string()});
  const auto begin = out.find("channel list:");
  return begin == std::string::npos ? out : out.substr(begin, out.find('\n', begin) - begin);
}

// The words of `command` (no quoting) followed by "-o" and `output`.
std::vector<std::string> writing(std::string_view command, const fs::path& output) {
  // Splitting at blanks means that no word of a command may contain one. The output path is added
  // separately and may hold blanks.
  std::vector<std::string> args;
  std::istringstream words{std::string(command)};
  for (std::string word; words >> word;) args.push_back(word);
  args.insert(args.end(), {"-o", output.string()});
  return args;
}

// Single-layer RGBA, constant colour.
void make_rgba_exr(const fs::path& file, const std::string& color = "0.18,0.3,0.05,1") {
  // The parent folder is created here, so a test can name a file in a folder that does not exist
  // yet. The last of the four numbers is alpha, and values are stored as half floats.
  fs::create_directories(file.parent_path());
  run_oiiotool(writing("--pattern constant:color=" + color + " 64x48 4 -d half", file));
}

// R, G, B, A plus diffuse.R/G/B plus depth.Z in one part.
void make_layered_exr(const fs::path& file) {
  // The file ends up with 4 + 3 + 1 = 8 channels. oiiotool works on a stack: `--chnames` renames
  // the image on top and `--chappend` joins the top two, so each renaming must come before its
  // joining.
  fs::create_directories(file.parent_path());
  run_oiiotool(writing(
      "--pattern constant:color=0.5,0.25,0.1,1 64x48 4"
      " --pattern constant:color=0.2,0.3,0.4 64x48 3 --chnames diffuse.R,diffuse.G,diffuse.B"
      " --chappend --pattern constant:color=3.5 64x48 1 --chnames depth.Z --chappend -d half",
      file));
}

// Two parts: "beauty" (RGB) and "depth" (Z).
void make_two_part_exr(const fs::path& file) {
  // `--siappend` keeps the two images as separate parts where `--chappend` would merge their
  // channels. The names travel as attributes of each part.
  fs::create_directories(file.parent_path());
  run_oiiotool(
      writing("--pattern constant:color=0.2,0.3,0.4 64x48 3 --attrib oiio:subimagename beauty"
              " --pattern constant:color=0.75 64x48 1 --chnames Z --attrib oiio:subimagename depth"
              " --siappend -d float",
              file));
}

// A movie of exactly `frames` frames.
void make_clip(const fs::path& file, int frames) {
  run_tool(kTools.ffmpeg, {"-hide_banner", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                           "testsrc2=size=64x48:rate=25", "-frames:v", std::to_string(frames),
                           "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", file});
}

// The current folder belongs to the whole process, so it must be put back even when an ASSERT
// leaves the test early. Copying is ruled out because a second destructor would restore it twice.
class ScopedCurrentFolder {
 public:
  explicit ScopedCurrentFolder(const fs::path& folder) : old_(fs::current_path()) {
    fs::current_path(folder);
  }
  ScopedCurrentFolder(const ScopedCurrentFolder&) = delete;
  ScopedCurrentFolder& operator=(const ScopedCurrentFolder&) = delete;
  ~ScopedCurrentFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// A job that reads "/renders/{name}" (a name only its texts use).
FrameJob fake_job(const std::string& mode, const std::string& name) {
  // The mode is the argument handed to the tool, and the name is both the result's file name and
  // the end of the input path shown in messages.
  return {{mode}, {}, name, "/renders/" + name};
}

// A failure names the job's input, never the folder its result is staged in.
std::string fake_failure(const std::string& mode, const std::string& name) {
  return kFrameTool.native() + " 실패 (exit status: 3) · 이미지 처리 · /renders/" + name + ": " +
         mode;
}

// ---- Frame jobs with a stand-in tool ---------------------------------------

TEST(RunFrameJobs, RunsEveryJobAndPlacesItsResult) {
  TempDir dir;
  std::vector<FrameJob> jobs;
  std::vector<std::string> names;
  for (int i = 1; i <= 5; ++i) {
    // File name and mode carry the same number, which lets the test tell later whether a result
    // landed under the right name.
    names.push_back("f" + std::to_string(i) + ".png");
    jobs.push_back(fake_job("ok" + std::to_string(i), names.back()));
  }
  EventLog events;
  // The arguments after the jobs are workers and retries: three tools at once, and no second
  // attempt.
  auto ran = run_frame_jobs(jobs, 3, 0, CancelFlag(), events.sender(), dir.path(), kFrameTool);
  ASSERT_TRUE(ran.ok()) << ran.error();
  events.drain();

  EXPECT_THAT(entries(dir.path()), ElementsAreArray(names));
  // The fake tool writes its mode as the content. "ok4" in f4.png shows that results go with their
  // own job, whatever order the three workers finish in.
  EXPECT_EQ(read_file(dir / "f4.png"), "ok4");
  EXPECT_EQ(events.count_logs("[프레임 1/5] 시도 1"), 1u);
  EXPECT_EQ(events.count_logs("[프레임 5/5] 시도 1"), 1u);
  // One progress event per finished job, and none for the start.
  EXPECT_EQ(events.progress.size(), 5u);
  expect_rising_to_the_cap(events.progress);
  // The stage counts the finished frames, without a log line per frame.
  EXPECT_THAT(events.stages,
              ElementsAre("프레임 변환 · 0/5", "프레임 변환 · 1/5", "프레임 변환 · 2/5",
                          "프레임 변환 · 3/5", "프레임 변환 · 4/5", "프레임 변환 · 5/5"));
  EXPECT_EQ(events.count_logs("프레임 변환 · 5/5"), 0u);
}

TEST(RunFrameJobs, RetriesAndReportsTheFirstFailureInJobOrder) {
  // A job gets one attempt plus its retries: one attempt in the first round, four in the second.
  for (std::uint32_t retries : {0u, 3u}) {
    SCOPED_TRACE(retries);
    TempDir dir;
    EventLog events;
    auto ran = run_frame_jobs(
        {fake_job("ok", "a.png"), fake_job("fail-2", "b.png"), fake_job("fail-3", "c.png")}, 2,
        retries, CancelFlag(), events.sender(), dir.path(), kFrameTool);
    events.drain();
    ASSERT_FALSE(ran.ok());
    // "2/3" here counts failures, two of three jobs, whereas "[프레임 2/3]" in the log is a job's
    // number. With two workers either failing job may end first, but the message must carry the
    // one that comes first in the list.
    EXPECT_EQ(ran.error(), "프레임 처리 실패 2/3: " + fake_failure("fail-2", "b.png"));
    // With 0 retries the first attempt is logged once and attempts 2 to 4 are absent. With 3
    // retries each of the four appears once.
    for (std::uint32_t attempt = 1; attempt <= 4; ++attempt)
      EXPECT_EQ(events.count_logs("[프레임 2/3] 시도 " + std::to_string(attempt)),
                attempt <= retries + 1 ? 1u : 0u);
    // What succeeded stays; the caller decides about the folder.
    EXPECT_THAT(entries(dir.path()), ElementsAre("a.png"));
    // Failed jobs move the progress on as well, so it reaches the cap even when the run as a whole
    // fails.
    expect_rising_to_the_cap(events.progress);
  }
}

TEST(RunFrameJobs, RefusesEmptyMissingAndTakenResults) {
  struct Case {
    std::string mode;
    std::string error;
  };
  // The tool succeeds in all three modes, but what it leaves cannot be used: an empty file, no
  // file, or a good file whose name is already taken in the folder.
  for (const Case& c : std::vector<Case>{{"empty", "이미지 처리 결과가 비었습니다."},
                                         {"none", "No such file or directory (os error 2)"},
                                         {"ok", "File exists (os error 17): "}}) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    write_file(dir / "taken.png", "mine");
    auto ran = run_frame_jobs({fake_job(c.mode, "taken.png")}, 1, 1, CancelFlag(), {}, dir.path(),
                              kFrameTool);
    ASSERT_FALSE(ran.ok());
    // A taken result is named by its path.
    EXPECT_EQ(ran.error(), "프레임 처리 실패 1/1: " + c.error +
                               (c.mode == "ok" ? (dir / "taken.png").string() : ""));
    // An existing file is never replaced, and its content is compared because the name alone would
    // look the same after an overwrite. The listing below shows that nothing staged remains next
    // to it.
    EXPECT_EQ(read_file(dir / "taken.png"), "mine");
    EXPECT_THAT(entries(dir.path()), ElementsAre("taken.png"));
  }
}

// These fail the way a system call does, with `errno` set and -1 returned. The comma expression
// does both in one return statement.
int rename_unsupported(const char*, const char*) { return errno = EINVAL, -1; }
int link_not_permitted(const char*, const char*) { return errno = EPERM, -1; }

TEST(RunFrameJobs, CopiesResultsWhereTheFileSystemHasNoHardLinks) {
  // FAT and exFAT answer every link with EPERM.
  const FileOps no_links{rename_unsupported, link_not_permitted};
  TempDir dir;
  write_file(dir / "taken.png", "mine");
  // With both renaming and linking refused, a result can still be put in place by copying, and its
  // content must arrive whole.
  auto placed = run_frame_jobs({fake_job("ok1", "one.png"), fake_job("ok2", "two.png")}, 2, 0,
                               CancelFlag(), {}, dir.path(), kFrameTool, no_links);
  ASSERT_TRUE(placed.ok()) << placed.error();
  EXPECT_EQ(read_file(dir / "one.png"), "ok1");
  EXPECT_EQ(read_file(dir / "two.png"), "ok2");

  // The copy has to keep the rule that linking gives for free: a name already in use is refused,
  // with the same message as on other file systems.
  auto refused = run_frame_jobs({fake_job("ok", "taken.png")}, 1, 0, CancelFlag(), {}, dir.path(),
                                kFrameTool, no_links);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "프레임 처리 실패 1/1: File exists (os error 17): " + (dir / "taken.png").string());
  EXPECT_EQ(read_file(dir / "taken.png"), "mine");
  // The refused job adds nothing, so the folder holds the two earlier results and the file that
  // was there before.
  EXPECT_THAT(entries(dir.path()), ElementsAre("one.png", "taken.png", "two.png"));
}

// Replacements for the question whether a path's file system is full, so that neither answer
// depends on the machine's disk.
bool always_full(const char*) { return true; }
bool never_full(const char*) { return false; }

TEST(RunFrameJobs, FailureOnAFullFileSystemEndsTheJobWithoutRetries) {
  const std::string full = "No space left on device (os error 28)";
  struct Case {
    bool (*out_of_space)(const char*);
    const char* mode;
    std::size_t attempts;
    std::string error;
  };
  // On a full file system the first failure is final, although 3 retries are allowed, and the
  // message is the system's text instead of the tool's. With space left the same failure uses up
  // all 4 attempts. A job that succeeds is not affected, because the answer matters only after a
  // failure.
  for (const Case& c : {Case{always_full, "fail-1", 1, full},
                        Case{never_full, "fail-1", 4, fake_failure("fail-1", "a.png")},
                        Case{always_full, "ok", 1, ""}}) {
    SCOPED_TRACE(c.mode);
    // Renaming and linking stay the system's own; just the last operation is exchanged.
    const FileOps ops{system_file_ops().rename_noreplace, system_file_ops().link, c.out_of_space};
    TempDir dir;
    EventLog events;
    auto ran = run_frame_jobs({fake_job(c.mode, "a.png")}, 1, 3, CancelFlag(), events.sender(),
                              dir.path(), kFrameTool, ops);
    events.drain();
    // Attempts are counted by the start of the line, since the number at its end grows with each
    // one.
    EXPECT_EQ(
        std::count_if(events.logs.begin(), events.logs.end(),
                      [](const std::string& l) { return l.starts_with("[프레임 1/1] 시도"); }),
        static_cast<std::ptrdiff_t>(c.attempts));
    if (c.error.empty()) {
      EXPECT_TRUE(ran.ok()) << ran.error();
    } else {
      ASSERT_FALSE(ran.ok());
      // A taken name is named by its path.
      EXPECT_EQ(ran.error(),
                "프레임 처리 실패 1/1: " + c.error +
                    (std::string_view(c.mode) == "ok" ? (dir / "taken.png").string() : ""));
    }
    EXPECT_THAT(hidden_leftovers(dir.path()), IsEmpty());
  }
}

TEST(RunFrameJobs, CancelEndsRunningToolsAndTakesNoFurtherJob) {
  TempDir dir;
  TempDir marks;
  // The fake tool leaves a mark beside this path when it starts. The marks have a folder of their
  // own, so that they can be counted and the output folder can be checked for being empty.
  ScopedEnv mark("VLMR_FAKE_MARK", (marks / "started").string());
  const std::vector<FrameJob> jobs(4, fake_job("sleep", "x.png"));
  // Distinct names: the duplicate check belongs to the caller.
  std::vector<FrameJob> named = jobs;
  // The names become 0.png to 3.png, so no job can fail merely because another has taken its name.
  for (std::size_t i = 0; i < named.size(); ++i) named[i].output_name = std::to_string(i) + ".png";

  CancelFlag cancel;
  // Two workers can have two tools running at once, so two marks mean that both are busy. If they
  // never appear, the wait runs out and the flag is set all the same, which lets the run below
  // end.
  std::thread stopper([&] {
    eventually([&] { return entries(marks.path()).size() == 2; });
    cancel.set();
  });
  auto ran = run_frame_jobs(named, 2, 3, cancel, {}, dir.path(), kFrameTool);
  // Joining comes before the first ASSERT: leaving the function with a thread that is still
  // joinable would terminate the whole program.
  stopper.join();
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error(), "취소됨");
  EXPECT_EQ(entries(marks.path()).size(), 2u);  // neither a retry nor a further job ran
  EXPECT_THAT(entries(dir.path()), IsEmpty());

  // Cancelled before the start: nothing runs at all.
  TempDir untouched;
  // The flag is still set from the first run. The number of marks stays at 2, which proves that no
  // tool was started.
  auto never = run_frame_jobs(named, 2, 0, cancel, {}, untouched.path(), kFrameTool);
  ASSERT_FALSE(never.ok());
  EXPECT_EQ(never.error(), "취소됨");
  EXPECT_EQ(entries(marks.path()).size(), 2u);
}

TEST(RunFrameJobs, RefusesBadQueueSettings) {
  TempDir dir;
  const std::vector<FrameJob> one = {fake_job("ok", "a.png")};
  struct Case {
    std::vector<FrameJob> jobs;
    std::uint32_t workers;
    std::uint32_t retries;
  };
  // Refused are 0 and 17 workers, 4 retries, and an empty job list. 3 retries are used elsewhere
  // in these tests and are the most that is accepted.
  for (const Case& c : std::vector<Case>{{one, 0, 0}, {one, 17, 0}, {one, 1, 4}, {{}, 4, 0}}) {
    auto ran =
        run_frame_jobs(c.jobs, c.workers, c.retries, CancelFlag(), {}, dir.path(), kFrameTool);
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error(), "작업 큐 설정 오류");
  }
  EXPECT_THAT(entries(dir.path()), IsEmpty());
}

// ---- aces-to-png ------------------------------------------------------------

class ColorConversion : public ::testing::Test {
 protected:
  // The order of the members matters: `isolated` takes the path of `state`, so the folder must be
  // created first. Destruction runs the other way round, and the folder goes last.
  TempDir state;
  IsolatedMediaTools isolated{state.path()};
  // For the direct oiiotool runs the tests compare against.
  ScopedEnv ocio{"OCIO", std::string(kConfig)};
};

using AcesToPng = ColorConversion;

TEST_F(AcesToPng, WritesOneFilePerInputIntoANewFolder) {
  TempDir dir;
  make_rgba_exr(dir / "in" / "shot.1001.exr");
  // A clearly different colour from the first image, so that the two results can be told apart at
  // the end.
  make_rgba_exr(dir / "in" / "plate.v2.exr", "0.5,0.05,0.9,1");
  // The reference result: the same conversion done by calling oiiotool directly, outside the
  // engine.
  run_oiiotool({(dir / "in" / "shot.1001.exr").string(), "--colorconvert", "ACES - ACEScg",
                "Output - Rec.709", "-d", "uint8", "-o", (dir / "direct.png").string()});
  struct Case {
    ImageFormat format;
    std::string extension;
    std::string data_type;
    std::vector<std::string> stems;
  };
  // The stems are given in sorted order because the folder listing they are compared with is
  // sorted. Only the first round converts both images.
  for (const Case& c :
       std::vector<Case>{{ImageFormat::Png, "png", "uint8", {"plate.v2", "shot.1001"}},
                         {ImageFormat::Jpeg, "jpg", "uint8", {"shot.1001"}},
                         {ImageFormat::Exr, "exr", "float", {"shot.1001"}}}) {
    SCOPED_TRACE(c.extension);
    const fs::path out = dir / ("out-" + c.extension);
    EventLog events;
    std::vector<fs::path> inputs;
    std::vector<std::string> names;
    for (const std::string& stem : c.stems) {
      // Only the last extension is replaced: "shot.1001.exr" becomes "shot.1001.png", keeping the
      // frame number.
      inputs.push_back(dir / "in" / (stem + ".exr"));
      names.push_back(stem + "." + c.extension);
    }
    auto converted = convert_aces_to_png(inputs, out, c.format, kAcesToDisplay, 2, 0, CancelFlag(),
                                         events.sender());
    ASSERT_TRUE(converted.ok()) << converted.error();
    events.drain();
    EXPECT_EQ(*converted, out);
    EXPECT_THAT(entries(out), ElementsAreArray(names));
    EXPECT_THAT(hidden_leftovers(dir.path()), IsEmpty());
    // The data type depends on the format: 8 bits for PNG and JPEG, float for EXR, although the
    // inputs are half float.
    EXPECT_THAT(run_oiiotool({"--info", (out / ("shot.1001." + c.extension)).string()}),
                HasSubstr(c.data_type));
    expect_rising_to_the_cap(events.progress);
  }
  // The colour really went through the configuration.
  EXPECT_EQ(average(dir / "out-png" / "shot.1001.png"), average(dir / "direct.png"));
  // Guards the comparison above, which would also hold if every image came out with the same
  // average.
  EXPECT_NE(average(dir / "out-png" / "shot.1001.png"), average(dir / "out-png" / "plate.v2.png"));
}

// Names that read as options or as oiiotool's frame wildcards ("#", "@",
// "%d") still name exactly one file each.
TEST_F(AcesToPng, ReadsEveryInputNameAsOneFile) {
  TempDir dir;
  make_rgba_exr(dir / "-o.exr");
  make_rgba_exr(dir / "shot#@%d.exr");
  make_rgba_exr(dir / "shot0001@1.exr");  // what "shot#@%d" would expand to
  // The names have to be relative to begin with "-". This object is declared after the temporary
  // folder and so is destroyed before it, which means the process has left the folder by the time
  // it is removed.
  const ScopedCurrentFolder here(dir.path());
  auto converted = convert_aces_to_png({"-o.exr", "shot#@%d.exr"}, "-out", ImageFormat::Png,
                                       kAcesToDisplay, 2, 0, CancelFlag(), {});
  ASSERT_TRUE(converted.ok()) << converted.error();
  EXPECT_THAT(entries(dir / "-out"), ElementsAre("-o.png", "shot#@%d.png"));
}

// "{1+1}" would be an expression to oiiotool: the input beside "x2.exr"
// converts its own pixels, and a parent folder with braces works as well.
TEST_F(ColorConversion, BracesInNamesAreReadLiterally) {
  TempDir dir;
  const fs::path in = dir / "job{v2}" / "in";
  make_rgba_exr(in / "x{1+1}.exr", "0.9,0.1,0.1,1");
  make_layered_exr(in / "x2.exr");
  // Two references are made from the right input: one converted, for the colour road, and one
  // merely reduced to 8 bits, for the extraction that gets no colour settings.
  run_oiiotool({(in / "x{1+1}.exr").string(), "--colorconvert", "ACES - ACEScg", "Output - Rec.709",
                "-d", "uint8", "-o", (dir / "direct.png").string()});
  run_oiiotool({(in / "x{1+1}.exr").string(), "-d", "uint8", "-o", (dir / "plain.png").string()});

  const fs::path png_out = dir / "job{v2}" / "png";
  auto converted = convert_aces_to_png({in / "x{1+1}.exr"}, png_out, ImageFormat::Png,
                                       kAcesToDisplay, 1, 0, CancelFlag(), {});
  ASSERT_TRUE(converted.ok()) << converted.error();
  EXPECT_THAT(entries(png_out), ElementsAre("x{1+1}.png"));
  EXPECT_EQ(average(png_out / "x{1+1}.png"), average(dir / "direct.png"));

  const fs::path layers_out = dir / "job{v2}" / "layers";
  // The first empty option asks for all layers and the second for no colour conversion.
  auto extracted = extract_exr_layers({in / "x{1+1}.exr"}, layers_out, std::nullopt,
                                      ImageFormat::Png, std::nullopt, 1, 0, CancelFlag(), {});
  ASSERT_TRUE(extracted.ok()) << extracted.error();
  // A result is named after the input's stem and the layer. Channels without a layer prefix belong
  // to a layer listed as "C".
  EXPECT_THAT(entries(layers_out), ElementsAre("x{1+1}_C.png"));
  EXPECT_EQ(average(layers_out / "x{1+1}_C.png"), average(dir / "plain.png"));
  EXPECT_THAT(hidden_leftovers(dir / "job{v2}"), IsEmpty());
}

TEST_F(AcesToPng, RefusesBeforeWritingAnything) {
  TempDir dir;
  make_rgba_exr(dir / "a" / "x.exr");
  make_rgba_exr(dir / "b" / "x.exr");
  // The content is the working configuration, so the extension is the one thing that can cause the
  // refusal.
  write_file(dir / "config.txt", read_file(kConfig));
  fs::create_directories(dir / "taken");
  const std::vector<fs::path> one = {dir / "a" / "x.exr"};
  // Builds settings with the right configuration and the given colour spaces, so that a name can
  // be wrong in letter case or in a trailing blank.
  auto with_spaces = [](std::string in, std::string out) {
    return ColorSettings{kConfig, std::move(in), std::move(out)};
  };
  struct Case {
    const char* what;
    std::vector<fs::path> inputs;
    ColorSettings color;
    std::uint32_t workers;
    std::uint32_t retries;
    fs::path output;
    std::string error;
  };
  const fs::path out = dir / "out";
  // Each row departs from a working call in one respect. In the duplicate row, a/x.exr and b/x.exr
  // are different files, but both would become x.png in the single output folder.
  const std::vector<Case> cases = {
      {"no inputs", {}, kAcesToDisplay, 1, 0, out, "입력 이미지가 없습니다."},
      {"no workers", one, kAcesToDisplay, 0, 0, out, "작업 큐 설정 오류"},
      {"too many workers", one, kAcesToDisplay, 17, 0, out, "작업 큐 설정 오류"},
      {"too many retries", one, kAcesToDisplay, 1, 4, out, "작업 큐 설정 오류"},
      {"letter case", one, with_spaces("aces - acescg", "Output - Rec.709"), 1, 0, out,
       "OCIO 설정에 선택한 색공간이 없습니다."},
      {"trailing space", one, with_spaces("ACES - ACEScg", "Output - Rec.709 "), 1, 0, out,
       "OCIO 설정에 선택한 색공간이 없습니다."},
      {"config extension", one, ColorSettings{dir / "config.txt", "ACES - ACEScg", "Output - sRGB"},
       1, 0, out, "Invalid or oversized OCIO config"},
      {"same name twice",
       {dir / "a" / "x.exr", dir / "b" / "x.exr"},
       kAcesToDisplay,
       1,
       0,
       out,
       "중복된 출력 파일 이름입니다."},
      {"no final name", {dir / "a" / ".."}, kAcesToDisplay, 1, 0, out, "파일 이름 오류"},
      {"output exists", one, kAcesToDisplay, 1, 0, dir / "taken", kFolderExists},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto converted = convert_aces_to_png(c.inputs, c.output, ImageFormat::Png, c.color, c.workers,
                                         c.retries, CancelFlag(), {});
    ASSERT_FALSE(converted.ok());
    EXPECT_EQ(converted.error(), c.error);
    EXPECT_FALSE(fs::exists(out));
    // The existing folder is refused even though it is empty, and nothing may be written into it.
    EXPECT_THAT(entries(dir / "taken"), IsEmpty());
    EXPECT_THAT(hidden_leftovers(dir.path()), IsEmpty());
  }
}

// A render's layers follow its picture in the file: only R, G, B (and A
// where there is one) are converted, never a layer's channel as alpha.
TEST_F(AcesToPng, ConvertsThePictureChannelsOfALayeredFile) {
  TempDir dir;
  // Six additional channels in two layers. Their colours differ from the picture's, so a channel
  // taken from the wrong layer would change the average.
  const std::string layers =
      " --pattern constant:color=0.9,0.8,0.7 64x48 3 --chnames diffuse.R,diffuse.G,diffuse.B"
      " --chappend --pattern constant:color=0.05,0.1,0.2 64x48 3"
      " --chnames specular.R,specular.G,specular.B --chappend -d half";
  const std::string rgb = "--pattern constant:color=0.5,0.25,0.1 64x48 3";
  const std::string rgba = "--pattern constant:color=0.5,0.25,0.1,0.5 64x48 4";
  fs::create_directories(dir / "in");
  // Two files with layers and two without, holding the same picture colours. They go through the
  // same conversion, so each plain file gives the expected result for its layered partner.
  run_oiiotool(writing(rgb + layers, dir / "in" / "layered.exr"));
  run_oiiotool(writing(rgba + layers, dir / "in" / "layered_alpha.exr"));
  run_oiiotool(writing(rgb + " -d half", dir / "in" / "rgb.exr"));
  run_oiiotool(writing(rgba + " -d half", dir / "in" / "rgba.exr"));

  auto converted =
      convert_aces_to_png({dir / "in" / "layered.exr", dir / "in" / "layered_alpha.exr",
                           dir / "in" / "rgb.exr", dir / "in" / "rgba.exr"},
                          dir / "out", ImageFormat::Png, kAcesToDisplay, 2, 0, CancelFlag(), {});
  ASSERT_TRUE(converted.ok()) << converted.error();
  // Three channels, not four: the fourth channel of the file belongs to a layer, and taking it as
  // alpha would make the picture transparent.
  EXPECT_EQ(channel_list(dir / "out" / "layered.png"), "channel list: R, G, B");
  EXPECT_EQ(average(dir / "out" / "layered.png"), average(dir / "out" / "rgb.png"));
  EXPECT_EQ(channel_list(dir / "out" / "layered_alpha.png"), "channel list: R, G, B, A");
  EXPECT_EQ(average(dir / "out" / "layered_alpha.png"), average(dir / "out" / "rgba.png"));

  // Two layers named as the picture: neither is taken, both are named.
  run_oiiotool(
      writing("--pattern constant:color=0.2,0.3,0.4 64x48 3"
              " --chnames beauty.R,beauty.G,beauty.B"
              " --pattern constant:color=0.4,0.3,0.2 64x48 3"
              " --chnames ViewLayer.Combined.R,ViewLayer.Combined.G,ViewLayer.Combined.B"
              " --chappend -d half",
              dir / "two_pictures.exr"));
  // The first input is fine and the second is not. No output folder may appear, so the channels of
  // all inputs have to be looked at before the first conversion starts.
  auto refused =
      convert_aces_to_png({dir / "in" / "layered.exr", dir / "two_pictures.exr"}, dir / "refused",
                          ImageFormat::Png, kAcesToDisplay, 1, 0, CancelFlag(), {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "EXR에 그림 레이어가 여러 개 있어 고를 수 없습니다 (ViewLayer.Combined, beauty): " +
                (dir / "two_pictures.exr").native());
  EXPECT_FALSE(fs::exists(dir / "refused"));
}

// The straight RGBA bytes of every pixel of an image, as its file stores them.
std::string rgba_pixels(const fs::path& image) {
  // Raw video on standard output has no header: four bytes per pixel, row after row. Byte i
  // therefore belongs to pixel i / 4 and channel i % 4.
  return run_tool(kTools.ffmpeg, {"-hide_banner", "-nostdin", "-v", "error", "-i", image.string(),
                                  "-f", "rawvideo", "-pix_fmt", "rgba", "-"});
}

// Every pixel of `actual` within `tolerance` of `expected`, channel by
// channel; the first one that is not is named.
void expect_pixels_near(const fs::path& actual, const fs::path& expected, int tolerance = 1) {
  const std::string got = rgba_pixels(actual);
  const std::string want = rgba_pixels(expected);
  // Equal sizes are required first, because the loop indexes both texts with the same position.
  ASSERT_EQ(got.size(), want.size());
  ASSERT_FALSE(got.empty());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // `char` may be signed. Without the cast a byte of 255 could read as -1 and seem to be just 1
    // away from 0.
    const int a = static_cast<unsigned char>(got[i]), b = static_cast<unsigned char>(want[i]);
    ASSERT_LE(std::abs(a - b), tolerance) << actual.filename() << " pixel " << i / 4 << " channel "
                                          << i % 4 << ": " << a << " for " << b;
  }
}

// "r,g,b,a" times `alpha` with `alpha` as the fourth value: the colour
// "r,g,b" stored the way an EXR stores it.
std::string premultiplied(double r, double g, double b, double alpha) {
  // For example 0.5, 0.25, 0.1 at alpha 0.5 gives "0.25,0.125,0.05,0.5". The text has no blanks,
  // so it survives the splitting in `writing`.
  return fmt::format("{},{},{},{}", r * alpha, g * alpha, b * alpha, alpha);
}

// An EXR's colours are stored multiplied by its alpha: each converted pixel
// has the colour of the same pixel converted opaque, and the file's alpha.
TEST_F(AcesToPng, KeepsTheColourOfEveryPixelWhereAlphaIsBelowOne) {
  TempDir dir;
  fs::create_directories(dir / "in");
  std::vector<fs::path> inputs;
  // Makes an image and also appends it to the inputs, so the calls below settle both what exists
  // and what is converted.
  const auto gradient = [&](const std::string& name, double alpha) {
    // Two colours top and bottom, every pixel its own colour between them.
    run_oiiotool(writing(
        fmt::format("--pattern fill:top={}:bottom={} 8x6 4 -d half",
                    premultiplied(0.8, 0.3, 0.15, alpha), premultiplied(0.1, 0.6, 0.9, alpha)),
        dir / "in" / (name + ".exr")));
    inputs.push_back(dir / "in" / (name + ".exr"));
  };
  // The same two colours at three alphas. The opaque image has nothing to divide out and serves as
  // the reference for the other two.
  gradient("opaque", 1);
  gradient("half", 0.5);
  gradient("faint", 0.06);
  auto converted = convert_aces_to_png(inputs, dir / "out", ImageFormat::Png, kAcesToDisplay, 2, 0,
                                       CancelFlag(), {});
  ASSERT_TRUE(converted.ok()) << converted.error();
  // The expected alphas are the stored ones in 8 bits: 0.5 × 255 = 127.5 rounds to 128, and 0.06 ×
  // 255 = 15.3 rounds to 15.
  for (const auto& [name, alpha] : {std::pair{"half", 128}, std::pair{"faint", 15}}) {
    SCOPED_TRACE(name);
    const std::string pixels = rgba_pixels(dir / "out" / (std::string(name) + ".png"));
    const std::string opaque = rgba_pixels(dir / "out" / "opaque.png");
    ASSERT_EQ(pixels.size(), opaque.size());
    // 8 × 6 pixels of 4 bytes make 192, so the loop below covers whole pixels.
    ASSERT_EQ(pixels.size(), 8u * 6u * 4u);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      for (std::size_t c = 0; c < 3; ++c)
        ASSERT_LE(std::abs(static_cast<unsigned char>(pixels[i + c]) -
                           static_cast<unsigned char>(opaque[i + c])),
                  1)
            << "pixel " << i / 4 << " channel " << c;
      // Alpha must match exactly, while colours may be off by one, since dividing by a small alpha
      // and rounding can move a value by a step.
      ASSERT_EQ(static_cast<unsigned char>(pixels[i + 3]), alpha) << "pixel " << i / 4;
    }
  }
  // The colours really differ from pixel to pixel.
  const std::string opaque = rgba_pixels(dir / "out" / "opaque.png");
  // On an image of one colour the comparison above could not notice pixels in the wrong place, so
  // the first and last pixel must differ.
  EXPECT_NE(opaque.substr(0, 4), opaque.substr(opaque.size() - 4));
}

// Which channels make the picture, for each kind of EXR a render, a scan
// or a matte gives; each result is compared pixel by pixel with the file
// that holds the same picture plainly (or with oiiotool's own reading of a
// file that has none), converted the same way.
TEST_F(AcesToPng, ChoosesThePictureChannelsOfEveryKindOfFile) {
  TempDir dir;
  fs::create_directories(dir / "in");
  const std::string rgb = "0.5,0.25,0.1";
  const std::string rgba = premultiplied(0.5, 0.25, 0.1, 0.5);
  const std::string grey = "0.15,0.5";  // luminance 0.3 at half cover
  // Writes the file and returns its path, so that it can be used directly while the list of inputs
  // is being built.
  const auto make = [&](const std::string& name, const std::string& command) {
    run_oiiotool(writing(command + " -d half", dir / "in" / (name + ".exr")));
    return dir / "in" / (name + ".exr");
  };
  // The names are joined by commas without blanks, because the command is later split at blanks.
  const auto picture = [](const std::string& color, int channels, const std::string& names) {
    return fmt::format("--pattern constant:color={} 8x6 {} --chnames {}", color, channels, names);
  };
  // Depth and the second layer have values far from the picture's, which makes a wrongly chosen
  // channel visible in the pixels.
  const std::string depth = " --pattern constant:color=7.5 8x6 1 --chnames depth.Z --chappend";
  const std::string specular =
      " --pattern constant:color=0.05,0.9,0.2 8x6 3 --chnames spec.R,spec.G,spec.B --chappend";
  struct Case {
    std::string name;
    std::string command;
    std::string plain;  // the file with the same picture, or "" for oiiotool's own reading
    std::string channels;
  };
  // The rows vary how a picture may be named: with a layer prefix, in lower case, with just the
  // alpha in lower case, among render passes, or as luminance. `plain` names a file with the same
  // picture under the usual channel names, and `channels` is what the PNG must hold.
  const std::vector<Case> cases = {
      {"beauty", picture(rgb, 3, "beauty.R,beauty.G,beauty.B"), "plain_rgb", "R, G, B"},
      {"beauty_alpha", picture(rgba, 4, "beauty.R,beauty.G,beauty.B,beauty.A"), "plain_rgba",
       "R, G, B, A"},
      {"beauty_depth", picture(rgba, 4, "beauty.R,beauty.G,beauty.B,beauty.A") + depth,
       "plain_rgba", "R, G, B, A"},
      {"combined",
       picture(rgba, 4,
               "ViewLayer.Combined.R,ViewLayer.Combined.G,ViewLayer.Combined.B,"
               "ViewLayer.Combined.A") +
           " --pattern constant:color=7.5 8x6 1 --chnames ViewLayer.Depth.Z --chappend"
           " --pattern constant:color=0,0,1 8x6 3 --chnames "
           "ViewLayer.Normal.X,ViewLayer.Normal.Y,ViewLayer.Normal.Z --chappend",
       "plain_rgba", "R, G, B, A"},
      {"lower", picture(rgb, 3, "r,g,b"), "plain_rgb", "R, G, B"},
      {"lower_depth", picture(rgba, 4, "r,g,b,a") + depth, "plain_rgba", "R, G, B, A"},
      {"small_alpha", picture(rgba, 4, "R,G,B,a"), "plain_rgba", "R, G, B, A"},
      {"small_alpha_depth", picture(rgba, 4, "R,G,B,a") + depth, "plain_rgba", "R, G, B, A"},
      {"rgb_and_layers", picture(rgb, 3, "R,G,B") + specular + depth, "plain_rgb", "R, G, B"},
      // A render with passes: the combined picture, the passes beside it.
      {"render_passes",
       picture(rgba, 4,
               "ViewLayer.Combined.R,ViewLayer.Combined.G,ViewLayer.Combined.B,"
               "ViewLayer.Combined.A") +
           " --pattern constant:color=0.9,0.1,0.3 8x6 3 --chnames "
           "ViewLayer.DiffCol.R,ViewLayer.DiffCol.G,ViewLayer.DiffCol.B --chappend"
           " --pattern constant:color=0.2,0.7,0.6 8x6 3 --chnames "
           "ViewLayer.GlossCol.R,ViewLayer.GlossCol.G,ViewLayer.GlossCol.B --chappend"
           " --pattern constant:color=7.5 8x6 1 --chnames ViewLayer.Depth.Z --chappend",
       "plain_rgba", "R, G, B, A"},
      {"beauty_spec",
       picture(rgba, 4, "beauty.R,beauty.G,beauty.B,beauty.A") +
           " --pattern constant:color=0.05,0.9,0.2,1 8x6 4 --chnames spec.R,spec.G,spec.B,spec.A "
           "--chappend",
       "plain_rgba", "R, G, B, A"},
      {"luminance", picture("0.3", 1, "Y"), "", "Y"},
      // Luminance with alpha is grey, its alpha kept apart from the colour.
      {"luminance_alpha", picture(grey, 2, "Y,A"), "plain_grey", "R, G, B, A"},
      {"matte_luminance_alpha", picture(grey, 2, "matte.Y,matte.A") + depth, "plain_grey",
       "R, G, B, A"},
      {"one_channel", picture("0.3", 1, "Z"), "", "Y"},
  };
  // The reference files head the same list of inputs, so they pass through the engine together
  // with the cases that are compared with them.
  std::vector<fs::path> inputs = {make("plain_rgb", picture(rgb, 3, "R,G,B")),
                                  make("plain_rgba", picture(rgba, 4, "R,G,B,A")),
                                  make("plain_grey", picture("0.15,0.15,0.15,0.5", 4, "R,G,B,A"))};
  for (const Case& c : cases) inputs.push_back(make(c.name, c.command));
  auto converted = convert_aces_to_png(inputs, dir / "out", ImageFormat::Png, kAcesToDisplay, 4, 0,
                                       CancelFlag(), {});
  ASSERT_TRUE(converted.ok()) << converted.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path result = dir / "out" / (c.name + ".png");
    EXPECT_EQ(channel_list(result), "channel list: " + c.channels);
    fs::path expected = dir / "out" / (c.plain + ".png");
    // Without a partner file the expected picture comes from oiiotool itself. It is written beside
    // the output folder, not into it, so the engine's result is not replaced.
    if (c.plain.empty()) {
      expected = dir / (c.name + ".png");
      run_oiiotool({(dir / "in" / (c.name + ".exr")).string(), "--colorconvert:unpremult=1",
                    kAcesToDisplay.input_space, kAcesToDisplay.output_space, "-d", "uint8", "-o",
                    expected.string()});
    }
    // With the default tolerance a channel may differ by 1 out of 255, which absorbs rounding on
    // the two different ways to the same picture.
    expect_pixels_near(result, expected);
  }
  // The half-transparent pictures stay half transparent.
  for (const char* name : {"small_alpha", "render_passes", "luminance_alpha"})
    EXPECT_EQ(
        static_cast<unsigned char>(rgba_pixels(dir / "out" / (std::string(name) + ".png"))[3]), 128)
        << name;
}

// A luminance-chroma file whose chroma is sampled every second pixel
// cannot be read by oiiotool, and is refused for that before any work.
TEST_F(AcesToPng, RefusesASubsampledLuminanceChromaFile) {
  TempDir dir;
  run_oiiotool(writing("--pattern constant:color=0.3,0.1,0.1 8x6 3 --chnames Y,RY,BY -d half",
                       dir / "yc.exr"));
  // oiiotool writes every channel at full resolution: the header is made
  // to say what an RGBA-file writer's luminance-chroma mode says.
  std::string bytes = read_file(dir / "yc.exr");
  for (const std::string name : {"RY", "BY"}) {
    // The name is searched together with its closing zero byte. The fields start after that zero,
    // so for "RY" the bytes at +3+8 and +3+12 are the low bytes of the two samplings, and writing
    // 2 there turns "every pixel" into "every second pixel".
    const auto at = bytes.find(name + std::string(1, '\0'));
    ASSERT_NE(at, std::string::npos);
    // After the name: type (4 bytes), linearity and reserved (4), then the
    // sampling across and down (4 each, little-endian).
    for (std::size_t field : {8u, 12u}) bytes[at + name.size() + 1 + field] = 2;
  }
  write_file(dir / "yc.exr", bytes);
  auto refused = convert_aces_to_png({dir / "yc.exr"}, dir / "out", ImageFormat::Png,
                                     kAcesToDisplay, 1, 0, CancelFlag(), {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "EXR의 서브샘플링된 채널은 변환할 수 없습니다 (BY, RY): " + (dir / "yc.exr").native());
  // No output folder exists after the refusal, so it came before any frame was converted.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// A whole deep scan-line OpenEXR file of 2 × 2 pixels, one sample each, of
// the channels A, B, G, R (uncompressed floats), as a deep writer lays it
// out; with `multi_part`, as the one part of a multi-part file.
std::string deep_exr(bool multi_part) {
  // The four bytes by which an OpenEXR file is recognised. The numbers after them are
  // little-endian, which is why the helpers below send the low byte first, whatever the machine's
  // own order.
  std::string out("\x76\x2f\x31\x01", 4);
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  const auto u64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  // The version number 2 shares its word with the flags: 0x800 marks a file with deep data, and
  // 0x1000 one with several parts.
  u32(2 | 0x800 | (multi_part ? 0x1000 : 0));
  // A header attribute is its name and its type, each closed by a zero byte, then the size of the
  // value and the value itself. Taking the size from the string keeps the two in step.
  const auto attribute = [&](std::string_view name, std::string_view type, std::string value) {
    out.append(name).push_back('\0');
    out.append(type).push_back('\0');
    u32(static_cast<std::uint32_t>(value.size()));
    out += value;
  };
  std::string channels;
  for (const char* name : {"A", "B", "G", "R"}) {
    channels.append(name).push_back('\0');
    // The length is passed because the text holds zero bytes, at which a plain C string would end.
    // The 16 bytes are the pixel type, linearity with reserved bytes, and the two samplings, 4
    // bytes each.
    channels.append("\x02\0\0\0\0\0\0\0\x01\0\0\0\x01\0\0\0", 16);  // float, 1 × 1
  }
  // A zero byte where the next channel name would start ends the channel list.
  channels.push_back('\0');
  // The corners are inclusive: (0, 0) to (1, 1) covers 2 × 2 pixels.
  const std::string window("\0\0\0\0\0\0\0\0\x01\0\0\0\x01\0\0\0", 16);
  attribute("channels", "chlist", channels);
  // One chunk per scan line, so two. It has to agree with the offset table and the loop at the
  // end.
  attribute("chunkCount", "int", std::string("\x02\0\0\0", 4));
  attribute("compression", "compression", std::string(1, '\0'));
  attribute("dataWindow", "box2i", window);
  attribute("displayWindow", "box2i", window);
  attribute("lineOrder", "lineOrder", std::string(1, '\0'));
  attribute("maxSamplesPerPixel", "int", std::string("\x01\0\0\0", 4));
  // Parts are told apart by name, so a part of a multi-part file needs one.
  if (multi_part) attribute("name", "string", "deep");
  attribute("pixelAspectRatio", "float", std::string("\0\0\x80\x3f", 4));
  attribute("screenWindowCenter", "v2f", std::string(8, '\0'));
  attribute("screenWindowWidth", "float", std::string("\0\0\x80\x3f", 4));
  attribute("type", "string", "deepscanline");
  attribute("version", "int", std::string("\x01\0\0\0", 4));
  // An attribute name of length zero ends the header.
  out.push_back('\0');
  if (multi_part) out.push_back('\0');  // the empty header after the last part
  // Per line: [part,] y, the sizes of its count table and samples (packed
  // and unpacked), the running sample counts, then each channel's samples.
  const std::size_t line_bytes = (multi_part ? 4 : 0) + 4 + 24 + 8 + 4 * 2 * 4;
  // The offset table itself takes 2 × 8 = 16 bytes, so the first line starts that far ahead. This
  // is worked out before the table is written, because `out` grows with every call.
  const std::uint64_t first = out.size() + 16;
  u64(first);
  u64(first + line_bytes);
  for (std::uint32_t y = 0; y < 2; ++y) {
    if (multi_part) u32(0);
    u32(y);
    // The count table is 2 pixels × 4 bytes = 8. The samples are 4 channels × 2 pixels × 4 bytes =
    // 32, given twice because packed and unpacked sizes are equal without compression.
    u64(8);
    u64(32);
    u64(32);
    // Counts run on along the line: one sample up to the first pixel, two up to the second.
    // Writing 1 and 1 would leave the second pixel with none.
    u32(1);
    u32(2);
    // 4 channels with 2 samples each make 8 values. All are equal, so the order of the channels
    // does not matter.
    for (int sample = 0; sample < 8; ++sample) u32(0x3f000000);  // 0.5
  }
  return out;
}

// A deep file holds no flat picture: the colour and extraction roads
// refuse it in their own words, naming it, before any tool reads it.
TEST_F(AcesToPng, DeepFilesAreRefusedNamingThemOnBothRoads) {
  TempDir dir;
  make_rgba_exr(dir / "flat.exr");
  write_file(dir / "deep.exr", deep_exr(false));
  write_file(dir / "deep_part.exr", deep_exr(true));
  for (const char* name : {"deep.exr", "deep_part.exr"}) {
    SCOPED_TRACE(name);
    const std::string refusal = "딥(deep) EXR은 변환할 수 없습니다: " + (dir / name).native();
    // The flat file comes first and could be converted. The message must still name the deep one,
    // and nothing may have been written for the flat one.
    auto converted = convert_aces_to_png({dir / "flat.exr", dir / name}, dir / "out",
                                         ImageFormat::Png, kAcesToDisplay, 1, 0, CancelFlag(), {});
    ASSERT_FALSE(converted.ok());
    EXPECT_EQ(converted.error(), refusal);
    auto extracted = extract_exr_layers({dir / "flat.exr", dir / name}, dir / "out", std::nullopt,
                                        ImageFormat::Png, std::nullopt, 1, 0, CancelFlag(), {});
    ASSERT_FALSE(extracted.ok());
    EXPECT_EQ(extracted.error(), refusal);
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

TEST_F(AcesToPng, OneFailedFrameFailsTheWholeConversion) {
  TempDir dir;
  make_rgba_exr(dir / "good.exr");
  const std::string good = read_file(dir / "good.exr");
  // Its tables are whole, so that oiiotool is given it and fails on the
  // pixels it cannot decompress.
  std::string scrambled = good;
  // Overwriting the last 8 bytes keeps the file's length and header and damages just the end of
  // the compressed pixel data.
  std::fill(scrambled.end() - 8, scrambled.end(), '\xA5');
  write_file(dir / "scrambled.exr", scrambled);
  // Cut short: refused before any tool reads it, naming it.
  write_file(dir / "cut.exr", good.substr(0, good.size() - 40));
  // The two kinds of damage are found at different moments: one while a frame job runs, the other
  // while the inputs are still being looked at. The "1/2" counts one failure among two jobs; the
  // damaged file is the second input.
  const struct {
    const char* name;
    std::string error;
  } cases[] = {{"scrambled.exr", "프레임 처리 실패 1/2: /usr/bin/oiiotool 실패"},
               {"cut.exr", "이미지를 읽을 수 없습니다: " + (dir / "cut.exr").native()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto converted = convert_aces_to_png({dir / "good.exr", dir / c.name}, dir / "out",
                                         ImageFormat::Png, kAcesToDisplay, 2, 1, CancelFlag(), {});
    ASSERT_FALSE(converted.ok());
    // Only the beginning is compared, because oiiotool's own words follow in the first case.
    EXPECT_THAT(converted.error(), StartsWith(c.error));
    // The good frame may already have been converted, but a conversion that fails in part
    // publishes no folder.
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_THAT(hidden_leftovers(dir.path()), IsEmpty());
  }
}

// ---- mov-to-aces ------------------------------------------------------------

using MovToAces = ColorConversion;

TEST_F(MovToAces, WritesAnExrSequenceFromTheFirstFrame) {
  TempDir dir;
  make_clip(dir / "clip.mp4", 3);
  auto probe = probe_media(kTools, dir / "clip.mp4", CancelFlag());
  ASSERT_TRUE(probe.ok()) << probe.error();
  struct Case {
    std::uint32_t first_frame;
    std::vector<std::string> names;
  };
  // The number of the first frame is padded to six digits and counts up from there: 1001 gives
  // frame.001001.exr to frame.001003.exr for the three frames of the clip.
  for (const Case& c :
       std::vector<Case>{{1001, {"frame.001001.exr", "frame.001002.exr", "frame.001003.exr"}},
                         {1, {"frame.000001.exr", "frame.000002.exr", "frame.000003.exr"}}}) {
    SCOPED_TRACE(c.first_frame);
    // The work folders' paths hold oiiotool's wildcard characters.
    const fs::path out = dir / "take#1@" / ("out-" + std::to_string(c.first_frame));
    // Only the parent is created. The output folder itself must be new, or the conversion refuses
    // it.
    fs::create_directories(out.parent_path());
    EventLog events;
    auto converted = convert_mov_to_aces(kTools, *probe, out, c.first_frame, kDisplayToAces, 3, 0,
                                         CancelFlag(), events.sender());
    ASSERT_TRUE(converted.ok()) << converted.error();
    events.drain();
    EXPECT_THAT(entries(out), ElementsAreArray(c.names));
    EXPECT_THAT(hidden_leftovers(out.parent_path()), IsEmpty());
    // The frames are extracted as 16-bit integers, and the EXR files still have to hold floats,
    // with an alpha channel.
    EXPECT_THAT(run_oiiotool({"--info", (out / c.names.front()).string()}),
                HasSubstr("4 channel, float openexr"));
    // Extraction takes the first 0.4 of the way, the frame jobs the rest.
    expect_rising_to_the_cap(events.progress);
    // Exactly three events lie above 0.4, one for each converted frame, however many ffmpeg sent
    // while extracting.
    EXPECT_EQ(std::count_if(events.progress.begin(), events.progress.end(),
                            [](float p) { return p > 0.4f; }),
              3);
    EXPECT_THAT(events.logs, Contains("[프레임 3/3] 시도 1"));
    EXPECT_THAT(events.stages, ElementsAre("프레임 추출", "프레임 변환 · 0/3", "프레임 변환 · 1/3",
                                           "프레임 변환 · 2/3", "프레임 변환 · 3/3"));
  }
}

TEST_F(MovToAces, ExtractsFramesWithTheDocumentedCommandLine) {
  TempDir dir;
  const fs::path args_log = dir / "args.txt";
  ScopedEnv log("VLMR_FAKE_ARGS_LOG", args_log.string());
  // The source is filled in by hand instead of being probed. The clip does not exist, and the fake
  // tool just records its arguments.
  MediaProbe source;
  source.path = dir / "clip.mp4";
  source.duration = 2.0;
  // ffmpeg would read a "%" of the folder as part of its frame pattern.
  const fs::path parent = dir / "50% grey";
  fs::create_directories(parent);
  // The path for ffprobe leads nowhere, which shows that the conversion relies on the probe it is
  // given and does not run one itself.
  auto converted =
      convert_mov_to_aces({fs::path(VLMR_TEST_FAKES) / "logging-ffmpeg", "/none"}, source,
                          parent / "out", 1001, kDisplayToAces, 1, 0, CancelFlag(), {});
  ASSERT_FALSE(converted.ok());
  EXPECT_EQ(converted.error(), "입력 이미지가 없습니다.");  // the stand-in writes no frame
  EXPECT_THAT(entries(parent), IsEmpty());

  // The log holds one argument per line, so an argument with a blank, such as the path with "50%
  // grey", stays in one piece.
  std::vector<std::string> args;
  std::istringstream lines(read_file(args_log));
  for (std::string line; std::getline(lines, line);) args.push_back(line);
  // 20 fixed arguments and the output pattern. The last contains a generated folder name, so it is
  // left out of the exact comparison and checked by its beginning and end.
  ASSERT_EQ(args.size(), 21u);
  EXPECT_THAT(
      std::vector(args.begin(), args.end() - 1),
      ElementsAre("-hide_banner", "-nostdin", "-v", "warning", "-progress", "pipe:1",
                  "-protocol_whitelist", "file,pipe", "-format_whitelist",
                  std::string(kMediaDemuxers), "-i", source.path.string(), "-map", "0:v:0",
                  "-fps_mode", "passthrough", "-start_number", "1001", "-pix_fmt", "rgba64be"));
  // Doubling the percent sign makes ffmpeg read it as a plain one. The single "%06d" at the end is
  // then the only frame number in the pattern.
  EXPECT_THAT(args.back(), StartsWith((dir / "50%% grey" / ".vlmr-aces-").string()));
  EXPECT_THAT(args.back(), EndsWith("/frame.%06d.png"));
}

TEST_F(MovToAces, LeavesNoWorkFolderBehind) {
  TempDir dir;
  make_clip(dir / "clip.mp4", 2);
  auto probe = probe_media(kTools, dir / "clip.mp4", CancelFlag());
  ASSERT_TRUE(probe.ok()) << probe.error();
  // Everything but the path stays valid, so this gets past the preparations and fails when ffmpeg
  // opens the file.
  MediaProbe missing = *probe;
  missing.path = dir / "gone.mp4";
  fs::create_directories(dir / "taken");
  CancelFlag cancelled;
  cancelled.set();
  struct Case {
    const char* what;
    // A reference to one of the two probes above, which outlive the table.
    const MediaProbe& source;
    fs::path output;
    CancelFlag cancel;
    std::string error;  // the start of it
  };
  // The flag in the second row was set before the table was built, so that run is cancelled from
  // the start. In the last row the output is the root folder, next to which no work folder could
  // be made.
  const std::vector<Case> cases = {
      {"output exists, found after extraction", *probe, dir / "taken", CancelFlag(), kFolderExists},
      {"cancelled", *probe, dir / "out", cancelled, "취소됨"},
      {"ffmpeg fails", missing, dir / "out", CancelFlag(), "/usr/bin/ffmpeg 실패"},
      {"output without parent", *probe, "/", CancelFlag(), "출력 폴더가 없습니다."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto converted =
        convert_mov_to_aces(kTools, c.source, c.output, 1001, kDisplayToAces, 2, 0, c.cancel, {});
    ASSERT_FALSE(converted.ok());
    // ffmpeg's own message follows in one of the cases, so the start of the text is compared.
    EXPECT_THAT(converted.error(), StartsWith(c.error));
    EXPECT_THAT(hidden_leftovers(dir.path()), IsEmpty());
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_THAT(entries(dir / "taken"), IsEmpty());
  }
}

TEST_F(MovToAces, CancelDuringExtractionRemovesTheFrames) {
  TempDir dir;
  // The two variables tell the fake ffmpeg to sleep and where to leave its process id.
  ScopedEnv mode("VLMR_FAKE_MODE", "sleep");
  ScopedEnv pid_file("VLMR_FAKE_PID_FILE", (dir / "pid").string());
  MediaProbe source;
  source.path = dir / "clip.mp4";
  source.duration = 2.0;
  CancelFlag cancel;
  // The id file appears once the tool is running, so the flag is set in the middle of an
  // extraction and not ahead of it.
  std::thread stopper([&] {
    eventually([&] { return fs::exists(dir / "pid"); });
    cancel.set();
  });
  auto converted = convert_mov_to_aces({kMisbehave, kTools.ffprobe}, source, dir / "out", 1001,
                                       kDisplayToAces, 1, 0, cancel, {});
  // The thread uses local variables of this test and has to end before they do, so it is joined
  // before the first ASSERT can leave the function.
  stopper.join();
  ASSERT_FALSE(converted.ok());
  EXPECT_EQ(converted.error(), "취소됨");
  // Just the id file is left: the work folder is gone and the output folder was never made.
  EXPECT_THAT(entries(dir.path()), ElementsAre("pid"));
}

// ---- exr-extract ------------------------------------------------------------

using ExrExtract = ColorConversion;

TEST_F(ExrExtract, ListsLayersOfSinglePartAndMultiPartFiles) {
  TempDir dir;
  make_layered_exr(dir / "multi.exr");
  make_two_part_exr(dir / "two.exr");
  auto single = list_exr_subimages(dir / "multi.exr", CancelFlag(), {});
  ASSERT_TRUE(single.ok()) << single.error();
  // In a file with one part the layers come from the channel names: depth.Z belongs to "depth",
  // and channels without a prefix form "C". The last field stays empty here, while in a multi-part
  // file it is the number of the part.
  EXPECT_THAT(
      *single,
      ElementsAre(ExrLayer{"C", {"R", "G", "B", "A"}, {}}, ExrLayer{"depth", {"depth.Z"}, {}},
                  ExrLayer{"diffuse", {"diffuse.R", "diffuse.G", "diffuse.B"}, {}}));
  auto parts = list_exr_subimages(dir / "two.exr", CancelFlag(), {});
  ASSERT_TRUE(parts.ok()) << parts.error();
  EXPECT_THAT(*parts,
              ElementsAre(ExrLayer{"beauty", {"R", "G", "B"}, 0}, ExrLayer{"depth", {"Z"}, 1}));
}

TEST_F(ExrExtract, WritesEveryLayerAndConvertsOnlyColourLayers) {
  TempDir dir;
  make_layered_exr(dir / "in" / "multi.exr");
  make_two_part_exr(dir / "in" / "two.exr");
  // The expected picture of the diffuse layer, made by hand: pick its three channels, name them as
  // a picture, then convert.
  run_oiiotool({(dir / "in" / "multi.exr").string(), "--ch", "diffuse.R,diffuse.G,diffuse.B",
                "--chnames", "R,G,B", "--colorconvert", "ACES - ACEScg", "Output - Rec.709", "-o",
                (dir / "direct.exr").string()});
  // Resolved once for the whole conversion, not per input or layer.
  const fs::path probes = dir / "probes.log";
  // The script notes a line in the log when it is asked for its version, then hands over to the
  // real oiiotool with the arguments untouched. Counting these lines tells how often the tool was
  // looked up.
  const fs::path wrapper = write_script(
      dir / "bin" / "oiiotool", "[ \"$1\" = --version ] && echo probe >> '" + probes.string() +
                                    "'\nexec " + kOiiotool.string() + " \"$@\"");
  ScopedEnv override("VLMR_OIIOTOOL", wrapper.string());

  const fs::path out = dir / "out";
  auto extracted =
      extract_exr_layers({dir / "in" / "multi.exr", dir / "in" / "two.exr"}, out, std::nullopt,
                         ImageFormat::Exr, kAcesToDisplay, 4, 0, CancelFlag(), {});
  ASSERT_TRUE(extracted.ok()) << extracted.error();
  // One line for two inputs and five layers.
  EXPECT_EQ(read_file(probes), "probe\n");
  EXPECT_THAT(entries(out), ElementsAre("multi_C.exr", "multi_depth.exr", "multi_diffuse.exr",
                                        "two_beauty.exr", "two_depth.exr"));
  EXPECT_THAT(hidden_leftovers(dir.path()), IsEmpty());

  // The layer prefix is dropped from the channels, so that the result reads as an ordinary picture
  // instead of a file with a single named layer.
  EXPECT_EQ(channel_list(out / "multi_diffuse.exr"), "channel list: R, G, B");
  EXPECT_EQ(average(out / "multi_diffuse.exr"), average(dir / "direct.exr"));
  EXPECT_EQ(channel_list(out / "multi_depth.exr"), "channel list: Z");
  // Depth holds distances, not colours. Its 3.5 and the other file's 0.75 must come through
  // unchanged even though colour settings were given.
  EXPECT_EQ(average(out / "multi_depth.exr"), "Stats Avg: 3.500000 (float)");
  EXPECT_EQ(average(out / "two_depth.exr"), "Stats Avg: 0.750000 (float)");
  // The counterpart: the colours of this part went in as 0.2, 0.3, 0.4 and must have been changed
  // by the conversion.
  EXPECT_NE(average(out / "two_beauty.exr"), "Stats Avg: 0.200000 0.300000 0.400000 (float)");
}

TEST_F(ExrExtract, SelectsTheRequestedPlane) {
  TempDir dir;
  make_layered_exr(dir / "multi.exr");
  make_two_part_exr(dir / "two.exr");
  const std::vector<fs::path> inputs = {dir / "multi.exr", dir / "two.exr"};
  struct Case {
    std::string plane;
    std::vector<std::string> files;  // empty: refused
  };
  // "beauty" also selects the unprefixed channels of the first file, which has no layer of that
  // name. "DEPTH" shows that letter case is ignored here, unlike with colour spaces.
  for (const Case& c : std::vector<Case>{{"beauty", {"multi_C.png", "two_beauty.png"}},
                                         {"DEPTH", {"multi_depth.png", "two_depth.png"}},
                                         {"specular", {}}}) {
    SCOPED_TRACE(c.plane);
    const fs::path out = dir / ("out-" + c.plane);
    auto extracted = extract_exr_layers(inputs, out, c.plane, ImageFormat::Png, std::nullopt, 2, 0,
                                        CancelFlag(), {});
    if (c.files.empty()) {
      ASSERT_FALSE(extracted.ok());
      // The requested name is repeated in the message exactly as it was typed.
      EXPECT_EQ(extracted.error(), "요청한 EXR 레이어가 없습니다: " + c.plane);
      EXPECT_FALSE(fs::exists(out));
    } else {
      ASSERT_TRUE(extracted.ok()) << extracted.error();
      EXPECT_THAT(entries(out), ElementsAreArray(c.files));
      // Without colour settings the layers are still brought to the data type of the chosen
      // format.
      EXPECT_THAT(run_oiiotool({"--info", (out / c.files.front()).string()}),
                  HasSubstr("uint8 png"));
    }
    EXPECT_THAT(hidden_leftovers(dir.path()), IsEmpty());
  }
}

TEST_F(ExrExtract, RefusesBeforeWritingAnything) {
  TempDir dir;
  make_two_part_exr(dir / "a" / "two.exr");
  fs::create_directories(dir / "b");
  // The same file under the same name in another folder: both inputs would produce two_beauty and
  // two_depth, so they clash in the common output folder.
  fs::copy_file(dir / "a" / "two.exr", dir / "b" / "two.exr");
  struct Case {
    std::vector<fs::path> inputs;
    std::uint32_t workers;
    std::string error;
  };
  // The files exist and are valid, so the refusals come from the empty list, the number of workers
  // and the clash of names.
  for (const Case& c : std::vector<Case>{
           {{}, 1, "EXR 파일을 선택해주세요."},
           {{dir / "a" / "two.exr"}, 0, "작업 큐 설정 오류"},
           {{dir / "a" / "two.exr", dir / "b" / "two.exr"}, 1, "중복된 출력 파일 이름입니다."}}) {
    SCOPED_TRACE(c.error);
    auto extracted = extract_exr_layers(c.inputs, dir / "out", std::nullopt, ImageFormat::Png,
                                        kAcesToDisplay, c.workers, 0, CancelFlag(), {});
    ASSERT_FALSE(extracted.ok());
    EXPECT_EQ(extracted.error(), c.error);
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_THAT(hidden_leftovers(dir.path()), IsEmpty());
  }
}

}  // namespace
}  // namespace vlmr
