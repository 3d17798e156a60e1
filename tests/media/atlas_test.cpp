/*
 * Tests the scrub atlas from its options to its cache on disk. The first groups are pure: they
 * parse options, plan frames and sheets, write and read manifests, and check key texts and command
 * lines. The later ones plant entries by hand or build them from small generated clips, then check
 * when an entry is reused, pruned, replaced or kept. Planted entries take their plan and manifest
 * from the same functions the build uses, so one fault at a time can be introduced. Several tests
 * fork a child to hold a lock, drop rights or die while staging.
 */
#include "media/atlas.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <limits>
#include <thread>

#include "files/file_lock.h"
#include "files/file_publish.h"
#include "foundation/hashing.h"
#include "foundation/json_io.h"
#include "media/scrub.h"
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
using testing::TempDir;

// ---- Options and plan -----------------------------------------------------------------

TEST(AtlasOptions, BadValuesFallBackAndBoundsApply) {
  // Anything other than an object of known keys gives the plain defaults rather than an error.
  const AtlasOptions defaults;
  for (const json& value : {json::object(), json(nullptr), json::array(), json("x")})
    EXPECT_EQ(parse_atlas_options(value), defaults) << value.dump();
  EXPECT_EQ(defaults.targetFps, 12.0);
  EXPECT_EQ(defaults.cache_byte_limit, 2147483648u);

  // Zero and unparsable values fall back to the default, while other values outside the range are
  // moved to its nearest bound: 0 frames per second gives 12, but -3 gives 1. Numbers in strings
  // count unless a space leads them. A `maxBytes` of 100 splits: the atlas budget rises to its 1
  // MiB minimum, while the cache limit keeps the 100. Only a real JSON true turns on
  // `reuseSource`.
  const struct {
    json request;
    AtlasOptions expected;
  } cases[] = {
      {{{"targetFps", 0}}, {}},
      {{{"targetFps", -3}}, {.targetFps = 1.0}},
      {{{"targetFps", 40}}, {.targetFps = 15.0}},
      {{{"targetFps", "7.5"}}, {.targetFps = 7.5}},
      {{{"targetFps", " 7.5"}}, {}},
      {{{"targetFps", "nan"}}, {}},
      {{{"tilesPerSegment", 10.9}}, {.tilesPerSegment = 16}},
      {{{"tilesPerSegment", 100.9}}, {.tilesPerSegment = 100}},
      {{{"maxFrames", 0.5}}, {.maxFrames = 1}},
      {{{"maxFrames", 1e30}}, {.maxFrames = UINT64_MAX}},
      {{{"maxEntries", -4}}, {.maxEntries = 1}},
      {{{"estimatedBytesPerFrame", 10}}, {.estimatedBytesPerFrame = 4096}},
      {{{"maxBytes", 100}}, {.maxBytes = 1048576, .cache_byte_limit = 100}},
      {{{"maxBytes", "4194304"}}, {.maxBytes = 4194304, .cache_byte_limit = 4194304}},
      {{{"maxBytes", "lots"}}, {}},
      {{{"reuseSource", "true"}}, {}},
      {{{"reuseSource", 1}}, {}},
      {{{"reuseSource", true}}, {.reuseSource = true}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_atlas_options(c.request), c.expected) << c.request.dump();
}

// 10 s at 12 frames per second give 120 frames. They are spread over 119 gaps, so the last frame
// falls exactly on the end, and the actual rate is slightly below 12. At 64 tiles a sheet, the
// second sheet gets the remaining 56 and starts where the first one ends.
TEST(AtlasPlan, TenSecondsAtTheDefaults) {
  auto plan = plan_scrub_atlas({}, 10.0);
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(plan->profile, "scrub-atlas-segmented-jpeg-v3");
  EXPECT_EQ(plan->frameCount, 120u);
  EXPECT_EQ(plan->interval, 10.0 / 119.0);
  EXPECT_EQ(plan->actualFps, 1.0 / (10.0 / 119.0));
  EXPECT_EQ(plan->columns, 8u);
  EXPECT_EQ(plan->rows, 8u);
  ASSERT_EQ(plan->segments.size(), 2u);
  const Segment& second = plan->segments[1];
  EXPECT_EQ(plan->segments[0].fileName, "atlas-0000.jpg");
  EXPECT_EQ(plan->segments[0].frameCount, 64u);
  EXPECT_EQ(plan->segments[0].end, 64 * (10.0 / 119.0));
  EXPECT_EQ(second, (Segment{1, "atlas-0001.jpg", "", 64 * (10.0 / 119.0), 10.0, 64, 56, 8, 8}));
  // The number is padded to four digits but not cut, so longer indexes keep all their digits.
  EXPECT_EQ(atlas_sheet_name(12345), "atlas-12345.jpg");

  // Two hours would want 86400 frames, but the default byte budget allows 536870912 / 65536 = 8192
  // of them, which fill 8192 / 64 = 128 sheets.
  auto two_hours = plan_scrub_atlas({}, 7200.0);
  ASSERT_TRUE(two_hours.ok());
  EXPECT_EQ(two_hours->frameCount, 8192u);
  EXPECT_EQ(two_hours->segments.size(), 128u);
}

TEST(AtlasPlan, FrameCountsGridsAndRefusals) {
  // A still has one frame and no gap to divide by, so the interval falls back to one over the
  // target rate. The grid keeps its full 8 by 8 size.
  auto zero = plan_scrub_atlas({}, 0.0);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->frameCount, 1u);
  EXPECT_EQ(zero->interval, 1.0 / 12.0);
  EXPECT_EQ(zero->segments,
            (std::vector<Segment>{{0, "atlas-0000.jpg", "", 0.0, 0.0, 0, 1, 8, 8}}));
  auto one = plan_scrub_atlas({}, 1.0);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->frameCount, 12u);
  EXPECT_EQ(one->interval, 1.0 / 11.0);
  // The byte budget wins over the length here: 1048576 / 4096 = 256 frames, although an hour would
  // want 43200.
  auto budget = plan_scrub_atlas({.maxBytes = 1048576, .estimatedBytesPerFrame = 4096}, 3600.0);
  ASSERT_TRUE(budget.ok());
  EXPECT_EQ(budget->frameCount, 256u);

  // The grid is as square as it can be: columns are the square root rounded up, rows are what is
  // then needed. For 50 tiles that is 8 columns, and 50 / 8 rounds up to 7 rows.
  for (const auto& [tiles, columns, rows] : {std::tuple{16u, 4u, 4u},
                                             {17u, 5u, 4u},
                                             {50u, 8u, 7u},
                                             {64u, 8u, 8u},
                                             {99u, 10u, 10u},
                                             {100u, 10u, 10u}}) {
    auto p = plan_scrub_atlas({.tilesPerSegment = tiles}, 10.0);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->columns, columns) << tiles;
    EXPECT_EQ(p->rows, rows) << tiles;
  }

  // Four hours at 15 frames per second want 216000 frames, so `maxFrames` decides. 200000 / 16 =
  // 12500 sheets are refused, while 160000 / 16 = 10000 are still accepted.
  AtlasOptions huge{.targetFps = 15.0,
                    .maxFrames = 200000,
                    .maxBytes = 1ull << 40,
                    .estimatedBytesPerFrame = 4096,
                    .tilesPerSegment = 16};
  auto too_many = plan_scrub_atlas(huge, 4 * 3600.0);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error(), "썸네일 묶음이 너무 많습니다. 프레임 또는 용량 제한을 줄여주세요.");
  huge.maxFrames = 160000;
  auto just_fits = plan_scrub_atlas(huge, 4 * 3600.0);
  ASSERT_TRUE(just_fits.ok());
  EXPECT_EQ(just_fits->segments.size(), 10000u);

  for (double bad : {std::nan(""), -1.0, std::numeric_limits<double>::infinity()}) {
    auto p = plan_scrub_atlas({}, bad);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), "미디어 길이가 올바르지 않습니다.");
  }
  // Option parsing turns "nan" into the default, but a caller can also fill the struct directly,
  // so the planner checks the values again.
  auto bad_options = plan_scrub_atlas({.targetFps = std::nan("")}, 10.0);
  ASSERT_FALSE(bad_options.ok());
  EXPECT_EQ(bad_options.error(), "썸네일 프레임·용량 설정이 올바르지 않습니다.");
}

