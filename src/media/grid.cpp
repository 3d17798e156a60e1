/*
 * Turns a list of videos and stills into one or more H.264 grid pages, each an ffmpeg run that
 * scales the inputs into equal cells and stacks them row by row. build_grid_videos drives the
 * work: it checks the job, opens a staging folder, then for each page in turn probes the inputs,
 * sizes the cell, plans the command line and renders it. Probe results are shared between pages
 * through one map, and label texts through one folder that must outlive the renders. The staged
 * pages are published together after the last one succeeds, so an earlier failure publishes none
 * of them.
 */
#include "media/grid.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "convert/pipeline.h"
#include "convert/preset.h"
#include "files/file_publish.h"
#include "foundation/errors.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "mediain/media_input.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

// Neither path holds a ":", so they need no escaping inside the filter graph.
constexpr std::string_view kLabelFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// DejaVu Sans has no Hangul, Kana or Han; this face has them and Latin too.
constexpr std::string_view kCjkLabelFont = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
// Limit for either side of one cell, tested after rounding to even; the area of a whole page is
// limited separately in build_grid_videos.
constexpr std::uint32_t kMaxCellSide = 8192;

// Also keeps both counts above zero, which the divisions by columns and rows in the cell size, the
// layout and the page count rely on.
bool valid_grid_shape(std::uint32_t columns, std::uint32_t rows) {
  return columns >= 1 && columns <= 10 && rows >= 1 && rows <= 10;
}

// The label texts' folder: staging beside the job's own (locked, removed
// however the job ends, and swept like it when the run was killed), never a
// shared temporary folder that nothing owns.
Result<StageDir> create_label_dir(const StageDir& stage) {
  auto parent = absolute_path(stage.path().parent_path());
  if (!parent) return std::move(parent).take_error();
  return StageDir::create(*parent, ".vlmr-labels-");
}

Status write_label_file(const fs::path& path, std::string_view text) {
  // The file name repeats from page to page, so O_TRUNC clears the longer name an earlier page may
  // have left. O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(last_io_error_text());
  auto written = write_all(fd, text);
  // The descriptor is closed whether or not the write worked. A close error is reported only after
  // a good write, so the first error is the one returned.
  if (::close(fd) != 0 && written) return fail(last_io_error_text());
  return written;
}

// Probes the inputs of one page that `known` lacks, several at a time; the first failure in input
// order is the result.
Result<std::vector<MediaProbe>> probe_page_inputs(const MediaTools& tools,
                                                  const std::vector<fs::path>& inputs,
                                                  const CancelFlag& cancel,
                                                  std::map<fs::path, Result<MediaProbe>>& known) {
  std::vector<fs::path> missing;
  for (const fs::path& input : inputs)
    if (!known.contains(input)) missing.push_back(input);
  auto results = probe_media_each(tools, missing, cancel);
  // Results are matched to paths by position. emplace keeps an entry that is already there, so the
  // first result stored for a path stays.
  for (std::size_t i = 0; i < missing.size(); ++i) known.emplace(missing[i], std::move(results[i]));

  std::vector<MediaProbe> probes;
  probes.reserve(inputs.size());
  for (const fs::path& input : inputs) {
    // Failures are kept in the map like successes, so a failed probe handed in by the caller ends
    // the job when its page is reached, without another try.
    const Result<MediaProbe>& probe = known.at(input);
    if (!probe) return fail(probe.error());
    probes.push_back(*probe);
  }
  return probes;
}

// The input whose size sets the cell where the cell follows the inputs:
// the first of the largest side.
const MediaProbe* cell_setting_input(const std::vector<MediaProbe>& probes,
                                     const GridSizing& sizing) {
  // The pointer refers into `probes` and is null for the other sizing modes or an empty list;
  // callers then give the refusal without naming an input.
  if (sizing.mode != GridSizingMode::Source) return nullptr;
  const MediaProbe* largest = nullptr;
  for (const MediaProbe& p : probes)
    if (!largest || std::max(p.width, p.height) > std::max(largest->width, largest->height))
      largest = &p;
  return largest;
}

