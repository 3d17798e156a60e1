/*
 * Checks grid videos from the arithmetic up to finished files. Cell sizes, stack positions, font
 * choice and escaping are compared as plain values, and page plans as exact ffmpeg argument lists
 * built from hand-made probes. Whole jobs then go through build_grid_videos, and their output is
 * probed or compared pixel by pixel. Some jobs replace ffmpeg with a test binary that logs its
 * arguments, sleeps or holds memory; environment variables steer it, so they are set before the
 * job starts. Directory listings of a temporary folder show what a job published and what it left
 * behind.
 */
#include "media/grid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "convert/pipeline.h"
#include "media_fixtures.h"
#include "mediain/media_input.h"
#include "toolrun/stall_watch.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::kRealTools;
using ::testing::Le;
using testing::ScopedEnv;
using testing::TempDir;

// Sets only path, size and duration. The other fields keep their defaults, so a test that depends
// on the codec, the pixel format or the still flag has to set them on the returned probe.
MediaProbe fake_probe(const fs::path& path, std::uint32_t w, std::uint32_t h, double duration) {
  MediaProbe p;
  p.path = path;
  p.width = w;
  p.height = h;
  p.duration = duration;
  return p;
}

// The seven arguments a started ffmpeg gets ahead of the page's own. A page plan does not contain
// them, so they are compared only against a logged command line, where they also shift later
// positions by seven.
const std::string kStandardPrefix[] = {"-hide_banner", "-nostdin", "-v",      "warning",
                                       "-progress",    "pipe:1",   "-nostats"};

// Source sizing takes the largest width and the largest height separately, so 3840×1600 beside
// 1000×2000 gives 3840×2000, and it does not go below 1280×720. When inputs break the limit, the
// message names one of them: here the 16000×16000 picture, although the 9000×100 one is too wide
// as well.
TEST(GridLayout, CellSizeFollowsTheSizingMode) {
  using M = GridSizingMode;
  const std::string range = "그리드 셀 크기 또는 전체 해상도가 허용 범위를 벗어났습니다.";
  const std::string shape = "그리드 행·열은 1~10입니다.";
  const auto hd = fake_probe("/a.mp4", 640, 360, 1);
  const auto wide = fake_probe("/b.mp4", 3840, 1600, 1);
  const auto tall = fake_probe("/c.mp4", 1000, 2000, 1);
  // Cell sides are rounded down to even numbers before the range is checked. 1000 / 3 = 333
  // becomes 332 and 8193 becomes 8192, which passes, while 8194 is already even and is refused. At
  // the low end 3 / 3 = 1 rounds to 0 and is refused too. The rows are filled by position, so the
  // order of these fields matters.
  const struct {
    const char* name;
    std::vector<MediaProbe> probes;
    GridSizing sizing;
    std::uint32_t columns, rows, cell_w, cell_h;
    GridCell cell;  // when error is empty
    std::string error;
  } cases[] = {
      {"source without probes", {}, {M::Source}, 4, 5, 0, 0, {1280, 720}, ""},
      {"source of small inputs", {hd, hd}, {M::Source}, 4, 5, 0, 0, {1280, 720}, ""},
      {"source sides taken apart", {wide, tall}, {M::Source}, 2, 1, 0, 0, {3840, 2000}, ""},
      {"source of 8193 rounds to 8192",
       {hd, fake_probe("/d.png", 8193, 8193, 1)},
       {M::Source},
       2,
       1,
       0,
       0,
       {8192, 8192},
       ""},
      {"source past the limit names its input",
       {hd, fake_probe("/huge.png", 16000, 16000, 1), fake_probe("/e.png", 9000, 100, 1)},
       {M::Source},
       2,
       2,
       0,
       0,
       {},
       "그리드 셀 크기 또는 전체 해상도가 허용 범위를 벗어났습니다 (16000×16000): /huge.png"},
      {"total on 4 x 5", {hd}, {M::TotalResolution, 1920, 1080}, 4, 5, 0, 0, {480, 216}, ""},
      {"total rounded down to even",
       {},
       {M::TotalResolution, 1000, 1000},
       3,
       3,
       0,
       0,
       {332, 332},
       ""},
      {"total too narrow", {}, {M::TotalResolution, 3, 1000}, 3, 3, 0, 0, {}, range},
      {"cell rounded down to even", {hd}, {M::CellSize}, 4, 5, 641, 361, {640, 360}, ""},
      {"cell 8193 rounds to 8192", {}, {M::CellSize}, 1, 1, 8193, 8192, {8192, 8192}, ""},
      {"cell 8194", {}, {M::CellSize}, 1, 1, 8194, 100, {}, range},
      {"cell 1", {}, {M::CellSize}, 1, 1, 100, 1, {}, range},
      {"no columns", {}, {M::CellSize}, 0, 5, 640, 360, {}, shape},
      {"eleven rows", {}, {M::CellSize}, 4, 11, 640, 360, {}, shape},
  };
  // A failed ASSERT ends the whole test at that row, while a failed EXPECT lets the later rows
  // run; the name streamed into each check tells which row it was.
  for (const auto& c : cases) {
    auto cell = compute_grid_cell_size(c.probes, c.sizing, c.columns, c.rows, c.cell_w, c.cell_h);
    // An empty error text marks a row that must succeed. The ASSERT in each branch has to come
    // before the result's value or error is read.
    if (c.error.empty()) {
      ASSERT_TRUE(cell.ok()) << c.name << ": " << cell.error();
      EXPECT_EQ(*cell, c.cell) << c.name;
    } else {
      ASSERT_FALSE(cell.ok()) << c.name;
      EXPECT_EQ(cell.error(), c.error) << c.name;
    }
  }
}

