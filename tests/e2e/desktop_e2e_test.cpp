// `vlmr-encoder` with no arguments, run as a user would, offscreen.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the encoder's programs as separate processes and judges them from outside, by exit
// status, the files they leave, their printed lines and what /proc says. A test builds a full
// environment with env, launches through spawn or start, waits for a visible sign of readiness,
// then sends a signal or lets the child end by itself, and reaps it with wait_exit or exit_within.
// Output goes to files named out and err in a folder given to spawn, so children alive together
// need separate folders: a later spawn into the same folder truncates both files. The text here is
// the whole state file expected after a first run, compared byte for byte, so key order, spacing
// and the missing final newline all count.
constexpr std::string_view kDefaultFile =
    "{\n  \"schema\": 1,\n  \"library\": [],\n  \"history\": [],\n  \"presets\": [],\n"
    "  \"settings\": {\n    \"language\": \"ko\",\n    \"theme\": \"pro-dark\",\n"
    "    \"background_image\": null,\n    \"crf\": 18,\n    \"output_dir\": null,\n"
    "    \"ocio_config\": null,\n    \"workers\": 2,\n    \"retries\": 1,\n"
    "    \"auto_copy_gif\": true,\n    \"error_reporting_enabled\": false\n  },\n"
    "  \"library_undo\": null\n}";

// A started process and the files that receive its output. It doesn't reap the process; the test
// has to do so through wait_exit or exit_within.
struct Child {
  pid_t pid = -1;
  fs::path out, err;
};

// Launches through posix_spawn, which does no PATH search, so the program is given as a path. The
// child sees just the variables in env and inherits none from the test.
Child spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const fs::path& streams) {
  Child child{.out = streams / "out", .err = streams / "err"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input reads end of file at once, so a child can't wait for the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, child.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, child.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // argv and envp hold bare pointers into these strings. Both string vectors are complete before
  // the first pointer is taken and live past the posix_spawn call; adding a string later could
  // move the text and leave the pointers dangling.
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
    ADD_FAILURE() << "cannot start " << program;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

// Gives the exit code, or the negated signal number when a signal ended the process: a clean exit
// gives 0, death by SIGTERM (15) gives -15. A test expecting 0 therefore also proves that the
// signal was handled rather than fatal.
int wait_exit(pid_t pid) {
  int status = 0;
  // A signal arriving in the test itself can interrupt waitpid; the call is repeated then, since
  // status isn't filled in yet.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Asks up to 600 times with 50 ms between, so about 30 s plus the time the checks take. The first
// check comes before any sleep, and a timeout answers false for the caller to report.
template <class F>
bool wait_until(F done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The link follows an exec, so the answer changes while the pid stays the same. If the link can't
// be read the result is empty, which a polling caller takes as not yet.
std::string exe_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec).string();
}

// The signals the process catches, from /proc/<pid>/status.
std::uint64_t caught_signals(pid_t pid) {
  const std::string status = testing::read_file(fs::path("/proc") / std::to_string(pid) / "status");
  // The searched label is 8 characters long with its colon and tab, hence the offset below; the 16
  // characters after it are a 64-bit mask in hex. With no such line the answer is 0, meaning no
  // signal caught.
  const auto at = status.find("SigCgt:\t");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + 8, 16), nullptr, 16);
}

// Signal n is bit n-1 of the mask, so SIGHUP (1), SIGINT (2) and SIGTERM (15) make 0x1 + 0x2 +
// 0x4000 = 0x4003. All three bits must be set: a mask of 0x4001 still answers false.
bool catches_quit_signals(pid_t pid) {
  const std::uint64_t wanted =
      (1ull << (SIGTERM - 1)) | (1ull << (SIGHUP - 1)) | (1ull << (SIGINT - 1));
  return (caught_signals(pid) & wanted) == wanted;
}

