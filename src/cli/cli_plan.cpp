#include "cli/cli_plan.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "batch/frame_jobs.h"
#include "batch/queue.h"
#include "batch/sequence_batch.h"
#include "cli/cli_option_values.h"
#include "cli/cli_output.h"
#include "cli/cli_paths.h"
#include "cli/cli_results.h"
#include "convert/pipeline_inputs.h"
#include "foundation/date.h"
#include "foundation/errors.h"
#include "foundation/file_publish.h"
#include "foundation/json_io.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "media/grid.h"
#include "media/scene_export.h"
#include "reference/download.h"
#include "tools/tool_resolve.h"

namespace vlmr {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string first_or(const OptionMap& options, std::string_view name, std::string_view fallback) {
  return option_value(options, name).value_or(std::string(fallback));
}

// A decimal size by the parser's rule; nothing for an unusable text.
std::optional<std::uint32_t> size_value(std::string_view text) {
  auto parsed = parse_decimal_u32(text);
  if (auto* v = std::get_if<std::uint32_t>(&parsed)) return *v;
  return std::nullopt;
}

// One side of "W:H": "-2" means none.
Result<std::optional<std::uint32_t>> resolution_side(std::string_view text,
                                                     std::string_view error) {
  if (text == "-2") return std::optional<std::uint32_t>();
  auto value = size_value(text);
  if (!value) return fail(std::string(error));
  return std::optional<std::uint32_t>(*value);
}

Result<Codec> output_codec(const OptionMap& options, std::string_view default_container) {
  const std::string container = first_or(options, "format", default_container);
  if (option_value(options, "output-format") == std::optional<std::string>("gif"))
    return Codec::Gif;
  if (container == "gif") return Codec::Gif;
  if (has_option(options, "alpha")) return Codec::ProResAlpha;
  if (container == "mov") return Codec::ProRes;
  if (container != "mp4") return fail("출력 컨테이너 오류");
  const std::string codec = first_or(options, "video-codec", "h264");
  if (codec == "h264") return Codec::H264;
  if (codec == "h265" || codec == "hevc") return Codec::Hevc;
  return fail("영상 코덱 오류");
}

std::optional<double> optional_time(const OptionMap& options, std::string_view name,
                                    std::string* error) {
  auto text = option_value(options, name);
  if (!text) return std::nullopt;
  auto seconds = parse_time_seconds(*text);
  if (!seconds) {
    *error = seconds.error();
    return std::nullopt;
  }
  return *seconds;
}

}  // namespace

Result<std::uint32_t> resolve_start_frame(const OptionMap& options) {
  std::string_view read = "start-frame";
  if (!option_given(options, "start-frame")) {
    if (auto type = option_value(options, "type")) {
      if (*type == "video-to-seq" || *type == "mov-to-aces" || *type == "seq-to-mp4")
        read = "start";
    } else if (option_value(options, "preset") == std::optional<std::string>("qa_hq")) {
      read = "start";
    }
  }
  return option_u32(options, read, 1001);
}

Result<EncodeSettings> build_output_options(const ParsedArgs& args,
                                            std::string_view default_container) {
  const OptionMap& o = args.options;
  EncodeSettings s;
  auto codec = output_codec(o, default_container);
  if (!codec) return std::move(codec).take_error();
  s.codec = *codec;

  if (auto w = option_value(o, "width")) {
    auto v = size_value(*w);
    if (!v) return fail("너비 오류");
    s.width = *v;
  }
  if (auto h = option_value(o, "height")) {
    auto v = size_value(*h);
    if (!v) return fail("높이 오류");
    s.height = *v;
  }
  if (auto resolution = resolution_option(o); resolution && *resolution != "original") {
    auto colon = resolution->find(':');
    if (colon == std::string::npos) return fail("해상도는 width:height 형식입니다.");
    auto w = resolution_side(std::string_view(*resolution).substr(0, colon), "너비 오류");
    if (!w) return std::move(w).take_error();
    auto h = resolution_side(std::string_view(*resolution).substr(colon + 1), "높이 오류");
    if (!h) return std::move(h).take_error();
    s.width = *w;
    s.height = *h;
  }
  if (s.codec == Codec::Gif) {
    if (auto gif_width = option_value(o, "gif-width")) {
      if (*gif_width == "original") {
        s.width = std::nullopt;
      } else {
        auto v = size_value(*gif_width);
        if (!v) return fail("GIF 너비 오류");
        s.width = *v;
      }
    } else if (!option_given(o, "width")) {
      s.width = 480;
    }
    s.height = std::nullopt;
  }

  auto crf = option_u8(o, "crf", 18);
  if (!crf) return std::move(crf).take_error();
  s.crf = *crf;
  s.show_timecode = has_option(o, "timecode");
  s.show_frame_number = has_option(o, "frame-num");
  auto fps = option_f64(o, "framerate", 24);
  if (!fps) return std::move(fps).take_error();
  s.fps = *fps;
  auto first = resolve_start_frame(o);
  if (!first) return std::move(first).take_error();
  s.first_frame = *first;
  auto gif_fps = option_u32(o, "gif-fps", 15);
  if (!gif_fps) return std::move(gif_fps).take_error();
  s.gif_fps = *gif_fps;
  s.gif_loop = option_given(o, "gif-loop") ? has_option(o, "gif-loop") : true;
  const std::string quality = first_or(o, "gif-quality", "balanced");
  if (quality == "balanced")
    s.gif_quality = GifQuality::Balanced;
  else if (quality == "smooth")
    s.gif_quality = GifQuality::Smooth;
  else if (quality == "small")
    s.gif_quality = GifQuality::Small;
  else
    return fail("GIF 품질 오류");
  auto profile = option_u8(o, "prores-profile", 2);
  if (!profile) return std::move(profile).take_error();
  s.prores_profile = *profile;
  return s;
}

