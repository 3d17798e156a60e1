/*
 * Exercises scene cut detection from its records up to the cached entry point. The record tests
 * pin the JSON text, the tolerant reader, identity comparison and the hashed file name. The
 * analysis tests check the ffmpeg command line, the parsing of its output and the walk that
 * enforces a minimum scene length, then run whole passes with real and misbehaving tools. The
 * cache tests share a fixture whose ffmpeg is a logging script, so a reused result shows up as a
 * run count that does not grow.
 */
#include "media/scene_detect.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include "media_fixtures.h"
#include "mediain/media_input.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::kMisbehave;
using testing::kRealTools;
using testing::ScopedEnv;
using testing::TempDir;

// Identities hold floating-point settings as their 64-bit patterns, which makes comparison and
// hashing exact: 0.0 and -0.0 are equal as doubles but give different patterns.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Sets each field except `version`, which keeps its default; the expected JSON below shows that
// default as 3. Changing a value here also means changing that JSON and the hash expected for this
// identity.
SceneCutIdentity sample_identity() {
  SceneCutIdentity id;
  id.source = "/media/shots/clip.mp4";
  id.size = 123456789;
  id.modified = 1700000000123456789u;
  id.duration = bits(6.0);
  id.fps = bits(25.0);
  id.threshold = bits(0.32);
  id.minimum = bits(0.5);
  id.detector = "/usr/bin/ffmpeg";
  id.detector_size = 300000;
  id.detector_modified = 1600000000000000000u;
  return id;
}

// Must match sample_identity() byte for byte, key order included. Doubles appear as the decimal
// value of their bit pattern: the duration 6.0 is 0x4018000000000000, written 4618441417868443648.
const std::string kSampleIdentityJson =
    R"({"version":3,"source":"/media/shots/clip.mp4","size":123456789,)"
    R"("modified":1700000000123456789,"duration":4618441417868443648,)"
    R"("fps":4627730092099895296,"threshold":4599436227440940155,)"
    R"("minimum":4602678819172646912,"detector":"/usr/bin/ffmpeg","detector_size":300000,)"
    R"("detector_modified":1600000000000000000})";

// ---- Records ------------------------------------------------------------------

TEST(SceneRecords, FloatsUseTheShortestTextWithAFractionOrExponent) {
  // The table brackets the points where the notation changes: 1e15 is still written out with ".0"
  // while 1e16 takes an exponent, and 0.00001 stays positional while 1e-7 does not. Values that
  // are not finite become null, as JSON has no number for them.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {4.2, "4.2"},
      {6.0, "6.0"},
      {12.345678, "12.345678"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.00001, "0.00001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {-2.5, "-2.5"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {INFINITY, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_float_text(c.value), c.text) << c.value;
}

TEST(SceneRecords, CacheFileIsCompactJsonWithBitPatternsForFloats) {
  // Two scenes that meet at 2.0 with one cut there, so both arrays of the file hold something.
  SceneCutCache cache{sample_identity(), {{0.0, 2.0}, {2.0, 6.0}}, {{2.0, 0.74452}}};
  auto identity = serialize_scene_cut_identity(cache.identity);
  ASSERT_TRUE(identity.ok()) << identity.error();
  EXPECT_EQ(*identity, kSampleIdentityJson);
  auto text = serialize_scene_cut_cache(cache);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, R"({"identity":)" + kSampleIdentityJson +
                       R"(,"scenes":[{"start":0.0,"end":2.0},{"start":2.0,"end":6.0}],)"
                       R"("cuts":[{"time":2.0,"score":0.74452}]})");

  // Reading back must give exactly equal doubles, not merely close ones. Shortest text that still
  // identifies the value makes that possible without storing scene times as bit patterns.
  auto back = read_scene_cut_cache(*text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(scene_cut_identity_eq(back->identity, cache.identity));
  EXPECT_EQ(back->scenes, cache.scenes);
  EXPECT_EQ(back->cuts, cache.cuts);
}

TEST(SceneRecords, PathThatIsNotUtf8CannotBeWritten) {
  // The unary plus turns each captureless lambda into a plain function pointer; without it the two
  // lambdas would have different types and the braced list could not be deduced. Byte 0xff can't
  // occur in UTF-8, and 0xc3 opens a two-byte sequence that is never completed.
  for (auto change : {+[](SceneCutIdentity& id) { id.source = "/media/\xff.mp4"; },
                      +[](SceneCutIdentity& id) { id.detector = "/bin/\xc3"; }}) {
    SceneCutCache cache{sample_identity(), {{0.0, 6.0}}, {}};
    change(cache.identity);
    auto text = serialize_scene_cut_cache(cache);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "path contains invalid UTF-8 characters");
  }
}

