/*
 * Turns scenes into clip files by two routes and holds the two edits of a scene list.
 * run_scenes_job encodes a whole list into a staging folder and publishes it in one step, so a
 * failure leaves no output folder behind. run_scene_export parses a JSON selection into ranges,
 * plans one JSON item per range, creates the output folder and encodes straight into it; clips
 * finished before a failure stay there and the report records how far it got. Both routes encode
 * one clip at a time and stop at the first failure. Nothing is kept between calls.
 */
#include "media/scene_export.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <set>

#include "convert/pipeline.h"
#include "files/file_publish.h"
#include "files/record_file.h"
#include "foundation/errors.h"
#include "foundation/json_io.h"
#include "foundation/text.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

// In seconds. Frame times such as 1/24 have no exact binary form, so without this slack a split
// exactly one frame from a scene's edge could be refused.
constexpr double kFrameTolerance = 0.000000001;
// In seconds: the widest gap or overlap at which two neighbours still count as touching in a
// merge.
constexpr double kContiguousTolerance = 0.000001;

}  // namespace

// Runs with the default SceneAnalysisLimits, since no limits are passed, and moves the scenes out
// of the result.
Result<std::vector<Scene>> analyze_scenes(const MediaTools& tools, const MediaProbe& probe,
                                          const CancelFlag& cancel, const ProgressSender& progress,
                                          double threshold, double minimum) {
  auto analysis = run_scene_analysis(tools, probe, cancel, progress, threshold, minimum);
  if (!analysis) return std::move(analysis).take_error();
  return std::move(analysis->scenes);
}

// Built by hand so that every number goes through json_float_text: a whole second keeps its
// fraction (0.0) and a non-finite value becomes null.
std::string serialize_scenes_json(const std::vector<Scene>& scenes) {
  // The general path would put a line break between the brackets.
  if (scenes.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    out += fmt::format("  {{\n    \"start\": {},\n    \"end\": {}\n  }}",
                       json_float_text(scenes[i].start), json_float_text(scenes[i].end));
    // JSON allows no comma after the last element.
    out += i + 1 < scenes.size() ? ",\n" : "\n";
  }
  out += "]";
  return out;
}

// Three digits are a minimum width, not a limit: 7 gives scene_007.mp4 and 1000 gives
// scene_1000.mp4, so names stay unique but stop sorting as text beyond 999.
std::string scene_clip_name(std::size_t number) { return fmt::format("scene_{:03}.mp4", number); }

Result<fs::path> run_scenes_job(const MediaTools& tools, const MediaProbe& probe,
                                const std::vector<Scene>& scenes, const fs::path& output_dir,
                                const CancelFlag& cancel, const ProgressSender& progress) {
  // Checked before the staging folder is made, so an empty list leaves the disk untouched.
  if (scenes.empty()) return fail("내보낼 씬이 없습니다.");
  auto stage = prepare_stage_dir(output_dir);
  if (!stage) return std::move(stage).take_error();
  // Every clip keeps the source size and sound; the rest of the request is
  // fixed.
  EncodeSettings settings;
  settings.fps = 24.0;
  settings.first_frame = 1001;
  settings.codec = Codec::H264;
  settings.crf = 18;
  const float total = static_cast<float>(scenes.size());
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    // File numbers start at 1 while `i` starts at 0: scenes[0] becomes scene_001.mp4.
    const EncodeRequest request = make_encode_request(probe, stage->path() / scene_clip_name(i + 1),
                                                      settings, scenes[i].start, scenes[i].end);
    // The clip's own stages and progress would only repeat the job's.
    auto clip = run_encode_job(tools, request, cancel, ProgressSender{}, "영상 변환");
    if (!clip) return std::move(clip).take_error();  // the staging folder goes with `stage`
    // Counts finished clips: four scenes report 0.25, 0.5, 0.75 and 1.0. The 1.0 is sent before
    // the list is written and the folder published.
    send_progress(progress, static_cast<float>(i + 1) / total);
  }
  if (auto written =
          write_file_atomic(stage->path() / "scenes.json", serialize_scenes_json(scenes), 0644);
      !written)
    return std::move(written).take_error();
  // Must stay the last step: `stage` is moved away here, and whatever is not in the folder by now
  // is missing from the published result.
  return publish_stage_dir(std::move(*stage), output_dir);
}

