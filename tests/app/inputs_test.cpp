/*
 * Drives the desktop state with messages and checks what opened files turn into: the chosen card,
 * the probe, the thumbnails, the media line, the grid pages and the library pictures. Messages go
 * through update_app, which may start background work; its answers come back as events, so tests
 * that need them pump until the state has settled. Other tests build an answer by hand and pass it
 * to an apply function, where path and generation decide whether it still counts. Tool starts are
 * counted through wrapper scripts, or ruled out by putting an error text in place of the tools.
 */
#include "app/inputs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>

#include "app/pages/job_title.h"
#include "app/status.h"
#include "app/thumbnails.h"
#include "app/workflow_options.h"
#include "app/workspace_views/input_kind.h"
#include "app/workspace_views/start_gate.h"
#include "app_test_support.h"
#include "foundation/translate.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using K = MessageKind;

// InputsChanged replaces the whole list, so an empty vector clears the page. FilesAdded and
// FileDropped, used further down, add to the list instead.
Message inputs_message(std::vector<fs::path> paths) {
  return Message(K::InputsChanged, PathList{std::move(paths)});
}

// Stand-ins for ffmpeg and ffprobe that count their starts in `log` and
// then run the real tool.
MediaTools counting_tools(const testing::TempDir& dir, const fs::path& log) {
  // Each wrapper appends one line and then replaces itself with the real tool through exec, so
  // arguments, output and exit status pass through unchanged. The three share one log, so a count
  // is a sum over the tools: one probe and one frame make 2.
  auto wrap = [&](const char* name) {
    return testing::write_script(dir / (std::string("counting-") + name),
                                 "echo " + std::string(name) + " >> '" + log.string() +
                                     "'\nexec /usr/bin/" + name + " \"$@\"");
  };
  return MediaTools{wrap("ffmpeg"), wrap("ffprobe"), wrap("oiiotool")};
}

// A file that does not exist counts as 0 lines, because the stream fails to open and the first
// getline fails. The tests that expect no tool start depend on this, since the log is created by
// the first wrapper that runs.
std::size_t line_count(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST(Inputs, AVideoIsProbedAndItsThumbnailIsCachedOnce) {
  testing::TempDir dir;
  const fs::path clip = dir / "clip.mp4";
  testing::make_clip(clip, 3);
  DesktopState s = testing::boot_in(dir / "data");
  const Task task = update_app(s, inputs_message({clip}));
  EXPECT_EQ(task.kind, Task::Kind::ScrollAllToTop);
  EXPECT_TRUE(s.page.probe_running);
  // The probe and the thumbnail are made in the background. Reading the results below before the
  // work has settled would find the page as it was when the message returned, with probe_running
  // still set.
  ASSERT_TRUE(testing::pump_until(s, [&] { return testing::work_settled(s); }));
  EXPECT_EQ(s.page.status_line, "h264 · 320×240 · 24.000 fps · 3.000초");
  EXPECT_EQ(s.page.out_text, "3.000000");
  EXPECT_EQ(s.page.in_text, "0.000");
  ASSERT_TRUE(s.page.media_probe);
  EXPECT_EQ(s.page.operation, 0);
  // Until cuts are made the clip is one scene that spans its full length, here 0 to 3 s.
  ASSERT_EQ(s.page.scenes.size(), 1u);
  EXPECT_DOUBLE_EQ(s.page.scenes[0].end, 3.0);

  ASSERT_TRUE(s.input_thumbnails.contains(clip.native()));
  const ThumbnailEntry& entry = s.input_thumbnails.at(clip.native());
  EXPECT_EQ(entry.caption, "320×240 · 3.000초 · h264");
  ASSERT_TRUE(entry.image && entry.image->jpeg);
  // The height is the tighter limit: 180 / 240 = 0.75, and 320 × 0.75 = 240, so the shape is kept
  // and the width stays below 320.
  EXPECT_EQ(entry.image->width, 240u);  // fitted into 320 × 180
  EXPECT_EQ(entry.image->height, 180u);
  std::vector<fs::path> pictures;
  // The cache folder also holds probe reports ending in .probe.json under the same key, so the
  // pictures are picked out by extension before they are counted.
  for (const auto& e : fs::directory_iterator(dir / "data/input-thumbnails"))
    if (e.path().extension() == ".jpg") pictures.push_back(e.path());
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_TRUE(std::regex_match(pictures[0].filename().string(), std::regex("[0-9a-f]{16}\\.jpg")));

  // A second request is served from the cache without starting any tool.
  const fs::path log = dir / "starts.log";
  // The wrappers come into play only now. The first thumbnail was made with the tools the state
  // booted with, so the log starts empty and any line in it belongs to the requests below.
  const MediaTools tools = counting_tools(dir, log);
  auto again = make_thumbnail(tools, clip, dir / "data/input-thumbnails", CancelFlag());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->caption, entry.caption);
  EXPECT_EQ(again->jpeg, *entry.image->jpeg);
  EXPECT_EQ(line_count(log), 0u);

  // A touched file is a new key, made anew.
  const auto name = thumbnail_cache_name(fs::canonical(clip));
  ASSERT_TRUE(name);
  // Path and bytes stay the same and only the modification time moves, so a different name shows
  // that the time is part of the key. Without it an edited file would keep showing its old
  // picture.
  fs::last_write_time(clip, fs::last_write_time(clip) + std::chrono::seconds(5));
  const auto touched = thumbnail_cache_name(fs::canonical(clip));
  ASSERT_TRUE(touched);
  EXPECT_NE(*touched, *name);
  ASSERT_TRUE(make_thumbnail(tools, clip, dir / "data/input-thumbnails", CancelFlag()));
  EXPECT_TRUE(fs::is_regular_file(dir / "data/input-thumbnails" / (*touched + ".jpg")));
  EXPECT_EQ(line_count(log), 2u);  // one probe, one frame
}