TEST(SceneRecords, ReaderAcceptsOnlyTheDocumentedForms) {
  const std::string scenes = R"("scenes":[{"start":0.0,"end":6.0}])";
  const std::string cuts = R"("cuts":[])";
  // Replaces the first occurrence of `from` only. That matters for "123456789", which is also the
  // tail of the modification time: `size` comes earlier in the text, so it is the one changed.
  // Text that is not found makes replace() throw.
  auto with_identity = [&](const std::string& from, const std::string& to) {
    std::string id = kSampleIdentityJson;
    id.replace(id.find(from), from.size(), to);
    return "{\"identity\":" + id + "," + scenes + "," + cuts + "}";
  };
  const std::string valid =
      "{\"identity\":" + kSampleIdentityJson + "," + scenes + "," + cuts + "}";
  // Unknown keys are skipped at each level, but a repeated or missing known key is an error.
  // Integers are accepted where a scene time is expected, while a float is refused for an integer
  // field. The version must fit 32 bits: 4294967295 reads, 4294967296 does not. Reading says
  // nothing about whether that version is usable; the comparison of identities decides it.
  const struct {
    const char* name;
    std::string text;
    bool reads;
  } cases[] = {
      {"valid", valid, true},
      {"trailing white space", valid + " \n\t", true},
      {"trailing text", valid + "x", false},
      {"threshold as float", with_identity("4599436227440940155", "0.32"), false},
      {"size as float", with_identity("123456789", "123456789.0"), false},
      {"negative size", with_identity("123456789", "-1"), false},
      {"version beyond 32 bits", with_identity("\"version\":3", "\"version\":4294967296"), false},
      {"version at 32-bit limit", with_identity("\"version\":3", "\"version\":4294967295"), true},
      {"source not a string", with_identity("\"/media/shots/clip.mp4\"", "7"), false},
      {"extra key in identity", with_identity("\"version\":3", "\"note\":[1,{}],\"version\":3"),
       true},
      {"extra top-level key",
       "{\"identity\":" + kSampleIdentityJson + ",\"extra\":{\"a\":1}," + scenes + "," + cuts + "}",
       true},
      {"scenes twice",
       "{\"identity\":" + kSampleIdentityJson + "," + scenes + "," + scenes + "," + cuts + "}",
       false},
      {"cuts missing", "{\"identity\":" + kSampleIdentityJson + "," + scenes + "}", false},
      {"identity key missing", with_identity("\"fps\":4627730092099895296,", ""), false},
      {"array in field order", "[" + kSampleIdentityJson + ",[{\"start\":0,\"end\":6}],[]]", true},
      {"array too short", "[" + kSampleIdentityJson + ",[]]", false},
      {"integer scene times",
       "{\"identity\":" + kSampleIdentityJson +
           R"(,"scenes":[{"start":0,"end":6,"x":null}],"cuts":[]})",
       true},
      {"null scene time",
       "{\"identity\":" + kSampleIdentityJson + R"(,"scenes":[{"start":null,"end":6}],"cuts":[]})",
       false},
      {"scene end twice",
       "{\"identity\":" + kSampleIdentityJson +
           R"(,"scenes":[{"start":0,"end":6,"end":6}],"cuts":[]})",
       false},
      {"cut without score",
       "{\"identity\":" + kSampleIdentityJson +
           R"(,"scenes":[{"start":0,"end":6}],"cuts":[{"time":1}]})",
       false},
      {"not json", "{\"identity\":", false},
  };
  // On an unexpected failure the reader's own error is added to the case name.
  for (const auto& c : cases) {
    auto read = read_scene_cut_cache(c.text);
    EXPECT_EQ(read.ok(), c.reads) << c.name << (read.ok() ? "" : ": " + read.error());
  }
}

TEST(SceneRecords, IdentitiesCompareBitsAndPathComponents) {
  // Paths are compared component by component, so a doubled separator or a "." makes no
  // difference, while one nanosecond in the modification time does. Each case changes a fresh
  // sample, so differences don't add up between cases.
  const struct {
    const char* name;
    std::function<void(SceneCutIdentity&)> change;
    bool equal;
  } cases[] = {
      {"same", [](SceneCutIdentity&) {}, true},
      {"doubled separator", [](SceneCutIdentity& id) { id.source = "/media//shots/clip.mp4"; },
       true},
      {"dot component", [](SceneCutIdentity& id) { id.detector = "/usr/./bin/ffmpeg"; }, true},
      {"other source", [](SceneCutIdentity& id) { id.source = "/media/shots/clip2.mp4"; }, false},
      {"minimum -0.0", [](SceneCutIdentity& id) { id.minimum = bits(-0.0); }, false},
      {"threshold 0.30000000000000004",
       [](SceneCutIdentity& id) { id.threshold = bits(0.30000000000000004); }, false},
      {"modified + 1ns", [](SceneCutIdentity& id) { id.modified += 1; }, false},
      {"version 2", [](SceneCutIdentity& id) { id.version = 2; }, false},
      {"detector size", [](SceneCutIdentity& id) { id.detector_size = 1; }, false},
  };
  for (const auto& c : cases) {
    SceneCutIdentity changed = sample_identity();
    c.change(changed);
    EXPECT_EQ(scene_cut_identity_eq(sample_identity(), changed), c.equal) << c.name;
  }
}