// Snaps the time to a frame, then looks for a scene with room for it. At 24 fps, 2.51 s is frame
// 60.24, rounds to 60 and becomes 2.5 s; a scene 0-5 turns into 0-2.5 and 2.5-5. The list is
// changed only on success.
Result<std::size_t> split_scene_at(std::vector<Scene>& scenes, double time, double fps) {
  if (!std::isfinite(time) || !std::isfinite(fps) || !(fps > 0)) return fail("분할 위치 오류");
  // The scene is chosen by the snapped time, not the given one. At 24 fps, 5.01 snaps to 5.0, so
  // with a scene boundary at 5.0 the split is refused.
  const double split = std::round(time * fps) / fps;
  const double frame = 1.0 / fps;
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    // A copy, because the old end is still needed after scenes[i].end is overwritten, and the
    // insert may move the vector's storage.
    const Scene scene = scenes[i];
    // Both halves need a full frame, so a scene shorter than two frames can never be split.
    if (split >= scene.start + frame - kFrameTolerance &&
        split <= scene.end - frame + kFrameTolerance) {
      scenes[i].end = split;
      scenes.insert(scenes.begin() + static_cast<std::ptrdiff_t>(i) + 1, Scene{split, scene.end});
      return i + 1;
    }
  }
  return fail("씬 내부의 프레임에서 분할해주세요.");
}

Result<std::size_t> merge_scene_with_neighbour(std::vector<Scene>& scenes, std::size_t position) {
  if (scenes.size() < 2 || position >= scenes.size()) return fail("병합할 인접 씬이 없습니다.");
  // The pair to join starts at `first`. Of three scenes, position 0 gives 0 and position 2, having
  // no next scene, gives 1. The check above ensures at least two scenes, so `position - 1` cannot
  // wrap below zero.
  const std::size_t first = position + 1 < scenes.size() ? position : position - 1;
  Scene& a = scenes[first];
  const Scene& b = scenes[first + 1];
  // Joining across a gap would add footage that belonged to neither scene.
  if (!(std::isfinite(a.end) && std::isfinite(b.start) &&
        std::abs(a.end - b.start) <= kContiguousTolerance))
    return fail("이어지는 씬만 병합할 수 있습니다.");
  // `b` refers to the element erased next, so its end has to be taken first.
  a.end = b.end;
  scenes.erase(scenes.begin() + static_cast<std::ptrdiff_t>(first) + 1);
  return first;
}

// ---- Scene selection ------------------------------------------------------------