// A still's thumbnail says it lasts as every still does; a kept report that
// does not show its picture decoded (one an older probe kept) is probed
// again rather than believed.
TEST(Inputs, AStillsThumbnailTrustsOnlyAReportThatDecodedIt) {
  testing::TempDir dir;
  const fs::path still = dir / "still.jpg";
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -v error -nostdin -y -f lavfi -i "
                         "testsrc2=size=64x48 -frames:v 1 '" +
                         still.string() + "'")
                            .c_str()),
            0);
  const fs::path cache = dir / "cache";
  const fs::path log = dir / "starts.log";
  const MediaTools tools = counting_tools(dir, log);
  auto first = make_thumbnail(tools, still, cache, CancelFlag());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->caption, "64×48 · 1.000초 · mjpeg");
  EXPECT_EQ(line_count(log), 2u);  // one probe, one frame

  const auto name = thumbnail_cache_name(fs::canonical(still));
  ASSERT_TRUE(name);
  const fs::path report = cache / (*name + ".probe.json");
  // The report is overwritten under the file's current key, so the next call does find it and has
  // to judge it by what it says. Size and codec are there, but nothing in it tells that the
  // picture was decoded.
  testing::write_file(report,
                      R"({"streams":[{"codec_type":"video","codec_name":"mjpeg","width":64,)"
                      R"("height":48}],"format":{"format_name":"image2"}})");
  auto again = make_thumbnail(tools, still, cache, CancelFlag());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->caption, first->caption);
  EXPECT_EQ(line_count(log), 3u);  // probed again; the picture was kept
  // The second call must have replaced the planted report. Had it only ignored it, this third call
  // would probe once more and the count would reach 4.
  ASSERT_TRUE(make_thumbnail(tools, still, cache, CancelFlag()));
  EXPECT_EQ(line_count(log), 3u);  // the new report serves
}

// A render whose channels all lie in layers is read by the image tool as a
// conversion reads it: its thumbnail is its picture layer, not a failure;
// once made, thumbnail and probe are served without any tool.
TEST(Inputs, ARenderInLayersHasTheThumbnailOfItsPictureLayer) {
  testing::TempDir dir;
  const fs::path render = dir / "render.exr";
  // Every channel carries the ViewLayer prefix, so the file has no plain R, G or B. The four
  // combined channels hold a strong red; the depth channel holds 7.5, far above white, so a
  // picture made from the wrong layer would look clearly different.
  ASSERT_EQ(std::system(("oiiotool --pattern constant:color=0.9,0.1,0.1,1 96x64 4 --chnames "
                         "ViewLayer.Combined.R,ViewLayer.Combined.G,ViewLayer.Combined.B,"
                         "ViewLayer.Combined.A --pattern constant:color=7.5 96x64 1 --chnames "
                         "ViewLayer.Depth.Z --chappend -d half -o '" +
                         render.string() + "'")
                            .c_str()),
            0);
  const fs::path log = dir / "starts.log";
  const MediaTools tools = counting_tools(dir, log);
  auto made = make_thumbnail(tools, render, dir / "cache", CancelFlag());
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->caption, "96×64 · 1.000초 · exr");
  ASSERT_TRUE(made->jpeg);
  // The picture is the combined layer's red, not the depth's grey.
  testing::write_file(dir / "thumb.jpg", std::string(made->jpeg->begin(), made->jpeg->end()));
  // Decoding to raw rgb24 gives three bytes per pixel, so the first three bytes are the red, green
  // and blue of the top left pixel.
  ASSERT_EQ(std::system(
                ("ffmpeg -hide_banner -v error -nostdin -y -i '" + (dir / "thumb.jpg").string() +
                 "' -frames:v 1 -f rawvideo -pix_fmt rgb24 '" + (dir / "thumb.rgb").string() + "'")
                    .c_str()),
            0);
  const std::string rgb = testing::read_file(dir / "thumb.rgb");
  ASSERT_GE(rgb.size(), 3u);
  // The bounds are wide to leave room for colour conversion and JPEG loss. A grey picture has
  // about equal red and green, so it cannot be above 180 in one and below 120 in the other.
  EXPECT_GT(static_cast<unsigned char>(rgb[0]), 180);
  EXPECT_LT(static_cast<unsigned char>(rgb[1]), 120);
  EXPECT_EQ(line_count(log), 3u);  // one reading, one probe, one frame
  auto again = make_thumbnail(tools, render, dir / "cache", CancelFlag());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->jpeg, made->jpeg);
  EXPECT_EQ(line_count(log), 3u);
}

// Where no thumbnail could be made, or the file is no media, the line under
// its name says so in the interface's language, without the tool's words
// or paths, which go to the log.
TEST(Inputs, WithoutAThumbnailTheMediaLineSaysSoInTheLanguage) {
  // The state is not booted and no tool runs: each result is written by hand and handed to
  // apply_input_thumbnail with the state's own generation, so that it is accepted as current.
  DesktopState s;
  const std::string failure =
      "/usr/bin/ffmpeg 실패 (exit status: 1) · 프레임 읽기 · /renders/a.exr: [exr @ 0x5583] "
      "Missing green channel.";
  struct Case {
    fs::path path;
    Result<Thumbnail> result;
    std::string korean;
  };
  // The two cases differ in kind. The render is a failed result, which must also reach the log;
  // the text file is a successful result with a caption but no picture and no media facts, which
  // must leave the log empty.
  const Case cases[] = {
      {"/renders/a.exr", fail(failure), "미리보기를 만들지 못했습니다"},
      {"/notes/a.txt", Thumbnail{"12 bytes", std::nullopt, std::nullopt}, "미디어 파일이 아닙니다"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    s.page.inputs = {c.path};
    s.log_lines.clear();
    apply_input_thumbnail(s, InputThumbnail{c.path, c.result, s.input_thumbs_generation});
    for (std::uint8_t language = 0; language < 4; ++language) {
      s.language = language;
      const std::string line = first_input_media_line(s);
      EXPECT_EQ(line, translate(language, c.korean));
      // Korean is language 0 and also the key that translate looks up. For the other three
      // languages the line must differ from that key, so a sentence missing from the translations
      // fails here even though both sides of the check above would agree.
      if (language != 0) {
        EXPECT_NE(line, c.korean);
      }
      // Both the tool's path and the input's path contain a slash, so one search rules out either
      // of them leaking into the line.
      EXPECT_EQ(line.find('/'), std::string::npos) << line;
    }
    s.language = 0;
    EXPECT_EQ(s.log_lines.empty(), c.result.ok());
    if (!c.result.ok()) {
      EXPECT_NE(s.log_lines.back().find(failure), std::string::npos);
    }
  }
}

// An animated WebP, which no tool here decodes, gets the program's own
// refusal naming it, and no tool is started on it.
TEST(Inputs, AnAnimatedWebpsThumbnailIsRefusedNamingIt) {
  testing::TempDir dir;
  const fs::path moving = dir / "moving.webp";
  // Three frames written by the animated encoder make a file that really moves. The file has the
  // ordinary .webp extension, so its name does not tell it from a still one.
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -v error -nostdin -y -f lavfi -i "
                         "testsrc2=size=64x48:rate=10 -frames:v 3 -c:v libwebp_anim -loop 0 '" +
                         moving.string() + "'")
                            .c_str()),
            0);
  const fs::path log = dir / "starts.log";
  auto refused = make_thumbnail(counting_tools(dir, log), moving, dir / "cache", CancelFlag());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "애니메이션 WebP는 지원하지 않습니다: " + fs::canonical(moving).native());
  EXPECT_EQ(line_count(log), 0u);
}