// ---- Manifest ---------------------------------------------------------------------------

Assets sample_assets(const fs::path& entry = "/c/k") {
  // Gives valid assets for a 10 s plan with two sheets. Nothing is written to disk; with the
  // default entry the paths are plain text, while plant_entry passes a real folder.
  Assets a;
  a.sourceKey = std::string(64, 'a');
  a.proxyPath = entry / "proxy.mp4";
  a.spritePath = entry / "atlas-0000.jpg";
  a.frameRate = 25.0;
  a.totalBytes = 7;
  a.createdAt = "2026-03-01T08:05:09.000Z";
  a.plan = *plan_scrub_atlas({}, 10.0);
  return a;
}

// The manifest's exact text matters, including its key order, its two-space indent and the missing
// line break at the end. Floats keep their ".0", which the strict reader relies on to tell them
// from counts.
TEST(AtlasManifest, PrettyDeclaredOrderRoundTrip) {
  const Assets a = sample_assets();
  auto text = write_atlas_manifest(a);
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(
      text->starts_with("{\n  \"success\": true,\n  \"cached\": false,\n  \"sourceKey\": "));
  EXPECT_THAT(*text, HasSubstr("\"createdAt\": \"2026-03-01T08:05:09.000Z\",\n  \"profile\": "
                               "\"scrub-atlas-segmented-jpeg-v3\",\n  \"duration\": 10.0,\n  "
                               "\"targetFps\": 12.0,"));
  EXPECT_THAT(*text, HasSubstr("\"index\": 1,\n      \"fileName\": \"atlas-0001.jpg\",\n      "
                               "\"url\": \"\",\n      \"start\": "));
  EXPECT_TRUE(text->ends_with("}\n  ]\n}"));
  auto back = read_atlas_assets(*text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->plan, a.plan);
  EXPECT_EQ(back->sourceKey, a.sourceKey);
  EXPECT_EQ(back->proxyPath, a.proxyPath);
  // Comparing the two serialized results also covers the fields not checked one by one above.
  EXPECT_EQ(serialize_atlas_result(a).dump(), serialize_atlas_result(*back).dump());

  // JSON text has to be UTF-8, so a path with a stray 0xff byte is refused instead of being stored
  // altered.
  Assets bad = a;
  bad.proxyPath = "/c/\xff/proxy.mp4";
  auto refused = write_atlas_manifest(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "path contains invalid UTF-8 characters");
}

