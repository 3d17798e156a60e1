/*
 * Checks how finished work reaches its final name without replacing what is already there: as a
 * staged folder, a temporary file, a new file, or a link or copy of a file that stays. The slower
 * routes are forced by passing a FileOps or a write function that fails with a chosen errno. Many
 * tests then look for hidden names in the folder, since a failed publish has to remove its work
 * files as well as refuse. The remains of dead runs come from forked children that end without
 * destructors.
 */
#include "files/file_publish.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <regex>

#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Names in a folder that look like our hidden work files.
std::vector<std::string> hidden_work_files(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(".vlmr-", 0) == 0) names.push_back(name);
  }
  return names;
}

// File systems that lack the no-replace rename, and then hard links too.
int rename_unsupported(const char*, const char*) { return errno = EINVAL, -1; }
// The comma operator sets errno and then yields -1, the two signs a failed system call gives its
// caller.
int link_unsupported(const char*, const char*) { return errno = EOPNOTSUPP, -1; }
// Hands on to the system's own link, so that a FileOps can fail the rename alone.
int real_link(const char* a, const char* b) { return system_file_ops().link(a, b); }

TEST(StageDir, RefusesAnythingAlreadyAtTheOutput) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  write_file(dir / "file", "x");
  fs::create_directory_symlink(dir / "folder", dir / "link");
  // A dangling link is refused up front too: the output folder could never
  // be created over it, and the work would be lost at publish time.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  for (const char* name : {"folder", "file", "link", "dangling"}) {
    auto stage = prepare_stage_dir(dir / name);
    ASSERT_FALSE(stage.ok()) << name;
    EXPECT_EQ(stage.error(), "출력 폴더가 이미 있습니다. 새 폴더를 선택해주세요.");
  }
  // The root has no parent to stage in. Only the refusal is checked here, not its words.
  auto root = prepare_stage_dir("/");
  ASSERT_FALSE(root.ok());
  auto empty = prepare_stage_dir("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "출력 상위 폴더가 없습니다.");
  // None of the refused calls may leave a hidden stage in the parent folder.
  EXPECT_TRUE(hidden_work_files(dir.path()).empty());
}

TEST(StageDir, StagesBesideTheOutputAndPublishesWhole) {
  // The staged folder itself becomes the output by one rename (a kill at any
  // moment leaves all or nothing); without that rename the entries move.
  const FileOps no_rename{rename_unsupported, real_link};
  for (const FileOps* ops : {&system_file_ops(), &no_rename}) {
    TempDir dir;
    const fs::path output = dir / "result";
    auto stage = prepare_stage_dir(output);
    ASSERT_TRUE(stage.ok()) << stage.error();
    // Copied now, because the stage itself is moved into publish_stage_dir() and its path is
    // needed afterwards.
    const fs::path staged = stage->path();
    // A rename cannot cross file systems, so the stage is made in the output's own parent folder.
    EXPECT_EQ(staged.parent_path(), dir.path());
    EXPECT_TRUE(
        std::regex_match(staged.filename().string(), std::regex(R"(\.vlmr-stage-[A-Za-z0-9]{6})")));
    write_file(staged / "a.mp4", "video");
    fs::create_directory(staged / "frames");
    write_file(staged / "frames" / "f.png", "png");
    EXPECT_FALSE(fs::exists(output));
    struct stat before {};
    ASSERT_EQ(::stat(staged.c_str(), &before), 0);

    auto published = publish_stage_dir(std::move(*stage), output, *ops);
    ASSERT_TRUE(published.ok()) << published.error();
    EXPECT_EQ(*published, output);
    EXPECT_EQ(read_file(output / "a.mp4"), "video");
    EXPECT_EQ(read_file(output / "frames" / "f.png"), "png");
    EXPECT_FALSE(fs::exists(staged));
    struct stat after {};
    ASSERT_EQ(::stat(output.c_str(), &after), 0);
    // A renamed folder keeps its inode number, while a new folder filled with moved entries has
    // another. The numbers must therefore match for the system's operations and differ without the
    // rename. This needs a test file system that supports the no-replace rename.
    EXPECT_EQ(before.st_ino == after.st_ino, ops == &system_file_ops());
  }
}

TEST(StageDir, OutputTakenMeanwhileFailsAndLeavesNoStage) {
  TempDir dir;
  const fs::path output = dir / "result";
  auto stage = prepare_stage_dir(output);
  ASSERT_TRUE(stage.ok());
  write_file(stage->path() / "a.mp4", "ours");
  // The output appears after prepare_stage_dir() found the name free, so publishing has to detect
  // it again. The file inside shows whether the two folders were mixed.
  fs::create_directory(output);
  write_file(output / "theirs", "keep");

  auto published = publish_stage_dir(std::move(*stage), output);
  ASSERT_FALSE(published.ok());
  EXPECT_EQ(published.error(),
            "새 출력 폴더 생성 실패: File exists (os error 17): " + output.string());
  EXPECT_EQ(read_file(output / "theirs"), "keep");
  EXPECT_FALSE(fs::exists(output / "a.mp4"));
  EXPECT_TRUE(hidden_work_files(dir.path()).empty());
}