TEST(Inputs, ThumbnailsOfFoldersFilesAndOversizedCacheEntries) {
  testing::TempDir dir;
  const MediaTools tools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};
  const fs::path cache = dir / "cache";
  // A result folder pictures its first media file, one level down.
  const fs::path results = dir / "results";
  // The text file lies directly in the folder and the clip one level below it. The search has to
  // pass over the first and descend to reach the second.
  fs::create_directories(results / "b");
  testing::make_clip(results / "b/z.mp4", 1);
  testing::write_file(results / "a.txt", "x");
  auto folder = make_thumbnail(tools, results, cache, CancelFlag());
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(folder->caption, "320×240 · 1.000초 · h264");
  EXPECT_TRUE(folder->jpeg);
  fs::create_directories(dir / "empty");
  // A folder without media is not an error: the result succeeds with a general caption and no
  // picture. A plain file behaves alike and gets its size as caption, so callers must check jpeg
  // even after success.
  auto empty = make_thumbnail(tools, dir / "empty", cache, CancelFlag());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->caption, "결과 폴더");
  EXPECT_FALSE(empty->jpeg);
  auto text = make_thumbnail(tools, results / "a.txt", cache, CancelFlag());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->caption, "1 bytes");

  // A cached picture above 2 MiB is refused rather than loaded.
  const fs::path clip = results / "b/z.mp4";
  auto name = thumbnail_cache_name(fs::canonical(clip));
  ASSERT_TRUE(name);
  fs::remove(cache / (*name + ".jpg"));
  // 2 MiB is 2097152 bytes, and this entry is one byte longer. It stands under the clip's current
  // key, so the request meets it instead of making a new picture.
  testing::write_file(cache / (*name + ".jpg"), std::string(2097152 + 1, 'x'));
  auto big = make_thumbnail(tools, clip, cache, CancelFlag());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "썸네일 크기 오류");
  // Cut to exactly 2097152 bytes, the entry no longer causes the refusal, so the limit itself is
  // still allowed.
  fs::resize_file(cache / (*name + ".jpg"), 2097152);
  EXPECT_TRUE(make_thumbnail(tools, clip, cache, CancelFlag()));

  CancelFlag cancelled;
  cancelled.set();
  // The flag is set before the call, and the clip's picture already lies in the cache. The request
  // must still end as cancelled rather than hand out the cached picture.
  auto stopped = make_thumbnail(tools, clip, cache, cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "취소됨");
}

TEST(Inputs, ImageFramesExpandIntoTheirSequence) {
  testing::TempDir dir;
  testing::ScopedEnv ocio("VLMR_OCIO_CONFIG", VLMR_SOURCE_DIR "/assets/aces_1.2/config.ocio");
  const fs::path shots = dir / "shots";
  fs::create_directories(shots);
  fs::copy_file(testing::test_media("still.png"), shots / "shot_0001.png");
  for (int i = 2; i <= 24; ++i)
    fs::copy_file(shots / "shot_0001.png", shots / fmt::format("shot_{:04}.png", i));
  DesktopState s = testing::boot_in(dir / "data");
  // Just the first frame is opened. The page finds the other 23 beside it by their numbering,
  // which is why the input list below has 24 entries.
  update_app(s, inputs_message({shots / "shot_0001.png"}));
  EXPECT_EQ(s.page.status_line, "시퀀스 감지 · 1개 시퀀스 · 24 프레임");
  EXPECT_EQ(s.page.inputs.size(), 24u);
  EXPECT_EQ(s.page.operation, static_cast<std::uint8_t>(ConvertOperation::SequenceVideo));
  // The first frame's start is read, and it is a still: nothing is probed.
  ASSERT_TRUE(testing::pump_until(s, [&] { return !s.page.probe_running; }));
  EXPECT_EQ(s.page.first_input_content, PictureContent::kStill);
  EXPECT_FALSE(s.page.media_probe);
  EXPECT_EQ(s.page.operation, static_cast<std::uint8_t>(ConvertOperation::SequenceVideo));
  ASSERT_TRUE(s.page.still_frame && s.page.still_frame->file);  // shown directly
  EXPECT_EQ(s.page.still_frame->width, 64u);

  // The Grid Maker keeps image files as cells of their own.
  DesktopState grid = testing::boot_in(dir / "data");
  // The tab has to be selected before the files are opened, because the page looks at it when it
  // decides whether a numbered image stands for its sequence or for itself.
  update_app(grid, message_number(K::SelectTab, kTabGrid));
  update_app(grid, inputs_message({shots / "shot_0001.png"}));
  EXPECT_EQ(grid.page.inputs.size(), 1u);
  EXPECT_EQ(grid.page.operation, static_cast<std::uint8_t>(ConvertOperation::AcesPng));

  // One image that is no sequence, shown directly only in lower case.
  testing::write_file(dir / "PHOTO.PNG", testing::read_file(testing::test_media("still.png")));
  // The state still holds the frame shown for the sequence above, so this also checks that opening
  // another file clears it.
  update_app(s, inputs_message({dir / "PHOTO.PNG"}));
  EXPECT_EQ(s.page.status_line, "이미지 입력을 준비했습니다.");
  EXPECT_FALSE(s.page.still_frame);
  ASSERT_TRUE(testing::pump_until(s, [&] { return testing::work_settled(s); }));
}

