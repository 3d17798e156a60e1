#pragma once
// Small pictures of inputs and Library items, cached on disk, and the
// folder walks that find what to picture.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/progress.h"
#include "foundation/result.h"
#include "mediain/media_probe.h"

namespace vlmr {

// A picture of a file or result folder with its one-line caption.
struct Thumbnail {
  // "{w}×{h} · {s:.3}초 · {codec}" when probed, "{n} bytes" when not,
  // "결과 폴더" for a folder without media.
  std::string caption;
  std::optional<std::vector<std::uint8_t>> jpeg;  // at most 320 × 180
  std::optional<MediaProbe> probe;
};

// Cached thumbnail files above this size are refused.
inline constexpr std::uint64_t kThumbnailFileLimit = 2097152;

// The cache file name "{:016x}.jpg": SipHash-1-3 (zero keys) of the
// canonical media path, its size and its modification time.
Result<std::string> thumbnail_cache_name(const std::filesystem::path& canonical_media);

// The first media file at `path` (a file with a media extension), or, for a
// folder while `depth` > 0, among its first 2048 entries in path order, one
// level deeper each time. Links inside folders are passed over.
std::optional<std::filesystem::path> find_first_media_file(const std::filesystem::path& path,
                                                           unsigned depth);

// A result folder's image files in path order, none when it holds a video
// or GIF (or no image); fails beyond 65536 entries.
Result<std::optional<std::vector<std::filesystem::path>>> scan_media_folder(
    const std::filesystem::path& folder);

// The thumbnail of a media file or result folder, through the cache folder:
// a cached picture and probe are reused without starting any tool; ffmpeg
// and ffprobe are only given canonical absolute paths.
Result<Thumbnail> make_thumbnail(const MediaTools& tools, const std::filesystem::path& path,
                                 const std::filesystem::path& cache_folder,
                                 const CancelFlag& cancel);

// The pixel size of a PNG or JPEG file from its header, or none when the
// file is neither or cannot be read.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::optional<ImageSize> read_image_header_size(const std::filesystem::path& path);

}  // namespace vlmr