TEST(AtlasManifest, TheReaderIsStrict) {
  const std::string good = *write_atlas_manifest(sample_assets());
  // This json type sorts its keys and dumps on one line, so the edited texts also show that the
  // reader needs neither the written key order nor the indent.
  auto edit = [&](const std::function<void(json&)>& change) {
    json j = json::parse(good);
    change(j);
    return j.dump();
  };
  // Blank space after the object and unknown keys are accepted. A missing key, a wrong number
  // type, a repeated key or any other text after the object makes the manifest unreadable. The
  // repeated key is spliced in as text because a parsed object cannot hold one.
  const struct {
    const char* name;
    std::string text;
    bool readable;
  } cases[] = {
      {"blank lines after", good + "\n\n \t\r\n", true},
      {"extra keys", edit([](json& j) {
         j["extra"] = 1;
         j["segments"][0]["more"] = "x";
       }),
       true},
      {"cached stored true", edit([](json& j) { j["cached"] = true; }), true},
      {"no createdAt", edit([](json& j) { j.erase("createdAt"); }), false},
      {"float count", edit([](json& j) { j["frameCount"] = 120.0; }), false},
      {"string count", edit([](json& j) { j["frameCount"] = "120"; }), false},
      {"negative count", edit([](json& j) { j["rows"] = -1; }), false},
      {"null float", edit([](json& j) { j["interval"] = nullptr; }), false},
      {"segment without url", edit([](json& j) { j["segments"][1].erase("url"); }), false},
      {"second value", good + " {}", false},
      {"trailing text", good + "x", false},
      {"duplicate key", "{\"success\": true, " + good.substr(1), false},
      {"not an object", "[]", false},
  };
  for (const auto& c : cases) {
    auto read = read_atlas_assets(c.text);
    EXPECT_EQ(read.ok(), c.readable) << c.name;
    // The reader returns the stored flag as it is; read_cached_atlas is what sets it to true on
    // reuse, as the reuse test shows.
    if (read.ok() && std::string_view(c.name) == "cached stored true") {
      EXPECT_TRUE(read->cached);
    }
  }
}

TEST(AtlasKey, KeyTextAndCommandLines) {
  // The time is in nanoseconds and 128 bits wide, so that it can exceed what 64 bits hold.
  const AtlasSourceFacts facts{"local", "/v/a.mp4", "/v/a.mp4", 1000,
                               static_cast<unsigned __int128>(1700000000000000000ull)};
  // The key text is a JSON array of the profile, the source facts and the options that shape the
  // atlas. `maxEntries` and `cache_byte_limit` are left out, so changing a cache limit does not
  // make existing entries unfindable. Any change to this text changes every key.
  const std::string text = atlas_key_text(facts, {});
  EXPECT_EQ(text,
            "[\"scrub-atlas-segmented-jpeg-v3\",\"local\",\"/v/a.mp4\",\"/v/a.mp4\",1000,"
            "1700000000000000000,12.0,18000,536870912,65536,64,false]");
  EXPECT_EQ(atlas_source_key(facts, {}), sha256_hex(text));
  // A quote in a name must be escaped, or two different sources could give the same text. The time
  // is ten times the largest 64-bit number and must appear in full, neither wrapped nor rounded.
  AtlasSourceFacts wide = facts;
  wide.source = "a\"b";
  wide.modified_nanos = static_cast<unsigned __int128>(UINT64_MAX) * 10;
  EXPECT_THAT(atlas_key_text(wide, {.targetFps = 7.5, .reuseSource = true}),
              HasSubstr("\"a\\\"b\",\"/v/a.mp4\",1000,184467440737095516150,7.5,"));

  EXPECT_EQ(scrub_proxy_args("/in.mov", "/s/proxy.mp4"),
            (std::vector<std::string>{"-nostdin",
                                      "-v",
                                      "error",
                                      "-filter_threads",
                                      "2",
                                      "-protocol_whitelist",
                                      "file,pipe",
                                      "-format_whitelist",
                                      std::string(kMediaDemuxers),
                                      "-i",
                                      "/in.mov",
                                      "-vf",
                                      "fps=30,scale=-2:360:force_original_aspect_ratio=decrease",
                                      "-r",
                                      "30",
                                      "-c:v",
                                      "libx264",
                                      "-threads",
                                      "2",
                                      "-preset",
                                      "fast",
                                      "-crf",
                                      "28",
                                      "-g",
                                      "1",
                                      "-keyint_min",
                                      "1",
                                      "-sc_threshold",
                                      "0",
                                      "-pix_fmt",
                                      "yuv420p",
                                      "-an",
                                      "-movflags",
                                      "+faststart",
                                      "/s/proxy.mp4"}));
  // The seek is an argument of its own and not taken from the segment: 5.0 is passed although this
  // segment starts at about 5.38. It is written in its shortest form, so 5.0 becomes "5" and 0.0
  // becomes "0". The tile count comes from the segment, here 56 in a grid of 64.
  const ScrubAtlasPlan plan = *plan_scrub_atlas({}, 10.0);
  EXPECT_EQ(atlas_sheet_args(plan, plan.segments[1], 5.0, "/s/proxy.mp4", "/s/atlas-0001.jpg"),
            (std::vector<std::string>{
                "-nostdin",
                "-v",
                "error",
                "-filter_threads",
                "2",
                "-ss",
                "5",
                "-protocol_whitelist",
                "file,pipe",
                "-format_whitelist",
                std::string(kMediaDemuxers),
                "-i",
                "/s/proxy.mp4",
                "-vf",
                "fps=1/0.08403361344537816,tpad=stop_mode=clone:stop_duration=0.08403361344537816,"
                "scale=320:-2:flags=lanczos,tile=8x8:nb_frames=56:padding=0:margin=0",
                "-frames:v",
                "1",
                "-q:v",
                "5",
                "/s/atlas-0001.jpg"}));
  EXPECT_EQ(atlas_sheet_args(plan, plan.segments[0], 0.0, "/p", "/s")[6], "0");
}

// ---- Entries on disk ------------------------------------------------------------------

// A complete entry written by hand: a real small proxy, sheets of `sheet`
// bytes each, and its manifest.
struct PlantedEntry {
  fs::path folder;
  Assets assets;
};

