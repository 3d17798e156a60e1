/*
 * Exercises the preset options record from end to end: writing it as JSON, reading it back,
 * validating it, applying a built-in preset and merging a saved one. Most tests walk a table in
 * which a row gives an input and either a change to make on a base record or the exact error text
 * expected. Error texts are compared in full, so rewording a message, reordering the keys or
 * renaming an enumeration value breaks rows here. The default record takes its config path from
 * VLMR_OCIO_CONFIG, so tests that depend on that path pin the variable first. Two base records
 * carry the suite: the defaults, and a fully changed one that shows which fields an operation
 * leaves alone.
 */
#include "convert/preset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/json_io.h"
#include "test_support.h"

namespace vlmr {
namespace {

using Json = nlohmann::json;
using testing::ScopedEnv;

// Pinned through the environment so that the default record has a known path. The expected JSON of
// the default record spells the same path out, so the two must change together.
constexpr const char* kConfig = "/opt/colour/config.ocio";

// The list every unknown-key error ends with: all keys in declaration order.
constexpr const char* kKeyList =
    "one of `version`, `tool`, `operation`, `codec`, `crf`, `width`, `height`, `fps`, `first`, "
    "`timecode`, `frame_number`, `gif_fps`, `gif_loop`, `gif_quality`, `prores_profile`, "
    "`image_format`, `jpeg_quality`, `columns`, `rows`, `cell_width`, `cell_height`, "
    "`grid_sizing`, `grid_background`, `grid_filename`, `color_purpose`, `config`, "
    "`input_space`, `output_space`, `plane`, `all_planes`, `threshold`, `minimum`, `workers`, "
    "`retries`, `quality`";

// Uses EXPECT because the gtest ASSERT macros can't be used in a function that returns a value.
// Text that fails to parse is recorded as a failure and the caller goes on with a null Json.
Json parse(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : Json();
}

// Every field away from its default, the enumerations included.
Options changed_record() {
  // A new field needs a value here that differs from its default and still passes validation. If
  // it equals the default, a writer or reader that drops the field goes unnoticed; if it is
  // invalid, the tests that apply or merge presets onto this record fail for the wrong reason.
  Options o;
  o.version = 1;
  o.tool = "Grid";
  o.operation = "ExrExtract";
  o.codec = Codec::ProResAlpha;
  o.crf = 23;
  o.width = "1280";
  o.height = "720";
  o.fps = "23.976";
  o.first = "1";
  o.timecode = true;
  o.frame_number = true;
  o.gif_fps = "12";
  o.gif_loop = false;
  o.gif_quality = GifQuality::Small;
  o.prores_profile = 4;
  o.image_format = ImageFormat::Exr;
  o.jpeg_quality = "75";
  o.columns = "3";
  o.rows = "2";
  o.cell_width = "320";
  o.cell_height = "180";
  // The sizing choice is stored as its display text, not as an enumeration, so it has to match an
  // accepted text exactly. Together with the Korean folder in config it also takes multi-byte text
  // through the round trip.
  o.grid_sizing = "셀 크기 지정";
  o.grid_background = "#102030";
  o.grid_filename = true;
  o.color_purpose = Purpose::Vfx;
  o.config = "/shows/한글/config.ocio";
  o.input_space = "Input - ARRI";
  o.output_space = "Utility - sRGB";
  o.plane = "diffuse";
  o.all_planes = true;
  o.threshold = "0.5";
  o.minimum = "1.25";
  o.workers = "4";
  o.retries = "0";
  o.quality = "720";
  return o;
}

// ---- Options record and its JSON form ---------------------------------------

TEST(OptionsRecord, DefaultResolvesTheConfigurationOnEveryCall) {
  {
    // The inner block ends the first setting before the second begins. A path cached by the first
    // call would still be "/first/config.ocio" at the last check and fail it.
    ScopedEnv env("VLMR_OCIO_CONFIG", "/first/config.ocio");
    EXPECT_EQ(default_preset_options().config, std::filesystem::path("/first/config.ocio"));
  }
  ScopedEnv env("VLMR_OCIO_CONFIG", "/second/config.ocio");
  EXPECT_EQ(default_preset_options().config, std::filesystem::path("/second/config.ocio"));
}

// By default nlohmann::json keeps object keys in a sorted map, which makes the dump stable enough
// to compare as one string. Of the numeric settings, version, crf and prores_profile are JSON
// numbers, while fields the user types stay text, such as "fps":"24". That is why a half-typed
// "24fps" can be stored and read, and is refused by validation instead.
TEST(OptionsJson, DefaultRecordWritesEveryKeyInByteOrderWithTypedNumbersAsText) {
  ScopedEnv env("VLMR_OCIO_CONFIG", kConfig);
  auto written = serialize_preset_options(default_preset_options());
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(dump_json(*written),
            R"({"all_planes":false,"cell_height":"360","cell_width":"640","codec":"H264",)"
            R"("color_purpose":"custom","columns":"4","config":"/opt/colour/config.ocio",)"
            R"("crf":18,"first":"1001","fps":"24","frame_number":false,"gif_fps":"15",)"
            R"("gif_loop":true,"gif_quality":"Balanced","grid_background":"black",)"
            R"("grid_filename":false,"grid_sizing":"원본 기준","height":"","image_format":"Png",)"
            R"("input_space":"ACES - ACEScg","jpeg_quality":"90","minimum":"0.5",)"
            R"("operation":"Video","output_space":"Output - Rec.709","plane":"beauty",)"
            R"("prores_profile":2,"quality":"best","retries":"1","rows":"5",)"
            R"("threshold":"0.32","timecode":false,"tool":"Convert","version":1,"width":"",)"
            R"("workers":"2"})");
}

TEST(OptionsJson, WrittenRecordReadsBackUnchanged) {
  // config is the one optional field, so the round trip runs once with a path and once without.
  Options without_config = changed_record();
  without_config.config.reset();
  for (const Options& record : {changed_record(), without_config}) {
    auto written = serialize_preset_options(record);
    ASSERT_TRUE(written.ok()) << written.error();
    // 35 is the number of keys in kKeyList. The count holds for the record without a config too,
    // so an absent path still gets its key. If the key were left out, the reader would fill in the
    // default path and the record would not come back unchanged.
    EXPECT_EQ(written->size(), 35u);
    // Through text too, as a saved preset travels.
    auto read = read_preset_options(parse(dump_json(*written, 2)));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, record);

    // The two writers must agree on the same JSON, because the merge test further down saves its
    // preset through this one.
    auto owned = serialize_preset_options_owned(record);
    ASSERT_TRUE(owned.ok()) << owned.error();
    EXPECT_EQ(*owned, *written);
  }
}

TEST(OptionsJson, ConfigPathThatIsNotUtf8CannotBeWritten) {
  Options record = changed_record();
  // The bytes FF and FE cannot occur in UTF-8. On POSIX systems a filesystem path holds raw bytes,
  // so building it succeeds and the fault shows up at the point of writing.
  record.config = std::filesystem::path("/shows/\xff\xfe/config.ocio");
  auto written = serialize_preset_options(record);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "path contains invalid UTF-8 characters");
  auto owned = serialize_preset_options_owned(record);
  ASSERT_FALSE(owned.ok());
  EXPECT_EQ(owned.error(), "path contains invalid UTF-8 characters");
}

