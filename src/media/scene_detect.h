#pragma once

// Scene-cut detection: the scene and cut records, the cache file that
// remembers one analysis, the ffmpeg scene-score pass, and the cached
// detection that the HTTP API and the desktop application call.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/progress.h"
#include "foundation/result.h"
#include "mediain/media_probe.h"

namespace vlmr {

// One scene in seconds from the start of the source.
struct Scene {
  double start = 0.0;
  double end = 0.0;
  bool operator==(const Scene&) const = default;
};

// One detected cut; `time` is the start of the scene it opens.
struct SceneCut {
  double time = 0.0;
  double score = 0.0;
  bool operator==(const SceneCut&) const = default;
};

using uint128 = unsigned __int128;

inline constexpr std::uint32_t kSceneCutCacheVersion = 3;
// The name of the cache folder inside the data folder or the server output.
inline constexpr std::string_view kSceneCutCacheFolder = "scene-cut-cache";
// Cache files above this size are never read.
inline constexpr std::size_t kSceneCutCacheLimit = 8388608;

// The conditions one analysis ran under. Floating-point settings are held as
// their bit patterns so that equality and the hash are exact.
struct SceneCutIdentity {
  std::uint32_t version = kSceneCutCacheVersion;
  std::filesystem::path source;  // canonical
  std::uint64_t size = 0;
  uint128 modified = 0;  // nanoseconds since 1970, 0 before
  std::uint64_t duration = 0;
  std::uint64_t fps = 0;
  std::uint64_t threshold = 0;
  std::uint64_t minimum = 0;
  std::filesystem::path detector;  // canonical ffmpeg
  std::uint64_t detector_size = 0;
  uint128 detector_modified = 0;
};

// The content of one cache file.
struct SceneCutCache {
  SceneCutIdentity identity;
  std::vector<Scene> scenes;
  std::vector<SceneCut> cuts;
};

// JSON number text: the shortest decimal that reads back to the same value,
// always with a fraction or an exponent (0.0, 4.2, 1e-7); "null" when not
// finite.
std::string json_float_text(double value);

// The compact cache file form; fails for a path that is not valid UTF-8.
Result<std::string> serialize_scene_cut_identity(const SceneCutIdentity& identity);
Result<std::string> serialize_scene_cut_cache(const SceneCutCache& cache);
Result<SceneCutCache> read_scene_cut_cache(std::string_view bytes);

bool scene_cut_identity_eq(const SceneCutIdentity& a, const SceneCutIdentity& b);

// "{:016x}.json" of the SipHash-1-3 (zero keys) of the identity.
Result<std::string> scene_cut_cache_file_name(const SceneCutIdentity& identity);

// A contiguous list of 1..100000 scenes from 0 to `duration`.
bool validate_cached_scenes(const std::vector<Scene>& scenes, double duration);
// One cut fewer than scenes, cut i opening scene i + 1.
bool cuts_match_scenes(const std::vector<SceneCut>& cuts, const std::vector<Scene>& scenes);

// ---- Scene-score analysis ---------------------------------------------------

struct SceneAnalysis {
  std::vector<SceneCut> cuts;
  std::vector<Scene> scenes;
};

// One (time, score) pair printed by ffmpeg's metadata filter.
struct SceneCandidate {
  double time = 0.0;
  double score = 0.0;
  bool operator==(const SceneCandidate&) const = default;
};

struct SceneAnalysisLimits {
  std::chrono::nanoseconds time_limit = std::chrono::seconds(120);
  std::size_t stdout_limit = 8388608;
};

// The ffmpeg arguments of the scene-score pass.
std::vector<std::string> scene_analysis_args(const std::filesystem::path& input, double threshold);

// Candidates from ffmpeg's standard output, in output order.
std::vector<SceneCandidate> parse_scene_scores(std::string_view output);

// Keeps the cuts that leave every scene at least `minimum` seconds long and
// divides [0, duration] at them.
SceneAnalysis select_scene_cuts(std::vector<SceneCandidate> candidates, double duration,
                                double minimum);

// One ffmpeg pass over the source; blocks until it ends.
Result<SceneAnalysis> run_scene_analysis(const MediaTools& tools, const MediaProbe& probe,
                                         const CancelFlag& cancel, const ProgressSender& progress,
                                         double threshold, double minimum,
                                         const SceneAnalysisLimits& limits = {});

struct ProbedSceneAnalysis {
  MediaProbe probe;
  SceneAnalysis analysis;
};

// The media probe of `input` and the scene pass over it, the probe running
// beside the pass rather than before it (the pass needs only its duration,
// to select the cuts at the end). A failed probe stops the pass and is the
// result.
Result<ProbedSceneAnalysis> probe_and_run_scene_analysis(const MediaTools& tools,
                                                         const std::filesystem::path& input,
                                                         const CancelFlag& cancel,
                                                         const ProgressSender& progress,
                                                         double threshold, double minimum,
                                                         const SceneAnalysisLimits& limits = {});

// ---- Cached detection -------------------------------------------------------

struct SceneDetection {
  std::vector<Scene> scenes;
  std::vector<SceneCut> cuts;
  bool cached = false;
};

struct FileStamp {
  std::uint64_t size = 0;
  uint128 modified = 0;
};

// Size and modification time of a regular file, following links.
Result<FileStamp> file_size_and_mtime(const std::filesystem::path& path);

Result<SceneCutIdentity> build_scene_cut_identity(const std::filesystem::path& detector,
                                                  const MediaProbe& probe, double threshold,
                                                  double minimum);

// Reuses the cache file of an unchanged source, ffmpeg and settings;
// otherwise analyses and stores the result in `cache_dir`.
Result<SceneDetection> detect_scene_cuts_cached(const MediaTools& tools, const MediaProbe& probe,
                                                const std::filesystem::path& cache_dir,
                                                const CancelFlag& cancel, double threshold,
                                                double minimum, const ProgressSender& progress,
                                                const SceneAnalysisLimits& limits = {});

// Test seam: called after a cache file's temporary copy is written, just
// before it is renamed into place.
namespace scene_cut_cache_testing {
inline std::function<void()> before_rename;
}  // namespace scene_cut_cache_testing

}  // namespace vlmr