Result<json> build_conversion_options(const ParsedArgs& args) {
  const OptionMap& o = args.options;
  auto start_frame = resolve_start_frame(o);
  if (!start_frame) return std::move(start_frame).take_error();
  json out = {
      {"conversionType", first_or(o, "type", "video-to-mp4")},
      {"preserveAlpha", has_option(o, "alpha")},
      {"resolution", resolution_option(o).value_or("original")},
      {"showTimecode", has_option(o, "timecode")},
      {"showFrameNumber", has_option(o, "frame-num")},
      {"mp4Quality", first_or(o, "crf", "23")},
      {"videoCodec", first_or(o, "video-codec", "h264")},
      {"outputFormat", option_value(o, "output-format").value_or(first_or(o, "format", "png"))},
      {"framerate", first_or(o, "framerate", "24")},
      {"startFrame", std::to_string(*start_frame)},
      {"jpgQuality", first_or(o, "jpg-quality", "90")},
      {"proresProfile", first_or(o, "prores-profile", "2")},
      {"extractAll", has_option(o, "extract-all")},
  };
  const std::pair<const char*, const char*> optional_texts[] = {
      {"name", "preset"},           {"ocioConfig", "ocio"},
      {"inColorspace", "in-space"}, {"outColorspace", "out-space"},
      {"planeName", "plane"},       {"iconvertPath", "iconvert"}};
  for (auto [key, option] : optional_texts)
    if (auto v = option_value(o, option)) out[key] = *v;
  if (option_value(o, "output-format") == std::optional<std::string>("gif")) {
    std::string error;
    auto start = optional_time(o, "start", &error);
    if (!error.empty()) return fail(error);
    auto end = optional_time(o, "end", &error);
    if (!error.empty()) return fail(error);
    out["clipOutputFormat"] = "gif";
    out["clipStart"] = start ? json(*start) : json(nullptr);
    out["clipEnd"] = end ? json(*end) : json(nullptr);
    out["clipGifWidth"] = first_or(o, "gif-width", "480");
    out["clipGifFps"] = first_or(o, "gif-fps", "15");
    out["clipGifQuality"] = first_or(o, "gif-quality", "balanced");
    out["clipGifLoop"] = option_given(o, "gif-loop") ? has_option(o, "gif-loop") : true;
  }
  return out;
}

json build_grid_options(const OptionMap& o) {
  auto text_or_number = [&](const char* name, int fallback) {
    auto v = option_value(o, name);
    return v ? json(*v) : json(fallback);
  };
  return {{"cols", text_or_number("cols", 4)},
          {"rows", text_or_number("rows", 5)},
          {"burnInFilename", option_given(o, "burn-in") ? has_option(o, "burn-in") : true},
          {"showTimecode", has_option(o, "timecode")},
          {"showFrameNumber", has_option(o, "frame-num")},
          {"resolution", resolution_option(o).value_or("original")}};
}

ColorSettings resolve_color_settings(const OptionMap& o, bool towards_scene_linear) {
  ColorSettings c;
  c.config = option_given(o, "ocio") ? fs::path(*option_value(o, "ocio")) : resolve_ocio_config();
  c.input_space =
      first_or(o, "in-space", towards_scene_linear ? "Output - Rec.709" : "ACES - ACEScg");
  c.output_space =
      first_or(o, "out-space", towards_scene_linear ? "ACES - ACEScg" : "Output - Rec.709");
  return c;
}

namespace {

json options_object(const OptionMap& options) {
  json out = json::object();
  for (const auto& [name, values] : options) out[name] = values;
  return out;
}

}  // namespace