// Entries a process made and left behind when it died: a child that stages
// and ends without running any destructor.
void stage_and_die(const fs::path& folder, std::string_view stage_prefix = ".vlmr-cli-") {
  // The child ends with _exit, which skips destructors, so its stage folder and its temporary file
  // both stay on disk. It reports through its exit status whether both were made.
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto stage = StageDir::create(folder, stage_prefix);
    auto temp = TempFile::create(folder, ".vlmr-encode-", ".mp4");
    if (stage) write_file(stage->path() / "result.mp4", "partial");
    ::_exit(stage && temp ? 0 : 1);
  }
  int status = 0;
  // The child must be gone before a sweep runs, or its entries would still have a living owner.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(StagingSweep, TakesOnlyStagingWhoseOwnerIsGone) {
  TempDir dir;
  stage_and_die(dir.path());
  ASSERT_EQ(hidden_work_files(dir.path()).size(), 2u);
  // These two belong to this running process, which is also the one that sweeps, and must survive.
  auto live_stage = StageDir::create(dir.path(), ".vlmr-stage-");
  auto live_temp = TempFile::create(dir.path(), ".vlmr-render-", ".mov");
  ASSERT_TRUE(live_stage.ok() && live_temp.ok());
  // Names the sweep must never take, whatever their lock.
  const std::vector<std::string> foreign = {
      ".vlmr-app-backup-ABCDEF", ".vlmr-cli-ABC", ".vlmr-cli-ABCDEF~",
      ".vlmr-stage-ABC.mp4",     ".tmpABCDEF",    "keep.mp4"};
  // Several are near misses: ".vlmr-cli-ABC" has three characters where a stage has six,
  // ".vlmr-cli-ABCDEF~" has one too many, and the folder below has seven.
  for (const auto& name : foreign) write_file(dir / name, "x");
  fs::create_directory(dir / ".vlmr-frame-ABCDEFG");

  // The dead child's stage counts as one entry, whatever it holds, and its temporary file as the
  // other.
  EXPECT_EQ(sweep_stale_staging(dir.path()), 2u);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    left.push_back(entry.path().filename().string());
  std::vector<std::string> expected = foreign;
  expected.push_back(".vlmr-frame-ABCDEFG");
  expected.push_back(live_stage->path().filename().string());
  expected.push_back(live_temp->path().filename().string());
  EXPECT_THAT(left, ::testing::UnorderedElementsAreArray(expected));
}

// A restarted server sweeps its whole output tree: result subfolders,
// caches, a grid's label folder; never through a link, never a live run's.
TEST(StagingSweep, TreeSweepReachesEverySubfolderButNoLink) {
  TempDir dir, elsewhere;
  const fs::path root = dir / "output";
  const fs::path deep = root / "a" / "b";
  const fs::path cache = root / "youtube-preview-cache";
  fs::create_directories(deep);
  fs::create_directories(cache);
  // The three dead runs in the tree use different stage prefixes, so the sweep has to know each of
  // them.
  stage_and_die(root, ".vlmr-labels-");
  stage_and_die(deep);
  stage_and_die(cache, ".vlmr-reference-stage-");
  stage_and_die(elsewhere.path());
  fs::create_directory_symlink(elsewhere.path(), root / "linked");
  auto live = StageDir::create(root / "a", ".vlmr-stage-");
  ASSERT_TRUE(live.ok());

  // Three children left two entries each, 3 x 2 = 6. The live stage in "a" and the two entries
  // behind the link are not counted.
  EXPECT_EQ(sweep_stale_staging_tree(root), 6u);
  for (const fs::path& folder : {root, deep, cache})
    EXPECT_THAT(hidden_work_files(folder), ::testing::IsEmpty()) << folder;
  EXPECT_THAT(hidden_work_files(root / "a"),
              ::testing::ElementsAre(live->path().filename().string()));
  EXPECT_EQ(hidden_work_files(elsewhere.path()).size(), 2u);
}

TEST(StagingSweep, StagingBesideAnOutputSweepsWhatDeadRunsLeft) {
  TempDir dir;
  stage_and_die(dir.path());
  // No sweep is called here: prepare_stage_dir() itself clears the parent folder of dead runs'
  // entries.
  auto stage = prepare_stage_dir(dir / "result");
  ASSERT_TRUE(stage.ok());
  EXPECT_THAT(hidden_work_files(dir.path()),
              ::testing::ElementsAre(stage->path().filename().string()));
}

