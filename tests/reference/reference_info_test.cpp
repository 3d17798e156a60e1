/*
 * Checks how video metadata becomes a ReferenceInfo and how that record is written as JSON and
 * read back. The two ways in differ in strictness: the yt-dlp route replaces unusable values with
 * fallbacks, while the record readers refuse them with an exact error text. Tables feed in small
 * JSON texts and compare whole records, so an unexpected change in another field fails as well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "reference/download.h"

namespace vlmr {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The short form with a time mark shows that the link is stored just as it was passed in, without
// being rewritten.
const std::string kLink = "https://youtu.be/dQw4w9WgXcQ?t=3";

// The record expected when yt-dlp supplies nothing usable: the id and link come from the caller's
// arguments, the title is a fixed word, and the rest keeps its defaults.
ReferenceInfo fallbacks() {
  ReferenceInfo info;
  info.id = "cache";
  info.title = "Reference";
  info.webpageUrl = kLink;
  return info;
}

TEST(ReferenceInfoFromYtDlp, FieldsTakeTheirFallbacks) {
  struct Case {
    const char* json_text;
    std::function<void(ReferenceInfo&)> expect;
  };
  // Each function changes only what should differ from the fallbacks. An empty title is kept, but
  // an empty thumbnail counts as absent. A negative duration passes unchanged. Sizes must be whole
  // numbers that fit 32 bits: 4294967295 is taken, while 4294967296, 1920.0 and -5 leave the
  // default.
  const std::vector<Case> cases = {
      {"{}", [](ReferenceInfo&) {}},
      {"[1, 2]", [](ReferenceInfo&) {}},
      {R"("a text")", [](ReferenceInfo&) {}},
      {R"({"title": ""})", [](ReferenceInfo& i) { i.title = ""; }},
      {R"({"title": null})", [](ReferenceInfo&) {}},
      {R"({"title": 5})", [](ReferenceInfo&) {}},
      {R"({"title": "Clip", "uploader": "Kim"})",
       [](ReferenceInfo& i) {
         i.title = "Clip";
         i.uploader = "Kim";
       }},
      {R"({"duration": 12})", [](ReferenceInfo& i) { i.duration = 12.0; }},
      {R"({"duration": 12.5})", [](ReferenceInfo& i) { i.duration = 12.5; }},
      {R"({"duration": -3})", [](ReferenceInfo& i) { i.duration = -3.0; }},
      {R"({"duration": 18446744073709551615})",
       [](ReferenceInfo& i) { i.duration = 18446744073709551615.0; }},
      {R"({"duration": null})", [](ReferenceInfo&) {}},
      {R"({"duration": "12"})", [](ReferenceInfo&) {}},
      {R"({"thumbnail": ""})", [](ReferenceInfo&) {}},
      {R"({"thumbnail": "https://i.example.com/t.jpg"})",
       [](ReferenceInfo& i) { i.thumbnail = "https://i.example.com/t.jpg"; }},
      {R"({"webpage_url": "https://a.example.com", "original_url": "https://b.example.com"})",
       [](ReferenceInfo& i) { i.webpageUrl = "https://a.example.com"; }},
      {R"({"webpage_url": 5, "original_url": "https://b.example.com"})",
       [](ReferenceInfo& i) { i.webpageUrl = "https://b.example.com"; }},
      {R"({"uploader": ["x"]})", [](ReferenceInfo&) {}},
      {R"({"width": 1920, "height": 1080})",
       [](ReferenceInfo& i) {
         i.width = 1920;
         i.height = 1080;
       }},
      {R"({"width": 4294967295})", [](ReferenceInfo& i) { i.width = 4294967295u; }},
      {R"({"width": 1920.0, "height": -5})", [](ReferenceInfo&) {}},
      {R"({"width": 4294967296, "height": "1080"})", [](ReferenceInfo&) {}},
  };
  for (const auto& c : cases) {
    ReferenceInfo expected = fallbacks();
    c.expect(expected);
    EXPECT_EQ(reference_info_from_ytdlp(json::parse(c.json_text), kLink, "cache"), expected)
        << c.json_text;
  }
}

TEST(ReferenceInfoJson, WrittenInDeclarationOrderWithNulls) {
  ReferenceInfo info = fallbacks();
  // Height stays unset and is written as 0, whereas the unset duration and thumbnail are written
  // as null.
  info.width = 640;
  EXPECT_EQ(write_reference_info(info),
            "{\n"
            "  \"id\": \"cache\",\n"
            "  \"title\": \"Reference\",\n"
            "  \"duration\": null,\n"
            "  \"thumbnail\": null,\n"
            "  \"webpageUrl\": \"https://youtu.be/dQw4w9WgXcQ?t=3\",\n"
            "  \"uploader\": \"\",\n"
            "  \"width\": 640,\n"
            "  \"height\": 0\n"
            "}");
  info.duration = 12.0;
  // An empty thumbnail is a value of its own and is written as "", not as null.
  info.thumbnail = "";
  EXPECT_EQ(
      reference_info_to_json(info).dump(),
      R"({"id":"cache","title":"Reference","duration":12.0,"thumbnail":"",)"
      R"("webpageUrl":"https://youtu.be/dQw4w9WgXcQ?t=3","uploader":"","width":640,"height":0})");
}

TEST(ReferenceInfoJson, RoundTripsAndDropsNonFiniteDurations) {
  // All eight fields differ from their defaults, so a field lost on the way out or back would
  // show.
  ReferenceInfo info{
      "web_1",   "제목", 3.25, "https://t.example.com/a.jpg", "https://example.com/v",
      "someone", 1280,   720};
  auto back = parse_reference_info(write_reference_info(info));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, info);
  // JSON has no way to write infinity or NaN. Such a duration becomes null and therefore reads
  // back as unset.
  for (double odd : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    info.duration = odd;
    EXPECT_THAT(write_reference_info(info), HasSubstr("\"duration\": null"));
    auto read = parse_reference_info(write_reference_info(info));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->duration, std::nullopt);
  }
}

TEST(ReferenceInfoReader, AcceptsAndRefusesLikeTheRecordReader) {
  struct Case {
    const char* text;
    std::string error;  // empty: accepted
    std::function<void(ReferenceInfo&)> expect = [](ReferenceInfo&) {};
  };
  // An array fills the fields by position and may stop early: two items set id and title, eight
  // set everything, nine are refused. Null is accepted for duration and thumbnail only. Unlike the
  // yt-dlp route, an empty thumbnail is kept here.
  const std::vector<Case> cases = {
      {"{}", ""},
      {R"({"extra": [1, {"a": null}], "id": "x"})", "", [](ReferenceInfo& i) { i.id = "x"; }},
      {R"({"thumbnail": "", "duration": null})", "", [](ReferenceInfo& i) { i.thumbnail = ""; }},
      {R"({"duration": 7, "width": 0, "height": 4294967295})", "",
       [](ReferenceInfo& i) {
         i.duration = 7.0;
         i.height = 4294967295u;
       }},
      {R"(["id1", "T"])", "",
       [](ReferenceInfo& i) {
         i.id = "id1";
         i.title = "T";
       }},
      {R"(["a", "b", 1.5, null, "w", "u", 2, 3])", "",
       [](ReferenceInfo& i) { i = ReferenceInfo{"a", "b", 1.5, std::nullopt, "w", "u", 2, 3}; }},
      {R"([1, 2, 3, 4, 5, 6, 7, 8, 9])", "invalid length 9, expected fewer elements in array"},
      {R"({"width": null})", "invalid type: null, expected u32"},
      {R"({"width": -5})", "invalid value: integer `-5`, expected u32"},
      {R"({"width": 1920.0})", "invalid type: floating point `1920.0`, expected u32"},
      {R"({"height": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"duration": "12"})", "invalid type: string \"12\", expected f64"},
      {R"({"title": null})", "invalid type: null, expected a string"},
      {R"({"thumbnail": 3})", "invalid type: integer `3`, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected struct Metadata"},
      {"5", "invalid type: integer `5`, expected struct Metadata"},
      {"null", "invalid type: null, expected struct Metadata"},
  };
  for (const auto& c : cases) {
    // The comparison starts from a default record and not from fallbacks(), because these readers
    // fill in no title or link.
    ReferenceInfo expected;
    c.expect(expected);
    auto from_text = parse_reference_info(c.text);
    auto from_value = deserialize_reference_info(json::parse(c.text));
    // Reading from text and reading from a parsed value must agree, down to the wording of the
    // error.
    for (const auto* read : {&from_text, &from_value}) {
      if (c.error.empty()) {
        ASSERT_TRUE(read->ok()) << c.text << ": " << read->error();
        EXPECT_EQ(**read, expected) << c.text;
      } else {
        ASSERT_FALSE(read->ok()) << c.text;
        EXPECT_EQ(read->error(), c.error) << c.text;
      }
    }
  }
}

TEST(ReferenceInfoReader, TextOnlyFailures) {
  // Only the text reader can notice this. Once json::parse has built an object, a repeated key has
  // been reduced to a single value.
  auto duplicate = parse_reference_info(R"({"id": "a", "id": "b"})");
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error(), "duplicate field `id`");
  auto malformed = parse_reference_info("{\"id\": ");
  ASSERT_FALSE(malformed.ok());
  EXPECT_THAT(malformed.error(), HasSubstr("at line 1 column"));
}

}  // namespace
}  // namespace vlmr