TEST(OptionsJson, ReadsEachAcceptedFormAndFillsTheRestFromDefaults) {
  // Keys missing from the JSON are filled from the defaults, config among them. Pinning the
  // variable gives the record that is read and the expected one the same path.
  ScopedEnv env("VLMR_OCIO_CONFIG", kConfig);
  // The change turns a default record into the expected one, so an empty lambda means the JSON
  // leaves the defaults as they were. {"color_purpose": "custom"} is such a row because custom is
  // already the default. An enumeration may be written as a bare name or as an object with that
  // name as its single key and null as its value.
  const struct {
    const char* json;
    std::function<void(Options&)> change;
  } cases[] = {
      {"{}", [](Options&) {}},
      {R"({"codec": "Hevc"})", [](Options& o) { o.codec = Codec::Hevc; }},
      {R"({"codec": {"Hevc": null}})", [](Options& o) { o.codec = Codec::Hevc; }},
      {R"({"gif_quality": {"Smooth": null}, "image_format": "Jpeg"})",
       [](Options& o) {
         o.gif_quality = GifQuality::Smooth;
         o.image_format = ImageFormat::Jpeg;
       }},
      {R"({"color_purpose": "custom"})", [](Options&) {}},
      {R"({"color_purpose": "preserve"})", [](Options& o) { o.color_purpose = Purpose::Preserve; }},
      // Ranges beyond the integer type are the validation's business.
      {R"({"crf": 51, "prores_profile": 255})",
       [](Options& o) {
         // The reader checks the integer type and not the setting's meaning. 255 is the largest u8
         // and reads well, although validation already refuses a prores_profile of 6.
         o.crf = 51;
         o.prores_profile = 255;
       }},
      {R"({"version": 4294967295})", [](Options& o) { o.version = 4294967295u; }},
      {R"({"config": null})", [](Options& o) { o.config.reset(); }},
      {R"({"config": "/elsewhere/c.ocio"})", [](Options& o) { o.config = "/elsewhere/c.ocio"; }},
      {R"({"fps": "24fps", "width": "", "timecode": true})",
       [](Options& o) {
         // "24fps" reads without complaint and fails later in validation. The empty width in the
         // same row is the default, so it needs no line here.
         o.fps = "24fps";
         o.timecode = true;
       }},
  };
  for (const auto& c : cases) {
    Options expected = default_preset_options();
    c.change(expected);
    auto read = read_preset_options(parse(c.json));
    ASSERT_TRUE(read.ok()) << c.json << ": " << read.error();
    EXPECT_EQ(*read, expected) << c.json;
  }
}