// The root must not already hold this key's proxy, since copy_file throws on an existing target.
// Callers that plant a key again clear the root first.
PlantedEntry plant_entry(const fs::path& root, const std::string& key, const fs::path& proxy_clip,
                         std::size_t sheet = 100, double duration = 10.0) {
  PlantedEntry e{root / key, {}};
  fs::create_directories(e.folder);
  e.assets = sample_assets(e.folder);
  e.assets.sourceKey = key;
  e.assets.plan = *plan_scrub_atlas({}, duration);
  // Counts the sheets alone, not the proxy: two sheets of 100 bytes give 200. Reuse compares this
  // with the real file sizes.
  e.assets.totalBytes = sheet * e.assets.plan.segments.size();
  fs::copy_file(proxy_clip, e.folder / "proxy.mp4");
  for (const Segment& s : e.assets.plan.segments)
    testing::write_file(e.folder / s.fileName, std::string(sheet, 'j'));
  testing::write_file(e.folder / "manifest.json", *write_atlas_manifest(e.assets));
  return e;
}

// Pruning orders entries by the manifest's modification time, so tests set it outright instead of
// sleeping between builds.
void set_manifest_time(const fs::path& folder, std::time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "manifest.json").c_str(), times, 0), 0);
}

// 64 equal characters have the length of a SHA-256 in hex; with a digit or a letter from a to f
// the name passes for a real key.
std::string key_of(char c) { return std::string(64, c); }

TEST(AtlasReuse, EveryCheckMustPass) {
  TempDir dir;
  const fs::path clip = testing::make_clip(dir / "clip.mp4", 1.0);
  const std::string key = key_of('a');
  // Every case starts from a whole new entry, so damage from one case cannot make the next one
  // fail for the wrong reason.
  const auto fresh = [&] {
    std::error_code ignored;
    fs::remove_all(dir / "root", ignored);
    return plant_entry(dir / "root", key, clip);
  };
  const ScrubAtlasPlan plan = *plan_scrub_atlas({}, 10.0);
  {
    // The undamaged entry must be accepted first; otherwise the refusals below would prove
    // nothing. `cached` comes back true although the manifest stores false.
    const PlantedEntry e = fresh();
    auto reused = read_cached_atlas(kRealTools, e.folder, key, plan, std::nullopt);
    ASSERT_TRUE(reused.has_value());
    EXPECT_TRUE(reused->cached);
    EXPECT_EQ(reused->totalBytes, 200u);
  }
  // The default key and length match the planted entry, so in most rows only the damage can cause
  // the refusal. The two rows that damage nothing ask for another key or another plan instead.
  const struct {
    const char* name;
    std::function<void(const PlantedEntry&)> damage;
    std::string key = std::string(64, 'a');
    double duration = 10.0;
  } cases[] = {
      {"entry is a link",
       [&](const PlantedEntry& e) {
         // The target is complete and valid, so only the link itself can be the reason for
         // refusing.
         fs::rename(e.folder, dir / "root" / "real");
         fs::create_directory_symlink(dir / "root" / "real", e.folder);
       }},
      {"manifest is a link",
       [](const PlantedEntry& e) {
         fs::rename(e.folder / "manifest.json", e.folder / "m");
         fs::create_symlink(e.folder / "m", e.folder / "manifest.json");
       }},
      {"no proxy", [](const PlantedEntry& e) { fs::remove(e.folder / "proxy.mp4"); }},
      {"oversized manifest",
       [](const PlantedEntry& e) {
         // Trailing blanks are fine for the manifest reader, so it is the size beyond 8 MiB that
         // gets this refused.
         testing::write_file(e.folder / "manifest.json",
                             *write_atlas_manifest(e.assets) + std::string(8388608, ' '));
       }},
      {"unreadable manifest",
       [](const PlantedEntry& e) { testing::write_file(e.folder / "manifest.json", "{}"); }},
      {"other key", [](const PlantedEntry&) {}, std::string(64, 'b')},
      {"other plan", [](const PlantedEntry&) {}, std::string(64, 'a'), 10.5},
      {"moved proxy path",
       [](const PlantedEntry& e) {
         Assets a = e.assets;
         a.proxyPath = "/elsewhere/proxy.mp4";
         testing::write_file(e.folder / "manifest.json", *write_atlas_manifest(a));
       }},
      {"moved sprite path",
       [](const PlantedEntry& e) {
         // The second sheet exists and the manifest is well formed, but the sprite has to be the
         // first sheet.
         Assets a = e.assets;
         a.spritePath = e.folder / "atlas-0001.jpg";
         testing::write_file(e.folder / "manifest.json", *write_atlas_manifest(a));
       }},
      {"empty sheet",
       [](const PlantedEntry& e) { testing::write_file(e.folder / "atlas-0001.jpg", ""); }},
      {"sizes differ from the total",
       [](const PlantedEntry& e) { testing::write_file(e.folder / "atlas-0001.jpg", "short"); }},
      {"proxy is not media",
       [](const PlantedEntry& e) {
         // The file is present and not empty, so the refusal has to come from looking at its
         // content.
         fs::remove(e.folder / "proxy.mp4");
         testing::write_file(e.folder / "proxy.mp4", "not media");
       }},
  };
  for (const auto& c : cases) {
    const PlantedEntry e = fresh();
    c.damage(e);
    const ScrubAtlasPlan expected = *plan_scrub_atlas({}, c.duration);
    EXPECT_FALSE(read_cached_atlas(kRealTools, e.folder, c.key, expected, std::nullopt)) << c.name;
  }
  // A doubled separator in the stored proxy path still matches.
  const PlantedEntry e = fresh();
  Assets doubled = e.assets;
  doubled.proxyPath = fs::path(e.folder.native() + "//proxy.mp4");
  testing::write_file(e.folder / "manifest.json", *write_atlas_manifest(doubled));
  EXPECT_TRUE(read_cached_atlas(kRealTools, e.folder, key, plan, std::nullopt));
}

