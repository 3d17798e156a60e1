/*
 * Turns a time on the timeline into the pixels of one atlas tile. The time is rounded to a frame
 * index, the index picks a segment of the plan, and the segment names a JPEG sheet beside the
 * sprite. That sheet comes from the shared cache or is read, decoded and put at its front, and
 * then the frame's rectangle is copied out row by row. The cache is changed without locking here,
 * and a sheet stays cached even if cutting the tile then fails.
 */
#include "media/scrub.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "files/file_publish.h"
#include "foundation/errors.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMemoryLimitText = "썸네일 디코딩 메모리 제한 초과";

// Needs a non-empty cache. The subtraction is clamped so that total cannot wrap below zero; pixels
// still held through another shared_ptr outlive the entry.
void drop_back(ScrubSheetCache& cache) {
  cache.total -= std::min(cache.total, cache.entries.back().bytes);
  cache.entries.pop_back();
}

// The sheet's bytes: a regular file (not a link) of at most 16 MiB.
Result<std::string> read_sheet(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(last_io_error_text());
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kScrubSheetFileLimit)
    return fail("썸네일 파일이 너무 크거나 올바르지 않습니다.");
  // The path may change after lstat: O_NOFOLLOW refuses a link put there since, and O_NONBLOCK
  // keeps a FIFO without a writer from blocking the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(last_io_error_text());
  auto bytes = read_up_to(fd, kScrubSheetFileLimit);
  ::close(fd);
  if (!bytes) return std::move(bytes).take_error();
  // The file may have grown since lstat, so the limit is applied again to the bytes in hand.
  if (bytes->size() > kScrubSheetFileLimit)
    return fail("썸네일 파일이 너무 크거나 올바르지 않습니다.");
  return std::move(*bytes);
}

}  // namespace