TEST(OptionsJson, RefusesUnknownKeysAndWrongKindsWithReaderTexts) {
  // The texts separate a wrong kind from a wrong amount. 18.0 is a floating point number in JSON,
  // so it is an invalid type even though it is whole; 256 is an integer that does not fit u8, so
  // it is an invalid value. Enumeration names are matched by case: "h264" is unknown where "H264"
  // is accepted.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"fps": 24})", "invalid type: integer `24`, expected a string"},
      {R"({"plane": null})", "invalid type: null, expected a string"},
      {R"({"timecode": "true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"crf": 18.5})", "invalid type: floating point `18.5`, expected u8"},
      {R"({"crf": 18.0})", "invalid type: floating point `18.0`, expected u8"},
      {R"({"crf": -1})", "invalid value: integer `-1`, expected u8"},
      {R"({"crf": 256})", "invalid value: integer `256`, expected u8"},
      {R"({"prores_profile": "2"})", "invalid type: string \"2\", expected u8"},
      {R"({"version": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"codec": "h264"})",
       "unknown variant `h264`, expected one of `H264`, `Hevc`, `ProRes`, `ProResAlpha`, `Gif`"},
      {R"({"codec": {"Hevc": 1}})", "invalid type: integer `1`, expected unit variant"},
      {R"({"codec": {"Hevc": null, "Gif": null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"codec": 1})", "invalid type: integer `1`, expected string or map"},
      {R"({"color_purpose": "Custom"})",
       "unknown variant `Custom`, expected one of `auto`, `web`, `review`, `vfx`, `preserve`, "
       "`custom`"},
      {R"({"config": false})", "invalid type: boolean `false`, expected path string"},
      {R"({"inputSpace": "Output - Rec.709"})",
       std::string("unknown field `inputSpace`, expected ") + kKeyList},
      // Members are read in key order, so the fault whose key sorts first wins.
      {R"({"zzz": 1, "fps": 24})", "invalid type: integer `24`, expected a string"},
      {R"({"zzz": 1, "workers": "2"})", std::string("unknown field `zzz`, expected ") + kKeyList},
      {"[]", "invalid type: sequence, expected struct Options"},
  };
  // A failed ASSERT leaves the whole test function, so the rows after the first one that is
  // wrongly accepted do not run. The JSON streamed after it tells which row that was.
  for (const auto& [json, expected] : cases) {
    auto read = read_preset_options(parse(json));
    ASSERT_FALSE(read.ok()) << json;
    EXPECT_EQ(read.error(), expected) << json;
  }
}

// ---- Validation ---------------------------------------------------------------

TEST(ValidatePresetOptions, DefaultAndFullyChangedRecordsAreValid) {
  // Applying a built-in preset and merging a saved one both validate their result. The later tests
  // start from these two records, so both must pass as they stand.
  EXPECT_TRUE(validate_preset_options(default_preset_options()).ok());
  EXPECT_TRUE(validate_preset_options(changed_record()).ok());
}

