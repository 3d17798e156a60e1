#pragma once

// The reading the end checks of picture files share (image_end.cpp and its
// OpenEXR tables): windows on one file and the fields read from them.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/result.h"
#include "mediain/image_end.h"

namespace vlmr::image_end_detail {

namespace fs = std::filesystem;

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

inline std::uint64_t unsigned_at(std::string_view bytes, std::size_t at, int width,
                                 bool big_endian) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) {
    const auto byte = static_cast<unsigned char>(
        bytes[at + static_cast<std::size_t>(big_endian ? i : width - 1 - i)]);
    value = (value << 8) | byte;
  }
  return value;
}
inline std::uint64_t le(std::string_view bytes, std::size_t at, int width) {
  return unsigned_at(bytes, at, width, false);
}
inline std::uint64_t be(std::string_view bytes, std::size_t at, int width) {
  return unsigned_at(bytes, at, width, true);
}
inline std::int64_t le_signed32(std::string_view bytes, std::size_t at) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(le(bytes, at, 4)));
}

// `a * b` when it is at most `limit`; nothing past it.
inline std::optional<std::uint64_t> product_within(std::uint64_t a, std::uint64_t b,
                                                   std::uint64_t limit) {
  if (a != 0 && b > limit / a) return std::nullopt;
  return a * b;
}

}  // namespace vlmr::image_end_detail