// An entry whose manifest cannot be looked at does not stop pruning: it is
// skipped with a log line naming it, and the entries beyond the limits
// still go. The pruning runs in a child without root's rights, so that a
// folder without permissions is unreadable to it.
TEST(AtlasPrune, AnUnreadableEntryIsSkippedWithALogLine) {
  TempDir dir;
  const fs::path clip = testing::make_clip(dir / "clip.mp4", 1.0);
  const fs::path root = dir / "root";
  const std::string keep = key_of('a');
  for (char c : {'a', 'b', 'c'}) plant_entry(root, key_of(c), clip);
  set_manifest_time(root / key_of('b'), 3000);
  fs::create_directories(root / ".locks");
  // The child may run as another user, so everything is opened up first. Then `c` alone is closed,
  // which leaves its permissions as the only thing that can stop the child. The loop does not
  // visit the top folder, hence the separate call for it.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    fs::permissions(entry.path(), fs::perms::all);
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(root / key_of('c'), fs::perms::none);
  const fs::path log = dir / "log.txt";

  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // Exit code 3 tells a failed drop of rights from a failed pruning, which gives 1.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto [sender, receiver] = progress_channel();
    // With room for one entry, the kept key takes the place. So `b` has to go even though `c`
    // cannot be read.
    const bool ok = prune_scrub_atlas_cache(root, 1, UINT64_MAX, keep, {}, sender).ok();
    // Replacing the sender closes the channel. Without this the loop below would wait for more
    // events and never end.
    sender = ProgressSender();
    std::string lines;
    while (auto event = receiver.recv())
      if (const auto* line = std::get_if<event::Log>(&*event)) lines += line->line + "\n";
    testing::write_file(log, lines);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The permissions come back before any check that could leave the test early, so that the parent
  // can look inside and the folder can be removed.
  fs::permissions(root / key_of('c'), fs::perms::all);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(root / keep));
  EXPECT_FALSE(fs::exists(root / key_of('b')));
  EXPECT_TRUE(fs::exists(root / key_of('c') / "manifest.json"));
  EXPECT_THAT(testing::read_file(log),
              ::testing::HasSubstr("읽을 수 없는 썸네일 캐시 항목을 건너뜁니다: " +
                                   (root / key_of('c')).native()));
}

TEST(AtlasPrune, NewestFirstWithinTheLimitsTouchingOnlyManagedUnlockedEntries) {
  TempDir dir;
  const fs::path clip = testing::make_clip(dir / "clip.mp4", 1.0);
  const fs::path root = dir / "root";
  const std::string keep = key_of('a');
  // Five managed entries compete for two places. The kept key takes the first and `b`, the newest,
  // the second; `c` and `d` go. `e` would go by age, but its lock saves it.
  plant_entry(root, keep, clip);
  for (char c : {'b', 'c', 'd', 'e'}) plant_entry(root, key_of(c), clip);
  set_manifest_time(root / keep, 1000);  // the key to keep counts first, whatever its age
  set_manifest_time(root / key_of('b'), 5000);
  set_manifest_time(root / key_of('c'), 4000);
  set_manifest_time(root / key_of('d'), 3000);
  set_manifest_time(root / key_of('e'), 500);  // oldest, but locked by a running build
  // Things that are not managed entries.
  const std::string upper = std::string(64, 'F');
  plant_entry(root, upper, clip);
  {
    // The folder name is in upper case while its manifest names the lower-case key, so the two do
    // not match and the folder is not taken for a managed entry.
    Assets a = sample_assets(root / upper);
    a.sourceKey = std::string(64, 'f');
    testing::write_file(root / upper / "manifest.json", *write_atlas_manifest(a));
  }
  plant_entry(root, key_of('1'), clip);
  // One file the manifest does not name is enough to make the whole entry off limits, however old
  // it is or however small the limits are.
  testing::write_file(root / key_of('1') / "notes.txt", "mine");
  fs::create_directories(root / key_of('2'));
  fs::create_directories(root / ".vlmr-stage-abcdef");
  testing::write_file(root / "loose.txt", "x");
  fs::create_directories(root / ".locks");
  // The lock is taken in this same process, and pruning must still see it as held.
  auto held = lock_file(root / ".locks" / (key_of('e') + ".lock"));
  ASSERT_TRUE(held.taken());

  ASSERT_TRUE(prune_scrub_atlas_cache(root, 2, UINT64_MAX, keep, {}).ok());
  EXPECT_TRUE(fs::exists(root / keep));
  EXPECT_TRUE(fs::exists(root / key_of('b')));  // newest unlocked: fills the second place
  EXPECT_FALSE(fs::exists(root / key_of('c')));
  EXPECT_FALSE(fs::exists(root / key_of('d')));
  EXPECT_TRUE(fs::exists(root / key_of('e')));  // locked: skipped
  for (const std::string& name :
       {upper, key_of('1'), key_of('2'), std::string(".vlmr-stage-abcdef"),
        std::string("loose.txt"), std::string(".locks")})
    EXPECT_TRUE(fs::exists(root / name)) << name;

  // With the lock gone, `e` becomes an ordinary entry and the next pruning may remove it.
  held.lock.release();
  // A byte limit of 1 removes every other entry but never the one to keep.
  ASSERT_TRUE(prune_scrub_atlas_cache(root, 12, 1, keep, {}).ok());
  EXPECT_TRUE(fs::exists(root / keep));
  EXPECT_FALSE(fs::exists(root / key_of('b')));
  EXPECT_FALSE(fs::exists(root / key_of('e')));
  EXPECT_TRUE(fs::exists(root / key_of('1')));

  // The flag is set before the call, so pruning has to report the cancel as an error, not return
  // success with its work undone.
  CancelFlag cancel;
  cancel.set();
  auto cancelled = prune_scrub_atlas_cache(root, 1, 1, keep, cancel);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "취소됨");
}