namespace {

using nlohmann::json;

// Returns a reference into `object` or to a shared empty object, so `object` must outlive the
// result. Callers can test the type without a separate absence check: a missing "scenes" is simply
// not an array.
const json& member_or_empty(const json& object, std::string_view key) {
  static const json kEmptyObject = json::object();
  if (!object.is_object()) return kEmptyObject;
  const auto it = object.find(key);
  return it == object.end() ? kEmptyObject : *it;
}

// A non-negative JSON integer, whether it was read as signed or unsigned.
std::optional<std::uint64_t> non_negative_integer(const json& value) {
  // The library stores a parsed 5 as unsigned but a value built from a signed integer as signed,
  // so both kinds are tested. Floating-point numbers such as 5.0 are refused.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// A scene's own "index" wins; when it is absent, negative or not an integer (the text "3", for
// example), the position in the list stands in.
std::optional<std::uint64_t> scene_index_of(const json& scene, std::size_t position) {
  if (scene.is_object())
    if (const auto it = scene.find("index"); it != scene.end())
      if (auto index = non_negative_integer(*it)) return index;
  return position;
}

// The first unreadable scene fails the whole selection. The count is checked afterwards, so a bad
// scene is reported ahead of a wrong number of scenes.
Result<SceneSelection> ranges_of_positions(const json& scenes,
                                           const std::vector<std::size_t>& positions,
                                           double duration) {
  SceneSelection ranges;
  for (std::size_t position : positions) {
    auto range = selected_scene_range(scenes, position, duration);
    if (!range) return std::move(range).take_error();
    ranges.push_back(*range);
  }
  if (ranges.empty() || ranges.size() > kMaxSceneSelection)
    return fail("Select between 1 and 120 scenes");
  return ranges;
}

}  // namespace

Result<double> read_number_field(const json& object, std::string_view key) {
  const std::string missing = fmt::format("Missing or invalid {}", key);
  if (!object.is_object()) return fail(missing);
  const auto it = object.find(key);
  if (it == object.end()) return fail(missing);
  // Stays empty for null, booleans, arrays and objects, which then get the same message as a
  // missing field.
  std::optional<double> number;
  if (it->is_number()) {
    number = it->get<double>();
  } else if (it->is_string()) {
    number = parse_f64(it->get_ref<const std::string&>());
  }
  if (!number) return fail(missing);
  // Keeps NaN and infinity away from callers, whose range comparisons would not catch a NaN.
  if (!std::isfinite(*number)) return fail(fmt::format("Invalid {}", key));
  return *number;
}

Result<SceneRange> parse_scene_range(const json& object, std::optional<std::uint64_t> scene_index,
                                     double duration) {
  auto start = read_number_field(object, "start");
  if (!start) return std::move(start).take_error();
  auto end = read_number_field(object, "end");
  if (!end) return std::move(end).take_error();
  // One millisecond of slack at the end absorbs rounding in the caller's numbers: for a duration
  // of 10, an end of 10.0005 passes and is kept as it is, while 10.002 fails.
  if (*end > duration + 0.001 || *start < 0 || *end <= *start)
    return fail(
        fmt::format("Scene range must satisfy 0 <= start < end <= {}", format_rate(duration)));
  return SceneRange{scene_index, *start, *end, *end - *start};
}

// Accepts 3 as well as the text "3". With five scenes, 4 is the highest index allowed.
Result<std::uint64_t> parse_selected_index(const json& element, std::size_t scene_count) {
  std::optional<std::uint64_t> value = non_negative_integer(element);
  if (element.is_string()) {
    if (auto parsed = parse_whole_number<std::uint64_t>(element.get_ref<const std::string&>()))
      value = parsed;
  }
  if (!value) return fail("Invalid selected index");
  if (*value >= scene_count) return fail("Selected scene index is out of bounds");
  return *value;
}

// `at` throws for a position outside the list, so callers check positions against the list size
// first.
Result<SceneRange> selected_scene_range(const json& scenes, std::size_t position, double duration) {
  const json& scene = scenes.at(position);
  return parse_scene_range(scene, scene_index_of(scene, position), duration);
}

// With scenes 0-2 and 2-5, time 2 finds the second scene, and so does 5, because that scene is the
// last. Scenes without readable times are skipped. The returned pointer leads into `scenes` and is
// valid only while that list is unchanged.
std::optional<std::pair<std::size_t, const json*>> find_scene_at_time(const json& scenes,
                                                                      double time) {
  if (!scenes.is_array()) return std::nullopt;
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    const json& scene = scenes[i];
    auto start = read_number_field(scene, "start");
    if (!start || !(time >= *start)) continue;
    auto end = read_number_field(scene, "end");
    if (!end) continue;
    if (time < *end || (time == *end && i + 1 == scenes.size()))
      return std::pair<std::size_t, const json*>{i, &scene};
  }
  return std::nullopt;
}

