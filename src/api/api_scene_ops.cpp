/*
 * Finds scene cuts in a local video, builds the scrub atlas used for editing it, and exports
 * chosen scenes as clips from a local video or a link. Each operation resolves the media tools,
 * has a local source checked and pinned before the tools read it, and gets its output folders from
 * resolve_api_output_dir. A ToolInputsScope must be open on the thread while tools run on a pinned
 * source. Failures return early as a Result error; success returns the JSON for the reply.
 */
#include "api/api_scene_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "api/api_paths.h"
#include "foundation/json_io.h"
#include "foundation/text.h"
#include "media/scene_export.h"
#include "mediain/media_probe.h"
#include "reference/source_cache.h"
#include "tools/tool_resolve.h"

namespace vlmr {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";
// These stand in when an option is missing or is no finite number. Both lie inside the limits
// analyze_scene_cuts applies, so they pass unchanged.
constexpr double kDefaultThreshold = 0.32;
constexpr double kDefaultMinSceneLength = 0.5;

// A text member, or the empty text when missing or of another type.
std::string text_member(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// JSON cannot write NaN or infinity, so such a value becomes an explicit null.
Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// The tools and the probe of a checked local source. The probe runs beside
// the tools' version checks; a resolution failure still comes first, as if
// the tools had been resolved before the path was looked at.
struct ProbedSource {
  MediaTools tools;
  MediaProbe probe;
  std::shared_ptr<InputPins> inputs;  // the source's tools read the checked file
};

Result<ProbedSource> resolve_tools_and_probe(const ApiState& state, std::string_view source,
                                             const CancelFlag& cancel) {
  auto path = check_api_input_path(state, source);
  if (!path) {
    // Resolved only for its error: with a missing tool and a refused path, the tool is what gets
    // reported.
    if (auto tools = state.tools->resolve({}, cancel); !tools) return std::move(tools).take_error();
    return std::move(path).take_error();
  }
  auto inputs = api_input_pins(state);
  // Pinned before any tool opens the source, so the probe and the later work read the file that
  // passed the check.
  if (auto pinned = pin_api_inputs(state, *inputs, {*path}); !pinned)
    return std::move(pinned).take_error();
  ToolInputsScope scope(inputs);
  std::optional<Result<MediaProbe>> probe;
  auto tools = state.tools->resolve(
      [&](const fs::path& ffprobe) {
        ToolInputsScope beside(inputs);  // may run on a thread of its own
        probe.emplace(state.probes->probe(MediaTools{{}, ffprobe}, *path, cancel));
      },
      cancel);
  if (!tools) return std::move(tools).take_error();
  // The callback was not called, so the probe runs here with the resolved tools. A failed probe is
  // reported only after the tools are known to be good.
  if (!probe) probe.emplace(state.probes->probe(*tools, *path, cancel));
  if (!*probe) return std::move(*probe).take_error();
  // The pins travel with the result because the scope opened here ends with this function; callers
  // open their own.
  return ProbedSource{std::move(*tools), std::move(**probe), std::move(inputs)};
}

Json scene_cuts_to_json(const std::vector<SceneCut>& cuts) {
  Json list = Json::array();
  for (const SceneCut& cut : cuts)
    list.push_back(Json{{"score", finite_or_null(cut.score)}, {"time", finite_or_null(cut.time)}});
  return list;
}

}  // namespace

// The result may be non-finite; number_option_or is what filters that.
std::optional<double> json_to_number(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return 0.0;
    case Json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::string: {
      const std::string_view text = trim_unicode_whitespace(value.get_ref<const std::string&>());
      if (text.empty()) return 0.0;
      return parse_f64(text);
    }
    case Json::value_t::array:
      if (value.empty()) return 0.0;
      // JavaScript converts an array through its text, where [true] reads "true" and is no number,
      // although a bare true is 1. Nested arrays recurse, so [["2"]] gives 2; for request bodies
      // kJsonDepthLimit bounds the depth.
      if (value.size() == 1 && !value[0].is_boolean() && !value[0].is_object())
        return json_to_number(value[0]);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// A convertible value wins over the fallback even when it looks like "off": a threshold of false
// gives 0, which analyze_scene_cuts then raises to 0.01.
double number_option_or(const Json& options, std::string_view key, double fallback) {
  const Json* value = json_member(options, key);
  if (!value) return fallback;
  const auto number = json_to_number(*value);
  return number && std::isfinite(*number) ? *number : fallback;
}

Json scene_rows_to_json(const std::vector<Scene>& scenes) {
  Json rows = Json::array();
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    const Scene& scene = scenes[i];
    // Rounding hides the noise of the subtraction: from 0.1 to 0.3 gives 0.19999999999999998,
    // which becomes 0.2. Start and end are sent unrounded.
    const double duration = std::round((scene.end - scene.start) * 1000000.0) / 1000000.0;
    rows.push_back(Json{{"duration", finite_or_null(duration)},
                        {"end", finite_or_null(scene.end)},
                        {"index", i},
                        {"start", finite_or_null(scene.start)}});
  }
  return rows;
}

Result<Json> decorate_atlas_urls(const ApiState& state, Assets atlas) {
  // Paths end up as JSON strings, and the JSON library throws when it writes text that is not
  // UTF-8, so they are refused here with a plain error.
  if (!is_valid_utf8(atlas.proxyPath.native()) || !is_valid_utf8(atlas.spritePath.native()))
    return fail(std::string(kInvalidPathText));
  const fs::path folder = atlas.spritePath.parent_path();
  // Segment files are looked for beside the sprite. Their URLs must be set before
  // serialize_atlas_result reads the plan.
  for (Segment& segment : atlas.plan.segments)
    segment.url = output_url_for_path(state.root, folder / segment.fileName);
  Json reply = serialize_atlas_result(atlas);
  reply["proxyUrl"] = output_url_for_path(state.root, atlas.proxyPath);
  reply["spriteUrl"] = atlas.plan.segments.empty() ? std::string() : atlas.plan.segments[0].url;
  return reply;
}

// The same settings serve every clip of a batch. Fields not assigned here keep the defaults of
// EncodeSettings.
EncodeSettings segment_encode_settings(const SegmentSettings& segment) {
  EncodeSettings settings;
  settings.width = segment.width;
  settings.height = segment.height;
  settings.fps = segment.fps;
  settings.first_frame = segment.start_frame;
  settings.show_timecode = segment.timecode;
  settings.show_frame_number = segment.frame_number;
  settings.gif_fps = segment.gif_fps;
  settings.gif_loop = segment.gif_loop;
  settings.gif_quality = segment.gif_quality;
  settings.prores_profile = segment.prores_profile;
  settings.codec = segment.codec;
  return settings;
}

Result<Json> analyze_scene_cuts(const ApiState& state, const Json& body, const Json& options,
                                const CancelFlag& cancel, const ProgressSender& progress) {
  auto source = resolve_tools_and_probe(state, text_member(body, "sourcePath"), cancel);
  if (!source) return std::move(source).take_error();
  ToolInputsScope scope(source->inputs);
  const MediaProbe& probe = source->probe;
  double threshold = number_option_or(options, "threshold", kDefaultThreshold);
  double minimum = number_option_or(options, "minSceneLength", kDefaultMinSceneLength);
  // Through the output policy, so a link planted at output/scene-cut-cache
  // cannot lead the cache's writes out of the output root.
  auto cache = resolve_api_output_dir(state, fmt::format("output/{}", kSceneCutCacheFolder));
  if (!cache) return std::move(cache).take_error();
  // Limited before detection, so the detector and the reply see the same values: a threshold of 5
  // becomes 0.99, a minimum of -2 becomes 0. NaN, which clamp would let through, was already
  // replaced by number_option_or.
  threshold = std::clamp(threshold, 0.01, 0.99);
  minimum = std::max(minimum, 0.0);
  auto detection =
      detect_scene_cuts_cached(source->tools, probe, *cache, cancel, threshold, minimum, progress);
  if (!detection) return std::move(detection).take_error();
  if (!is_valid_utf8(probe.path.native())) return fail(std::string(kInvalidPathText));
  // Threshold and minSceneLength are the values really used, not the ones asked for.
  Json result = {{"cached", detection->cached},
                 {"cuts", scene_cuts_to_json(detection->cuts)},
                 {"detectorVersion", kSceneDetectorVersion},
                 {"duration", finite_or_null(probe.duration)},
                 {"frameRate", finite_or_null(probe.fps)},
                 {"minSceneLength", minimum},
                 {"scenes", scene_rows_to_json(detection->scenes)},
                 {"sourcePath", probe.path.native()},
                 {"threshold", threshold}};
  return Json{{"result", std::move(result)}, {"success", true}};
}

Result<Json> prepare_edit_proxy(const ApiState& state, const Json& body, const Json& options,
                                const CancelFlag& cancel, const ProgressSender& progress) {
  auto source = resolve_tools_and_probe(state, text_member(body, "sourcePath"), cancel);
  if (!source) return std::move(source).take_error();
  ToolInputsScope scope(source->inputs);
  // Only a JSON true asks for the check below; 1 or "true" does not.
  const Json* reuse = json_member(options, "reuseSource");
  // The atlas then plays the source itself, so the client must be able to
  // fetch it.
  if (reuse && reuse->is_boolean() && reuse->get<bool>() &&
      output_url_for_path(state.root, source->probe.path).empty())
    return fail("HTTP reuseSource requires a source under output or dev-samples.");
  const AtlasOptions atlas_options = parse_atlas_options(options);
  // The atlas goes under output, a served folder, so decorate_atlas_urls can give its files URLs.
  auto root = resolve_api_output_dir(state, "output/edit-proxy-cache");
  if (!root) return std::move(root).take_error();
  auto atlas = build_scrub_atlas(source->tools, source->probe, atlas_options, *root, "local",
                                 source->probe.path.native(), cancel, progress);
  if (!atlas) return std::move(atlas).take_error();
  return decorate_atlas_urls(state, std::move(*atlas));
}

// Tools, segment options and the output folder are settled before the source is probed or the link
// looked up, so a bad option fails early.
Result<Json> export_scene_batch(const ApiState& state, const Json& body, const Json& options,
                                bool link, const CancelFlag& cancel,
                                const ProgressSender& progress) {
  auto tools = state.tools->resolve({}, cancel);
  if (!tools) return std::move(tools).take_error();
  // A copy, because a default is added to it. An outputFormat the client sent, even null, is left
  // for api_segment_options to judge.
  Json segment_options = options.is_object() ? options : Json::object();
  if (!segment_options.contains("outputFormat")) segment_options["outputFormat"] = "mp4";
  auto segment = api_segment_options(segment_options);
  if (!segment) return std::move(segment).take_error();
  auto output_root = resolve_api_output_dir(state, std::nullopt);
  if (!output_root) return std::move(output_root).take_error();
  // The nanosecond clock in the name keeps the clips of separate exports apart.
  const fs::path folder = *output_root / fmt::format("Scenes_{}", unix_now_nanos());

  // One of these two is filled, depending on link, and decides which export runs at the end.
  std::optional<MediaProbe> local;
  std::optional<ReferenceInfo> info;
  // A local source's tools read the file that was checked.
  const auto inputs = api_input_pins(state);
  // Opened while the pins are still empty; pin_api_inputs below adds the local file to the same
  // object. For a link nothing is added.
  ToolInputsScope scope(inputs);
  const std::string url = text_member(body, "url");
  if (!link) {
    // Here the path comes from the options, while the analysis and the edit proxy read it from the
    // body.
    auto path = check_api_input_path(state, text_member(options, "sourcePath"));
    if (!path) return std::move(path).take_error();
    // A preview is a small stand-in of a link, not a source to cut from.
    if (path_within(*path, state.root / "output" / "youtube-preview-cache"))
      return fail("YouTube preview cannot be a local batch export source");
    if (auto pinned = pin_api_inputs(state, *inputs, {*path}); !pinned)
      return std::move(pinned).take_error();
    auto probe = probe_media(*tools, *path, cancel);
    if (!probe) return std::move(probe).take_error();
    local = std::move(*probe);
  } else {
    auto found = reference_info_for_request(options, url, cancel, progress);
    if (!found) return std::move(found).take_error();
    // The scene source below dereferences the duration, so a link without one must stop here.
    if (!found->duration) return fail("Reference duration is unavailable");
    info = std::move(*found);
  }
  // A missing selection is passed on as null for run_scene_export to interpret.
  const Json* found_selection = json_member(options, "selection");
  const Json selection = found_selection ? *found_selection : Json(nullptr);
  auto cache_root = resolve_api_output_dir(state, "output/reference-source-cache");
  if (!cache_root) return std::move(cache_root).take_error();
  const EncodeSettings settings = segment_encode_settings(*segment);
  if (local) return run_scene_export(*tools, *local, selection, settings, folder, cancel, progress);
  // The id names the source when the title is empty.
  const std::string& name = info->title.empty() ? info->id : info->title;
  return run_scene_export(*tools,
                          reference_scene_source(*tools, url, name, *info->duration, *cache_root),
                          selection, settings, folder, cancel, progress);
}

}  // namespace vlmr
