#include "foundation/image_end.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "foundation/errors.h"
#include "foundation/text.h"

namespace vlmr {

namespace fs = std::filesystem;

namespace {

// Reads of one file through small windows: a window is read once and
// serves every look inside it, so walking a header or a table costs one
// read per window, never per field.
class FileWindow {
 public:
  FileWindow(int fd, const fs::path& path, std::uint64_t size, std::size_t window_bytes = 16384)
      : fd_(fd), path_(path), size_(size), window_bytes_(window_bytes) {}

  std::uint64_t size() const { return size_; }
  // The bytes from `offset` to the end of the window that holds it (a new
  // window where none does); empty at the file's end. To scan through
  // data, each window read once.
  Result<std::string_view> ahead(std::uint64_t offset) {
    if (loaded_ && offset >= block_at_ && offset - block_at_ < block_.size())
      return std::string_view(block_).substr(static_cast<std::size_t>(offset - block_at_));
    return at(offset, window_bytes_);
  }

  // Another window on the same file, of `window_bytes`.
  FileWindow with_window(std::size_t window_bytes) const {
    return FileWindow(fd_, path_, size_, window_bytes);
  }

  // Up to `length` bytes at `offset`; fewer where the file ends first.
  Result<std::string_view> at(std::uint64_t offset, std::size_t length) {
    if (offset >= size_) return std::string_view();
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
    const bool inside = loaded_ && offset >= block_at_ && offset - block_at_ <= block_.size() &&
                        block_.size() - (offset - block_at_) >= length;
    if (!inside) {
      const auto wanted = std::min<std::uint64_t>(std::max(length, window_bytes_), size_ - offset);
      auto block = read_file_at(fd_, path_, offset, static_cast<std::size_t>(wanted));
      if (!block) return std::move(block).take_error();
      block_ = std::move(*block);
      block_at_ = offset;
      loaded_ = true;
    }
    const std::string_view view(block_);
    return view.substr(static_cast<std::size_t>(offset - block_at_), length);
  }

 private:
  int fd_;
  const fs::path& path_;
  std::uint64_t size_;
  std::size_t window_bytes_;
  std::string block_;
  std::uint64_t block_at_ = 0;
  bool loaded_ = false;
};

std::uint64_t unsigned_at(std::string_view bytes, std::size_t at, int width, bool big_endian) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) {
    const auto byte = static_cast<unsigned char>(
        bytes[at + static_cast<std::size_t>(big_endian ? i : width - 1 - i)]);
    value = (value << 8) | byte;
  }
  return value;
}
std::uint64_t le(std::string_view bytes, std::size_t at, int width) {
  return unsigned_at(bytes, at, width, false);
}
std::uint64_t be(std::string_view bytes, std::size_t at, int width) {
  return unsigned_at(bytes, at, width, true);
}
std::int64_t le_signed32(std::string_view bytes, std::size_t at) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(le(bytes, at, 4)));
}

// `a * b` when it is at most `limit`; nothing past it.
std::optional<std::uint64_t> product_within(std::uint64_t a, std::uint64_t b, std::uint64_t limit) {
  if (a != 0 && b > limit / a) return std::nullopt;
  return a * b;
}

// The chunk chain, each chunk's length, type, data and check, up to IEND.
// The walk reads a small window per chunk: a picture's data is many chunks
// a few kilobytes apart, which a large window would read whole.
Result<bool> png_is_complete(FileWindow& file) {
  std::uint64_t offset = 8;
  while (true) {
    auto head = file.at(offset, 8);
    if (!head) return std::move(head).take_error();
    if (head->size() < 8) return false;
    const std::uint64_t length = be(*head, 0, 4);
    if (length > 0x7fffffff) return false;
    const std::uint64_t end = offset + 8 + length + 4;
    if (end > file.size()) return false;
    if (head->substr(4, 4) == "IEND") return true;
    offset = end;
  }
}

// Where the entropy-coded data of a scan starting at `from` ends: at the
// first marker in it, a 0xFF that is neither a stuffed byte (0xFF00), a
// restart marker (RST0-7) nor a fill byte before a marker. Nothing when the
// file ends first.
Result<std::optional<std::uint64_t>> jpeg_scan_end(FileWindow& file, std::uint64_t from) {
  std::uint64_t at = from;
  while (true) {
    auto block = file.ahead(at);
    if (!block) return std::move(block).take_error();
    if (block->empty()) return std::optional<std::uint64_t>();
    const auto ff = block->find('\xff');
    if (ff == std::string_view::npos) {
      at += block->size();
      continue;
    }
    const std::uint64_t marker = at + ff;
    auto pair = file.at(marker, 2);
    if (!pair) return std::move(pair).take_error();
    if (pair->size() < 2) return std::optional<std::uint64_t>();
    const auto code = static_cast<unsigned char>((*pair)[1]);
    if (code == 0x00 || (code >= 0xd0 && code <= 0xd7)) {
      at = marker + 2;
    } else if (code == 0xff) {
      at = marker + 1;
    } else {
      return std::optional<std::uint64_t>(marker);
    }
  }
}

