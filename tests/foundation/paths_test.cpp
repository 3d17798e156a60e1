/*
 * Checks how the program picks its folders and its colour configuration, and how paths are made
 * absolute and compared. The lookups depend on the environment and on folders on disk, so the
 * tests set both up themselves before each call. Paths are compared by their components, without
 * resolving dots or links.
 */
#include "foundation/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "test_support.h"

namespace vlmr {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(StateDir, FallsBackThroughTheEnvironment) {
  // The variables stand in order of precedence; nullopt means not set.
  struct Case {
    std::optional<std::string> state, xdg, home, tmp;
    const char* expected;
  };
  // An empty VLMR_STATE_DIR still wins and gives an empty path. Without HOME, TMPDIR and then /tmp
  // take its place, which is why .local/share follows them too.
  const Case cases[] = {
      {"/data/vlmr", "/x", "/h", "/t", "/data/vlmr"},
      {"", "/x", "/h", "/t", ""},
      {std::nullopt, "/x", "/h", "/t", "/x/vlmr-encoder-brisa"},
      {std::nullopt, std::nullopt, "/h", "/t", "/h/.local/share/vlmr-encoder-brisa"},
      {std::nullopt, std::nullopt, std::nullopt, "/t", "/t/.local/share/vlmr-encoder-brisa"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "/tmp/.local/share/vlmr-encoder-brisa"},
  };
  for (const Case& c : cases) {
    ScopedEnv state("VLMR_STATE_DIR", c.state), xdg("XDG_DATA_HOME", c.xdg), home("HOME", c.home),
        tmp("TMPDIR", c.tmp);
    EXPECT_EQ(state_dir(), fs::path(c.expected));
  }
}

// The folder the copies share comes from the user alone: the session's
// folder of the user's own when there is one, else one name in /tmp, and
// never from XDG_RUNTIME_DIR (a service, cron or `env -i` has another or
// none).
TEST(RuntimeDir, ComesFromTheUserAloneWhateverTheEnvironment) {
  TempDir base;
  const std::string user = std::to_string(::geteuid());
  // base plays the part of the directory that holds one session folder per user, each named by
  // user id.
  const fs::path session = base / user, fallback = "/tmp/vlmr-encoder-" + user;
  const struct {
    const char* name;
    std::function<void()> make;
    fs::path expected;
  } cases[] = {
      {"no session folder", [] {}, fallback},
      {"the user's alone",
       [&] {
         fs::create_directory(session);
         // Set explicitly, since the mode of a new folder depends on the umask.
         fs::permissions(session, fs::perms::owner_all);
       },
       session / "vlmr-encoder"},
      {"open to others",
       [&] { fs::permissions(session, fs::perms::others_exec, fs::perm_options::add); }, fallback},
      {"a link to a folder of the user's",
       [&] {
         // remove takes only an empty folder, so this relies on the earlier cases having left
         // nothing inside.
         fs::remove(session);
         fs::create_directory(base / "elsewhere");
         // The target is as private as the accepted folder was, so the link alone is the reason
         // for the fallback.
         fs::permissions(base / "elsewhere", fs::perms::owner_all);
         fs::create_directory_symlink(base / "elsewhere", session);
       },
       fallback},
  };
  // The order matters: each step changes the folder the one before left, from missing to private,
  // to open, to a link.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // Each state is tried with XDG_RUNTIME_DIR unset and set; the answer must be the same.
    for (const std::optional<std::string>& xdg :
         {std::optional<std::string>{}, std::optional<std::string>{"/run/elsewhere"}}) {
      ScopedEnv runtime("XDG_RUNTIME_DIR", xdg);
      EXPECT_EQ(runtime_dir(base.path()), c.expected);
    }
  }
}

TEST(ResolveOcioConfig, OverrideIsReturnedUncheckedElseTheCopyBesideTheExecutable) {
  {
    // The named file does not exist, which shows that an override is not looked up. The block ends
    // this setting before the next one begins.
    ScopedEnv config("VLMR_OCIO_CONFIG", "/nonexistent/config.ocio");
    EXPECT_EQ(resolve_ocio_config(), fs::path("/nonexistent/config.ocio"));
  }
  ScopedEnv config("VLMR_OCIO_CONFIG", std::nullopt);
  // The test executable lives below the build folder, so the lookup beside
  // it fails and the last fallback, built on the source folder, is named.
  auto exe = executable_dir();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(resolve_ocio_config(), build_dir() / "../bin/aces_1.2/config.ocio");
}

TEST(AbsolutePath, JoinsRelativePathsToTheCurrentFolder) {
  // The .. stays: dropping it as text could lead elsewhere if /a is a link.
  EXPECT_EQ(*absolute_path("/a/../b"), fs::path("/a/../b"));
  EXPECT_EQ(*absolute_path("x/./y"), fs::current_path() / "x/./y");
}

TEST(SamePathComponents, IgnoresRepeatedSeparatorsAndInnerDots) {
  EXPECT_TRUE(same_path_components("/usr/bin/ffmpeg", "/usr//bin/./ffmpeg"));
  EXPECT_TRUE(same_path_components("/usr/bin/", "/usr/bin"));
  EXPECT_TRUE(same_path_components("./a", "./a/"));
  // A leading dot counts as a component, unlike a dot further in.
  EXPECT_FALSE(same_path_components("./a", "a"));
  // A .. is not folded away, even where both paths lead to the same file.
  EXPECT_FALSE(same_path_components("/usr/bin/../bin/ffmpeg", "/usr/bin/ffmpeg"));
  EXPECT_FALSE(same_path_components("usr/bin", "/usr/bin"));
}

}  // namespace
}  // namespace vlmr
