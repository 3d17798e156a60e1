/*
 * Checks how numbered image frames are grouped into sequences, and how sequences and video clips
 * are converted into each other. One chosen frame goes through detection, which reads its folder;
 * resolve_sequence_input also refuses gaps, and collect_convert_inputs does so for a list and
 * merges frames of the same sequence. The result feeds convert_sequence_to_mp4, while
 * convert_video_to_sequence goes the other way from a probe record. Early refusals are tested with
 * tool paths that cannot run, whole conversions with the real ffmpeg. Several tests compare folder
 * listings to show that nothing was left behind.
 */
#include "convert/pipeline_inputs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "foundation/json_io.h"
#include "foundation/progress.h"
#include "mediain/media_probe.h"
#include "test_support.h"
#include "toolrun/pinned_files.h"
#include "toolrun/process.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using vlmr::testing::TempDir;
using vlmr::testing::write_file;

const MediaTools kTools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};
// Tools that cannot run: a check that must fail before any tool starts.
const MediaTools kNoTools{"/nonexistent/ffmpeg", "/nonexistent/ffprobe"};

constexpr const char* kInvalidUtf8 = "path contains invalid UTF-8 characters";

// Sorted names of a folder's entries.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // directory_iterator gives no fixed order, while callers compare whole lists and read front()
  // and back() as the first and last frame.
  std::sort(names.begin(), names.end());
  return names;
}

// Names that begin with .vlmr- are work files of a conversion; after a successful one none may
// remain beside the output.
bool has_hidden_leftover(const fs::path& folder) {
  for (const auto& name : entries(folder))
    if (name.starts_with(".vlmr-")) return true;
  return false;
}

std::vector<std::string> file_names(const std::vector<fs::path>& files) {
  std::vector<std::string> names;
  for (const auto& file : files) names.push_back(file.filename().string());
  return names;
}

void run_ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-hide_banner", "-nostdin", "-v", "error", "-y"});
  auto run =
      run_tool_with_limits(kTools.ffmpeg, args, CancelFlag(), std::chrono::seconds(60), 1 << 20);
  // A failed ASSERT leaves this helper but not the test that called it, which then goes on without
  // its fixture.
  ASSERT_TRUE(run.ok()) << run.error();
}

// `count` PNG frames f.0001.png, f.0002.png, ... at 24 fps into `folder`
// (which must not need "%" escaping).
void make_png_frames(const fs::path& folder, int count) {
  fs::create_directories(folder);
  // testsrc2 has no end of its own here, so -frames:v is what stops ffmpeg after count frames.
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=24", "-frames:v",
              std::to_string(count), (folder / "f.%04d.png").string()});
}

void make_clip(const fs::path& file, int seconds, const std::string& size = "160x120") {
  // With a duration the source ends by itself: at 24 fps one second makes the 24 frames that later
  // tests count. yuv420p needs an even width and height.
  run_ffmpeg({"-f", "lavfi", "-i",
              "testsrc2=size=" + size + ":rate=24:duration=" + std::to_string(seconds), "-c:v",
              "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", file.string()});
}

MediaProbe probe(const fs::path& file) {
  auto probed = probe_media(kTools, file, CancelFlag());
  // A function that returns a value cannot use ASSERT, so a failure is recorded here and an empty
  // record goes back to the caller.
  EXPECT_TRUE(probed.ok()) << probed.error();
  return probed.ok() ? *probed : MediaProbe{};
}

// Moves the whole process into a folder for as long as the object lives. Declare it after the
// TempDir: locals are destroyed in reverse order, so the old folder is current again before the
// temporary one goes.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& folder) : old_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// ---- Finding the sequence of a frame ---------------------------------------

struct DetectCase {
  std::string chosen;
  std::vector<std::string> others;  // a trailing "/" makes a folder
  std::string pattern_name;
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::vector<std::string> files;  // empty: not checked
};

struct DetectErrorCase {
  std::string chosen;
  std::vector<std::string> others;
  std::string error;
};

void make_entries(const TempDir& dir, const std::string& chosen,
                  const std::vector<std::string>& others) {
  write_file(dir / chosen, "x");
  for (const auto& other : others) {
    if (other.ends_with("/")) {
      fs::create_directory(dir / other);
    } else {
      write_file(dir / other, "x");
    }
  }
}