// The marker segments by their lengths and each scan's coded data up to
// the marker that ends it (a progressive picture has many scans, with
// tables between them), until the end-of-image marker: whatever a writer
// puts after it (a phone's motion-photo video, a second picture) is no
// part of the picture.
Result<bool> jpeg_is_complete(FileWindow& file) {
  std::uint64_t offset = 2;
  bool scanned = false;
  while (true) {
    auto head = file.at(offset, 4);
    if (!head) return std::move(head).take_error();
    if (head->size() < 2 || static_cast<unsigned char>((*head)[0]) != 0xff) return false;
    const auto marker = static_cast<unsigned char>((*head)[1]);
    if (marker == 0xff) {  // a fill byte before a marker
      ++offset;
      continue;
    }
    if (marker == 0xd9) return scanned;  // no picture ends before its first scan
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) {  // no length
      offset += 2;
      continue;
    }
    if (head->size() < 4) return false;
    const std::uint64_t length = be(*head, 2, 2);
    if (length < 2 || offset + 2 + length > file.size()) return false;
    offset += 2 + length;
    if (marker != 0xda) continue;
    auto end = jpeg_scan_end(file, offset);
    if (!end) return std::move(end).take_error();
    if (!*end) return false;
    scanned = true;
    offset = **end;
  }
}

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

// Bytes of one value of a TIFF field type; 0 for a type not known here,
// which readers skip.
int tiff_type_bytes(std::uint64_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
      return 1;
    case 3:
    case 8:
      return 2;
    case 4:
    case 9:
    case 11:
    case 13:
      return 4;
    case 5:
    case 10:
    case 12:
    case 16:
    case 17:
    case 18:
      return 8;
  }
  return 0;
}

// The first picture's directory and every value it keeps outside it, and
// its strips or tiles, each at its offset for its byte count, all within
// the file.
Result<bool> tiff_is_complete(FileWindow& file, const fs::path& path, int fd) {
  auto head = file.at(0, 16);
  if (!head) return std::move(head).take_error();
  if (head->size() < 8) return false;
  const bool big_endian = (*head)[0] == 'M';
  const auto number = [&](std::string_view bytes, std::size_t at, int width) {
    return unsigned_at(bytes, at, width, big_endian);
  };
  const bool big_tiff = number(*head, 2, 2) == 43;
  if (big_tiff && head->size() < 16) return false;
  const std::uint64_t directory = big_tiff ? number(*head, 8, 8) : number(*head, 4, 4);
  const int count_width = big_tiff ? 8 : 2, entry_bytes = big_tiff ? 20 : 12;
  const int field_width = big_tiff ? 8 : 4;
  if (directory < 8 || directory >= file.size()) return false;
  auto count_bytes = file.at(directory, static_cast<std::size_t>(count_width));
  if (!count_bytes) return std::move(count_bytes).take_error();
  if (count_bytes->size() < static_cast<std::size_t>(count_width)) return false;
  const std::uint64_t entries = number(*count_bytes, 0, count_width);
  if (entries > (file.size() - directory) / static_cast<std::uint64_t>(entry_bytes)) return false;
  // The directory ends with the offset of the next one.
  if (directory + static_cast<std::uint64_t>(count_width) +
          entries * static_cast<std::uint64_t>(entry_bytes) +
          static_cast<std::uint64_t>(field_width) >
      file.size())
    return false;

  struct Array {
    std::uint64_t count = 0;
    int width = 0;
    std::uint64_t at = 0;  // where the values lie in the file
    bool found = false;
  };
  Array offsets, byte_counts;
  std::uint64_t at = directory + static_cast<std::uint64_t>(count_width);
  for (std::uint64_t i = 0; i < entries; ++i, at += static_cast<std::uint64_t>(entry_bytes)) {
    auto entry = file.at(at, static_cast<std::size_t>(entry_bytes));
    if (!entry) return std::move(entry).take_error();
    if (entry->size() < static_cast<std::size_t>(entry_bytes)) return false;
    const std::uint64_t tag = number(*entry, 0, 2), type = number(*entry, 2, 2);
    const std::uint64_t count = number(*entry, 4, big_tiff ? 8 : 4);
    const std::size_t field = big_tiff ? 12 : 8;
    // Every value too long for its entry lies within the file.
    if (const int bytes = tiff_type_bytes(type); bytes > 0) {
      if (count > file.size() / static_cast<std::uint64_t>(bytes)) return false;
      const std::uint64_t length = count * static_cast<std::uint64_t>(bytes);
      if (length > static_cast<std::uint64_t>(field_width)) {
        const std::uint64_t value = number(*entry, field, field_width);
        if (value > file.size() || length > file.size() - value) return false;
      }
    }
    Array* array = tag == 273 || tag == 324   ? &offsets
                   : tag == 279 || tag == 325 ? &byte_counts
                                              : nullptr;
    if (!array) continue;
    const int width = type == 3 ? 2 : type == 4 || type == 13 ? 4 : type == 16 ? 8 : 0;
    if (width == 0) return false;
    array->found = true;
    array->width = width;
    array->count = count;
    if (array->count * static_cast<std::uint64_t>(width) <= static_cast<std::uint64_t>(field_width))
      array->at = at + field;
    else
      array->at = number(*entry, field, field_width);
  }
  if (!offsets.found || !byte_counts.found || offsets.count != byte_counts.count ||
      offsets.count == 0)
    return false;
  for (const Array* array : {&offsets, &byte_counts})
    if (array->at > file.size() ||
        array->count * static_cast<std::uint64_t>(array->width) > file.size() - array->at)
      return false;
  // The two arrays are read side by side, each through its own window.
  FileWindow offset_values(fd, path, file.size()), count_values(fd, path, file.size());
  for (std::uint64_t i = 0; i < offsets.count; ++i) {
    auto start = offset_values.at(offsets.at + i * static_cast<std::uint64_t>(offsets.width),
                                  static_cast<std::size_t>(offsets.width));
    if (!start) return std::move(start).take_error();
    auto length =
        count_values.at(byte_counts.at + i * static_cast<std::uint64_t>(byte_counts.width),
                        static_cast<std::size_t>(byte_counts.width));
    if (!length) return std::move(length).take_error();
    const std::uint64_t begin = number(*start, 0, offsets.width);
    const std::uint64_t bytes = number(*length, 0, byte_counts.width);
    if (begin > file.size() || bytes > file.size() - begin) return false;
  }
  return true;
}