Result<std::optional<ScrubTile>> read_scrub_tile(ScrubSheetCache& cache, const Assets& assets,
                                                 const CancelFlag& cancel, bool cached_only,
                                                 double time) {
  const std::string cancelled(kCancelledText);
  if (cancel.is_set()) return fail(cancelled);
  const ScrubAtlasPlan& plan = assets.plan;
  if (!std::isfinite(time) || plan.frameCount == 0 || !std::isfinite(plan.interval) ||
      !(plan.interval > 0))
    return fail("썸네일 시점이 올바르지 않습니다.");
  // With an interval of 2.0, a time of 5.1 gives 2.55 and so frame 3; negative times give frame 0.
  const double rounded = std::round(std::max(time, 0.0) / plan.interval);
  // Converting a double of 2^64 or more to uint64_t is undefined, so such values saturate first.
  std::uint64_t frame =
      rounded >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(rounded);
  frame = std::min(frame, plan.frameCount - 1);

  const auto segment =
      std::find_if(plan.segments.begin(), plan.segments.end(), [&](const Segment& s) {
        // The order matters: the subtraction cannot wrap once firstFrame <= frame, and no sum of
        // firstFrame and frameCount can overflow.
        return s.firstFrame <= frame && frame - s.firstFrame < s.frameCount;
      });
  if (segment == plan.segments.end()) return fail("썸네일 구간이 없습니다.");
  // A manifest can name no file but the sheet of its own index.
  if (segment->fileName != atlas_sheet_name(segment->index) || segment->columns == 0 ||
      segment->rows == 0)
    return fail("썸네일 구간이 올바르지 않습니다.");
  const fs::path folder = assets.spritePath.parent_path();
  if (folder.empty()) return fail("썸네일 폴더가 없습니다.");
  const fs::path sheet_path = folder / segment->fileName;

  std::shared_ptr<const RgbaImage> image;
  const auto hit = std::find_if(cache.entries.begin(), cache.entries.end(),
                                [&](const auto& e) { return e.path == sheet_path; });
  if (hit != cache.entries.end()) {
    // Moved out before the erase, which invalidates hit; total stays as it is because the entry
    // only changes place.
    auto entry = std::move(*hit);
    cache.entries.erase(hit);
    image = entry.image;
    cache.entries.push_front(std::move(entry));
  } else {
    if (cached_only) return std::optional<ScrubTile>();
    auto bytes = read_sheet(sheet_path);
    if (!bytes) return std::move(bytes).take_error();
    auto size = read_jpeg_size(*bytes);
    if (!size) return std::move(size).take_error();
    const auto pixels = static_cast<unsigned __int128>(size->width) * size->height;
    // Below 2^62 pixels, the multiplication by 4 still fits 64 bits.
    if (pixels >= (static_cast<unsigned __int128>(1) << 62)) return fail("썸네일 크기 오류");
    const auto need = static_cast<std::uint64_t>(pixels) * 4;
    if (need > cache.capacity) return fail(std::string(kMemoryLimitText));
    // At most one earlier sheet survives the decoding of a new one.
    while (cache.entries.size() >= 2) drop_back(cache);
    // Eviction comes before the decode, so the cache does not hold the old pixels meanwhile; if
    // the decode fails, they are gone all the same.
    if (cache.entries.size() == 1 && cache.total + need > cache.capacity) drop_back(cache);
    auto decoded = decode_jpeg_rgba(*bytes, {16384, 16384, cache.capacity});
    if (!decoded) return std::move(decoded).take_error();
    if (cancel.is_set()) return fail(cancelled);
    // Accounting uses the decoded size rather than the header's estimate, hence the second check
    // against capacity.
    const std::uint64_t bytes_used = decoded->pixels.size();
    if (bytes_used > cache.capacity) return fail(std::string(kMemoryLimitText));
    while (!cache.entries.empty() && cache.total + bytes_used > cache.capacity) drop_back(cache);
    image = std::make_shared<const RgbaImage>(std::move(*decoded));
    cache.total += bytes_used;
    cache.entries.push_front({sheet_path, image, bytes_used});
  }

  const std::uint64_t columns = segment->columns;
  const std::uint64_t rows = segment->rows;
  if (columns > UINT32_MAX) return fail("썸네일 열 오류");
  if (rows > UINT32_MAX) return fail("썸네일 행 오류");
  const std::uint64_t w_sheet = image->width;
  const std::uint64_t h_sheet = image->height;
  if (w_sheet % columns != 0 || h_sheet % rows != 0)
    return fail("썸네일 타일 크기가 올바르지 않습니다.");
  const std::uint64_t w = w_sheet / columns;
  const std::uint64_t h = h_sheet / rows;
  const std::uint64_t k = frame - segment->firstFrame;
  // A sheet of zero width or height passes the remainder test above and is caught here. Both
  // factors fit 32 bits, so columns * rows cannot overflow.
  if (w_sheet < columns || h_sheet < rows || k >= columns * rows)
    return fail("썸네일 타일 범위 오류");
  // Tiles run left to right, then down: with 10 columns of 160×90 tiles, k = 23 gives x = 480 and
  // y = 180.
  const std::uint64_t x = std::min((k % columns) * w, w_sheet);
  const std::uint64_t y = std::min((k / columns) * h, h_sheet);
  const std::uint64_t tile_w = std::min(w_sheet - x, w);
  const std::uint64_t tile_h = std::min(h_sheet - y, h);
  ScrubTile tile;
  tile.pixels.resize(tile_w * tile_h * 4);
  for (std::uint64_t row = 0; row < tile_h; ++row)
    std::memcpy(tile.pixels.data() + row * tile_w * 4,
                image->pixels.data() + ((y + row) * w_sheet + x) * 4, tile_w * 4);
  if (cancel.is_set()) return fail(cancelled);
  tile.frameIndex = frame;
  // The frame's own time, not the requested one: 5.1 at an interval of 2.0 comes back as 6.0.
  tile.time = static_cast<double>(frame) * plan.interval;
  tile.width = static_cast<std::uint32_t>(w);
  tile.height = static_cast<std::uint32_t>(h);
  return std::optional<ScrubTile>(std::move(tile));
}

}  // namespace vlmr