TEST(DetectImageSequence, GroupsNumberedFramesByPrefixPaddingSuffixAndExtension) {
  // A file belongs when the text before and after the number, the extension and the digit count
  // all match the chosen name. For shot.1001.exr that admits 0999 and 1000 but not 10000 or 999,
  // so first is 999 with a width of 4. In A001_C002_0042 the last group of digits is the frame,
  // while shot_v2_beauty has just the 2 to offer. 4294967295 is the largest number that 32 bits
  // hold.
  const std::vector<DetectCase> cases = {
      {"shot.1001.exr",
       {"shot.0999.exr", "shot.1000.exr", "shot.10000.exr", "shot.999.exr"},
       "shot.%04d.exr",
       999,
       1001,
       {"shot.0999.exr", "shot.1000.exr", "shot.1001.exr"}},
      {"plate_0010_left.exr",
       {"plate_0011_left.exr", "plate_0012_right.exr"},
       "plate_%04d_left.exr",
       10,
       11,
       {"plate_0010_left.exr", "plate_0011_left.exr"}},
      {"A001_C002_0042.dpx", {"A001_C002_0043.dpx"}, "A001_C002_%04d.dpx", 42, 43, {}},
      {"render_v3.0100.exr", {"render_v4.0100.exr"}, "render_v3.%04d.exr", 100, 100, {}},
      {"shot_v2_beauty.exr", {"shot_v3_beauty.exr"}, "shot_v%01d_beauty.exr", 2, 3, {}},
      // A letter outside ASCII still ends the frame number; a symbol does not.
      {"plate_0010_왼쪽2.exr", {}, "plate_%04d_왼쪽2.exr", 10, 10, {}},
      {"plate_0010_★2.exr", {}, "plate_0010_★%01d.exr", 2, 2, {}},
      {"plate_0010_-2.exr", {}, "plate_0010_-%01d.exr", 2, 2, {}},
      // Exact comparisons; an entry of any kind belongs.
      {"shot.1000.exr",
       {"shot.1001.EXR", "Shot.1002.exr", "shot.1003.exr/"},
       "shot.%04d.exr",
       1000,
       1003,
       {"shot.1000.exr", "shot.1003.exr"}},
      {"clip2.mp4", {"clip10.mp4", "clip3.mov"}, "clip%01d.mp4", 2, 2, {"clip2.mp4"}},
      {"big.4294967295.exr", {}, "big.%010d.exr", 4294967295u, 4294967295u, {}},
      // A literal "%" stays literal for ffmpeg.
      {"50%_a.1001.exr", {"50%_a.1002.exr"}, "50%%_a.%04d.exr", 1001, 1002, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    TempDir dir;
    make_entries(dir, c.chosen, c.others);
    auto sequence = detect_image_sequence(dir / c.chosen);
    ASSERT_TRUE(sequence.ok()) << sequence.error();
    // Detection returns resolved paths, and the temporary folder may itself lie behind a link.
    const fs::path folder = fs::canonical(dir.path());
    EXPECT_EQ(sequence->pattern, folder / c.pattern_name);
    EXPECT_EQ(sequence->first, c.first);
    EXPECT_EQ(sequence->last, c.last);
    if (!c.files.empty()) {
      EXPECT_THAT(file_names(sequence->files), ElementsAreArray(c.files));
    }
    for (const auto& file : sequence->files) EXPECT_EQ(file.parent_path(), folder);
  }
}

TEST(DetectImageSequence, RefusesNamesWithoutAUsableFrameNumber) {
  // 4294967296 is one more than a 32-bit frame number holds. The name still has the right form, so
  // the refusal is that the sequence is empty, not that the number is missing. std::filesystem
  // sees no extension in .1001, because the leading dot starts a hidden name. The byte ff never
  // occurs in UTF-8, and its place decides between the name error and the extension error.
  const std::vector<DetectErrorCase> cases = {
      {"clip.mp4", {"clip1.mp4"}, "프레임 번호가 있는 파일을 선택해주세요 (예: shot.1001.exr)."},
      {"big.99999999999.exr", {}, "시퀀스가 비어 있습니다."},
      {"big.4294967296.exr", {}, "시퀀스가 비어 있습니다."},
      {"take1", {}, "시퀀스 확장자 오류"},
      {".1001", {}, "시퀀스 확장자 오류"},
      {"\xff.1001.exr", {}, "시퀀스 이름 오류"},
      {"shot.1001.\xff", {}, "시퀀스 확장자 오류"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    TempDir dir;
    make_entries(dir, c.chosen, c.others);
    auto sequence = detect_image_sequence(dir / c.chosen);
    ASSERT_FALSE(sequence.ok());
    EXPECT_EQ(sequence.error(), c.error);
  }
}

TEST(DetectImageSequence, ReportsPaddingOfTheChosenName) {
  TempDir dir;
  write_file(dir / "shot.001001.exr", "x");
  auto sequence = detect_image_sequence(dir / "shot.001001.exr");
  ASSERT_TRUE(sequence.ok()) << sequence.error();
  // The width counts the leading zeros of the chosen name: 001001 has six digits although the
  // number needs four.
  EXPECT_EQ(sequence->padding, 6u);
}

TEST(DetectImageSequence, DoesNotNeedTheChosenFileButNeedsItsFolder) {
  TempDir dir;
  write_file(dir / "shot.1002.exr", "x");
  // The chosen name is just a template here: the folder is searched for names like it, and frame
  // 1002 alone makes up the result.
  auto sequence = detect_image_sequence(dir / "shot.1001.exr");
  ASSERT_TRUE(sequence.ok()) << sequence.error();
  EXPECT_THAT(file_names(sequence->files), ElementsAre("shot.1002.exr"));

  auto missing = detect_image_sequence(dir / "nowhere" / "shot.1001.exr");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error(), HasSubstr("(os error 2)"));

  auto bare = detect_image_sequence("shot.1001.exr");
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error(), "시퀀스 폴더 오류");
}

