#include "toolrun/pinned_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "files/file_publish.h"
#include "foundation/paths.h"
#include "mediain/media_probe.h"
#include "test_support.h"
#include "toolrun/process.h"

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

// The bytes a feed sends for frames of `contents`: an IVF header (codec
// tag, the rate num/den as its time base's denominator and numerator, the
// frame count), then each frame's size, number and bytes.
std::string fed_stream(std::string_view tag, std::uint32_t num, std::uint32_t den,
                       const std::vector<std::string>& contents) {
  const auto le = [](std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return out;
  };
  std::string out = "DKIF" + le(0, 2) + le(32, 2) + std::string(tag) + le(0, 4) + le(num, 4) +
                    le(den, 4) + le(contents.size(), 4) + le(0, 4);
  for (std::size_t i = 0; i < contents.size(); ++i)
    out += le(contents[i].size(), 4) + le(i, 8) + contents[i];
  return out;
}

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

// The exit code of a child process that runs `body` with openat2 answered
// by `error_number`, as a seccomp filter of a container or an old kernel
// answers it; 100 + n for a child that could not be set up.
int exit_code_without_openat2(int error_number, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return 200;
  if (pid == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO | (static_cast<unsigned>(error_number) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      ::_exit(101);
    open_how how{};
    if (::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how) >= 0 || errno != error_number)
      ::_exit(102);
    ::_exit(body());
  }
  int status = 0;
  for (int i = 0; i < 12000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(10000);
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 300;
}

// Where openat2 is refused, opens beneath a root still follow no link: a
// checked input's folder swapped for a link to an outside folder is never
// read, by a pin, a reopen, a sequence's feed or a look at the path, and
// ordinary inputs are still read and converted.
TEST(InputPins, OpensBeneathTheRootHoldWithoutOpenat2) {
  Root r;
  testing::TempDir outside;
  testing::write_file(outside / "shots" / "clip.txt", "secret");
  for (int i = 0; i < static_cast<int>(InputPins::kHeldPins); ++i)
    testing::write_file(r.root / "held" / (std::to_string(i) + ".txt"), "x");
  auto made = run_tool_with_limits(
      "/usr/bin/ffmpeg",
      {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
       "testsrc2=size=32x24", "-frames:v", "1", (r.root / "still.png").native()},
      CancelFlag{}, std::chrono::seconds(120), 1 << 20);
  ASSERT_TRUE(made.ok()) << made.error();

  testing::write_file(outside / "shots" / "f_0001.png", "secret");
  testing::OpenWatch watch(outside / "shots");
  for (const int error_number : {ENOSYS, EPERM}) {
    testing::write_file(r.root / "shots" / "clip.txt", "checked");
    testing::write_file(r.root / "shots" / "late.txt", "checked");
    testing::write_file(r.root / "shots" / "f_0001.png", "ab");
    testing::write_file(r.root / "shots" / "f_0002.png", "cd");
    const int code = exit_code_without_openat2(error_number, [&] {
      const fs::path clip = r.root / "shots" / "clip.txt";  // held open
      const fs::path late = r.root / "shots" / "late.txt";  // opened again when used
      const fs::path still = r.root / "still.png";
      auto inputs = InputPins::create();
      if (!inputs->add(r.root, clip).ok()) return 1;
      for (int i = 0; i < static_cast<int>(InputPins::kHeldPins); ++i)
        if (!inputs->add(r.root, r.root / "held" / (std::to_string(i) + ".txt")).ok()) return 1;
      if (!inputs->add(r.root, late).ok() || !inputs->add(r.root, still).ok()) return 2;
      // A sequence's frames, fed one at a time through the same opens.
      const fs::path pattern = r.root / "shots" / "f_%04d.png";
      const std::vector<fs::path> frames = {r.root / "shots" / "f_0001.png",
                                            r.root / "shots" / "f_0002.png"};
      for (const fs::path& frame : frames)
        if (!inputs->add(r.root, frame).ok()) return 2;
      inputs->add_sequence(pattern, frames);
      const auto feed = [&] {
        return run_tool_with_limits(
            "/bin/sh", {"-c", "for a; do last=$a; done; cat \"$last\"", "sh", "-i", pattern},
            CancelFlag{}, std::chrono::seconds(60), 1 << 20);
      };
      ToolInputsScope scope(inputs);
      if (auto fed = feed(); !fed.ok() || fed->std_out != fed_stream("MPNG", 25, 1, {"ab", "cd"}))
        return 9;
      auto converted =
          run_tool_with_limits("/usr/bin/ffmpeg",
                               {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i",
                                still.native(), (r.root / "converted.jpg").native()},
                               CancelFlag{}, std::chrono::seconds(120), 1 << 20);
      if (!converted.ok() || !fs::is_regular_file(r.root / "converted.jpg")) return 3;

      fs::rename(r.root / "shots", r.root / "moved");
      fs::create_directory_symlink(outside / "shots", r.root / "shots");
      auto pinned = run_sh("cat \"$1\"", clip);
      if (!pinned.ok() || pinned->std_out != "checked") return 4;
      auto reopened = run_sh("cat \"$1\"", late);
      if (reopened.ok() || reopened.error() != kOutside) return 5;
      if (InputPins::create()->add(r.root, clip).error() != kOutside) return 6;
      const int handle = open_path_beneath(r.root, clip);
      if (handle >= 0 || errno != ELOOP) return 7;
      if (open_beneath(r.root, r.root / "moved" / ".." / "shots" / "clip.txt", O_RDONLY) >= 0)
        return 8;
      auto swapped = feed();
      if (swapped.ok() ||
          swapped.error() != "입력 파일이 확인 후 바뀌었습니다: " + frames[0].native())
        return 10;
      return 0;
    });
    EXPECT_EQ(code, 0) << "openat2 answered " << error_number;
    const std::vector<std::string> opened = watch.opened();
    EXPECT_TRUE(opened.empty()) << "openat2 answered " << error_number << ": " << opened.front();
    fs::remove(r.root / "shots");
    fs::rename(r.root / "moved", r.root / "shots");
  }
}

// An input opened again (past the held few) must be the file that was
// checked: a new version renamed over it, or the file changed in place,
// fails with a text naming it instead of being read under the old check.
TEST(InputPins, AnInputOpenedAgainIsTheFileChecked) {
  Root r;
  const struct {
    std::string name;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"unchanged", [](const fs::path&) {}},
      {"renamed over",
       [&](const fs::path& clip) {
         testing::write_file(r.root / "v2.txt", "a new version");
         fs::rename(r.root / "v2.txt", clip);
       }},
      {"rewritten", [](const fs::path& clip) { testing::write_file(clip, "longer text"); }},
      {"same size",
       [](const fs::path& clip) {
         // Only the time of the write tells: the size and the inode are the
         // old ones.
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         testing::write_file(clip, "CHECKED");
       }},
      {"linked and renamed back",
       [&](const fs::path& clip) {
         // What a backup or a swap put back does: the same file, unchanged.
         fs::create_hard_link(clip, r.root / "keep.txt");
         fs::rename(r.root / "keep.txt", clip);
       }},
  };
  for (const auto& c : cases) {
    auto inputs = InputPins::create();
    for (int i = 0; i < static_cast<int>(InputPins::kHeldPins); ++i) {
      const fs::path held = r.root / "held" / (std::to_string(i) + ".txt");
      testing::write_file(held, "x");
      ASSERT_TRUE(inputs->add(r.root, held).ok());
    }
    const fs::path clip = r.root / (c.name + ".txt");
    testing::write_file(clip, "checked");
    ASSERT_TRUE(inputs->add(r.root, clip).ok());
    c.change(clip);
    auto held = inputs->hold(clip);
    ASSERT_TRUE(held) << c.name;
    if (c.name == "unchanged" || c.name == "linked and renamed back") {
      EXPECT_TRUE(held->ok()) << held->error();
      continue;
    }
    ASSERT_FALSE(held->ok()) << c.name;
    EXPECT_EQ(held->error(), "입력 파일이 확인 후 바뀌었습니다: " + clip.native()) << c.name;
  }
}

