#pragma once

// Scrub tiles: the one small picture of a scrub atlas that stands for a time
// on the timeline, cut from a decoded tile sheet kept in a shared cache.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/progress.h"
#include "foundation/result.h"
#include "media/atlas.h"
#include "mediain/jpeg.h"

namespace vlmr {

inline constexpr std::uint64_t kScrubSheetCacheBytes = 67108864;
inline constexpr std::uint64_t kScrubSheetFileLimit = 16777216;

// Decoded tile sheets, most recently used first. Its owner shares it behind
// one lock and callers hold that lock around each read_scrub_tile.
struct ScrubSheetCache {
  struct Entry {
    std::filesystem::path path;
    std::shared_ptr<const RgbaImage> image;  // callers may keep it past eviction
    std::uint64_t bytes = 0;
  };
  std::deque<Entry> entries;
  std::uint64_t total = 0;
  std::uint64_t capacity = kScrubSheetCacheBytes;
};

struct ScrubTile {
  std::vector<std::uint8_t> pixels;  // RGBA, width × height × 4
  std::uint64_t frameIndex = 0;
  double time = 0.0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The tile of the atlas frame nearest to `time`. With `cached_only` a sheet
// that is not decoded yet gives nothing instead of a decode; a decode keeps
// at most one earlier sheet in the cache.
Result<std::optional<ScrubTile>> read_scrub_tile(ScrubSheetCache& cache, const Assets& assets,
                                                 const CancelFlag& cancel, bool cached_only,
                                                 double time);

}  // namespace vlmr