Result<std::vector<fs::path>> resolve_cli_inputs(const ParsedArgs& args, bool dry_run) {
  const std::string& command = args.command;
  if (command == "download") return std::vector<fs::path>{};
  auto values = args.options.find("input");
  if (values == args.options.end() || values->second.empty()) return fail("--input이 필요합니다.");
  const bool convert = command == "convert";
  const std::string type = first_or(args.options, "type", "video-to-mp4");
  // A folder of frames that holds a pipe or a device would otherwise give a
  // result with a hole in its frame numbers.
  const bool frame_folder = convert && (type == "aces-to-png" || type == "exr-extract");
  std::vector<fs::path> inputs;
  for (const std::string& value : values->second) {
    auto absolute = absolute_path(value);
    if (!absolute) return std::move(absolute).take_error();
    const fs::path& path = *absolute;
    struct stat st;
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (dry_run && (convert || command == "grid") && !(exists && S_ISREG(st.st_mode))) {
      inputs.push_back(path);
      continue;
    }
    if (exists && S_ISDIR(st.st_mode)) {
      std::vector<fs::path> files;
      std::error_code error;
      for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        struct stat entry;
        if (::stat(it->path().c_str(), &entry) != 0 || S_ISDIR(entry.st_mode)) continue;
        if (S_ISREG(entry.st_mode)) {
          files.push_back(it->path());
        } else if (frame_folder) {
          return fail(not_regular_input_text(it->path().native()));
        }
      }
      if (error) return fail(io_error_text(error, path));
      std::sort(files.begin(), files.end(),
                [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
      // A name that is no text could reach no report or result.
      for (const fs::path& file : files)
        if (!is_valid_utf8(file.native())) return fail(invalid_utf8_path_text(file.native()));
      inputs.insert(inputs.end(), files.begin(), files.end());
      continue;
    }
    if (!exists) return fail(missing_input_text(path.native()));
    if (!S_ISREG(st.st_mode)) return fail(not_regular_input_text(path.native()));
    if (convert && is_image_path(path)) {
      if (auto sequence = detect_image_sequence(path)) {
        if (auto files = check_sequence_files(*sequence); !files)
          return std::move(files).take_error();
        inputs.insert(inputs.end(), sequence->files.begin(), sequence->files.end());
        continue;
      }
    }
    inputs.push_back(path);
  }
  if (inputs.empty()) return fail("입력이 비어 있습니다.");
  if (convert) {
    std::set<std::string> seen;
    std::erase_if(inputs, [&](const fs::path& p) { return !seen.insert(p.native()).second; });
  }
  return inputs;
}

Result<json> build_dry_run_plan(const ParsedArgs& args, const std::vector<fs::path>& inputs) {
  const OptionMap& o = args.options;
  auto output = option_absolute_path(o, "output");
  if (!output) return std::move(output).take_error();
  const json output_value = output->empty() ? json(nullptr) : json(*output);
  if (args.command == "download") {
    std::string action = "download-video";
    if (option_value(o, "output-format") == std::optional<std::string>("gif")) {
      auto settings = build_output_options(args, "gif");
      if (!settings) return std::move(settings).take_error();
      action = "export-youtube-segment";
    }
    auto url = option_value(o, "url");
    return json{{"ok", true},
                {"command", "download"},
                {"mode", "dry-run"},
                {"action", action},
                {"url", url ? json(*url) : json(nullptr)},
                {"quality", first_or(o, "quality", "best")},
                {"output", output_value}};
  }

  json output_policy = nullptr;
  json options;
  if (args.command == "convert") {
    if (output->empty()) {
      auto settings = build_output_options(args, "mp4");
      if (!settings) return std::move(settings).take_error();
    }
    output_policy = {
        {"defaultOutputDir", first_or(o, "out-dir", "source/VellamoraVFX_Converted")},
        {"output", output_value},
        {"sampleFirst",
         inputs.empty() ? json(nullptr) : json(utf8_lossy(inputs.front().filename().native()))}};
    auto conversion = build_conversion_options(args);
    if (!conversion) return std::move(conversion).take_error();
    options = std::move(*conversion);
  } else if (args.command == "grid") {
    auto settings = build_output_options(args, "mp4");
    if (!settings) return std::move(settings).take_error();
    options = build_grid_options(o);
  } else {
    options = options_object(o);
  }
  json resolved = json::array();
  for (const auto& p : inputs) resolved.push_back(utf8_lossy(p.native()));
  struct stat st;
  const bool first_exists = !inputs.empty() && ::stat(inputs.front().c_str(), &st) == 0;
  return json{{"ok", true},
              {"command", args.command},
              {"mode", "dry-run"},
              {"conversionType", first_or(o, "type", "video-to-mp4")},
              {"input", inputs.empty() ? json(nullptr) : resolved.front()},
              {"resolvedInputCount", inputs.size()},
              {"inputCount", inputs.size()},
              {"resolvedInputs", resolved},
              {"outputPolicy", output_policy},
              {"options", options},
              {"rawArguments", options_object(o)},
              {"checks",
               {{"outputsCreated", false},
                {"inputExists", first_exists},
                {"inputIsFile", first_exists && S_ISREG(st.st_mode)}}}};
}

namespace {

Result<fs::path> encode_probed_video(const MediaTools& tools, const MediaProbe& probe,
                                     const EncodeSettings& settings, double start,
                                     std::optional<double> end, const fs::path& output,
                                     const CancelFlag& cancel, const ProgressSender& progress) {
  auto request = make_encode_request(probe, output, settings, start, end.value_or(probe.duration));
  return run_encode_job(tools, request, cancel, progress, encode_stage_label(settings.codec));
}

}  // namespace

Result<fs::path> convert_single_video(const MediaTools& tools, const EncodeSettings& settings,
                                      double start, std::optional<double> end,
                                      const fs::path& input, const fs::path& output,
                                      const CancelFlag& cancel, const ProgressSender& progress) {
  auto probe = probe_media(tools, input, cancel);
  if (!probe) return std::move(probe).take_error();
  return encode_probed_video(tools, *probe, settings, start, end, output, cancel, progress);
}

namespace {

struct PlanContext {
  const ParsedArgs& args;
  const std::vector<fs::path>& inputs;
  const MediaTools& tools;
  const CancelFlag& cancel;
  const ProgressSender& progress;
  // Probes of the first inputs (by position), made while the tools were
  // still being resolved; taken at the point where the plan probes.
  std::vector<Result<MediaProbe>>& first_probes;
  // oiiotool, resolved beside ffmpeg when the plan needs it.
  ResolvedOiiotool& oiiotool;
  // Only read and check the options: the plan returns before it creates,
  // probes or runs anything.
  bool check_only = false;
  // How a batch the plan ran ended (a partial completion is published too).
  std::optional<BatchCompletion>* batch = nullptr;

  // The folder of a published batch, its completion kept aside.
  Result<fs::path> batch_folder(Result<BatchCompletion> run) const {
    if (!run) return std::move(run).take_error();
    if (batch) *batch = *run;
    return run->folder;
  }

  Result<MediaProbe> probe_first_input() const {
    if (!first_probes.empty()) {
      Result<MediaProbe> probe = std::move(first_probes.front());
      first_probes.clear();
      return probe;
    }
    return probe_media_using(tools, inputs.front(), cancel, args.kept.probes.get());
  }
  std::vector<Result<MediaProbe>> take_first_probes() const {
    return std::exchange(first_probes, {});
  }
  ResolvedOiiotool take_oiiotool() const { return std::exchange(oiiotool, std::nullopt); }
};

Result<std::uint32_t> count_option(const OptionMap& o, std::string_view name,
                                   std::uint64_t fallback) {
  auto value = option_usize(o, name, fallback);
  if (!value) return std::move(value).take_error();
  // The batch runner and the pipelines clamp to their own ranges.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*value, UINT32_MAX));
}

std::optional<std::string_view> single_extension(Codec codec, bool single) {
  if (!single) return std::nullopt;
  return codec_extension(codec);
}

// The conversion type (the parser has already filled it from a preset).
std::string conversion_type(const OptionMap& o) { return first_or(o, "type", "video-to-mp4"); }

Result<fs::path> plan_convert(const PlanContext& c) {
  const OptionMap& o = c.args.options;
  const std::string type = conversion_type(o);
  const bool single = c.inputs.size() == 1;
  // Batches read their queue settings; single runs pass their own.
  std::uint32_t workers = 2;
  std::uint32_t retries = 1;
  auto read_queue = [&]() -> Status {
    auto w = count_option(o, "workers", 2);
    if (!w) return std::move(w).take_error();
    auto r = count_option(o, "retries", 1);
    if (!r) return std::move(r).take_error();
    workers = *w;
    retries = *r;
    return {};
  };

  if (type == "video-to-mp4" || type == "clip-to-gif") {
    const bool clip = type == "clip-to-gif";
    if (clip && !single) return fail("클립/GIF는 영상 1개를 선택해주세요.");
    auto settings = build_output_options(c.args, clip ? "gif" : "mp4");
    if (!settings) return std::move(settings).take_error();
    auto start = parse_time_seconds(first_or(o, "start", "0"));
    if (!start) return std::move(start).take_error();
    std::optional<double> end;
    if (auto end_text = option_value(o, "end")) {
      auto parsed = parse_time_seconds(*end_text);
      if (!parsed) return std::move(parsed).take_error();
      end = *parsed;
    }
    if (!single)
      if (auto queue = read_queue(); !queue) return std::move(queue).take_error();
    if (c.check_only) return fs::path();
    auto output = plan_output_path(c.args, "converted", single_extension(settings->codec, single));
    if (!output) return std::move(output).take_error();
    if (single) {
      auto probe = c.probe_first_input();
      if (!probe) return std::move(probe).take_error();
      return encode_probed_video(c.tools, *probe, *settings, *start, end, *output, c.cancel,
                                 c.progress);
    }
    return c.batch_folder(run_batch_to_completion(
        c.inputs, *output, std::string(codec_extension(settings->codec)), workers, retries,
        c.cancel, c.progress, EncodeContext{c.tools, *settings, *start, end}, c.take_first_probes(),
        c.args.kept.probes.get()));
  }

  if (type == "video-to-seq") {
    auto settings = build_output_options(c.args, "mp4");
    if (!settings) return std::move(settings).take_error();
    auto jpeg = option_u8(o, "jpg-quality", 90);
    if (!jpeg) return std::move(jpeg).take_error();
    auto format = image_format_option(o);
    if (!format) return std::move(format).take_error();
    auto start = resolve_start_frame(o);
    if (!start) return std::move(start).take_error();
    if (!single)
      if (auto queue = read_queue(); !queue) return std::move(queue).take_error();
    if (c.check_only) return fs::path();
    auto output = plan_output_path(c.args, "sequence", std::nullopt);
    if (!output) return std::move(output).take_error();
    if (single) {
      auto probe = c.probe_first_input();
      if (!probe) return std::move(probe).take_error();
      return convert_video_to_sequence(c.tools, *probe, *output, *format, *start, *settings, *jpeg,
                                       c.cancel, c.progress);
    }
    return c.batch_folder(run_batch_to_completion(
        c.inputs, *output, std::nullopt, workers, retries, c.cancel, c.progress,
        VideoToSequenceContext{c.tools, *format, *start, *settings, *jpeg, false},
        c.take_first_probes(), c.args.kept.probes.get()));
  }

  if (type == "seq-to-mp4") {
    auto sequences = collect_convert_inputs(c.inputs);
    if (!sequences) return std::move(sequences).take_error();
    auto settings = build_output_options(c.args, "mp4");
    if (!settings) return std::move(settings).take_error();
    auto rate = option_f64(o, "framerate", 24);
    if (!rate) return std::move(rate).take_error();
    const bool one_sequence = sequences->size() == 1;
    if (!one_sequence)
      if (auto queue = read_queue(); !queue) return std::move(queue).take_error();
    if (c.check_only) return fs::path();
    if (one_sequence) {
      auto output = plan_output_path(c.args, "sequence", codec_extension(settings->codec));
      if (!output) return std::move(output).take_error();
      return convert_sequence_to_mp4(c.tools, sequences->front(), *output, *settings, *rate,
                                     c.cancel, c.progress);
    }
    auto output = plan_output_path(c.args, "Sequences", std::nullopt);
    if (!output) return std::move(output).take_error();
    return c.batch_folder(convert_sequences_to_videos(c.tools, c.inputs, *output, *rate, *settings,
                                                      workers, retries, c.cancel, c.progress));
  }

  if (type == "mov-to-aces") {
    auto start = resolve_start_frame(o);
    if (!start) return std::move(start).take_error();
    if (auto queue = read_queue(); !queue) return std::move(queue).take_error();
    if (c.check_only) return fs::path();
    auto output = plan_output_path(c.args, "ACEScg_EXR", std::nullopt);
    if (!output) return std::move(output).take_error();
    const ColorSettings color = resolve_color_settings(o, true);
    if (single) {
      auto probe = c.probe_first_input();
      if (!probe) return std::move(probe).take_error();
      return convert_mov_to_aces(c.tools, *probe, *output, *start, color, workers, retries,
                                 c.cancel, c.progress);
    }
    return c.batch_folder(run_batch_to_completion(c.inputs, *output, std::nullopt, workers, retries,
                                                  c.cancel, c.progress,
                                                  AcesContext{c.tools, *start, color, false},
                                                  c.take_first_probes(), c.args.kept.probes.get()));
  }

  if (type == "aces-to-png" || type == "exr-extract") {
    const bool extract = type == "exr-extract";
    std::optional<std::string> plane;
    ImageFormat format = ImageFormat::Png;
    if (extract) {
      if (!has_option(o, "extract-all")) plane = first_or(o, "plane", "C");
      auto chosen = image_format_option(o);
      if (!chosen) return std::move(chosen).take_error();
      format = *chosen;
    }
    if (auto queue = read_queue(); !queue) return std::move(queue).take_error();
    if (c.check_only) return fs::path();
    auto output = plan_output_path(c.args, extract ? "EXR_Extract" : "ACES_Preview", std::nullopt);
    if (!output) return std::move(output).take_error();
    const ColorSettings color = resolve_color_settings(o, false);
    if (extract)
      return extract_exr_layers(c.inputs, *output, plane, format, color, workers, retries, c.cancel,
                                c.progress, c.take_oiiotool());
    return convert_aces_to_png(c.inputs, *output, ImageFormat::Png, color, workers, retries,
                               c.cancel, c.progress, c.take_oiiotool());
  }
  return fail("알 수 없는 변환 방식입니다.");
}

// The base name of downloaded references and their published GIFs.
constexpr std::string_view kReferenceName = "Reference";

Result<fs::path> plan_grid(const PlanContext& c) {
  const OptionMap& o = c.args.options;
  GridJob job;
  job.inputs = c.inputs;
  for (auto [name, field, fallback] :
       {std::tuple{"cols", &job.columns, 4u}, std::tuple{"rows", &job.rows, 5u},
        std::tuple{"cell-width", &job.cell_width, 640u},
        std::tuple{"cell-height", &job.cell_height, 360u}}) {
    auto value = option_u32(o, name, fallback);
    if (!value) return std::move(value).take_error();
    *field = *value;
  }
  GridSettings settings;
  if (auto resolution = resolution_option(o)) {
    if (*resolution != "original") {
      auto colon = resolution->find(':');
      if (colon == std::string::npos) return fail("해상도는 width:height 형식입니다.");
      auto w = size_value(std::string_view(*resolution).substr(0, colon));
      if (!w) return fail("너비 오류");
      auto h = size_value(std::string_view(*resolution).substr(colon + 1));
      if (!h) return fail("높이 오류");
      settings.sizing = {GridSizingMode::TotalResolution, *w, *h};
    }
  } else if (option_given(o, "cell-width") || option_given(o, "cell-height")) {
    settings.sizing.mode = GridSizingMode::CellSize;
  }
  settings.background = first_or(o, "background", "black");
  settings.file_name_label = option_given(o, "burn-in") ? has_option(o, "burn-in") : true;
  auto crf = option_u8(o, "crf", 18);
  if (!crf) return std::move(crf).take_error();
  settings.crf = *crf;
  auto fps = option_f64(o, "framerate", 24);
  if (!fps) return std::move(fps).take_error();
  settings.fps = *fps;
  auto start = option_u32(o, "start-frame", 1001);
  if (!start) return std::move(start).take_error();
  settings.start_frame = *start;
  settings.timecode = has_option(o, "timecode");
  settings.frame_number = has_option(o, "frame-num");
  if (c.check_only) {
    if (auto checked = check_grid_job(job, settings); !checked)
      return std::move(checked).take_error();
    return fs::path();
  }
  auto output = plan_output_path(c.args, "Grid_Output", std::nullopt);
  if (!output) return std::move(output).take_error();
  job.output_dir = *output;
  return build_grid_videos(c.tools, job, settings, c.cancel, c.progress, c.take_first_probes());
}

Result<fs::path> plan_scenes(const PlanContext& c) {
  const OptionMap& o = c.args.options;
  if (c.inputs.empty()) return fail("--input이 필요합니다.");
  auto threshold = option_f64(o, "threshold", 0.32);
  if (!threshold) return std::move(threshold).take_error();
  auto minimum = option_f64(o, "min-scene-length", 0.5);
  if (!minimum) return std::move(minimum).take_error();
  if (c.check_only) return fs::path();
  auto probe = c.probe_first_input();
  if (!probe) return std::move(probe).take_error();
  auto scenes = analyze_scenes(c.tools, *probe, c.cancel, c.progress, *threshold, *minimum);
  if (!scenes) return std::move(scenes).take_error();
  auto output = plan_output_path(c.args, "Scenes", std::nullopt);
  if (!output) return std::move(output).take_error();
  return run_scenes_job(c.tools, *probe, *scenes, *output, c.cancel, c.progress);
}

Result<fs::path> plan_download(const PlanContext& c) {
  const OptionMap& o = c.args.options;
  if (option_value(o, "output-format") == std::optional<std::string>("gif")) {
    auto settings = build_output_options(c.args, "gif");
    if (!settings) return std::move(settings).take_error();
    auto link = option_value(o, "url");
    if (!link) return fail("--url이 필요합니다.");
    auto start_text = option_value(o, "start");
    if (!start_text) return fail("--start가 필요합니다.");
    auto start = parse_time_seconds(*start_text);
    if (!start) return std::move(start).take_error();
    auto end_text = option_value(o, "end");
    if (!end_text) return fail("--end가 필요합니다.");
    auto end = parse_time_seconds(*end_text);
    if (!end) return std::move(end).take_error();
    if (c.check_only) return fs::path();
    auto output = plan_output_path(c.args, kReferenceName, "gif");
    if (!output) return std::move(output).take_error();
    return export_reference_segment(c.tools, *link, *output, *start, *end, *settings, c.cancel,
                                    c.progress);
  }
  auto link = option_value(o, "url");
  if (!link) return fail("--url이 필요합니다.");
  const std::string quality = first_or(o, "quality", "best");
  std::optional<DownloadSection> section;
  auto start_text = option_value(o, "start");
  auto end_text = option_value(o, "end");
  if (start_text.has_value() != end_text.has_value())
    return fail("구간 다운로드에는 --start와 --end가 모두 필요합니다.");
  if (start_text) {
    auto start = parse_time_seconds(*start_text);
    if (!start) return std::move(start).take_error();
    auto end = parse_time_seconds(*end_text);
    if (!end) return std::move(end).take_error();
    section = DownloadSection{*start, *end};
  }
  if (c.check_only) return fs::path();
  auto output = plan_output_path(c.args, kReferenceName, std::nullopt);
  if (!output) return std::move(output).take_error();
  return download_reference_video(c.tools, *link, quality, *output, section, false, c.cancel,
                                  c.progress);
}

}  // namespace

namespace {

// How many of the first inputs the plan starts by probing (none: 0), so
// that those probes may run while ffmpeg and ffprobe are resolved: a single
// input's probe, the first job of each batch worker, a grid's first page.
// The options were checked before the run.
std::size_t early_probe_count(const ParsedArgs& args, const std::vector<fs::path>& inputs) {
  if (inputs.empty()) return 0;
  const OptionMap& o = args.options;
  if (args.command == "scenes") return 1;
  if (args.command == "grid") {
    auto columns = option_u32(o, "cols", 4);
    auto rows = option_u32(o, "rows", 5);
    if (!columns || !rows) return 0;
    return std::min<std::uint64_t>(inputs.size(), std::uint64_t{*columns} * *rows);
  }
  if (args.command != "convert") return 0;
  const std::string type = conversion_type(o);
  if (type != "video-to-mp4" && type != "clip-to-gif" && type != "video-to-seq" &&
      type != "mov-to-aces")
    return 0;
  if (inputs.size() == 1) return 1;
  if (type == "clip-to-gif") return 0;
  auto workers = count_option(o, "workers", 2);
  return workers ? std::min<std::size_t>(inputs.size(), std::clamp<std::uint32_t>(*workers, 1, 16))
                 : 0;
}

// Whether the plan runs oiiotool itself (not through ffmpeg's pipelines).
bool plan_runs_oiiotool(const ParsedArgs& args) {
  if (args.command != "convert") return false;
  const std::string type = conversion_type(args.options);
  return type == "aces-to-png" || type == "exr-extract";
}

Result<fs::path> run_command_plan(const PlanContext& context) {
  const std::string& command = context.args.command;
  if (command == "convert") return plan_convert(context);
  if (command == "grid") return plan_grid(context);
  if (command == "scenes") return plan_scenes(context);
  if (command == "download") return plan_download(context);
  return fail(std::string(kUnsupportedCommandText));
}

// What a plan made: the command's record, and how a batch it published
// ended.
struct PlanRun {
  json record;
  std::optional<BatchCompletion> batch;
};

Result<PlanRun> run_cli_plan(const ParsedArgs& args, const std::vector<fs::path>& inputs,
                             const CancelFlag& cancel, const ProgressSender& progress) {
  // Resolved once per command: every branch below shares them. A plan that
  // starts by probing inputs probes them while ffmpeg resolves, and one that
  // runs oiiotool has its version checked at the same time.
  const std::size_t early = early_probe_count(args, inputs);
  // A grid's probes run to their end whatever a cancel says.
  const CancelFlag grid_probe_cancel;
  const CancelFlag& probe_cancel = args.command == "grid" ? grid_probe_cancel : cancel;
  std::vector<Result<MediaProbe>> first_probes;
  ResolvedOiiotool oiiotool;
  std::thread oiiotool_thread;
  if (plan_runs_oiiotool(args)) {
    try {
      oiiotool_thread = std::thread([&] { oiiotool.emplace(resolve_tool("oiiotool")); });
    } catch (const std::system_error&) {
      // Resolved by the plan itself.
    }
  }
  const auto probe_early = [&](const fs::path& ffprobe) {
    if (early == 0) return;
    const std::vector<fs::path> first(inputs.begin(),
                                      inputs.begin() + static_cast<std::ptrdiff_t>(early));
    first_probes =
        probe_media_each(MediaTools{{}, ffprobe}, first, probe_cancel, args.kept.probes.get());
  };
  // A server keeps what it resolved and probed while the files stay the same.
  auto resolved = args.kept.tools ? args.kept.tools->resolve(probe_early, cancel)
                                  : resolve_ffmpeg_pair(probe_early, cancel);
  if (oiiotool_thread.joinable()) oiiotool_thread.join();
  if (!resolved) return std::move(resolved).take_error();
  const MediaTools& tools = *resolved;
  std::optional<BatchCompletion> batch;
  const PlanContext context{args,         inputs,   tools, cancel, progress,
                            first_probes, oiiotool, false, &batch};
  Result<fs::path> produced = run_command_plan(context);
  if (!produced) return std::move(produced).take_error();
  json result = {{"ok", true},
                 {"command", args.command},
                 {"success", true},
                 {"outputPath", utf8_lossy(produced->native())}};
  if (args.command == "download")
    result["action"] =
        option_value(args.options, "output-format") == std::optional<std::string>("gif")
            ? "export-youtube-segment"
            : "download-video";
  return PlanRun{std::move(result), std::move(batch)};
}

// Reads and checks every option the plan would read, creating, probing and
// running nothing.
Status check_cli_plan(const ParsedArgs& args, const std::vector<fs::path>& inputs) {
  std::vector<Result<MediaProbe>> no_probes;
  ResolvedOiiotool no_oiiotool;
  const MediaTools no_tools;
  const CancelFlag cancel;
  const ProgressSender progress;
  const PlanContext context{args, inputs, no_tools, cancel, progress, no_probes, no_oiiotool, true};
  if (auto checked = run_command_plan(context); !checked) return std::move(checked).take_error();
  return {};
}

}  // namespace

Result<json> build_cli_plan(const ParsedArgs& args, const std::vector<fs::path>& inputs,
                            const CancelFlag& cancel, const ProgressSender& progress) {
  auto run = run_cli_plan(args, inputs, cancel, progress);
  if (!run) return std::move(run).take_error();
  if (run->batch && !run->batch->complete())
    return fail(batch_partial_text(*run->batch, run->batch->folder));
  return std::move(run->record);
}

namespace {

constexpr std::string_view kIconvertNote =
    "--iconvert는 이전 CLI와의 옵션 호환용입니다. 원본 v1.1.11도 이 경로를 실행하지 않으며 "
    "OCIO/OIIO를 사용합니다.";

// Runs the plan on this thread while one thread forwards its events,
// holding progress below the end until the results are published. Batch
// folders inside the staging area are announced again once published.
Result<PlanRun> run_cli_plan_scoped(const ParsedArgs& args, const std::vector<fs::path>& inputs,
                                    const CancelFlag& cancel, const ProgressSender& progress) {
  auto [tx, rx] = progress_channel();
  std::thread forwarder([rx = std::move(rx), progress]() mutable {
    while (auto e = rx.recv()) {
      if (auto* p = std::get_if<event::Progress>(&*e)) {
        float f = std::isnan(p->fraction) ? 0.999f : std::min(p->fraction, 0.999f);
        progress.send(event::Progress{f});
      } else if (!std::holds_alternative<event::BatchOutput>(*e)) {
        progress.send(std::move(*e));
      }
    }
  });
  auto result = run_cli_plan(args, inputs, cancel, tx);
  tx = ProgressSender();
  forwarder.join();
  return result;
}

// The extension a one-file plan would give its output, so that the staged
// "result" keeps it (the encoders refuse an output without it).
Result<std::optional<std::string>> staged_file_extension(const ParsedArgs& args,
                                                         const std::vector<fs::path>& inputs) {
  const OptionMap& o = args.options;
  if (args.command == "download") {
    if (option_value(o, "output-format") == std::optional<std::string>("gif"))
      return std::optional<std::string>("gif");
    return std::optional<std::string>();
  }
  if (args.command != "convert") return std::optional<std::string>();
  const std::string type = conversion_type(o);
  bool one_file = false;
  std::string container = "mp4";
  if ((type == "video-to-mp4" || type == "clip-to-gif") && inputs.size() == 1) {
    one_file = true;
    if (type == "clip-to-gif") container = "gif";
  } else if (type == "seq-to-mp4") {
    auto sequences = collect_convert_inputs(inputs);
    one_file = sequences && sequences->size() == 1;
  }
  if (!one_file) return std::optional<std::string>();
  auto settings = build_output_options(args, container);
  if (!settings) return std::move(settings).take_error();
  return std::optional<std::string>(codec_extension(settings->codec));
}

// "2026-12-17T19-40-00-000Z": the UTC time with ":" and "." made safe.
std::string utc_stamp() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  std::string stamp = format_utc_iso(static_cast<std::uint64_t>(std::max<long long>(seconds, 0)));
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  std::replace(stamp.begin(), stamp.end(), '.', '-');
  return stamp;
}

// The input's name in published names: its stem; for an image sequence the
// stem without its frame number, dots made "_".
std::string input_label(const ParsedArgs& args, const std::vector<fs::path>& inputs) {
  if (inputs.empty()) return "converted";
  std::string stem = inputs.front().stem().native();
  if (option_value(args.options, "type") == std::optional<std::string>("seq-to-mp4")) {
    while (!stem.empty() && std::isdigit(static_cast<unsigned char>(stem.back()))) stem.pop_back();
    while (!stem.empty() && (stem.back() == '.' || stem.back() == '_')) stem.pop_back();
    std::replace(stem.begin(), stem.end(), '.', '_');
  }
  return sanitized_file_name(stem);
}

std::vector<fs::path> regular_files_in(const fs::path& folder, std::string* error) {
  std::vector<fs::path> files;
  auto listed = list_produced_files(folder);
  if (!listed) {
    *error = listed.error();
    return files;
  }
  for (const auto& p : *listed) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(p);
  }
  return files;
}

