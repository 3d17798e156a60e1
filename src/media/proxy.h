#pragma once

// The edit media of one source video: single frame grabs, the 256-level
// waveform, and the edit cache that keeps a proxy, a 12-frame filmstrip and
// the waveform once per version of a file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/progress.h"
#include "foundation/result.h"
#include "mediain/media_probe.h"

namespace vlmr {

// ---- Frame grab ---------------------------------------------------------------------

inline constexpr std::chrono::seconds kFrameGrabTimeLimit{10};
inline constexpr std::size_t kFrameGrabOutputLimit = 8388608;

// ffmpeg's arguments for one JPEG frame at `time`, fitted into 960 × 540.
std::vector<std::string> frame_grab_args(const std::filesystem::path& input, double time);

// ffmpeg's arguments for the last frame in the second (at most 64 frames)
// before `time`, fitted as frame_grab_args fits its frame.
std::vector<std::string> last_frame_grab_args(const std::filesystem::path& input, double time,
                                              double fps);

// One frame of `source` at `time` (0 <= time < duration) as JPEG bytes in
// memory; one short ffmpeg run bounded in time and output size. Where no
// frame starts at or after `time`, the last one before it, from a second
// such run.
Result<std::string> grab_frame_jpeg(const MediaTools& tools, const MediaProbe& source,
                                    const CancelFlag& cancel, double time);

// ---- Waveform ---------------------------------------------------------------------------

inline constexpr std::size_t kWaveformLevels = 256;

// The samples per block that give about 256 blocks at 8000 Hz.
std::uint32_t waveform_block_size(double duration);

std::vector<std::string> waveform_args(const std::filesystem::path& input,
                                       std::uint32_t block_size);

// The linear level (0..1) of one "lavfi.astats.Overall.Peak_level=" line;
// nothing for any other line, 0 for a value that is unreadable or infinite.
std::optional<float> parse_peak_level_line(std::string_view line);

// Picks `count` levels evenly from `peaks` (repeating them when fewer).
std::vector<float> resample_waveform(const std::vector<float>& peaks, std::size_t count);

// 256 levels of the first audio stream; 256 zeros without a tool run for a
// source without sound.
Result<std::vector<float>> extract_waveform_peaks(const MediaTools& tools, const MediaProbe& source,
                                                  const CancelFlag& cancel,
                                                  const ProgressSender& progress);

// ---- Edit cache -----------------------------------------------------------------------

using uint128 = unsigned __int128;

inline constexpr std::uint32_t kEditCacheVersion = 1;
inline constexpr std::size_t kEditFilmstripFrames = 12;
// "current.json" and manifests above this size are never read.
inline constexpr std::size_t kEditCacheFileLimit = 8388608;

// What a cache folder is keyed by.
struct EditCacheIdentity {
  std::filesystem::path path;  // canonical
  std::uint64_t size = 0;
  uint128 modified_nanos = 0;  // 0 before the epoch
  std::uint32_t version = kEditCacheVersion;
};

// The edit media of one source.
struct EditAssets {
  std::filesystem::path proxy;
  std::vector<std::filesystem::path> filmstrip;
  std::vector<float> waveform;
  double duration = 0.0;
  double fps = 0.0;
  bool reused = false;
};

struct EditCacheManifest {
  EditCacheIdentity identity;
  EditAssets assets;
};

// The folder name of an identity: "{:016x}" of its SipHash-1-3.
Result<std::string> edit_cache_key(const EditCacheIdentity& identity);

// The pretty manifest text; fails for a path that is not UTF-8.
Result<std::string> write_edit_manifest(const EditCacheManifest& manifest);
// Reads a manifest (keys in any order, or the values as an array in key
// order); anything but white space after it is an error.
Result<EditCacheManifest> read_edit_manifest(std::string_view text);

// Returns the edit media of `source` from `root`, verified again, or builds
// them (proxy, filmstrip, waveform) into a new assets folder and points
// "current.json" at it. A damaged cache only causes a rebuild.
Result<EditAssets> build_edit_cache(const MediaTools& tools, const MediaProbe& source,
                                    const std::filesystem::path& root, const CancelFlag& cancel,
                                    const ProgressSender& progress);

}  // namespace vlmr
