/*
 * Checks frame grabs, waveform levels and the reusable edit cache, against both the real ffmpeg
 * and small scripts that log their arguments, print fixed output or count their runs. Pure helpers
 * such as the argument builders, the peak line parser and the manifest reader are pinned with
 * exact values first, and the tests that start tools build on them. The cache tests share
 * EditFixture, which copies a clip into a temporary folder, probes it and works out where its
 * cache must lie. In the cache a pointer file names one assets folder, whose manifest describes
 * the files in it. Those tests build once with real tools, then damage, reuse or cancel, and use
 * failing or counting tools to tell a reuse from a rebuild.
 */
#include "media/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "foundation/json_io.h"
#include "media_fixtures.h"
#include "mediain/jpeg.h"
#include "mediain/media_input.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::kRealTools;
using testing::ScopedEnv;
using testing::TempDir;

// Splits at each newline and keeps empty lines, but drops text after the last newline: "a\n\nb"
// gives "a" and "".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// ---- Frame grab ---------------------------------------------------------------------

TEST(FrameGrab, ExactArgumentsAndRefusedTimes) {
  TempDir dir;
  ScopedEnv log("VLMR_FAKE_ARGS_LOG", (dir / "args.log").string());
  MediaProbe source;
  source.path = "/v/a.mov";
  source.duration = 2.0;
  const MediaTools fake{testing::kLoggingFfmpeg, kRealTools.ffprobe};
  // The fake writes no frame.
  auto empty = grab_frame_jpeg(fake, source, {}, 1.5);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "프레임을 읽지 못했습니다.");
  // The grab at the time; when it finds nothing, the last frame of the
  // second before it (the stand-in's log holds the last run).
  EXPECT_THAT(frame_grab_args("/v/a.mov", 1.5),
              ElementsAre("-v", "error", "-nostdin", "-ss", "1.500000", "-protocol_whitelist",
                          "file,pipe", "-format_whitelist", std::string(kMediaDemuxers), "-i",
                          "/v/a.mov", "-map", "0:v:0", "-frames:v", "1", "-vf",
                          "scale=960:540:force_original_aspect_ratio=decrease", "-f", "image2pipe",
                          "-vcodec", "mjpeg", "pipe:1"));
  // The fallback for 1.5 s starts at 0.5 s and reads 1 s. The reverse filter puts the last decoded
  // picture first, so taking one frame yields the latest one in that span.
  EXPECT_THAT(
      lines_of(testing::read_file(dir / "args.log")),
      ElementsAre("-v", "error", "-nostdin", "-ss", "0.500000", "-t", "1.000000",
                  "-protocol_whitelist", "file,pipe", "-format_whitelist",
                  std::string(kMediaDemuxers), "-i", "/v/a.mov", "-map", "0:v:0", "-frames:v", "1",
                  "-vf", "scale=960:540:force_original_aspect_ratio=decrease,reverse", "-f",
                  "image2pipe", "-vcodec", "mjpeg", "pipe:1"));
  // The log of the earlier runs has to go, or its absence at the end could not show that nothing
  // was started.
  fs::remove(dir / "args.log");
  // The accepted range is half open: 2.0 equals the duration and is already refused. NaN needs its
  // own case because it compares false with everything, so a test for "below zero or past the end"
  // alone would let it through.
  for (double t : {-0.001, 2.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto refused = grab_frame_jpeg(fake, source, {}, t);
    ASSERT_FALSE(refused.ok()) << t;
    EXPECT_EQ(refused.error(), "미리보기 시간이 범위를 벗어났습니다.") << t;
  }
  EXPECT_FALSE(fs::exists(dir / "args.log"));  // no run for a refused time
}

// A film whose sound runs on past its picture: the range's last frame is
// the picture's, and a grab past the picture's end still finds a frame.
TEST(FrameGrab, TheLastFrameIsThePicturesNotTheContainers) {
  TempDir dir;
  const fs::path film = dir / "film.mp4";
  testing::make_media({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=1.2", "-f",
                       "lavfi", "-i", "sine=duration=1.5", "-c:v", "libx264", "-preset",
                       "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", film.string()});
  const MediaProbe source = testing::probe_of(film);
  // The container lasts as long as its longer stream, here the 1.5 s tone. Without this gap the
  // second time below would still fall on the picture and the fallback would go untested.
  ASSERT_GT(source.duration, 1.4);
  EXPECT_NEAR(picture_length(source), 1.2, 1e-6);
  // At 25 fps the 30 frames start at 0.00 to 1.16 s, so 1.2 - 0.04 is the start of the last one.
  // The other time is about 1.46 s, where no picture is left; the fallback then reads from about
  // 0.46 s and still reaches the frame at 1.16 s.
  for (double t : {picture_length(source) - 0.04, source.duration - 0.04}) {
    auto frame = grab_frame_jpeg(kRealTools, source, {}, t);
    ASSERT_TRUE(frame.ok()) << t << ": " << frame.error();
    EXPECT_TRUE(read_jpeg_size(*frame).ok()) << t;
  }
}

