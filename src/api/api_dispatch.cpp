/*
 * Turns an operation's name and JSON body into a call of the function that does the work, and
 * holds the option readers and checks for this. dispatch_api_operation finds the `options` member
 * and passes it on by reference, and failures travel back as Result errors whose HTTP status is
 * looked up by name in a table. File paths taken from the body here are checked before they are
 * used. Some operations are handed a `body_read` callback: once it has run, the body and all
 * references into it are gone, so whatever is needed later must be copied first.
 */
#include "api/api_dispatch.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <utility>

#include "api/api_library_ops.h"
#include "api/api_options.h"
#include "api/api_paths.h"
#include "api/api_reference_ops.h"
#include "api/api_scene_ops.h"
#include "cli/cli.h"
#include "convert/pipeline_color.h"
#include "convert/pipeline_inputs.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "mediain/image_kind.h"
#include "reference/reference_url.h"

namespace vlmr {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The status with which a failure of each operation is reported. Each name here must also have a
// branch in dispatch_api_operation. The size is written out: a removed entry without a lower count
// would leave an empty name with status 0.
constexpr std::array<std::pair<std::string_view, unsigned>, 15> kOperations = {{
    {"create-grid", 400},
    {"convert-paths", 400},
    {"download-video", 500},
    {"detect-sequence", 400},
    {"ocio-colorspaces", 400},
    {"youtube-metadata", 500},
    {"analyze-scene-cuts", 500},
    {"prepare-edit-proxy", 400},
    {"export-scene-batch", 400},
    {"build-failure-report", 400},
    {"library-item-metadata", 400},
    {"resolve-output-preview", 400},
    {"export-youtube-segment", 500},
    {"prepare-youtube-preview", 400},
    {"export-youtube-scene-batch", 500},
}};

// Null when `object` is no object or lacks the key. A member that is JSON null still gives a
// pointer. The pointer leads into `object` and lives no longer than it.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A text member, or the empty text when missing or of another type.
std::string text_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// The JSON library throws when it writes out a string that is not UTF-8, and file names may hold
// any bytes, so such a path becomes an ordinary error here.
Result<std::string> path_text(const fs::path& path) {
  if (!is_valid_utf8(path.native())) return fail("path contains invalid UTF-8 characters");
  return path.native();
}

Result<Json> run_paths_command(const ApiState& state, std::string_view command, const Json& body,
                               const Json& options, const CancelFlag& cancel,
                               const ProgressSender& progress,
                               const std::function<void()>& body_read) {
  const Json* list = member(body, "filePaths");
  if (!list || !list->is_array()) return fail("filePaths must be an array");
  // Both ends are included: 1 and 256 files pass, 0 and 257 are refused before any path is looked
  // at.
  if (list->empty() || list->size() > 256) return fail("Select between 1 and 256 files");
  auto paths = collect_api_input_paths(state, *list);
  if (!paths) return std::move(paths).take_error();
  // Copies of the checked paths, not of the texts in the body, so they outlast it.
  std::vector<std::string> texts;
  for (const auto& path : *paths) texts.push_back(path.native());
  // `body` and `options` are gone once `body_read` has run.
  return api_options_to_cli_args(state, command, texts, options, cancel, progress, body_read);
}

// Takes everything it needs out of the body, lets the body go, then runs the download command. A
// `path` member is added to the reply for the caller.
Result<Json> download_video(const ApiState& state, const Json& body, const CancelFlag& cancel,
                            const ProgressSender& progress,
                            const std::function<void()>& body_read) {
  const std::string link = text_member(body, "url");
  const Json* format = member(body, "format");
  const Json* quality = member(body, "quality");
  const std::string format_text = format && format->is_string() ? format->get<std::string>() : "";
  // The download folder goes through the output policy, so a link planted
  // at output/downloads cannot lead the download out of the output root.
  auto folder = resolve_api_output_dir(state, "output/downloads");
  if (!folder) return std::move(folder).take_error();
  // A `quality` member overrides `format`: {"format":"best"} gives --quality=best, while
  // {"format":"best","quality":"720p"} gives --quality=720p.
  std::string quality_arg = format && format->is_string() ? format_text : "best";
  if (quality) quality_arg = quality->is_string() ? quality->get<std::string>() : "best";
  // Each value is joined to its option by "=", so a link that begins with a dash is still read as
  // a value.
  const std::vector<std::string> args{"download", fmt::format("--url={}", link),
                                      fmt::format("--quality={}", quality_arg),
                                      fmt::format("--out-dir={}", folder->native())};
  // Worked out before `body_read` runs, since `quality` and `format` point into the body.
  std::string label;
  if (quality && quality->is_string()) {
    label = quality->get<std::string>();
  } else if (format && format->is_string()) {
    label = format_text;
  }
  if (body_read) body_read();  // `body` is gone from here on
  auto result = run_cli_download_args(args, cancel, progress);
  if (!result) return result;
  Json reply = std::move(*result);
  if (reply.is_object()) {
    // For "best" the reply's `path` is the output file, for other labels the folder: the 720p
    // request above gets outputDirectory. It is null when the command did not report that member.
    const char* source = label == "best" ? "outputPath" : "outputDirectory";
    reply["path"] = reply.contains(source) ? reply[source] : Json(nullptr);
  }
  return reply;
}

// Returns an array of paths: the frames of the sequence the file belongs to, or just the file
// itself when its name is not that of a frame image or no sequence is found.
Result<Json> detect_sequence(const ApiState& state, const Json& body) {
  auto path = check_api_input_path(state, text_member(body, "filePath"));
  if (!path) return std::move(path).take_error();
  std::vector<fs::path> files{*path};
  if (has_frame_image_name(*path))
    if (auto sequence = detect_image_sequence(*path)) files = std::move(sequence->files);
  Json reply = Json::array();
  for (const auto& file : files) {
    // Frames found next to the named file have not been through the check it passed, so each is
    // checked by itself. One refusal fails the whole reply.
    auto checked = check_api_input_path(state, file.native());
    if (!checked) return std::move(checked).take_error();
    auto text = path_text(*checked);
    if (!text) return std::move(text).take_error();
    reply.push_back(std::move(*text));
  }
  return reply;
}

Result<Json> ocio_colorspaces(const ApiState& state, const Json& body) {
  const std::string text = text_member(body, "configPath");
  fs::path config;
  const auto inputs = api_input_pins(state);
  // No path, or any text that starts with "bundled", selects the config that resolve_ocio_config
  // finds; it is neither checked nor pinned as an input.
  if (text.empty() || starts_with(text, "bundled")) {
    config = resolve_ocio_config();
  } else {
    auto checked = check_api_input_path(state, text);
    if (!checked) return std::move(checked).take_error();
    config = std::move(*checked);
    // Read through what was checked, never by its name again.
    if (auto pinned = pin_api_inputs(state, *inputs, {config}); !pinned)
      return std::move(pinned).take_error();
  }
  // Must be set up before the config is listed, and lasts until the function returns.
  ToolInputsScope scope(inputs);
  auto spaces = list_ocio_colorspaces(config);
  if (!spaces) return std::move(spaces).take_error();
  auto config_text = path_text(config);
  if (!config_text) return std::move(config_text).take_error();
  return Json{{"colorspaces", *spaces}, {"configPath", *config_text}, {"ok", true}};
}

}  // namespace

