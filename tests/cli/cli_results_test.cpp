/*
 * Checks how finished files get their names and reach the output folder. Names are worked out
 * first, from the command, type and a number that avoids taken names; publishing then brings files
 * from a stage folder into the output folder without replacing what is there. The publishing tests
 * build both folders in a fresh temporary directory and look at the returned paths as well as the
 * disk. They also cover refused items, a folder locked by another holder and a file system that
 * cannot rename without replacing.
 */
#include "cli/cli_results.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(UniqueOutputName, NumberGoesBeforeExtensionOrFrameNumber) {
  // Digits at the end of the stem count as a frame number and stay last, so take5 becomes take_25:
  // "_2" is put before the 5. A stem made of digits alone, such as 2024, has nothing before them
  // and gets the number at its end.
  const std::pair<const char*, const char*> cases[] = {
      {"clip.mp4", "clip_2.mp4"},
      {"shot_001.mov", "shot_2_001.mov"},
      {"shot.1001.exr", "shot_2.1001.exr"},
      {"take5.mp4", "take_25.mp4"},
      {"2024.mp4", "2024_2.mp4"},
      {"README", "README_2"},
      {".hidden", ".hidden_2"},
  };
  for (auto [name, second] : cases) {
    // Number 1 stands for the plain name, so numbering starts at 2.
    EXPECT_EQ(unique_output_name(name, 1), name);
    EXPECT_EQ(unique_output_name(name, 2), second) << name;
  }
}

TEST(NextFreeOutputPath, SkipsTakenNamesAndDanglingLinks) {
  TempDir dir;
  write_file(dir / "a.mp4", "x");
  // The target does not exist, and a check that follows links would call a_2.mp4 free. The link
  // itself has to count as taken, which leaves a_3.mp4.
  fs::create_symlink(dir / "gone", dir / "a_2.mp4");
  EXPECT_EQ(*next_free_output_path(dir.path(), "a.mp4"), dir / "a_3.mp4");
  EXPECT_EQ(*next_free_output_path(dir.path(), "b.mp4"), dir / "b.mp4");
}

// Stands in for the rename call: the comma sets errno first and then yields -1, as a system call
// does when the file system lacks the flag.
int rename_refused(const char*, const char*) { return errno = EINVAL, -1; }

TEST(PublishCliResults, SeveralResultsArriveAsOneNewFolder) {
  TempDir dir;
  fs::create_directories(dir / "stage");
  // Takes the name shot, so the new folder has to become shot_2.
  fs::create_directories(dir / "out" / "shot");
  write_file(dir / "stage" / "a.mp4", "new a");
  write_file(dir / "stage" / "b.mp4", "new b");
  write_file(dir / "out" / "a.mp4", "old a");
  const std::vector<ResultItem> items = {{dir / "stage" / "a.mp4", "a.mp4"},
                                         {dir / "stage" / "b.mp4", "b.mp4"}};
  auto placed =
      publish_cli_results(dir / "stage", dir / "out", items, CancelFlag{}, {.folder_name = "shot"});
  ASSERT_TRUE(placed.ok()) << placed.error();
  // Inside the new folder the files keep their plain names, although out already has an a.mp4.
  EXPECT_THAT(*placed,
              ElementsAre(dir / "out" / "shot_2" / "a.mp4", dir / "out" / "shot_2" / "b.mp4"));
  EXPECT_EQ(read_file(dir / "out" / "shot_2" / "b.mp4"), "new b");
  EXPECT_EQ(read_file(dir / "out" / "a.mp4"), "old a");
  EXPECT_EQ(read_file(dir / "stage" / "a.mp4"), "new a");  // the source stays

  // Where the file system cannot rename without replacing, they are placed
  // one by one under one common number, even for names that did not collide.
  PublishShape loose{.folder_name = "shot"};
  loose.ops.rename_noreplace = rename_refused;
  auto one_by_one = publish_cli_results(dir / "stage", dir / "out", items, CancelFlag{}, loose);
  ASSERT_TRUE(one_by_one.ok()) << one_by_one.error();
  // a.mp4 is taken, which forces number 2, and b.mp4 follows it to b_2.mp4 so that the results
  // stay recognisable as one set.
  EXPECT_THAT(*one_by_one, ElementsAre(dir / "out" / "a_2.mp4", dir / "out" / "b_2.mp4"));
  EXPECT_EQ(read_file(dir / "out" / "a.mp4"), "old a");
  // Runs after both publishes, so it catches working entries left behind by either way of placing
  // files.
  std::vector<std::string> hidden;
  for (const auto& entry : fs::directory_iterator(dir / "out"))
    if (entry.path().filename().string().starts_with(".vlmr-")) hidden.push_back(entry.path());
  EXPECT_THAT(hidden, ::testing::IsEmpty());
}