// The pad label helpers take a first index and an end index that is not included, so (2, 4) yields
// v2 and v3.
TEST(GridLayout, StackLabelsPositionsAndFontSizes) {
  EXPECT_EQ(grid_pad_labels(0, 3), "[v0][v1][v2]");
  EXPECT_EQ(grid_pad_labels(2, 4), "[v2][v3]");
  EXPECT_EQ(grid_pad_labels(0, 1), "[v0]");
  std::string out = "x";
  // Appends to what the string already holds, so the leading x must survive.
  append_stack_input_labels(out, 1, 3);
  EXPECT_EQ(out, "x[v1][v2]");
  // Cells fill row by row. With two columns of 640×360, index 4 is column 0 of row 2, hence 0_720;
  // the last row may be short.
  EXPECT_THAT(grid_xstack_layout(5, 2, {640, 360}),
              ElementsAre("0_0", "640_0", "0_360", "640_360", "0_720"));
  // Three cells in ten columns stay on one row, so only x grows, by 64 each time.
  EXPECT_THAT(grid_xstack_layout(3, 10, {64, 48}), ElementsAre("0_0", "64_0", "128_0"));

  // The font size is 0.075 of the cell height, held between 16 and 72: 360 gives 27 and 240 gives
  // 18, while 180 would give 13.5 and is raised to 16, and 1080 would give 81 and is cut to 72.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{360, 27}, {180, 16}, {1080, 72},
                                                           {240, 18}, {2, 16},   {8192, 72}};
  for (auto [height, size] : sizes) EXPECT_EQ(grid_label_font_size(height), size) << height;
}

TEST(GridLayout, LabelNamesAndTheirFileOptionAreTakenLiterally) {
  // The label is the last real path component: a trailing slash or a final dot is ignored, while
  // the root and a final dot-dot have no name and give an empty label. A byte that is not valid
  // UTF-8 becomes the replacement character, U+FFFD.
  const std::pair<std::string, std::string> names[] = {
      {"/in/50% a:b 'q' \"x\".mp4", "50% a:b 'q' \"x\".mp4"},
      {"clip.mp4", "clip.mp4"},
      {"/in/dir/", "dir"},
      {"/in/shot.mov/.", "shot.mov"},
      {"/in/..", ""},
      {"/", ""},
      {"/in/\xff.mp4", "\xEF\xBF\xBD.mp4"},
  };
  for (const auto& [path, label] : names) EXPECT_EQ(grid_label_text(path), label) << path;

  // The value is parsed twice, by the filter graph and then by the filter's option list. The outer
  // quotes serve the first parse, and the backslashes kept inside them serve the second. A quote
  // in the path cannot stay inside the quotes, so the sequence leaves a backslash, closes the
  // quotes, adds an escaped quote and opens them again; after the first parse that reads as an
  // escaped quote.
  const std::pair<std::string, std::string> values[] = {
      {"/tmp/.tmpAb12Cd/name_0.txt", "'/tmp/.tmpAb12Cd/name_0.txt'"},
      {"/tmp/a:b/name_1.txt", R"('/tmp/a\:b/name_1.txt')"},
      {"/tmp/q'x/name_0.txt", R"('/tmp/q\'\''x/name_0.txt')"},
      {"/tmp/a\\b/name_0.txt", R"('/tmp/a\\b/name_0.txt')"},
  };
  for (const auto& [path, value] : values) EXPECT_EQ(grid_textfile_value(path), value) << path;
}

TEST(GridPagePlan, WorkedExampleGivesTheDocumentedArguments) {
  // The options of a large machine, wherever the test runs.
  testing::ScopedMemoryRoom room(std::uint64_t{64} << 30);
  // The inputs and the probes name different paths on purpose: the arguments expected below carry
  // the probes' paths, not these.
  const std::vector<fs::path> inputs = {"a.mp4", "b.mp4"};
  const std::vector<MediaProbe> probes = {fake_probe("/media/a.mp4", 1920, 1080, 10),
                                          fake_probe("/media/b.mp4", 1920, 1080, 4)};
  GridSettings settings;
  settings.sizing.mode = GridSizingMode::CellSize;
  // No label is asked for, so the label folder is not needed and may be a path that does not
  // exist.
  auto page = plan_grid_page(inputs, probes, 2, 1, {640, 360}, settings, "/nonexistent");
  ASSERT_TRUE(page.ok()) << page.error();
  // A page lasts as long as its longest input, here 10 s and not 4 s.
  EXPECT_EQ(page->duration, 10.0);
  // The 4 s clip holds its last frame for 10 - 4 = 6 s, so both cells reach the page's end; the 10
  // s clip needs no tpad. The canvas is 2 × 640 by 1 × 360. The list ends at the duration because
  // this much memory calls for no extra encoder options.
  EXPECT_THAT(
      page->args,
      ElementsAre(
          "-protocol_whitelist", "file,pipe", "-format_whitelist", std::string(kMediaDemuxers),
          "-i", "/media/a.mp4", "-protocol_whitelist", "file,pipe", "-format_whitelist",
          std::string(kMediaDemuxers), "-i", "/media/b.mp4", "-filter_complex",
          "[0:v]scale=640:360:force_original_aspect_ratio=decrease,pad=640:360:(ow-iw)/2:(oh-ih)/"
          "2:color=black,setsar=1,fps=24,setpts=PTS-STARTPTS[v0];[1:v]scale=640:360:force_"
          "original_aspect_ratio=decrease,pad=640:360:(ow-iw)/2:(oh-ih)/2:color=black,setsar=1,"
          "fps=24,setpts=PTS-STARTPTS,tpad=stop_mode=clone:stop_duration=6.000000[v1];[v0][v1]"
          "xstack=inputs=2:layout=0_0|640_0:fill=black[stacked];[stacked]pad=1280:360:0:0:color="
          "black[out]",
          "-map", "[out]", "-c:v", "libx264", "-crf", "18", "-pix_fmt", "yuv420p", "-an", "-t",
          "10"));
  EXPECT_FALSE(loops_an_input(page->args));
}