// Expected names computed independently with a plain SipHash-1-3 written in
// Python over the documented byte stream.
TEST(SceneRecords, CacheFileNameIsTheSipHash13OfTheIdentityStream) {
  // ASSERT macros return void and so can't be used in a lambda that returns a string. A failure is
  // recorded with EXPECT instead, and the empty string then fails the caller's comparison too.
  auto name = [](const SceneCutIdentity& id) {
    auto n = scene_cut_cache_file_name(id);
    EXPECT_TRUE(n.ok()) << n.error();
    return n.ok() ? *n : std::string();
  };
  SceneCutIdentity id = sample_identity();
  EXPECT_EQ(name(id), "f10eeb1cd16f25db.json");
  // Dot components and doubled or trailing separators leave the name alone. This has to agree with
  // scene_cut_identity_eq: if equal identities had different names, a stored entry would not be
  // found again.
  id.source = "/media/./shots//clip.mp4/";
  EXPECT_EQ(name(id), "f10eeb1cd16f25db.json");

  // Paths, sizes and times keep their defaults here. A lone "/" then gives the same name as an
  // empty path, so the root adds nothing to the hashed stream.
  SceneCutIdentity empty;
  empty.duration = bits(1.0);
  empty.fps = bits(24.0);
  empty.threshold = bits(0.3);
  empty.minimum = bits(0.0);
  EXPECT_EQ(name(empty), "3b98309e8abe2ea3.json");
  empty.source = "/";
  empty.detector = "/";
  EXPECT_EQ(name(empty), "3b98309e8abe2ea3.json");
  // This is the next double after 0.3, one step in the last bit, and it must already lead to
  // another name.
  empty.threshold = bits(0.30000000000000004);
  EXPECT_EQ(name(empty), "57e111cf9ca7d952.json");

  // Covers what the other identities don't: relative paths with a leading or inner dot, a version
  // other than the default, and the sign bit of -0.0.
  SceneCutIdentity odd;
  odd.version = 2;
  odd.source = "rel/./x.mov";
  odd.size = 1;
  // Larger than 64 bits, so the name depends on the upper half of the 128-bit time as well.
  odd.modified = (static_cast<uint128>(1) << 64) + 5;
  odd.duration = bits(10.5);
  odd.fps = bits(23.976);
  odd.threshold = bits(0.99);
  odd.minimum = bits(-0.0);
  odd.detector = "./ff";
  odd.detector_size = 7;
  odd.detector_modified = 3;
  EXPECT_EQ(name(odd), "d577c404513606d8.json");
}