TEST(PublishCliResults, RefusesUnsafeItemsBeforeCreatingAnything) {
  TempDir dir;
  fs::create_directories(dir / "stage");
  write_file(dir / "stage" / "x.png", "x");
  write_file(dir / "elsewhere.png", "x");
  // Points to a regular file inside the stage, so the refusal must come from its being a link and
  // not from its target.
  fs::create_symlink(dir / "stage" / "x.png", dir / "stage" / "link.png");
  const fs::path x = dir / "stage" / "x.png";
  const std::string unsafe = "안전하지 않거나 중복된 출력 이름입니다.";
  const std::string irregular = "게시할 결과가 일반 파일이 아닙니다.";
  // Names are refused for being repeated, for holding a slash or backslash, or for being "..".
  // Sources are refused for being a link or for lying outside the stage; elsewhere.png is a
  // regular file but gets the same text as the link.
  const std::vector<std::pair<std::vector<ResultItem>, std::string>> cases = {
      {{}, "게시할 결과 파일이 없습니다."},
      {{{x, "x.png"}, {x, "x.png"}}, unsafe},
      {{{x, "../x.png"}}, unsafe},
      {{{x, "a/x.png"}}, unsafe},
      {{{x, "a\\x.png"}}, unsafe},
      {{{x, ".."}}, unsafe},
      {{{dir / "stage" / "link.png", "l.png"}}, irregular},
      {{{dir / "elsewhere.png", "e.png"}}, irregular},
  };
  for (const auto& [items, text] : cases) {
    auto placed = publish_cli_results(dir / "stage", dir / "out", items, CancelFlag{});
    ASSERT_FALSE(placed.ok());
    EXPECT_EQ(placed.error(), text);
  }
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(PublishCliResults, BusyFolderIsWaitedForThenRefused) {
  TempDir dir;
  fs::create_directories(dir / "stage");
  fs::create_directories(dir / "out");
  write_file(dir / "stage" / "a.mp4", "a");
  const std::vector<ResultItem> items = {{dir / "stage" / "a.mp4", "a.mp4"}};
  // flock belongs to the open file description, so this handle blocks the publisher's own lock
  // even though both run in one process.
  int held = ::open((dir / "out").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // The short wait keeps the test quick, as the lock is not released during this call.
  auto refused = publish_cli_results(dir / "stage", dir / "out", items, CancelFlag{},
                                     {.lock_wait = std::chrono::milliseconds(100)});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "같은 출력 폴더에 다른 CLI 작업이 게시 중입니다.");
  EXPECT_FALSE(fs::exists(dir / "out" / "a.mp4"));

  // A holder that lets go within the wait lets the results in.
  std::thread holder([&] {
    ::usleep(300000);
    ::close(held);
  });
  // Uses the default wait, which must be longer than the 300 ms the holder sleeps.
  auto placed = publish_cli_results(dir / "stage", dir / "out", items, CancelFlag{});
  // Joined before the ASSERT, which returns on failure: destroying a thread that is still joinable
  // ends the program.
  holder.join();
  ASSERT_TRUE(placed.ok()) << placed.error();
  EXPECT_EQ(read_file(dir / "out" / "a.mp4"), "a");
}

TEST(NameCliResult, PatternsByCommandAndType) {
  const OptionMap none;
  const OptionMap grid = {{"cols", {"3"}}, {"rows", {"2"}}};
  struct Case {
    const char* produced;
    const char* command;
    const char* type;
    const OptionMap* options;
    const char* base;
    const char* expected;
    bool pattern;
  };
  // Frame numbers are padded to four digits but not cut: 12 becomes 0012 and 12345 stays. A
  // missing extension becomes png. Grid parts lose their zeros, so grid_002 gives Part2, and
  // without cols and rows the layout is 4x5. For mov-to-aces the base shot_ loses its underscore
  // and dots are used. A file without a number keeps its name.
  const Case cases[] = {
      {"/s/frame_0007.png", "convert", "video-to-seq", &none, "shot", "shot_conv_0007.png", true},
      {"/s/frame.png", "convert", "video-to-seq", &none, "shot", "frame.png", false},
      {"/s/frame_0001", "convert", "video-to-seq", &none, "a", "a_conv_0001.png", true},
      {"/s/frame_12345.png", "convert", "video-to-seq", &none, "shot", "shot_conv_12345.png", true},
      {"/s/take_12.exr", "convert", "mov-to-aces", &none, "shot_", "shot.0012.exr", true},
      {"/s/grid_002.mp4", "grid", "", &none, "x", "Grid_4x5_Part2_t.mp4", true},
      {"/s/grid_010.mp4", "grid", "", &grid, "x", "Grid_3x2_Part10_t.mp4", true},
      {"/s/result.mp4", "convert", "video-to-mp4", &none, "x", "result.mp4", false},
  };
  for (const Case& c : cases) {
    auto named = name_cli_result(c.produced, c.command, c.type, *c.options, c.base, "t");
    ASSERT_TRUE(named.ok()) << c.produced;
    EXPECT_EQ(named->final_name, c.expected) << c.produced;
    EXPECT_EQ(named->from_pattern, c.pattern) << c.produced;
  }
  // The root path has no file name to work from.
  EXPECT_EQ(name_cli_result("/", "convert", "", none, "a", "t").error(), "결과 파일 이름 오류");
}

TEST(SecondsToTimecode, MinutesSecondsAndMilliseconds) {
  EXPECT_EQ(seconds_to_timecode(65.5), "01m05_500s");
  EXPECT_EQ(seconds_to_timecode(7), "00m07s");
  EXPECT_EQ(seconds_to_timecode(3600), "60m00s");
  EXPECT_EQ(seconds_to_timecode(0.0004), "00m00s");
  // Rounding to milliseconds comes before the split into minutes and seconds: 59.9996 becomes
  // 60.000 and carries over, where splitting first would leave 60 seconds under minute 0.
  EXPECT_EQ(seconds_to_timecode(59.9996), "01m00s");
  // Negative times are held at zero.
  EXPECT_EQ(seconds_to_timecode(-3), "00m00s");
}

}  // namespace
}  // namespace vlmr