// ---- Build ---------------------------------------------------------------------------------

// A logging wrapper: every ffmpeg run appends one line to `log`.
fs::path counting_ffmpeg(const fs::path& script, const fs::path& log) {
  return testing::write_script(script,
                               "echo run >> '" + log.string() + "'\nexec /usr/bin/ffmpeg \"$@\"");
}

// A log that was never created counts as 0 runs, which several tests rely on to show that ffmpeg
// was not started.
std::size_t line_count(const fs::path& file) {
  const std::string text = testing::read_file(file);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Members are initialized in the order they are declared, and `root`, `log` and `tools` are built
// from `dir` and `log`, so this order must stay.
struct BuildFixture {
  TempDir dir;
  fs::path clip;
  MediaProbe source;
  fs::path root = dir / "output" / "edit-proxy-cache";
  fs::path log = dir / "runs.log";
  MediaTools tools{counting_ffmpeg(dir / "ffmpeg", log), kRealTools.ffprobe};

  explicit BuildFixture(double seconds = 10.0, const std::string& size = "1920x1080") {
    clip = testing::make_clip(dir / "src.mp4", seconds, size, 12);
    source = testing::probe_of(clip);
  }
  // The label "local" and the clip's path go into the key, so they have to match the facts that
  // key() puts together.
  Result<Assets> build(const AtlasOptions& options = {}, const CancelFlag& cancel = {},
                       const ProgressSender& progress = {}) {
    return build_scrub_atlas(tools, source, options, root, "local", clip.native(), cancel,
                             progress);
  }
  // Works out the key from the file's own stat data, independently of the build. The path appears
  // twice, as given and with links resolved. The time is seconds times 1000000000 plus the
  // nanoseconds, in 128 bits. Touching the clip therefore changes the key.
  std::string key(const AtlasOptions& options = {}) {
    struct stat st;
    ::stat(clip.c_str(), &st);
    AtlasSourceFacts facts{"local", clip.native(), fs::canonical(clip),
                           static_cast<std::uint64_t>(st.st_size),
                           static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                               static_cast<unsigned __int128>(st.st_mtim.tv_nsec)};
    return atlas_source_key(facts, options);
  }
};

TEST(AtlasBuild, BuildsTwoSheetsThenServesTheEntryWithoutFfmpeg) {
  BuildFixture f;
  auto built = f.build();
  ASSERT_TRUE(built.ok()) << built.error();
  const std::string key = f.key();
  const fs::path entry = f.root / key;
  EXPECT_FALSE(built->cached);
  EXPECT_EQ(built->sourceKey, key);
  EXPECT_EQ(built->proxyPath, entry / "proxy.mp4");
  EXPECT_EQ(built->spritePath, entry / "atlas-0000.jpg");
  EXPECT_EQ(built->plan.frameCount, 120u);
  EXPECT_EQ(line_count(f.log), 3u);  // proxy and two sheets
  EXPECT_THAT(testing::entries(entry),
              ElementsAre("atlas-0000.jpg", "atlas-0001.jpg", "manifest.json", "proxy.mp4"));
  // The staging folder is gone after success, but the lock file stays behind next to the entry.
  EXPECT_THAT(testing::entries(f.root), ElementsAre(".locks", key));
  EXPECT_THAT(testing::entries(f.root / ".locks"), ElementsAre(key + ".lock"));
  // What the caller gets back and what lies on disk must be the same text, or a later reuse would
  // differ from the first answer.
  EXPECT_EQ(testing::read_file(entry / "manifest.json"), *write_atlas_manifest(*built));
  const std::string sheet = testing::read_file(entry / "atlas-0000.jpg");
  auto size = read_jpeg_size(sheet);
  ASSERT_TRUE(size.ok()) << size.error();
  // Tiles are 320 wide, and a 16:9 source makes them 180 high. Eight by eight of them give 2560 by
  // 1440.
  EXPECT_EQ(size->width, 2560u);
  EXPECT_EQ(size->height, 1440u);
  const MediaProbe proxy = testing::probe_of(entry / "proxy.mp4");
  EXPECT_EQ(proxy.height, 360u);
  EXPECT_FALSE(proxy.has_audio);

  auto again = f.build({.maxEntries = 3});  // maxEntries is not part of the key
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(again->cached);
  EXPECT_EQ(again->createdAt, built->createdAt);
  EXPECT_EQ(line_count(f.log), 3u);  // no ffmpeg run

  // The last frame is the last used tile of the second sheet.
  ScrubSheetCache cache;
  // Time 10.0 is the end of the clip and maps to frame 119. The second sheet starts at frame 64,
  // so this is its tile 55, the last of 56.
  auto last = read_scrub_tile(cache, *again, {}, false, 10.0);
  ASSERT_TRUE(last.ok()) << last.error();
  ASSERT_TRUE(last->has_value());
  EXPECT_EQ((*last)->frameIndex, 119u);
  EXPECT_EQ((*last)->width, 320u);
  EXPECT_EQ((*last)->height, 180u);
}

TEST(AtlasBuild, ReuseSourceWritesNoProxyAndCutsSheetsFromTheSource) {
  BuildFixture f(2.0, "320x240");
  // The logging ffmpeg writes its arguments to this file, one on each line, and the second
  // variable makes it go on to do the real work.
  testing::ScopedEnv log("VLMR_FAKE_ARGS_LOG", (f.dir / "args.log").string());
  testing::ScopedEnv pass("VLMR_FAKE_PASS", "1");
  f.tools.ffmpeg = testing::kLoggingFfmpeg;
  auto built = f.build({.reuseSource = true});
  ASSERT_TRUE(built.ok()) << built.error();
  // The source itself stands in for the proxy, with links in its path resolved.
  EXPECT_EQ(built->proxyPath, fs::canonical(f.clip));
  EXPECT_THAT(testing::entries(f.root / built->sourceKey),
              ElementsAre("atlas-0000.jpg", "manifest.json"));
  // The one sheet: 24 frames of a 2 s source at 12 fps, seek 0.
  std::string expected;
  // The real output path lies in a staging folder with an unpredictable name. So the expected list
  // gets an empty path, and the last line is cut from both texts before comparing. Since the rest
  // must be equal, this also shows that ffmpeg ran only once.
  for (const auto& a :
       atlas_sheet_args(built->plan, built->plan.segments[0], 0.0, fs::canonical(f.clip), ""))
    expected += a + "\n";
  const std::string logged = testing::read_file(f.dir / "args.log");
  EXPECT_EQ(logged.substr(0, logged.rfind("\n", logged.size() - 2) + 1),
            expected.substr(0, expected.size() - 1));
  EXPECT_THAT(logged, HasSubstr("tile=8x8:nb_frames=24:padding=0:margin=0\n"));
  auto again = f.build({.reuseSource = true});
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->cached);
}

