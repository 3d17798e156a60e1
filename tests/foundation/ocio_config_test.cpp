// Checks the bundled colour configuration with the real OpenColorIO tools:
// it must validate, declare the colour spaces the engine names by default,
// and carry mid-grey through the display outputs and back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vlmr {
namespace {

namespace fs = std::filesystem;

// Joined by the compiler, so VLMR_SOURCE_DIR has to be a string literal. The file is read from the
// source tree, not from an installed copy.
const char* const kConfig = VLMR_SOURCE_DIR "/assets/aces_1.2/config.ocio";

// Wraps text in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

struct CommandResult {
  // Stays -1 when the command could not be started or did not exit normally, so a comparison with
  // 0 fails then too.
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

CommandResult run_shell(const std::string& command) {
  CommandResult result;
  // popen captures standard output only; the redirection sends error messages down the same pipe
  // so that failures can print them.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  // Comes after the read loop has reached the end of the output; closing earlier could cut off a
  // command that is still writing.
  const int status = pclose(pipe);
  // A shell killed by a signal has no exit status, which leaves -1 in place.
  if (status != -1 && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

// oiiotool with the configuration handed over through OCIO, as the engine does.
CommandResult oiiotool(const std::string& args) {
  // The assignment before the command sets OCIO for this one run. args goes to the shell as it is,
  // so callers quote every path and every name with spaces.
  return run_shell("OCIO=" + shell_quote(kConfig) + " oiiotool " + args);
}

// Mean of the first channel of an image, scaled to 0..1 for integer files.
double first_channel_mean(const fs::path& image) {
  const CommandResult stats = oiiotool(shell_quote(image.string()) + " --printstats");
  // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_EQ(stats.exit_code, 0) << stats.output;
  std::istringstream lines(stats.output);
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = line.find("Stats Avg:");
    if (at == std::string::npos) continue;
    // The label is 10 characters long; strtod skips the blanks after it and stops behind the first
    // number, which is the first channel.
    double value = std::strtod(line.c_str() + at + 10, nullptr);
    // Integer files are reported on their own scale, so an average of 99.45 (of 255) becomes 0.39.
    if (line.find("(of 255)") != std::string::npos) value /= 255.0;
    return value;
  }
  ADD_FAILURE() << "no average in: " << stats.output;
  // NAN fails every range check the callers make, so a missing average cannot pass for a value.
  return NAN;
}

TEST(OcioConfig, ValidatesAndDeclaresEngineColourSpaces) {
  const CommandResult check = run_shell("ociocheck --iconfig " + shell_quote(kConfig));
  EXPECT_EQ(check.exit_code, 0) << check.output;
  // The exit code is not enough here: a configuration that only draws a warning fails as well.
  EXPECT_THAT(check.output, testing::HasSubstr("passed"));
  EXPECT_THAT(check.output, testing::Not(testing::HasSubstr("ERROR")));
  EXPECT_THAT(check.output, testing::Not(testing::HasSubstr("WARNING")));

  std::ifstream file(kConfig);
  ASSERT_TRUE(file) << kConfig;
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // The line breaks on both sides match the key only as a whole line without indentation.
  const auto section = text.find("\ncolorspaces:\n");
  ASSERT_NE(section, std::string::npos);
  // Searching from here on keeps a name mentioned earlier in the file from passing for a declared
  // colour space.
  const std::string spaces = text.substr(section);
  for (const char* name : {"ACES - ACES2065-1", "ACES - ACEScg", "Output - Rec.709",
                           "Output - sRGB", "Utility - Raw"}) {
    // The closing quote and line break rule out a longer name that merely starts with the same
    // words.
    EXPECT_THAT(spaces, testing::HasSubstr("name: \"" + std::string(name) + "\"\n")) << name;
  }
  EXPECT_THAT(spaces, testing::HasSubstr("name: \"Utility - Raw\"\n    family: Utility\n"));
  EXPECT_THAT(spaces.substr(spaces.find("name: \"Utility - Raw\"")),
              testing::HasSubstr("isdata: true\n"));
}

// Gives each test a new temporary folder and removes it with its contents afterwards.
class OcioRoundTrip : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/vlmr-ocio-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // With an error code, remove_all reports a failed cleanup there instead of throwing out of
    // TearDown. dir_ is still empty if SetUp failed, and then nothing is removed.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(OcioRoundTrip, MidGreyThroughDisplayOutputsAndBack) {
  const fs::path grey = dir_ / "grey.exr";
  // Every pixel has the same value, so the mean of a channel is that pixel's value. Float storage
  // keeps 0.18 free of 8-bit rounding at the start.
  const CommandResult made = oiiotool(
      "--pattern constant:color=0.18,0.18,0.18 64x64 3 -d float -o " + shell_quote(grey.string()));
  ASSERT_EQ(made.exit_code, 0) << made.output;

  // The range in which the encoded mean must lie, on a scale of 0 to 1. For 10% of white, a 2.4
  // gamma gives 0.1^(1/2.4), about 0.383, and the sRGB curve about 0.349.
  struct Output {
    const char* space;
    double low;
    double high;
  };
  // The ACES 1.0 SDR output puts 18% grey near 10% of display white.
  for (const Output& out :
       {Output{"Output - Rec.709", 0.37, 0.41}, Output{"Output - sRGB", 0.34, 0.37}}) {
    SCOPED_TRACE(out.space);
    const fs::path review = dir_ / "review.png";
    const fs::path back = dir_ / "back.exr";

    const CommandResult forward =
        oiiotool(shell_quote(grey.string()) + " --colorconvert 'ACES - ACEScg' " +
                 shell_quote(out.space) + " -d uint8 -o " + shell_quote(review.string()));
    // Fatal, since the steps below read the file this command writes.
    ASSERT_EQ(forward.exit_code, 0) << forward.output;
    const double display = first_channel_mean(review);
    EXPECT_GT(display, out.low);
    EXPECT_LT(display, out.high);

    const CommandResult inverse =
        oiiotool(shell_quote(review.string()) + " --colorconvert " + shell_quote(out.space) +
                 " 'ACES - ACEScg' -d float -o " + shell_quote(back.string()));
    ASSERT_EQ(inverse.exit_code, 0) << inverse.output;
    // The tolerance, about 3% of 0.18, leaves room for the rounding to 8 bits in the PNG.
    EXPECT_NEAR(first_channel_mean(back), 0.18, 0.006);
  }
}

}  // namespace
}  // namespace vlmr