// "{refusal without its full stop} ({w}×{h}): {input}".
std::string sized_input_text(std::string_view refusal, const MediaProbe& input) {
  if (refusal.ends_with('.')) refusal.remove_suffix(1);
  return fmt::format("{} ({}×{}): {}", refusal, input.width, input.height,
                     utf8_lossy(input.path.native()));
}

}  // namespace

// Gives the even cell size shared by every cell of a page, or a refusal. `cell_width` and
// `cell_height` count only in CellSize mode, and `probes` sets the size only in Source mode.
Result<GridCell> compute_grid_cell_size(const std::vector<MediaProbe>& probes,
                                        const GridSizing& sizing, std::uint32_t columns,
                                        std::uint32_t rows, std::uint32_t cell_width,
                                        std::uint32_t cell_height) {
  if (!valid_grid_shape(columns, rows)) return fail("그리드 행·열은 1~10입니다.");
  std::uint32_t w = 0, h = 0;
  switch (sizing.mode) {
    case GridSizingMode::CellSize:
      w = cell_width;
      h = cell_height;
      break;
    case GridSizingMode::Source:
      // Source cells never go below 1280×720. Width and height grow independently, so a 1920×1080
      // and a 1080×1920 input together give a 1920×1920 cell.
      w = 1280;
      h = 720;
      for (const MediaProbe& p : probes) {
        w = std::max(w, p.width);
        h = std::max(h, p.height);
      }
      break;
    case GridSizingMode::TotalResolution:
      // Integer division drops the remainder: a total width of 1000 over 3 columns gives 333, then
      // 332 after rounding, so the page is 996 wide.
      w = sizing.total_width / columns;
      h = sizing.total_height / rows;
      break;
  }
  // The yuv420p output needs even sides. Rounding down comes before the range test, so a side of 1
  // becomes 0 and is refused.
  w &= ~1u;
  h &= ~1u;
  if (w < 2 || h < 2 || w > kMaxCellSide || h > kMaxCellSide) {
    constexpr std::string_view range =
        "그리드 셀 크기 또는 전체 해상도가 허용 범위를 벗어났습니다.";
    // A cell that follows its inputs is too large because of one of them.
    if (const MediaProbe* p = cell_setting_input(probes, sizing))
      return fail(sized_input_text(range, *p));
    return fail(std::string(range));
  }
  return GridCell{w, h};
}

void append_stack_input_labels(std::string& out, std::size_t start, std::size_t end) {
  for (std::size_t i = start; i < end; ++i) out += fmt::format("[v{}]", i);
}

// Labels for the half-open range [start, end): 0 and 3 give "[v0][v1][v2]", and an empty range
// gives an empty string.
std::string grid_pad_labels(std::size_t start, std::size_t end) {
  if (start >= end) return {};
  std::string out = fmt::format("[v{}]", start);
  append_stack_input_labels(out, start + 1, end);
  return out;
}

// One "x_y" pixel offset per cell, filled left to right and then down. With 3 columns of 640×360
// cells, index 4 is column 1 of row 1 and gives "640_360".
std::vector<std::string> grid_xstack_layout(std::size_t cells, std::uint32_t columns,
                                            GridCell cell) {
  std::vector<std::string> layout;
  layout.reserve(cells);
  for (std::size_t i = 0; i < cells; ++i)
    layout.push_back(fmt::format("{}_{}", (i % columns) * cell.width, (i / columns) * cell.height));
  return layout;
}

std::uint32_t grid_label_font_size(std::uint32_t cell_height) {
  // 7.5% of the cell height, held within 16 to 72: 720 gives 54, 200 would give 15 and becomes 16,
  // 1080 would give 81 and becomes 72.
  return static_cast<std::uint32_t>(std::clamp(std::lround(cell_height * 0.075), 16L, 72L));
}

