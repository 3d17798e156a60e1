// The inspect command.
#include "cli/cli_inspect.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cli_test_support.h"
#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::ElementsAre;
using namespace cli_test;

class Inspect : public ::testing::Test {
 protected:
  Json inspect(const std::string& input) {
    auto result = inspect_input({{"input", {input}}}, CancelFlag{});
    EXPECT_TRUE(result) << result.error();
    return result ? *result : Json();
  }
  testing::TempDir dir_;
};

TEST_F(Inspect, MissingPathAndFolder) {
  const Json missing = inspect((dir_ / "nothing.mov").string());
  EXPECT_THAT(keys_of(missing),
              ElementsAre("binaries", "binaryPaths", "command", "exists", "file", "input", "media",
                          "mediaError", "ok", "sequence", "sequenceDetails"));
  EXPECT_EQ(missing["ok"], true);
  EXPECT_EQ(missing["exists"], false);
  EXPECT_EQ(missing["file"], nullptr);
  EXPECT_EQ(missing["media"], nullptr);
  EXPECT_EQ(missing["mediaError"], nullptr);
  EXPECT_EQ(missing["sequence"], Json::parse(R"({"count":0,"detected":false,"first":null,
                                                  "last":null})"));
  EXPECT_EQ(missing["sequenceDetails"], nullptr);
  EXPECT_EQ(keys_of(missing["binaries"]).size(), 6u);
  EXPECT_EQ(keys_of(missing["binaryPaths"]).size(), 6u);

  const Json folder = inspect(dir_.path().string());
  EXPECT_EQ(folder["exists"], true);
  EXPECT_EQ(folder["file"]["isDirectory"], true);
  EXPECT_EQ(folder["file"]["isFile"], false);
  EXPECT_EQ(folder["media"], nullptr);
  EXPECT_EQ(folder["sequence"]["count"], 0);

  auto no_input = inspect_input({}, CancelFlag{});
  ASSERT_FALSE(no_input);
  EXPECT_EQ(no_input.error(), "--input이 필요합니다.");
}

TEST_F(Inspect, VideoFile) {
  const Json clip = inspect(testing::test_media("clip_av.mp4").string());
  EXPECT_EQ(clip["exists"], true);
  EXPECT_EQ(clip["file"]["isFile"], true);
  EXPECT_EQ(clip["file"]["size"], fs::file_size(testing::test_media("clip_av.mp4")));
  EXPECT_EQ(clip["sequence"], Json::parse(R"({"count":1,"detected":true,
                                               "first":"clip_av.mp4","last":"clip_av.mp4"})"));
  EXPECT_EQ(clip["sequenceDetails"], nullptr);
  ASSERT_TRUE(clip["media"].is_object()) << clip.dump();
  EXPECT_EQ(clip["media"]["codec"], "h264");
  EXPECT_EQ(clip["media"]["width"], 320);
  EXPECT_EQ(clip["media"]["height"], 240);
  EXPECT_EQ(clip["media"]["audio"], true);
  EXPECT_EQ(clip["media"]["fps"], 25.0);
  EXPECT_EQ(clip["mediaError"], nullptr);
}

// A file a conversion would refuse says why, in the conversion's words.
TEST_F(Inspect, RefusedMediaSaysWhy) {
  const auto make = [&](const std::string& name, const std::string& args) {
    const std::string command =
        "ffmpeg -hide_banner -v error -nostdin -y " + args + " '" + (dir_ / name).string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  };
  make("tone.wav", "-f lavfi -i sine=duration=0.2");
  make("still.png", "-f lavfi -i testsrc2=size=64x48 -frames:v 1");
  const std::string png = testing::read_file(dir_ / "still.png");
  testing::write_file(dir_ / "cut.png", png.substr(0, 300));
  testing::write_file(
      dir_ / "list.m3u8",
      "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nstill.png\n#EXT-X-ENDLIST\n");
  const struct {
    std::string name, error;
  } cases[] = {
      {"tone.wav", "영상 스트림이 없습니다."},
      {"cut.png", "이미지 크기를 확인할 수 없습니다 (png): " + (dir_ / "cut.png").string()},
      {"list.m3u8",
       "입력이 변환할 수 있는 미디어 형식이 아닙니다 (hls): " + (dir_ / "list.m3u8").string()},
  };
  for (const auto& c : cases) {
    const Json result = inspect((dir_ / c.name).string());
    EXPECT_EQ(result["media"], nullptr) << c.name;
    EXPECT_EQ(result["mediaError"], c.error) << c.name;
  }
}

TEST_F(Inspect, OneFrameOfASequence) {
  const fs::path first = dir_ / "shot.1001.exr";
  const std::string make = "oiiotool --pattern constant:color=0.5,0.25,0.1 16x8 3 -d half -o '" +
                           first.string() + "' 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  fs::copy_file(first, dir_ / "shot.1002.exr");
  fs::copy_file(first, dir_ / "shot.1003.exr");

  const Json frame = inspect((dir_ / "shot.1002.exr").string());
  EXPECT_EQ(frame["sequence"]["count"], 3);
  EXPECT_EQ(frame["sequence"]["first"], "shot.1001.exr");
  EXPECT_EQ(frame["sequence"]["last"], "shot.1003.exr");
  ASSERT_TRUE(frame["sequenceDetails"].is_object());
  EXPECT_EQ(frame["sequenceDetails"]["first"], 1001);
  EXPECT_EQ(frame["sequenceDetails"]["padding"], 4);
  ASSERT_TRUE(frame["media"].is_object()) << frame.dump();
  EXPECT_EQ(frame["media"]["width"], 16);
  EXPECT_EQ(frame["media"]["height"], 8);
}

TEST_F(Inspect, ModificationTimeRoundsToMilliseconds) {
  const fs::path file = dir_ / "a.txt";
  testing::write_file(file, "x");
  // 2024-01-02T12:00:00.9996Z
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1704196800, 999600000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(inspect(file.string())["file"]["mtime"], "2024-01-02T12:00:01.000Z");

  const struct timespec later[2] = {{0, UTIME_OMIT}, {1704196800, 7400000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
  const Json text = inspect(file.string());
  EXPECT_EQ(text["file"]["mtime"], "2024-01-02T12:00:00.007Z");
  // Not media, not a frame: the file alone, no media facts.
  EXPECT_EQ(text["media"], nullptr);
  EXPECT_EQ(text["sequence"]["count"], 1);
}

TEST_F(Inspect, RelativeInputAndUnreadableParent) {
  ScopedCwd cwd(dir_.path());
  EXPECT_EQ(inspect("clips/a.mov")["input"], (dir_ / "clips/a.mov").string());

  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the super-user";
  fs::create_directory(dir_ / "locked");
  fs::permissions(dir_ / "locked", fs::perms::none);
  auto result = inspect_input({{"input", {(dir_ / "locked/x").string()}}}, CancelFlag{});
  fs::permissions(dir_ / "locked", fs::perms::owner_all);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace vlmr