TEST(DetectImageSequence, EscapesPercentOfTheFolderOnlyInThePattern) {
  TempDir dir;
  const fs::path folder = fs::canonical(dir.path()) / "x%y";
  write_file(folder / "f.0001.png", "x");
  auto sequence = detect_image_sequence(folder / "f.0001.png");
  ASSERT_TRUE(sequence.ok()) << sequence.error();
  // In the pattern a percent sign starts a frame number field for ffmpeg, so x%y is written x%%y
  // there. The entries in files are real paths and must keep the single sign.
  EXPECT_EQ(sequence->pattern, fs::canonical(dir.path()) / "x%%y" / "f.%04d.png");
  EXPECT_THAT(sequence->files, ElementsAre(folder / "f.0001.png"));
}

TEST(DetectImageSequence, RelativeFolderBecomesCanonical) {
  TempDir dir;
  write_file(dir / "-plates" / "-f.0001.png", "x");
  ScopedCwd cwd(dir.path());
  auto sequence = detect_image_sequence("-plates/-f.0001.png");
  ASSERT_TRUE(sequence.ok()) << sequence.error();
  const fs::path folder = fs::canonical(dir.path()) / "-plates";
  // The absolute folder in front also hides the leading dashes of -plates and -f from tools that
  // would take them for options.
  EXPECT_EQ(sequence->pattern, folder / "-f.%04d.png");
  EXPECT_THAT(sequence->files, ElementsAre(folder / "-f.0001.png"));
}

// The refusal names the sequence as its user reads it and the first frame
// it lacks.
TEST(ResolveSequenceInput, RefusesAGapThatDetectionAccepts) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  for (const char* name : {"shot.1000.exr", "shot.1001.exr", "shot.1003.exr", "shot.1005.exr",
                           "50%_a_0007_v1.png", "50%_a_0009_v1.png", "50%_a_0010_v1.png"})
    write_file(root / name, "x");
  auto detected = detect_image_sequence(root / "shot.1001.exr");
  ASSERT_TRUE(detected.ok()) << detected.error();
  EXPECT_EQ(detected->files.size(), 4u);

  const auto before = entries(root);
  // The search for a hole starts at the first frame, not at the chosen one: frames 7, 9 and 10
  // lack 8 although 10 was chosen. The message shows 50%_a with one percent sign, where the
  // pattern for ffmpeg doubles it.
  const struct {
    const char* chosen;
    std::string error;
  } cases[] = {
      {"shot.1001.exr", "시퀀스 중간에 누락된 프레임이 있습니다 (첫 누락 프레임 1002): " +
                            (root / "shot.%04d.exr").native()},
      {"50%_a_0010_v1.png", "시퀀스 중간에 누락된 프레임이 있습니다 (첫 누락 프레임 8): " +
                                (root / "50%_a_%04d_v1.png").native()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    auto resolved = resolve_sequence_input(root / c.chosen);
    ASSERT_FALSE(resolved.ok());
    EXPECT_EQ(resolved.error(), c.error);
    auto collected = collect_convert_inputs({root / c.chosen});
    ASSERT_FALSE(collected.ok());
    EXPECT_EQ(collected.error(), c.error);
  }
  EXPECT_EQ(entries(root), before);
}