std::string grid_textfile_value(const fs::path& label_file) {
  // Two levels: the drawtext option parser needs \\, \' and \: for a literal
  // backslash, quote and colon; the graph parser then sees the value in
  // single quotes, where a quote can only be written as '\''.
  std::string option;
  // The option level must be escaped first, because the quoting below has to cover the backslashes
  // added here. The path /a:b's becomes /a\:b\'s here and '/a\:b\'\''s' after quoting.
  for (char c : label_file.native()) {
    if (c == '\\' || c == '\'' || c == ':') option += '\\';
    option += c;
  }
  std::string quoted = "'";
  for (char c : option) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

// True as soon as one code point falls in a listed range, so a mixed Latin and Hangul name is
// drawn wholly in the CJK face. The loop has no step of its own: next_code_point moves `pos`.
bool needs_cjk_font(std::string_view label) {
  for (std::size_t pos = 0; pos < label.size();) {
    const char32_t c = next_code_point(label, pos);
    const bool cjk = (c >= 0x1100 && c <= 0x11FF)     // Hangul Jamo
                     || (c >= 0x2E80 && c <= 0x2FDF)  // CJK and Kangxi radicals
                     || (c >= 0x3000 && c <= 0x9FFF)  // CJK symbols, Kana, Hangul compatibility
                                                      // Jamo, CJK extension A, unified ideographs
                     || (c >= 0xA960 && c <= 0xA97F)  // Hangul Jamo extended-A
                     || (c >= 0xAC00 && c <= 0xD7FF)  // Hangul syllables, Jamo extended-B
                     || (c >= 0xF900 && c <= 0xFAFF)  // CJK compatibility ideographs
                     || (c >= 0xFE30 && c <= 0xFE4F)  // CJK compatibility forms
                     || (c >= 0xFF00 && c <= 0xFFEF)  // half- and full-width forms
                     || (c >= 0x20000 && c <= 0x3FFFF);  // supplementary ideographs
    if (cjk) return true;
  }
  return false;
}

std::string_view grid_label_font(std::string_view label) {
  // Without the CJK face the label is still drawn, with boxes for what DejaVu lacks.
  static const bool has_cjk_font = [] {
    // Looked up once per process, so a font installed later is noticed only after a restart. The
    // error_code overload turns a failed lookup into "not there" instead of an exception.
    std::error_code error;
    return fs::is_regular_file(fs::path(kCjkLabelFont), error);
  }();
  return has_cjk_font && needs_cjk_font(label) ? kCjkLabelFont : kLabelFont;
}

std::string grid_label_text(const fs::path& input) {
  // The last component, ignoring trailing separators and "." components;
  // ".." names no file.
  const std::string& p = input.native();
  std::string_view last;
  std::size_t pos = 0;
  // The bound includes p.size() so that an empty or slash-ended path ends on an empty piece, which
  // is ignored. "a/b/./" gives "b", and "/" leaves the label empty.
  while (pos <= p.size()) {
    const std::size_t slash = std::min(p.find('/', pos), p.size());
    const std::string_view piece = std::string_view(p).substr(pos, slash - pos);
    if (!piece.empty() && piece != ".") last = piece;
    pos = slash + 1;
  }
  if (last == "..") return {};
  return utf8_lossy(last);
}

// Builds the complete argument list of one page. With name labels on it also writes one text file
// per input into `label_dir`, which must exist and stay until the page is rendered.
Result<GridPage> plan_grid_page(const std::vector<fs::path>& inputs,
                                const std::vector<MediaProbe>& probes, std::uint32_t columns,
                                std::uint32_t rows, GridCell cell, const GridSettings& settings,
                                const fs::path& label_dir) {
  const std::string background(trim_unicode_whitespace(settings.background));
  const std::string fps = format_rate(settings.fps);
  const std::uint32_t font_size = grid_label_font_size(cell.height);
  double duration = 0.0;
  // The longest input sets the length of the page; shorter clips are held on their last frame
  // further down.
  for (const MediaProbe& p : probes) duration = std::max(duration, p.duration);

  GridPage page;
  page.duration = duration;
  std::vector<std::string> chains;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const MediaProbe& probe = probes[i];
    // A still is one picture, sized once and then repeated for the page.
    std::optional<std::string> still_repeat;
    // Inputs are added in the order of `probes`, because the chain built below addresses this one
    // as [i:v].
    if (probe.still)
      still_repeat = add_still_input(page.args, probe, duration);
    else
      add_media_input(page.args, probe.path);
    page.input_codecs.push_back(probe.codec_name);
    page.inputs.push_back(probe.path);

    std::vector<std::string> filters = {
        fmt::format("scale={}:{}:force_original_aspect_ratio=decrease", cell.width, cell.height),
        fmt::format("pad={}:{}:(ow-iw)/2:(oh-ih)/2:color={}", cell.width, cell.height, background),
        "setsar=1",
    };
    if (still_repeat) filters.push_back(std::move(*still_repeat));
    // A common frame rate and a start at zero line the cells up in time. They come before the
    // burn-in filters, which are built from the same fps setting.
    filters.insert(filters.end(), {fmt::format("fps={}", fps), "setpts=PTS-STARTPTS"});
    if (settings.file_name_label) {
      // The name is read from a file with expansion off, so "%", ":" and
      // quotes in it are drawn as they are.
      const fs::path label_file = label_dir / fmt::format("name_{}.txt", i);
      // The label comes from the path the caller listed, while the input opened is probe.path.
      // Both lists must run in step; at() throws if `inputs` is the shorter one.
      const std::string label = grid_label_text(inputs.at(i));
      // Numbering restarts on each page, so the next page overwrites these files. That works
      // because a page is planned only after the render before it has ended.
      if (auto written = write_label_file(label_file, label); !written)
        return std::move(written).take_error();
      filters.push_back(
          fmt::format("drawtext=fontfile='{}':textfile={}:expansion=none:x=14:y=14:fontcolor=white:"
                      "fontsize={}:box=1:boxcolor=black@0.6",
                      grid_label_font(label), grid_textfile_value(label_file), font_size));
    }
    for (auto& f : build_burn_in_filters(cell.height, cell.height,
                                         BurnInSettings{settings.fps, settings.start_frame,
                                                        settings.timecode, settings.frame_number}))
      filters.push_back(std::move(f));
    // Comes after the label and burn-in filters, so the cloned frames repeat the last drawn text:
    // a 4 s clip on a 10 s page stands still, counter included, for 6 s. Stills already cover the
    // page through their repeat filter.
    if (!probe.still && probe.duration < duration)
      filters.push_back(fmt::format("tpad=stop_mode=clone:stop_duration={}",
                                    format_seconds(duration - probe.duration)));
    chains.push_back(fmt::format("[{}:v]{}[v{}]", i, fmt::join(filters, ","), i));
  }

  const std::size_t n = probes.size();
  // xstack takes at least two inputs, so a single cell goes through the null filter just to get
  // the [stacked] label.
  if (n == 1)
    chains.push_back("[v0]null[stacked]");
  else
    chains.push_back(fmt::format("{}xstack=inputs={}:layout={}:fill={}[stacked]",
                                 grid_pad_labels(0, n), n,
                                 fmt::join(grid_xstack_layout(n, columns, cell), "|"), background));
  // The stack reaches only as far as its occupied cells. Two 640×360 inputs in a grid of 3 columns
  // and 2 rows stack to 1280×360, and this pad brings the page to 1920×720.
  chains.push_back(fmt::format("[stacked]pad={}:{}:0:0:color={}[out]",
                               static_cast<std::uint64_t>(columns) * cell.width,
                               static_cast<std::uint64_t>(rows) * cell.height, background));

  const std::vector<std::string> tail = {"-filter_complex",
                                         fmt::format("{}", fmt::join(chains, ";")),
                                         "-map",
                                         "[out]",
                                         "-c:v",
                                         "libx264",
                                         "-crf",
                                         std::to_string(settings.crf),
                                         "-pix_fmt",
                                         "yuv420p",
                                         "-an",
                                         "-t",
                                         format_rate(duration)};
  page.args.insert(page.args.end(), tail.begin(), tail.end());
  // The leading cast keeps the whole product in 64 bits; 10×10 cells of 8192×8192 would overflow
  // 32.
  EncodePictures pictures{.encoded = static_cast<std::uint64_t>(columns) * cell.width * rows *
                                     cell.height};
  for (const MediaProbe& probe : probes)
    add_decoded_source(pictures, static_cast<std::uint64_t>(probe.width) * probe.height,
                       probe.pixel_format, probe.codec_name);
  page.memory_bound = add_encoder_memory(page.args, x264_picture_memory_options(pictures));
  return page;
}

