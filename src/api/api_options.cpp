/*
 * Turns the JSON options of an API request into the arguments of the command line and runs the
 * conversion through the same entry point the command line offers. Options pass through two tables
 * that map request keys to flags, while the output folder, the colour config and the expanded
 * frames are checked against the API's path rules. Building the arguments also gathers the files
 * the command will read. These are pinned before the caller is told that the options are no longer
 * needed, and the run then happens with those pins in scope.
 */
#include "api/api_options.h"

#include <fmt/format.h>

#include <array>
#include <set>
#include <utility>

#include "api/api_paths.h"
#include "cli/cli.h"
#include "convert/pipeline_inputs.h"
#include "foundation/json_io.h"
#include "foundation/text.h"

namespace vlmr {

namespace {

using Json = nlohmann::json;

// Options key -> command-line flag, applied in this order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kOptionFlags = {{
    {"conversionType", "type"},
    {"mp4Quality", "crf"},
    {"proresProfile", "prores-profile"},
    {"startFrame", "start-frame"},
    {"outputFormat", "output-format"},
    {"jpgQuality", "jpg-quality"},
    {"framerate", "framerate"},
    {"resolution", "resolution"},
    {"showTimecode", "timecode"},
    {"showFrameNumber", "frame-num"},
    {"videoCodec", "video-codec"},
    {"outputVideoContainer", "format"},
    {"preserveAlpha", "alpha"},
    {"cols", "cols"},
    {"rows", "rows"},
    {"backgroundColor", "background"},
    {"burnInFilename", "burn-in"},
    {"concurrency", "workers"},
    {"workers", "workers"},
    {"retries", "retries"},
    {"inColorspace", "in-space"},
    {"outColorspace", "out-space"},
    {"exrLayer", "plane"},
    {"planeName", "plane"},
    {"extractAll", "extract-all"},
}};

// One option of a clip export. An empty fallback marks the option as required, since a text that
// is still empty when the arguments are built is refused.
struct ClipFlag {
  std::string_view key;
  std::string_view flag;
  std::string_view fallback;
};
constexpr std::array<ClipFlag, 7> kClipFlags = {{
    {"clipOutputFormat", "format", "gif"},
    {"clipStart", "start", "0"},
    {"clipEnd", "end", ""},
    {"clipGifWidth", "width", "480"},
    {"clipGifFps", "gif-fps", "15"},
    {"clipGifQuality", "gif-quality", "balanced"},
    {"clipGifLoop", "gif-loop", "true"},
}};

// The pointer leads into `object` and is good only while that lives. A member holding JSON null is
// found and returned, so callers that treat null as absent test for it themselves.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

bool text_is(const Json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// The frames that a conversion expands its inputs into, each held to the
// input policy. They are kept under the names the conversion's tools are
// given, so that every frame is read through what was checked; a frame
// that is a link is refused with the policy's text when it is pinned.
Result<std::vector<std::filesystem::path>> check_expanded_frames(
    const ApiState& state, bool sequences_only, const std::vector<std::string>& file_paths) {
  std::vector<std::filesystem::path> inputs(file_paths.begin(), file_paths.end());
  std::vector<ImageSequence> sequences;
  if (sequences_only) {
    auto collected = collect_convert_inputs(inputs);
    if (!collected) return std::move(collected).take_error();
    sequences = std::move(*collected);
  } else {
    // Many frames of one sequence given as inputs expand into it once.
    std::set<std::string> covered;
    for (const auto& input : inputs) {
      // With 100 frames of one sequence as inputs, the first brings in all 100 and the other 99
      // are skipped here; otherwise the list would hold 10,000 entries.
      if (covered.contains(input.native())) continue;
      auto sequence = image_input_sequence(input);
      if (!sequence) return std::move(sequence).take_error();
      // An input that belongs to no sequence adds nothing here; api_options_to_cli_args already
      // lists it among the files to read.
      if (!*sequence) continue;
      for (const auto& frame : (*sequence)->files) covered.insert(frame.native());
      sequences.push_back(std::move(**sequence));
    }
  }
  std::vector<std::filesystem::path> frames;
  for (const auto& sequence : sequences) {
    for (const auto& frame : sequence.files) {
      auto checked = check_api_input_path(state, frame.native());
      if (!checked) return std::move(checked).take_error();
      frames.push_back(frame);
    }
  }
  return frames;
}

}  // namespace

// Strings pass unchanged, even empty ones, and numbers take their JSON form, so 23 becomes "23".
// Null, arrays and objects are errors, so a caller that allows null must skip it first.
Result<std::string> api_option_text(const Json& value) {
  if (value.is_boolean()) return std::string(value.get<bool>() ? "true" : "false");
  if (value.is_number()) return dump_json(value);
  if (value.is_string()) return value.get<std::string>();
  return fail("Option must be a string, number or boolean");
}