// The default page of 1080p sources is 7680×5400: x264 is given fewer
// threads and look-ahead places than its defaults, which hold 15 GB on 15
// cores, as many as the room holds.
TEST(GridPagePlan, LargePagesBoundTheEncodersFrames) {
  // Two inputs on a 4 by 5 page: the encoder still works on the full canvas of 20 cells, so the
  // empty cells count towards its memory.
  const std::vector<fs::path> inputs = {"a.mp4", "b.mp4"};
  std::vector<MediaProbe> probes = {fake_probe("/media/a.mp4", 1920, 1080, 10),
                                    fake_probe("/media/b.mp4", 1920, 1080, 4)};
  // An 8-bit 4:2:0 H.264 clip and a 10-bit 4:2:2 ProRes one: each decoder's
  // pictures weigh what their format takes.
  probes[0].codec_name = "h264";
  // The pixel format decides the bytes per pixel used below, and the codec decides whether a
  // clip's pictures count as referring to others.
  probes[0].pixel_format = "yuv420p";
  probes[1].codec_name = "prores";
  probes[1].pixel_format = "yuv422p10le";
  // One room for the page's plan and the options it is compared with.
  testing::ScopedMemoryRoom room(std::uint64_t{3} << 30);
  auto page = plan_grid_page(inputs, probes, 4, 5, {1920, 1080}, GridSettings{}, "/nonexistent");
  ASSERT_TRUE(page.ok()) << page.error();
  // 1920 × 1080 = 2,073,600 pixels, the unit for both decoders' pictures.
  constexpr std::uint64_t k1080p = 1920 * 1080;
  // An 8-bit 4:2:0 picture takes 1.5 bytes per pixel. A 10-bit 4:2:2 one has two samples per pixel
  // at two bytes each, so 4 bytes. Both clips count as decoded, 3,110,400 + 8,294,400 bytes, but
  // only the H.264 clip counts as referring, since ProRes codes each frame on its own.
  const EncodePictures pictures{.encoded = 7680 * 5400,
                                .decoded_bytes = k1080p * 3 / 2 + k1080p * 4,
                                .referring_bytes = k1080p * 3 / 2};
  // The plan reports the bound as well as the options, and both have to come from the same picture
  // sizes.
  EXPECT_EQ(page->memory_bound, x264_picture_memory_options(pictures).bound);
  const auto memory = x264_picture_memory_options(pictures);
  const auto& options = memory.options;
  // Has to stop the test on a mismatch, because the next check indexes all four entries.
  ASSERT_EQ(options.size(), 4u);
  // The memory options come last, after the duration, so the final six arguments are the duration
  // pair followed by these four.
  EXPECT_THAT(std::vector(page->args.end() - 6, page->args.end()),
              ElementsAre("-t", "10", options[0], options[1], options[2], options[3]));
}