// The number rows show which check speaks first. For gif_fps, "fast" is no number and gives the
// value error, "0.5" is a number below the range and gives the range error, and "15.0" lies in
// range but is not written as an integer, so it gets the integer error. "inf" and "NaN" do parse
// as numbers, which is why fps reports them as out of range and not as a bad value.
TEST(ValidatePresetOptions, TextFieldEdgeCases) {
  // Shared by the rows whose width parses as an unsigned integer but is not an even number from 2
  // to 16384: 1921 is odd, 0 too small and 16386 too large. Text that does not parse, such as "-2"
  // or " 1920", gets the shorter message.
  const std::string kWidthRange = "너비는 2–16384의 짝수여야 합니다.";
  // Surrounding white space is forgiven for grid_background, the ideographic space included, but
  // not for grid_sizing or the number fields. Hex digits may mix upper and lower case, while
  // colour names must be lower case: "Black" is refused. An empty size is valid; an empty fps,
  // first or workers is not.
  const struct {
    // A pointer to member lets a row name the field it sets, so one loop can serve all the text
    // fields.
    std::string Options::*field;
    const char* text;
    std::string expected;  // empty: valid
  } cases[] = {
      {&Options::width, "", ""},
      {&Options::width, "1920", ""},
      {&Options::width, "+1920", ""},
      {&Options::width, "16384", ""},
      {&Options::width, "2", ""},
      {&Options::width, " 1920", "너비 오류"},
      {&Options::width, "-2", "너비 오류"},
      {&Options::width, "+", "너비 오류"},
      {&Options::width, "1921", kWidthRange},
      {&Options::width, "0", kWidthRange},
      {&Options::width, "16386", kWidthRange},
      {&Options::height, "720p", "높이 오류"},
      {&Options::height, "4294967296", "높이 오류"},
      {&Options::height, "1079", "높이는 2–16384의 짝수여야 합니다."},
      {&Options::fps, "23.976", ""},
      {&Options::fps, "1e2", ""},
      {&Options::fps, "240", ""},
      {&Options::fps, "0.001", ""},
      {&Options::fps, "30.", ""},
      {&Options::fps, "240.5", "FPS 범위 오류"},
      {&Options::fps, "0", "FPS 범위 오류"},
      {&Options::fps, "inf", "FPS 범위 오류"},
      {&Options::fps, "NaN", "FPS 범위 오류"},
      {&Options::fps, "24fps", "FPS 값 오류"},
      {&Options::fps, "", "FPS 값 오류"},
      {&Options::fps, ".", "FPS 값 오류"},
      {&Options::fps, " 24", "FPS 값 오류"},
      {&Options::gif_fps, "+15", ""},
      {&Options::gif_fps, "60", ""},
      {&Options::gif_fps, "15.5", "GIF FPS는 정수여야 합니다."},
      {&Options::gif_fps, "15.0", "GIF FPS는 정수여야 합니다."},
      {&Options::gif_fps, "0.5", "GIF FPS 범위 오류"},
      {&Options::gif_fps, "61", "GIF FPS 범위 오류"},
      {&Options::gif_fps, "fast", "GIF FPS 값 오류"},
      {&Options::first, "0", ""},
      {&Options::first, "4294967295", ""},
      {&Options::first, "", "시작 프레임 오류"},
      {&Options::first, "-1", "시작 프레임 오류"},
      {&Options::first, "4294967296", "시작 프레임 오류"},
      {&Options::jpeg_quality, "100", ""},
      {&Options::jpeg_quality, "0", "JPEG 품질 범위 오류"},
      {&Options::jpeg_quality, "9O", "JPEG 품질는 정수여야 합니다."},
      {&Options::columns, "10", ""},
      {&Options::columns, "11", "열 범위 오류"},
      {&Options::rows, "0", "행 범위 오류"},
      {&Options::rows, "2.5", "행는 정수여야 합니다."},
      {&Options::cell_width, "8192", ""},
      {&Options::cell_width, "1", "셀 너비 범위 오류"},
      {&Options::cell_height, "8193", "셀 높이 범위 오류"},
      {&Options::workers, "16", ""},
      {&Options::workers, "", "동시 작업는 정수여야 합니다."},
      {&Options::workers, "0", "동시 작업 범위 오류"},
      {&Options::workers, "17", "동시 작업 범위 오류"},
      {&Options::retries, "0", ""},
      {&Options::retries, "4", "재시도 범위 오류"},
      {&Options::threshold, "0.01", ""},
      {&Options::threshold, "0.99", ""},
      {&Options::threshold, "1", "컷 감도 범위 오류"},
      {&Options::threshold, "high", "컷 감도 값 오류"},
      {&Options::minimum, "0", ""},
      {&Options::minimum, "86400", ""},
      {&Options::minimum, "-0.5", "최소 씬 길이 범위 오류"},
      {&Options::grid_background, " #A0b1C2 ", ""},
      {&Options::grid_background, "\xE3\x80\x80white\t", ""},  // ideographic space
      {&Options::grid_background, "gray", ""},
      {&Options::grid_background, "#abc", "그리드 배경색 오류"},
      {&Options::grid_background, "#abcdeg", "그리드 배경색 오류"},
      {&Options::grid_background, "Black", "그리드 배경색 오류"},
      {&Options::grid_background, "grey", "그리드 배경색 오류"},
      {&Options::grid_background, "\xff", "그리드 배경색 오류"},
      {&Options::grid_sizing, "전체 해상도 지정", ""},
      {&Options::grid_sizing, " 원본 기준", "프리셋 변환 설정 오류"},
      {&Options::quality, "bestaudio", ""},
      {&Options::quality, "1440", "프리셋 변환 설정 오류"},
      {&Options::input_space, "   ", "프리셋 변환 설정 오류"},
      {&Options::output_space, "", "프리셋 변환 설정 오류"},
  };
  for (const auto& c : cases) {
    // Starting from fresh defaults for each row means the field under test is the one thing that
    // can fail, and nothing leaks from the row before.
    Options record = default_preset_options();
    record.*c.field = c.text;
    Status valid = validate_preset_options(record);
    if (c.expected.empty()) {
      EXPECT_TRUE(valid.ok()) << "'" << c.text << "': " << valid.error();
    } else {
      ASSERT_FALSE(valid.ok()) << "'" << c.text << "'";
      EXPECT_EQ(valid.error(), c.expected) << "'" << c.text << "'";
    }
  }
}