// An operation that pins its inputs expands an image input into frames it
// pinned only: a frame put beside them since is refused, and each frame is
// checked through its pin, not by its name again.
TEST(ImageInputSequence, WithinAPinningOperationEveryFrameIsAPin) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  for (const char* name : {"f.0001.png", "f.0002.png", "f.0003.png"}) write_file(root / name, "x");
  const auto inputs = InputPins::create();
  for (const char* name : {"f.0001.png", "f.0002.png"})
    ASSERT_TRUE(inputs->add(root, root / name).ok());
  {
    // The pins are in force while this object lives, so it has to enclose the calls it is meant
    // for.
    ToolInputsScope scope(inputs);
    // One pinned and one unpinned frame are tried. Both fail, because each stands for the same
    // sequence and that sequence includes the unpinned f.0003.png.
    for (const fs::path& input : {root / "f.0001.png", root / "f.0003.png"}) {
      auto refused = image_input_sequence(input);
      ASSERT_FALSE(refused.ok()) << input;
      EXPECT_EQ(refused.error(), kOutsideInputText);
      auto collected = collect_convert_inputs({input});
      ASSERT_FALSE(collected.ok()) << input;
      EXPECT_EQ(collected.error(), kOutsideInputText);
    }
  }
  ASSERT_TRUE(inputs->add(root, root / "f.0003.png").ok());
  // A folder put in a pinned frame's place is not what the check sees.
  fs::remove(root / "f.0002.png");
  fs::create_directory(root / "f.0002.png");
  ToolInputsScope scope(inputs);
  auto expanded = image_input_sequence(root / "f.0001.png");
  ASSERT_TRUE(expanded.ok()) << expanded.error();
  // There are two levels: the outer result tells whether the check failed, the inner optional
  // whether the input is an image to expand at all.
  ASSERT_TRUE(expanded->has_value());
  EXPECT_EQ((*expanded)->files.size(), 3u);
  // Outside an image input, nothing is expanded.
  auto clip = image_input_sequence(root / "c.0001.mp4");
  ASSERT_TRUE(clip.ok());
  EXPECT_FALSE(clip->has_value());
}

TEST(ResolveSequenceInput, WidestSpanDoesNotWrap) {
  TempDir dir;
  // From 0 to 4294967295 there are 4294967296 frames, one more than 32 bits hold, so a 32-bit
  // count would wrap to 0. Frame 1 must still be reported as the first missing one.
  write_file(dir / "f.0000000000.exr", "x");
  write_file(dir / "f.4294967295.exr", "x");
  auto resolved = resolve_sequence_input(dir / "f.0000000000.exr");
  ASSERT_FALSE(resolved.ok());
  EXPECT_EQ(resolved.error(), "시퀀스 중간에 누락된 프레임이 있습니다 (첫 누락 프레임 1): " +
                                  (fs::canonical(dir.path()) / "f.%010d.exr").native());
}

// ---- The input list of a conversion ----------------------------------------

TEST(CollectConvertInputs, OneEntryPerSequenceInOrderOfFirstInput) {
  TempDir dir;
  for (const char* name : {"a.0001.exr", "a.0002.exr", "b_0001_left.exr", "b_0002_left.exr"})
    write_file(dir / name, "x");
  // link.exr has no number of its own; it is its target a.0002.exr that makes it part of a
  // sequence.
  fs::create_symlink(dir / "a.0002.exr", dir / "link.exr");
  // Five inputs come down to two sequences. The b frames were named first and so lead, and the
  // repeated one adds nothing.
  auto collected =
      collect_convert_inputs({dir / "b_0002_left.exr", dir / "a.0001.exr", dir / "b_0001_left.exr",
                              dir / "b_0002_left.exr", dir / "link.exr"});
  ASSERT_TRUE(collected.ok()) << collected.error();
  ASSERT_EQ(collected->size(), 2u);
  EXPECT_EQ((*collected)[0].pattern.filename(), "b_%04d_left.exr");
  EXPECT_EQ((*collected)[1].pattern.filename(), "a.%04d.exr");
}

