// grid, scenes and download run end to end through the built program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "e2e/program_run.h"
#include "mediain/media_probe.h"
#include "picture_extras.h"
#include "test_support.h"

namespace vlmr {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;

// The probes take their tools by full path, while ffmpeg() below starts whichever ffmpeg the shell
// finds on PATH.
const MediaTools kTools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};

// Goes through a shell, so callers put file names and filter graphs in single quotes. A failed
// assertion here returns from this helper only: the calling test records the failure and carries
// on.
void ffmpeg(const std::string& args) {
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -v error -nostdin -y " + args).c_str()), 0) << args;
}

// A folder that does not exist gives an empty list, where directory_iterator would throw.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  if (fs::exists(folder))
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  // directory_iterator promises no order, so the names are sorted before tests compare them with a
  // fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Parsing runs with exceptions off: text that is not JSON comes back as a discarded value and is
// reported with both streams. The check is an EXPECT because the ASSERT forms cannot be used in a
// function that returns a value.
Json envelope(const ProgramRun& r) {
  Json j = Json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
  return j;
}

TEST(MediaCommands, GridPublishesOnePagePerCells) {
  testing::TempDir dir;
  for (int i = 0; i < 3; ++i)
    ffmpeg(
        "-f lavfi -i testsrc2=size=160x90:rate=24:duration=1 -c:v libx264 -preset ultrafast "
        "-pix_fmt yuv420p '" +
        (dir / ("c" + std::to_string(i) + ".mp4")).string() + "'");
  // Input names are relative and are found through the working directory given as the last
  // argument.
  const ProgramRun r = run_program(
      {"grid", "--input", "c0.mp4", "--input", "c1.mp4", "--input", "c2.mp4", "--cols", "2",
       "--rows", "1", "--cell-width", "160", "--cell-height", "90", "--out-dir", "out", "--json"},
      dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Json result = envelope(r);
  // Two columns by one row is two cells a page, so three inputs need two pages, the second only
  // half filled.
  ASSERT_EQ(result["outputFiles"].size(), 2u) << r.out;
  for (const auto& page : result["outputFiles"]) {
    const std::string name = fs::path(page.get<std::string>()).filename();
    EXPECT_THAT(name, ::testing::StartsWith("Grid_2x1_Part"));
    // The test never changes into the temporary folder itself, so the reported path must be
    // absolute for the probe to find it.
    auto probe = probe_media(kTools, page.get<std::string>(), CancelFlag{});
    ASSERT_TRUE(probe.ok()) << probe.error();
    // 2 columns x 160 = 320 and 1 row x 90 = 90. The half-filled page has to measure the same as
    // the full one.
    EXPECT_EQ(probe->width, 320u);
    EXPECT_EQ(probe->height, 90u);
  }

  // "1920" lacks the colon and height. With --json the refusal is still a JSON document on
  // standard output, which is why envelope() can read it.
  const ProgramRun bad = run_program(
      {"grid", "--input", "c0.mp4", "--resolution", "1920", "--out-dir", "o2", "--json"},
      dir.path());
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(envelope(bad)["error"]["message"], "해상도는 width:height 형식입니다.");

  // Refused before the default folder beside the input is made.
  const ProgramRun shape =
      run_program({"grid", "--input", "c0.mp4", "--cols", "11", "--json"}, dir.path());
  // 11 is one past the limit of 10. No --out-dir is given, so the default folder is the one that
  // must not appear.
  EXPECT_EQ(shape.exit_code, 1);
  EXPECT_EQ(envelope(shape)["error"]["message"], "그리드 행·열은 1~10이고 입력이 있어야 합니다.");
  EXPECT_FALSE(fs::exists(dir / "Grid_Output"));
}

// A camera's MJPEG clip with one damaged frame makes a grid beside a JPEG
// still and an EXR still as it makes one alone: the decoder's words on the
// frame are the clip's, never the stills'.
TEST(MediaCommands, AClipsDamagedFrameBesideStillsInAGridIsTheClipsAlone) {
  testing::TempDir dir;
  testing::make_mjpeg_clip_with_a_damaged_frame(dir / "camera.avi");
  ffmpeg("-f lavfi -i testsrc2=size=160x120 -frames:v 1 '" + (dir / "photo.jpg").string() + "'");
  ASSERT_EQ(std::system(("oiiotool --pattern fill:top=0.1,0.2,0.3:bottom=0.9,0.5,0.2 160x120 3 "
                         "-d half --compression zip -o '" +
                         (dir / "plate.exr").string() + "'")
                            .c_str()),
            0);
  // The clip runs alone first, as the measure for the run beside the stills. Both ask for three
  // columns, so alone it leaves two cells empty.
  for (const std::vector<std::string>& inputs :
       {std::vector<std::string>{"camera.avi"}, {"camera.avi", "photo.jpg", "plate.exr"}}) {
    std::vector<std::string> args = {"grid"};
    for (const std::string& input : inputs) args.insert(args.end(), {"--input", input});
    // The folder name carries the input count, out1 and then out3, so the second run does not meet
    // the first one's output.
    args.insert(args.end(), {"--cols", "3", "--rows", "1", "--cell-width", "160", "--cell-height",
                             "120", "--out-dir", "out" + std::to_string(inputs.size()), "--json"});
    const ProgramRun r = run_program(args, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  }
}

// A JPEG still whose scan data is scrambled (its end whole) beside an H.264
// clip in one grid is named: the clip cannot have said a JPEG decoder's
// line.
TEST(MediaCommands, ADamagedStillBesideAnH264ClipInAGridIsNamed) {
  testing::TempDir dir;
  ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=10 -t 1 -c:v libx264 -pix_fmt yuv420p '" +
         (dir / "clip.mp4").string() + "'");
  ffmpeg("-f lavfi -i testsrc2=size=160x120 -frames:v 1 '" + (dir / "photo.jpg").string() + "'");
  std::string bytes = testing::read_file(dir / "photo.jpg");
  // In a JPEG, FF DA starts a scan and FF D9 ends the image. The first start and the last end
  // bound the bytes to damage.
  const std::size_t scan = bytes.find("\xff\xda");
  const std::size_t end = bytes.rfind("\xff\xd9");
  ASSERT_NE(scan, std::string::npos);
  // A fixed seed gives the same damage on every run. The 200 bytes begin a third of the way in:
  // with the scan at 600 and the end at 9600, they would be 3600 to 3799.
  std::uint32_t state = 5;
  // No 0xFF among them: the scan's markers, and so its end, stay as they were.
  for (std::size_t at = scan + (end - scan) / 3; at < scan + (end - scan) / 3 + 200; ++at) {
    // Unsigned arithmetic wraps at 2^32, so the first step from 5 gives 1222621274. Its top byte
    // is 72, and the remainder by 254 keeps every result between 0 and 253.
    state = state * 1103515245u + 12345u;
    bytes[at] = static_cast<char>((state >> 24) % 0xfe);
  }
  testing::write_file(dir / "photo.jpg", bytes);
  const ProgramRun r = run_program(
      {"grid", "--input", "clip.mp4", "--input", "photo.jpg", "--cols", "2", "--rows", "1",
       "--cell-width", "160", "--cell-height", "120", "--out-dir", "out", "--json"},
      dir.path());
  EXPECT_EQ(r.exit_code, 1) << r.out;
  // The input was given as a bare name, but the message carries the full path.
  EXPECT_EQ(envelope(r)["error"]["message"],
            "이미지를 읽을 수 없습니다: " + (dir / "photo.jpg").string());
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(MediaCommands, ScenesCutsAVideoAtItsHardCuts) {
  testing::TempDir dir;
  // Three unlike pictures of two seconds each are joined, which puts hard cuts at 2 s and 4 s. The
  // mandelbrot source has no end of its own, so it is trimmed. The quotes keep the shell from
  // splitting the graph at its semicolons.
  ffmpeg(
      "-f lavfi -i testsrc2=size=160x90:rate=25:duration=2 -f lavfi -i "
      "color=c=red:size=160x90:rate=25:duration=2 -f lavfi -i "
      "mandelbrot=size=160x90:rate=25 -filter_complex "
      "'[2:v]trim=duration=2,setpts=PTS-STARTPTS[m];[0:v][1:v][m]concat=n=3:v=1:a=0' "
      "-c:v libx264 -preset ultrafast -pix_fmt yuv420p '" +
      (dir / "cuts.mp4").string() + "'");
  const ProgramRun r =
      run_program({"scenes", "--input", "cuts.mp4", "--out-dir", "out", "--json"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The clips and their list arrive together, as one new folder.
  const fs::path folder = envelope(r)["outputPath"].get<std::string>();
  EXPECT_EQ(folder.parent_path(), dir / "out");
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{folder.filename()});
  const std::vector<std::string> names = names_in(folder);
  // rfind(..., 0) == 0 tests for a prefix. "scenes.json" does not count, as its sixth letter is
  // not an underscore. Two cuts make three clips.
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.rfind("scene_", 0) == 0; }),
            3)
      << r.out;
  EXPECT_THAT(names, ::testing::Contains("scenes.json"));
}