TEST(ValidatePresetOptions, VersionWorkspaceAndIntegerSettings) {
  const std::string kUnsupported = "지원하지 않는 프리셋 버전 또는 작업입니다.";
  // Workspace and operation names are matched exactly, so "grid" fails where "Grid" passes.
  // "video-to-mp4" is a conversionType value from the built-in presets and not an operation name.
  // For the integer settings the rows sit on both sides of the limit: 51 and 52 for crf, 5 and 6
  // for prores_profile.
  const struct {
    std::function<void(Options&)> change;
    std::string expected;
  } cases[] = {
      {[](Options& o) { o.version = 2; }, kUnsupported},
      {[](Options& o) { o.version = 0; }, kUnsupported},
      {[](Options& o) { o.tool = "grid"; }, kUnsupported},
      {[](Options& o) { o.operation = "video-to-mp4"; }, kUnsupported},
      // Every operation name passes with either workspace.
      {[](Options& o) {
         o.tool = "Grid";
         o.operation = "SequenceVideo";
       },
       ""},
      {[](Options& o) { o.crf = 51; }, ""},
      {[](Options& o) { o.crf = 52; }, "프리셋 변환 설정 오류"},
      {[](Options& o) { o.prores_profile = 5; }, ""},
      {[](Options& o) { o.prores_profile = 6; }, "프리셋 변환 설정 오류"},
  };
  // The lambdas cannot be printed, so the loop counts and a failure names its row by index.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Options record = default_preset_options();
    cases[i].change(record);
    Status valid = validate_preset_options(record);
    // Success is turned into an empty string, so one comparison covers both outcomes and shows the
    // unexpected message when a valid row fails.
    EXPECT_EQ(valid.ok() ? "" : valid.error(), cases[i].expected) << "case " << i;
  }
}