struct PublishedBatch {
  fs::path folder;
  BatchReport report;  // as written into the published folder
};

// Moves a batch folder into `parent` under the first free variant of
// `name`, never replacing anything. Its report is first rewritten so that
// every output names where it lies in the published folder.
Result<PublishedBatch> publish_batch_folder(const fs::path& folder, const fs::path& parent,
                                            const std::string& name) {
  const fs::path report_file = folder / kBatchReportFileName;
  auto bytes = read_batch_report_file(report_file);
  if (!bytes) return std::move(bytes).take_error();
  auto report = parse_batch_report(*bytes);
  if (!report) return std::move(report).take_error();
  for (std::uint32_t n = 1; n <= 10000; ++n) {
    fs::path target = parent / unique_output_name(name, n);
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0) continue;
    for (Outcome& job : report->jobs) job.output = target / job.output.filename();
    auto rewritten = write_batch_report(*report);
    if (!rewritten) return std::move(rewritten).take_error();
    if (auto written = write_file_atomic(report_file, *rewritten, 0666); !written)
      return std::move(written).take_error();
    if (system_file_ops().rename_noreplace(folder.c_str(), target.c_str()) == 0)
      return PublishedBatch{std::move(target), std::move(*report)};
    if (errno != EEXIST && errno != ENOTEMPTY) return fail(last_io_error_text(target));
  }
  return fail("출력 파일 이름 충돌이 너무 많습니다.");
}