// A sequence's frames, added as an operation adds them, and their pattern.
struct Frames {
  fs::path pattern;
  std::vector<fs::path> files;
};
Frames add_frames(InputPins& inputs, const fs::path& root, std::string_view extension,
                  const std::vector<std::string>& contents) {
  Frames frames{root / ("f_%04d." + std::string(extension)), {}};
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const fs::path frame = root / fmt::format("f_{:04}.{}", i + 1, extension);
    testing::write_file(frame, contents[i]);
    EXPECT_TRUE(inputs.add(root, frame).ok());
    frames.files.push_back(frame);
  }
  inputs.add_sequence(frames.pattern, frames.files);
  return frames;
}

// A tool given a sequence as an input reads its frames, in order, from a
// pipe: each frame whole and no larger, framed with its size and number
// in a stream whose time base is the input's rate; a tool that stops
// reading early ends the feed without harm; and the input's image2 options
// are replaced by the feed reader's.
TEST(InputPins, ASequenceIsFedToItsToolInOrder) {
  const std::vector<std::string> contents = {"a", "bb", "ccc", "dddd"};
  const std::string cat = "for a; do last=$a; done; cat \"$last\"";
  // Every argument but the pipe.
  const std::string listing =
      "n=0; for a; do n=$((n+1)); [ $n -lt $# ] && printf '%s ' \"$a\"; done; " + cat +
      " >/dev/null";
  const struct {
    std::string name;
    std::string extension;
    std::string rate;
    std::string script;
    std::string expected;
  } cases[] = {
      {"png", "png", "24", cat, fed_stream("MPNG", 24, 1, contents)},
      {"exr", "exr", "29.97", cat, fed_stream("EXR ", 2997, 100, contents)},
      {"jpeg at an NTSC rate", "JPG", "23.976023976023978", cat,
       fed_stream("MJPG", 24000, 1001, contents)},
      {"stops reading", "tga", "24", "for a; do last=$a; done; head -c 2 \"$last\"", "DK"},
      {"never opens it", "png", "24", "true", ""},
      {"options", "tif", "25", listing,
       "-t 2 -format_whitelist ivf -f ivf -fflags +genpts+noparse -r 25:1 -c:v tiff -i "},
  };
  // The memory watch opens the table it shares with the program's other
  // copies once, at the first run; what is counted is what each run opens.
  ASSERT_TRUE(
      run_tool_with_limits("/bin/true", {}, CancelFlag{}, std::chrono::seconds(60), 1024).ok());
  for (const auto& c : cases) {
    Root r;
    auto inputs = InputPins::create();
    const Frames frames = add_frames(*inputs, r.root, c.extension, contents);
    ToolInputsScope scope(inputs);
    const std::size_t before = open_descriptors();
    auto run =
        run_tool_with_limits("/bin/sh",
                             {"-c", c.script, "sh", "-framerate", c.rate, "-start_number", "1",
                              "-pattern_type", "sequence", "-t", "2", "-format_whitelist", "image2",
                              "-fflags", "+genpts", "-i", frames.pattern},
                             CancelFlag{}, std::chrono::seconds(60), 1 << 20);
    ASSERT_TRUE(run.ok()) << c.name << run.error();
    EXPECT_EQ(run->std_out, c.expected) << c.name;
    EXPECT_EQ(open_descriptors(), before) << c.name;
  }
}