TEST(StageDir, DroppedStageIsRemoved) {
  TempDir dir;
  {
    auto stage = prepare_stage_dir(dir / "result");
    ASSERT_TRUE(stage.ok());
    // The stage is not empty when the block ends, so its destructor has to remove the contents
    // too.
    write_file(stage->path() / "partial.png", "x");
  }
  EXPECT_TRUE(hidden_work_files(dir.path()).empty());
}

// A failed create is returned as it is, so callers check ok() before they use the file.
Result<TempFile> temp_with(const TempDir& dir, const std::string& content) {
  auto temp = TempFile::create(dir.path(), ".vlmr-encode-", ".mp4");
  if (temp) write_file(temp->path(), content);
  return temp;
}

TEST(PublishTempFile, PublishesUnderTheFinalName) {
  TempDir dir;
  auto temp = temp_with(dir, "new");
  ASSERT_TRUE(temp.ok());
  // The six random characters sit before the extension, so the work file still ends in ".mp4".
  EXPECT_TRUE(std::regex_match(temp->path().filename().string(),
                               std::regex(R"(\.vlmr-encode-[A-Za-z0-9]{6}\.mp4)")));
  auto published = publish_temp_file(std::move(*temp), dir / "out.mp4", CancelFlag{});
  ASSERT_TRUE(published.ok()) << published.error();
  EXPECT_EQ(read_file(dir / "out.mp4"), "new");
  EXPECT_TRUE(hidden_work_files(dir.path()).empty());
}

TEST(PublishTempFile, FilePlantedAtTheDestinationStaysUntouched) {
  TempDir dir;
  auto temp = temp_with(dir, "new");
  ASSERT_TRUE(temp.ok());
  write_file(dir / "out.mp4", "planted");
  auto published = publish_temp_file(std::move(*temp), dir / "out.mp4", CancelFlag{});
  ASSERT_FALSE(published.ok());
  // publish_temp_file() returns the bare system error and path; the formatter puts the leading
  // words before it.
  EXPECT_EQ(format_result_save_error(published.error()),
            "결과 저장 실패: File exists (os error 17): " + (dir / "out.mp4").string());
  EXPECT_EQ(read_file(dir / "out.mp4"), "planted");
  EXPECT_TRUE(hidden_work_files(dir.path()).empty());
}

TEST(PublishTempFile, CancelDeletesTheTemporaryFile) {
  TempDir dir;
  auto temp = temp_with(dir, "new");
  ASSERT_TRUE(temp.ok());
  CancelFlag cancel;
  cancel.set();
  // The destination is free, so only the flag can cause this refusal. It has to be looked at
  // before the file takes its final name.
  auto published = publish_temp_file(std::move(*temp), dir / "out.mp4", cancel);
  ASSERT_FALSE(published.ok());
  EXPECT_EQ(published.error(), "취소됨");
  EXPECT_FALSE(fs::exists(dir / "out.mp4"));
  EXPECT_TRUE(hidden_work_files(dir.path()).empty());
}

TEST(PublishTempFile, FallsBackToHardLinkThenToCopy) {
  const FileOps no_rename{rename_unsupported, real_link};
  const FileOps neither{rename_unsupported, link_unsupported};
  // The first set leaves the hard link as the way through, the second only the copy.
  for (const FileOps* ops : {&no_rename, &neither}) {
    TempDir dir;
    // 3 x 1048576 + 17 = 3145745 is odd, so any even chunk size ends on a partial chunk.
    const std::string big(3 * 1048576 + 17, 'v');  // several copy chunks
    auto temp = temp_with(dir, big);
    ASSERT_TRUE(temp.ok());
    auto published = publish_temp_file(std::move(*temp), dir / "out.mp4", CancelFlag{}, *ops);
    ASSERT_TRUE(published.ok()) << published.error();
    EXPECT_EQ(read_file(dir / "out.mp4"), big);
    EXPECT_TRUE(hidden_work_files(dir.path()).empty());

    // The fallbacks refuse to replace just like the rename.
    auto again = temp_with(dir, "second");
    ASSERT_TRUE(again.ok());
    auto refused = publish_temp_file(std::move(*again), dir / "out.mp4", CancelFlag{}, *ops);
    ASSERT_FALSE(refused.ok());
    // The text is the same for link and copy, so callers cannot tell which route refused.
    EXPECT_EQ(refused.error(), "File exists (os error 17): " + (dir / "out.mp4").string());
    EXPECT_EQ(read_file(dir / "out.mp4"), big);
    EXPECT_TRUE(hidden_work_files(dir.path()).empty());
  }
}

