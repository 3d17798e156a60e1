/*
 * Turns the options of one conversion into either a single run or a batch. Each branch of
 * plan_convert follows the same order: read and check every option, return an empty path if only a
 * check was asked for, plan the output, then take the probes made early and start the work. That
 * order matters because planning the output can already create a folder. Batches started here
 * directly hand their completion to the context through batch_folder, while single runs return the
 * path they produced. Errors travel up as results, so the first bad option ends the plan.
 */
#include "cli/cli_plan_convert.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "batch/frame_jobs.h"
#include "batch/queue.h"
#include "batch/sequence_batch.h"
#include "cli/cli_conversion_options.h"
#include "cli/cli_option_access.h"
#include "cli/cli_paths.h"
#include "convert/codec.h"
#include "convert/pipeline.h"
#include "convert/pipeline_color.h"
#include "convert/pipeline_inputs.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

// Shared by the plan's single encode and convert_single_video, which differ in where the probe
// comes from.
Result<fs::path> encode_probed_video(const MediaTools& tools, const MediaProbe& probe,
                                     const EncodeSettings& settings, double start,
                                     std::optional<double> end, const fs::path& output,
                                     const CancelFlag& cancel, const ProgressSender& progress) {
  // With no end given the encode runs to the probed duration: start 5 on a 60 second video covers
  // 5 to 60. This is why the end stays optional until a probe exists.
  auto request = make_encode_request(probe, output, settings, start, end.value_or(probe.duration));
  return run_encode_job(tools, request, cancel, progress, encode_stage_label(settings.codec));
}

}  // namespace

// Probes the input itself, without the early probes or the kept probe store that plan_convert
// uses, so it needs no PlanContext.
Result<fs::path> convert_single_video(const MediaTools& tools, const EncodeSettings& settings,
                                      double start, std::optional<double> end,
                                      const fs::path& input, const fs::path& output,
                                      const CancelFlag& cancel, const ProgressSender& progress) {
  auto probe = probe_media(tools, input, cancel);
  if (!probe) return std::move(probe).take_error();
  return encode_probed_video(tools, *probe, settings, start, end, output, cancel, progress);
}

namespace {
// A single result is a file and needs the codec's extension in its planned name. A batch gets
// none, because its output is a folder and the extension is passed to the batch separately.
std::optional<std::string_view> single_extension(Codec codec, bool single) {
  if (!single) return std::nullopt;
  return codec_extension(codec);
}

}  // namespace

Result<fs::path> plan_convert(const PlanContext& c) {
  const OptionMap& o = c.args.options;
  const std::string type = conversion_type(o);
  const bool single = c.inputs.size() == 1;
  // Batches read their queue settings; single runs pass their own.
  std::uint32_t workers = 2;
  std::uint32_t retries = 1;
  // Stores the two values once both have parsed, so a bad "retries" leaves the defaults in place.
  // Branches call it before their check_only return, so a check reports bad queue options too.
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
    // This also refuses an empty input list, since single means exactly one input.
    if (clip && !single) return fail("클립/GIF는 영상 1개를 선택해주세요.");
    auto settings = build_output_options(c.args, clip ? "gif" : "mp4");
    if (!settings) return std::move(settings).take_error();
    auto start = parse_time_seconds(option_value_or(o, "start", "0"));
    if (!start) return std::move(start).take_error();
    std::optional<double> end;
    // A missing "--end" stays empty instead of becoming 0, which would read as a real end time.
    if (auto end_text = option_value(o, "end")) {
      auto parsed = parse_time_seconds(*end_text);
      if (!parsed) return std::move(parsed).take_error();
      end = *parsed;
    }
    if (!single)
      if (auto queue = read_queue(); !queue) return std::move(queue).take_error();
    // Every option has been read by now. The return has to stay above plan_output_path, which
    // creates the parent folder of a given "--output".
    if (c.check_only) return fs::path();
    auto output = plan_output_path(c.args, "converted", single_extension(settings->codec, single));
    if (!output) return std::move(output).take_error();
    if (single) {
      auto probe = c.probe_first_input();
      if (!probe) return std::move(probe).take_error();
      return encode_probed_video(c.tools, *probe, *settings, *start, end, *output, c.cancel,
                                 c.progress);
    }
    // The early probes cover the first inputs by position, so the input list must be passed in its
    // original order along with them.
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
    // A single run does not use workers or retries here, so bad values for them are not reported
    // in that case.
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
    // The inputs are collected even for a check, because the number of sequences found, not the
    // number of inputs, decides between one run and a batch. One input that yields three sequences
    // therefore reads the queue options.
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
    // The batch receives the original inputs, not the collected sequences, which served to choose
    // this path and to check the inputs.
    return c.batch_folder(convert_sequences_to_videos(c.tools, c.inputs, *output, *rate, *settings,
                                                      workers, retries, c.cancel, c.progress));
  }

  if (type == "mov-to-aces") {
    auto start = resolve_start_frame(o);
    if (!start) return std::move(start).take_error();
    // Read for a single input as well, unlike the branches above: convert_mov_to_aces takes
    // workers and retries itself.
    if (auto queue = read_queue(); !queue) return std::move(queue).take_error();
    if (c.check_only) return fs::path();
    auto output = plan_output_path(c.args, "ACEScg_EXR", std::nullopt);
    if (!output) return std::move(output).take_error();
    // Resolving the colour settings returns no error, so it can wait until after the check without
    // hiding a bad option from it.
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
      // An empty plane stands for every layer. Otherwise the named plane is used, or "C" when none
      // is named.
      if (!has_option(o, "extract-all")) plane = option_value_or(o, "plane", "C");
      auto chosen = image_format_option(o);
      if (!chosen) return std::move(chosen).take_error();
      format = *chosen;
    }
    if (auto queue = read_queue(); !queue) return std::move(queue).take_error();
    if (c.check_only) return fs::path();
    // Both conversions below return their path directly and not through batch_folder, so the
    // context's batch completion stays unset for them, even with several inputs.
    auto output = plan_output_path(c.args, extract ? "EXR_Extract" : "ACES_Preview", std::nullopt);
    if (!output) return std::move(output).take_error();
    const ColorSettings color = resolve_color_settings(o, false);
    // take_oiiotool empties the shared slot, so the early result can be handed over once. Just one
    // of the two calls runs. If the early thread could not start, the slot is empty and the
    // conversion is given nothing.
    if (extract)
      return extract_exr_layers(c.inputs, *output, plane, format, color, workers, retries, c.cancel,
                                c.progress, c.take_oiiotool());
    return convert_aces_to_png(c.inputs, *output, ImageFormat::Png, color, workers, retries,
                               c.cancel, c.progress, c.take_oiiotool());
  }
  // Reached by a check as well, so an unknown type is refused before any work begins.
  return fail("알 수 없는 변환 방식입니다.");
}

}  // namespace vlmr