TEST(CollectConvertInputs, RefusesWhatIsNotAReadableNumberedFrame) {
  TempDir dir;
  write_file(dir / "clip.mp4", "x");
  // The link itself exists but its target does not, so following it gives the same error as a
  // missing file.
  fs::create_symlink(dir / "gone.0001.exr", dir / "dangling.0001.exr");
  struct Case {
    std::vector<fs::path> inputs;
    std::string error;
  };
  // The system error carries the path as it was given, which tells the user which input failed. In
  // the NUL case the length of 10 is spelled out because a plain literal would end at its first
  // byte and lose the rest.
  const std::vector<Case> cases = {
      {{}, "시퀀스 입력이 없습니다."},
      {{dir / "clip.mp4"}, "프레임 번호가 있는 파일을 선택해주세요 (예: shot.1001.exr)."},
      {{dir / "missing.0001.exr"},
       "No such file or directory (os error 2): " + (dir / "missing.0001.exr").string()},
      {{dir / "dangling.0001.exr"},
       "No such file or directory (os error 2): " + (dir / "dangling.0001.exr").string()},
      // Cut at the NUL the path would name clip.mp4, which exists.
      {{fs::path(std::string((dir / "clip.mp4").string()) + std::string("\0.0001.exr", 10))},
       "file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto collected = collect_convert_inputs(c.inputs);
    ASSERT_FALSE(collected.ok());
    EXPECT_EQ(collected.error(), c.error);
  }
}

TEST(CollectConvertInputs, RelativeInputsComeBackAbsolute) {
  TempDir dir;
  write_file(dir / "-f.0001.png", "x");
  ScopedCwd cwd(dir.path());
  // A bare name, which detection alone refuses, works here because it is resolved against the
  // working directory first.
  auto collected = collect_convert_inputs({"-f.0001.png"});
  ASSERT_TRUE(collected.ok()) << collected.error();
  ASSERT_EQ(collected->size(), 1u);
  EXPECT_TRUE((*collected)[0].pattern.is_absolute());
  EXPECT_EQ((*collected)[0].files.front(), fs::canonical(dir.path()) / "-f.0001.png");
}

// ---- JSON form --------------------------------------------------------------

TEST(ImageSequenceJson, KeysInByteOrderFilesInFrameOrder) {
  TempDir dir;
  for (const char* name : {"s.3.exr", "s.1.exr", "s.2.exr"}) write_file(dir / name, "x");
  auto sequence = detect_image_sequence(dir / "s.2.exr");
  ASSERT_TRUE(sequence.ok()) << sequence.error();
  auto json = write_image_sequence_json(*sequence);
  ASSERT_TRUE(json.ok()) << json.error();
  const std::string d = fs::canonical(dir.path()).string();
  EXPECT_EQ(dump_json(*json), "{\"files\":[\"" + d + "/s.1.exr\",\"" + d + "/s.2.exr\",\"" + d +
                                  "/s.3.exr\"],\"first\":1,\"last\":3,\"padding\":1,"
                                  "\"pattern\":\"" +
                                  d + "/s.%01d.exr\"}");
}

TEST(ImageSequenceJson, RefusesPathsThatAreNotText) {
  ImageSequence bad_pattern{"/a/\xff.%04d.exr", {"/a/ok.0001.exr"}, 1, 1, 4};
  // The first file is valid and the second is not, so the writer has to check more than the first
  // entry.
  ImageSequence bad_file{"/a/ok.%04d.exr", {"/a/ok.0001.exr", "/a/\xff"}, 1, 2, 4};
  for (const auto& sequence : {bad_pattern, bad_file}) {
    auto json = write_image_sequence_json(sequence);
    ASSERT_FALSE(json.ok());
    EXPECT_EQ(json.error(), kInvalidUtf8);
  }
}

// ---- Step progress forwarding ------------------------------------------------

TEST(ForwardStepEvents, RescalesProgressIntoTheStepShareAndCapsIt) {
  auto [sender, receiver] = progress_channel();
  auto [step_sender, step_receiver] = progress_channel();
  // The thread keeps its own copy of sender, which goes away when the forwarder ends.
  std::thread forwarder(forward_step_events, std::move(step_receiver), sender, 0.4f, 0.6f);
  for (float p : {0.0f, 0.5f, 1.0f, std::numeric_limits<float>::quiet_NaN()})
    step_sender.send(event::Progress{p});
  step_sender.send(event::Stage{"단계"});
  step_sender.send(event::Log{"line"});
  // Dropping the last sender closes the step's channel. That is what ends the forwarder, so it has
  // to come before join or the test would hang.
  step_sender = ProgressSender();
  forwarder.join();
  // With the forwarder's copy gone, this was the last sender, so the recv loop below drains what
  // is queued and then stops.
  sender = ProgressSender();

  std::vector<ProgressEvent> got;
  while (auto e = receiver.recv()) got.push_back(std::move(*e));
  ASSERT_EQ(got.size(), 6u);
  // Each value is 0.4 plus 0.6 times the step's fraction, so 0.5 gives 0.7. A full step would give
  // 1.0 and is held at 0.999; NaN ends at the same cap.
  const float expected[] = {0.4f, 0.7f, 0.999f, 0.999f};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(std::holds_alternative<event::Progress>(got[i])) << i;
    EXPECT_FLOAT_EQ(std::get<event::Progress>(got[i]).fraction, expected[i]) << i;
  }
  EXPECT_EQ(got[4], ProgressEvent(event::Stage{"단계"}));
  EXPECT_EQ(got[5], ProgressEvent(event::Log{"line"}));
}

TEST(ForwardStepEvents, KeepsDrainingAfterTheCallerStoppedListening) {
  auto [sender, receiver] = progress_channel();
  auto [step_sender, step_receiver] = progress_channel();
  std::thread forwarder(forward_step_events, std::move(step_receiver), sender, 0.4f, 0.6f);
  step_sender.send(event::Progress{0.5f});
  // Waiting for this event proves that the forwarder is running before the receiver is dropped.
  auto first = receiver.recv();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<event::Progress>(*first));
  EXPECT_FLOAT_EQ(std::get<event::Progress>(*first).fraction, 0.7f);

  { auto gone = std::move(receiver); }
  // Nobody reads the results any more. The forwarder must still take these events and end only
  // when the step's channel closes.
  for (int i = 0; i < 100; ++i) step_sender.send(event::Progress{0.01f * i});
  step_sender = ProgressSender();
  forwarder.join();  // ends once the step's channel is closed
  EXPECT_FALSE(forwarder.joinable());
}

// ---- Checks before any work ---------------------------------------------------