// An exact output that exists in any form, a dangling link included, is
// refused before any work.
Status refuse_existing_output(const fs::path& output, bool one_file) {
  struct stat st;
  if (::lstat(output.c_str(), &st) != 0) return {};
  return fail(one_file ? "출력 파일이 이미 있습니다."
                       : "출력 폴더가 이미 있습니다. 새 폴더를 선택해주세요.");
}

// Frames that ffmpeg writes go below the output folder through up to three
// staging folders (the run's, a batch's and the job's; each "/" and a hidden
// name of up to 18 bytes), and their paths must fit its image writer.
Status check_frame_writer_room(const ParsedArgs& args, const fs::path& output_folder) {
  const std::string type = first_or(args.options, "type", "video-to-mp4");
  if (args.command != "convert" || (type != "video-to-seq" && type != "mov-to-aces")) return {};
  constexpr std::size_t kStagingBytes = 3 * (1 + 18);
  return check_path_room(
      output_folder,
      output_folder.native().size() + kStagingBytes + 1 + frame_file_name_bytes("png"),
      kFrameWriterPathBytes);
}

// Download without "--output-format gif": the one result lands at an exact
// path.
bool is_single_file_mode(const ParsedArgs& args) {
  return args.command == "download" &&
         option_value(args.options, "output-format") != std::optional<std::string>("gif");
}