// Gives the children of one test a common runtime folder and a default streams folder. GoogleTest
// builds a new fixture for each test, so neither is shared between tests.
class DesktopProcess : public ::testing::Test {
 protected:
  // XDG_RUNTIME_DIR is required to be accessible to its owner alone, and Qt complains about other
  // permissions.
  void SetUp() override { ::chmod(runtime_.path().c_str(), 0700); }
  // Builds the complete environment of a child. The home folder is the test's own, so the user's
  // real settings aren't touched, and the offscreen platform lets Qt run without a display.
  // Entries in extra are appended, not merged, so a name already set here shouldn't be repeated
  // there.
  std::vector<std::string> env(const fs::path& home, std::vector<std::string> extra = {}) {
    std::vector<std::string> e = {"HOME=" + home.string(), "QT_QPA_PLATFORM=offscreen",
                                  "XDG_RUNTIME_DIR=" + runtime_.path().string(),
                                  std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "")};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  // Starts the program and waits until the desktop program runs in the
  // same process, catches the quit signals and has made its data folder.
  Child start(const std::vector<std::string>& environment, const fs::path& data_folder) {
    Child child = spawn(VLMR_CLI_PROGRAM, {}, environment, streams_.path());
    // A timeout is recorded as a failure but the child is still returned, so the calling test goes
    // on and can reap it.
    EXPECT_TRUE(wait_until([&] {
      // The handlers matter most: a signal sent before they are installed would kill the process
      // by default action and wait_exit would give, say, -15 instead of 0. The folder check tells
      // something only when the test didn't create that folder itself.
      return exe_of(child.pid).ends_with("/vlmr-encoder-desktop") &&
             catches_quit_signals(child.pid) && fs::exists(data_folder);
    })) << testing::read_file(child.err);
    return child;
  }
  testing::TempDir runtime_, streams_;
};

TEST_F(DesktopProcess, TerminateSignalEndsItCleanlyAndTheFirstSaveIsTheDefaultFile) {
  testing::TempDir home;
  // With no VLMR_STATE_DIR in the environment, the data folder is the one below HOME.
  const fs::path data = home / ".local/share/vlmr-encoder-brisa";
  Child child = start(env(home.path()), data);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(fs::is_directory(data));
  ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(child.pid), 0) << testing::read_file(child.err);
  EXPECT_EQ(testing::read_file(data / "state.json"), kDefaultFile);
}

// The file carries schema 2, while the program itself writes schema 1. Quitting normally must not
// replace it with defaults, so the text is compared whole after a clean exit.
TEST_F(DesktopProcess, AFileThatFailedToLoadIsLeftAsItWas) {
  testing::TempDir home, state;
  const std::string broken = R"({"schema": 2, "settings": {"theme": "light"}})";
  testing::write_file(state / "state.json", broken);
  Child child = start(env(home.path(), {"VLMR_STATE_DIR=" + state.path().string()}), state.path());
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::kill(child.pid, SIGHUP), 0);
  EXPECT_EQ(wait_exit(child.pid), 0);
  EXPECT_EQ(testing::read_file(state / "state.json"), broken);
  // VLMR_STATE_DIR replaces the folder below HOME, so that one must not appear as well.
  EXPECT_FALSE(fs::exists(home / ".local/share/vlmr-encoder-brisa"));
}