TEST(SceneRecords, ScenesMustBeContiguousFromZeroToTheDuration) {
  const double d = 5.0;
  // Neighbouring scenes may miss each other by less than 1e-6: 1 to 1.0000005 is a gap of 5e-7 and
  // passes, 1 to 1.000002 is 2e-6 and fails. The tolerance does not excuse a negative start, since
  // -1e-7 is refused, and a scene of zero length is refused even when its neighbours meet it.
  const struct {
    const char* name;
    std::vector<Scene> scenes;
    bool valid;
  } cases[] = {
      {"single scene", {{0, d}}, true},
      {"gap under 1e-6", {{0, 1}, {1.0000005, d}}, true},
      {"gap of 2e-6", {{0, 1}, {1.000002, d}}, false},
      {"empty", {}, false},
      {"starts late", {{0.00001, d}}, false},
      {"ends early", {{0, d - 0.001}}, false},
      {"ends late", {{0, d + 0.00001}}, false},
      {"zero length", {{0, 1}, {1, 1}, {1, d}}, false},
      {"not a number", {{0, std::nan("")}, {std::nan(""), d}}, false},
      {"negative start", {{-0.0000001, d}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_cached_scenes(c.scenes, d), c.valid) << c.name;

  // Checks the upper limit on the number of scenes: 100000 pass.
  std::vector<Scene> many;
  for (int i = 0; i < 100000; ++i) many.push_back({i * 0.001, (i + 1) * 0.001});
  // Sets the end to the exact duration, whatever rounding the multiplication above produced.
  many.back().end = 100.0;
  EXPECT_TRUE(validate_cached_scenes(many, 100.0));
  // Splits the last scene at 99.9995. The list still runs without a gap from 0 to 100, so the one
  // extra scene, 100001 in all, is the reason for the refusal.
  many.back().end = 100.0 - 0.0005;
  many.push_back({100.0 - 0.0005, 100.0});
  EXPECT_FALSE(validate_cached_scenes(many, 100.0));
}

TEST(SceneRecords, CutsMustOpenTheScenesAfterTheFirst) {
  const std::vector<Scene> scenes = {{0, 1}, {1, 5}};
  // With two scenes there must be exactly one cut, placed at the start of the second scene. Its
  // score must be finite and not below zero; -0.0 compares equal to zero and is accepted.
  const struct {
    const char* name;
    std::vector<SceneCut> cuts;
    bool match;
  } cases[] = {
      {"one cut", {{1.0, 0.4}}, true},
      {"negative zero score", {{1.0, -0.0}}, true},
      {"negative score", {{1.0, -0.1}}, false},
      {"second cut", {{1.0, 0.4}, {3.0, 0.5}}, false},
      {"no cut", {}, false},
      {"elsewhere", {{1.1, 0.4}}, false},
      {"infinite score", {{1.0, INFINITY}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(cuts_match_scenes(c.cuts, scenes), c.match) << c.name;
}

// ---- Analysis -------------------------------------------------------------------

TEST(SceneAnalysis, CommandLineSelectsAboveTheThreshold) {
  // The path with a space has to stay a single argument, as no shell splits or quotes the list.
  // Both whitelists come before "-i" because ffmpeg applies input options to the input that
  // follows them.
  EXPECT_THAT(scene_analysis_args("/media/a b.mp4", 0.32),
              ElementsAre("-hide_banner", "-nostdin", "-v", "error", "-protocol_whitelist",
                          "file,pipe", "-format_whitelist", std::string(kMediaDemuxers), "-i",
                          "/media/a b.mp4", "-an", "-sn", "-vf",
                          "select='gt(scene,0.32)',metadata=print:file=-", "-f", "null", "-"));
  // Index 13 is the filter, the element after "-vf". The threshold is printed with all the digits
  // needed to identify it, so ffmpeg compares against the same value that the cache identity
  // stores.
  EXPECT_EQ(scene_analysis_args("/a", 0.1 + 0.2)[13],
            "select='gt(scene,0.30000000000000004)',metadata=print:file=-");
  EXPECT_EQ(scene_analysis_args("/a", 0.01)[13], "select='gt(scene,0.01)',metadata=print:file=-");
}

TEST(SceneAnalysis, OutputLinesPairATimeWithTheNextScore) {
  // The parser carries one pending time from line to line. A readable time replaces it, an
  // unreadable one such as N/A clears it, and a score uses it up whether or not the score can be
  // read. In "second score", 0.5 takes time 1 and 0.6 finds no time left, so it is dropped. A last
  // line without a line break still counts.
  const struct {
    const char* name;
    std::string output;
    std::vector<SceneCandidate> expected;
  } cases[] = {
      {"pair",
       "frame:3    pts:3003    pts_time:0.1001\nlavfi.scene_score=0.456789\n",
       {{0.1001, 0.456789}}},
      {"crlf and spaces",
       "frame:1 pts:1 pts_time:  2.5  x\r\nlavfi.scene_score= 0.5 \r\n",
       {{2.5, 0.5}}},
      {"score without time", "lavfi.scene_score=0.5\n", {}},
      {"second score", "pts_time:1\nlavfi.scene_score=0.5\nlavfi.scene_score=0.6\n", {{1, 0.5}}},
      {"time N/A clears", "pts_time:1\npts_time:N/A\nlavfi.scene_score=0.5\n", {}},
      {"later time wins", "pts_time:1\nother\npts_time:2\nlavfi.scene_score=0.5", {{2, 0.5}}},
      {"unreadable score clears", "pts_time:1\nlavfi.scene_score=abc\nlavfi.scene_score=0.5\n", {}},
      {"both on one line", "pts_time:3 lavfi.scene_score=0.7\n", {{3, 0.7}}},
      {"exponent", "pts_time:1e1\nlavfi.scene_score=5e-1\n", {{10, 0.5}}},
      {"invalid bytes", "pts_time:4\xff\nlavfi.scene_score=0.5\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_scene_scores(c.output), c.expected) << c.name;
}

TEST(SceneAnalysis, MinimumLengthWalkKeepsTheStrongestCutOfARun) {
  struct Case {
    const char* name;
    std::vector<SceneCandidate> candidates;
    double duration;
    double minimum;
    std::vector<SceneCut> cuts;
  };
  // Candidates are taken in time order. One closer than the minimum to the last kept cut replaces
  // it only with a higher score. In "run reduced to its best", 3.5 replaces 3.0, 4.0 is weaker and
  // dropped, and 4.4 is 0.9 after 3.5 and stronger, so it alone remains. A replacement must also
  // leave the minimum before the end: 8.5 would leave 1.5 of the required 2, so 7.5 stays. Times
  // at 0 or at the duration are dropped even with a minimum of 0, since they would open an empty
  // scene.
  const Case cases[] = {
      {"none", {}, 10, 1, {}},
      {"too near the start", {{1.5, 0.5}}, 10, 2, {}},
      {"too near the end", {{8.5, 0.5}}, 10, 2, {}},
      {"at the start limit", {{2.0, 0.5}}, 10, 2, {{2.0, 0.5}}},
      {"at the end limit", {{8.0, 0.5}}, 10, 2, {{8.0, 0.5}}},
      {"stronger later replaces", {{3.0, 0.4}, {3.5, 0.6}}, 10, 1, {{3.5, 0.6}}},
      {"equal scores keep the earlier", {{3.0, 0.6}, {3.5, 0.6}}, 10, 1, {{3.0, 0.6}}},
      {"run reduced to its best",
       {{3.0, 0.4}, {3.5, 0.5}, {4.0, 0.45}, {4.4, 0.9}},
       10,
       1,
       {{4.4, 0.9}}},
      {"replacement must leave the end its minimum", {{7.5, 0.4}, {8.5, 0.6}}, 10, 2, {{7.5, 0.4}}},
      {"unsorted input", {{6.0, 0.5}, {2.0, 0.5}}, 10, 1, {{2.0, 0.5}, {6.0, 0.5}}},
      {"equal times, higher score first", {{4.0, 0.3}, {4.0, 0.8}}, 10, 0, {{4.0, 0.8}}},
      {"zero and duration dropped", {{0.0, 0.9}, {10.0, 0.9}, {5.0, 0.2}}, 10, 0, {{5.0, 0.2}}},
      {"not finite dropped", {{NAN, 0.9}, {3.0, NAN}, {4.0, INFINITY}}, 10, 0, {}},
      {"rounded to six decimals",
       {{4.0000004, 0.1234565}, {6.5, 0.12345678}},
       10,
       0,
       {{4.0, 0.123457}, {6.5, 0.123457}}},
      {"negative score becomes 0", {{5.0, -0.2}}, 10, 0, {{5.0, 0.0}}},
  };
  for (const Case& c : cases) {
    SceneAnalysis result = select_scene_cuts(c.candidates, c.duration, c.minimum);
    EXPECT_EQ(result.cuts, c.cuts) << c.name;
    // Every cut splits one scene in two, so n cuts give n + 1 scenes. This has to be an ASSERT:
    // the loop below indexes scenes[i + 1] and would run past the end if the sizes disagreed.
    ASSERT_EQ(result.scenes.size(), result.cuts.size() + 1) << c.name;
    EXPECT_EQ(result.scenes.front().start, 0.0) << c.name;
    EXPECT_EQ(result.scenes.back().end, c.duration) << c.name;
    for (std::size_t i = 0; i < result.cuts.size(); ++i) {
      // Exact equality on purpose: both neighbours use the rounded time of the cut, which leaves
      // no gap between them.
      EXPECT_EQ(result.scenes[i].end, result.cuts[i].time) << c.name;
      EXPECT_EQ(result.scenes[i + 1].start, result.cuts[i].time) << c.name;
    }
  }
}

TEST(SceneAnalysis, SettingsOutOfRangeAreRefusedBeforeFfmpegStarts) {
  // Neither tool exists, so the settings message can only come from a check made before a process
  // is started.
  const MediaTools missing{"/nonexistent/ffmpeg", "/nonexistent/ffprobe"};
  MediaProbe probe;
  probe.path = "/nonexistent/clip.mp4";
  probe.duration = 10;
  // The threshold must lie within 0.01 to 0.99 and the minimum must be finite and not negative.
  // NaN needs its own case because every ordered comparison with it is false, so a check written
  // as "too low or too high" would let it through.
  const struct {
    double threshold, minimum;
  } refused[] = {{0.005, 0.5}, {1.0, 0.5}, {0.32, -0.5}, {NAN, 0.5}, {0.32, INFINITY}};
  for (const auto& c : refused) {
    auto result = run_scene_analysis(missing, probe, CancelFlag{}, {}, c.threshold, c.minimum);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "씬 분석 설정이 올바르지 않습니다.")
        << c.threshold << " " << c.minimum;
  }
  // Accepted settings reach the tool, which is missing here.
  for (const auto& c : {std::pair{0.01, 0.0}, {0.99, -0.0}}) {
    auto result = run_scene_analysis(missing, probe, CancelFlag{}, {}, c.first, c.second);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error(), "씬 분석 설정이 올바르지 않습니다.");
  }
}

TEST(SceneAnalysis, FindsTheHardCutsOfAGeneratedClip) {
  TempDir dir;
  const MediaProbe probe = testing::probe_of(testing::make_cut_clip(dir / "cuts.mp4"));
  auto [tx, rx] = progress_channel();
  auto result = run_scene_analysis(kRealTools, probe, CancelFlag{}, tx, 0.32, 0.5);
  // Gives up the sender held by the test before the channel is drained further down.
  tx = ProgressSender{};
  ASSERT_TRUE(result.ok()) << result.error();
  // The clip is checked at 25 frames per second, so a cut may lie up to 0.04 s from its nominal
  // time.
  const double frame = 1.0 / 25;
  ASSERT_EQ(result->cuts.size(), 2u);
  EXPECT_NEAR(result->cuts[0].time, 2.0, frame);
  EXPECT_NEAR(result->cuts[1].time, 4.0, frame);
  EXPECT_TRUE(cuts_match_scenes(result->cuts, result->scenes));
  EXPECT_TRUE(validate_cached_scenes(result->scenes, probe.duration));
  // The last scene takes the probed duration unchanged, not the time of the last frame, so the two
  // must be identical.
  EXPECT_EQ(result->scenes.back().end, probe.duration);
  // One log line and nothing else while ffmpeg runs.
  EXPECT_THAT(testing::drain(rx), ElementsAre(ProgressEvent(event::Log{"FFmpeg 씬 경계 분석"})));

  // A minimum longer than the first and last scenes leaves the whole clip.
  auto whole = run_scene_analysis(kRealTools, probe, CancelFlag{}, {}, 0.32, 2.5);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_TRUE(whole->cuts.empty());
  EXPECT_EQ(whole->scenes, (std::vector<Scene>{{0.0, probe.duration}}));
}

TEST(SceneAnalysis, RunnerFailuresPassThroughUnchanged) {
  TempDir dir;
  MediaProbe probe;
  probe.path = "/media/clip.mp4";
  probe.duration = 10;
  // Only ffmpeg is replaced; VLMR_FAKE_MODE selects how the replacement misbehaves. Each block
  // scopes its setting so that the next one starts without it.
  const MediaTools fake{kMisbehave, kRealTools.ffprobe};
  {
    ScopedEnv mode("VLMR_FAKE_MODE", "sleep");
    ScopedEnv pid("VLMR_FAKE_PID_FILE", (dir / "pid").string());
    // The last argument holds the time limit and the output limit in bytes. 200 ms appears in the
    // message as 0.2 seconds.
    auto result = run_scene_analysis(fake, probe, CancelFlag{}, {}, 0.32, 0.5, {200ms, 8388608});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(),
              "도구 응답 시간 제한 초과 (0.2초): misbehave · 씬 경계 분석 · /media/clip.mp4");
  }
  {
    ScopedEnv mode("VLMR_FAKE_MODE", "flood");
    // Here the time limit is generous and the output limit small, so that the size is what ends
    // the run.
    auto result = run_scene_analysis(fake, probe, CancelFlag{}, {}, 0.32, 0.5, {10s, 65536});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(),
              "도구 출력 크기 제한 초과: misbehave · 씬 경계 분석 · /media/clip.mp4");
  }
  {
    ScopedEnv mode("VLMR_FAKE_MODE", "boom");
    auto result = run_scene_analysis(fake, probe, CancelFlag{}, {}, 0.32, 0.5);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "도구 실행 실패 (exit status: 3): boom\n");
  }
  CancelFlag cancel;
  // Set before the call, so the answer must be the cancel text and not a tool error about the
  // path.
  cancel.set();
  auto result = run_scene_analysis(kRealTools, probe, cancel, {}, 0.32, 0.5);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "취소됨");
}

TEST(SceneAnalysis, ProbeBesideThePassGivesTheSameResultAndItsFailureStopsThePass) {
  TempDir dir;
  const fs::path clip = testing::make_cut_clip(dir / "cuts.mp4");
  // Probes the clip and analyses it in one call. The result must equal the two separate steps
  // below, where the duration is known before the pass begins.
  auto together = probe_and_run_scene_analysis(kRealTools, clip, CancelFlag{}, {}, 0.32, 0.5);
  ASSERT_TRUE(together.ok()) << together.error();
  const MediaProbe probe = testing::probe_of(clip);
  EXPECT_EQ(together->probe.duration, probe.duration);
  auto alone = run_scene_analysis(kRealTools, probe, CancelFlag{}, {}, 0.32, 0.5);
  ASSERT_TRUE(alone.ok()) << alone.error();
  EXPECT_EQ(together->analysis.cuts, alone->cuts);
  EXPECT_EQ(together->analysis.scenes, alone->scenes);

  // A probe that fails ends a pass that would otherwise run for 30 s.
  const fs::path broken_probe = testing::write_script(dir / "ffprobe", "echo no >&2; exit 1");
  ScopedEnv mode("VLMR_FAKE_MODE", "sleep");
  ScopedEnv pid("VLMR_FAKE_PID_FILE", (dir / "pid").string());
  const auto start = std::chrono::steady_clock::now();
  auto failed =
      probe_and_run_scene_analysis({kMisbehave, broken_probe}, clip, CancelFlag{}, {}, 0.32, 0.5);
  // The limit lies between an immediate stop and the 30 s the pass would take, with room for a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_FALSE(failed.ok());
  // The caller sees the error of the probe itself, not one caused by stopping the pass.
  EXPECT_EQ(failed.error(), probe_media({kMisbehave, broken_probe}, clip, CancelFlag{}).error());
}

// ---- Cached detection -------------------------------------------------------------

// A real ffmpeg behind a script that notes every run in `log`.
fs::path counting_ffmpeg(const fs::path& script, const fs::path& log,
                         const std::string& before = "") {
  // `before` runs first, so a test can act on the files before the analysis begins. exec then
  // replaces the shell, which makes ffmpeg's exit status and any signal sent to the process its
  // own, and the quoted "$@" keeps arguments with spaces whole.
  return testing::write_script(
      script, before + "echo run >> '" + log.string() + "'\nexec /usr/bin/ffmpeg \"$@\"");
}

// The script appends one line per run, so the number of line breaks is the number of times ffmpeg
// was started.
std::size_t runs(const fs::path& log) {
  const std::string text = testing::read_file(log);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Members are initialised in the order they are declared, and later ones use earlier ones: `dir`
// has to come before `clip`, `clip` before `probe`, and `log` before `tools`. Moving one up would
// read a member that is not yet constructed.
struct CacheFixture {
  TempDir dir;
  fs::path clip = testing::make_cut_clip(dir / "cuts.mp4");
  MediaProbe probe = testing::probe_of(clip);
  fs::path log = dir / "runs.log";
  MediaTools tools{counting_ffmpeg(dir / "ffmpeg", log), kRealTools.ffprobe};
  // Only named here, not created. Tests rely on that to show that a refused request leaves no
  // folder behind.
  fs::path cache = dir / "state" / "scene-cut-cache";

  Result<SceneDetection> detect(double threshold = 0.32, double minimum = 0.5,
                                const CancelFlag& cancel = {}) {
    return detect_scene_cuts_cached(tools, probe, cache, cancel, threshold, minimum, {});
  }
  // Builds the identity from the source and tool as they are now, so the answer changes once
  // either file is touched. A test that needs the earlier name must fetch it before making the
  // change.
  fs::path entry(double threshold = 0.32, double minimum = 0.5) {
    auto id = build_scene_cut_identity(tools.ffmpeg, probe, threshold, minimum);
    EXPECT_TRUE(id.ok()) << id.error();
    return cache / *scene_cut_cache_file_name(*id);
  }
};

TEST(SceneCutCache, SecondAnalysisOfAnUnchangedSourceReusesTheStoredFile) {
  CacheFixture f;
  auto first = f.detect();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_FALSE(first->cached);
  EXPECT_EQ(runs(f.log), 1u);
  EXPECT_EQ(first->cuts.size(), 2u);
  ASSERT_TRUE(fs::is_regular_file(f.entry()));
  EXPECT_THAT(testing::entries(f.cache),
              ElementsAre(f.entry().filename().string()));  // no temporary file left

  auto second = f.detect();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(second->cached);
  // The count stays at 1, which proves that ffmpeg was not started, independently of the `cached`
  // flag.
  EXPECT_EQ(runs(f.log), 1u);
  EXPECT_EQ(second->scenes, first->scenes);
  EXPECT_EQ(second->cuts, first->cuts);

  // Another threshold is another entry; both stay.
  auto other = f.detect(0.33);
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_FALSE(other->cached);
  EXPECT_EQ(runs(f.log), 2u);
  EXPECT_NE(f.entry(0.33), f.entry(0.32));
  EXPECT_EQ(testing::entries(f.cache).size(), 2u);
}

TEST(SceneCutCache, RewrittenSourceOrOtherFfmpegIsAnalysedAgain) {
  CacheFixture f;
  ASSERT_TRUE(f.detect().ok());
  // Taken before the time stamp changes, because entry() would give the new name afterwards.
  const fs::path old_entry = f.entry();

  // A new modification time of the source: new identity, new file.
  const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  // UTIME_OMIT leaves the access time alone; only the modification time is set.
  ASSERT_EQ(::utimensat(AT_FDCWD, f.clip.c_str(), times, 0), 0);
  auto after_touch = f.detect();
  ASSERT_TRUE(after_touch.ok()) << after_touch.error();
  EXPECT_FALSE(after_touch->cached);
  EXPECT_EQ(runs(f.log), 2u);
  EXPECT_NE(f.entry(), old_entry);
  EXPECT_TRUE(fs::exists(old_entry));

  // A different ffmpeg (the same path rewritten) is another detector.
  counting_ffmpeg(f.dir / "ffmpeg", f.log, "# another build\n");
  // The added shell comment makes the script longer without changing what it does, so the
  // detector's recorded size differs while the analysis result would not.
  auto after_tool = f.detect();
  ASSERT_TRUE(after_tool.ok()) << after_tool.error();
  EXPECT_FALSE(after_tool->cached);
  EXPECT_EQ(runs(f.log), 3u);
  // One entry each for the original, the touched source and the rewritten tool; older entries are
  // not removed.
  EXPECT_EQ(testing::entries(f.cache).size(), 3u);
}

TEST(SceneCutCache, UnusableEntriesOnlyCauseANewAnalysis) {
  CacheFixture f;
  ASSERT_TRUE(f.detect().ok());
  const fs::path entry = f.entry();
  const std::string good = testing::read_file(entry);
  auto stored = read_scene_cut_cache(good);
  ASSERT_TRUE(stored.ok()) << stored.error();
  // Produces well-formed JSON with one wrong value, so that a refusal comes from the checks after
  // parsing and not from the reader.
  auto variant = [&](std::function<void(SceneCutCache&)> change) {
    SceneCutCache c = *stored;
    change(c);
    return *serialize_scene_cut_cache(c);
  };
  // The reader allows trailing white space, so padding brings the file to exactly
  // kSceneCutCacheLimit bytes and keeps it readable. One more space then makes size the only
  // reason to refuse it.
  const std::string padded_to_limit = good + std::string(kSceneCutCacheLimit - good.size(), ' ');

  // `plant` puts the entry into the state under test, and `reused` tells whether detection may
  // then serve it without running ffmpeg.
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool reused;
  };
  const Case cases[] = {
      {"intact", [&] { testing::write_file(entry, good); }, true},
      {"exactly at the size limit", [&] { testing::write_file(entry, padded_to_limit); }, true},
      {"one byte over the limit", [&] { testing::write_file(entry, padded_to_limit + " "); },
       false},
      {"corrupt", [&] { testing::write_file(entry, good.substr(0, good.size() / 2)); }, false},
      {"empty", [&] { testing::write_file(entry, ""); }, false},
      {"version 2",
       [&] { testing::write_file(entry, variant([](auto& c) { c.identity.version = 2; })); },
       false},
      {"last scene ends early",
       [&] { testing::write_file(entry, variant([](auto& c) { c.scenes.back().end -= 0.001; })); },
       false},
      {"as many cuts as scenes",
       [&] { testing::write_file(entry, variant([](auto& c) {
                                   // The clip gives three scenes and two cuts, so a third cut
                                   // breaks the rule that there is one fewer cut than scenes.
                                   c.cuts.push_back({5.0, 0.5});
                                 })); },
       false},
      {"symbolic link to an intact copy",
       [&] {
         // The target holds the intact text, which leaves the link itself as the only reason not
         // to use the entry.
         testing::write_file(f.dir / "copy.json", good);
         fs::remove(entry);
         fs::create_symlink(f.dir / "copy.json", entry);
       },
       false},
      {"named pipe",
       [&] {
         // Opening a pipe for reading normally waits for a writer, and there is none here.
         // Detection has to turn it down without hanging and then put a regular file in its place.
         fs::remove(entry);
         ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    c.plant();
    // The cases share one log, so each compares with the count just before its own run.
    const std::size_t before = runs(f.log);
    auto result = f.detect();
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
    EXPECT_EQ(result->cached, c.reused) << c.name;
    EXPECT_EQ(runs(f.log), before + (c.reused ? 0 : 1)) << c.name;
    // A fresh analysis leaves a sound regular entry behind.
    EXPECT_FALSE(fs::is_symlink(entry)) << c.name;
    // A reused entry is not rewritten, so the padded one keeps its extra spaces and would not
    // equal `good`. After a new analysis the bytes must be the same as those first stored.
    if (!c.reused) {
      EXPECT_EQ(testing::read_file(entry), good) << c.name;
    }
  }
  EXPECT_EQ(testing::read_file(f.dir / "copy.json"), good);  // the link target is untouched
}

TEST(SceneCutCache, ACancelAfterTheTemporaryWriteLeavesNoFile) {
  CacheFixture f;
  CancelFlag cancel;
  bool temporary_seen = false;
  // This hook runs between writing the temporary file and renaming it, the last moment at which a
  // cancel can still keep the entry from appearing.
  scene_cut_cache_testing::before_rename = [&] {
    // The temporary copy is complete when the last check runs.
    for (const auto& name : testing::entries(f.cache)) temporary_seen |= name.starts_with(".tmp");
    cancel.set();
  };
  auto result = f.detect(0.32, 0.5, cancel);
  // The hook is global and captures locals by reference. Left in place, it would be called by a
  // later test after those locals are gone.
  scene_cut_cache_testing::before_rename = nullptr;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "취소됨");
  EXPECT_TRUE(temporary_seen);
  EXPECT_EQ(runs(f.log), 1u);
  // The analysis itself had finished, yet neither the entry nor the temporary file may remain.
  EXPECT_THAT(testing::entries(f.cache), ::testing::IsEmpty());
}

TEST(SceneCutCache, RefusalsComeBeforeAnyFileIsTouched) {
  CacheFixture f;
  CancelFlag cancel;
  cancel.set();
  auto cancelled = f.detect(0.32, 0.5, cancel);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "취소됨");

  // The thresholds lie just outside the accepted 0.01 to 0.99. The message differs from the one
  // run_scene_analysis gives for the same settings, because the cached call also covers the media
  // information.
  for (const auto& [threshold, minimum] : {std::pair{0.995, 0.5}, {0.005, 0.5}, {0.32, -1.0}}) {
    auto bad = f.detect(threshold, minimum);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "씬 분석 설정 또는 미디어 정보 오류");
  }
  // The frame rate is part of the identity, so zero or NaN is refused even though threshold and
  // minimum are in order.
  for (double fps : {0.0, std::numeric_limits<double>::quiet_NaN()}) {
    MediaProbe probe = f.probe;
    probe.fps = fps;
    auto bad = detect_scene_cuts_cached(f.tools, probe, f.cache, {}, 0.32, 0.5, {});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "씬 분석 설정 또는 미디어 정보 오류");
  }
  // Holds for all refusals above together: no folder was created and ffmpeg was not started.
  EXPECT_FALSE(fs::exists(f.cache));
  EXPECT_EQ(runs(f.log), 0u);
}