// Each row breaks more than one field and expects a single message, which fixes the order of the
// checks: version before width and quality, height before fps, gif_fps before first, jpeg_quality
// before workers, retries before threshold, and grid_background before crf. Moving a check changes
// which error the user sees first.
TEST(ValidatePresetOptions, ReportsOnlyTheFirstFailingCheck) {
  const struct {
    std::function<void(Options&)> change;
    std::string expected;
  } cases[] = {
      {[](Options& o) {
         o.jpeg_quality = "x";
         o.workers = "99";
       },
       "JPEG 품질는 정수여야 합니다."},
      {[](Options& o) {
         o.quality = "1440";
         o.width = "abc";
         o.version = 3;
       },
       "지원하지 않는 프리셋 버전 또는 작업입니다."},
      {[](Options& o) {
         o.height = "3";
         o.fps = "0";
       },
       "높이는 2–16384의 짝수여야 합니다."},
      {[](Options& o) {
         o.gif_fps = "7.5";
         o.first = "";
       },
       "GIF FPS는 정수여야 합니다."},
      {[](Options& o) {
         o.retries = "9";
         o.threshold = "2";
       },
       "재시도 범위 오류"},
      {[](Options& o) {
         o.grid_background = "red";
         o.crf = 99;
       },
       "그리드 배경색 오류"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Options record = default_preset_options();
    cases[i].change(record);
    Status valid = validate_preset_options(record);
    ASSERT_FALSE(valid.ok()) << "case " << i;
    EXPECT_EQ(valid.error(), cases[i].expected) << "case " << i;
  }
}

TEST(ValidateDecimalField, BoundsAreInclusiveAndOnlyFiniteValuesPass) {
  // The label passed in becomes the start of the message, so a caller supplies just the field's
  // name. "+1e0" equals the upper bound of 1 and passes, while 1.0000001 is just over it. "-inf"
  // and "nan" parse but fail the range, and "1,5" fails to parse because a comma is not a decimal
  // separator.
  const std::pair<const char*, std::string> cases[] = {
      {"0.5", ""},
      {"-1", ""},
      {"1", ""},
      {"+1e0", ""},
      {"1.0000001", "간격 범위 오류"},
      {"-inf", "간격 범위 오류"},
      {"nan", "간격 범위 오류"},
      {"1,5", "간격 값 오류"},
      {"", "간격 값 오류"},
  };
  for (const auto& [text, expected] : cases) {
    Status checked = check_decimal_field("간격", text, -1.0, 1.0);
    EXPECT_EQ(checked.ok() ? "" : checked.error(), expected) << text;
  }
}

// ---- Built-in presets -------------------------------------------------------

TEST(PresetBuiltin, LookupGivesTheDocumentedObjectsByExactName) {
  // These objects use their own vocabulary, such as conversionType and framerate, and not the keys
  // of the options record. They therefore can't go through merge_preset_options, which refuses the
  // first one as an unknown field; apply_builtin_preset is the way to put them on a record.
  const std::pair<const char*, const char*> presets[] = {
      {"simple", R"({"conversionType":"video-to-mp4","framerate":"24","preserveAlpha":false,)"
                 R"("resolution":"original","showFrameNumber":false,"showTimecode":false,)"
                 R"("videoCodec":"h264"})"},
      {"aces_default", R"({"conversionType":"aces-to-png","inColorspace":"ACES - ACEScg",)"
                       R"("outColorspace":"Output - Rec.709","preserveAlpha":false})"},
      {"qa_hq", R"({"conversionType":"video-to-seq","framerate":"24","outputFormat":"png",)"
                R"("preserveAlpha":false,"resolution":"original","showFrameNumber":true,)"
                R"("showTimecode":true})"},
  };
  for (const auto& [name, json] : presets) {
    auto preset = lookup_builtin_preset(name);
    ASSERT_TRUE(preset.has_value()) << name;
    EXPECT_EQ(dump_json(*preset), json);
  }
  // Near misses in case, separator and trailing space must find nothing, as names are not
  // normalised before the lookup.
  for (const char* unknown : {"Simple", "qa-hq", "", "simple "})
    EXPECT_FALSE(lookup_builtin_preset(unknown).has_value()) << unknown;
}

TEST(PresetBuiltin, SimpleTurnsAGridRecordIntoAPlainVideoConversion) {
  Options current = changed_record();  // a Grid record with sizes, 23.976 fps, burn-ins on
  current.codec = Codec::Gif;
  auto applied = apply_builtin_preset(current, "simple");
  ASSERT_TRUE(applied.ok()) << applied.error();

  // Copying the input first means that the fields not listed below, such as crf and the grid
  // settings, must come through unchanged.
  Options expected = current;
  expected.tool = "Convert";
  expected.operation = "Video";
  // The preset's "original" resolution becomes an empty width and height, which validation accepts
  // as a size left unset.
  expected.width = "";
  expected.height = "";
  expected.fps = "24";
  expected.codec = Codec::H264;
  expected.timecode = false;
  expected.frame_number = false;
  EXPECT_EQ(*applied, expected);
}

TEST(PresetBuiltin, QaHqAndAcesDefaultSetOnlyTheirFields) {
  Options current = changed_record();
  // The record already has the Convert workspace here, so tool stays the same throughout. The
  // switch away from Grid is covered by the "simple" test above.
  current.tool = "Convert";

  auto qa = apply_builtin_preset(current, "qa_hq");
  ASSERT_TRUE(qa.ok()) << qa.error();
  Options expected_qa = current;
  expected_qa.operation = "VideoSequence";
  expected_qa.image_format = ImageFormat::Png;
  expected_qa.fps = "24";
  expected_qa.width = "";
  expected_qa.height = "";
  expected_qa.timecode = true;
  expected_qa.frame_number = true;
  EXPECT_EQ(*qa, expected_qa);

  // With timecode off and frame_number still on, the two differ, so the comparison fails if
  // aces_default sets both to the same value.
  current.timecode = false;
  auto aces = apply_builtin_preset(current, "aces_default");
  ASSERT_TRUE(aces.ok()) << aces.error();
  Options expected_aces = current;
  expected_aces.operation = "AcesPng";
  expected_aces.input_space = "ACES - ACEScg";
  expected_aces.output_space = "Output - Rec.709";
  // The preset's JSON names two colour spaces but no purpose. Applying it also moves the purpose
  // from Vfx to Custom, in step with the spaces it has just set.
  expected_aces.color_purpose = Purpose::Custom;
  EXPECT_EQ(*aces, expected_aces);
}

TEST(PresetBuiltin, ResultIsValidatedAndUnknownNamesAreRefused) {
  Options current = default_preset_options();
  current.width = "abc";
  // Kept to show at the end that neither the refused calls nor the successful one altered the
  // caller's record.
  const Options before = current;

  // aces_default does not touch the width, so the bad "abc" is still there when the result is
  // validated.
  auto aces = apply_builtin_preset(current, "aces_default");
  ASSERT_FALSE(aces.ok());
  EXPECT_EQ(aces.error(), "너비 오류");
  // "simple" empties the size, so the same record passes.
  auto simple = apply_builtin_preset(current, "simple");
  ASSERT_TRUE(simple.ok()) << simple.error();
  EXPECT_EQ(simple->width, "");

  // The record still has its bad width, yet the error is about the name: an unknown preset is
  // refused before validation is reached.
  auto unknown = apply_builtin_preset(current, "Simple");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "알 수 없는 기본 프리셋입니다.");
  EXPECT_EQ(current, before);
}

