#pragma once

// Grid Maker: lays media files out as contact-sheet videos, one H.264 page
// per columns × rows inputs, published together as one new folder.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/progress.h"
#include "foundation/result.h"
#include "mediain/media_probe.h"

namespace vlmr {

// How the cell size is found.
enum class GridSizingMode {
  CellSize,         // the job's cell width and height ("셀 크기 지정")
  Source,           // from the inputs' own sizes ("원본 기준")
  TotalResolution,  // a total size divided among the cells ("전체 해상도 지정")
};

struct GridSizing {
  GridSizingMode mode = GridSizingMode::Source;
  std::uint32_t total_width = 0;  // TotalResolution only
  std::uint32_t total_height = 0;
};

// What to lay out.
struct GridJob {
  std::vector<std::filesystem::path> inputs;  // cell order
  std::filesystem::path output_dir;           // must not exist yet
  std::uint32_t columns = 4;
  std::uint32_t rows = 5;
  std::uint32_t cell_width = 640;  // CellSize only
  std::uint32_t cell_height = 360;
};

// How to render.
struct GridSettings {
  std::string background = "black";  // black, white, gray or #RRGGBB
  double fps = 24.0;
  std::uint32_t start_frame = 1001;
  bool timecode = false;
  bool frame_number = false;
  GridSizing sizing;
  bool file_name_label = false;
  std::uint8_t crf = 18;
};

struct GridCell {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const GridCell&) const = default;
};

inline constexpr std::uint64_t kGridMaxPagePixels = 134217728;

// The shape, inputs and settings of a grid, checked before anything is made.
Status check_grid_job(const GridJob& job, const GridSettings& settings);

// Renders every page and publishes them as the new folder job.output_dir.
// `first_probes` are probes of the first inputs (by position) that the
// caller already made; they are not made again.
Result<std::filesystem::path> build_grid_videos(const MediaTools& tools, const GridJob& job,
                                                const GridSettings& settings,
                                                const CancelFlag& cancel,
                                                const ProgressSender& progress,
                                                std::vector<Result<MediaProbe>> first_probes = {});

// The cell size of one page: even, 2..8192 on each side.
Result<GridCell> compute_grid_cell_size(const std::vector<MediaProbe>& probes,
                                        const GridSizing& sizing, std::uint32_t columns,
                                        std::uint32_t rows, std::uint32_t cell_width,
                                        std::uint32_t cell_height);

// "[v{start}]…[v{end-1}]".
std::string grid_pad_labels(std::size_t start, std::size_t end);
// Appends "[v{i}]" for every i in start..end.
void append_stack_input_labels(std::string& out, std::size_t start, std::size_t end);

// "{x}_{y}" of each of the first `cells` cells.
std::vector<std::string> grid_xstack_layout(std::size_t cells, std::uint32_t columns,
                                            GridCell cell);

// round(cell height × 0.075), clamped to 16..72.
std::uint32_t grid_label_font_size(std::uint32_t cell_height);

// A label file path as a quoted drawtext option value, safe for both levels
// of ffmpeg's filter syntax.
std::string grid_textfile_value(const std::filesystem::path& label_file);

// The file name a cell is labelled with: the last component of the input as
// the job lists it.
std::string grid_label_text(const std::filesystem::path& input);

// Whether a label holds Hangul, Kana, Han or other East Asian forms.
bool needs_cjk_font(std::string_view label);
// The font file a label is drawn with: DejaVu Sans, or Noto Sans CJK (when
// installed) for labels that DejaVu would draw as boxes.
std::string_view grid_label_font(std::string_view label);

// The ffmpeg arguments of one page, its inputs and the codec of each as
// its probe found them (for the runner: see ToolTask) and the page's length.
struct GridPage {
  std::vector<std::string> args;
  std::vector<std::filesystem::path> inputs;
  std::vector<std::string> input_codecs;
  double duration = 0.0;
  // The most its run holds, as its encoder was sized (EncoderMemory).
  std::uint64_t memory_bound = 0;
};

// Builds one page from its inputs (as listed) and their probes; with labels
// on, writes "name_{i}.txt" into `label_dir` first.
Result<GridPage> plan_grid_page(const std::vector<std::filesystem::path>& inputs,
                                const std::vector<MediaProbe>& probes, std::uint32_t columns,
                                std::uint32_t rows, GridCell cell, const GridSettings& settings,
                                const std::filesystem::path& label_dir);

// Renders page `page` of `pages` into "grid_{:03}.mp4" in `stage_dir`,
// its progress folded into the job's; the texts of a limit or of ffmpeg's
// failure name the page and its inputs, never the staged file.
Result<std::filesystem::path> render_grid_page(const MediaTools& tools, GridPage plan,
                                               const std::filesystem::path& stage_dir,
                                               std::size_t page, std::size_t pages,
                                               const CancelFlag& cancel,
                                               const ProgressSender& progress);

}  // namespace vlmr