// The 960×540 box allows 3 times the width but 2.25 times the height. The smaller factor wins, so
// 320×240 becomes 720×540 with its shape kept.
TEST(FrameGrab, ASmallSourceIsEnlargedToFit) {
  const MediaProbe source = testing::probe_of(testing::test_media("clip_av.mp4"));  // 320×240
  auto frame = grab_frame_jpeg(kRealTools, source, {}, 0.0);
  ASSERT_TRUE(frame.ok()) << frame.error();
  auto size = read_jpeg_size(*frame);
  ASSERT_TRUE(size.ok()) << size.error();
  EXPECT_EQ(size->width, 720u);
  EXPECT_EQ(size->height, 540u);
}

// ---- Waveform ---------------------------------------------------------------------------

TEST(Waveform, PeakLinesBlockSizesAndPicking) {
  const std::string p = "lavfi.astats.Overall.Peak_level=";
  // Levels are decibels turned into amplitude by 10^(dB/20): 0 gives 1.0 and -20 gives 0.1.
  // Anything above 0 dB is held at 1.0, the highest value a waveform may contain.
  EXPECT_EQ(parse_peak_level_line(p + "0.000000"), 1.0f);
  EXPECT_NEAR(*parse_peak_level_line(p + "-20.000000"), 0.1f, 1e-6);
  EXPECT_EQ(parse_peak_level_line(p + "3.5"), 1.0f);
  // A line with the right key counts as a level even when its value is -inf, unreadable or empty,
  // and then reads as silence. This keeps one level for each block, so later levels do not shift
  // in time.
  EXPECT_EQ(parse_peak_level_line(p + "-inf"), 0.0f);
  EXPECT_EQ(parse_peak_level_line(p + "loud"), 0.0f);
  EXPECT_EQ(parse_peak_level_line(p), 0.0f);
  // Only a line that starts with the whole key is a level. A cut key, or the key further along the
  // line, gives no value, which differs from a level of zero.
  EXPECT_EQ(parse_peak_level_line("lavfi.astats.Overall.Peak_leve"), std::nullopt);
  EXPECT_EQ(parse_peak_level_line("frame:1 pts:2 " + p + "0"), std::nullopt);

  // The block is the number of 8000 Hz samples behind each of 256 points: 100 s gives 100 × 8000 /
  // 256 = 3125. For 4 s that would be 125, so the floor of 256 applies, and a huge duration stops
  // at 16000000.
  EXPECT_EQ(waveform_block_size(4.0), 256u);
  EXPECT_EQ(waveform_block_size(100.0), 3125u);
  EXPECT_EQ(waveform_block_size(1e9), 16000000u);
  EXPECT_EQ(waveform_args("/v/a.mov", 3125),
            (std::vector<std::string>{
                "-hide_banner", "-nostdin", "-v", "error", "-protocol_whitelist", "file,pipe",
                "-format_whitelist", std::string(kMediaDemuxers), "-i", "/v/a.mov", "-map", "0:a:0",
                "-vn", "-af",
                "aresample=8000,asetnsamples=n=3125:p=0,astats=metadata=1:reset=1,ametadata="
                "print:key=lavfi.astats.Overall.Peak_level:file=-",
                "-f", "null", "-"}));

  // Point i takes the level at i × count / 256, rounded down. With two levels, point 127 maps to 0
  // and point 128 to 1, so each fills half.
  const auto two = resample_waveform({0.25f, 0.75f}, 256);
  EXPECT_EQ(two[127], 0.25f);
  EXPECT_EQ(two[128], 0.75f);
  std::vector<float> many(512);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<float>(i);
  const auto picked = resample_waveform(many, 256);
  // With 512 levels every second one is picked, not the larger of each pair: point 1 gives level 2
  // rather than 3.
  EXPECT_EQ(picked[1], 2.0f);
  EXPECT_EQ(picked[255], 510.0f);
}

