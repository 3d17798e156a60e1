#include "mediain/image_end_exr.h"

#include <algorithm>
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
  struct Channel {
    std::uint64_t sample_bytes = 0;  // 2 for half, 4 for float and uint
    std::int64_t x_sampling = 1, y_sampling = 1;
    bool half = false;
  };
  struct Part {
    Layout layout = Layout::Lines;
    bool has_window = false;
    std::int64_t x_min = 0, y_min = 0, x_max = -1, y_max = -1;
    int compression = -1;
    std::uint64_t tile_x = 0, tile_y = 0;
    int level_mode = 0, rounding = 0;
    std::optional<std::uint64_t> chunk_count;
    std::uint64_t chunks = 0;
    // Its channels, for the compressions whose data's size their own
    // structure tells (channels_known: the list was read whole).
    std::vector<Channel> channels;
    bool channels_known = false;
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
  // Far past the channel list of any render (tens of bytes a channel).
  static constexpr std::uint64_t kChannelListBytes = 1 << 20;
  // The compressions whose data's size their own structure tells.
  static constexpr int kB44 = 6, kB44A = 7, kDwaa = 8, kDwab = 9;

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
    while (offset - start <= kLargestExrHeaderBytes) {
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
      const bool channel_list = **name == "channels" && size <= kChannelListBytes;
      auto value = file_.at(offset, static_cast<std::size_t>(
                                        std::min<std::uint64_t>(size, channel_list ? size : 64)));
      if (!value) return std::move(value).take_error();
      if (channel_list) read_channels(*value, part);
      take_attribute(**name, *value, size, part);
      offset += size;
    }
    return false;
  }

  // A channel list: each channel's NUL-ended name, its type, linearity and
  // three reserved bytes, its sampling; a NUL after the last.
  static void read_channels(std::string_view list, Part& part) {
    part.channels.clear();
    part.channels_known = false;
    while (!list.empty() && list.front() != '\0') {
      const auto end = list.find('\0');
      if (end == std::string_view::npos || list.size() - end - 1 < 16) return;
      const std::string_view fields = list.substr(end + 1, 16);
      const std::uint64_t type = le(fields, 0, 4);
      Channel channel{.sample_bytes = type == 1 ? 2u : 4u,
                      .x_sampling = le_signed32(fields, 8),
                      .y_sampling = le_signed32(fields, 12),
                      .half = type == 1};
      if (type > 2 || channel.x_sampling < 1 || channel.y_sampling < 1) return;
      part.channels.push_back(channel);
      list.remove_prefix(end + 17);
    }
    part.channels_known = !list.empty();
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
      if (bytes > file_.size() || end + 4 + bytes > file_.size()) return refused;
      const Place stated =
          tiles ? Place{le_signed32(*head, prefix), le_signed32(*head, prefix + 4),
                        le_signed32(*head, prefix + 8), le_signed32(*head, prefix + 12)}
                : Place{.y = le_signed32(*head, prefix)};
      auto adds_up = data_adds_up(end + 4, bytes, part, stated);
      if (!adds_up) return std::move(adds_up).take_error();
      if (!*adds_up) return refused;
      end += 4 + bytes;
    }
    return std::optional<std::uint64_t>(end);
  }

  // The samples of one channel of sampling `sampling` from `first` to
  // `last`: the multiples of `sampling` between them.
  static std::int64_t samples(std::int64_t first, std::int64_t last, std::int64_t sampling) {
    const auto floor_div = [](std::int64_t a, std::int64_t b) {
      return a >= 0 ? a / b : -((-a + b - 1) / b);
    };
    return std::max<std::int64_t>(floor_div(last, sampling) - floor_div(first - 1, sampling), 0);
  }

  // Whether the `bytes` of a chunk's data at `offset` (the chunk of `part`
  // at `place`) are what its compression's own structure says they are:
  // B44's blocks of 4 × 4 samples of each half channel (14 bytes, or 3 for a
  // flat one, as the block's third byte tells) and the other channels' raw
  // samples, or DWA's sizes in the chunk's own header. Data that a copy
  // scrambled is read by OpenEXR as longer or shorter than it is, and by
  // ffmpeg without a word. Data as long as the chunk's raw samples is
  // stored raw. Other compressions pass here: their data is checked as it
  // decompresses.
  Result<bool> data_adds_up(std::uint64_t offset, std::uint64_t bytes, const Part& part,
                            const Place& place) {
    const int compression = part.compression;
    if (compression != kB44 && compression != kB44A && compression != kDwaa && compression != kDwab)
      return true;
    if (!part.channels_known) return false;
    // The chunk's pixels: its scan lines, or its tile on its level.
    std::int64_t x0 = part.x_min, x1 = part.x_max, y0 = place.y, y1 = place.y;
    if (part.layout == Layout::Tiles) {
      if (place.x < 0 || place.y < 0 || place.level_x < 0 || place.level_y < 0 ||
          place.level_x > 63 || place.level_y > 63)
        return false;
      const auto width = static_cast<std::uint64_t>(part.x_max - part.x_min + 1);
      const auto height = static_cast<std::uint64_t>(part.y_max - part.y_min + 1);
      const auto level_w = static_cast<std::int64_t>(
          level_size(width, static_cast<std::uint64_t>(place.level_x), part.rounding));
      const auto level_h = static_cast<std::int64_t>(
          level_size(height, static_cast<std::uint64_t>(place.level_y), part.rounding));
      const auto tile_w = static_cast<std::int64_t>(std::min<std::uint64_t>(part.tile_x, 1u << 30));
      const auto tile_h = static_cast<std::int64_t>(std::min<std::uint64_t>(part.tile_y, 1u << 30));
      x0 = part.x_min + place.x * tile_w;
      y0 = part.y_min + place.y * tile_h;
      x1 = std::min(x0 + tile_w - 1, part.x_min + level_w - 1);
      y1 = std::min(y0 + tile_h - 1, part.y_min + level_h - 1);
    } else {
      const auto lines = static_cast<std::int64_t>(*lines_per_chunk(compression));
      y1 = std::min(y0 + lines - 1, part.y_max);
    }
    if (x1 < x0 || y1 < y0) return false;
    std::uint64_t raw = 0;
    for (const Channel& channel : part.channels) {
      const auto nx = static_cast<std::uint64_t>(samples(x0, x1, channel.x_sampling));
      const auto ny = static_cast<std::uint64_t>(samples(y0, y1, channel.y_sampling));
      const auto count = product_within(nx, ny, file_.size());
      if (!count || *count > (file_.size() - raw) / channel.sample_bytes) {
        raw = file_.size();  // more than any data here: compressed
        break;
      }
      raw += *count * channel.sample_bytes;
    }
    if (bytes >= raw) return true;  // stored raw

    if (compression == kDwaa || compression == kDwab) {
      // Eleven 64-bit counts, the second version's channel rules after them
      // (their size first, counting itself), then the four parts whose
      // compressed sizes the counts state: unknown channels, AC, DC and RLE.
      constexpr std::size_t kCounts = 11 * 8;
      auto head = file_.at(offset, kCounts + 2);
      if (!head) return std::move(head).take_error();
      if (head->size() < kCounts || bytes < kCounts) return false;
      const std::uint64_t version = le(*head, 0, 8);
      if (version > 2 || (version == 2 && head->size() < kCounts + 2)) return false;
      std::uint64_t total = kCounts + (version == 2 ? le(*head, kCounts, 2) : 0);
      for (std::size_t field = 2; field <= 5; ++field) {
        const std::uint64_t size = le(*head, field * 8, 8);
        if (size > bytes) return false;
        total += size;
      }
      return total == bytes;
    }

    // B44: each channel's data in turn.
    const std::uint64_t data_end = offset + bytes;
    std::uint64_t at = offset;
    for (const Channel& channel : part.channels) {
      const auto nx = static_cast<std::uint64_t>(samples(x0, x1, channel.x_sampling));
      const auto ny = static_cast<std::uint64_t>(samples(y0, y1, channel.y_sampling));
      if (!channel.half) {
        const auto length = product_within(nx * channel.sample_bytes, ny, bytes);
        if (!length || *length > data_end - at) return false;
        at += *length;
        continue;
      }
      const auto blocks = product_within((nx + 3) / 4, (ny + 3) / 4, bytes);
      if (!blocks) return false;
      for (std::uint64_t block = 0; block < *blocks; ++block) {
        if (data_end - at < 3) return false;
        auto third = data_.at(at + 2, 1);
        if (!third) return std::move(third).take_error();
        if (third->empty()) return false;
        at += static_cast<unsigned char>((*third)[0]) >= (13 << 2) ? 3 : 14;
        if (at > data_end) return false;
      }
    }
    return at == data_end;
  }

  FileWindow& file_;
  // Data read through in order (a B44 chunk's blocks): one read a megabyte.
  FileWindow data_ = file_.with_window(1 << 20);
};

}  // namespace

Result<bool> exr_is_complete(image_end_detail::FileWindow& file) {
  return ExrTables(file).complete();
}

}  // namespace vlmr
