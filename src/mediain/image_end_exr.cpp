#include "mediain/image_end_exr.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace vlmr {

namespace {

using namespace image_end_detail;

// The offset tables of an OpenEXR file, each table's chunk count from its
// header (or the chunkCount a multi-part file states).
class ExrTables {
 public:
  explicit ExrTables(FileWindow& file) : file_(file) {}

  Result<bool> complete() {
    auto start = file_.at(0, 8);
    if (!start) return std::move(start).take_error();
    if (start->size() < 8) return false;
    const std::uint64_t flags = le(*start, 4, 4);
    const bool multi_part = flags & 0x1000;
    const Layout single = (flags & 0x800)
                              ? ((flags & 0x200) ? Layout::DeepTiles : Layout::DeepLines)
                          : (flags & 0x200) ? Layout::Tiles
                                            : Layout::Lines;
    std::uint64_t offset = 8;
    std::vector<Part> parts;
    while (true) {
      Part part{.layout = single};
      auto read = read_header(offset, part);
      if (!read) return std::move(read).take_error();
      if (!*read) return false;
      parts.push_back(part);
      if (!multi_part) break;
      if (parts.size() > kMostParts) return false;
      auto next = file_.at(offset, 1);
      if (!next) return std::move(next).take_error();
      if (next->empty()) return false;
      if ((*next)[0] == '\0') {  // the empty header after the last part
        ++offset;
        break;
      }
    }
    std::uint64_t chunks = 0;
    for (Part& part : parts) {
      if (multi_part && !part.chunk_count) return false;
      const auto count = part.chunk_count ? part.chunk_count : chunk_count(part);
      if (!count) return false;
      part.chunks = *count;
      chunks += *count;
      if (chunks > file_.size() / 8) return false;  // no table that large fits
    }
    const std::uint64_t table_end = offset + chunks * 8;
    if (table_end > file_.size()) return false;

    // Every chunk starts past the tables and within the file (a writer
    // killed before it wrote its tables, which come last, leaves them
    // zero), begins with the head its table entry implies (its part, its
    // line or tile) and ends before the next chunk begins: the data a copy
    // left zero, or scrambled, has neither. A file written in its tables'
    // order is checked as the tables are read; one in another order, from
    // the chunks' spans sorted by where they lie.
    FileWindow heads = file_.with_window(4096);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    bool in_order = true;
    std::uint64_t previous_end = table_end;
    std::uint64_t at = offset;
    for (std::size_t p = 0; p < parts.size(); ++p) {
      const Part& part = parts[p];
      ChunkPlaces places(part, chunk_count(part) == std::optional<std::uint64_t>(part.chunks));
      for (std::uint64_t i = 0; i < part.chunks; ++i, at += 8) {
        auto entry = file_.at(at, 8);
        if (!entry) return std::move(entry).take_error();
        const std::uint64_t chunk = le(*entry, 0, 8);
        if (chunk < table_end || chunk >= file_.size()) return false;
        auto end =
            chunk_end(heads, chunk, part, static_cast<std::uint32_t>(p), multi_part, places.next());
        if (!end) return std::move(end).take_error();
        if (!*end || **end > file_.size()) return false;
        in_order = in_order && chunk >= previous_end;
        previous_end = **end;
        if (spans.size() < kMostSortedChunks) spans.emplace_back(chunk, **end);
      }
    }
    if (in_order) return true;
    if (spans.size() < chunks) return false;  // too many to sort
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i)
      if (spans[i - 1].second > spans[i].first) return false;
    return true;
  }

 private:
  enum class Layout { Lines, Tiles, DeepLines, DeepTiles };
  struct Part {
    Layout layout = Layout::Lines;
    bool has_window = false;
    std::int64_t x_min = 0, y_min = 0, x_max = -1, y_max = -1;
    int compression = -1;
    std::uint64_t tile_x = 0, tile_y = 0;
    int level_mode = 0, rounding = 0;
    std::optional<std::uint64_t> chunk_count;
    std::uint64_t chunks = 0;
  };
  // Where a chunk's header says it lies: its first scan line, or its tile
  // and level.
  struct Place {
    std::int64_t x = 0, y = 0;
    std::int64_t level_x = 0, level_y = 0;
  };
  static constexpr std::size_t kMostParts = 4096;
  // The chunks of a file not in its tables' order that are sorted to find
  // each one's next (16 bytes each); a file with more is refused.
  static constexpr std::size_t kMostSortedChunks = std::size_t{1} << 20;
  // Far past any real header, whose attributes are a few kilobytes.
  static constexpr std::uint64_t kHeaderBytes = 64 << 20;

  // A NUL-ended name at `offset` (at most 255 bytes).
  Result<std::optional<std::string>> name_at(std::uint64_t& offset) {
    auto bytes = file_.at(offset, 256);
    if (!bytes) return std::move(bytes).take_error();
    const auto end = bytes->find('\0');
    if (end == std::string_view::npos) return std::optional<std::string>();
    offset += end + 1;
    return std::optional<std::string>(std::string(bytes->substr(0, end)));
  }