Result<std::vector<std::string>> build_api_cli_args(
    const ApiState& state, std::string_view command, const std::vector<std::string>& file_paths,
    const Json& options, std::vector<std::filesystem::path>* read_files) {
  if (!options.is_null() && !options.is_object()) return fail("options must be an object");
  std::vector<std::string> args{std::string(command)};
  // The default depends on the key being absent: a null mp4Quality suppresses it here and is
  // skipped in the table loop, leaving no --crf at all.
  if (command == "convert" && !member(options, "mp4Quality")) args.emplace_back("--crf=23");

  const Json* type = member(options, "conversionType");
  if (command == "convert") {
    auto frames = check_expanded_frames(state, text_is(type, "seq-to-mp4"), file_paths);
    if (!frames) return std::move(frames).take_error();
    if (read_files) read_files->insert(read_files->end(), frames->begin(), frames->end());
  }
  for (const auto& path : file_paths) args.push_back(fmt::format("--input={}", path));

  // A view into `options`, not a copy; it stays empty for an absent or null outputDir, and the
  // resolver then gets no requested folder.
  std::optional<std::string_view> requested;
  if (const Json* dir = member(options, "outputDir"); dir && !dir->is_null()) {
    if (!dir->is_string()) return fail("outputDir must be a string");
    requested = dir->get_ref<const std::string&>();
  }
  auto out_dir = resolve_api_output_dir(state, requested);
  if (!out_dir) return std::move(out_dir).take_error();
  args.push_back(fmt::format("--out-dir={}", out_dir->native()));

  // Arguments follow the table's order, not the client's. Two keys may share a flag: concurrency 2
  // with workers 4 gives --workers=2, then --workers=4.
  for (const auto& [key, flag] : kOptionFlags) {
    const Json* value = member(options, key);
    if (!value || value->is_null()) continue;
    auto text = api_option_text(*value);
    if (!text) return std::move(text).take_error();
    args.push_back(fmt::format("--{}={}", flag, *text));
  }

  if (const Json* ocio = member(options, "ocioConfig"); ocio && ocio->is_string()) {
    const std::string& text = ocio->get_ref<const std::string&>();
    // An empty text or one starting with "bundled" names no file of the client, so it adds neither
    // an argument nor a file to pin.
    if (!text.empty() && !starts_with(text, "bundled")) {
      auto config = check_api_input_path(state, text);
      if (!config) return std::move(config).take_error();
      args.push_back(fmt::format("--ocio={}", config->native()));
      // The same checked path goes into the argument and the pin list, so the name the tool is
      // given is the one that was pinned.
      if (read_files) read_files->push_back(*config);
    }
  }

  if (text_is(type, "clip-to-gif")) {
    const Json* format = member(options, "clipOutputFormat");
    const bool gif =
        !(format && format->is_string()) || format->get_ref<const std::string&>() == "gif";
    // With only clipEnd 4.5 given, this adds --format=gif, --start=0, --end=4.5, --width=480,
    // --gif-fps=15, --gif-quality=balanced and --gif-loop=true. Unlike in the table above, a null
    // value is an error here.
    for (const ClipFlag& row : kClipFlags) {
      std::string text(row.fallback);
      if (const Json* value = member(options, row.key)) {
        auto given = api_option_text(*value);
        if (!given) return std::move(given).take_error();
        text = std::move(*given);
      }
      // Also refuses an empty string sent for an option that has a fallback. It runs before the
      // width is dropped, so an empty clipGifWidth fails for other formats too.
      if (text.empty()) return fail(fmt::format("{} is required", row.key));
      if (row.flag == "width" && !gif) continue;
      args.push_back(fmt::format("--{}={}", row.flag, text));
    }
  }
  return args;
}

Result<Json> api_options_to_cli_args(const ApiState& state, std::string_view command,
                                     const std::vector<std::string>& file_paths,
                                     const Json& options, const CancelFlag& cancel,
                                     const ProgressSender& progress,
                                     const std::function<void()>& options_read) {
  std::vector<std::filesystem::path> read_files(file_paths.begin(), file_paths.end());
  auto args = build_api_cli_args(state, command, file_paths, options, &read_files);
  if (!args) return std::move(args).take_error();
  // Every file the command reads is opened once, right after its check, and
  // its tools read what was opened; nothing of it reaches another request.
  const auto inputs = api_input_pins(state);
  if (auto pinned = pin_api_inputs(state, *inputs, read_files); !pinned)
    return std::move(pinned).take_error();
  // From here on only `args` and the pins are used, and `args` owns its texts, so the caller may
  // release the options. A failure above returns without this call.
  if (options_read) options_read();
  // Must outlive the run: it is destroyed only after the conversion has returned its result.
  ToolInputsScope scope(inputs);
  return run_cli_conversion_args(*args, cancel, progress, {state.tools, state.probes});
}

}  // namespace vlmr