TEST(GridPagePlan, StillsLabelsAndBurnInsJoinTheCellChain) {
  // The options of a large machine, wherever the test runs.
  testing::ScopedMemoryRoom room(std::uint64_t{64} << 30);
  // A real folder this time, because planning a page with name labels writes their text files into
  // it.
  TempDir labels;
  // The label text is taken from this input path, while ffmpeg opens the probe's path, still.PNG.
  // The two differ so that a mix-up shows.
  const std::vector<fs::path> inputs = {"shots/50% a:b 'q' \"x\".png"};
  std::vector<MediaProbe> probes = {fake_probe("/media/still.PNG", 64, 48, 1.0)};
  probes[0].still = true;  // as its probe tells it
  GridSettings settings;
  // The spaces around the colour are trimmed and the letter case is kept; both show in the graph
  // below.
  settings.background = "  #A0b1C2 ";
  settings.fps = 23.976;
  settings.file_name_label = true;
  settings.timecode = true;
  settings.frame_number = true;
  settings.start_frame = 1;
  settings.crf = 23;
  auto page = plan_grid_page(inputs, probes, 3, 2, {320, 180}, settings, labels.path());
  ASSERT_TRUE(page.ok()) << page.error();
  const fs::path label_file = labels / "name_0.txt";
  // The name is stored in the file unescaped. Only the file's path enters the graph, so quotes,
  // colons and percent signs in a name never need graph escaping.
  EXPECT_EQ(testing::read_file(label_file), "50% a:b 'q' \"x\".png");
  // Guards the fixed positions read below: the first seven arguments, the graph at index 7 and the
  // last nine.
  ASSERT_GE(page->args.size(), 10u);
  // The still is read once, sized, and its picture repeated for the page.
  EXPECT_THAT(
      std::vector(page->args.begin(), page->args.begin() + 7),
      ElementsAre("-protocol_whitelist", "file,pipe", "-format_whitelist",
                  std::string(kMediaDemuxers), "-i", "/media/still.PNG", "-filter_complex"));
  // Nothing is decoded again and again: what the page's ffmpeg computes is work.
  EXPECT_FALSE(loops_an_input(page->args));
  // Six input arguments and the -filter_complex flag come before the graph.
  const std::string graph = page->args[7];
  // The held picture lasts 1 s, the page's length, and tpad stands before fps so that the repeated
  // frames also get the page's rate. The overlays follow fps, so the frame counter n counts page
  // frames; n+1 comes from a start frame of 1. One cell passes through null because xstack needs
  // at least two inputs, and pad then widens it to 3 × 320 by 2 × 180. With expansion off, a
  // percent sign in the name is drawn as it is.
  EXPECT_EQ(graph,
            "[0:v]scale=320:180:force_original_aspect_ratio=decrease,pad=320:180:(ow-iw)/2:(oh-ih)/"
            "2:color=#A0b1C2,setsar=1,tpad=stop_mode=clone:stop_duration=1.000000,fps=23.976,"
            "setpts=PTS-STARTPTS,"
            "drawtext=fontfile='/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf':textfile='" +
                label_file.string() +
                "':expansion=none:x=14:y=14:fontcolor=white:fontsize=16:box=1:"
                "boxcolor=black@0.6,"
                "drawtext=fontfile='/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf':"
                "timecode='00\\:00\\:00\\:00':rate=23.976:x=w-tw-24:y=h-th-24:fontcolor=white:"
                "fontsize=24:box=1:boxcolor=black@0.6,"
                "drawtext=fontfile='/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf':"
                "text='%{eif\\:n+1\\:d}':x=24:y=h-th-24:fontcolor=white:fontsize=24:box=1:"
                "boxcolor=black@0.6[v0];"
                "[v0]null[stacked];[stacked]pad=960:360:0:0:color=#A0b1C2[out]");
  EXPECT_THAT(
      std::vector(page->args.end() - 9, page->args.end()),
      ElementsAre("-c:v", "libx264", "-crf", "23", "-pix_fmt", "yuv420p", "-an", "-t", "1"));
}

// A refused job must leave the disk as it found it: each refusal is followed by a listing that
// would show an output or staging folder.
TEST(GridMaker, ChecksComeFirstAndCreateNothing) {
  TempDir dir;
  const fs::path clip = testing::make_clip(dir / "clip.mp4", 0.2);
  const std::string shape = "그리드 행·열은 1~10이고 입력이 있어야 합니다.";
  const std::string rate = "그리드 CRF 또는 FPS 오류";
  const std::string colour = "배경은 black, white, gray 또는 #RRGGBB로 지정해주세요.";
  const std::string pixels = "그리드 전체 해상도가 허용 범위를 벗어났습니다.";
  // The large picture lives in a second folder, so the listings of the first one can expect
  // nothing but clip.mp4.
  TempDir media;
  const fs::path large = media / "large.png";
  testing::make_media(
      {"-f", "lavfi", "-i", "color=c=gray:size=4000x3000", "-frames:v", "1", large.string()});
  // The message carries the resolved path, so the expected text is built with canonical, which
  // needs the file to exist already. Cells of 4000×3000 on a 4 by 5 page would make 16000×15000.
  const std::string pixels_of_large =
      "그리드 전체 해상도가 허용 범위를 벗어났습니다 (4000×3000): " + fs::canonical(large).string();
  // Each case spoils a job that is otherwise valid, so the error can only come from that change.
  struct Case {
    const char* name;
    std::function<void(GridJob&, GridSettings&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"no inputs", [](GridJob& j, GridSettings&) { j.inputs.clear(); }, shape},
      {"no columns", [](GridJob& j, GridSettings&) { j.columns = 0; }, shape},
      {"eleven rows", [](GridJob& j, GridSettings&) { j.rows = 11; }, shape},
      {"crf 52", [](GridJob&, GridSettings& s) { s.crf = 52; }, rate},
      {"fps 0.5", [](GridJob&, GridSettings& s) { s.fps = 0.5; }, rate},
      {"fps 240.5", [](GridJob&, GridSettings& s) { s.fps = 240.5; }, rate},
      {"fps not a number", [](GridJob&, GridSettings& s) { s.fps = NAN; }, rate},
      {"capitalised Black", [](GridJob&, GridSettings& s) { s.background = "Black"; }, colour},
      {"five hex digits", [](GridJob&, GridSettings& s) { s.background = "#abcde"; }, colour},
      {"red", [](GridJob&, GridSettings& s) { s.background = "red"; }, colour},
      {"empty background", [](GridJob&, GridSettings& s) { s.background = ""; }, colour},
      {"10 x 10 cells of 1920 x 1080",
       [](GridJob& j, GridSettings& s) {
         // Each cell is within the limits on its own, but ten by ten of them make 19200×10800. One
         // input is enough to fail, since the canvas counts the empty cells too.
         j.columns = j.rows = 10;
         j.cell_width = 1920;
         j.cell_height = 1080;
         s.sizing.mode = GridSizingMode::CellSize;
       },
       pixels},
      {"cell too large",
       [](GridJob& j, GridSettings& s) {
         // The smallest even width above 8192, so rounding down cannot bring it back into range.
         j.cell_width = 8194;
         s.sizing.mode = GridSizingMode::CellSize;
       },
       "그리드 셀 크기 또는 전체 해상도가 허용 범위를 벗어났습니다."},
      {"input that is not media",
       [&](GridJob& j, GridSettings&) { j.inputs.push_back(dir / "clip.txt"); },
       "입력 파일을 찾을 수 없습니다."},
      // Cells that follow their inputs: the input that made them too large
      // is named with its size.
      {"a page of cells as large as one input",
       [&](GridJob& j, GridSettings&) { j.inputs.push_back(large); }, pixels_of_large},
  };
  for (const Case& c : cases) {
    // Built afresh for every case, so one change cannot leak into the next.
    GridJob job{{clip}, dir / "out", 4, 5, 640, 360};
    GridSettings settings;
    c.change(job, settings);
    auto result = build_grid_videos(kRealTools, job, settings, {}, {});
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    // Holds for the late failures as well, such as an input that is missing or too large.
    EXPECT_THAT(testing::entries(dir.path()), ElementsAre("clip.mp4")) << c.name;
  }

  // Probes run together, but the first input in order that fails decides.
  const fs::path not_media = testing::test_media("not_media.txt");
  // The expected text is asked from the probe itself, so this test does not depend on its wording.
  const std::string not_media_error = probe_media(kRealTools, not_media, {}).error();
  // The same two bad inputs in both orders: the reported error has to follow their position and
  // not which probe ends first.
  const std::pair<std::vector<fs::path>, std::string> failing[] = {
      {{clip, dir / "gone.mp4", not_media}, "입력 파일을 찾을 수 없습니다."},
      {{clip, not_media, dir / "gone.mp4"}, not_media_error},
  };
  for (const auto& [inputs, error] : failing) {
    auto result = build_grid_videos(kRealTools, {inputs, dir / "out", 4, 5}, {}, {}, {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), error);
    EXPECT_THAT(testing::entries(dir.path()), ElementsAre("clip.mp4"));
  }

  // An output folder that exists is refused and left as it was.
  testing::write_file(dir / "taken" / "keep.txt", "mine");
  // The inputs and the grid are valid here, so the existing folder is the only reason to refuse.
  auto taken = build_grid_videos(kRealTools, {{clip}, dir / "taken", 1, 1}, {}, {}, {});
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), "출력 폴더가 이미 있습니다. 새 폴더를 선택해주세요.");
  EXPECT_THAT(testing::entries(dir / "taken"), ElementsAre("keep.txt"));
}

