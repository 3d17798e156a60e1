#include "foundation/paths.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace vlmr {
namespace {

using testing::ScopedEnv;
namespace fs = std::filesystem;

TEST(StateDir, FallsBackThroughTheEnvironment) {
  struct Case {
    std::optional<std::string> state, xdg, home, tmp;
    const char* expected;
  };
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

TEST(ResolveOcioConfig, OverrideIsReturnedUncheckedElseTheCopyBesideTheExecutable) {
  {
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
  EXPECT_EQ(*absolute_path("/a/../b"), fs::path("/a/../b"));
  EXPECT_EQ(*absolute_path("x/./y"), fs::current_path() / "x/./y");
}

TEST(SamePathComponents, IgnoresRepeatedSeparatorsAndInnerDots) {
  EXPECT_TRUE(same_path_components("/usr/bin/ffmpeg", "/usr//bin/./ffmpeg"));
  EXPECT_TRUE(same_path_components("/usr/bin/", "/usr/bin"));
  EXPECT_TRUE(same_path_components("./a", "./a/"));
  EXPECT_FALSE(same_path_components("./a", "a"));
  EXPECT_FALSE(same_path_components("/usr/bin/../bin/ffmpeg", "/usr/bin/ffmpeg"));
  EXPECT_FALSE(same_path_components("usr/bin", "/usr/bin"));
}

}  // namespace
}  // namespace vlmr
