#pragma once

// Whether a picture file holds every byte its own structure says it has: a
// file whose writer was killed, or whose copy was cut short, begins as a
// whole one does (its signature and header are in place) and decodes to a
// picture with its lower part missing or to nothing, which a tool may skip
// without failing. Only the header, the tables the format keeps of its data
// and the heads of its blocks are read, never the picture data itself,
// except a JPEG's, whose coded data alone tells where it ends.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/result.h"

namespace vlmr {

// True when the open regular file `fd` of `size` bytes, a picture of
// `format` (a lower-case extension of kFrameImageExtensions whose signature
// was checked), reaches the end its structure states:
// - PNG: its chunks, walked by their lengths, all lie within the file up to
//   IEND;
// - JPEG: its marker segments and scans (each scan's coded data up to the
//   marker after it) lie within the file up to its end-of-image marker;
//   whatever follows that marker is no concern;
// - OpenEXR: every chunk its offset tables list (single- or multi-part,
//   scan lines or tiles, flat or deep) starts within the file with the head
//   its table entry implies (its part number, its first line or its tile
//   and level) and a size that ends it before the next chunk, or the file's
//   end: a block a copy left zero, or scrambled, fails;
// - TIFF: every strip or tile of its first picture lies within the file;
// - TGA, BMP, DPX: the file holds the size its header promises (for TGA and
//   BMP the picture data an uncompressed picture of its size and depth
//   takes; for run-length data, whatever of it the header tells).
// False for a file cut short or whose tables point past its end. The file
// is read with pread, its offset left where it was; the failure is a read
// error's text naming `path`. True for any other format.
Result<bool> image_is_complete(int fd, const std::filesystem::path& path, std::uint64_t size,
                               std::string_view format);

// Up to `size` bytes of `fd` at `offset`, whatever the descriptor's own
// offset (a pin's offset stays where its tools expect it); fewer at its
// end. A failed read's text names `path`.
Result<std::string> read_file_at(int fd, const std::filesystem::path& path, std::uint64_t offset,
                                 std::size_t size);

// "시퀀스 프레임이 손상되었습니다 (파일이 끝까지 기록되지 않았습니다): {path}".
std::string damaged_frame_text(const std::filesystem::path& path);

}  // namespace vlmr