TEST(JpegQualityScale, MapsQualityOntoFfmpegScale) {
  // ffmpeg's scale runs the other way: a lower number is a better picture. The pairs lie on a
  // straight line rounded to whole numbers: quality 50 gives 2 + 50 * 29 / 99 = 16.6, so 17.
  const std::pair<int, int> table[] = {{100, 2}, {90, 5}, {75, 9}, {50, 17}, {1, 31}};
  for (auto [quality, scale] : table)
    EXPECT_EQ(jpeg_quality_scale(static_cast<std::uint8_t>(quality)), scale) << quality;
}

TEST(ConvertVideoToSequence, RefusesBadSettingsBeforeAnyFolderIsMade) {
  TempDir dir;
  MediaProbe video;
  video.path = dir / "clip.mp4";
  video.height = 120;
  struct Case {
    const char* name;
    ImageFormat format;
    int jpeg_quality;
    EncodeSettings settings;
  };
  EncodeSettings fine;
  // Copies the valid settings and changes one field, so each case fails for that field alone.
  auto with = [&](auto change) {
    EncodeSettings s = fine;
    change(s);
    return s;
  };
  // The quality is checked even for PNG, which has no use for it. 16386 is even, so that case
  // fails for its size and not for being odd. NaN makes each ordered comparison false, so the
  // range test must be written in a way that refuses it.
  const std::vector<Case> cases = {
      {"quality 0 with PNG", ImageFormat::Png, 0, fine},
      {"quality 101", ImageFormat::Jpeg, 101, fine},
      {"odd width", ImageFormat::Png, 90, with([](auto& s) { s.width = 3; })},
      {"wide", ImageFormat::Png, 90, with([](auto& s) { s.width = 16386; })},
      {"zero height", ImageFormat::Exr, 90, with([](auto& s) { s.height = 0; })},
      {"fps 0", ImageFormat::Png, 90, with([](auto& s) { s.fps = 0; })},
      {"fps 241", ImageFormat::Png, 90, with([](auto& s) { s.fps = 241; })},
      {"fps NaN", ImageFormat::Png, 90, with([](auto& s) { s.fps = std::nan(""); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = convert_video_to_sequence(kNoTools, video, dir / "out", c.format, 1001,
                                            c.settings, static_cast<std::uint8_t>(c.jpeg_quality),
                                            CancelFlag(), ProgressSender());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "시퀀스 해상도·FPS·JPEG 품질 오류");
    EXPECT_THAT(entries(dir.path()), IsEmpty());
  }
}

TEST(ConversionPaths, NonUtf8PathIsRefusedBeforeAnythingIsMade) {
  TempDir dir;
  MediaProbe video;
  video.path = dir / "clip.mp4";
  MediaProbe bad_video = video;
  bad_video.path = dir / "clip\xff.mp4";
  for (const auto& [source, output] :
       {std::pair{video, dir / "out\xff"}, std::pair{bad_video, dir / "out"}}) {
    auto result = convert_video_to_sequence(kNoTools, source, output, ImageFormat::Png, 1, {}, 90,
                                            CancelFlag(), ProgressSender());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kInvalidUtf8);
  }
  ImageSequence sequence{dir / "f.%04d.png", {dir / "f.0001.png"}, 1, 1, 4};
  ImageSequence bad_sequence{dir / "\xff" / "f.%04d.png", {dir / "\xff" / "f.0001.png"}, 1, 1, 4};
  for (const auto& [seq, output] :
       {std::pair{sequence, dir / "out\xff.mp4"}, std::pair{bad_sequence, dir / "out.mp4"}}) {
    auto result =
        convert_sequence_to_mp4(kNoTools, seq, output, {}, 24.0, CancelFlag(), ProgressSender());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kInvalidUtf8);
  }
  EXPECT_THAT(entries(dir.path()), IsEmpty());
}

TEST(ConvertSequenceToMp4, RefusesBadFrameRateOrEmptySequenceBeforeAnyTool) {
  TempDir dir;
  // The frame is not on disk, so the refusal cannot depend on reading it.
  const ImageSequence one{dir / "f.%04d.png", {dir / "f.0001.png"}, 1, 1, 4};
  const ImageSequence empty{dir / "f.%04d.png", {}, 1, 1, 4};
  // The empty sequence comes with a valid rate of 24, so just the missing files can cause its
  // refusal. Infinity and NaN must fail like a number outside the range.
  const std::pair<ImageSequence, double> cases[] = {
      {one, 0.0}, {one, -24.0}, {one, 240.5}, {one, std::nan("")}, {one, INFINITY}, {empty, 24.0}};
  for (const auto& [sequence, rate] : cases) {
    auto result = convert_sequence_to_mp4(kNoTools, sequence, dir / "out.mp4", {}, rate,
                                          CancelFlag(), ProgressSender());
    ASSERT_FALSE(result.ok()) << rate;
    EXPECT_EQ(result.error(), "시퀀스 입력 또는 FPS 오류") << rate;
  }
}

