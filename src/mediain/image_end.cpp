#include "mediain/image_end.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "foundation/errors.h"
#include "foundation/text.h"
#include "mediain/file_window.h"
#include "mediain/image_end_exr.h"

namespace vlmr {

namespace fs = std::filesystem;

namespace {

using namespace image_end_detail;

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
  if (format == "exr") return exr_is_complete(file);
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