// The footer a TGA 2.0 file ends with.
constexpr std::string_view kTgaFooterSignature = std::string_view("TRUEVISION-XFILE.\0", 18);

// Whether run-length packets from `offset` make `pixels` pixels of `depth`
// bytes within the file: read through, the one way such data tells its end.
Result<bool> tga_runs_fit(FileWindow& file, std::uint64_t offset, std::uint64_t pixels,
                          std::uint64_t depth) {
  while (pixels > 0) {
    auto packet = file.at(offset, 1);
    if (!packet) return std::move(packet).take_error();
    if (packet->empty()) return false;
    const auto header = static_cast<unsigned char>((*packet)[0]);
    const std::uint64_t run = std::min<std::uint64_t>((header & 0x7f) + 1, pixels);
    offset += 1 + ((header & 0x80) ? depth : run * depth);
    if (offset > file.size()) return false;
    pixels -= run;
  }
  return true;
}

// Uncompressed, its pixels after its header, id and colour map; run-length
// coded, a file that ends with its TGA 2.0 footer was written to its end,
// and one without is read through its packets.
Result<bool> tga_is_complete(FileWindow& file) {
  auto head = file.at(0, 18);
  if (!head) return std::move(head).take_error();
  if (head->size() < 18) return false;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>((*head)[at]); };
  const std::uint64_t map_entry_bytes = (byte(7) + 7u) / 8u;
  const std::uint64_t data = 18 + byte(0) + (byte(1) ? le(*head, 5, 2) * map_entry_bytes : 0);
  const std::uint64_t pixels = le(*head, 12, 2) * le(*head, 14, 2);
  const std::uint64_t depth = (byte(16) + 7u) / 8u;
  const unsigned type = byte(2);
  if (data > file.size()) return false;
  if (type < 8) return pixels * depth <= file.size() - data;
  if (file.size() >= data + 26) {
    auto footer = file.at(file.size() - 26, 26);
    if (!footer) return std::move(footer).take_error();
    if (footer->size() == 26 && footer->substr(8) == kTgaFooterSignature) return true;
  }
  return tga_runs_fit(file, data, pixels, depth);
}

