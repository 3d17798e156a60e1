#include "foundation/pinned_files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "foundation/media_probe.h"
#include "foundation/process.h"
#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kOutside = "Source is outside the allowed input directories";

// A shell run of `script` with `arg` as $1.
Result<ToolOutput> run_sh(const std::string& script, const fs::path& arg) {
  return run_tool_with_limits("/bin/sh", {"-c", script, "sh", arg.native()}, CancelFlag{},
                              std::chrono::seconds(60), 1 << 20);
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

struct Root {
  testing::TempDir dir;
  fs::path root = fs::canonical(dir.path());
};

// The old fault: pins were found by path text in one table, so a tool got
// the newest pin of its path, another operation's, and read whatever that
// descriptor became once the other operation ended.
TEST(InputPins, AnOperationsToolReadsItsOwnPinWhenAnotherEnds) {
  Root r;
  const fs::path clip = r.root / "clip.txt";
  testing::write_file(clip, "checked");
  auto second = InputPins::create();
  ASSERT_TRUE(second->add(r.root, clip).ok());
  auto first = InputPins::create();
  ASSERT_TRUE(first->add(r.root, clip).ok());

  Result<ToolOutput> seen = fail("not run");
  std::thread tool([&, inputs = second] {
    ToolInputsScope scope(inputs);
    seen = run_sh("sleep 0.5; cat \"$1\"", clip);
  });
  // The first operation ends while the second's tool waits to read; its
  // descriptor number is taken at once by another file, and the path now
  // leads to a new file.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  first.reset();
  testing::write_file(r.root / "other.txt", "another file");
  const int reused = ::open((r.root / "other.txt").c_str(), O_RDONLY | O_CLOEXEC);
  testing::write_file(r.root / "new.txt", "replaced");
  fs::rename(r.root / "new.txt", clip);
  tool.join();
  ::close(reused);
  ASSERT_TRUE(seen.ok()) << seen.error();
  EXPECT_EQ(seen->std_out, "checked");

  // Without the operation bound, a tool reads the path as it is now.
  auto by_name = run_sh("cat \"$1\"", clip);
  ASSERT_TRUE(by_name.ok());
  EXPECT_EQ(by_name->std_out, "replaced");
  // The second operation's own tools still read the file it checked.
  ToolInputsScope scope(second);
  auto again = run_sh("cat \"$1\"", clip);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->std_out, "checked");
}

// A tool is given a name with the input's extension, and every text the
// run hands back names the user's path.
TEST(InputPins, ToolsSeeTheExtensionAndTextsNameTheUsersPath) {
  Root r;
  const fs::path clip = r.root / "shot 01.tga";
  testing::write_file(clip, "frame");
  auto inputs = InputPins::create();
  ASSERT_TRUE(inputs->add(r.root, clip).ok());
  ASSERT_TRUE(inputs->add(r.root, clip).ok());  // named twice: one input
  ToolInputsScope scope(inputs);

  auto named = run_sh("printf %s \"$1\"", clip);
  ASSERT_TRUE(named.ok()) << named.error();
  EXPECT_THAT(named->std_out, EndsWith("/shot 01.tga"));
  EXPECT_NE(named->std_out, clip.native());

  auto failed = run_sh("echo \"$1: Invalid data found\" >&2; exit 1", clip);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error(), HasSubstr(clip.native() + ": Invalid data found"));
  EXPECT_THAT(failed.error(), Not(HasSubstr(named->std_out)));

  auto [sender, receiver] = progress_channel();
  auto streamed =
      run_tool_streaming("/bin/sh", {"-c", "echo \"reading $1\" >&2; exit 3", "sh", clip.native()},
                         {}, std::nullopt, CancelFlag{}, sender);
  sender = ProgressSender();
  ASSERT_FALSE(streamed.ok());
  EXPECT_THAT(streamed.error(), HasSubstr("reading " + clip.native()));
  std::vector<std::string> lines;
  while (auto event = receiver.recv())
    if (const auto* log = std::get_if<event::Log>(&*event)) lines.push_back(log->line);
  EXPECT_THAT(lines, ::testing::ElementsAre("reading " + clip.native()));

  auto first = inputs->hold(clip);
  auto second = inputs->hold(clip);
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ(**first, **second);
}