// Empty for a name that is not in the table, so a caller can tell an unknown operation from one
// that has a status.
std::optional<unsigned> api_operation_failure_status(std::string_view name) {
  for (const auto& [known, status] : kOperations) {
    if (known == name) return status;
  }
  return std::nullopt;
}

// A missing or null member gives the fallback. Anything else must turn into a finite number, so
// infinity and NaN are refused with an error that names the key; a bad value never silently
// becomes the fallback.
Result<double> numeric_option(const Json& object, std::string_view key, double fallback) {
  const Json* value = member(object, key);
  if (!value || value->is_null()) return fallback;
  auto text = api_option_text(*value);
  if (!text) return std::move(text).take_error();
  auto number = parse_f64(*text);
  if (!number || !std::isfinite(*number)) return fail(fmt::format("Invalid {}", key));
  return *number;
}

Result<std::uint32_t> exact_u32(double value) {
  if (value - std::trunc(value) != 0.0 || !(value >= 0.0) || value > 4294967295.0)
    return fail("Expected unsigned integer");
  return static_cast<std::uint32_t>(value);
}

// Reads the options in turn and stops at the first bad one. The frame rate and GIF quality are
// checked for mp4 as well, so a bad gifFps fails an mp4 request.
Result<SegmentSettings> api_segment_options(const Json& options) {
  SegmentSettings settings;
  // Case is ignored here, so "GIF" is accepted, and a missing or non-text format means gif. The
  // quality names further down must match exactly.
  const std::string format =
      ascii_lower(member(options, "outputFormat") && member(options, "outputFormat")->is_string()
                      ? member(options, "outputFormat")->get<std::string>()
                      : std::string("gif"));
  if (format == "gif") {
    settings.codec = Codec::Gif;
  } else if (format == "mp4") {
    settings.codec = Codec::H264;
  } else {
    return fail("Segment format must be gif or mp4");
  }
  auto fps = numeric_option(options, "gifFps", 15);
  if (!fps) return std::move(fps).take_error();
  auto gif_fps = exact_u32(*fps);
  if (!gif_fps) return std::move(gif_fps).take_error();
  settings.gif_fps = *gif_fps;
  const Json* loop = member(options, "gifLoop");
  // Loops unless told otherwise by a real boolean: the text "false" still gives true.
  settings.gif_loop = loop && loop->is_boolean() ? loop->get<bool>() : true;
  const Json* quality_member = member(options, "gifQuality");
  const std::string quality = quality_member && quality_member->is_string()
                                  ? quality_member->get<std::string>()
                                  : "balanced";
  if (quality == "balanced") {
    settings.gif_quality = GifQuality::Balanced;
  } else if (quality == "smooth") {
    settings.gif_quality = GifQuality::Smooth;
  } else if (quality == "small") {
    settings.gif_quality = GifQuality::Small;
  } else {
    return fail("Invalid GIF quality");
  }
  if (settings.codec == Codec::Gif) {
    const Json* width = member(options, "gifWidth");
    // "original" leaves the width as SegmentSettings sets it. Otherwise a missing width means 480,
    // and a given one must be a whole number.
    if (!(width && width->is_string() && width->get_ref<const std::string&>() == "original")) {
      auto number = numeric_option(options, "gifWidth", 480);
      if (!number) return std::move(number).take_error();
      auto whole = exact_u32(*number);
      if (!whole) return std::move(whole).take_error();
      settings.width = *whole;
    }
  }
  return settings;
}