  // One header's attributes up to its closing NUL; false for one cut short.
  Result<bool> read_header(std::uint64_t& offset, Part& part) {
    const std::uint64_t start = offset;
    while (offset - start <= kHeaderBytes) {
      auto name = name_at(offset);
      if (!name) return std::move(name).take_error();
      if (!*name) return false;
      if ((*name)->empty()) return part.has_window;
      auto type = name_at(offset);
      if (!type) return std::move(type).take_error();
      if (!*type) return false;
      auto size_bytes = file_.at(offset, 4);
      if (!size_bytes) return std::move(size_bytes).take_error();
      if (size_bytes->size() < 4) return false;
      const std::uint64_t size = le(*size_bytes, 0, 4);
      offset += 4;
      if (size > 0x7fffffff || offset + size > file_.size()) return false;
      auto value = file_.at(offset, static_cast<std::size_t>(std::min<std::uint64_t>(size, 64)));
      if (!value) return std::move(value).take_error();
      take_attribute(**name, *value, size, part);
      offset += size;
    }
    return false;
  }

  static void take_attribute(std::string_view name, std::string_view value, std::uint64_t size,
                             Part& part) {
    if (name == "dataWindow" && size == 16) {
      part.has_window = true;
      part.x_min = le_signed32(value, 0);
      part.y_min = le_signed32(value, 4);
      part.x_max = le_signed32(value, 8);
      part.y_max = le_signed32(value, 12);
    } else if (name == "compression" && size == 1) {
      part.compression = static_cast<unsigned char>(value[0]);
    } else if (name == "tiles" && size == 9) {
      part.tile_x = le(value, 0, 4);
      part.tile_y = le(value, 4, 4);
      const auto mode = static_cast<unsigned char>(value[8]);
      part.level_mode = mode & 0x0f;
      part.rounding = mode >> 4;
    } else if (name == "chunkCount" && size == 4) {
      part.chunk_count = le(value, 0, 4);
    } else if (name == "type") {
      if (value == "scanlineimage") part.layout = Layout::Lines;
      if (value == "tiledimage") part.layout = Layout::Tiles;
      if (value == "deepscanline") part.layout = Layout::DeepLines;
      if (value == "deeptile") part.layout = Layout::DeepTiles;
    }
  }

  // Scan lines in one chunk for each compression the format knows.
  static std::optional<std::uint64_t> lines_per_chunk(int compression) {
    static constexpr int kLines[] = {1, 1, 1, 16, 32, 16, 32, 32, 32, 256, 256, 32};
    if (compression < 0 || compression >= static_cast<int>(std::size(kLines))) return {};
    return kLines[compression];
  }

  static std::uint64_t level_count(std::uint64_t size, int rounding) {
    std::uint64_t levels = 1;
    while ((std::uint64_t{1} << (levels - 1)) < size && levels < 64) ++levels;
    // Rounding down stops at the largest power of two within the size.
    if (rounding == 0 && (std::uint64_t{1} << (levels - 1)) > size) --levels;
    return levels;
  }
  static std::uint64_t level_size(std::uint64_t size, std::uint64_t level, int rounding) {
    const std::uint64_t step = std::uint64_t{1} << level;
    const std::uint64_t scaled = rounding == 0 ? size / step : (size + step - 1) / step;
    return std::max<std::uint64_t>(scaled, 1);
  }

  // The chunks a part's header makes: its scan-line groups, or its tiles
  // on every level; nothing for a header that makes none or too many.
  std::optional<std::uint64_t> chunk_count(const Part& part) const {
    if (part.x_max < part.x_min || part.y_max < part.y_min) return {};
    const auto width = static_cast<std::uint64_t>(part.x_max - part.x_min + 1);
    const auto height = static_cast<std::uint64_t>(part.y_max - part.y_min + 1);
    const std::uint64_t limit = file_.size() / 8;
    if (part.layout == Layout::Lines || part.layout == Layout::DeepLines) {
      const auto lines = lines_per_chunk(part.compression);
      if (!lines) return {};
      return (height + *lines - 1) / *lines;
    }
    if (part.tile_x == 0 || part.tile_y == 0 || part.level_mode > 2 || part.rounding > 1) return {};
    const auto tiles = [&](std::uint64_t lx, std::uint64_t ly) {
      const std::uint64_t w = level_size(width, lx, part.rounding);
      const std::uint64_t h = level_size(height, ly, part.rounding);
      return product_within((w + part.tile_x - 1) / part.tile_x,
                            (h + part.tile_y - 1) / part.tile_y, limit);
    };
    std::uint64_t total = 0;
    const auto add = [&](std::optional<std::uint64_t> count) {
      if (!count || *count > limit - total) return false;
      total += *count;
      return true;
    };
    if (part.level_mode == 0) {
      if (!add(tiles(0, 0))) return {};
    } else if (part.level_mode == 1) {
      const std::uint64_t levels = level_count(std::max(width, height), part.rounding);
      for (std::uint64_t l = 0; l < levels; ++l)
        if (!add(tiles(l, l))) return {};
    } else {
      const std::uint64_t x_levels = level_count(width, part.rounding);
      const std::uint64_t y_levels = level_count(height, part.rounding);
      for (std::uint64_t ly = 0; ly < y_levels; ++ly)
        for (std::uint64_t lx = 0; lx < x_levels; ++lx)
          if (!add(tiles(lx, ly))) return {};
    }
    return total;
  }