Result<SceneSelection> parse_scene_selection(const json& selection, double duration) {
  if (!std::isfinite(duration) || !(duration > 0))
    return fail("Actual probed duration is required");
  // A missing or non-text "mode" means the manual range.
  std::string mode = "selected_range";
  if (selection.is_object())
    if (const auto it = selection.find("mode"); it != selection.end() && it->is_string())
      mode = it->get<std::string>();
  // Its type is checked inside the modes that use it, because a manual range needs no scene list.
  const json& scenes = member_or_empty(selection, "scenes");

  if (mode == "selected_range") {
    auto range = parse_scene_range(member_or_empty(selection, "range"), std::nullopt, duration);
    if (!range) return std::move(range).take_error();
    return SceneSelection{*range};
  }
  if (mode == "current_scene") {
    auto time = read_number_field(selection, "currentTime");
    if (!time) return std::move(time).take_error();
    // A time equal to the duration is allowed, so that the very end of the source can still match
    // the last scene.
    if (*time < 0 || *time > duration) return fail("Current time is outside the source");
    if (!scenes.is_array()) return fail("Scene list is required");
    auto found = find_scene_at_time(scenes, *time);
    if (!found) return fail("Current scene was not found");
    auto range =
        parse_scene_range(*found->second, scene_index_of(*found->second, found->first), duration);
    if (!range) return std::move(range).take_error();
    return SceneSelection{*range};
  }
  if (mode == "checked_scenes") {
    if (!scenes.is_array()) return fail("Scene list is required");
    const json& indices = member_or_empty(selection, "selectedIndices");
    if (!indices.is_array()) return fail("Selected indices are required");
    // The set drops duplicates and sorts: [3, 1, 3] yields positions 1 and 3, so clips follow list
    // order rather than the order of checking.
    std::set<std::size_t> positions;
    for (const json& element : indices) {
      auto position = parse_selected_index(element, scenes.size());
      if (!position) return std::move(position).take_error();
      positions.insert(static_cast<std::size_t>(*position));
    }
    return ranges_of_positions(scenes, {positions.begin(), positions.end()}, duration);
  }
  if (mode == "all_scenes") {
    if (!scenes.is_array()) return fail("Scene list is required");
    std::vector<std::size_t> positions(scenes.size());
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
    return ranges_of_positions(scenes, positions, duration);
  }
  return fail(fmt::format("Unsupported scene selection mode: {}", mode));
}

// ---- Scene batch export -----------------------------------------------------------

