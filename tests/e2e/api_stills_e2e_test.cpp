// Images reach the tools as exactly the files that were checked: every frame
// an image input is expanded into.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_server.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::ApiServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kOutside = "Source is outside the allowed input directories";

std::string run_tool(const std::string& tool, const std::vector<std::string>& args) {
  auto out = run_tool_with_limits(tool, args, CancelFlag{}, std::chrono::seconds(120), 1 << 24);
  EXPECT_TRUE(out.ok()) << tool << ": " << out.error();
  return out ? out->std_out : std::string();
}

// One frame of flat `colour` at `size`, written under its own name even
// when that holds "%".
void make_still(const fs::path& file, std::string_view colour, std::string_view size = "64x48") {
  fs::create_directories(file.parent_path());
  run_tool("/usr/bin/ffmpeg", {"-hide_banner", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                               fmt::format("color=c={}:size={}", colour, size), "-frames:v", "1",
                               "-update", "1", file.native()});
}

// A flat image in any format oiiotool writes, chosen by the extension.
void make_image(const fs::path& file, std::string_view rgb, std::string_view depth = "half") {
  fs::create_directories(file.parent_path());
  run_tool("/usr/bin/oiiotool", {"--pattern", fmt::format("constant:color={}", rgb), "32x32", "3",
                                 "-d", std::string(depth), "-o", file.native()});
}

std::vector<fs::path> files_under(const fs::path& folder, std::string_view extension) {
  std::vector<fs::path> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error))
    if (it->is_regular_file() && it->path().extension() == extension) found.push_back(it->path());
  std::sort(found.begin(), found.end());
  return found;
}

testing::HttpResult convert(const ApiServer& server, const fs::path& input, std::string_view type,
                            std::string_view folder) {
  return server.post_json(
      "/api/convert-paths",
      Json{{"filePaths", {input.native()}},
           {"options", {{"conversionType", type}, {"outputDir", std::string(folder)}}}}
          .dump());
}

// One allowed frame whose neighbour is a link to an outside image: every
// conversion type refuses the request, and nothing outside is opened.
TEST(ApiFrames, AFrameThatLeadsOutsideIsNeverRead) {
  ApiServer server;
  testing::TempDir outside;
  make_image(outside / "white.exr", "1,1,1");
  make_still(outside / "white.png", "white");
  make_image(server.media / "shots" / "shot.0001.exr", "0.1,0.1,0.1");
  make_still(server.media / "plates" / "plate.0001.png", "black");
  fs::create_symlink(outside / "white.exr", server.media / "shots" / "shot.0002.exr");
  fs::create_symlink(outside / "white.png", server.media / "plates" / "plate.0002.png");
  testing::OpenWatch watch(outside.path());
  const std::pair<std::string_view, fs::path> cases[] = {
      {"aces-to-png", server.media / "shots" / "shot.0001.exr"},
      {"exr-extract", server.media / "shots" / "shot.0001.exr"},
      {"video-to-mp4", server.media / "plates" / "plate.0001.png"},
      {"mov-to-aces", server.media / "plates" / "plate.0001.png"},
      {"video-to-seq", server.media / "plates" / "plate.0001.png"},
  };
  for (const auto& [type, input] : cases) {
    const auto reply = convert(server, input, type, "output/" + std::string(type));
    EXPECT_NE(reply.status, 200) << type << reply.body;
    EXPECT_THAT(reply.body, HasSubstr(kOutside)) << type;
  }
  EXPECT_THAT(watch.opened(), IsEmpty());
  EXPECT_THAT(files_under(server.root / "output", ".png"), IsEmpty());
  EXPECT_THAT(files_under(server.root / "output", ".mp4"), IsEmpty());

  // With the neighbours inside, every frame converts through its pin.
  fs::remove(server.media / "shots" / "shot.0002.exr");
  fs::remove(server.media / "plates" / "plate.0002.png");
  make_image(server.media / "shots" / "shot.0002.exr", "0.2,0.2,0.2");
  make_still(server.media / "plates" / "plate.0002.png", "gray");
  const auto aces =
      convert(server, server.media / "shots" / "shot.0001.exr", "aces-to-png", "output/aces");
  EXPECT_EQ(aces.status, 200) << aces.body;
  EXPECT_EQ(files_under(server.root / "output" / "aces", ".png").size(), 2u);
  const auto videos =
      convert(server, server.media / "plates" / "plate.0001.png", "video-to-mp4", "output/videos");
  EXPECT_EQ(videos.status, 200) << videos.body;
  EXPECT_EQ(files_under(server.root / "output" / "videos", ".mp4").size(), 2u);
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace vlmr