TEST(SceneCutCache, SourceAndToolMustBeRegularFiles) {
  CacheFixture f;
  ASSERT_EQ(::mkfifo((f.dir / "pipe.mp4").c_str(), 0600), 0);
  const std::string not_file = "씬 분석 입력 또는 도구가 파일이 아닙니다.";
  // A missing source reports the system's own error, while a path that exists but is a folder or a
  // pipe gets the "not a file" message.
  const struct {
    const char* name;
    fs::path source;
    fs::path tool;
    std::string error;
  } cases[] = {
      {"folder as source", f.dir.path(), f.tools.ffmpeg, not_file},
      {"pipe as source", f.dir / "pipe.mp4", f.tools.ffmpeg, not_file},
      {"folder as ffmpeg", f.clip, f.dir.path(), not_file},
      {"missing source", f.dir / "gone.mp4", f.tools.ffmpeg,
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    MediaProbe probe = f.probe;
    // Duration and frame rate stay valid, so the request passes the settings check and the file
    // check is what refuses it.
    probe.path = c.source;
    auto result =
        detect_scene_cuts_cached({c.tool, kRealTools.ffprobe}, probe, f.cache, {}, 0.32, 0.5, {});
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
  EXPECT_EQ(runs(f.log), 0u);
}

TEST(SceneCutCache, SourceChangedDuringTheAnalysisIsNotStored) {
  CacheFixture f;
  // This ffmpeg rewrites the source's time stamp before it analyses.
  f.tools.ffmpeg = counting_ffmpeg(f.dir / "touching-ffmpeg", f.log,
                                   "touch -d @1000000000 '" + f.clip.string() + "'\n");
  // The identity is taken with the clip's original time stamp. The script then sets it to
  // 1000000000 s, so the stamps no longer match after the pass and the finished result is
  // rejected; stored, it would describe a file state that has since changed.
  auto result = f.detect();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "분석 중 입력 파일 또는 도구가 변경되었습니다. 다시 분석해주세요.");
  EXPECT_TRUE(testing::entries(f.cache).empty());
}

TEST(SceneCutCache, TimesBeforeTheEpochCountAsZero) {
  TempDir dir;
  testing::write_file(dir / "old", "12345");
  // 1000 seconds before 1970. The stored time is unsigned, so such a value is clamped to 0 instead
  // of wrapping to a huge number.
  const timespec times[2] = {{0, UTIME_OMIT}, {-1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "old").c_str(), times, 0), 0);
  auto stamp = file_size_and_mtime(dir / "old");
  ASSERT_TRUE(stamp.ok()) << stamp.error();
  EXPECT_EQ(stamp->size, 5u);
  EXPECT_TRUE(stamp->modified == 0);

  const timespec later[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "old").c_str(), later, 0), 0);
  stamp = file_size_and_mtime(dir / "old");
  ASSERT_TRUE(stamp.ok());
  // Seconds and nanoseconds are joined into one count: 1700000000 × 1000000000 + 123456789.
  EXPECT_TRUE(stamp->modified == static_cast<uint128>(1700000000123456789u));
}

}  // namespace
}  // namespace vlmr