// ---- Whole conversions with the real tools ------------------------------------

void expect_two_second_mp4(const fs::path& file) {
  const MediaProbe result = probe(file);
  EXPECT_EQ(result.width, 160u);
  EXPECT_EQ(result.height, 120u);
  EXPECT_NEAR(result.fps, 24.0, 0.01);
  // At 24 fps two frames last 0.083 seconds, so the margin in use is 0.2 seconds.
  EXPECT_NEAR(result.duration, 2.0, std::max(2.0 / result.fps, 0.2));
}

TEST(ConvertSequenceToMp4, RendersFortyEightFramesIntoTwoSeconds) {
  TempDir dir;
  make_png_frames(dir / "frames", 48);
  auto sequences = collect_convert_inputs({dir / "frames" / "f.0010.png"});
  ASSERT_TRUE(sequences.ok()) << sequences.error();
  ASSERT_EQ(sequences->size(), 1u);
  EXPECT_EQ((*sequences)[0].first, 1u);
  EXPECT_EQ((*sequences)[0].last, 48u);

  // The receiver stays alive but is not read, so the conversion must finish without waiting for a
  // listener.
  auto [sender, receiver] = progress_channel();
  const fs::path output = dir / "out.mp4";
  auto result =
      convert_sequence_to_mp4(kTools, (*sequences)[0], output, {}, 24.0, CancelFlag(), sender);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, output);
  expect_two_second_mp4(output);
  EXPECT_FALSE(has_hidden_leftover(dir.path()));
}

TEST(ConvertSequenceToMp4, FirstFileThatIsNoImageFailsWithoutOutput) {
  TempDir dir;
  write_file(dir / "bad.0001.png", "not an image\n");
  // Resolving goes by names and numbers, so it accepts a text file called png; the content fails
  // later, in the conversion.
  auto sequence = resolve_sequence_input(dir / "bad.0001.png");
  ASSERT_TRUE(sequence.ok()) << sequence.error();
  auto result = convert_sequence_to_mp4(kTools, *sequence, dir / "out.mp4", {}, 24.0, CancelFlag(),
                                        ProgressSender());
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(result.error().empty());
  EXPECT_THAT(entries(dir.path()), ElementsAre("bad.0001.png"));
}

struct FrameFormatCase {
  ImageFormat format;
  const char* first;
  const char* last;
};

TEST(ConvertVideoToSequence, WritesEveryFrameIntoANewFolder) {
  TempDir dir;
  make_clip(dir / "clip.mp4", 1);
  const MediaProbe video = probe(dir / "clip.mp4");
  // One second at 24 fps gives 24 frames, and counting from 1001 the last is 1024. The names carry
  // six digits.
  const FrameFormatCase cases[] = {
      {ImageFormat::Png, "frame.001001.png", "frame.001024.png"},
      {ImageFormat::Jpeg, "frame.001001.jpg", "frame.001024.jpg"},
      {ImageFormat::Exr, "frame.001001.exr", "frame.001024.exr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const fs::path output = dir / ("out-" + std::string(image_format_name(c.format)));
    auto result = convert_video_to_sequence(kTools, video, output, c.format, 1001, {}, 90,
                                            CancelFlag(), ProgressSender());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, output);
    const auto frames = entries(output);
    // front() and back() need a filled list, and zero padding makes name order the same as frame
    // order.
    ASSERT_EQ(frames.size(), 24u);
    EXPECT_EQ(frames.front(), c.first);
    EXPECT_EQ(frames.back(), c.last);
    EXPECT_FALSE(has_hidden_leftover(dir.path()));
  }
  // The frames are real pictures of the clip's size.
  const MediaProbe frame = probe(dir / "out-Exr" / "frame.001001.exr");
  EXPECT_EQ(frame.width, 160u);
  EXPECT_EQ(frame.height, 120u);
}

TEST(ConvertVideoToSequence, LeavesNothingAfterFailure) {
  TempDir dir;
  make_clip(dir / "clip.mp4", 1);
  const MediaProbe video = probe(dir / "clip.mp4");
  fs::create_directory(dir / "taken");
  // The tools here cannot run, so the existing folder is refused before any of them is needed.
  auto taken = convert_video_to_sequence(kNoTools, video, dir / "taken", ImageFormat::Png, 1, {},
                                         90, CancelFlag(), ProgressSender());
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), "출력 폴더가 이미 있습니다. 새 폴더를 선택해주세요.");

  write_file(dir / "notes.mp4", "plain text\n");
  // A real record with another path keeps size and rate valid, so it is the content that has to
  // fail in ffmpeg.
  MediaProbe not_video = video;
  not_video.path = dir / "notes.mp4";
  auto failed = convert_video_to_sequence(kTools, not_video, dir / "out", ImageFormat::Png, 1, {},
                                          90, CancelFlag(), ProgressSender());
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(entries(dir.path()), ElementsAre("clip.mp4", "notes.mp4", "taken"));
}