// Uses the metadata the request brought along when it fits the link, which saves a probe. Metadata
// that is unusable in some way is not an error: it falls through to the probe.
Result<ReferenceInfo> reference_info_for_request(const Json& options, std::string_view link,
                                                 const CancelFlag& cancel,
                                                 const ProgressSender& progress) {
  // Comes first so that a bad link is refused even when usable metadata came with it. The
  // normalized form itself is not kept.
  if (auto normalized = normalize_reference_url(link); !normalized)
    return std::move(normalized).take_error();
  const Json* metadata = member(options, "metadata");
  if (metadata && metadata->is_object()) {
    auto duration = numeric_option(*metadata, "duration", 0);
    if (duration && *duration > 0) {
      Json copy = *metadata;
      // The copy gets the duration as a plain number, in whatever accepted form it was sent,
      // before it is deserialized.
      copy["duration"] = *duration;
      auto info = deserialize_reference_info(copy);
      const auto id = reference_url_parts(link);
      // The id in the metadata must be that of the link, or the details of one video would be used
      // for another.
      if (info && id && *id == info->id) return std::move(*info);
    }
  }
  return probe_reference_info(link, cancel, progress);
}

// A clock set before 1970 gives a negative count, which would wrap to a huge unsigned value, so it
// is reported as 0.
unsigned __int128 unix_now_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos < 0 ? 0 : static_cast<unsigned __int128>(nanos);
}

// Compares the name with each operation in turn; a name that matches none becomes an error, not a
// crash.
Result<Json> dispatch_api_operation(const ApiState& state, std::string_view name, const Json& body,
                                    const CancelFlag& cancel, const ProgressSender& progress,
                                    const std::function<void()>& body_read) {
  // Read in place: a copy would double a large body's memory.
  static const Json kNoOptions;
  // Without an `options` member a null JSON value stands in. member finds nothing in it, so the
  // readers here fall back to their defaults.
  const Json* found = member(body, "options");
  const Json& options = found ? *found : kNoOptions;
  if (name == "create-grid")
    return run_paths_command(state, "grid", body, options, cancel, progress, body_read);
  // `options` points into `body`, so both end together when `body_read` runs. Only the grid,
  // convert and download branches pass that callback on; for the others the body must last until
  // they return.
  if (name == "convert-paths")
    return run_paths_command(state, "convert", body, options, cancel, progress, body_read);
  if (name == "download-video") return download_video(state, body, cancel, progress, body_read);
  if (name == "detect-sequence") return detect_sequence(state, body);
  if (name == "ocio-colorspaces") return ocio_colorspaces(state, body);
  if (name == "youtube-metadata") return youtube_metadata(body, cancel, progress);
  if (name == "prepare-youtube-preview")
    return prepare_youtube_preview(state, body, options, cancel, progress);
  if (name == "export-youtube-segment")
    return export_youtube_segment(state, body, options, cancel, progress);
  if (name == "library-item-metadata") return library_item_metadata(state, body);
  if (name == "resolve-output-preview") return resolve_output_preview(state, body);
  if (name == "build-failure-report") return build_failure_report(state, body);
  if (name == "analyze-scene-cuts")
    return analyze_scene_cuts(state, body, options, cancel, progress);
  if (name == "prepare-edit-proxy")
    return prepare_edit_proxy(state, body, options, cancel, progress);
  // The flag is the only difference between the two scene batch branches: false here, true for the
  // YouTube one.
  if (name == "export-scene-batch")
    return export_scene_batch(state, body, options, false, cancel, progress);
  if (name == "export-youtube-scene-batch")
    return export_scene_batch(state, body, options, true, cancel, progress);
  return fail(fmt::format("API route not yet implemented: {}", name));
}

}  // namespace vlmr