TEST(Waveform, SilentSourcesRunNothingAndOutputIsReadLineByLine) {
  TempDir dir;
  MediaProbe silent;
  silent.path = "/v/a.mov";
  silent.has_audio = false;
  // Neither tool path exists, so success here shows that a source without sound gets its 256 zeros
  // with no process started.
  auto flat =
      extract_waveform_peaks({"/nonexistent/ffmpeg", "/nonexistent/ffprobe"}, silent, {}, {});
  ASSERT_TRUE(flat.ok()) << flat.error();
  EXPECT_EQ(*flat, std::vector<float>(256, 0.0f));

  MediaProbe sound = silent;
  sound.has_audio = true;
  // The script ends its lines with CR LF. The carriage return must not spoil the number, or -20
  // would read as silence instead of 0.1. The unrelated first line is skipped, and the two levels
  // then spread over the 256 points.
  const fs::path crlf =
      testing::write_script(dir / "crlf",
                            "printf 'other\\r\\nlavfi.astats.Overall.Peak_level=-20\\r\\n"
                            "lavfi.astats.Overall.Peak_level=-inf\\r\\n'");
  auto levels = extract_waveform_peaks({crlf, kRealTools.ffprobe}, sound, {}, {});
  ASSERT_TRUE(levels.ok()) << levels.error();
  EXPECT_NEAR((*levels)[0], 0.1f, 1e-6);
  EXPECT_EQ((*levels)[255], 0.0f);

  // The tool exits normally but prints no level line. That is an error, not a flat waveform, so a
  // failed reading cannot pass for silence.
  const fs::path none = testing::write_script(dir / "none", "echo 'frame:0 pts:0'");
  auto missing = extract_waveform_peaks({none, kRealTools.ffprobe}, sound, {}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "오디오 파형을 생성하지 못했습니다.");
}

TEST(Waveform, ARealSineGivesSteadyLevels) {
  const MediaProbe source = testing::probe_of(testing::test_media("clip_av.mp4"));
  ASSERT_TRUE(source.has_audio);
  auto levels = extract_waveform_peaks(kRealTools, source, {}, {});
  ASSERT_TRUE(levels.ok()) << levels.error();
  ASSERT_EQ(levels->size(), 256u);
  // The test tone is a sine of amplitude 1/8.
  EXPECT_NEAR((*levels)[10], 0.125f, 0.02f);
  EXPECT_NEAR((*levels)[200], 0.125f, 0.02f);
}

// ---- Edit cache -----------------------------------------------------------------------