TEST(AtlasBuild, RefusesLinksAndABusyKeyBeforeAnyRun) {
  BuildFixture f(1.0, "64x48");
  fs::create_directories(f.dir / "elsewhere");
  fs::create_directories(f.root.parent_path());
  // Each link is refused with its own message, and each is removed afterwards so that the next
  // check gets past it. Following one would put cache files or locks outside the cache folder.
  fs::create_directory_symlink(f.dir / "elsewhere", f.root);
  auto root_link = f.build();
  ASSERT_FALSE(root_link.ok());
  EXPECT_EQ(root_link.error(), "썸네일 캐시 폴더가 링크입니다.");
  fs::remove(f.root);

  fs::create_directories(f.root);
  fs::create_directory_symlink(f.dir / "elsewhere", f.root / ".locks");
  auto locks_link = f.build();
  ASSERT_FALSE(locks_link.ok());
  EXPECT_EQ(locks_link.error(), "썸네일 잠금 폴더가 링크입니다.");
  fs::remove(f.root / ".locks");

  fs::create_directories(f.root / ".locks");
  const fs::path lock = f.root / ".locks" / (f.key() + ".lock");
  // The link's target does not exist, so the refusal must come from the link itself and not from
  // opening what it points to.
  fs::create_symlink(f.dir / "elsewhere" / "x", lock);
  auto lock_link = f.build();
  ASSERT_FALSE(lock_link.ok());
  EXPECT_EQ(lock_link.error(), "썸네일 잠금 파일이 링크입니다.");
  fs::remove(lock);

  // Another process holds the key's lock.
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0666);
    ::flock(fd, LOCK_EX);
    // Written only after the lock is held. The parent waits for this file, so its build cannot get
    // to the lock first.
    testing::write_file(f.dir / "held", "1");
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(testing::wait_for_file(f.dir / "held"));
  auto busy = f.build();
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), "이 소스의 썸네일이 이미 준비 중입니다.");
  // All four refusals came before any ffmpeg run, and none left a staging folder or an entry.
  EXPECT_EQ(line_count(f.log), 0u);
  EXPECT_THAT(testing::entries(f.root), ElementsAre(".locks"));
}

TEST(AtlasBuild, CancelAndAnOverBudgetAtlasLeaveNoEntryAndNoStaging) {
  TempDir dir;
  // Noise makes large sheets: two sheets of it pass 1 MiB.
  testing::make_media({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=12:duration=10", "-vf",
                       "noise=alls=100:allf=t", "-c:v", "libx264", "-preset", "ultrafast",
                       "-pix_fmt", "yuv420p", (dir / "noise.mp4").string()});
  const MediaProbe source = testing::probe_of(dir / "noise.mp4");
  const fs::path root = dir / "root";
  // The plan itself passes: 1048576 / 4096 allows 256 frames and only 120 are needed. The estimate
  // is far too low for noise, so the build must notice the excess from the real sheet sizes.
  auto over =
      build_scrub_atlas(kRealTools, source,
                        {.maxBytes = 1048576, .estimatedBytesPerFrame = 4096, .reuseSource = true},
                        root, "local", "noise", {}, {});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "썸네일 묶음이 용량 제한을 초과했습니다.");
  EXPECT_THAT(testing::entries(root), ElementsAre(".locks"));

  // A cancel while the first sheet runs.
  const fs::path marker = dir / "sheet-started";
  // Only sheet runs have "tile=" in their arguments, so the proxy run passes straight through. The
  // sleep leaves time for the cancel to arrive while the sheet is still running.
  const fs::path slow =
      testing::write_script(dir / "ffmpeg", "case \"$*\" in *tile=*) echo 1 > '" + marker.string() +
                                                "'; sleep 5;; esac\nexec /usr/bin/ffmpeg \"$@\"");
  CancelFlag cancel;
  std::thread canceller([&] {
    if (testing::wait_for_file(marker)) cancel.set();
  });
  auto cancelled =
      build_scrub_atlas({slow, kRealTools.ffprobe}, source, {}, root, "local", "noise", cancel, {});
  // Joined before the first check, since a failing ASSERT returns at once and destroying a thread
  // that can still be joined ends the program.
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "취소됨");
  EXPECT_THAT(testing::entries(root), ElementsAre(".locks"));
}