// ---- Saved presets ------------------------------------------------------------

TEST(PresetMerge, SavedRecordRestoresEveryField) {
  const Options saved = changed_record();
  auto options = serialize_preset_options_owned(saved);
  ASSERT_TRUE(options.ok()) << options.error();
  // nlohmann::json builds an object, not an array, from a braced list whose elements are all pairs
  // starting with a string.
  auto preset = read_preset(Json{{"name", "내 프리셋"}, {"options", *options}});
  ASSERT_TRUE(preset.ok()) << preset.error();

  // A saved record holds all the keys, so merging it onto plain defaults must give back exactly
  // what was saved.
  auto merged = merge_preset_options(default_preset_options(), preset->options);
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(*merged, saved);
}

TEST(PresetMerge, ChangesOnlyTheKeysThePresetHolds) {
  const Options current = changed_record();  // not the defaults: they must stay
  // Merging accepts inputSpace, outputSpace and colorPurpose as other spellings of the underscored
  // keys, although read_preset_options refuses inputSpace. If a preset holds both spellings, the
  // underscored one wins: "A" and "B" give "B". A null config clears the path, whereas leaving the
  // key out keeps the current one.
  const struct {
    const char* json;
    std::function<void(Options&)> change;
  } cases[] = {
      {"{}", [](Options&) {}},
      {R"({"inputSpace": "Output - Rec.709"})",
       [](Options& o) { o.input_space = "Output - Rec.709"; }},
      {R"({"inputSpace": "A", "input_space": "B"})", [](Options& o) { o.input_space = "B"; }},
      {R"({"outputSpace": "X", "colorPurpose": "web"})",
       [](Options& o) {
         o.output_space = "X";
         o.color_purpose = Purpose::Web;
       }},
      {R"({"codec": {"Gif": null}, "config": null, "workers": "16"})",
       [](Options& o) {
         o.codec = Codec::Gif;
         o.config.reset();
         o.workers = "16";
       }},
  };
  for (const auto& c : cases) {
    Options expected = current;
    c.change(expected);
    auto merged = merge_preset_options(current, parse(c.json));
    ASSERT_TRUE(merged.ok()) << c.json << ": " << merged.error();
    EXPECT_EQ(*merged, expected) << c.json;
  }
}