TEST(EditCache, KeysAndManifestForms) {
  // The key names a folder on disk, so these values are fixed: a change in how it is computed
  // would leave existing caches unfound.
  EXPECT_EQ(*edit_cache_key({"/a/b", 1, 0, 1}), "00a588d16e32c554");
  EXPECT_EQ(*edit_cache_key({"/data/clips/shot.mov", 123456, 1700000000123456789ull, 1}),
            "4162c0a83551924c");
  // Doubled slashes, "." parts and a trailing slash are removed before the key is made, so this
  // spelling shares its key with "/a/b".
  EXPECT_EQ(*edit_cache_key({"/a//b/./", 1, 0, 1}), "00a588d16e32c554");

  EditCacheManifest m;
  // This time is above 2^53, so passing it through a double would round it. It must be written and
  // read as an integer.
  m.identity = {"/v/a.mov", 10, 1700000000123456789ull, 1};
  m.assets.proxy = "/c/k/assets_1/proxy.mp4";
  m.assets.filmstrip = {"/c/k/assets_1/frame_00.jpg"};
  m.assets.waveform = {0.1f, 1.0f};
  m.assets.duration = 2.0;
  m.assets.fps = 25.0;
  auto text = write_edit_manifest(m);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n  \"identity\": {\n    \"path\": \"/v/a.mov\",\n    \"size\": 10,\n"
            "    \"modified_nanos\": 1700000000123456789,\n    \"version\": 1\n  },\n"
            "  \"assets\": {\n    \"proxy\": \"/c/k/assets_1/proxy.mp4\",\n"
            "    \"filmstrip\": [\n      \"/c/k/assets_1/frame_00.jpg\"\n    ],\n"
            "    \"waveform\": [\n      0.1,\n      1.0\n    ],\n    \"duration\": 2.0,\n"
            "    \"fps\": 25.0,\n    \"reused\": false\n  }\n}");
  // A trailing newline is accepted, while other text after the document is refused further down.
  auto back = read_edit_manifest(*text + "\n");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->identity.modified_nanos, m.identity.modified_nanos);
  EXPECT_EQ(back->assets.waveform, m.assets.waveform);
  // Each record may also be an array in field order, or an object with its keys in any order and
  // unknown ones ignored. Empty lists pass as well: reading checks the form, and the frame count
  // is checked when a cache is considered for reuse.
  auto as_arrays = read_edit_manifest(
      R"([["/v/a.mov",10,5,1],{"reused":true,"fps":1,"duration":2,"waveform":[],"filmstrip":[],"proxy":"/p","x":0}])");
  ASSERT_TRUE(as_arrays.ok()) << as_arrays.error();
  EXPECT_TRUE(as_arrays->assets.reused);
  EXPECT_EQ(as_arrays->identity.modified_nanos, 5u);
  // In turn: text after the end, missing fields, two documents in a row, and a repeated key, which
  // is refused even though both values agree.
  for (
      const std::string& bad :
      {*text + "x", std::string("{\"identity\":{}}"), *text + *text,
       std::string(
           R"({"identity":["/v",1,2,1],"identity":["/v",1,2,1],"assets":["/p",[],[],1,1,false]})")})
    EXPECT_FALSE(read_edit_manifest(bad).ok()) << bad;
  // The byte 0xff cannot occur in UTF-8, and JSON text must be UTF-8, so writing fails rather than
  // storing an altered path.
  m.assets.proxy = "/c/\xff/proxy.mp4";
  auto refused = write_edit_manifest(m);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "path contains invalid UTF-8 characters");
}

// ffprobe and ffmpeg wrappers that count their runs in `log`.
MediaTools counting_tools(const fs::path& dir, const fs::path& log,
                          const fs::path& ffmpeg = "/usr/bin/ffmpeg") {
  // Each wrapper adds its line first and then replaces itself with the real tool through exec, so
  // output and exit status reach the caller unchanged.
  return {testing::write_script(dir / "ffmpeg", "echo ffmpeg >> '" + log.string() + "'\nexec " +
                                                    ffmpeg.string() + " \"$@\""),
          testing::write_script(dir / "ffprobe", "echo ffprobe >> '" + log.string() +
                                                     "'\nexec /usr/bin/ffprobe \"$@\"")};
}

// A private copy of the test clip with its own cache root and run log. The folder is declared
// first because the initialisers of the other paths use it.
struct EditFixture {
  TempDir dir;
  fs::path source_path = dir / "shot.mp4";
  MediaProbe source;
  fs::path root = dir / "edit-cache";
  fs::path log = dir / "runs.log";

  EditFixture() {
    fs::copy_file(testing::test_media("clip_av.mp4"), source_path);
    source = testing::probe_of(source_path);
  }
  Result<EditAssets> build(const MediaTools& tools, const CancelFlag& cancel = {},
                           const ProgressSender& progress = {}) {
    return build_edit_cache(tools, source, root, cancel, progress);
  }
  fs::path cache_folder() {
    // Rebuilds the key from the file's present state, so the result moves if the source is changed
    // or touched. The time is seconds × 10^9 plus nanoseconds: 1700000000 s and 123456789 ns give
    // 1700000000123456789.
    struct stat st;
    ::stat(source_path.c_str(), &st);
    return root /
           *edit_cache_key({fs::canonical(source_path), static_cast<std::uint64_t>(st.st_size),
                            static_cast<uint128>(st.st_mtim.tv_sec) * 1000000000u +
                                static_cast<uint128>(st.st_mtim.tv_nsec),
                            1});
  }
  // The raw JSON text, quotation marks included, so tests can compare it or put it back byte for
  // byte.
  std::string pointer() { return testing::read_file(cache_folder() / "current.json"); }
  // Parsing throws when the pointer is not a JSON string, so call this only while the pointer is
  // intact.
  fs::path assets_folder() { return cache_folder() / json::parse(pointer()).get<std::string>(); }
};