TEST(AtlasBuild, ReplacementKeepsWhatItCannotProveItsOwn) {
  BuildFixture f(1.0, "64x48");
  f.tools.ffmpeg = "/bin/false";  // a replaced entry is rebuilt; the run then fails
  const std::string key = f.key();
  const fs::path entry = f.root / key;
  // The planted plan is for 3 s and the clip lasts 1 s, so the entry sits under the right key but
  // cannot be reused. Each build then has to decide whether it may delete it.
  const auto plant = [&] {
    std::error_code ignored;
    fs::remove_all(f.root, ignored);
    return plant_entry(f.root, key, f.clip, 100, 3.0);  // a plan that no longer matches
  };
  // Deleting needs proof: a readable manifest within 8 MiB that names this key, and no files or
  // folders beyond those it lists. Each row breaks one of these, and the build must stop with an
  // error and leave the entry in place.
  const struct {
    const char* name;
    std::function<void(const PlantedEntry&)> change;
    std::string error;  // the entry is kept
  } kept[] = {
      {"extra file", [](const PlantedEntry& e) { testing::write_file(e.folder / "a.txt", "x"); },
       "관리되지 않는 썸네일 캐시 항목을 보존했습니다."},
      {"sub folder", [](const PlantedEntry& e) { fs::create_directory(e.folder / "sub"); },
       "관리되지 않는 썸네일 캐시 항목을 보존했습니다."},
      {"no manifest", [](const PlantedEntry& e) { fs::remove(e.folder / "manifest.json"); },
       "No such file or directory (os error 2)"},
      {"other key",
       [](const PlantedEntry& e) {
         Assets a = e.assets;
         a.sourceKey = std::string(64, 'b');
         testing::write_file(e.folder / "manifest.json", *write_atlas_manifest(a));
       },
       "기존 썸네일 캐시를 보존했습니다."},
      {"unreadable manifest",
       [](const PlantedEntry& e) {
         testing::write_file(e.folder / "manifest.json", "{\"success\":true}");
       },
       "기존 썸네일 캐시를 확인할 수 없습니다."},
      {"manifest over 8 MiB",
       [](const PlantedEntry& e) {
         testing::write_file(e.folder / "manifest.json",
                             *write_atlas_manifest(e.assets) + std::string(8388608, ' '));
       },
       "기존 썸네일 캐시를 확인할 수 없습니다."},
  };
  for (const auto& c : kept) {
    const PlantedEntry e = plant();
    c.change(e);
    auto result = f.build();
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_TRUE(fs::exists(entry / "proxy.mp4")) << c.name;
  }
  // A stale entry whose every file is named by its manifest is removed.
  plant();
  auto rebuilt = f.build();
  ASSERT_FALSE(rebuilt.ok());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_THAT(testing::entries(f.root), ElementsAre(".locks"));
}

// A build killed while staging leaves its hidden folder in the cache; the
// next build removes it, and leaves a running build's staging alone.
TEST(AtlasBuild, StagingOfAKilledBuildGoesWithTheNextBuild) {
  BuildFixture f(1.0, "64x48");
  fs::create_directories(f.root);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child ends without cleaning up, as a killed build would, and the end of the process
    // gives up whatever it held on the folder.
    auto stage = StageDir::create(f.root, ".vlmr-stage-");
    if (stage) testing::write_file(stage->path() / "proxy.mp4", "partial");
    ::_exit(stage ? 0 : 1);  // no destructor runs: the staging stays
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(testing::entries(f.root).size(), 1u);
  // This object lives until the end of the test, so its folder belongs to a running process while
  // the build cleans up. It has the same prefix as the abandoned one, so the name alone cannot
  // tell them apart.
  auto running = StageDir::create(f.root, ".vlmr-stage-");
  ASSERT_TRUE(running.ok());

  auto built = f.build();
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_THAT(
      testing::entries(f.root),
      ::testing::UnorderedElementsAre(".locks", f.key(), running->path().filename().string()));
}

TEST(AtlasBuild, APruningFailureIsLoggedAndTheAtlasStillReturned) {
  BuildFixture f(1.0, "64x48");
  const std::string key = f.key();
  // A valid entry of this key, built by hand for the current plan.
  PlantedEntry e = plant_entry(f.root, key, f.clip, 100, f.source.duration);
  // The sample assets carry a rate of 25; the length and rate are taken from the source so that
  // the planted entry describes this clip and can be reused.
  e.assets.frameRate = f.source.fps;
  testing::write_file(e.folder / "manifest.json", *write_atlas_manifest(e.assets));
  // An older entry beyond the limit whose lock path cannot be opened.
  plant_entry(f.root, key_of('b'), f.clip);
  set_manifest_time(f.root / key_of('b'), 1000);
  // A folder stands where the lock file should be, so opening it fails with an error instead of
  // reporting a held lock, which would only be skipped.
  fs::create_directories(f.root / ".locks" / (key_of('b') + ".lock"));

  // Called directly, pruning returns the failure. The build below meets the same one and must turn
  // it into a log line, because the atlas itself is usable.
  auto direct = prune_scrub_atlas_cache(f.root, 1, UINT64_MAX, key, {});
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error(), "Is a directory (os error 21)");

  auto [tx, rx] = progress_channel();
  auto reused = f.build({.maxEntries = 1}, {}, tx);
  // Drops the last sender, so that reading the events can come to an end.
  tx = ProgressSender{};
  ASSERT_TRUE(reused.ok()) << reused.error();
  EXPECT_TRUE(reused->cached);
  EXPECT_EQ(line_count(f.log), 0u);
  EXPECT_THAT(testing::drain(rx),
              ::testing::Contains(ProgressEvent{event::Log{"Is a directory (os error 21)"}}));
}

}  // namespace
}  // namespace vlmr