struct Facts {
  std::uint32_t width = 0, height = 0;
  double duration = 0;
};

// Reads the size and duration back from the finished file, so the checks do not rest on what the
// plan intended.
Facts facts_of(const fs::path& file) {
  const MediaProbe p = testing::probe_of(file);
  return {p.width, p.height, p.duration};
}

// 21 inputs on pages of 4 × 5 = 20 cells make two pages, the second holding a single input.
TEST(GridMaker, RendersOnePagePerGridOfInputsAndPublishesThemTogether) {
  TempDir dir;
  const fs::path a = testing::make_clip(dir / "a.mp4", 1.0);
  const fs::path b = testing::make_clip(dir / "b.mp4", 0.6, "80x60");
  const fs::path still = testing::test_media("still.png");
  GridJob job;
  job.output_dir = dir / "Grid_Output";
  job.columns = 4;
  job.rows = 5;
  job.cell_width = 64;
  job.cell_height = 48;
  // Stills land at 3, 10 and 17; of the rest, odd positions take b and even ones a. Position 20 is
  // therefore a.mp4, alone on the second page.
  for (int i = 0; i < 21; ++i) job.inputs.push_back(i % 7 == 3 ? still : (i % 2 ? b : a));
  GridSettings settings;
  settings.sizing.mode = GridSizingMode::CellSize;
  settings.fps = 25;
  settings.crf = 30;

  auto [tx, rx] = progress_channel();
  auto result = build_grid_videos(kRealTools, job, settings, {}, tx);
  tx = ProgressSender{};
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, job.output_dir);
  // Page files are numbered from 1 with three digits.
  EXPECT_THAT(testing::entries(job.output_dir), ElementsAre("grid_001.mp4", "grid_002.mp4"));
  // Only the published folder is left beside the inputs.
  EXPECT_THAT(testing::entries(dir.path()), ElementsAre("Grid_Output", "a.mp4", "b.mp4"));

  const Facts first = facts_of(job.output_dir / "grid_001.mp4");
  const Facts second = facts_of(job.output_dir / "grid_002.mp4");
  // 4 × 64 = 256 by 5 × 48 = 240.
  EXPECT_EQ(first.width, 256u);
  EXPECT_EQ(first.height, 240u);
  // The clips last 1.0 s and 0.6 s, and the longer one decides. The tolerance is two frames at 25
  // fps.
  EXPECT_NEAR(first.duration, 1.0, 0.08);
  // The one-cell last page keeps the full canvas.
  EXPECT_EQ(second.width, 256u);
  EXPECT_EQ(second.height, 240u);
  EXPECT_NEAR(second.duration, 1.0, 0.08);  // input 20 is a.mp4

  const std::vector<float> progress = testing::fractions(testing::drain(rx));
  // Half of 0.99: the first of two pages is done. The job itself reports no more than 0.99, even
  // when it succeeds.
  EXPECT_THAT(progress, Contains(0.495f));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 0.99f);
  EXPECT_THAT(progress, Each(Le(0.99f)));
}

