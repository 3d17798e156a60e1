/*
 * Checks the helpers that read loosely typed JSON as numbers and those that turn scene and atlas
 * results into JSON replies. Number options may come as strings, booleans or null; json_to_number
 * gives no value where nothing sensible can be read, and number_option_or then puts the caller's
 * fallback in its place. On the way out, scene rows gain an index and a duration, and atlas
 * replies gain URLs for files in the served folders.
 */
#include "api/api_scene_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api_test_support.h"
#include "foundation/json_io.h"

namespace vlmr {
namespace {

using Json = nlohmann::json;

TEST(JsonToNumber, ConvertsTheWayScriptLanguagesDo) {
  struct Case {
    Json value;
    // Empty where a script's conversion would give NaN.
    std::optional<double> number;
  };
  // Script languages turn an array into text first: [7] reads as "7", [[2]] as "2" and [null] as
  // "", which counts as 0. [true] reads as "true" and [1,2] as "1,2", neither of them a number,
  // although a bare true gives 1.
  for (const Case& c : std::vector<Case>{
           {nullptr, 0.0},
           {true, 1.0},
           {false, 0.0},
           {-2.5, -2.5},
           {7u, 7.0},
           {" 0.5\n", 0.5},
           {"", 0.0},
           {"   ", 0.0},
           {"1e3", 1000.0},
           {".5", 0.5},
           {"abc", std::nullopt},
           {"1,5", std::nullopt},
           {Json::array(), 0.0},
           {{7}, 7.0},
           {{"3"}, 3.0},
           {Json::array({Json::array({2})}), 2.0},
           {Json::array({nullptr}), 0.0},
           {{true}, std::nullopt},
           {Json::array({Json::object()}), std::nullopt},
           {{1, 2}, std::nullopt},
           {Json::object(), std::nullopt},
       })
    EXPECT_EQ(json_to_number(c.value), c.number) << c.value;
  // Infinity is a valid result here; turning it away is left to number_option_or.
  EXPECT_TRUE(std::isinf(*json_to_number("-Infinity")));
}

TEST(NumberOptionOr, FallsBackUnlessTheMemberIsAFiniteNumber) {
  struct Case {
    Json options;
    double expected;
  };
  // A null member converts to 0 and so wins over the fallback, while a missing member or options
  // that are no object do not. "1e999" is too large for a double, so it is not finite and gives
  // 0.32.
  for (const Case& c : std::vector<Case>{
           {nullptr, 0.32},
           {Json::array({0.5}), 0.32},
           {Json::object(), 0.32},
           {{{"threshold", "0.5"}}, 0.5},
           {{{"threshold", true}}, 1.0},
           {{{"threshold", nullptr}}, 0.0},
           {{{"threshold", "abc"}}, 0.32},
           {{{"threshold", "inf"}}, 0.32},
           {{{"threshold", "1e999"}}, 0.32},
           {{{"threshold", Json::object()}}, 0.32},
       })
    EXPECT_EQ(number_option_or(c.options, "threshold", 0.32), c.expected) << c.options;
}

TEST(SceneRows, NumberTheScenesAndRoundTheirDurations) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Only the duration is rounded, to six decimals: 2.1234567 - 1.0000004 = 1.1234563 becomes
  // 1.123456, while start and end keep their digits. A NaN end makes the duration NaN too, and
  // both are written as null.
  const Json rows =
      scene_rows_to_json({{0.0, 1.0000004}, {1.0000004, 2.1234567}, {2.1234567, nan}});
  EXPECT_EQ(dump_json(rows), R"([{"duration":1.0,"end":1.0000004,"index":0,"start":0.0},)"
                             R"({"duration":1.123456,"end":2.1234567,"index":1,"start":1.0000004},)"
                             R"({"duration":null,"end":null,"index":2,"start":2.1234567}])");
}

TEST(AtlasUrls, PointAtTheServedFoldersOrAreEmpty) {
  testing::ApiRoot api;
  // Nothing is created at this path, so the URLs must come from the path text alone.
  const auto entry = api.root() / "output" / "edit-proxy-cache" / "k";
  Assets atlas;
  atlas.proxyPath = entry / "proxy.mp4";
  atlas.spritePath = entry / "atlas-0000.jpg";
  atlas.plan.segments = {Segment{.index = 0, .fileName = "atlas-0000.jpg"},
                         Segment{.index = 1, .fileName = "atlas 1.jpg"}};
  auto reply = decorate_atlas_urls(api.state, atlas);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ((*reply)["proxyUrl"], "/output/edit-proxy-cache/k/proxy.mp4");
  EXPECT_EQ((*reply)["spriteUrl"], "/output/edit-proxy-cache/k/atlas-0000.jpg");
  EXPECT_EQ((*reply)["segments"][1]["url"], "/output/edit-proxy-cache/k/atlas%201.jpg");
  EXPECT_EQ((*reply)["spritePath"], atlas.spritePath.native());

  // A source played as it is, outside the served folders; no sheets.
  atlas.proxyPath = "/elsewhere/source.mp4";
  atlas.plan.segments.clear();
  reply = decorate_atlas_urls(api.state, atlas);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ((*reply)["proxyUrl"], "");
  // spritePath still names the earlier sheet, yet its URL is empty now.
  EXPECT_EQ((*reply)["spriteUrl"], "");

  // The byte FF cannot occur in UTF-8, and JSON text must be UTF-8, so the whole reply fails.
  atlas.proxyPath = "/elsewhere/\xff.mp4";
  EXPECT_EQ(decorate_atlas_urls(api.state, atlas).error(),
            "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace vlmr