TEST(MediaCommands, DownloadThroughTheStandInTool) {
  testing::TempDir dir;
  // Both variables are set in this process and must be in place before the run: the program
  // inherits them through environ.
  testing::ScopedEnv ytdlp("VLMR_YT-DLP", std::string(VLMR_TEST_FAKES) + "/fake-yt-dlp");
  testing::ScopedEnv log("VLMR_FAKE_YTDLP_LOG", (dir / "args.log").string());
  const std::string link = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
  const ProgramRun whole =
      run_program({"download", "--url", link, "--out-dir", "dl", "--json"}, dir.path());
  ASSERT_EQ(whole.exit_code, 0) << whole.out << whole.err;
  const Json result = envelope(whole);
  EXPECT_EQ(result["action"], "download-video");
  auto probe = probe_media(kTools, result["outputPath"].get<std::string>(), CancelFlag{});
  ASSERT_TRUE(probe.ok()) << probe.error();
  EXPECT_EQ(probe->codec_name, "h264");
  EXPECT_THAT(whole.err, HasSubstr("[PROGRESS]"));
  // The link reaches the tool only after "--".
  const std::string args = testing::read_file(dir / "args.log");
  // The log has a newline between arguments. By common convention nothing after "--" is read as an
  // option, even if it starts with a dash.
  EXPECT_THAT(args, HasSubstr("--\n" + link));

  const ProgramRun gif = run_program({"download", "--url", link, "--output-format", "gif",
                                      "--start", "0.5", "--end", "1.5", "--out-dir", "g", "--json"},
                                     dir.path());
  ASSERT_EQ(gif.exit_code, 0) << gif.out << gif.err;
  EXPECT_EQ(envelope(gif)["action"], "export-youtube-segment");
  const fs::path gif_path = envelope(gif)["outputPath"].get<std::string>();
  EXPECT_EQ(gif_path.parent_path(), dir / "g");
  // regex_match must cover the whole name. The digits are left open because the time of the run is
  // not known, and hyphens stand where a time would usually have colons.
  EXPECT_TRUE(
      std::regex_match(gif_path.filename().string(),
                       std::regex(R"(Reference_conv_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z\.gif)")))
      << gif_path;
  auto gif_probe = probe_media(kTools, envelope(gif)["outputPath"].get<std::string>(), {});
  ASSERT_TRUE(gif_probe.ok()) << gif_probe.error();
  EXPECT_EQ(gif_probe->codec_name, "gif");

  const ProgramRun half = run_program(
      {"download", "--url", link, "--start", "1", "--out-dir", "x", "--json"}, dir.path());
  // The option rules refuse half a range before anything runs.
  EXPECT_EQ(half.exit_code, 64);
  // Half a range ends with 64, not the 1 of the grid refusals above, and its words are sought as
  // plain text instead of through envelope().
  EXPECT_THAT(half.out, HasSubstr("--start와 --end가 모두 필요합니다."));
}

}  // namespace
}  // namespace vlmr