TEST(EditCache, BuildsOnceAndReusesWithOneProbe) {
  EditFixture f;
  auto [tx, rx] = progress_channel();
  auto built = f.build(kRealTools, {}, tx);
  // Drops the test's own sender. The drain below reads until the channel reports its end, which it
  // cannot do while a sender is still held.
  tx = ProgressSender{};
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_FALSE(built->reused);
  EXPECT_THAT(testing::entries(f.cache_folder()),
              ElementsAre(::testing::StartsWith("assets_"), "current.json"));
  const fs::path assets = f.assets_folder();
  // The pointer holds just the folder's name, not a path.
  EXPECT_EQ(f.pointer(), "\"" + assets.filename().string() + "\"");
  EXPECT_EQ(testing::entries(assets).size(), 14u);  // proxy, 12 frames, manifest
  EXPECT_EQ(built->proxy, assets / "proxy.mp4");
  ASSERT_EQ(built->filmstrip.size(), 12u);
  EXPECT_EQ(built->filmstrip[0], assets / "frame_00.jpg");
  EXPECT_EQ(built->filmstrip[11], assets / "frame_11.jpg");
  EXPECT_EQ(built->waveform.size(), 256u);
  EXPECT_EQ(built->duration, f.source.duration);
  const MediaProbe proxy = testing::probe_of(built->proxy);
  EXPECT_EQ(proxy.width, 640u);  // the request's 24 fps is the burn-in rate; none is drawn
  auto frame = read_jpeg_size(testing::read_file(built->filmstrip[5]));
  ASSERT_TRUE(frame.ok()) << frame.error();
  EXPECT_EQ(frame->width, 720u);
  std::vector<std::string> stages;
  for (const auto& e : testing::drain(rx))
    if (auto* s = std::get_if<event::Stage>(&e)) stages.push_back(s->text);
  // The proxy's encode is named for the job it serves.
  EXPECT_THAT(stages, ::testing::IsSupersetOf(
                          {"편집 캐시 준비", "타임라인 썸네일 생성", "오디오 파형 생성"}));
  EXPECT_THAT(stages, ::testing::Not(::testing::Contains("영상 변환")));

  // The counting wrappers lie beside the cache root, not inside it. The log must end up with a
  // single ffprobe line and no ffmpeg line, which shows that nothing was encoded again.
  auto reused = f.build(counting_tools(f.dir.path(), f.log));
  ASSERT_TRUE(reused.ok()) << reused.error();
  EXPECT_TRUE(reused->reused);
  EXPECT_EQ(reused->filmstrip, built->filmstrip);
  EXPECT_EQ(testing::read_file(f.log), "ffprobe\n");
}