// /proc also holds entries that aren't processes, such as "self" and "meminfo"; a name made of
// digits alone marks a process.
bool is_pid(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// The pids of the running processes below `ancestor` (tools run under a
// supervisor of their own) whose command name is `name`.
std::vector<pid_t> descendants_named(pid_t ancestor, const std::string& name) {
  // The parent table is filled from the whole listing before any walk begins, because a process
  // can be listed before its ancestors.
  std::map<pid_t, pid_t> parents;
  std::vector<pid_t> named;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    if (!is_pid(entry)) continue;
    const std::string stat = testing::read_file(entry.path() / "stat");
    // The command name stands in parentheses and may itself contain spaces or parentheses, so it
    // runs from the first "(" to the last ")". From "42 (a) b) S 7" the name is "a) b", the state
    // S and the parent 7.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    const auto pid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    parents[pid] = ppid;
    if (stat.substr(open + 1, close - open - 1) == name) named.push_back(pid);
  }
  std::vector<pid_t> found;
  for (pid_t pid : named) {
    // Climbs from parent to parent, starting above the process, so the ancestor never counts as
    // its own descendant. With ancestor 100, supervisor 120 and tool 130 the walk goes 120, 100
    // and matches. It gives up at pid 1 or at a parent that wasn't listed, for which 0 ends the
    // loop.
    for (pid_t up = parents[pid]; up > 1; up = parents.count(up) ? parents[up] : 0) {
      if (up == ancestor) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// Whether any process still names `text` in its command line.
bool any_process_mentions(const std::string& text) {
  std::error_code ec;
  // Looks at all listed processes rather than at descendants, since a tool whose parent has died
  // is adopted by another process and would escape a walk up the tree.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    if (!is_pid(entry)) continue;
    std::string line = testing::read_file(entry.path() / "cmdline");
    // The arguments in cmdline are separated by NUL bytes; spaces make the line searchable as
    // ordinary text.
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Encodes a 40 s clip, sends SIGTERM midway and checks four things: the encoder stops soon, the
// program exits with 0, no partial output remains, and the state file is still written.
TEST_F(DesktopProcess, TerminateDuringAnEncodeCancelsItLeavesNothingAndKeepsTheSettings) {
  testing::TempDir home, state, media;
  const fs::path clip = media / "clip.mp4";
  // Long enough that the encode is still running when the signal comes.
  Child made = spawn("/usr/bin/ffmpeg",
                     {"-hide_banner", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                      "testsrc2=size=1280x720:rate=24:duration=40", "-c:v", "libx264", "-preset",
                      "ultrafast", "-pix_fmt", "yuv420p", clip.string()},
                     env(home.path()), streams_.path());
  ASSERT_EQ(wait_exit(made.pid), 0) << testing::read_file(made.err);

  // A folder apart from streams_ keeps the driver's output away from what the clip's maker wrote,
  // so the wait for a non-empty file can't be met by older text.
  testing::TempDir driver_streams;
  Child child = spawn(VLMR_DESKTOP_CLOSE_DRIVER, {},
                      env(home.path(), {"VLMR_STATE_DIR=" + state.path().string(),
                                        "VLMR_TEST_CLIP=" + clip.string()}),
                      driver_streams.path());
  ASSERT_TRUE(wait_until([&] { return !testing::read_file(child.out).empty(); }))
      << testing::read_file(child.err);
  ASSERT_EQ(testing::read_file(child.out), "started\n");
  std::vector<pid_t> encoders;
  ASSERT_TRUE(wait_until([&] {
    // The pids are kept from before the signal. Afterwards the tools may be adopted elsewhere, and
    // descendants_named would no longer find them even if they ran on.
    encoders = descendants_named(child.pid, "ffmpeg");
    return !encoders.empty();
  }));
  // Let it write part of the result.
  std::this_thread::sleep_for(500ms);
  // Guards the meaning of the test: had the encode ended by itself, the signal would have nothing
  // to cancel and the checks below would pass for the wrong reason.
  ASSERT_FALSE(descendants_named(child.pid, "ffmpeg").empty()) << "the encode ended too soon";

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
  const auto encoders_gone = [&] {
    return std::all_of(encoders.begin(), encoders.end(), testing::process_gone);
  };
  // Polls at 10 ms to time the stop closely. The 60 s cap only keeps the test from hanging; the
  // real limit is the 5 s expectation below.
  while (!encoders_gone() && std::chrono::steady_clock::now() - signalled < 60s)
    std::this_thread::sleep_for(10ms);
  const auto stopped = std::chrono::steady_clock::now() - signalled;
  // Reaped after the encoders are timed, so the two durations stay separate: how long the encoder
  // lived on and how long the whole program took.
  EXPECT_EQ(wait_exit(child.pid), 0) << testing::read_file(child.err);
  const auto exited = std::chrono::steady_clock::now() - signalled;
  EXPECT_TRUE(encoders_gone());
  // Far below the 40 s the encode would take, with room for a busy machine.
  EXPECT_LE(stopped, 5s) << "the encoder ran on for "
                         << std::chrono::duration<double>(stopped).count() << " s";
  std::printf("encoder gone after %.3f s, program ended after %.3f s\n",
              std::chrono::duration<double>(stopped).count(),
              std::chrono::duration<double>(exited).count());
  EXPECT_FALSE(any_process_mentions(media.path().string()));

  // Neither the result nor its staging file is left beside the clip.
  std::vector<fs::path> left;
  for (const auto& entry : fs::recursive_directory_iterator(media.path()))
    if (!entry.is_directory()) left.push_back(entry.path());
  // Comparing with a list of one proves both that nothing was added and that the source clip is
  // still there.
  EXPECT_EQ(left, std::vector<fs::path>{clip});
  // The default file has crf 18, so finding 20 can't come from defaults being written.
  EXPECT_THAT(testing::read_file(state / "state.json"), ::testing::HasSubstr("\"crf\": 20,"));
}

// The exit status once the process has ended, or none when it still runs
// after `limit` (it is killed then).
std::optional<int> exit_within(pid_t pid, std::chrono::seconds limit) {
  // The steady clock isn't moved by changes to the system time, so the limit holds.
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    // With an error other than an interruption, such as a child already reaped, there is nothing
    // to wait for or kill. None can thus also mean that the status couldn't be had.
    if (ended < 0 && errno != EINTR) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  (void)wait_exit(pid);
  // Reached after the kill and the reaping, so a process that overran its limit doesn't linger
  // into the next check.
  return std::nullopt;
}

// One clip serves all the kinds, while each kind gets its own state and streams folders, so
// nothing saved or printed by one run reaches the next.
TEST_F(DesktopProcess, ClosingTheWindowDuringAJobEndsTheProgramWhateverElseIsOpen) {
  testing::TempDir home, media;
  const fs::path clip = media / "clip.mp4";
  Child made = spawn("/usr/bin/ffmpeg",
                     {"-hide_banner", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                      "testsrc2=size=1280x720:rate=24:duration=40", "-c:v", "libx264", "-preset",
                      "ultrafast", "-pix_fmt", "yuv420p", clip.string()},
                     env(home.path()), streams_.path());
  ASSERT_EQ(wait_exit(made.pid), 0) << testing::read_file(made.err);

  // Each kind of window or page that may be open, or have been, when the
  // main window is closed.
  for (const char* kind :
       {"none", "chooser", "chooser-answered", "pick-list", "tooltip", "clip-page", "reference",
        "library", "settings", "logs", "cancelled-job"}) {
    SCOPED_TRACE(kind);
    testing::TempDir state, driver_streams;
    Child child = spawn(VLMR_DESKTOP_CLOSE_DRIVER, {},
                        env(home.path(), {"VLMR_STATE_DIR=" + state.path().string(),
                                          "VLMR_TEST_CLIP=" + clip.string(),
                                          std::string("VLMR_TEST_CLOSE_WITH=") + kind}),
                        driver_streams.path());
    ASSERT_TRUE(wait_until([&] { return !testing::read_file(child.out).empty(); }))
        << testing::read_file(child.err);
    // "started\n" is 8 characters. Just the beginning is compared, because the driver may already
    // have printed its next line when the file is read.
    ASSERT_EQ(testing::read_file(child.out).substr(0, 8), "started\n")
        << testing::read_file(child.out);
    ASSERT_TRUE(wait_until([&] { return testing::read_file(child.out) == "started\nclosed\n"; }))
        << testing::read_file(child.out) << testing::read_file(child.err);
    const auto closed = std::chrono::steady_clock::now();
    // Far below the 40 s the encode would take, with room for a busy machine.
    const std::optional<int> status = exit_within(child.pid, 30s);
    const auto ended = std::chrono::steady_clock::now() - closed;
    // Neither a result nor a staging file is left beside the clip.
    std::vector<fs::path> left;
    // What was left is noted first and deleted right after, before the early continue below, so
    // one kind's leftovers can't fail the kinds that follow.
    for (const auto& entry : fs::recursive_directory_iterator(media.path()))
      if (!entry.is_directory()) left.push_back(entry.path());
    for (const auto& entry : fs::directory_iterator(media.path()))
      if (entry.path() != clip) fs::remove_all(entry.path());
    // No status means exit_within gave up on the program. That kind is reported and the loop moves
    // on, so the other kinds are still tried.
    if (!status) {
      ADD_FAILURE() << "the program ran on after its window was closed";
      continue;
    }
    EXPECT_EQ(*status, 0) << testing::read_file(child.err);
    std::printf("%s: ended %.3f s after the close\n", kind,
                std::chrono::duration<double>(ended).count());
    EXPECT_FALSE(any_process_mentions(media.path().string()));
    EXPECT_EQ(left, std::vector<fs::path>{clip});
  }
}

// waitpid with WNOHANG gives 0 while a child still runs. If the child has ended, this call reaps
// it and a later wait_exit can't get its status, so use it where the process is expected to be
// alive.
bool running(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// One window per state folder: a second start shows the first window and
// ends, so neither saves over what the other wrote; once the first has
// ended, even killed, the next start opens its own.
TEST_F(DesktopProcess, ASecondStartOnTheSameStateFolderShowsTheFirstWindowAndEnds) {
  testing::TempDir home, state;
  const std::vector<std::string> environment =
      env(home.path(), {"VLMR_STATE_DIR=" + state.path().string()});
  const fs::path result = home / "kept.mp4";
  testing::write_file(result, "");
  // Starts from a library entry and a theme that differ from the defaults, so the saved file shows
  // whether the first window's content survived the second start.
  testing::write_file(state / "state.json",
                      R"({"schema": 1, "library": [{"path": ")" + result.string() +
                          R"(", "source": null, "created_at": 5, "kind": "mp4"}],)"
                          R"( "settings": {"theme": "light"}})");
  Child first = start(environment, state.path());
  // The state folder exists beforehand, so start can return before the socket is there. Waiting
  // for it makes sure the second start has something to find.
  ASSERT_TRUE(wait_until([&] { return fs::exists(state / "desktop.socket"); }));

  testing::TempDir second_streams;
  Child second = spawn(VLMR_CLI_PROGRAM, {}, environment, second_streams.path());
  EXPECT_EQ(exit_within(second.pid, 60s), std::optional<int>(0)) << testing::read_file(second.err);
  // Checked before the signal: the second start must end by itself without taking the first one
  // with it.
  EXPECT_TRUE(running(first.pid));
  ASSERT_EQ(::kill(first.pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(first.pid), 0) << testing::read_file(first.err);
  const std::string saved = testing::read_file(state / "state.json");
  EXPECT_THAT(saved, ::testing::HasSubstr(result.string()));
  EXPECT_THAT(saved, ::testing::HasSubstr("\"theme\": \"light\""));

  // A killed owner leaves its socket behind; the next start takes over and
  // a start after it is shown that one's window.
  Child third = start(environment, state.path());
  ASSERT_TRUE(wait_until([&] { return fs::exists(state / "desktop.socket"); }));
  // SIGKILL can't be caught, so the process gets no chance to remove its socket; the assertion
  // below confirms that the stale one is really there.
  ASSERT_EQ(::kill(third.pid, SIGKILL), 0);
  (void)wait_exit(third.pid);
  ASSERT_TRUE(fs::exists(state / "desktop.socket"));
  // The stale socket is already in place, so waiting for that path would prove nothing here;
  // start's wait for the signal handlers is what comes between this launch and the fifth.
  Child fourth = start(environment, state.path());
  testing::TempDir fifth_streams;
  Child fifth = spawn(VLMR_CLI_PROGRAM, {}, environment, fifth_streams.path());
  EXPECT_EQ(exit_within(fifth.pid, 60s), std::optional<int>(0)) << testing::read_file(fifth.err);
  EXPECT_TRUE(running(fourth.pid)) << testing::read_file(fourth.err);
  ASSERT_EQ(::kill(fourth.pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(fourth.pid), 0) << testing::read_file(fourth.err);
}

// A folder or a pipe in the lock file's place: the program opens no window,
// says which path is in the way and leaves it, and the state file, alone.
TEST_F(DesktopProcess, ALockPathThatIsNoRegularFileIsRefusedNamingIt) {
  for (const char* kind : {"folder", "pipe"}) {
    SCOPED_TRACE(kind);
    testing::TempDir home, state;
    const fs::path lock = state / "desktop.lock";
    // Compared as a string_view because == on two C strings would compare addresses, not text.
    if (std::string_view(kind) == "folder") {
      fs::create_directory(lock);
    } else {
      // Opening a pipe can block until its other end is opened. A program stuck there would
      // overrun the limit below and give none instead of 1.
      ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    }
    testing::TempDir streams;
    // Uses spawn rather than start, whose wait is for a running desktop program, while this one is
    // expected to end with 1.
    Child child =
        spawn(VLMR_CLI_PROGRAM, {}, env(home.path(), {"VLMR_STATE_DIR=" + state.path().string()}),
              streams.path());
    EXPECT_EQ(exit_within(child.pid, 60s), std::optional<int>(1));
    EXPECT_THAT(testing::read_file(child.err), ::testing::HasSubstr(lock.string()));
    EXPECT_FALSE(fs::exists(state / "state.json"));
    EXPECT_FALSE(fs::exists(state / "desktop.socket"));
    // symlink_status examines the path itself without following a link, so a regular file put in
    // its place would show.
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(lock)));
  }
}

// Every card's first job after the program starts, in the program's own
// window, clicked with the mouse: from the click on the start button until
// the job has ended the window never paints "작업 완료" or an enabled start
// button; once it has ended, it paints both.
TEST_F(DesktopProcess, EachCardsFirstJobPaintsCompletedOnlyAtItsEnd) {
  testing::TempDir home, media;
  const fs::path clip = media / "clip.mp4";
  std::vector<fs::path> png, exr;
  fs::create_directories(media / "png");
  fs::create_directories(media / "exr");
  // Makes small inputs so the jobs are short: a one-second clip of 24 frames and three PNG frames,
  // which ffmpeg numbers from 1 as f.0001.png to f.0003.png. The loop below builds the same names.
  std::vector<std::vector<std::string>> makers = {
      {"/usr/bin/ffmpeg", "-hide_banner", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
       "testsrc2=size=160x90:rate=24:duration=1", "-c:v", "libx264", "-preset", "ultrafast",
       "-pix_fmt", "yuv420p", clip.string()},
      {"/usr/bin/ffmpeg", "-hide_banner", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
       "testsrc2=size=160x90:rate=10", "-frames:v", "3", (media / "png/f.%04d.png").string()}};
  for (int i = 1; i <= 3; ++i) {
    png.push_back(media / "png" / ("f.000" + std::to_string(i) + ".png"));
    exr.push_back(media / "exr" / ("shot.000" + std::to_string(i) + ".exr"));
    makers.push_back({"/usr/bin/oiiotool", "--pattern", "constant:color=0.5,0.2,0.1", "160x90", "3",
                      "-d", "half", "-o", exr.back().string()});
  }
  for (const auto& maker : makers) {
    Child made =
        spawn(maker.front(), {maker.begin() + 1, maker.end()}, env(home.path()), streams_.path());
    ASSERT_EQ(wait_exit(made.pid), 0) << testing::read_file(made.err);
  }
  // One path a line, the form in which the driver splits VLMR_TEST_INPUTS.
  const auto lines = [](const std::vector<fs::path>& paths) {
    std::string text;
    for (const fs::path& path : paths) text += path.string() + "\n";
    return text;
  };
  // Pairs each card number with its inputs: the PNG sequence for 3, the EXR sequence for 5, a
  // single EXR for 6 and the clip for the rest.
  const std::vector<std::pair<int, std::vector<fs::path>>> cards = {
      {0, {clip}}, {1, {clip}}, {2, {clip}}, {3, png}, {4, {clip}}, {5, exr}, {6, {exr.front()}}};
  // A fresh program for each card, all at once.
  struct Run {
    int card;
    testing::TempDir state, streams;
    Child child;
  };
  // Each run owns the folders its child works in, so it must outlive that child. Holding runs by
  // pointer keeps them in place while the vector grows.
  std::vector<std::unique_ptr<Run>> runs;
  for (const auto& [card, inputs] : cards) {
    auto run = std::make_unique<Run>();
    run->card = card;
    run->child =
        spawn(VLMR_DESKTOP_FIRST_RUN_DRIVER, {},
              env(home.path(),
                  {"VLMR_STATE_DIR=" + run->state.path().string(),
                   "VLMR_TEST_INPUTS=" + lines(inputs), "VLMR_TEST_CARD=" + std::to_string(card),
                   "VLMR_OCIO_CONFIG=" +
                       (fs::path(VLMR_SOURCE_DIR) / "assets/aces_1.2/config.ocio").string()}),
              run->streams.path());
    runs.push_back(std::move(run));
  }
  for (const auto& run : runs) {
    SCOPED_TRACE(run->card);
    // The limit starts when this run's turn comes, not at its launch, so runs later in the list
    // have had more time already.
    const std::optional<int> status = exit_within(run->child.pid, 240s);
    const std::string out = testing::read_file(run->child.out);
    EXPECT_EQ(status, std::optional<int>(0)) << out << testing::read_file(run->child.err);
    // From the click on: paints of the running job (the button off, no
    // completion), then the end alone (the button on, "작업 완료"), with
    // no job coming back after it.
    std::vector<std::string> paints;
    // Paints printed before "pressed" are dropped, and so is whatever follows "ended", which
    // leaves the paints of the job itself. "paint 0 x" is stored as "0 x", with the button's state
    // as its first character.
    bool pressed = false;
    std::string end;
    std::istringstream printed(out);
    for (std::string line; std::getline(printed, line);) {
      if (line == "pressed") pressed = true;
      if (line.starts_with("ended ")) end = line.substr(6);
      if (!pressed || !end.empty()) continue;
      if (line.starts_with("paint ")) paints.push_back(line.substr(6));
    }
    ASSERT_TRUE(pressed) << out;
    EXPECT_TRUE(end.starts_with("작업 완료")) << out;
    // Splits the paints at the first one with the button enabled: those before it belong to the
    // running job, the rest to its end.
    const auto first_enabled = std::find_if(
        paints.begin(), paints.end(), [](const std::string& p) { return p.starts_with("1 "); });
    // At least one paint must show the button off. An empty list fails here too, since begin and
    // end are then equal.
    EXPECT_NE(first_enabled, paints.begin()) << out;
    for (auto it = paints.begin(); it != first_enabled; ++it)
      EXPECT_EQ(it->find("작업 완료"), std::string::npos) << *it << "\n" << out;
    // The end is painted once, naming a result that is there.
    ASSERT_EQ(paints.end() - first_enabled, 1) << out;
    EXPECT_TRUE(first_enabled->starts_with("1 작업 완료")) << out;
    EXPECT_FALSE(first_enabled->ends_with("(no result yet)")) << out;
  }
}

TEST_F(DesktopProcess, CommandLineLoadsNoToolkitAndAMissingDesktopIsAnError) {
  testing::TempDir home;
  Child ldd = spawn("/usr/bin/ldd", {VLMR_CLI_PROGRAM}, env(home.path()), streams_.path());
  EXPECT_EQ(wait_exit(ldd.pid), 0);
  // Finding libc shows that ldd really listed libraries; without it, the absence of Qt below could
  // just mean empty output.
  EXPECT_THAT(testing::read_file(ldd.out), ::testing::HasSubstr("libc.so"));
  EXPECT_THAT(testing::read_file(ldd.out), ::testing::Not(::testing::HasSubstr("Qt")));

  // LD_DEBUG=libs makes the glibc loader report its work on standard error, including libraries
  // opened while the program runs, which ldd can't list. "calling init" proves that the report was
  // produced.
  Child version =
      spawn(VLMR_CLI_PROGRAM, {"version"}, env(home.path(), {"LD_DEBUG=libs"}), streams_.path());
  EXPECT_EQ(wait_exit(version.pid), 0);
  EXPECT_THAT(testing::read_file(version.err), ::testing::HasSubstr("calling init"));
  EXPECT_THAT(testing::read_file(version.err), ::testing::Not(::testing::HasSubstr("libQt")));

  // Alone in a folder, the command line has no desktop program to start.
  testing::TempDir alone;
  // The copy keeps its permission bits and so stays executable, but has no vlmr-encoder-desktop
  // beside it.
  fs::copy_file(VLMR_CLI_PROGRAM, alone / "vlmr-encoder");
  Child lonely = spawn((alone / "vlmr-encoder").string(), {}, env(home.path()), streams_.path());
  EXPECT_EQ(wait_exit(lonely.pid), 1);
  // Error 2 is ENOENT, no such file. MatchesRegex must match the whole text, so the message has to
  // begin with "Error: " and end in a newline.
  EXPECT_THAT(testing::read_file(lonely.err),
              ::testing::MatchesRegex("Error: .*vlmr-encoder-desktop: .*\\(os error 2\\)\n"));
}

}  // namespace
}  // namespace vlmr