TEST(PresetMerge, FailureTexts) {
  const Options current = default_preset_options();
  // Reader errors get the "프리셋 형식 오류: " prefix, while validation errors come through bare. The
  // colorPurpose row complains about the variant and not the field, which shows that the spelling
  // is accepted before the value is read. A list or null is turned down before its contents
  // matter.
  const std::pair<Json, std::string> cases[] = {
      {*lookup_builtin_preset("simple"),
       std::string("프리셋 형식 오류: unknown field `conversionType`, expected ") + kKeyList},
      {parse(R"({"fps": 24})"), "프리셋 형식 오류: invalid type: integer `24`, expected a string"},
      {parse(R"({"colorPurpose": "Web"})"),
       "프리셋 형식 오류: unknown variant `Web`, expected one of `auto`, `web`, `review`, `vfx`, "
       "`preserve`, `custom`"},
      {parse(R"([{"fps": "24"}])"), "프리셋은 객체여야 합니다."},
      {Json(nullptr), "프리셋은 객체여야 합니다."},
      {parse(R"({"version": 2})"), "지원하지 않는 프리셋 버전 또는 작업입니다."},
      {parse(R"({"workers": "0"})"), "동시 작업 범위 오류"},
  };
  for (const auto& [options, expected] : cases) {
    auto merged = merge_preset_options(current, options);
    ASSERT_FALSE(merged.ok()) << dump_json(options);
    EXPECT_EQ(merged.error(), expected) << dump_json(options);
  }

  // The current record must write before anything is merged, even when the
  // preset would replace the offending path.
  Options unwritable = current;
  // The byte C3 opens a two-byte UTF-8 sequence, but a slash follows it, so the path cannot be
  // written as text.
  unwritable.config = std::filesystem::path("/bad/\xC3/config.ocio");
  auto merged = merge_preset_options(unwritable, parse(R"({"config": "/good.ocio"})"));
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.error(), "path contains invalid UTF-8 characters");
}

TEST(PresetRead, ObjectAndPairForms) {
  // A preset may be an object or a pair of name and options in that order. The options are kept as
  // raw JSON of whatever kind, so 5 and null pass here and are refused later, when they are
  // merged. Unlike the options reader, this one skips keys it does not know, such as "note".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name": "a", "options": {"fps": "30"}})", R"({"fps":"30"})"},
      {R"({"options": 5, "note": "kept out", "name": "a"})", "5"},
      {R"(["a", {"fps": "30"}])", R"({"fps":"30"})"},
      {R"(["a", null])", "null"},
  };
  for (const auto& [json, options] : cases) {
    auto preset = read_preset(parse(json));
    ASSERT_TRUE(preset.ok()) << json << ": " << preset.error();
    EXPECT_EQ(preset->name, "a") << json;
    EXPECT_EQ(dump_json(preset->options), options) << json;
  }
}

TEST(PresetRead, RefusesWithReaderTexts) {
  // In the pair form the length in the message is the real one: 0 or 1 when elements are missing,
  // 3 when one is left over. An element of the wrong kind is reported by its type, as with [1,
  // {}].
  const std::pair<const char*, const char*> cases[] = {
      {R"({"options": {}})", "missing field `name`"},
      {R"({"name": "a"})", "missing field `options`"},
      {R"({"name": 7, "options": {}})", "invalid type: integer `7`, expected a string"},
      {"[]", "invalid length 0, expected struct Preset with 2 elements"},
      {R"(["a"])", "invalid length 1, expected struct Preset with 2 elements"},
      {R"([1, {}])", "invalid type: integer `1`, expected a string"},
      {R"(["a", {}, 3])", "invalid length 3, expected fewer elements in array"},
      {R"("a")", "invalid type: string \"a\", expected struct Preset"},
      {"null", "invalid type: null, expected struct Preset"},
  };
  for (const auto& [json, expected] : cases) {
    auto preset = read_preset(parse(json));
    ASSERT_FALSE(preset.ok()) << json;
    EXPECT_EQ(preset.error(), expected) << json;
  }
}

TEST(PresetReadList, FirstBadElementFailsTheWholeList) {
  auto list = read_preset_list(parse(R"([
      {"name": "one", "options": {}, "note": "skipped"},
      ["two", {"fps": "30"}]
  ])"));
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "one");
  EXPECT_EQ((*list)[1].name, "two");
  EXPECT_EQ((*list)[1].options, Json({{"fps", "30"}}));

  // The first element is good, but the caller gets an error and no partial list. The text is the
  // same as for a single preset and does not say which element failed.
  auto broken = read_preset_list(parse(R"([{"name": "one", "options": {}}, {"name": "two"}])"));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "missing field `options`");

  // A lone preset is not taken as a list of one.
  auto not_a_list = read_preset_list(parse(R"({"name": "one", "options": {}})"));
  ASSERT_FALSE(not_a_list.ok());
  EXPECT_EQ(not_a_list.error(), "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace vlmr