// A sequence the feed cannot hand over (a format it has no decoder for, a
// pattern given other than as an input, a rate it cannot read as ffmpeg
// does) is refused naming the pattern; no tool
// reads its frames by name.
TEST(InputPins, ASequenceThatCannotBeFedIsRefused) {
  const struct {
    std::string extension;
    std::vector<std::string> before;
  } cases[] = {
      {"webp", {"-i"}}, {"png", {"-pattern"}}, {"exr", {}}, {"png", {"-framerate", "ntsc", "-i"}}};
  for (const auto& c : cases) {
    Root r;
    auto inputs = InputPins::create();
    const Frames frames = add_frames(*inputs, r.root, c.extension, {"a", "b"});
    ToolInputsScope scope(inputs);
    std::vector<std::string> args = {"-c", "cat \"$2\"", "sh"};
    args.insert(args.end(), c.before.begin(), c.before.end());
    args.push_back(frames.pattern.native());
    auto run =
        run_tool_with_limits("/bin/sh", args, CancelFlag{}, std::chrono::seconds(60), 1 << 20);
    ASSERT_FALSE(run.ok()) << c.extension;
    EXPECT_EQ(run.error(), "시퀀스를 도구에 전달할 수 없습니다: " + frames.pattern.native())
        << c.extension;
  }
}