TEST(EditCache, ADamagedOrUnsafeCacheIsNeverReused) {
  EditFixture f;
  auto built = f.build(kRealTools);
  ASSERT_TRUE(built.ok()) << built.error();
  const fs::path assets = f.assets_folder();
  const std::string pointer = f.pointer();
  const std::string manifest = testing::read_file(assets / "manifest.json");
  // A playable copy of the proxy, so the case that points to it can be refused only for where it
  // lies.
  testing::write_file(f.dir / "outside.mp4", testing::read_file(built->proxy));
  // With an ffmpeg that always fails, a reuse succeeds and a rebuild fails.
  const MediaTools no_build{"/bin/false", kRealTools.ffprobe};
  // Each edit starts from the saved good manifest, not from the file on disk, so a case carries
  // exactly one change.
  const auto edit_manifest = [&](const std::function<void(json&)>& change) {
    json j = json::parse(manifest);
    change(j);
    testing::write_file(assets / "manifest.json", j.dump(2));
  };
  const struct {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"pointer is a number", [&] { testing::write_file(f.cache_folder() / "current.json", "5"); }},
      {"pointer without prefix",
       [&] { testing::write_file(f.cache_folder() / "current.json", "\"other_1\""); }},
      {"pointer with a dot",
       [&] { testing::write_file(f.cache_folder() / "current.json", "\"assets_1.x\""); }},
      {"pointer with a slash",
       [&] { testing::write_file(f.cache_folder() / "current.json", "\"assets_/../x\""); }},
      {"eleven frames", [&] { edit_manifest([](json& j) { j["assets"]["filmstrip"].erase(0); }); }},
      {"proxy outside by prefix",
       [&] {
         // As text this path begins with the assets folder, but the three ".." steps climb out of
         // the assets folder, the key's folder and the cache root, and end at outside.mp4.
         // Comparing prefixes without resolving the path would accept it.
         edit_manifest([&](json& j) {
           j["assets"]["proxy"] = (assets / ".." / ".." / ".." / "outside.mp4").native();
         });
       }},
      {"frame through a link",
       [&] {
         // The frame's name stays inside the assets folder while its content moves outside, so the
         // check has to follow links.
         fs::rename(assets / "frame_03.jpg", f.dir / "frame.jpg");
         fs::create_symlink(f.dir / "frame.jpg", assets / "frame_03.jpg");
       }},
      {"waveform above 1",
       [&] { edit_manifest([](json& j) { j["assets"]["waveform"][3] = 1.5; }); }},
      {"waveform null",
       [&] { edit_manifest([](json& j) { j["assets"]["waveform"][3] = nullptr; }); }},
      {"other size", [&] { edit_manifest([](json& j) { j["identity"]["size"] = 1; }); }},
      {"manifest over 8 MiB",
       [&] {
         // 8388608 spaces are exactly 8 MiB, and the manifest's own text takes the file over the
         // limit. Trailing spaces leave the JSON valid, so size is the only reason to refuse it.
         testing::write_file(assets / "manifest.json", manifest + std::string(8388608, ' '));
       }},
      {"pointer over 8 MiB",
       [&] {
         testing::write_file(f.cache_folder() / "current.json",
                             pointer + std::string(8388608, ' '));
       }},
  };
  // Each case must fail while damaged and be reused once restored. The second half shows that the
  // damage alone caused the failure, and that the failed rebuild left the old assets usable for
  // the next case.
  for (const auto& c : cases) {
    c.damage();
    EXPECT_FALSE(f.build(no_build).ok()) << c.name;
    // Put the good state back.
    testing::write_file(f.cache_folder() / "current.json", pointer);
    testing::write_file(assets / "manifest.json", manifest);
    // Only the link case moves a frame away. The link is removed first, then the real file takes
    // its place again.
    if (fs::is_symlink(assets / "frame_03.jpg")) {
      fs::remove(assets / "frame_03.jpg");
      fs::rename(f.dir / "frame.jpg", assets / "frame_03.jpg");
    }
    auto good = f.build(no_build);
    ASSERT_TRUE(good.ok()) << c.name << ": " << good.error();
    EXPECT_TRUE(good->reused);
  }
  // A damaged pointer is only a rebuild: the new pointer names a new folder
  // and the old one stays.
  testing::write_file(f.cache_folder() / "current.json", "not json");
  auto rebuilt = f.build(kRealTools);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error();
  EXPECT_FALSE(rebuilt->reused);
  EXPECT_NE(f.assets_folder(), assets);
  EXPECT_TRUE(fs::exists(assets / "manifest.json"));
}

TEST(EditCache, ACancelInTheFilmstripKeepsThePointerAndOlderAssets) {
  EditFixture f;
  ASSERT_TRUE(f.build(kRealTools).ok());
  const std::string pointer = f.pointer();
  const fs::path assets = f.assets_folder();
  // The stored manifest no longer passes, so the next call rebuilds.
  const std::string manifest = testing::read_file(assets / "manifest.json");
  json damaged = json::parse(manifest);
  // 2.0 is above the waveform's limit of 1, so the stored cache is refused although its files are
  // all present.
  damaged["assets"]["waveform"][0] = 2.0;
  testing::write_file(assets / "manifest.json", damaged.dump(2));

  CancelFlag cancel;
  auto [tx, rx] = progress_channel();
  // The watcher owns the receiver and sets the flag when the thumbnail stage is announced, so the
  // cancel lands at a known stage, not after a guessed delay. It keeps reading until the channel
  // ends.
  std::thread watcher([&, rx = std::move(rx)]() mutable {
    while (auto e = rx.recv())
      if (auto* s = std::get_if<event::Stage>(&*e); s && s->text == "타임라인 썸네일 생성")
        cancel.set();
  });
  auto cancelled = f.build(kRealTools, cancel, tx);
  // This must come before the join: the watcher's loop ends only when no sender is left, so
  // joining first would wait forever.
  tx = ProgressSender{};
  watcher.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "취소됨");
  EXPECT_EQ(f.pointer(), pointer);
  // Only the old folder and the pointer remain, so the cancelled build removed whatever it had
  // begun.
  EXPECT_THAT(testing::entries(f.cache_folder()),
              ElementsAre(assets.filename().string(), "current.json"));
}

}  // namespace
}  // namespace vlmr