// The vector the argument-logging ffmpeg was started with, the hidden
// render file replaced by "OUT".
std::vector<std::string> logged_args(const fs::path& log) {
  std::vector<std::string> args;
  // The log holds one argument per line.
  std::istringstream lines(testing::read_file(log));
  // The staged file's name ends in six varying characters, so it is matched by shape and replaced
  // by a fixed word that can be compared.
  const std::regex temp(R"(.*/\.vlmr-render-[A-Za-z0-9]{6}\.mp4)");
  for (std::string line; std::getline(lines, line);)
    args.push_back(std::regex_match(line, temp) ? "OUT" : line);
  return args;
}

TEST(GridMaker, FfmpegReceivesTheDocumentedGraphAndLabelsAreDrawnAsTheyAre) {
  TempDir dir;
  // An output parent whose path needs escaping inside the graph; the label
  // folder is staging there, never in the shared temporary folder.
  const fs::path parent = dir / "tmp a:b 'c'";
  const fs::path tmp = dir / "tmp";
  fs::create_directories(parent);
  fs::create_directories(tmp);
  // Points the shared temporary folder at an empty one of this test's own, so that anything
  // written there would show.
  ScopedEnv tmpdir("TMPDIR", tmp.string());
  const fs::path odd = testing::make_clip(dir / "50% a:b 'q' \"x\".mp4", 0.4);
  const fs::path plain = testing::make_clip(dir / "plain.mp4", 0.2);
  // Both variables steer the logging ffmpeg: one names its log, the other has it still produce the
  // video, which is probed at the end.
  ScopedEnv log("VLMR_FAKE_ARGS_LOG", (dir / "args.log").string());
  ScopedEnv pass("VLMR_FAKE_PASS", "1");

  GridJob job{{odd, plain}, parent / "out", 2, 1, 64, 48};
  GridSettings settings;
  settings.sizing.mode = GridSizingMode::CellSize;
  settings.file_name_label = true;
  settings.fps = 25;
  // Only ffmpeg is replaced; probing uses the real ffprobe.
  auto result =
      build_grid_videos({testing::kLoggingFfmpeg, kRealTools.ffprobe}, job, settings, {}, {});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_THAT(testing::entries(job.output_dir), ElementsAre("grid_001.mp4"));
  EXPECT_TRUE(testing::entries(tmp).empty());
  EXPECT_THAT(testing::entries(parent), ElementsAre("out"));  // the label folder is gone

  const std::vector<std::string> args = logged_args(dir / "args.log");
  // Index 20 is read below, so the list has to be longer than that.
  ASSERT_GT(args.size(), 21u);
  EXPECT_THAT(std::vector(args.begin(), args.begin() + 7), ElementsAreArray(kStandardPrefix));
  EXPECT_THAT(std::vector(args.end() - 2, args.end()), ElementsAre("-y", "OUT"));
  // Seven prefix arguments, twelve for the inputs and the -filter_complex flag put the graph at
  // index 20.
  const std::string graph = args[7 + 13];  // after two inputs of 6 arguments each
  // Captures the label folder's parent as it is written inside the graph, still escaped. The
  // folder's own suffix varies, so only its shape is matched.
  const std::regex label_dir(
      R"(.*textfile='(.*)/\.vlmr-labels-[A-Za-z0-9]{6}/name_0\.txt':expansion=none.*)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(graph, m, label_dir)) << graph;
  // The colon gets a backslash and each quote the longer sequence, while spaces stay as they are
  // inside the outer quotes.
  EXPECT_EQ(m[1].str(), dir.path().string() + R"(/tmp a\:b \'\''c\'\'')");
  EXPECT_THAT(graph, HasSubstr("name_1.txt':expansion=none:x=14:y=14:fontcolor=white:fontsize=16"));
  // The plain clip is 0.4 - 0.2 = 0.2 s shorter than the page and holds its last frame for that
  // long.
  EXPECT_THAT(graph, HasSubstr("tpad=stop_mode=clone:stop_duration=0.200000[v1]"));
  // The duration directly precedes the overwrite flag and the output file, so no encoder memory
  // options were added for this small page.
  EXPECT_THAT(std::vector(args.end() - 4, args.end() - 2), ElementsAre("-t", "0.4"));
  EXPECT_EQ(facts_of(job.output_dir / "grid_001.mp4").width, 128u);
}

TEST(GridLayout, EastAsianLabelsAreDrawnWithTheCjkFace) {
  // Accented Latin letters and the long dash stay with the default face. One East Asian character
  // is enough to switch, as in the name that mixes a plain letter with a full-width digit.
  const std::pair<std::string, bool> labels[] = {
      {"plain clip.mp4", false},
      {"caf\xC3\xA9 \xE2\x80\x94 \xC3\xB8.mov", false},
      {"\xEC\x83\xB7.mov", true},              // Hangul syllable
      {"\xE3\x81\x8B.mp4", true},              // Hiragana
      {"\xE6\x97\xA5\xE6\x9C\xAC.mp4", true},  // Han
      {"a\xEF\xBC\x91.mp4", true},             // full-width digit
      {"\xF0\xA0\x80\x80.mp4", true},          // supplementary ideograph
      {"", false},
  };
  for (const auto& [label, cjk] : labels) {
    EXPECT_EQ(needs_cjk_font(label), cjk) << label;
    // The face is chosen once for the whole label, not per character.
    EXPECT_EQ(grid_label_font(label), cjk ? "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"
                                          : "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
        << label;
  }
}

// The label strip (the top 48 rows) of the first frame of `video`, as gray bytes.
std::string label_strip(const fs::path& video, const fs::path& raw) {
  // One byte per pixel gives 320 × 48 = 15,360 bytes. The strip covers a 16-point label drawn at y
  // = 14, and the picture has to be at least 320 wide for the crop to work.
  testing::make_media({"-i", video.string(), "-frames:v", "1", "-vf", "crop=320:48:0:0", "-pix_fmt",
                       "gray", "-f", "rawvideo", raw.string()});
  return testing::read_file(raw);
}

// Mean absolute difference per pixel, from 0 for equal pictures to 255. Strips that are empty or
// differ in size return 255, so a check for likeness fails instead of passing on no data.
double mean_difference(const std::string& a, const std::string& b) {
  EXPECT_EQ(a.size(), b.size());
  // Still needed after the EXPECT, which records a failure but does not return; the loop would
  // otherwise read past the shorter string.
  if (a.size() != b.size() || a.empty()) return 255.0;
  double sum = 0;
  // The casts matter where char is signed: a gray of 200 would read as -56.
  for (std::size_t i = 0; i < a.size(); ++i)
    sum += std::abs(static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]));
  return sum / static_cast<double>(a.size());
}