// A frame that is not the file checked when its turn comes fails the run,
// naming the frame, whatever the tool's exit says.
TEST(InputPins, AFedFrameChangedSinceItsCheckFailsTheRun) {
  const struct {
    std::string name;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"renamed over",
       [](const fs::path& frame) {
         testing::write_file(frame.parent_path() / "v2", "new!");
         fs::rename(frame.parent_path() / "v2", frame);
       }},
      {"removed", [](const fs::path& frame) { fs::remove(frame); }},
      {"a link now",
       [](const fs::path& frame) {
         fs::rename(frame, frame.parent_path() / "kept");
         fs::create_symlink(frame.parent_path() / "kept", frame);
       }},
  };
  for (const auto& c : cases) {
    Root r;
    auto inputs = InputPins::create();
    std::vector<std::string> contents(24, "cccc");
    const Frames frames = add_frames(*inputs, r.root, "png", contents);
    c.change(frames.files[20]);
    ToolInputsScope scope(inputs);
    auto run = run_tool_with_limits(
        "/bin/sh", {"-c", "for a; do last=$a; done; cat \"$last\"", "sh", "-i", frames.pattern},
        CancelFlag{}, std::chrono::seconds(60), 1 << 20);
    ASSERT_FALSE(run.ok()) << c.name;
    EXPECT_EQ(run.error(), "입력 파일이 확인 후 바뀌었습니다: " + frames.files[20].native())
        << c.name;
  }
}

// The folder of tool names is a staging folder of the place given: a sweep
// of that place removes a killed owner's folder and leaves a live one; and
// a folder that cannot be made names where it was to be.
// A server root may hold '%'; the names its tools are given never do, or
// ffmpeg would read a still's name as a frame pattern.
TEST(InputPins, ToolNamesNeverHoldAPatternCharacter) {
  Root r;
  testing::TempDir place;
  const fs::path parent = place / "100%done";
  fs::create_directories(parent);
  const fs::path clip = r.root / "clip.png";
  testing::write_file(clip, "x");
  auto inputs = InputPins::create(parent);
  ASSERT_TRUE(inputs->add(r.root, clip).ok());
  auto held = inputs->hold(clip);
  ASSERT_TRUE(held && *held);
  const std::string name = (**held)->tool_name().native();
  EXPECT_EQ(name.find('%'), std::string::npos) << name;
  EXPECT_TRUE(name.ends_with("/clip.png")) << name;
  EXPECT_EQ(testing::read_file(name), "x");
}

TEST(InputPins, TheToolNamesFolderIsSweptOnceItsOwnerIsGone) {
  Root r;
  testing::TempDir place;
  const fs::path clip = r.root / "clip.txt";
  testing::write_file(clip, "x");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    auto inputs = InputPins::create(place.path());
    // A picture read for the operation's tools lives among its names.
    ToolInputsScope scope(inputs);
    auto picture = OwnPicture::create(".exr");
    const char done = inputs->add(r.root, clip).ok() && picture.ok() &&
                              (*picture)->path().native().starts_with(place.path().native())
                          ? 'y'
                          : 'n';
    if (::write(ready[1], &done, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  char done = 0;
  ASSERT_EQ(::read(ready[0], &done, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  ASSERT_EQ(done, 'y');

  auto live = InputPins::create(place.path());
  ASSERT_TRUE(live->add(r.root, clip).ok());
  const auto folders = [&] {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(place.path()))
      count += entry.path().filename().native().starts_with(".vlmr-inputs-");
    return count;
  };
  EXPECT_EQ(folders(), 2u);
  EXPECT_EQ(sweep_stale_staging(place.path()), 1u);
  EXPECT_EQ(folders(), 1u);
  for (const auto& entry : fs::recursive_directory_iterator(place.path()))
    EXPECT_FALSE(entry.path().filename().native().starts_with(".vlmr-picture-")) << entry.path();
  live.reset();
  EXPECT_EQ(folders(), 0u);

  const fs::path missing = place / "missing";
  const std::optional<std::string> saved = env_value("TMPDIR");
  ::setenv("TMPDIR", missing.c_str(), 1);
  auto in_temp = InputPins::create()->add(r.root, clip);
  saved ? ::setenv("TMPDIR", saved->c_str(), 1) : ::unsetenv("TMPDIR");
  ASSERT_FALSE(in_temp.ok());
  EXPECT_THAT(in_temp.error(), EndsWith(": " + missing.native()));
  auto in_place = InputPins::create(missing)->add(r.root, clip);
  ASSERT_FALSE(in_place.ok());
  EXPECT_EQ(in_place.error(), "No such file or directory (os error 2): " + missing.native());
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
