#pragma once

// Scrub atlases: evenly spaced small frames of one video on JPEG tile
// sheets, kept in a cache root with one entry folder per source key. This
// module reads the caller's options, plans the sheets, writes and reads the
// entry manifest, builds or finds an entry, and prunes the root.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/progress.h"
#include "foundation/result.h"
#include "mediain/media_probe.h"

namespace vlmr {

inline constexpr std::string_view kAtlasProfile = "scrub-atlas-segmented-jpeg-v3";
inline constexpr std::uint64_t kMaxAtlasSegments = 10000;
// Manifests above this size are never read.
inline constexpr std::size_t kAtlasManifestLimit = 8388608;

// The options of one atlas build, read from a request object.
struct AtlasOptions {
  double targetFps = 12.0;
  std::uint64_t maxFrames = 18000;
  std::uint64_t maxBytes = 536870912;  // the sheets of one atlas
  std::uint64_t estimatedBytesPerFrame = 65536;
  std::uint64_t tilesPerSegment = 64;
  std::uint64_t maxEntries = 12;
  std::uint64_t cache_byte_limit = 2147483648;  // the whole cache root
  bool reuseSource = false;
  bool operator==(const AtlasOptions&) const = default;
};

// One JPEG tile sheet.
struct Segment {
  std::uint64_t index = 0;
  std::string fileName;
  std::string url;  // filled only by a server that exposes the sheets
  double start = 0.0;
  double end = 0.0;
  std::uint64_t firstFrame = 0;
  std::uint64_t frameCount = 0;
  std::uint64_t columns = 0;
  std::uint64_t rows = 0;
  bool operator==(const Segment&) const = default;
};

// The layout of one atlas; frame k shows time k × interval.
struct ScrubAtlasPlan {
  std::string profile{kAtlasProfile};
  double duration = 0.0;
  double targetFps = 0.0;
  double actualFps = 0.0;
  double interval = 0.0;
  std::uint64_t frameCount = 0;
  std::uint64_t maxFrames = 0;
  std::uint64_t maxBytes = 0;
  std::uint64_t estimatedBytesPerFrame = 0;
  std::uint64_t tilesPerSegment = 0;
  std::uint64_t columns = 0;
  std::uint64_t rows = 0;
  std::vector<Segment> segments;
  bool operator==(const ScrubAtlasPlan&) const = default;
};

// The result of a build and, written to disk, the entry's "manifest.json".
struct Assets {
  bool success = true;
  bool cached = false;  // set in memory for a reused entry, never written
  std::string sourceKey;
  std::filesystem::path proxyPath;
  std::filesystem::path spritePath;
  double frameRate = 0.0;
  std::uint64_t totalBytes = 0;
  std::string createdAt;
  ScrubAtlasPlan plan;
};

// Never fails: a missing or unusable value gives its default or bound.
AtlasOptions parse_atlas_options(const nlohmann::json& request);

Result<ScrubAtlasPlan> plan_scrub_atlas(const AtlasOptions& options, double duration);
// Segment `index` of a plan whose frame count, interval and grid are set.
Segment make_atlas_segment(const ScrubAtlasPlan& plan, std::uint64_t index);
// "atlas-{:04}.jpg"
std::string atlas_sheet_name(std::uint64_t index);

// The pretty manifest text; fails for a path that is not UTF-8.
Result<std::string> write_atlas_manifest(const Assets& assets);
// The same record as a JSON object, for a reply body.
nlohmann::ordered_json serialize_atlas_result(const Assets& assets);
// Strict reader: every key required, none twice, exact types.
Result<Assets> read_atlas_assets(std::string_view bytes);

// The identity of a source as the compact JSON array its key is hashed from.
struct AtlasSourceFacts {
  std::string kind;    // "local" or "youtube"
  std::string source;  // the caller's source text
  std::filesystem::path canonical;
  std::uint64_t size = 0;
  unsigned __int128 modified_nanos = 0;
};
std::string atlas_key_text(const AtlasSourceFacts& facts, const AtlasOptions& options);
// SHA-256 of the key text, 64 lower-case hex digits.
std::string atlas_source_key(const AtlasSourceFacts& facts, const AtlasOptions& options);

// The command lines of the all-intra scrub proxy and of one sheet.
std::vector<std::string> scrub_proxy_args(const std::filesystem::path& input,
                                          const std::filesystem::path& output);
std::vector<std::string> atlas_sheet_args(const ScrubAtlasPlan& plan, const Segment& segment,
                                          double seek, const std::filesystem::path& input,
                                          const std::filesystem::path& sheet);

// "취소됨" when the flag is set.
Status ensure_not_cancelled(const CancelFlag& cancel);

// Encodes `input` into the new file `output` as a 30 fps, 360-line,
// every-frame-a-key-frame H.264 video without sound.
Status encode_scrub_proxy(const MediaTools& tools, const std::filesystem::path& input,
                          const std::filesystem::path& output, const CancelFlag& cancel,
                          const ProgressSender& progress);

// Returns the atlas of `source` from the entry of its key in `root`, checked
// again, or builds it there. A second build of the same key while one runs
// is refused at once. A pruning failure other than a cancel is sent as a log
// line: the atlas is still returned.
Result<Assets> build_scrub_atlas(const MediaTools& tools, const MediaProbe& source,
                                 const AtlasOptions& options, const std::filesystem::path& root,
                                 std::string_view kind, std::string_view source_text,
                                 const CancelFlag& cancel, const ProgressSender& progress);

// The stored record of an entry that is complete and matches `plan`, with
// "cached" set; nothing for every other entry.
std::optional<Assets> read_cached_atlas(const MediaTools& tools, const std::filesystem::path& entry,
                                        std::string_view source_key, const ScrubAtlasPlan& plan,
                                        const std::optional<std::filesystem::path>& proxy);

// Removes the least recently used managed entries beyond `max_entries` and
// `byte_limit`, never `keep_key`, never an entry whose lock is held, never
// anything it did not create. An entry that cannot be read is skipped with a
// log line naming it, so one bad folder never stops the cache's pruning.
Status prune_scrub_atlas_cache(const std::filesystem::path& root, std::uint64_t max_entries,
                               std::uint64_t byte_limit, std::string_view keep_key,
                               const CancelFlag& cancel, const ProgressSender& progress = {});

}  // namespace vlmr
