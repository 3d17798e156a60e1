/*
 * Plans contact-sheet grids, scene splitting and downloads from the parsed options. Each plan
 * reads its options first and stops there with an empty path when only a check was asked for.
 * Otherwise it plans an output and hands it to the media or download code together with the
 * resolved tools, the cancel flag and the progress sender. Grid and scenes also take over the
 * probes made while the tools were being resolved.
 */
#include "cli/cli_plan_media.h"

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include "cli/cli_conversion_options.h"
#include "cli/cli_option_access.h"
#include "cli/cli_paths.h"
#include "foundation/text.h"
#include "media/grid.h"
#include "media/scene_export.h"
#include "reference/download.h"

namespace vlmr {
namespace fs = std::filesystem;

Result<fs::path> plan_grid(const PlanContext& c) {
  const OptionMap& o = c.args.options;
  GridJob job;
  job.inputs = c.inputs;
  // Pairs each option with the job field it fills, so one loop reads and checks all four. The
  // fallbacks 4 and 5 are repeated in early_probe_count, which sizes the first page, and in
  // name_cli_result, which prints them in the file name; they have to change together.
  for (auto [name, field, fallback] :
       {std::tuple{"cols", &job.columns, 4u}, std::tuple{"rows", &job.rows, 5u},
        std::tuple{"cell-width", &job.cell_width, 640u},
        std::tuple{"cell-height", &job.cell_height, 360u}}) {
    auto value = option_u32(o, name, fallback);
    if (!value) return std::move(value).take_error();
    *field = *value;
  }
  GridSettings settings;
  // A given resolution wins over the cell sizes. "1920:1080" sets a total of 1920 by 1080, while
  // "original" keeps the default sizing and still prevents the switch to CellSize below.
  if (auto resolution = resolution_option(o)) {
    if (*resolution != "original") {
      auto colon = resolution->find(':');
      if (colon == std::string::npos) return fail("해상도는 width:height 형식입니다.");
      auto w = parse_whole_number<std::uint32_t>(std::string_view(*resolution).substr(0, colon));
      if (!w) return fail("너비 오류");
      auto h = parse_whole_number<std::uint32_t>(std::string_view(*resolution).substr(colon + 1));
      if (!h) return fail("높이 오류");
      settings.sizing = {GridSizingMode::TotalResolution, *w, *h};
    }
  } else if (option_given(o, "cell-width") || option_given(o, "cell-height")) {
    settings.sizing.mode = GridSizingMode::CellSize;
  }
  settings.background = option_value_or(o, "background", "black");
  // The label is on by default: without "burn-in" it is true, and when the option is given
  // has_option decides.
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
  // The whole job is checked here, not just each option by itself. The output folder is not filled
  // in yet, so check_grid_job cannot depend on it.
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
  // The same probe serves the analysis and the export, so the input is not probed twice.
  auto probe = c.probe_first_input();
  if (!probe) return std::move(probe).take_error();
  auto scenes = analyze_scenes(c.tools, *probe, c.cancel, c.progress, *threshold, *minimum);
  if (!scenes) return std::move(scenes).take_error();
  // Planned after the analysis, so a failed or cancelled analysis has not yet created a parent
  // folder for the output.
  auto output = plan_output_path(c.args, "Scenes", std::nullopt);
  if (!output) return std::move(output).take_error();
  return run_scenes_job(c.tools, *probe, *scenes, *output, c.cancel, c.progress);
}

Result<fs::path> plan_download(const PlanContext& c) {
  const OptionMap& o = c.args.options;
  // An absent option never equals "gif", so it takes the plain download path further down.
  if (option_value(o, "output-format") == std::optional<std::string>("gif")) {
    auto settings = build_output_options(c.args, "gif");
    if (!settings) return std::move(settings).take_error();
    auto link = option_value(o, "url");
    if (!link) return fail("--url이 필요합니다.");
    // A GIF needs both ends of its segment, whereas a plain download may leave both out.
    auto start_text = option_value(o, "start");
    if (!start_text) return fail("--start가 필요합니다.");
    auto start = parse_time_seconds(*start_text);
    if (!start) return std::move(start).take_error();
    auto end_text = option_value(o, "end");
    if (!end_text) return fail("--end가 필요합니다.");
    auto end = parse_time_seconds(*end_text);
    if (!end) return std::move(end).take_error();
    if (c.check_only) return fs::path();
    // The extension makes this a file name. The plain download below passes none.
    auto output = plan_output_path(c.args, kReferenceName, "gif");
    if (!output) return std::move(output).take_error();
    return export_reference_segment(c.tools, *link, *output, *start, *end, *settings, c.cancel,
                                    c.progress);
  }
  auto link = option_value(o, "url");
  if (!link) return fail("--url이 필요합니다.");
  const std::string quality = option_value_or(o, "quality", "best");
  std::optional<DownloadSection> section;
  auto start_text = option_value(o, "start");
  auto end_text = option_value(o, "end");
  // Both or neither may be given. Past this line a start implies an end, which is why the block
  // below tests start_text alone before reading *end_text.
  if (start_text.has_value() != end_text.has_value())
    return fail("구간 다운로드에는 --start와 --end가 모두 필요합니다.");
  if (start_text) {
    auto start = parse_time_seconds(*start_text);
    if (!start) return std::move(start).take_error();
    auto end = parse_time_seconds(*end_text);
    if (!end) return std::move(end).take_error();
    // Without times the section stays empty and is passed on that way, so no 0 to 0 range is made
    // up.
    section = DownloadSection{*start, *end};
  }
  if (c.check_only) return fs::path();
  auto output = plan_output_path(c.args, kReferenceName, std::nullopt);
  if (!output) return std::move(output).take_error();
  return download_reference_video(c.tools, *link, quality, *output, section, false, c.cancel,
                                  c.progress);
}

}  // namespace vlmr