// Renders one planned page to a new file in `stage_dir`. `page` counts from zero, while the file
// name and the task text count from one, so page 0 becomes grid_001.mp4.
Result<fs::path> render_grid_page(const MediaTools& tools, GridPage plan, const fs::path& stage_dir,
                                  std::size_t page, std::size_t pages, const CancelFlag& cancel,
                                  const ProgressSender& progress) {
  const double duration = plan.duration;
  // The render reports 0 to 1 for its own page, so it gets a private channel whose events a thread
  // rescales to the whole job before passing them on.
  auto [page_sender, page_receiver] = progress_channel();
  std::thread forwarder;
  try {
    forwarder = std::thread([receiver = std::move(page_receiver), progress, page, pages]() mutable {
      while (auto event = receiver.recv()) {
        if (auto* p = std::get_if<event::Progress>(&*event)) {
          // The fraction is clamped so one page cannot run into the next one's share. Halfway
          // through page index 1 of 4 gives (0.5 + 1) / 4 × 0.99, about 0.37.
          const float f = std::clamp(p->fraction, 0.0f, 1.0f);
          progress.send(
              event::Progress{(f + static_cast<float>(page)) / static_cast<float>(pages) * 0.99f});
        } else {
          progress.send(std::move(*event));
        }
      }
    });
  } catch (const std::system_error& e) {
    // No thread exists at this point, so there is nothing to join.
    return fail(e.what());
  }
  const std::string name = fmt::format("grid_{:03}.mp4", page + 1);
  // The page's own file is staged, and may be published under another
  // name: its texts name the inputs the page is made of.
  ToolTask task{fmt::format("그리드 페이지 {}/{}", page + 1, pages),
                plan.inputs.empty() ? fs::path() : plan.inputs.front(),
                std::move(plan.input_codecs), plan.memory_bound};
  if (plan.inputs.size() > 1) task.other_files.assign(plan.inputs.begin() + 1, plan.inputs.end());
  auto rendered = render_to_new_file(tools, std::move(plan.args), stage_dir / name, cancel,
                                     duration, page_sender, std::nullopt, task);
  page_sender = ProgressSender{};  // the forwarder ends once the queue is drained
  // Joining before the return means no late event of this page can arrive after progress of the
  // next one.
  forwarder.join();
  return rendered;
}