// A PNG whose header claims the given size (the pixels never matter: only
// the header is read).
void write_png_header(const fs::path& path, std::uint32_t width, std::uint32_t height) {
  // The explicit lengths are needed because the literals contain zero bytes, at which a plain C
  // string would end. The announced chunk length 13 is met by two 4-byte sizes and the 5 bytes
  // added last.
  std::string bytes = "\x89PNG\r\n\x1a\n";
  bytes += std::string("\0\0\0\x0dIHDR", 8);
  // PNG stores numbers with the highest byte first, so the shifts run 24, 16, 8, 0. For example
  // 8193, which is 0x2001, becomes the bytes 00 00 20 01.
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(v >> shift));
  bytes += std::string("\x08\x06\0\0\0", 5);
  testing::write_file(path, bytes);
}

TEST(Inputs, AnImageShownDirectlyStaysWithinTheBackgroundLimits) {
  testing::TempDir dir;
  struct Case {
    std::uint32_t width, height;
    bool shown;
  };
  // Each side may be up to 8192 and the limit is inclusive. The cases with 10 on the other side
  // show that one side alone is enough to refuse an image, however small its area.
  const Case cases[] = {{8192, 8192, true}, {8193, 10, false}, {10, 8193, false}, {64, 48, true}};
  for (const auto& c : cases) {
    DesktopState s = testing::boot_in(dir / "data");
    s.media_tools = std::string("no tools");  // no thumbnails of the fake files
    const fs::path image = dir / fmt::format("size_{}x{}_image.png", c.width, c.height);
    write_png_header(image, c.width, c.height);
    update_app(s, inputs_message({image}));
    EXPECT_EQ(s.page.still_frame.has_value(), c.shown) << c.width << "x" << c.height;
  }
}

TEST(Inputs, MovingAnotherInputFirstProbesIt) {
  testing::TempDir dir;
  testing::make_clip(dir / "a.mp4", 1);
  testing::make_clip(dir / "b.mp4", 2);
  DesktopState s = testing::boot_in(dir / "data");
  update_app(s, inputs_message({dir / "a.mp4", dir / "b.mp4"}));
  // Moved while the first probe may still run: its answer is for the old
  // first input, and the new one is probed instead.
  update_app(s, message_number(K::SelectInput, 1));
  // The selection moves with its item: index 1 becomes 0 while b.mp4 goes to the front. A
  // selection left at 1 would point at a.mp4, and the next move would act on the wrong file.
  update_app(s, message_number(K::MoveInput, -1));
  EXPECT_EQ(s.page.inputs.front(), dir / "b.mp4");
  EXPECT_EQ(s.selected_input, 0u);
  ASSERT_TRUE(testing::pump_until(s, [&] { return testing::work_settled(s); }));
  EXPECT_FALSE(s.page.probe_running);
  ASSERT_TRUE(s.page.media_probe);
  // The clips last 1 s and 2 s so that the duration tells whose probe was kept. A late answer for
  // a.mp4 would show up here as 1.0.
  EXPECT_DOUBLE_EQ(s.page.media_probe->duration, 2.0);
  EXPECT_EQ(s.page.out_text, "2.000000");

  // Moves beyond either end change nothing.
  update_app(s, message_number(K::MoveInput, -1));
  EXPECT_EQ(s.page.inputs.front(), dir / "b.mp4");
  update_app(s, message_number(K::SelectInput, 1));
  update_app(s, message_number(K::MoveInput, 1));
  EXPECT_EQ(s.page.inputs.back(), dir / "a.mp4");
}

TEST(Inputs, AddingPagingAndLayout) {
  testing::TempDir dir;
  DesktopState s = testing::boot_in(dir / "data");
  s.media_tools = std::string("no tools");
  // Filesystem paths compare by their elements, so a doubled slash makes no difference and
  // /m//a.mov is the same input as /m/a.mov. Three added paths leave two inputs, in the order they
  // were first seen.
  update_app(s, Message(K::FilesAdded, PathList{{"/m/a.mov", "/m//a.mov", "/m/b.mov"}}));
  EXPECT_EQ(s.page.inputs, (std::vector<fs::path>{"/m/a.mov", "/m/b.mov"}));
  update_app(s, Message(K::FileDropped, OptionalPath{fs::path("/m/b.mov")}));
  EXPECT_EQ(s.page.inputs.size(), 2u);
  update_app(s, Message(K::FilesAdded, PathList{}));
  EXPECT_EQ(s.page.inputs.size(), 2u);

  struct Layout {
    std::size_t inputs;
    const char *columns, *rows;
  };
  // The expected layouts are near square and just large enough. Five inputs do not fit 2 × 2, so
  // they get 3 columns and 2 rows; seven do not fit 3 × 2, so they get a third row. Both sides
  // stop at 10, so 150 inputs get a grid of 100 cells.
  for (const auto& l :
       {Layout{0, "1", "1"}, Layout{5, "3", "2"}, Layout{7, "3", "3"}, Layout{150, "10", "10"}}) {
    std::vector<fs::path> many;
    for (std::size_t i = 0; i < l.inputs; ++i) many.push_back(fmt::format("/m/{}.mov", i));
    update_app(s, inputs_message(many));
    update_app(s, Message(K::AutoGridLayout));
    EXPECT_EQ(s.page.columns_text, l.columns) << l.inputs;
    EXPECT_EQ(s.page.rows_text, l.rows) << l.inputs;
  }
  // 150 inputs in pages of 2 × 3.
  s.page.columns_text = "2";
  s.page.rows_text = "3";
  // The step is held within the existing pages. With 6 cells a page, 150 inputs fill 25 pages, so
  // -5 stays on page 0 and 500 ends on page 24. The selection jumps to the first input of the
  // page, 24 × 6 = 144.
  update_app(s, message_number(K::ChangeInputPage, -5));
  EXPECT_EQ(s.input_page, 0u);
  EXPECT_EQ(s.selected_input, 0u);
  update_app(s, message_number(K::ChangeInputPage, 500));
  EXPECT_EQ(s.input_page, 24u);
  EXPECT_EQ(s.selected_input, 144u);
  update_app(s, Message(K::RemoveSelectedInput));
  EXPECT_EQ(s.page.inputs.size(), 149u);
  // Clearing the list must also reset page and selection. They stood at 24 and 144, and would
  // otherwise point past the end of an empty list.
  update_app(s, inputs_message({}));
  EXPECT_EQ(s.input_page, 0u);
  EXPECT_EQ(s.selected_input, 0u);
  EXPECT_EQ(s.page.operation, 0);
}

