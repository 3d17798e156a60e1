// Renders the inputs as one 4 x 5 grid of 320 x 180 cells into a new folder,
// or with --print-args prints the ffmpeg argument vector of the first page
// (one argument per line, its output last) so it can be timed directly.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "media/grid.h"

int main(int argc, char** argv) {
  const bool print_args = argc >= 4 && std::string(argv[1]) == "--print-args";
  const int first_input = print_args ? 3 : 2;
  if (argc <= first_input) {
    fmt::print(stderr, "usage: {} [--print-args] OUTPUT INPUT...\n", argv[0]);
    return 2;
  }
  const vlmr::MediaTools tools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};
  vlmr::GridJob job;
  job.output_dir = argv[first_input - 1];
  job.columns = 4;
  job.rows = 5;
  job.cell_width = 320;
  job.cell_height = 180;
  for (int i = first_input; i < argc; ++i) job.inputs.emplace_back(argv[i]);
  vlmr::GridSettings settings;
  settings.sizing.mode = vlmr::GridSizingMode::CellSize;
  settings.fps = 25;
  if (print_args) {
    std::vector<vlmr::MediaProbe> probes;
    for (const auto& input : job.inputs) {
      auto probe = vlmr::probe_media(tools, input, vlmr::CancelFlag{});
      if (!probe) {
        fmt::print(stderr, "{}\n", probe.error());
        return 1;
      }
      probes.push_back(*probe);
    }
    auto page = vlmr::plan_grid_page(job.inputs, probes, job.columns, job.rows,
                                     {job.cell_width, job.cell_height}, settings, {});
    if (!page) {
      fmt::print(stderr, "{}\n", page.error());
      return 1;
    }
    for (const char* a :
         {"-hide_banner", "-nostdin", "-v", "warning", "-progress", "pipe:1", "-nostats"})
      fmt::print("{}\n", a);
    for (const auto& a : page->args) fmt::print("{}\n", a);
    fmt::print("-y\n{}\n", job.output_dir.native());
    return 0;
  }
  auto result = vlmr::build_grid_videos(tools, job, settings, vlmr::CancelFlag{}, {});
  if (!result) {
    fmt::print(stderr, "{}\n", result.error());
    return 1;
  }
  return 0;
}