Status check_grid_job(const GridJob& job, const GridSettings& settings) {
  if (job.inputs.empty() || !valid_grid_shape(job.columns, job.rows))
    return fail("그리드 행·열은 1~10이고 입력이 있어야 합니다.");
  // The finite test is needed for NaN, which would pass both range comparisons.
  if (settings.crf > 51 || !std::isfinite(settings.fps) || settings.fps < 1 || settings.fps > 240)
    return fail("그리드 CRF 또는 FPS 오류");
  // plan_grid_page pastes this text unescaped into the filter graph, so it has to be checked
  // before any page is planned.
  if (!is_grid_background(settings.background))
    return fail("배경은 black, white, gray 또는 #RRGGBB로 지정해주세요.");
  return {};
}

// `first_probes` holds results the caller already has, matched by position to the start of
// job.inputs. It may be shorter than the inputs or empty; surplus results are ignored.
Result<fs::path> build_grid_videos(const MediaTools& tools, const GridJob& job,
                                   const GridSettings& settings, const CancelFlag& cancel,
                                   const ProgressSender& progress,
                                   std::vector<Result<MediaProbe>> first_probes) {
  if (auto checked = check_grid_job(job, settings); !checked)
    return std::move(checked).take_error();

  auto stage = prepare_stage_dir(job.output_dir);
  if (!stage) return std::move(stage).take_error();
  // Only labelled grids need the label folder.
  std::optional<StageDir> labels;
  // `labels` is declared outside this block so that the folder lives until the last page is
  // rendered.
  if (settings.file_name_label) {
    auto created = create_label_dir(*stage);
    if (!created) return std::move(created).take_error();
    labels.emplace(std::move(*created));
  }
  const fs::path label_dir = labels ? labels->path() : fs::path();

  const std::size_t per_page = static_cast<std::size_t>(job.columns) * job.rows;
  // Rounds up: 10 inputs on a 3×3 grid give (10 + 8) / 9 = 2 pages, the second holding one input.
  const std::size_t pages = (job.inputs.size() + per_page - 1) / per_page;
  // The probes are short and run to their end; a cancel stops the next render.
  const CancelFlag probe_cancel;
  // An input listed several times is probed once.
  std::map<fs::path, Result<MediaProbe>> probed;
  for (std::size_t i = 0; i < first_probes.size() && i < job.inputs.size(); ++i)
    probed.emplace(job.inputs[i], std::move(first_probes[i]));
  for (std::size_t k = 0; k < pages; ++k) {
    const std::size_t first = k * per_page;
    const std::size_t last = std::min(job.inputs.size(), first + per_page);
    const std::vector<fs::path> inputs(job.inputs.begin() + static_cast<std::ptrdiff_t>(first),
                                       job.inputs.begin() + static_cast<std::ptrdiff_t>(last));
    auto probes = probe_page_inputs(tools, inputs, probe_cancel, probed);
    if (!probes) return std::move(probes).take_error();
    // Sized from this page's inputs alone, so in Source mode the pages of one job can differ in
    // resolution.
    auto cell = compute_grid_cell_size(*probes, settings.sizing, job.columns, job.rows,
                                       job.cell_width, job.cell_height);
    if (!cell) return std::move(cell).take_error();
    // Counts every cell of the grid, filled or not, because a partly filled last page is padded to
    // full size as well.
    if (static_cast<std::uint64_t>(cell->width) * cell->height * per_page > kGridMaxPagePixels) {
      constexpr std::string_view range = "그리드 전체 해상도가 허용 범위를 벗어났습니다.";
      if (const MediaProbe* p = cell_setting_input(*probes, settings.sizing))
        return fail(sized_input_text(range, *p));
      return fail(std::string(range));
    }
    auto page = plan_grid_page(inputs, *probes, job.columns, job.rows, *cell, settings, label_dir);
    if (!page) return std::move(page).take_error();
    auto rendered =
        render_grid_page(tools, std::move(*page), stage->path(), k, pages, cancel, progress);
    if (!rendered) return std::move(rendered).take_error();
    // Moves progress to the page boundary whatever the render last reported: 0.495 after page 2 of
    // 4. The last page ends at 0.99, with publishing still to come.
    send_progress(progress, static_cast<float>(k + 1) / static_cast<float>(pages) * 0.99f);
  }
  return publish_stage_dir(std::move(*stage), job.output_dir);
}

}  // namespace vlmr