namespace {

// Counts characters, not bytes. Each becomes one ASCII byte, so a stem is never longer than 80
// bytes.
constexpr std::size_t kStemCharacters = 80;

// A NaN held as a JSON number turns into null only when dumped; storing null at once keeps the
// returned object and the written report alike.
json finite_or_null(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

json scene_index_json(const std::optional<std::uint64_t>& index) {
  return index ? json(*index) : json(nullptr);
}

// Seconds as whole milliseconds, halves away from zero, negatives 0.
std::uint64_t whole_milliseconds(double seconds) {
  // For example 0.0625 s is 62.5 ms and becomes 63.
  const double ms = std::round(seconds * 1000.0);
  // Written as a negation so that NaN also ends up as 0.
  if (!(ms > 0)) return 0;
  // The literal rounds to 2^64 as a double, and converting a double that large to 64 bits is
  // undefined, so it is capped first.
  if (ms >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(ms);
}

}  // namespace

// A multi-byte character becomes a single "_": "컷 1.mp4" gives "__1.mp4".
std::string sanitize_scene_stem(std::string_view name) {
  std::string out;
  std::size_t characters = 0;
  for (std::size_t pos = 0; pos < name.size() && characters < kStemCharacters; ++characters) {
    const unsigned char c = static_cast<unsigned char>(name[pos]);
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                         (c >= 'A' && c <= 'Z') || c == '.' || c == '_' || c == '-';
    if (c < 0x80) {
      out.push_back(allowed ? static_cast<char>(c) : '_');
      ++pos;
    } else {
      out.push_back('_');
      next_code_point(name, pos);
    }
  }
  return out;
}

// The cut to 80 characters comes before the trimming, so the result can be shorter than 80 even
// for a long name.
std::string clean_scene_stem(std::string_view name) {
  // Non-UTF-8 names are read as text with replacement characters first.
  const std::string text = utf8_lossy(name);
  std::string stem = sanitize_scene_stem(text);
  const auto first = stem.find_first_not_of('_');
  // Covers an empty name and one made up entirely of replaced characters: "가나다" becomes "___" and
  // then "clip".
  if (first == std::string::npos) return "clip";
  // "__a_b_" has its first kept character at 2 and its last at 4, so three characters remain:
  // "a_b".
  stem = stem.substr(first, stem.find_last_not_of('_') - first + 1);
  return stem;
}

std::string local_scene_stem(const fs::path& source) {
  const std::string name = source.filename().native();
  if (name.empty()) return "clip";
  std::string stem = name;
  if (name != "..") {
    const auto dot = name.rfind('.');
    // Only the last extension goes ("a.b.mp4" gives "a.b"), and a leading dot does not start one,
    // so ".mov" stays whole.
    if (dot != std::string::npos && dot > 0) stem = name.substr(0, dot);
  }
  if (!is_valid_utf8(stem)) return "clip";
  return clean_scene_stem(stem);
}

// Stem "clip", number 2, from 1.5 to 3.25 s gives "clip_shot_002_000001500-000003250" plus the
// codec's extension.
std::string scene_export_file_name(std::string_view stem, std::uint64_t number, double start,
                                   double end, Codec codec) {
  return fmt::format("{}_shot_{:03}_{:09}-{:09}.{}", stem, number, whole_milliseconds(start),
                     whole_milliseconds(end), codec_extension(codec));
}

json make_scene_export_item(std::size_t position, const SceneRange& range,
                            const fs::path& output_dir, std::string_view stem, Codec codec) {
  // The number follows the scene, not its place in the batch: scene index 4 is shot 005 even when
  // exported first. A manual range has no index and uses its position.
  const std::uint64_t number =
      range.scene_index ? *range.scene_index + 1 : static_cast<std::uint64_t>(position) + 1;
  const fs::path output =
      output_dir / scene_export_file_name(stem, number, range.start, range.end, codec);
  json item = json::object();
  item["duration"] = finite_or_null(range.end - range.start);
  item["end"] = finite_or_null(range.end);
  item["itemIndex"] = position;
  item["outputPath"] = output.native();
  item["sceneIndex"] = scene_index_json(range.scene_index);
  item["start"] = finite_or_null(range.start);
  return item;
}

// Up to and including the creation of the folder, a failure returns an error and leaves nothing on
// disk; from then on, a failed preparation or clip goes into the report instead.
Result<json> run_scene_export(const MediaTools& tools, const SceneExportSource& source,
                              const json& selection, const SceneExportSettings& settings,
                              const fs::path& output_dir, const CancelFlag& cancel,
                              const ProgressSender& progress) {
  // The variant has two alternatives, so one pointer is set and the other null; the code below
  // takes a null `local` to mean a reference.
  const auto* local = std::get_if<MediaProbe>(&source);
  const auto* reference = std::get_if<ReferenceSceneSource>(&source);
  // The manifest and the report hold both paths as text.
  if ((local && !is_valid_utf8(local->path.native())) || !is_valid_utf8(output_dir.native()))
    return fail(std::string(kInvalidUtf8PathText));
  const double duration = local ? local->duration : reference->duration;
  auto ranges = parse_scene_selection(selection, duration);
  if (!ranges) return std::move(ranges).take_error();

  const std::string stem =
      local ? local_scene_stem(local->path) : clean_scene_stem(reference->name);
  // Every clip is planned before any is encoded, so the manifest also lists those a failure or
  // cancel leaves out.
  json items = json::array();
  for (std::size_t i = 0; i < ranges->size(); ++i)
    items.push_back(make_scene_export_item(i, (*ranges)[i], output_dir, stem, settings.codec));
  // Repeats the default of parse_scene_selection; the two must agree, or the manifest would name a
  // mode that was not used.
  std::string mode = "selected_range";
  if (selection.is_object())
    if (const auto it = selection.find("mode"); it != selection.end() && it->is_string())
      mode = it->get<std::string>();
  json manifest = json::object();
  manifest["duration"] = finite_or_null(duration);
  manifest["itemCount"] = items.size();
  manifest["items"] = items;
  manifest["mode"] = mode;
  manifest["outputDir"] = output_dir.native();
  manifest["outputFormat"] = std::string(codec_extension(settings.codec));
  if (local) {
    manifest["sourceKind"] = "local";
    manifest["sourcePath"] = local->path.native();
  } else {
    manifest["sourceKind"] = "youtube_original";
    manifest["sourcePath"] = nullptr;
    manifest["sourceUrl"] = reference->link;
  }
  manifest["version"] = 1;

  // One new folder: a missing parent is an error, not something to create.
  if (::mkdir(output_dir.c_str(), 0777) != 0) return fail(last_io_error_text());

  // A reference becomes one local file for the whole batch; its hold (the
  // cache entry's lock) lasts until this function returns.
  std::optional<Result<PreparedSceneSource>> prepared;
  // Runs after the folder is created, so an output folder that already exists fails the export
  // before the reference is prepared.
  if (reference) {
    prepared = reference->prepare ? reference->prepare(cancel, progress)
                                  : Result<PreparedSceneSource>(fail("no reference source"));
  }
  // Stays null when a reference could not be prepared; the loop then leaves before using it.
  const MediaProbe* clip_source = local;
  if (prepared && prepared->ok()) clip_source = &(*prepared)->probe;

  EncodeSettings clip_settings = settings;
  clip_settings.crf = kSceneExportCrf;
  const std::size_t count = ranges->size();
  json results = json::array();
  // Remains null in the report when every clip succeeds.
  json failure = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    const json& item = items[i];
    const std::string label =
        fmt::format("씬 {}/{} · {}", i + 1, count, encode_stage_label(settings.codec));
    auto fail_item = [&](std::string error) {
      failure = json::object();
      failure["error"] = std::move(error);
      failure["itemIndex"] = i;
      failure["outputPath"] = item["outputPath"];
      failure["sceneIndex"] = item["sceneIndex"];
    };
    // Tested before the preparation result, so a cancel during preparation is reported as a cancel
    // and not as whatever error it caused.
    if (cancel.is_set()) {
      fail_item(std::string(kCancelledText));
      break;
    }
    if (prepared && !prepared->ok()) {
      fail_item(prepared->error());
      break;
    }
    // Read back from the item, so the encoder writes to the very path the manifest names.
    const fs::path output = item["outputPath"].get<std::string>();
    // A downloaded source may end a little before the reference's stated
    // length: the last clip stops where the file does.
    const double end =
        local ? (*ranges)[i].end : std::fmin((*ranges)[i].end, clip_source->duration);
    const EncodeRequest request =
        make_encode_request(*clip_source, output, clip_settings, (*ranges)[i].start, end);
    auto clip = run_encode_job(tools, request, cancel, progress, label);
    if (!clip) {
      fail_item(clip.error());
      break;
    }
    json result = item;
    // Replaces the planned path with the one the encode job returned.
    result["outputPath"] = clip->native();
    result["success"] = true;
    results.push_back(std::move(result));
  }

  // A selection holds at least one range, so an empty result list never counts as success.
  const bool success = results.size() == count;
  json paths = json::array();
  for (const json& result : results) paths.push_back(result["outputPath"]);
  json report = json::object();
  report["cancelled"] = cancel.is_set();
  report["failure"] = failure;
  report["manifest"] = manifest;
  report["outputDir"] = output_dir.native();
  // Some clips but not all, such as two of five; a batch without a single clip is not partial.
  report["partial"] = !success && !results.empty();
  report["path"] = paths.empty() ? json(nullptr) : paths.front();
  report["paths"] = paths;
  report["results"] = results;
  report["success"] = success;

  // Reached after a failure or cancel too, since the loop only breaks. If the write fails, the
  // finished clips remain in the folder although the caller gets an error.
  send_stage(progress, std::string_view("씬 결과 목록 저장"));
  if (auto written =
          write_new_file(output_dir / kSceneExportReportName, dump_json(report, 2), 0666);
      !written)
    return std::move(written).take_error();
  return report;
}

}  // namespace vlmr
