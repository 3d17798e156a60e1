/*
 * Checks how a JSON selection and the probed duration of the source become a list of scene ranges,
 * or a single error message. A table pairs requests with the exact text expected, including
 * requests with two faults, which pin the order of the checks. The later tests look at the ranges
 * themselves: which index each one carries, how duplicates and order are handled, and which scene
 * owns a boundary. No media is needed, since parse_scene_selection receives the duration as a
 * plain number.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "media/scene_export.h"

namespace vlmr {
namespace {

using nlohmann::json;

// Contiguous scenes of `length` seconds each: [0,len), [len,2len), ...
json scene_list(std::size_t count, double length = 1.0) {
  // Both ends are multiplied out from the index instead of summed up, so a scene's end is the very
  // same double as the next one's start. Entries get no "index", which leaves their position to
  // identify them.
  json scenes = json::array();
  for (std::size_t i = 0; i < count; ++i)
    scenes.push_back(
        {{"start", static_cast<double>(i) * length}, {"end", static_cast<double>(i + 1) * length}});
  return scenes;
}

// One request with its expected outcome; the name labels the row when a check fails.
struct SelectionCase {
  const char* name;
  // Times may be numbers or strings: "1.5" is accepted, " 1" and true are not. Text that reads as
  // infinity or NaN gets the shorter "Invalid end" or "Invalid start". Indices are stricter: the
  // number 1.0 is refused although it is whole.
  json selection;
  double duration;
  std::string error;  // empty: accepted
};

// The duration is checked first: a NaN duration with an unknown mode reports the duration. A mode
// that is a string must match exactly, case included, while a missing, null or numeric mode means
// a manual range.
TEST(SceneSelection, EveryMessageInItsPlace) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Five scenes of two seconds fill the ten-second source exactly, so a current time of 10 still
  // finds a scene.
  const json five = scene_list(5, 2.0);
  // A range may end slightly past the source: with a duration of 10, an end of 10.0005 passes and
  // 10.002 does not. The current time gets no such allowance, so 10.0001 is already outside. The
  // scene limit is inclusive: 120 pass, 121 do not.
  const std::vector<SelectionCase> cases = {
      {"no duration", json::object(), 0.0, "Actual probed duration is required"},
      {"negative duration",
       {{"range", {{"start", 0}, {"end", 1}}}},
       -1.0,
       "Actual probed duration is required"},
      {"nan duration", {{"mode", "bogus"}}, nan, "Actual probed duration is required"},
      {"empty object", json::object(), 10.0, "Missing or invalid start"},
      {"mode case",
       {{"mode", "Current_Scene"}},
       10.0,
       "Unsupported scene selection mode: Current_Scene"},
      {"empty mode", {{"mode", ""}}, 10.0, "Unsupported scene selection mode: "},
      {"numeric mode is a range", {{"mode", 3}, {"range", {{"start", 1}, {"end", 2}}}}, 10.0, ""},
      {"null mode is a range",
       {{"mode", nullptr}, {"range", {{"start", 1}, {"end", 2}}}},
       10.0,
       ""},
      {"end just past", {{"range", {{"start", 2}, {"end", 10.0005}}}}, 10.0, ""},
      {"end too far",
       {{"range", {{"start", 2}, {"end", 10.002}}}},
       10.0,
       "Scene range must satisfy 0 <= start < end <= 10"},
      {"empty range",
       {{"range", {{"start", 5}, {"end", 5}}}},
       10.0,
       "Scene range must satisfy 0 <= start < end <= 10"},
      {"negative start",
       {{"range", {{"start", -1}, {"end", 5}}}},
       12.5,
       "Scene range must satisfy 0 <= start < end <= 12.5"},
      {"string numbers", {{"range", {{"start", "1.5"}, {"end", "3"}}}}, 10.0, ""},
      {"inf end", {{"range", {{"start", 1}, {"end", "inf"}}}}, 10.0, "Invalid end"},
      {"NaN start", {{"range", {{"start", "-NaN"}, {"end", 2}}}}, 10.0, "Invalid start"},
      {"bool start", {{"range", {{"start", true}, {"end", 2}}}}, 10.0, "Missing or invalid start"},
      {"spaced string",
       {{"range", {{"start", " 1"}, {"end", 2}}}},
       10.0,
       "Missing or invalid start"},
      {"no time",
       {{"mode", "current_scene"}, {"scenes", five}},
       10.0,
       "Missing or invalid currentTime"},
      {"time past",
       {{"mode", "current_scene"}, {"currentTime", 10.0001}, {"scenes", five}},
       10.0,
       "Current time is outside the source"},
      {"time at end", {{"mode", "current_scene"}, {"currentTime", 10}, {"scenes", five}}, 10.0, ""},
      {"no scenes",
       {{"mode", "current_scene"}, {"currentTime", 1}},
       10.0,
       "Scene list is required"},
      {"gap",
       {{"mode", "current_scene"}, {"currentTime", 9}, {"scenes", scene_list(2)}},
       10.0,
       "Current scene was not found"},
      {"checked without scenes",
       {{"mode", "checked_scenes"}, {"selectedIndices", {1}}},
       10.0,
       "Scene list is required"},
      {"checked without indices",
       {{"mode", "checked_scenes"}, {"scenes", five}},
       10.0,
       "Selected indices are required"},
      {"minus string",
       {{"mode", "checked_scenes"}, {"scenes", five}, {"selectedIndices", {"-1"}}},
       10.0,
       "Invalid selected index"},
      {"fraction",
       {{"mode", "checked_scenes"}, {"scenes", five}, {"selectedIndices", {1.5}}},
       10.0,
       "Invalid selected index"},
      {"one point zero",
       {{"mode", "checked_scenes"}, {"scenes", five}, {"selectedIndices", {1.0}}},
       10.0,
       "Invalid selected index"},
      {"empty string",
       {{"mode", "checked_scenes"}, {"scenes", five}, {"selectedIndices", {""}}},
       10.0,
       "Invalid selected index"},
      {"lone plus",
       {{"mode", "checked_scenes"}, {"scenes", five}, {"selectedIndices", {"+"}}},
       10.0,
       "Invalid selected index"},
      {"negative",
       {{"mode", "checked_scenes"}, {"scenes", five}, {"selectedIndices", {-1}}},
       10.0,
       "Invalid selected index"},
      {"out of bounds",
       {{"mode", "checked_scenes"}, {"scenes", five}, {"selectedIndices", {5}}},
       10.0,
       "Selected scene index is out of bounds"},
      {"none checked",
       {{"mode", "checked_scenes"}, {"scenes", five}, {"selectedIndices", json::array()}},
       10.0,
       "Select between 1 and 120 scenes"},
      {"all of none",
       {{"mode", "all_scenes"}, {"scenes", json::array()}},
       10.0,
       "Select between 1 and 120 scenes"},
      {"all of 120", {{"mode", "all_scenes"}, {"scenes", scene_list(120, 0.05)}}, 10.0, ""},
      {"all of 121",
       {{"mode", "all_scenes"}, {"scenes", scene_list(121, 0.05)}},
       10.0,
       "Select between 1 and 120 scenes"},
      {"bad entry before the count",
       {{"mode", "all_scenes"},
        {"scenes",
         [] {
           // Has two faults, one scene too many and an unreadable end in entry 3. The expected
           // message names the end, so entries are parsed before they are counted.
           json s = scene_list(121, 0.05);
           s[3]["end"] = "x";
           return s;
         }()}},
       10.0,
       "Missing or invalid end"},
  };
  for (const auto& c : cases) {
    auto result = parse_scene_selection(c.selection, c.duration);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.error();
    } else {
      // Has to stop the test, because the next line reads an error that an accepted selection does
      // not have.
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

TEST(SceneSelection, RangesCarryTheirSceneIndexAndTimesUnclamped) {
  auto manual = parse_scene_selection({{"range", {{"start", "1.5"}, {"end", 10.0005}}}}, 10.0);
  ASSERT_TRUE(manual.ok());
  // The end stays at 10.0005 instead of being cut to 10, and the length is computed from it. A
  // manual range belongs to no listed scene, so it has no index.
  EXPECT_EQ(*manual, (SceneSelection{{std::nullopt, 1.5, 10.0005, 10.0005 - 1.5}}));

  json five = scene_list(5, 2.0);
  // Of these three, only the 7 is usable as an index; the negative number and the string fall back
  // to the position.
  five[2]["index"] = 7;
  five[3]["index"] = -1;
  five[4]["index"] = "7";
  // Five picks become four ranges: the repeated 3 counts once, and the result follows the list and
  // not the order of picking. Strings work as indices, even with a plus sign.
  auto checked = parse_scene_selection(
      {{"mode", "checked_scenes"}, {"scenes", five}, {"selectedIndices", {3, "1", 3, "+2", 4}}},
      10.0);
  ASSERT_TRUE(checked.ok()) << checked.error();
  ASSERT_EQ(checked->size(), 4u);
  EXPECT_EQ((*checked)[0], (SceneRange{1, 2.0, 4.0, 2.0}));
  EXPECT_EQ((*checked)[1].scene_index, 7u);  // "index" 7 at position 2
  EXPECT_EQ((*checked)[2].scene_index, 3u);  // -1 falls back to the position
  EXPECT_EQ((*checked)[3].scene_index, 4u);  // so does the string "7"

  // 120 scenes of 0.05 s end at 6.0, the full duration, so this sits on the count limit and the
  // end of the source together.
  auto all =
      parse_scene_selection({{"mode", "all_scenes"}, {"scenes", scene_list(120, 0.05)}}, 6.0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 120u);
  EXPECT_EQ(all->back().scene_index, 119u);
}

TEST(SceneSelection, CurrentSceneTakesTheLaterSceneOnABoundaryAndTheLastAtTheEnd) {
  json scenes = scene_list(3, 2.0);
  // The unreadable entry still occupies position 0, so the good scenes sit at 1 to 3. In the
  // all_scenes mode such an entry is an error.
  scenes.insert(scenes.begin(), json{{"start", "bad"}, {"end", 1}});  // passed over
  const auto pick = [&](double t) {
    auto r = parse_scene_selection(
        {{"mode", "current_scene"}, {"currentTime", t}, {"scenes", scenes}}, 6.0);
    EXPECT_TRUE(r.ok()) << t << ": " << r.error();
    // No scene here has index 99, so a failed lookup shows up as a mismatch and the empty result
    // is not read.
    return r.ok() ? *r->front().scene_index : 99u;
  };
  EXPECT_EQ(pick(0.0), 1u);
  // 2.0 is the end of one scene and the start of the next; the later one wins.
  EXPECT_EQ(pick(2.0), 2u);
  EXPECT_EQ(pick(3.9), 2u);
  // Nothing starts at 6.0, so the last scene also owns its own end.
  EXPECT_EQ(pick(6.0), 3u);
  // The two scenes cover 0 to 2, so 2.5 has no match and the lookup returns an empty value.
  EXPECT_FALSE(find_scene_at_time(scene_list(2), 2.5).has_value());
}

}  // namespace
}  // namespace vlmr