TEST(ConvertVideoToSequence, CancelLeavesNothing) {
  TempDir dir;
  // 480 frames of 640x480 give the cancel time to arrive while ffmpeg is still writing.
  make_clip(dir / "long.mp4", 20, "640x480");
  const MediaProbe video = probe(dir / "long.mp4");

  CancelFlag early;
  early.set();
  auto before = convert_video_to_sequence(kTools, video, dir / "out", ImageFormat::Exr, 1, {}, 90,
                                          early, ProgressSender());
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), "취소됨");

  // Cancel as soon as ffmpeg reports progress, that is while it writes.
  CancelFlag cancel;
  auto [sender, receiver] = progress_channel();
  // The conversion blocks this thread, so another one has to read the events. It holds cancel by
  // reference, which is why it must be joined before the test ends.
  std::thread watcher([&cancel, rx = std::move(receiver)]() mutable {
    while (auto e = rx.recv())
      if (std::holds_alternative<event::Progress>(*e)) cancel.set();
  });
  auto during = convert_video_to_sequence(kTools, video, dir / "out", ImageFormat::Exr, 1, {}, 90,
                                          cancel, sender);
  // Without this the watcher would wait for more events and join would not return.
  sender = ProgressSender();
  watcher.join();
  ASSERT_FALSE(during.ok());
  EXPECT_EQ(during.error(), "취소됨");
  EXPECT_THAT(entries(dir.path()), ElementsAre("long.mp4"));
}

TEST(PercentInFolderNames, BothConversionsWork) {
  TempDir dir;
  // The fixture helper does not escape percent signs, so the files are made in a plain folder that
  // is renamed afterwards.
  make_png_frames(dir / "plain", 48);
  make_clip(dir / "plain" / "clip.mp4", 1);
  const fs::path folder = dir / "x%y";
  fs::rename(dir / "plain", folder);

  auto sequences = collect_convert_inputs({folder / "f.0001.png"});
  ASSERT_TRUE(sequences.ok()) << sequences.error();
  auto mp4 = convert_sequence_to_mp4(kTools, (*sequences)[0], folder / "out.mp4", {}, 24.0,
                                     CancelFlag(), ProgressSender());
  ASSERT_TRUE(mp4.ok()) << mp4.error();
  expect_two_second_mp4(folder / "out.mp4");

  // Source folder and output name both hold a percent sign, and ffmpeg would read one in the
  // output name as a frame number field.
  auto frames =
      convert_video_to_sequence(kTools, probe(folder / "clip.mp4"), folder / "50%_seq",
                                ImageFormat::Png, 1, {}, 90, CancelFlag(), ProgressSender());
  ASSERT_TRUE(frames.ok()) << frames.error();
  EXPECT_EQ(entries(folder / "50%_seq").size(), 24u);
  EXPECT_FALSE(has_hidden_leftover(folder));
}

TEST(DashLeadingNames, ReachTheToolsAsPaths) {
  TempDir dir;
  make_png_frames(dir / "plain", 48);
  fs::create_directory(dir / "-plates");
  for (int i = 1; i <= 48; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f.%04d.png", i);
    fs::rename(dir / "plain" / name, dir / "-plates" / ("-" + std::string(name)));
  }
  make_clip(dir / "-clip.mp4", 1);
  ScopedCwd cwd(dir.path());

  auto sequence = resolve_sequence_input("-plates/-f.0001.png");
  ASSERT_TRUE(sequence.ok()) << sequence.error();
  // Input and output are given relative to the working directory, where a leading dash would look
  // like an option to ffmpeg.
  auto mp4 = convert_sequence_to_mp4(kTools, *sequence, "-plates/-out.mp4", {}, 24.0, CancelFlag(),
                                     ProgressSender());
  ASSERT_TRUE(mp4.ok()) << mp4.error();
  // The caller's relative path comes back as given, whatever form the tool received.
  EXPECT_EQ(*mp4, fs::path("-plates/-out.mp4"));
  expect_two_second_mp4(dir / "-plates" / "-out.mp4");

  // A probe record may carry a relative path; it still reaches ffmpeg whole.
  MediaProbe video = probe(dir / "-clip.mp4");
  video.path = "-clip.mp4";
  auto frames = convert_video_to_sequence(kTools, video, "-plates/-frames", ImageFormat::Jpeg, 1,
                                          {}, 90, CancelFlag(), ProgressSender());
  ASSERT_TRUE(frames.ok()) << frames.error();
  EXPECT_EQ(entries(dir / "-plates" / "-frames").size(), 24u);
}

}  // namespace
}  // namespace vlmr