TEST(InputKind, FirstNameContentAndCountDecide) {
  using C = ConvertOperation;
  using P = PictureContent;
  struct Case {
    std::vector<fs::path> inputs;
    C kind;
    std::optional<P> content = std::nullopt;
  };
  // The first name decides the family, in any letter case, and the count then chooses between one
  // picture and a sequence: a lone EXR gives AcesPng, and with a second file after it
  // SequenceVideo, even if that file is a movie. A name such as .png has no extension, a trailing
  // dot component is ignored while a double dot is not, and an extension that is not readable text
  // falls back to Video.
  const Case cases[] = {
      {{}, C::Video},
      {{"/a/shot.EXR"}, C::AcesPng},
      {{"/a/shot.EXR", "/a/x.mov"}, C::SequenceVideo},
      {{"/a/frame.0001.png"}, C::AcesPng},
      {{"/a/.png"}, C::Video},
      {{"/a/clip.mov", "/a/still.png"}, C::Video},
      {{"/a/x.webp"}, C::Video},
      {{"/a/x.gif"}, C::Video},
      {{"/a/x.tga/."}, C::AcesPng},
      {{"/a/x.png/.."}, C::Video},
      {{"/"}, C::Video},
      {{"/a/x."}, C::Video},
      {{"/a/x.\xff"}, C::Video},
      // The content, once read, decides over the name.
      {{"/a/anim.png"}, C::Video, P::kAnimation},
      {{"/a/anim.png", "/a/b.png"}, C::Video, P::kAnimation},
      {{"/a/still.png"}, C::AcesPng, P::kStill},
      {{"/a/odd.png"}, C::AcesPng, P::kOther},
      {{"/a/shot.0001.bmp", "/a/shot.0002.bmp"}, C::SequenceVideo, P::kStill},
  };
  for (const auto& c : cases) {
    const std::string name = c.inputs.empty() ? "" : c.inputs[0].string();
    const C kind = detect_input_kind(c.inputs, c.content);
    EXPECT_EQ(kind, c.kind) << name;
    // The detected card always takes what it was detected for.
    EXPECT_TRUE(card_takes_inputs(static_cast<std::uint8_t>(kind), c.inputs, c.content)) << name;
  }
  // An animated picture is handled as a clip despite its name: the clip card takes it, while the
  // picture and sequence cards refuse it.
  const std::vector<fs::path> anim = {"/a/anim.png"};
  EXPECT_TRUE(card_takes_inputs(static_cast<std::uint8_t>(C::Clip), anim, P::kAnimation));
  EXPECT_FALSE(card_takes_inputs(static_cast<std::uint8_t>(C::AcesPng), anim, P::kAnimation));
  EXPECT_FALSE(card_takes_inputs(static_cast<std::uint8_t>(C::SequenceVideo), anim, P::kAnimation));
}

// A card the user picked stays when the opened files are ones it converts;
// the detected kind takes over only without a pick or for files the picked
// card cannot take, and from then on it decides again.
TEST(InputKind, AChosenCardIsKeptForFilesItTakes) {
  testing::TempDir dir;
  testing::ScopedEnv ocio("VLMR_OCIO_CONFIG", VLMR_SOURCE_DIR "/assets/aces_1.2/config.ocio");
  constexpr std::uint8_t kGif = 4;
  // A missing choice means that no card was picked before the files were opened. The field card is
  // the one expected once their content has been read.
  struct Case {
    std::optional<std::uint8_t> chosen;
    std::vector<fs::path> opened;
    std::uint8_t card;
    std::uint8_t next;  // the card once a clip is opened after that
  };
  // Named as pictures; the content says what they hold.
  const fs::path gif = dir / "gif.png", apng = dir / "anim.png", still = dir / "still.png";
  // The first 16 bytes announce a header of 13 bytes. The 17 bytes after them stand for that
  // header and its 4-byte checksum, so the next chunk starts right where a reader expects it.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + std::string(17, 1);
  testing::write_file(gif, std::string("GIF89a", 6) + std::string(20, '\0'));
  // The literal is split because a hex escape takes in all hex digits that follow it: written in
  // one piece, \x08 would swallow the a and c of acTL. That chunk ahead of the image data is what
  // marks a PNG as animated.
  testing::write_file(apng, png +
                                std::string("\0\0\0\x08"
                                            "acTL",
                                            8) +
                                std::string(12, '\0'));
  // Here the image data chunk comes straight after the header, with no acTL before it, so the same
  // prefix now reads as a still.
  testing::write_file(still, png + std::string("\0\0\0\x01IDATx", 9) + std::string(4, '\0'));
  // Two rows traced: with 2 picked, the still cannot be a clip, so card 5 takes over, the pick is
  // forgotten and the next movie gives 0. With 4 picked, a movie suits the card, so it stays at 4
  // both times.
  const Case cases[] = {
      {std::nullopt, {"/m/a.mov"}, 0, 0},
      {4, {"/m/a.mov"}, 4, 4},
      // The card is weighed once the content is read, never on the name.
      {2, {gif}, 2, 2},
      {2, {apng}, 2, 2},
      {1, {gif}, 1, 1},
      {4, {apng}, 4, 4},
      {std::nullopt, {apng}, 0, 0},
      {2, {still}, 5, 0},
      {5, {apng}, 0, 0},
      {1, {"/m/a.mov", "/m/b.mp4"}, 1, 1},
      {2, {"/m/a.mov"}, 2, 2},
      {2, {"/m/a.mov", "/m/b.mp4"}, 0, 0},  // Clip / GIF takes one clip
      {4, {"/m/shot.exr"}, 5, 0},
      {6, {"/m/shot.exr"}, 6, 0},
      {6, {"/m/shot.png"}, 5, 0},
      {3, {"/m/shot.exr"}, 3, 0},
      {5, {"/m/a.mov"}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.chosen ? int(*c.chosen) : -1) << " " << c.opened[0]);
    DesktopState s = testing::boot_in(dir / "data");
    s.media_tools = std::string("no tools");
    if (c.chosen) update_app(s, message_number(K::SetSourceKind, *c.chosen));
    update_app(s, inputs_message(c.opened));
    // probe_running also covers reading the start of a picture file, so the card is checked only
    // after that has ended. Checked earlier, a picked card might still stand that the content is
    // about to rule out.
    ASSERT_TRUE(testing::pump_until(s, [&] { return !s.page.probe_running; }));
    EXPECT_EQ(s.page.operation, c.card);
    // Clip / GIF kept keeps its GIF; a card picked for it gives it back.
    if (c.card == 2) {
      EXPECT_EQ(s.page.codec, kGif);
    } else if (c.chosen == 2) {
      EXPECT_NE(s.page.codec, kGif);
    }
    // Once the detected kind has taken over, it decides the next files too.
    update_app(s, inputs_message({"/m/c.mov"}));
    EXPECT_EQ(s.page.operation, c.next);
  }
  // A preset's card counts as picked.
  DesktopState s = testing::boot_in(dir / "data");
  s.media_tools = std::string("no tools");
  Options preset;
  preset.operation = "MovAces";
  (void)apply_workflow_options(s, preset, "aces");
  update_app(s, inputs_message({"/m/a.mov"}));
  // A lone movie without a pick gives 0, as the first row of the table shows. Getting 4 here
  // therefore means that the preset's card was remembered as a choice and not merely displayed.
  EXPECT_EQ(s.page.operation, 4);
}