Result<json> run_staged(const ParsedArgs& args, const std::vector<fs::path>& inputs,
                        const CancelFlag& cancel, const ProgressSender& progress) {
  const OptionMap& o = args.options;
  std::optional<fs::path> exact_output;
  fs::path output_folder;
  if (is_single_file_mode(args) && option_given(o, "output")) {
    // Its absence was checked before the run.
    auto exact = absolute_path(*option_value(o, "output"));
    if (!exact) return std::move(exact).take_error();
    exact_output = *exact;
    output_folder = exact->parent_path();
  } else if (auto out_dir = option_value(o, "out-dir")) {
    auto absolute = absolute_path(*out_dir);
    if (!absolute) return std::move(absolute).take_error();
    output_folder = *absolute;
  } else {
    auto folder = default_output_folder(args);
    if (!folder) return std::move(folder).take_error();
    output_folder = *folder;
  }
  auto extension = staged_file_extension(args, inputs);
  if (!extension) return std::move(extension).take_error();
  // A plan that makes one file needs room for its name; any other for a
  // result folder and the names inside it. Both before any work.
  const std::string label = input_label(args, inputs);
  if (auto room = check_output_path_room(
          output_folder, *extension ? 1 + kMaxFileNameBytes : result_path_room(label));
      !room)
    return std::move(room).take_error();
  if (auto room = check_frame_writer_room(args, output_folder); !room)
    return std::move(room).take_error();
  std::error_code error;
  fs::create_directories(output_folder, error);
  if (error) return fail(io_error_text(error, output_folder));
  // Staging that killed runs left here goes before this run stages its own.
  sweep_stale_staging(output_folder);
  auto guard = StageDir::create(output_folder, ".vlmr-cli-");
  if (!guard) return std::move(guard).take_error();
  const fs::path staging = guard->path();

  const fs::path staged = staging / (*extension ? "result." + **extension : std::string("result"));
  ParsedArgs staged_args = args;
  staged_args.options["output"] = {staged.native()};

  auto plan = run_cli_plan_scoped(staged_args, inputs, cancel, progress);
  if (!plan) return std::move(plan).take_error();
  const std::optional<BatchCompletion>& batch = plan->batch;
  const bool partial = batch && !batch->complete();

  struct stat st;
  if (::stat(staged.c_str(), &st) != 0) return fail(last_io_error_text(staged));
  if (cancel.is_set() && !partial) return fail(std::string(kCancelledText));

  const std::string stamp = utc_stamp();
  std::vector<fs::path> published;
  fs::path output_path = output_folder;
  fs::path output_directory = output_folder;
  if (S_ISREG(st.st_mode)) {
    fs::path destination;
    if (exact_output) {
      destination = *exact_output;
      if (auto placed = move_into_place(staged, destination, cancel); !placed)
        return std::move(placed).take_error();
    } else {
      // A reference GIF is named from the plan's base name, a conversion
      // from its input; a long name is cut to fit.
      const std::string base = args.command == "download" ? std::string(kReferenceName) : label;
      auto placed = place_under_free_name(
          staged, output_folder,
          fit_file_name(base, fmt::format("_conv_{}.{}", stamp, extension->value_or("mp4")),
                        kPublishedNameBytes),
          cancel);
      if (!placed) return std::move(placed).take_error();
      destination = std::move(*placed);
    }
    published.push_back(destination);
    output_path = destination;
    output_directory = destination.parent_path();
  } else if (batch) {
    // A batch folder holds job outputs that may be folders themselves and
    // a report that names them: it is published whole.
    auto done = publish_batch_folder(staged, output_folder,
                                     fit_file_name(label, "_conv_" + stamp, kPublishedNameBytes));
    if (!done) return std::move(done).take_error();
    for (const Outcome& job : done->report.jobs)
      if (!job.error) published.push_back(job.output);
    published.push_back(done->folder / kBatchReportFileName);
    output_path = done->folder;
    progress.send(event::BatchOutput{done->folder});
  } else {
    std::string list_error;
    std::vector<fs::path> files = regular_files_in(staged, &list_error);
    if (!list_error.empty()) return fail(list_error);
    if (exact_output) {
      if (files.size() != 1)
        return fail("정확한 다운로드 출력 경로에는 결과 파일 1개가 필요합니다.");
      if (auto placed = move_into_place(files.front(), *exact_output, cancel); !placed)
        return std::move(placed).take_error();
      published.push_back(*exact_output);
      output_path = *exact_output;
      output_directory = exact_output->parent_path();
      files.clear();
    }
    std::vector<ResultItem> items;
    const std::string type = first_or(o, "type", "video-to-mp4");
    for (const auto& file : files) {
      auto named = args.command == "download"
                       ? Result<ResultName>(ResultName{utf8_lossy(file.filename().native())})
                       : name_cli_result(file, args.command, type, o, label, stamp);
      if (!named) return std::move(named).take_error();
      items.push_back({file, named->final_name});
    }
    if (!exact_output) {
      auto placed = publish_cli_results(
          staged, output_folder, items, cancel,
          {.folder_name = fit_file_name(label, "_conv_" + stamp, kPublishedNameBytes)});
      if (!placed) return std::move(placed).take_error();
      published = std::move(*placed);
      // One published file is named itself, whatever shape the plan made;
      // several are named by the folder they went into together.
      if (published.size() == 1) {
        output_path = published.front();
      } else if (!published.empty()) {
        output_path = output_directory = published.front().parent_path();
      }
    }
  }

  if (partial) return fail(batch_partial_text(*batch, output_path));
  json record = std::move(plan->record);
  json files = json::array();
  for (const auto& p : published) files.push_back(utf8_lossy(p.native()));
  record["outputPath"] = utf8_lossy(output_path.native());
  record["path"] = record["outputPath"];
  record["outputFiles"] = std::move(files);
  record["outputDirectory"] = utf8_lossy(output_directory.native());
  progress.send(event::Progress{1.0f});
  return record;
}

}  // namespace