TEST(GridMaker, KoreanAndJapaneseNamesAreDrawnAsLettersNotBoxes) {
  TempDir dir;
  const std::string name =
      "\xEC\x83\xB7_\xED\x95\x9C\xEA\xB8\x80_\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.mov";
  // A flat gray picture, so that any difference between two strips comes from the label.
  const std::string source = "color=c=gray:size=320x180:rate=25:duration=0.4";
  const fs::path clip = dir / name;
  testing::make_media({"-f", "lavfi", "-i", source, "-c:v", "libx264", "-preset", "ultrafast",
                       "-pix_fmt", "yuv420p", clip.string()});
  // One cell of exactly the clip's size, so the label sits on an unscaled picture and lines up
  // with the reference drawings.
  GridJob job{{clip}, dir / "grid", 1, 1, 320, 180};
  GridSettings settings;
  settings.sizing.mode = GridSizingMode::CellSize;
  settings.file_name_label = true;
  auto result = build_grid_videos(kRealTools, job, settings, {}, {});
  ASSERT_TRUE(result.ok()) << result.error();
  const std::string drawn = label_strip(job.output_dir / "grid_001.mp4", dir / "drawn.gray");

  // The same label drawn straight onto the same picture, once with each face.
  const fs::path text = dir / "label.txt";
  { std::ofstream(text) << name; }
  // Uses the text, position, size and box the job uses and leaves only the face to vary.
  auto render = [&](const std::string& font, const std::string& out) {
    const fs::path png = dir / (out + ".png");
    testing::make_media({"-f", "lavfi", "-i", source, "-frames:v", "1", "-vf",
                         "drawtext=fontfile='" + font + "':textfile='" + text.string() +
                             "':expansion=none:x=14:y=14:fontcolor=white:fontsize=16:box=1:"
                             "boxcolor=black@0.6",
                         png.string()});
    return label_strip(png, dir / (out + ".gray"));
  };
  const std::string cjk = render("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", "cjk");
  const std::string boxes = render("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "boxes");
  // Without this, two faces that drew alike would make the next comparison meaningless.
  ASSERT_GT(mean_difference(cjk, boxes), 2.0);  // the two faces do draw differently here
  // The job's strip has been through lossy encoding and cannot equal a reference exactly, so it
  // only has to be four times closer to the CJK drawing than to the other.
  EXPECT_LT(mean_difference(drawn, cjk), mean_difference(drawn, boxes) / 4);
}

// No input here has a running time of its own, so the page takes the 1 s that the probe reports
// for a still.
TEST(GridMaker, PageOfStillsLastsAsLongAsTheirProbesSay) {
  TempDir dir;
  const fs::path still = testing::test_media("still.png");
  GridJob job{{still, still, still}, dir / "stills", 3, 1, 64, 48};
  GridSettings settings;
  settings.sizing.mode = GridSizingMode::CellSize;
  auto result = build_grid_videos(kRealTools, job, settings, {}, {});
  ASSERT_TRUE(result.ok()) << result.error();
  const Facts page = facts_of(job.output_dir / "grid_001.mp4");
  // 3 × 64.
  EXPECT_EQ(page.width, 192u);
  EXPECT_NEAR(page.duration, 1.0, 0.1);
}

// A still beside a longer clip shows its picture to the page's end.
TEST(GridMaker, StillCellLastsThePage) {
  TempDir dir;
  const fs::path still = dir / "red.png";
  testing::make_media(
      {"-f", "lavfi", "-i", "color=c=red:size=64x48", "-frames:v", "1", still.string()});
  // Two seconds, longer than the 1 s a still's probe reports, so the picture has to be held beyond
  // that.
  const fs::path clip = testing::make_clip(dir / "clip.mp4", 2.0);
  GridJob job{{still, clip}, dir / "grid", 2, 1, 64, 48};
  GridSettings settings;
  settings.sizing.mode = GridSizingMode::CellSize;
  auto result = build_grid_videos(kRealTools, job, settings, {}, {});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_NEAR(facts_of(job.output_dir / "grid_001.mp4").duration, 2.0, 0.1);
  // Cuts the left cell, 64×48 at the origin, out of the frame at the given time; the still is the
  // first input and so lies there.
  const auto still_cell = [&](const char* at, const char* name) {
    const fs::path raw = dir / name;
    testing::make_media({"-ss", at, "-i", (job.output_dir / "grid_001.mp4").string(), "-frames:v",
                         "1", "-vf", "crop=64:48:0:0", "-pix_fmt", "gray", "-f", "rawvideo",
                         raw.string()});
    return testing::read_file(raw);
  };
  const std::string first = still_cell("0", "first.gray");
  // Close to the end of the 2 s page, where a cell that ran out early would show something else.
  const std::string last = still_cell("1.9", "last.gray");
  const std::string black(first.size(), '\0');
  EXPECT_GT(mean_difference(first, black), 40.0);  // red, not the background
  // The small allowance covers lossy encoding.
  EXPECT_LT(mean_difference(last, first), 2.0);
}

TEST(GridMaker, CancelLeavesNoPageLabelFolderOrStagingFolder) {
  TempDir dir;
  const fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  ScopedEnv tmpdir("TMPDIR", tmp.string());
  const fs::path work = dir / "work";
  fs::create_directories(work);
  const fs::path clip = testing::make_clip(dir / "clip.mp4", 0.2);
  // The fake ffmpeg sleeps instead of rendering, which keeps the job in mid-render while the
  // folders are looked at.
  ScopedEnv mode("VLMR_FAKE_MODE", "sleep");
  ScopedEnv pid("VLMR_FAKE_PID_FILE", (dir / "pid").string());

  GridJob job{{clip, clip}, work / "out", 2, 1, 64, 48};
  GridSettings settings;
  settings.sizing.mode = GridSizingMode::CellSize;
  settings.file_name_label = true;
  CancelFlag cancel;
  // Holds a failure until the job's thread overwrites it; it is read only after that thread has
  // been joined.
  Result<fs::path> result = fail("not run");
  std::thread job_thread([&] {
    result =
        build_grid_videos({testing::kMisbehave, kRealTools.ffprobe}, job, settings, cancel, {});
  });
  // The page render has started once the stand-in ffmpeg wrote its pid.
  ASSERT_TRUE(testing::wait_for_file(dir / "pid"));
  // The label folder is staging beside the job's own, not in TMPDIR.
  EXPECT_TRUE(testing::entries(tmp).empty());
  // Taken while the render is still running, the only time the label folder can be seen.
  const auto staged = testing::entries(work);
  // The suffix varies, so the folder is found by its prefix. Other staging entries may stand
  // beside it, but there must be exactly one for labels.
  EXPECT_EQ(
      std::count_if(staged.begin(), staged.end(),
                    [](const std::string& name) { return name.starts_with(".vlmr-labels-"); }),
      1)
      << ::testing::PrintToString(staged);
  // The flag is set first and the thread joined next. Only then are the result and the folders
  // settled enough to check.
  cancel.set();
  job_thread.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "취소됨");
  EXPECT_TRUE(testing::entries(work).empty());
  EXPECT_TRUE(testing::entries(tmp).empty());
  // Cancelling has to end the started process too, not just the job; a short wait is allowed for
  // it to disappear.
  EXPECT_TRUE(testing::process_gone_soon(std::stoi(testing::read_file(dir / "pid"))));
}