TEST(PublishTempFile, CancelledCopyLeavesNothingBehind) {
  TempDir dir;
  write_file(dir / ".vlmr-encode-abcdef.mp4", std::string(2 * 1048576, 'x'));
  CancelFlag cancel;
  cancel.set();
  // With rename and link both failing, the copy is the only route left, and the flag must stop it
  // without leaving a partial destination.
  const FileOps neither{rename_unsupported, link_unsupported};
  auto moved =
      move_without_replace(dir / ".vlmr-encode-abcdef.mp4", dir / "out.mp4", cancel, neither);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), "취소됨");
  EXPECT_FALSE(fs::exists(dir / "out.mp4"));
}

}  // namespace
}  // namespace vlmr

namespace vlmr {
namespace {

// link() reports EPERM on a file system without hard links. That must lead to the copy just as
// EOPNOTSUPP does above.
int link_not_permitted(const char*, const char*) { return errno = EPERM, -1; }

TEST(LinkOrCopyIntoPlace, KeepsTheSourceAndNeverReplaces) {
  const FileOps no_links{rename_unsupported, link_not_permitted};
  for (const FileOps* ops : {&system_file_ops(), &no_links}) {
    TempDir dir;
    write_file(dir / "made.png", "frame");
    ASSERT_TRUE(link_or_copy_into_place(dir / "made.png", dir / "out.png", {}, *ops).ok());
    EXPECT_EQ(read_file(dir / "out.png"), "frame");
    // Unlike publish_temp_file(), this call leaves the source in place, whether the new name is a
    // link to it or a copy.
    EXPECT_EQ(read_file(dir / "made.png"), "frame");

    write_file(dir / "other.png", "other");
    auto taken = link_or_copy_into_place(dir / "other.png", dir / "out.png", {}, *ops);
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error(), "File exists (os error 17): " + (dir / "out.png").string());
    EXPECT_EQ(read_file(dir / "out.png"), "frame");

    CancelFlag cancel;
    cancel.set();
    // "new.png" is a free name, so the refusal comes from the flag and not from a file in the way.
    auto cancelled = link_or_copy_into_place(dir / "other.png", dir / "new.png", cancel, *ops);
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error(), "취소됨");
    EXPECT_FALSE(fs::exists(dir / "new.png"));
  }
}

}  // namespace
}  // namespace vlmr

namespace vlmr {
namespace {

// Reports neither an error nor progress. A loop that only watched for -1 would go round forever.
ssize_t accepts_nothing(int, const void*, std::size_t) { return 0; }
// Kept outside the function and never reset, so just the first call in the process is interrupted.
int writes_so_far = 0;
// For the ten bytes of "whole text" this means one interrupted call, then writes of 3, 3, 3 and 1.
ssize_t interrupted_then_short(int fd, const void* data, std::size_t size) {
  if (writes_so_far++ == 0) return errno = EINTR, -1;
  return ::write(fd, data, std::min<std::size_t>(size, 3));
}

TEST(WriteAll, EndsOnAWriteThatAcceptsNothingAndRepeatsShortOnes) {
  TempDir dir;
  const int fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto stuck = write_all(fd, "bytes", accepts_nothing);
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error(), "failed to write whole buffer");
  EXPECT_TRUE(write_all(fd, "whole text", interrupted_then_short).ok());
  ::close(fd);
  // The stuck attempt put nothing in the file, so the same descriptor could be used again and the
  // text stands alone.
  EXPECT_EQ(read_file(dir / "out"), "whole text");
}

// A device out of space part-way: three bytes land, then the write fails.
ssize_t fills_after_three(int fd, const void* data, std::size_t size) {
  static thread_local int calls = 0;
  // Even calls write and odd ones fail. "longer than three" gets three bytes out and then meets
  // ENOSPC, so a partial file exists that has to be removed.
  if (calls++ % 2 == 0) return ::write(fd, data, std::min<std::size_t>(size, 3));
  return errno = ENOSPC, -1;
}

TEST(PublishNewFile, AppearsWholeOrNotAtAllAndNeverReplaces) {
  TempDir dir;
  // publish_new_file() is checked for work files named ".tmp...", which hidden_work_files() would
  // not list.
  const auto leftovers = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path().filename().string().rfind(".tmp", 0) == 0)
        names.push_back(entry.path().filename().string());
    return names;
  };
  ASSERT_TRUE(publish_new_file(dir / "report.json", "{\n  \"ok\": true\n}").ok());
  EXPECT_EQ(read_file(dir / "report.json"), "{\n  \"ok\": true\n}");

  auto taken = publish_new_file(dir / "report.json", "second");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), "File exists (os error 17): " + (dir / "report.json").string());
  EXPECT_EQ(read_file(dir / "report.json"), "{\n  \"ok\": true\n}");

  // The write function is the fourth argument, so the mode has to be given as well.
  auto full = publish_new_file(dir / "partial.json", "longer than three", 0666, fills_after_three);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), "No space left on device (os error 28)");
  EXPECT_FALSE(fs::exists(dir / "partial.json"));
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace vlmr