  // The places of a part's chunks in its table's order, one by one:
  // scan-line groups from the top, or tiles row by row on each level
  // (levels from the largest; a rip-map's in rows of levels). None where
  // the count the header states is not the one its layout makes.
  class ChunkPlaces {
   public:
    ChunkPlaces(const Part& part, bool known) : part_(part), known_(known) {
      if (!known_ || !tiled()) return;
      width_ = static_cast<std::uint64_t>(part.x_max - part.x_min + 1);
      height_ = static_cast<std::uint64_t>(part.y_max - part.y_min + 1);
      if (part.level_mode == 1) {
        x_levels_ = level_count(std::max(width_, height_), part.rounding);
      } else if (part.level_mode == 2) {
        x_levels_ = level_count(width_, part.rounding);
        y_levels_ = level_count(height_, part.rounding);
      }
      start_level();
    }

    std::optional<Place> next() {
      if (!known_) return std::nullopt;
      if (!tiled()) {
        const std::uint64_t lines = *lines_per_chunk(part_.compression);
        return Place{.y = part_.y_min + static_cast<std::int64_t>(index_++ * lines)};
      }
      const Place place{static_cast<std::int64_t>(tx_), static_cast<std::int64_t>(ty_),
                        static_cast<std::int64_t>(lx_), static_cast<std::int64_t>(ly_)};
      if (++tx_ == across_) {
        tx_ = 0;
        if (++ty_ == down_) {
          ty_ = 0;
          if (part_.level_mode == 1) {
            ly_ = ++lx_;
          } else if (part_.level_mode == 2 && ++lx_ == x_levels_) {
            lx_ = 0;
            ++ly_;
          }
          start_level();
        }
      }
      return place;
    }

   private:
    bool tiled() const {
      return part_.layout == Layout::Tiles || part_.layout == Layout::DeepTiles;
    }
    void start_level() {
      across_ = (level_size(width_, lx_, part_.rounding) + part_.tile_x - 1) / part_.tile_x;
      down_ = (level_size(height_, ly_, part_.rounding) + part_.tile_y - 1) / part_.tile_y;
    }

    const Part& part_;
    bool known_ = false;
    std::uint64_t index_ = 0;
    std::uint64_t width_ = 0, height_ = 0, x_levels_ = 1, y_levels_ = 1;
    std::uint64_t lx_ = 0, ly_ = 0, tx_ = 0, ty_ = 0, across_ = 0, down_ = 0;
  };

  // Where the chunk at `offset` of part `part_number` ends: it begins with
  // that number (in a multi-part file) and `place`, where known, then its
  // sizes (one for an image's data, which is never empty; a deep one's
  // tables and samples). Nothing for a chunk whose head is not so.
  Result<std::optional<std::uint64_t>> chunk_end(FileWindow& heads, std::uint64_t offset,
                                                 const Part& part, std::uint32_t part_number,
                                                 bool multi_part, std::optional<Place> place) {
    const std::optional<std::uint64_t> refused;
    const std::size_t prefix = multi_part ? 4 : 0;
    const bool tiles = part.layout == Layout::Tiles || part.layout == Layout::DeepTiles;
    const bool deep = part.layout == Layout::DeepLines || part.layout == Layout::DeepTiles;
    const std::size_t at = prefix + (tiles ? 16 : 4);
    auto head = heads.at(offset, at + (deep ? 24 : 4));
    if (!head) return std::move(head).take_error();
    if (head->size() < at + (deep ? 24 : 4)) return refused;
    if (multi_part && le(*head, 0, 4) != part_number) return refused;
    if (place) {
      const std::int64_t expected[] = {place->x, place->y, place->level_x, place->level_y};
      if (tiles) {
        for (std::size_t field = 0; field < 4; ++field)
          if (le_signed32(*head, prefix + 4 * field) != expected[field]) return refused;
      } else if (le_signed32(*head, prefix) != place->y) {
        return refused;
      }
    }
    std::uint64_t end = offset + at;
    if (deep) {
      const std::uint64_t table = le(*head, at, 8), samples = le(*head, at + 8, 8);
      if (table > file_.size() || samples > file_.size()) return refused;
      end += 24 + table + samples;
    } else {
      const std::uint64_t bytes = le(*head, at, 4);
      if (bytes == 0 || bytes > 0x7fffffff) return refused;
      end += 4 + bytes;
    }
    return std::optional<std::uint64_t>(end);
  }

  FileWindow& file_;
};

}  // namespace

Result<bool> exr_is_complete(image_end_detail::FileWindow& file) {
  return ExrTables(file).complete();
}

}  // namespace vlmr