// Refusals of the policy say so; every other failure says what it is.
TEST(InputPins, PinFailuresSayWhatTheyAre) {
  Root r;
  testing::TempDir outside;
  testing::write_file(outside / "secret.txt", "secret");
  fs::create_symlink(outside / "secret.txt", r.root / "link.txt");
  fs::create_directory(r.root / "folder");
  const struct {
    fs::path path;
    std::string text;
  } cases[] = {
      {r.root / "link.txt", std::string(kOutside)},
      {r.root / "folder", std::string(kOutside)},
      {outside / "secret.txt", std::string(kOutside)},
      {r.root / "missing.txt", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto inputs = InputPins::create();
    auto added = inputs->add(r.root, c.path);
    ASSERT_FALSE(added.ok()) << c.path;
    EXPECT_EQ(added.error(), c.text) << c.path;
  }

  // A shortage of descriptors.
  testing::write_file(r.root / "clip.txt", "x");
  auto inputs = InputPins::create();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 3;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto starved = inputs->add(r.root, r.root / "clip.txt");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(starved.ok());
  EXPECT_EQ(starved.error(), "Too many open files (os error 24)");
}

// Many inputs keep only a few descriptors open; the others are opened
// again, checked as before, while something uses them.
TEST(InputPins, ManyInputsHoldFewDescriptors) {
  Root r;
  const std::size_t before = open_descriptors();
  auto inputs = InputPins::create();
  for (int i = 0; i < 64; ++i) {
    const fs::path clip = r.root / ("clip" + std::to_string(i) + ".txt");
    testing::write_file(clip, std::to_string(i));
    ASSERT_TRUE(inputs->add(r.root, clip).ok());
  }
  EXPECT_LE(open_descriptors(), before + InputPins::kHeldPins + 1);

  const fs::path last = r.root / "clip63.txt";
  ToolInputsScope scope(inputs);
  auto read = run_sh("cat \"$1\"", last);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->std_out, "63");
  // Swapped for a link since its check: refused when it is opened again.
  testing::TempDir outside;
  testing::write_file(outside / "secret.txt", "secret");
  fs::remove(last);
  fs::create_symlink(outside / "secret.txt", last);
  auto swapped = run_sh("cat \"$1\"", last);
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error(), kOutside);
}

void make_clip(const fs::path& path, double seconds) {
  auto made =
      run_tool_with_limits("/usr/bin/ffmpeg",
                           {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                            "-i", "testsrc2=size=64x48:rate=10:duration=" + std::to_string(seconds),
                            "-c:v", "mpeg4", path.native()},
                           CancelFlag{}, std::chrono::seconds(120), 1 << 20);
  ASSERT_TRUE(made.ok()) << made.error();
}

// The memo keys a probe by the file ffprobe read (the pin), not by what the
// path leads to when the probe is stored: a new version renamed over the
// path during an operation is probed anew afterwards.
TEST(InputPins, TheProbeMemoKeysAProbeByTheFileRead) {
  Root r;
  const fs::path clip = r.root / "clip.mp4";
  make_clip(clip, 0.5);
  make_clip(r.root / "v2.mp4", 3);
  const MediaTools tools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};
  MediaProbeMemo memo;
  {
    auto inputs = InputPins::create();
    ASSERT_TRUE(inputs->add(r.root, clip).ok());
    ToolInputsScope scope(inputs);
    fs::rename(r.root / "v2.mp4", clip);
    auto during = memo.probe(tools, clip, CancelFlag{});
    ASSERT_TRUE(during.ok()) << during.error();
    EXPECT_NEAR(during->duration, 0.5, 0.15);
  }
  auto after = memo.probe(tools, clip, CancelFlag{});
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_NEAR(after->duration, 3.0, 0.15);
}

}  // namespace
}  // namespace vlmr
