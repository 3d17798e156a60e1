#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/paths.h"
#include "foundation/result.h"
#include "mediain/media_probe.h"

namespace vlmr {

// The cells of one grid page, columns × rows (1..100), from the typed
// texts: a side that is not an unsigned decimal number counts as 1, 0 as 1
// and anything above 10 as 10. Pages of inputs hold this many.
std::size_t grid_cell_count(std::string_view columns_text, std::string_view rows_text);

// The grid of a valid Grid Maker layout.
struct GridLayout {
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  std::uint32_t cell_width = 0;
  std::uint32_t cell_height = 0;
  bool operator==(const GridLayout&) const = default;

  // Pixels of one page, in 64 bits.
  std::uint64_t page_pixels() const {
    return std::uint64_t{columns} * rows * cell_width * cell_height;
  }
};

// Above this many pixels a grid page is refused and the layout section warns.
inline constexpr std::uint64_t kGridPagePixelLimit = 134217728;

// The grid fields of the page as typed.
struct GridFields {
  std::string_view columns, rows;
  std::string_view grid_sizing;  // "셀 크기 지정", "전체 해상도 지정", else source sizes
  std::string_view width, height;
  std::string_view cell_width, cell_height;
  std::uint8_t language = 0;
};

// Checks the grid fields in a fixed order and gives the first failure:
// columns ("열을 입력해주세요."), rows ("행을 입력해주세요."), then the
// cell size of the sizing mode (the engine's untranslated texts). Only the
// source mode reads `page_probes` (the probed inputs of the shown page).
Result<GridLayout> validate_grid_layout(const GridFields& fields,
                                        const std::vector<MediaProbe>& page_probes);

// What the start button of the current page depends on, gathered from the
// desktop state by the caller (the output folder and single-file checks
// read the file system, so they are answered once per view pass).
struct StartGateFacts {
  std::uint8_t tab = 0;  // 0 Convert, 1 Grid Maker, 2 Reference
  bool busy = false;
  bool probing = false;
  bool tools_ready = false;  // ffmpeg and ffprobe resolved
  std::size_t input_count = 0;
  std::uint8_t operation =
      0;  // Video, VideoSequence, Clip, SequenceVideo, MovAces, AcesPng, ExrExtract
  bool has_media_info = false;
  bool has_ocio_error = false;
  bool save_location_chosen = false;
  bool output_parent_ok = false;  // the output folder resolves
  bool single_output_ok = false;  // the single result file name resolves and is free
  // Grid Maker
  std::uint64_t pending_thumbnails = 0;
  std::optional<GridLayout> grid;  // none when the layout is invalid
  // Reference
  bool reference_url_ok = false;
  bool reference_edit_mode = false;
  bool prepared_edit_current = false;  // the prepared edit is of the current link
  // The scene split section in range mode: a batch of clips, not the one
  // result file, so that file's name is not asked for.
  bool scene_export_mode = false;
};

// Whether the current page's start button may be pressed.
bool can_start_job(const StartGateFacts& facts);

// One input alone on Convert, converted as Video or Clip: the single
// encode path.
inline bool is_single_clip(std::uint8_t tab, std::size_t input_count, std::uint8_t operation) {
  return tab == 0 && input_count == 1 && (operation == 0 || operation == 2);
}

// The probe recorded with an input's thumbnail entry (any map from a path
// or path text to a record with an optional `probe`), found by
// same_path_components; byte-equal keys match at once.
template <class ThumbnailMap>
std::optional<MediaProbe> lookup_input_probe(const ThumbnailMap& thumbnails,
                                             const std::filesystem::path& input) {
  if (thumbnails.empty()) return std::nullopt;
  using Key = typename ThumbnailMap::key_type;
  auto it = thumbnails.find(Key(input.string()));
  if (it == thumbnails.end()) {
    for (it = thumbnails.begin(); it != thumbnails.end(); ++it)
      if (same_path_components(std::filesystem::path(it->first), input)) break;
  }
  if (it == thumbnails.end() || !it->second.probe) return std::nullopt;
  return *it->second.probe;
}

}  // namespace vlmr
