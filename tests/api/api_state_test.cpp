/*
 * Covers what the server prepares before it takes requests and the state its requests then share.
 * Command-line words are parsed into options, and build_api_state turns a root, a port and extra
 * input folders into a state with canonical paths, making folders as needed. The slot pool limits
 * work running at once, and the shutdown signal sets the cancel flags that are being watched. The
 * last test keeps log text on one line.
 */
#include "api/api_state.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;

TEST(ServeArgs, OptionWalkAndItsErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: parses
  };
  // Words are read from left to right as an option and its value. A missing value is noticed
  // before the name is judged, so a lone --bogus lacks a value, while --bogus 1 is unknown. --port
  // takes the next word whatever it looks like, so --port --help is an invalid port and not a call
  // for help.
  const std::vector<Case> cases = {
      {{"--port"}, "Missing value for --port"},
      {{"--bogus"}, "Missing value for --bogus"},
      {{"--bogus", "1"}, "Unknown serve option --bogus"},
      {{"--port", "70000"}, "Invalid port"},
      {{"--port", "-1"}, "Invalid port"},
      {{"--port", "80a"}, "Invalid port"},
      {{"--port", ""}, "Invalid port"},
      {{"--port", "+"}, "Invalid port"},
      {{"--port", " 80"}, "Invalid port"},
      {{"--port", "abc", "--help"}, "Invalid port"},
      {{"--port", "--help"}, "Invalid port"},
      {{"--root", "/x", "--help"}, ""},
      {{"--port", "+8080"}, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_serve_args(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.ok()) << c.args[0];
    } else {
      // Ends the test here if parsing succeeded, so that error() is not asked of a good result.
      ASSERT_FALSE(parsed.ok()) << c.args[0];
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
  EXPECT_TRUE(parse_serve_args({"--root", "/x", "--help"})->help);
  // Read as decimal in spite of the leading zero.
  EXPECT_EQ(parse_serve_args({"--port", "08080"})->port, 8080);
  EXPECT_EQ(parse_serve_args({"--port", "+8080"})->port, 8080);
  EXPECT_EQ(parse_serve_args({"--port", "65535"})->port, 65535);
  // A second --root replaces the first, while --allow-input values add up in the order given.
  auto twice = parse_serve_args(
      {"--root", "/a", "--root", "/b", "--allow-input", "x", "--allow-input", "y"});
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->root, "/b");
  EXPECT_EQ(twice->allow_input, (std::vector<std::string>{"x", "y"}));
}

TEST(BuildApiState, FoldersInputRootsAndRefusals) {
  testing::TempDir dir;
  fs::create_directories(dir / "media");
  testing::write_file(dir / "plain.txt", "x");
  // Neither a nor a/root exists yet; canonical below would throw if this call did not make them.
  auto state = build_api_state(dir / "a/root", 3000, {(dir / "media").native()});
  ASSERT_TRUE(state.ok()) << state.error();
  const fs::path root = fs::canonical(dir / "a/root");
  EXPECT_EQ(state->root, root);
  // The order is part of the check: uploads, output, dev-samples, then the allowed folders. The
  // output check further down relies on it by reading index 1.
  EXPECT_EQ(state->input_roots,
            (std::vector<fs::path>{root / "uploads", root / "output", root / "dev-samples",
                                   fs::canonical(dir / "media")}));

  auto file = build_api_state(dir / "b", 3000, {(dir / "plain.txt").native()});
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), "--allow-input requires an existing directory");
  // A folder that is not there gives the system's own message, not the one for a path that is no
  // directory.
  auto missing = build_api_state(dir / "b", 3000, {(dir / "nope").native()});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);

  // An "output" that leads out of the root is refused; one that leads to a
  // folder inside the root is used in its canonical form.
  fs::create_directories(dir / "c");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "c/output");
  auto out = build_api_state(dir / "c", 3000, {});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "API data directories must stay inside the configured root");
  fs::create_directories(dir / "d/real-output");
  // A relative link target is resolved from the folder that holds the link, so this leads to
  // d/real-output.
  fs::create_directory_symlink("real-output", dir / "d/output");
  auto inside = build_api_state(dir / "d", 3000, {});
  ASSERT_TRUE(inside.ok()) << inside.error();
  EXPECT_EQ(inside->input_roots[1], fs::canonical(dir / "d/real-output"));

  // A "dev-samples" link out of the root whose target is missing is refused
  // the same way, and nothing is made at its target.
  fs::create_directories(dir / "e");
  // Making a link does not check its target, so this one points at nothing.
  fs::create_directory_symlink(dir / "gone", dir / "e/dev-samples");
  auto dangling = build_api_state(dir / "e", 3000, {});
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error(), "API data directories must stay inside the configured root");
  EXPECT_FALSE(fs::exists(dir / "gone"));
}

TEST(Slots, TakenWithoutWaitingAndGivenBack) {
  auto pool = SlotPool::make(2);
  auto a = pool->try_take();
  auto b = pool->try_take();
  ASSERT_TRUE(a && b);
  // A full pool answers with nothing at once; waiting here would hang the test.
  EXPECT_FALSE(pool->try_take());
  // One slot given back makes room for one more: c gets it and the next attempt fails.
  a->release();
  auto c = pool->try_take();
  EXPECT_TRUE(c);
  EXPECT_FALSE(pool->try_take());
}

TEST(Shutdown, SetsWatchedFlagsAndStartsLateOnesCancelled) {
  auto signal = std::make_shared<ShutdownSignal>();
  // Its watch ends with the inner scope below, before the signal fires, so this flag must stay
  // unset.
  CancelFlag early, gone;
  { ShutdownWatch unwatched(signal, gone); }
  // Has to be kept alive until the trigger, since a watch that has ended no longer sets its flag.
  ShutdownWatch watch = watch_server_shutdown(early, signal);
  signal->trigger();
  EXPECT_TRUE(early.is_set());
  EXPECT_FALSE(gone.is_set());
  CancelFlag late;
  // The signal has already fired, so the flag must be set on joining; no later trigger would reach
  // it.
  ShutdownWatch late_watch = watch_server_shutdown(late, signal);
  EXPECT_TRUE(late.is_set());
}

TEST(ApiLogs, ControlCharactersCannotStartANewLine) {
  // The backslash is doubled as well, so an escaped line break cannot be confused with a backslash
  // and an n that were in the text.
  EXPECT_EQ(escape_log_line("a\nb\r\x1b[2Jc\\"), "a\\nb\\r\\x1b[2Jc\\\\");
  // Text beyond ASCII is no control character and passes through unchanged.
  EXPECT_EQ(escape_log_line("변환 clip.mov"), "변환 clip.mov");
}

}  // namespace
}  // namespace vlmr