Result<json> run_media_command(const ParsedArgs& args, const CancelFlag& cancel,
                               const ProgressSender& progress) {
  const bool dry_run = has_option(args.options, "dry-run");
  auto inputs = resolve_cli_inputs(args, dry_run);
  if (!inputs) return std::move(inputs).take_error();
  if (dry_run) return build_dry_run_plan(args, *inputs);
  // What can be refused without work is refused before anything is created.
  if (auto checked = check_cli_plan(args, *inputs); !checked)
    return std::move(checked).take_error();
  if (auto output = option_value(args.options, "output")) {
    auto exact = absolute_path(*output);
    if (!exact) return std::move(exact).take_error();
    auto extension = staged_file_extension(args, *inputs);
    if (!extension) return std::move(extension).take_error();
    const bool one_file = is_single_file_mode(args) || extension->has_value();
    if (auto free = refuse_existing_output(*exact, one_file); !free)
      return std::move(free).take_error();
    // A result folder given exactly holds the file names itself.
    if (!one_file) {
      if (auto room = check_output_path_room(*exact, 1 + kMaxFileNameBytes); !room)
        return std::move(room).take_error();
      if (auto room = check_frame_writer_room(args, *exact); !room)
        return std::move(room).take_error();
    }
  }
  if (!args.command_line_run) return build_cli_plan(args, *inputs, cancel, progress);
  if (option_given(args.options, "iconvert")) send_log(progress, std::string(kIconvertNote));
  if (option_given(args.options, "output") && !is_single_file_mode(args))
    return build_cli_plan(args, *inputs, cancel, progress);
  return run_staged(args, *inputs, cancel, progress);
}

}  // namespace vlmr
