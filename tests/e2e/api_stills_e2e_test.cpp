// Images reach the tools as exactly the files that were checked: every frame
// an image input is expanded into, what the image tool is handed, and a
// still whose name could read as a frame pattern. Through the server and
// on the command line.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "api_server.h"
#include "e2e/program_run.h"
#include "picture_extras.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::ApiServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kOutside = "Source is outside the allowed input directories";
constexpr std::string_view kRefusedFormat = "입력이 변환할 수 있는 미디어 형식이 아닙니다 (";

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

// "WIDTHxHEIGHT" of a video's first stream.
std::string size_of(const fs::path& video) {
  std::string text =
      run_tool("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "stream=width,height", "-of", "csv=p=0:s=x", video.native()});
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The mean colour of a video's first frame, as R, G, B.
std::array<int, 3> colour_of(const fs::path& video) {
  const std::string rgb =
      run_tool("/usr/bin/ffmpeg", {"-v", "error", "-i", video.native(), "-frames:v", "1", "-vf",
                                   "scale=1:1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  if (rgb.size() < 3) return {-1, -1, -1};
  return {static_cast<unsigned char>(rgb[0]), static_cast<unsigned char>(rgb[1]),
          static_cast<unsigned char>(rgb[2])};
}

double duration_of(const fs::path& video) {
  return std::atof(run_tool("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "format=duration",
                                                 "-of", "csv=p=0", video.native()})
                       .c_str());
}

testing::HttpResult convert(const ApiServer& server, const fs::path& input, std::string_view type,
                            std::string_view folder) {
  return server.post_json(
      "/api/convert-paths",
      Json{{"filePaths", {input.native()}},
           {"options", {{"conversionType", type}, {"outputDir", std::string(folder)}}}}
          .dump());
}

ProgramRun run_cli(std::vector<std::string> args, const fs::path& cwd) {
  args.push_back("--json");
  return run_program(args, cwd);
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

// A playlist named like an image names a clip that no check saw. Handed to
// the image conversions under any name (uploaded, placed in an allowed
// folder, behind a link named like an EXR file) it is refused before any
// work, naming the file, and nothing it names is opened; real stills of
// every common format still convert.
TEST(ApiStills, APlaylistIsNeverHandedToTheImageTool) {
  ApiServer server;
  testing::TempDir outside, work;
  run_tool("/usr/bin/ffmpeg",
           {"-hide_banner", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
            "testsrc2=size=64x48:rate=25:duration=1", "-c:v", "libx264", "-preset", "ultrafast",
            "-pix_fmt", "yuv420p", (outside / "secret.ts").native()});
  const std::string playlist =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" +
      (outside / "secret.ts").native() + "\n#EXT-X-ENDLIST\n";
  testing::write_file(server.media / "play.mov", playlist);
  testing::write_file(server.media / "play.exr", playlist);
  testing::write_file(work / "play.exr", playlist);
  testing::write_file(work / "play.mov", playlist);
  fs::create_symlink(server.media / "play.mov", server.media / "link.exr");
  fs::create_symlink(server.media / "play.mov", work / "link.exr");
  testing::OpenWatch watch(outside.path());

  for (const char* type : {"aces-to-png", "exr-extract"}) {
    SCOPED_TRACE(type);
    for (const char* name : {"play.exr", "play.mov"}) {
      const auto uploaded =
          server.curl({"-F", "files=@" + (work / name).native(), "-F",
                       std::string("conversionType=") + type, server.url("/convert")});
      EXPECT_NE(uploaded.status, 200) << name;
      EXPECT_THAT(uploaded.body, HasSubstr(std::string(kRefusedFormat))) << uploaded.body;
      EXPECT_THAT(uploaded.body, HasSubstr(name)) << uploaded.body;
    }
    for (const char* name : {"play.mov", "play.exr", "link.exr"}) {
      const auto placed = convert(server, server.media / name, type, "output/in");
      EXPECT_NE(placed.status, 200) << name;
      // A link is checked as the file it leads to.
      const std::string named = std::string(name) == "link.exr" ? "play.mov" : name;
      EXPECT_THAT(placed.body, HasSubstr(std::string(kRefusedFormat))) << name << placed.body;
      EXPECT_THAT(placed.body, HasSubstr((server.media / named).native())) << name;
    }
    for (const char* name : {"play.exr", "link.exr"}) {
      const ProgramRun run =
          run_cli({"convert", "--type", type, "--input", name, "--out-dir", "out"}, work.path());
      EXPECT_EQ(run.exit_code, 1) << name << run.out << run.err;
      EXPECT_THAT(run.out,
                  HasSubstr(std::string(kRefusedFormat) + "exr): " + (work / name).native()))
          << name << run.out;
    }
  }
  EXPECT_THAT(watch.opened(), IsEmpty());
  EXPECT_TRUE(!fs::exists(work / "out") || fs::is_empty(work / "out"));

  make_image(server.media / "stills" / "a.exr", "0.18,0.18,0.18");
  make_image(server.media / "stills" / "b.tif", "0.5,0.5,0.5", "uint8");
  make_image(server.media / "stills" / "c.dpx", "0.5,0.5,0.5", "uint16");
  make_still(server.media / "stills" / "d.png", "gray");
  Json paths = Json::array();
  for (const char* name : {"a.exr", "b.tif", "c.dpx", "d.png"})
    paths.push_back((server.media / "stills" / name).native());
  const auto stills = server.post_json(
      "/api/convert-paths",
      Json{{"filePaths", paths},
           {"options", {{"conversionType", "aces-to-png"}, {"outputDir", "output/stills"}}}}
          .dump());
  EXPECT_EQ(stills.status, 200) << stills.body;
  EXPECT_EQ(files_under(server.root / "output" / "stills", ".png").size(), 4u);
  EXPECT_EQ(server.stop(), 0);
}

// "render_%04d.png" is its own red 200x100 picture, not the blue 400x300
// "render_0001.png" beside it; frames named "take%d.0001.png …" are one
// sequence. In every face that shares the engine.
TEST(ApiStills, ANameThatReadsLikeAFramePatternIsItsOwnFile) {
  ApiServer server;
  make_still(server.media / "render_%04d.png", "red", "200x100");
  make_still(server.media / "render_0001.png", "blue", "400x300");
  for (int frame = 1; frame <= 6; ++frame)
    make_still(server.media / "takes" / fmt::format("take%d.{:04}.png", frame), "green");

  const auto still = convert(server, server.media / "render_%04d.png", "video-to-mp4", "output/s");
  EXPECT_EQ(still.status, 200) << still.body;
  const auto sequence =
      convert(server, server.media / "takes" / "take%d.0001.png", "seq-to-mp4", "output/t");
  EXPECT_EQ(sequence.status, 200) << sequence.body;
  const ProgramRun cli_still =
      run_cli({"convert", "--input", "render_%04d.png", "--out-dir", "cli-s"}, server.media);
  EXPECT_EQ(cli_still.exit_code, 0) << cli_still.out << cli_still.err;
  const ProgramRun cli_sequence = run_cli(
      {"convert", "--type", "seq-to-mp4", "--input", "takes/take%d.0001.png", "--out-dir", "cli-t"},
      server.media);
  EXPECT_EQ(cli_sequence.exit_code, 0) << cli_sequence.out << cli_sequence.err;

  for (const fs::path& folder : {server.root / "output" / "s", server.media / "cli-s"}) {
    const auto made = files_under(folder, ".mp4");
    ASSERT_EQ(made.size(), 1u) << folder;
    EXPECT_EQ(size_of(made[0]), "200x100") << made[0];
    const auto [r, g, b] = colour_of(made[0]);
    EXPECT_GT(r, 180) << made[0];
    EXPECT_LT(b, 80) << made[0];
  }
  for (const fs::path& folder : {server.root / "output" / "t", server.media / "cli-t"}) {
    const auto made = files_under(folder, ".mp4");
    ASSERT_EQ(made.size(), 1u) << folder;
    EXPECT_NEAR(duration_of(made[0]), 6.0 / 24.0, 0.05) << made[0];
  }
  EXPECT_EQ(server.stop(), 0);
}

// A still cut to half its bytes (a render killed while writing) fails every
// road that would loop it within seconds, naming it, with nothing made:
// a grid cell and a conversion, through the server and on the command line;
// so does an EXR whose blocks do not decode, placed or uploaded.
TEST(ApiStills, AHalfWrittenStillFailsInSecondsNamingIt) {
  ApiServer server;
  make_still(server.media / "whole.png", "red", "640x360");
  run_tool("/usr/bin/ffmpeg",
           {"-hide_banner", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
            "testsrc2=size=640x360", "-frames:v", "1", (server.media / "busy.png").native()});
  const std::string bytes = testing::read_file(server.media / "busy.png");
  testing::write_file(server.media / "half.png", bytes.substr(0, bytes.size() / 2));
  const std::string named = "이미지를 읽을 수 없습니다: ";
  const auto within_seconds = [](auto&& run) {
    const auto started = std::chrono::steady_clock::now();
    auto result = run();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    return result;
  };

  const std::vector<std::string> cells = {(server.media / "whole.png").native(),
                                          (server.media / "half.png").native()};
  const auto grid = within_seconds([&] {
    return server.post_json(
        "/api/create-grid",
        Json{{"filePaths", cells}, {"options", {{"outputDir", "output/grid"}}}}.dump());
  });
  EXPECT_NE(grid.status, 200) << grid.body;
  EXPECT_THAT(grid.body, HasSubstr(named)) << grid.body;
  EXPECT_THAT(grid.body, HasSubstr("half.png")) << grid.body;
  const auto converted =
      within_seconds([&] { return convert(server, cells[1], "video-to-mp4", "output/still"); });
  EXPECT_NE(converted.status, 200) << converted.body;
  EXPECT_THAT(converted.body, HasSubstr(named + cells[1])) << converted.body;
  // An EXR of its full size whose second half is zeros, or with 200 bytes
  // scrambled inside one block's data, placed or uploaded.
  testing::make_exr_frames(server.media / "exr", false);
  for (const auto spoil : {testing::zero_second_half, testing::scramble_a_block}) {
    const fs::path still =
        server.media / (spoil == testing::zero_second_half ? "zeros.exr" : "scrambled.exr");
    std::string bytes = testing::read_file(server.media / "exr" / "f.0005.exr");
    spoil(bytes);
    testing::write_file(still, bytes);
    const auto placed = convert(server, still, "video-to-mp4", "output/exr");
    EXPECT_NE(placed.status, 200) << placed.body;
    EXPECT_THAT(placed.body, HasSubstr(named + still.native())) << placed.body;
    const auto uploaded = server.curl({"-F", "files=@" + still.native(), "-F",
                                       "conversionType=video-to-mp4", server.url("/convert")});
    EXPECT_NE(uploaded.status, 200) << uploaded.body;
    EXPECT_THAT(uploaded.body, HasSubstr(named)) << uploaded.body;
    EXPECT_THAT(uploaded.body, HasSubstr(still.filename().native())) << uploaded.body;
  }
  EXPECT_THAT(files_under(server.root / "output", ".mp4"), IsEmpty());

  const std::vector<std::vector<std::string>> commands = {
      {"grid", "--input", "whole.png", "--input", "half.png", "--out-dir", "cli-grid"},
      {"convert", "--type", "video-to-mp4", "--input", "half.png", "--out-dir", "cli-still"},
      {"convert", "--type", "mov-to-aces", "--input", "half.png", "--out-dir", "cli-aces"},
  };
  for (const auto& command : commands) {
    const ProgramRun r = within_seconds([&] { return run_cli(command, server.media); });
    EXPECT_EQ(r.exit_code, 1) << command[0] << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(named)) << command[0] << r.out;
    EXPECT_THAT(r.out, HasSubstr("half.png")) << command[0] << r.out;
  }
  for (const char* folder : {"cli-grid", "cli-still", "cli-aces"})
    EXPECT_FALSE(fs::exists(server.media / folder)) << folder;
  EXPECT_EQ(server.stop(), 0);
}

// An animation no conversion reads is refused through the server in the
// program's words, naming the file (and the canvas that is too large):
// an animated WebP, which no tool here decodes, and an animated PNG whose
// header states a canvas of 16000×16000.
TEST(ApiStills, AnimationsNoConversionReadsAreRefusedNamingThem) {
  ApiServer server;
  run_tool("/usr/bin/ffmpeg",
           {"-hide_banner", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
            "testsrc2=size=64x48:rate=10", "-frames:v", "3", "-c:v", "libwebp_anim", "-loop", "0",
            (server.media / "moving.webp").native()});
  run_tool("/usr/bin/ffmpeg", {"-hide_banner", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                               "testsrc2=size=16x16:rate=10", "-frames:v", "3", "-plays", "0", "-f",
                               "apng", (server.media / "small.png").native()});
  // The canvas in the header grows; its frames stay as they are.
  std::string apng = testing::read_file(server.media / "small.png");
  ASSERT_EQ(apng.substr(12, 4), "IHDR");
  for (std::size_t at : {16u, 20u}) apng.replace(at, 4, std::string("\0\0\x3e\x80", 4));
  testing::write_file(server.media / "canvas.png", apng);
  const struct {
    const char* name;
    std::string error;
  } cases[] = {
      {"moving.webp", "애니메이션 WebP는 지원하지 않습니다: "},
      {"canvas.png",
       "애니메이션의 화면 크기가 변환할 수 있는 최대 크기(35651584화소)보다 큽니다 "
       "(16000×16000): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path input = server.media / c.name;
    const auto converted = convert(server, input, "video-to-mp4", "output/clip");
    EXPECT_NE(converted.status, 200) << converted.body;
    EXPECT_THAT(converted.body, HasSubstr(c.error + input.native())) << converted.body;
    const auto grid = server.post_json(
        "/api/create-grid",
        Json{{"filePaths", {input.native()}}, {"options", {{"outputDir", "output/grid"}}}}.dump());
    EXPECT_NE(grid.status, 200) << grid.body;
    EXPECT_THAT(grid.body, HasSubstr(c.error + input.native())) << grid.body;
  }
  EXPECT_THAT(files_under(server.root / "output", ".mp4"), IsEmpty());
  EXPECT_EQ(server.stop(), 0);
}

// One picture gives one video whatever its format's reader reports of its
// length (image2 gives a JPEG or TGA one frame's length, the image pipes
// a PNG or EXR none).
TEST(ApiStills, EveryStillConvertsToOneLength) {
  testing::TempDir dir;
  for (const char* ext : {"png", "jpg", "tga", "exr"}) {
    const std::string name = std::string("picture.") + ext;
    run_tool("/usr/bin/ffmpeg",
             {"-hide_banner", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
              "testsrc2=size=64x48", "-frames:v", "1", (dir / name).native()});
    const ProgramRun r = run_cli({"convert", "--type", "video-to-mp4", "--input", name, "--out-dir",
                                  std::string("out-") + ext},
                                 dir.path());
    ASSERT_EQ(r.exit_code, 0) << name << r.out << r.err;
    const auto made = files_under(dir / (std::string("out-") + ext), ".mp4");
    ASSERT_EQ(made.size(), 1u) << name;
    EXPECT_NEAR(duration_of(made[0]), 1.0, 0.05) << name;
  }
}

}  // namespace
}  // namespace vlmr