// The size its header gives the file, then its pixel rows after their
// offset, or the coded size a compressed picture states.
Result<bool> bmp_is_complete(FileWindow& file) {
  auto head = file.at(0, 54);
  if (!head) return std::move(head).take_error();
  if (head->size() < 26) return false;
  const std::uint64_t stated = le(*head, 2, 4), data = le(*head, 10, 4), info = le(*head, 14, 4);
  if (stated > file.size() || data > file.size()) return false;
  std::int64_t width = 0, height = 0;
  std::uint64_t depth = 0, compression = 0, coded = 0;
  if (info == 12) {
    width = static_cast<std::int64_t>(le(*head, 18, 2));
    height = static_cast<std::int64_t>(le(*head, 20, 2));
    depth = le(*head, 24, 2);
  } else if (info >= 40 && head->size() >= 54) {
    width = le_signed32(*head, 18);
    height = le_signed32(*head, 22);
    depth = le(*head, 28, 2);
    compression = le(*head, 30, 4);
    coded = le(*head, 34, 4);
  } else {
    return true;  // a header the readers do not take
  }
  // Rows stored top-down have a negative height.
  const auto rows = static_cast<std::uint64_t>(height < 0 ? -height : height);
  if (width <= 0) return true;
  if (compression == 0 || compression == 3 || compression == 6) {
    const std::uint64_t row = (static_cast<std::uint64_t>(width) * depth + 31) / 32 * 4;
    const auto bytes = product_within(row, rows, file.size());
    return bytes && *bytes <= file.size() - data;
  }
  return coded <= file.size() - data;
}

// Bytes of one line of `pixels` pixels of `components` components of
// `bits` each, as DPX packs them; nothing for a layout not known here.
std::optional<std::uint64_t> dpx_line_bytes(std::uint64_t pixels, std::uint64_t components,
                                            std::uint64_t bits, std::uint64_t packing) {
  const std::uint64_t values = pixels * components;
  switch (bits) {
    case 1:
      return (values + 31) / 32 * 4;
    case 8:
      return values;
    case 10:
      return packing == 0 ? (values * 10 + 31) / 32 * 4 : (values + 2) / 3 * 4;
    case 12:
      return packing == 0 ? (values * 12 + 31) / 32 * 4 : values * 2;
    case 16:
      return values * 2;
    case 32:
      return values * 4;
    case 64:
      return values * 8;
  }
  return std::nullopt;
}

// The file size its header states; where it states none, the first
// element's data after its offset (uncompressed elements only).
Result<bool> dpx_is_complete(FileWindow& file) {
  auto head = file.at(0, 820);
  if (!head) return std::move(head).take_error();
  if (head->size() < 24) return false;
  const bool big_endian = head->starts_with("SDPX");
  const auto number = [&](std::size_t at, int width) {
    return unsigned_at(*head, at, width, big_endian);
  };
  constexpr std::uint64_t kUnset = 0xffffffff;
  const std::uint64_t data = number(4, 4), stated = number(16, 4);
  if (data > file.size()) return false;
  if (stated != 0 && stated != kUnset) return stated <= file.size();
  if (head->size() < 820) return false;
  const std::uint64_t pixels = number(772, 4), lines = number(776, 4);
  const auto descriptor = static_cast<unsigned char>((*head)[800]);
  const auto bits = static_cast<unsigned char>((*head)[803]);
  const std::uint64_t packing = number(804, 2), encoding = number(806, 2);
  std::uint64_t start = number(808, 4);
  if (start == kUnset || start == 0) start = data;
  if (encoding != 0) return start <= file.size();
  std::uint64_t components = 0;
  if (descriptor >= 1 && descriptor <= 8) components = 1;
  if (descriptor == 50 || descriptor == 102) components = 3;
  if (descriptor == 51 || descriptor == 52 || descriptor == 103) components = 4;
  if (descriptor == 100) components = 2;
  if (components == 0 || pixels > kUnset || start > file.size()) return true;
  const auto line = dpx_line_bytes(pixels, components, bits, packing);
  if (!line) return true;
  const auto bytes = product_within(*line, lines, file.size());
  return bytes && *bytes <= file.size() - start;
}

}  // namespace

Result<std::string> read_file_at(int fd, const fs::path& path, std::uint64_t offset,
                                 std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got =
        ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(last_io_error_text(path));
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

Result<bool> image_is_complete(int fd, const fs::path& path, std::uint64_t size,
                               std::string_view format) {
  if (format == "png") {
    FileWindow file(fd, path, size, 512);
    return png_is_complete(file);
  }
  if (format == "jpg" || format == "jpeg") {
    // The scans are read whole, in large windows.
    FileWindow file(fd, path, size, 65536);
    return jpeg_is_complete(file);
  }
  FileWindow file(fd, path, size);
  if (format == "exr") return ExrTables(file).complete();
  if (format == "tif" || format == "tiff") return tiff_is_complete(file, path, fd);
  if (format == "tga") return tga_is_complete(file);
  if (format == "bmp") return bmp_is_complete(file);
  if (format == "dpx") return dpx_is_complete(file);
  return true;
}

std::string damaged_frame_text(const fs::path& path) {
  return fmt::format("시퀀스 프레임이 손상되었습니다 (파일이 끝까지 기록되지 않았습니다): {}",
                     utf8_lossy(path.native()));
}

}  // namespace vlmr