// A page's run ended for memory says which page of how many and the inputs
// it is made of (never its staged file, which may be published under
// another name), and what was short.
TEST(GridMaker, APageEndedForMemoryNamesThePageAndItsInputs) {
  TempDir dir;
  const fs::path clip = testing::make_clip(dir / "clip.mp4", 0.2);
  // The stand-in ffmpeg holds memory while the machine is short of it.
  ScopedEnv mode("VLMR_FAKE_MODE", "holdmem");
  ScopedEnv mib("VLMR_FAKE_MIB", "300");
  ScopedEnv seconds("VLMR_FAKE_SECONDS", "120");
  ScopedEnv pid("VLMR_FAKE_PID_FILE", (dir / "pid").string());
  // Short once it runs: the probes before it finish as they would.
  tool_memory_seams::set_memory_facts([held = dir / "pid"] {
    // Of 8 GiB in total, 4096 MiB are free until the pid file appears and 64 MiB afterwards, so
    // the shortage starts with the render.
    return MemoryFacts{std::uint64_t{8} << 30, (fs::exists(held) ? std::uint64_t{64} : 4096) << 20};
  });
  GridJob job{{clip, clip}, dir / "out", 2, 1, 64, 48};
  GridSettings settings;
  settings.sizing.mode = GridSizingMode::CellSize;
  auto result = build_grid_videos({testing::kMisbehave, kRealTools.ffprobe}, job, settings, {}, {});
  // Put back before the first ASSERT, which may leave the test early and would let the invented
  // shortage reach later tests.
  tool_memory_seams::set_memory_facts({});
  ASSERT_FALSE(result.ok());
  // The measured MiB vary from run to run, so they are matched as digits. Both cells use the same
  // clip, and its path is listed once for each.
  EXPECT_THAT(
      result.error(),
      ::testing::MatchesRegex("도구 메모리 제한 초과 \\([0-9]+ MiB, 시스템 메모리 부족\\): "
                              "misbehave · 그리드 페이지 1/1 · " +
                              fs::canonical(clip).native() + ", " + fs::canonical(clip).native()));
  // The failed page must not leave a published folder behind.
  EXPECT_FALSE(fs::exists(job.output_dir));
}

}  // namespace
}  // namespace vlmr