TEST(StartGate, GridCellCount) {
  struct Case {
    const char *columns, *rows;
    std::size_t cells;
  };
  // A side that is no positive number counts as 1, so "4 " and "0" with 5 rows give 5 cells. A
  // leading plus is accepted. A readable side above 10 is cut to 10, so 11 × 5 gives 50, while a
  // number too large to hold counts as unreadable and leaves 1 × 2 = 2.
  const Case cases[] = {{"4", "5", 20},    {"4 ", "5", 5},
                        {"+4", "5", 20},   {"-4", "5", 5},
                        {"+", "5", 5},     {"0", "5", 5},
                        {"11", "5", 50},   {"", "", 1},
                        {"10", "10", 100}, {"99999999999999999999999", "2", 2}};
  for (const auto& c : cases)
    EXPECT_EQ(grid_cell_count(c.columns, c.rows), c.cells) << c.columns << "|" << c.rows;
}

TEST(FolderScan, ImagesVideosAndTheEntryLimit) {
  testing::TempDir dir;
  testing::write_file(dir / "mixed/a.exr", "");
  testing::write_file(dir / "mixed/b.mov", "");
  // The scan has three outcomes: an error, a success without a list, and a success with the
  // frames. Images mixed with a video give the second, so callers must check both layers before
  // they use the paths.
  auto mixed = scan_media_folder(dir / "mixed");
  ASSERT_TRUE(mixed);
  EXPECT_FALSE(*mixed);
  testing::write_file(dir / "frames/b.exr", "");
  testing::write_file(dir / "frames/a.EXR", "");
  testing::write_file(dir / "frames/notes.txt", "");
  // A folder named like a picture and a link to a real frame must both be left out, so names alone
  // are not enough. The two frames that remain come back sorted, although b.exr was written first.
  fs::create_directories(dir / "frames/c.png");
  fs::create_symlink(dir / "frames/b.exr", dir / "frames/d.exr");
  auto frames = scan_media_folder(dir / "frames");
  ASSERT_TRUE(frames && *frames);
  EXPECT_EQ(**frames, (std::vector<fs::path>{dir / "frames/a.EXR", dir / "frames/b.exr"}));
  // Every frame format a sequence may have, and a picture as a thumbnail's source.
  for (const char* name : {"s.0001.bmp", "s.0002.tga", "s.0003.dpx"})
    testing::write_file(dir / "others" / name, "");
  // The scan does not count .heic as a frame, so 3 of these 4 files are listed, and the search for
  // a thumbnail's source skips it as well. Given a file instead of a folder, that search can
  // return the file itself even at depth 0.
  testing::write_file(dir / "others/s.heic", "");
  auto others = scan_media_folder(dir / "others");
  ASSERT_TRUE(others && *others);
  EXPECT_EQ((*others)->size(), 3u);
  EXPECT_EQ(find_first_media_file(dir / "others/s.0001.bmp", 0), dir / "others/s.0001.bmp");
  EXPECT_EQ(find_first_media_file(dir / "others/s.heic", 0), std::nullopt);
  auto missing = scan_media_folder(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("os error 2"), std::string::npos);

  const fs::path big = dir / "big";
  fs::create_directories(big);
  for (int i = 0; i < 65536; ++i) {
    // The descriptor is closed in the same pass, because 65536 files held open together could
    // exceed the process limit.
    const int fd = ::open((big / std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto limit = scan_media_folder(big);
  ASSERT_TRUE(limit);
  EXPECT_FALSE(*limit);
  // The limit counts entries of any kind: none of these files is media. Exactly 65536 still pass,
  // without a list, and one more turns the scan into an error that asks the user to pick the first
  // frame instead.
  testing::write_file(big / "one-more", "");
  auto over = scan_media_folder(big);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "큰 결과 폴더입니다. 파일 선택에서 첫 프레임을 선택해주세요.");
}

TEST(LibraryThumbnails, PresentItemsArePicturedAndMissingOnesHidden) {
  testing::TempDir dir;
  fs::create_directories(dir / "out");
  testing::make_clip(dir / "out/a.mp4", 1);
  DesktopState s = testing::boot_in(dir / "data");
  StateStore* store = loaded_store(s);
  ASSERT_TRUE(store);
  // The items are placed in the store before the tab is selected, since selecting it is what
  // queues their thumbnails. Items added afterwards would not be part of this batch.
  store->state.library = {LibraryItem{dir / "out/a.mp4", std::nullopt, 5, "mp4"},
                          LibraryItem{dir / "out/gone.mp4", std::nullopt, 5, "mp4"},
                          LibraryItem{dir / "out", std::nullopt, 5, "directory"}};
  update_app(s, message_number(K::SelectTab, kTabLibrary));
  EXPECT_EQ(s.library_thumbs_pending, 2u);  // the folder repeats its file
  ASSERT_TRUE(testing::pump_until(s, [&] { return testing::work_settled(s); }));
  ASSERT_EQ(s.library_thumbnails.size(), 2u);
  const ThumbnailEntry& present = s.library_thumbnails.at((dir / "out/a.mp4").native());
  EXPECT_TRUE(present.exists);
  EXPECT_TRUE(present.image);
  EXPECT_EQ(present.caption, "320×240 · 1.000초 · h264");
  // A missing file still gets an entry, with exists false and an empty caption. This recorded
  // answer is what lets the list hide the item.
  const ThumbnailEntry& gone = s.library_thumbnails.at((dir / "out/gone.mp4").native());
  EXPECT_FALSE(gone.exists);
  EXPECT_EQ(gone.caption, "");
  auto items = library_page_items(s);
  hide_missing_library_items(items, s);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->path, dir / "out/a.mp4");
  // The choice to show missing files affects the hiding step: both files now stay. The folder item
  // does not appear in either list.
  s.show_missing = true;
  items = library_page_items(s);
  hide_missing_library_items(items, s);
  EXPECT_EQ(items.size(), 2u);
}

TEST(InputEvents, LateAnswersAreDroppedAndTheLogKeepsItsLength) {
  testing::TempDir dir;
  DesktopState s = testing::boot_in(dir / "data");
  s.media_tools = std::string("no tools");
  update_app(s, inputs_message({"/m/a.mov"}));
  MediaProbe probe;
  probe.codec_name = "h264";
  probe.duration = 9;
  // The flag is set by hand so that a dropped answer can be seen: it stays true until an answer is
  // accepted. The first answer below has an old generation and the second names another file, so
  // neither may clear it.
  s.page.probe_running = true;
  apply_media_probed(s, MediaProbed{"/m/a.mov", probe, s.probe_generation - 1});
  EXPECT_TRUE(s.page.probe_running);
  apply_media_probed(s, MediaProbed{"/m/b.mov", probe, s.probe_generation});
  EXPECT_TRUE(s.page.probe_running);
  update_app(s, message_number(K::SetSourceKind, 2));  // Clip: at most 5 s
  // This answer matches in generation and, despite the doubled slash, in path. The clip card
  // limits the range to 5 s, so the out point becomes 5 while the status line still reports the
  // full 9 s.
  apply_media_probed(s, MediaProbed{"/m//a.mov", probe, s.probe_generation});
  EXPECT_FALSE(s.page.probe_running);
  EXPECT_EQ(s.page.out_text, "5.000000");
  EXPECT_EQ(s.page.status_line, "h264 · 0×0 · 24.000 fps · 9.000초");
  // A failed probe is the report's context under the page's job title.
  s.page.probe_running = true;
  apply_media_probed(s, MediaProbed{"/m/a.mov", fail("broken clip"), s.probe_generation});
  EXPECT_EQ(s.page.status_line, "broken clip");
  ASSERT_TRUE(s.failure_context);
  EXPECT_EQ(s.failure_context->first, current_job_title(std::nullopt, 0, s.page.operation,
                                                        s.page.codec, s.page.image_format));
  EXPECT_NE(s.failure_context->first, "");
  EXPECT_EQ(s.failure_context->second, "broken clip");

  // With nothing pending, an accepted answer must leave the counter at 0 and not count below it.
  // The answer from another generation is tried first and must leave no entry.
  s.input_thumbs_pending = 0;
  apply_input_thumbnail(s, InputThumbnail{"/m/a.mov", fail("x"), s.input_thumbs_generation + 1});
  EXPECT_FALSE(s.input_thumbnails.contains("/m/a.mov"));
  apply_input_thumbnail(s, InputThumbnail{"/m/a.mov", fail("x"), s.input_thumbs_generation});
  EXPECT_EQ(s.input_thumbs_pending, 0u);
  EXPECT_EQ(s.input_thumbnails.at("/m/a.mov").failure, "x");

  // The log starts at its full length of 100 lines. Adding one must push out the oldest, so the
  // size stays the same and the new line stands last.
  s.log_lines.assign(100, "old");
  apply_library_thumbnail(s, LibraryThumbnail{"/m/a.mov", fail("broken"), true});
  EXPECT_EQ(s.log_lines.size(), 100u);
  EXPECT_EQ(s.log_lines.back(), "Library preview: broken");
}

// Going back and forth between tabs before the tick has applied anything
// keeps the running batch instead of queueing the same answers again.
TEST(InputEvents, TabSwitchesKeepTheRunningThumbnailBatch) {
  testing::TempDir dir;
  DesktopState s = testing::boot_in(dir / "data");
  // The inputs are put into the page directly, without a message, so no thumbnail work starts
  // until the tab is selected. Of the 30, the 24 on the first page are requested.
  for (int i = 0; i < 30; ++i)
    s.page.inputs.push_back(dir / "gone" / fmt::format("shot_{}.mov", i));
  update_app(s, message_number(K::SelectTab, kTabConvert));
  ASSERT_EQ(s.input_thumbs_pending, 24u);
  for (int i = 0; i < 20; ++i) {
    update_app(s, message_number(K::SelectTab, kTabLibrary));
    update_app(s, message_number(K::SelectTab, kTabConvert));
  }
  ASSERT_TRUE(s.input_thumbs_thread.joinable());
  // The thread is joined before the queue is emptied. try_recv does not wait, so with the worker
  // still running the loop could find the queue empty for a moment and stop before all 24 answers
  // had come.
  s.input_thumbs_thread.join();
  std::map<std::string, int> answers;
  while (auto event = s.worker_rx.try_recv()) {
    // The path is counted before the event is moved into apply_worker_event, because the pointer
    // refers to data inside the event.
    if (const auto* e = std::get_if<InputThumbnail>(&*event)) ++answers[e->path.native()];
    (void)apply_worker_event(s, std::move(*event));
  }
  EXPECT_EQ(answers.size(), 24u);
  for (const auto& [path, count] : answers) EXPECT_EQ(count, 1) << path;
  EXPECT_EQ(s.input_thumbs_pending, 0u);
  // The files do not exist, yet each of the 24 paths has an entry, since failures are remembered
  // too. That is why selecting the tab again starts no new thread.
  EXPECT_EQ(s.input_thumbnails.size(), 24u);

  // A page whose pictures are all known starts nothing.
  update_app(s, message_number(K::SelectTab, kTabConvert));
  EXPECT_EQ(s.input_thumbs_pending, 0u);
  EXPECT_FALSE(s.input_thumbs_thread.joinable());
}

TEST(InputEvents, SourceKindsSetTheirCodecAndRange) {
  testing::TempDir dir;
  testing::ScopedEnv ocio("VLMR_OCIO_CONFIG", VLMR_SOURCE_DIR "/assets/aces_1.2/config.ocio");
  DesktopState s = testing::boot_in(dir / "data");
  MediaProbe probe;
  probe.duration = 3;
  s.page.media_probe = probe;
  s.page.edit_assets = "ready";
  s.page.save_location = "/o/a.mp4";
  s.page.custom_save_location = true;
  // Picking the clip card sets the GIF codec and takes the range from the known probe, here 0 to 3
  // s. It also drops the save location, even one the user chose, since the old name ends in .mp4.
  update_app(s, message_number(K::SetSourceKind, 2));
  EXPECT_EQ(s.page.operation, 2);
  EXPECT_EQ(s.page.codec, 4);
  EXPECT_EQ(s.page.in_text, "0.000000");
  EXPECT_EQ(s.page.out_text, "3.000000");
  EXPECT_FALSE(s.page.save_location);
  update_app(s, message_number(K::SetSourceKind, 3));
  EXPECT_EQ(s.page.codec, 0);  // no GIF from a sequence
  update_app(s, message_number(K::SetSourceKind, 5));
  EXPECT_EQ(s.page.operation, 5);
  EXPECT_FALSE(s.ocio_error);

  s.page.reference_url = "https://example.com/v";
  s.page.status_line = "kept?";
  // The text is trimmed before it is compared, so the same address with spaces and a line break is
  // no change and the status line stays. A different address is stored and clears the status.
  update_app(s, message_text(K::ReferenceUrlChanged, "  https://example.com/v \n"));
  EXPECT_EQ(s.page.status_line, "kept?");
  update_app(s, message_text(K::ReferenceUrlChanged, "https://example.com/w"));
  EXPECT_EQ(s.page.reference_url, "https://example.com/w");
  EXPECT_EQ(s.page.status_line, "");
}

TEST(Inputs, AnImageSequenceIsAsLongAsItsFramesAtTheFpsField) {
  DesktopState s;
  for (int i = 1; i <= 48; ++i) s.page.inputs.push_back(fmt::format("/shots/a/shot.{:04}.png", i));
  // A second sequence follows the first; it is not part of its length.
  for (int i = 1; i <= 10; ++i) s.page.inputs.push_back(fmt::format("/shots/b/plate.{:04}.png", i));
  s.page.operation = static_cast<std::uint8_t>(ConvertOperation::SequenceVideo);
  MediaProbe still;
  still.width = 64;
  still.height = 48;
  still.duration = 1.0;
  still.codec_name = "png";
  // The entry describes one frame and claims 1 s. The line must replace that with the length of
  // the sequence: 48 frames at 24 fps are 2.000 s, and at 25 fps 1.920 s. Counting the second
  // sequence too would give 58 / 24, about 2.417 s.
  s.input_thumbnails["/shots/a/shot.0001.png"] =
      ThumbnailEntry{std::nullopt, "64×48 · 1.000초 · png", still, true};
  s.page.fps_text = "24";
  EXPECT_EQ(first_input_media_line(s), "64×48 · 2.000초 · png");
  s.page.fps_text = " 25 ";
  s.language = 1;
  EXPECT_EQ(first_input_media_line(s), "64×48 · 1.920 s · png");
  // Without a usable rate, or for a single still, the still's own facts.
  s.page.fps_text = "0";
  EXPECT_EQ(first_input_media_line(s), "64×48 · 1.000 s · png");
  s.page.fps_text = "24";
  s.language = 0;
  // Every card of the sequence gives its length.
  for (ConvertOperation kind : {ConvertOperation::AcesPng, ConvertOperation::ExrExtract,
                                ConvertOperation::Video, ConvertOperation::SequenceVideo}) {
    s.page.operation = static_cast<std::uint8_t>(kind);
    EXPECT_EQ(first_input_media_line(s), "64×48 · 2.000초 · png") << int(kind);
  }
  s.page.inputs.resize(1);
  EXPECT_EQ(first_input_media_line(s), "64×48 · 1.000초 · png");
  // Video files numbered alike are no sequence.
  s.page.inputs = {"/shots/take1.mov", "/shots/take2.mov"};
  // The entry reuses the still's probe, which says 1 s and png, under a caption that says 3 s and
  // h264. The expected line agrees with the caption, so no sequence length was worked out for the
  // two movies.
  s.input_thumbnails["/shots/take1.mov"] =
      ThumbnailEntry{std::nullopt, "64×48 · 3.000초 · h264", still, true};
  EXPECT_EQ(first_input_media_line(s), "64×48 · 3.000초 · h264");
}

// A probed video's media line writes its seconds as the sequence's and the
// thumbnails' captions do, in the language's own unit.
TEST(Inputs, TheMediaLineWritesSecondsOneWayInEveryLanguage) {
  DesktopState s;
  s.page.inputs = {"/shots/clip.mp4"};
  MediaProbe probe;
  probe.width = 1920;
  probe.height = 1080;
  probe.fps = 24;
  probe.duration = 12;
  probe.has_audio = true;
  s.page.media_probe = probe;
  // The texts are indexed by language number, so their order must match it. No codec name was set
  // in the probe, and the line leaves that part out instead of showing an empty one.
  const char* expected[] = {"1920×1080 · 24.000 fps · 12.000초 · 오디오 있음",
                            "1920×1080 · 24.000 fps · 12.000 s · Audio present",
                            "1920×1080 · 24.000 fps · 12.000秒 · 音声あり",
                            "1920×1080 · 24.000 fps · 12.000秒 · 有音频"};
  for (std::uint8_t language : {0, 1, 2, 3}) {
    s.language = language;
    EXPECT_EQ(first_input_media_line(s), expected[language]) << int(language);
  }
}

}  // namespace
}  // namespace vlmr
