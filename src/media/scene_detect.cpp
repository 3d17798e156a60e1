/*
 * Finds the cuts of a video by letting ffmpeg print a change score for frames above a threshold,
 * then turns those scores into scenes that join end to end from 0 to the duration. A caller can
 * analyse a source it has already probed, probe and analyse at the same time, or go through a JSON
 * cache. The cached path describes source, settings and ffmpeg binary in an identity, hashes that
 * into a file name, and uses a stored entry only if its identity, scenes and cuts all hold up. The
 * identity is built again after a read or an analysis, so a result is not returned for inputs seen
 * to have changed meanwhile.
 */
#include "media/scene_detect.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>

#include "convert/pipeline.h"
#include "files/file_publish.h"
#include "files/record_file.h"
#include "foundation/errors.h"
#include "foundation/hashing.h"
#include "foundation/json_io.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "mediain/ffmpeg_args.h"
#include "toolrun/pinned_files.h"
#include "toolrun/process.h"

namespace vlmr {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Upper bound in validate_cached_scenes, which checks stored entries and new results alike, so a
// new analysis with more scenes than this is reported as an error.
constexpr std::size_t kMaxCachedScenes = 100000;
constexpr double kBoundaryTolerance = 1e-6;

// Decimal digits come out lowest first and are reversed at the end: 120 gives "021", then "120".
// Zero needs its own case because the loop would leave the text empty.
std::string u128_text(uint128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// A Linux path may hold arbitrary bytes but JSON text must be UTF-8, so such a path is an error
// here instead of being altered to fit.
Result<std::string> json_path_text(const fs::path& path) {
  if (!is_valid_utf8(path.native())) return fail(std::string(kInvalidUtf8PathText));
  return dump_json(Json(path.native()));
}

// ---- Reading records --------------------------------------------------------

// The members of a record, given as an object (by name, other keys skipped)
// or as an array in field order.
template <std::size_t N>
Result<std::array<const Json*, N>> record_fields(const Json& value,
                                                 const std::array<std::string_view, N>& names,
                                                 std::string_view record) {
  // The pointers refer into `value` and own nothing, so the parsed document must outlive the array
  // returned here.
  std::array<const Json*, N> fields{};
  if (value.is_array()) {
    // An array has no names to match, so its length must be exact; an object may carry extra keys,
    // which are never looked at.
    if (value.size() != N)
      return fail(
          fmt::format("invalid length {}, expected {} with {} elements", value.size(), record, N));
    for (std::size_t i = 0; i < N; ++i) fields[i] = &value[i];
    return fields;
  }
  if (!value.is_object())
    return fail(fmt::format("invalid type: {}, expected {}", value.type_name(), record));
  for (std::size_t i = 0; i < N; ++i) {
    auto it = value.find(names[i]);
    if (it == value.end()) return fail(fmt::format("missing field `{}`", names[i]));
    fields[i] = &*it;
  }
  return fields;
}

// Reads an integer as 64 bits first and narrows it after the range check, so 4294967296 for a
// 32-bit field is an error and does not wrap to 0.
template <class T>
Result<T> read_unsigned(const Json& value, std::string_view field) {
  // A JSON float, a negative number or one beyond the width is refused.
  if (!value.is_number_unsigned())
    return fail(fmt::format("invalid type for `{}`: expected an unsigned integer", field));
  const auto n = value.get<std::uint64_t>();
  if (n > std::numeric_limits<T>::max())
    return fail(fmt::format("invalid value for `{}`: out of range", field));
  return static_cast<T>(n);
}

// Integers are accepted too, so 0 reads as 0.0. A null is refused, which means a non-finite number
// written by json_float_text makes the record unreadable.
Result<double> read_number(const Json& value, std::string_view field) {
  if (!value.is_number()) return fail(fmt::format("invalid type for `{}`: expected f64", field));
  return value.get<double>();
}

Result<fs::path> read_path(const Json& value, std::string_view field) {
  if (!value.is_string())
    return fail(fmt::format("invalid type for `{}`: expected a path string", field));
  return fs::path(value.get<std::string>());
}

Result<SceneCutIdentity> read_identity(const Json& value) {
  // The order must match the indexes used below and the key order of serialize_scene_cut_identity,
  // since a record may also come as a plain array.
  static constexpr std::array<std::string_view, 11> kNames = {
      "version",   "source",  "size",     "modified",      "duration",         "fps",
      "threshold", "minimum", "detector", "detector_size", "detector_modified"};
  auto fields = record_fields(value, kNames, "struct Identity");
  if (!fields) return std::move(fields).take_error();
  const auto& f = *fields;
  SceneCutIdentity id;
  // Each field in declaration order; the first failure decides.
  auto version = read_unsigned<std::uint32_t>(*f[0], kNames[0]);
  if (!version) return std::move(version).take_error();
  auto source = read_path(*f[1], kNames[1]);
  if (!source) return std::move(source).take_error();
  std::array<std::uint64_t, 4> bits{};
  auto size = read_unsigned<std::uint64_t>(*f[2], kNames[2]);
  if (!size) return std::move(size).take_error();
  auto modified = read_unsigned<std::uint64_t>(*f[3], kNames[3]);
  if (!modified) return std::move(modified).take_error();
  // Fields 4 to 7 are the doubles duration, fps, threshold and minimum, stored as their 64-bit
  // patterns; bits[0] comes from f[4] and bits[3] from f[7].
  for (std::size_t i = 0; i < bits.size(); ++i) {
    auto b = read_unsigned<std::uint64_t>(*f[4 + i], kNames[4 + i]);
    if (!b) return std::move(b).take_error();
    bits[i] = *b;
  }
  auto detector = read_path(*f[8], kNames[8]);
  if (!detector) return std::move(detector).take_error();
  auto detector_size = read_unsigned<std::uint64_t>(*f[9], kNames[9]);
  if (!detector_size) return std::move(detector_size).take_error();
  auto detector_modified = read_unsigned<std::uint64_t>(*f[10], kNames[10]);
  if (!detector_modified) return std::move(detector_modified).take_error();
  id.version = *version;
  id.source = std::move(*source);
  id.size = *size;
  id.modified = *modified;
  id.duration = bits[0];
  id.fps = bits[1];
  id.threshold = bits[2];
  id.minimum = bits[3];
  id.detector = std::move(*detector);
  id.detector_size = *detector_size;
  id.detector_modified = *detector_modified;
  return id;
}

// Reads a list of two-number records (scenes or cuts).
template <class T>
Result<std::vector<T>> read_pairs(const Json& value, const std::array<std::string_view, 2>& names,
                                  std::string_view record) {
  // Only the outer list must be an array; each item may be an object or a two-element array, as
  // record_fields allows. One bad item fails the whole list.
  if (!value.is_array())
    return fail(fmt::format("invalid type: {}, expected a sequence", value.type_name()));
  std::vector<T> out;
  out.reserve(value.size());
  for (const Json& item : value) {
    auto fields = record_fields(item, names, record);
    if (!fields) return std::move(fields).take_error();
    auto first = read_number(*(*fields)[0], names[0]);
    if (!first) return std::move(first).take_error();
    auto second = read_number(*(*fields)[1], names[1]);
    if (!second) return std::move(second).take_error();
    out.push_back(T{*first, *second});
  }
  return out;
}

// ---- Hash -------------------------------------------------------------------

std::string identity_hash_stream(const SceneCutIdentity& id) {
  HashStream stream;
  // The order of these calls decides the hash and so the cache file name. Reordering, adding or
  // dropping a field gives existing entries names that are no longer looked up.
  stream.integer(id.version)
      .path(id.source.native())
      .integer(id.size)
      .integer(id.modified)
      .integer(id.duration)
      .integer(id.fps)
      .integer(id.threshold)
      .integer(id.minimum)
      .path(id.detector.native())
      .integer(id.detector_size)
      .integer(id.detector_modified);
  return stream.bytes();
}

// ---- Analysis ---------------------------------------------------------------

bool valid_analysis_settings(double threshold, double minimum) {
  // The finite test matters most for `minimum`, which has no upper bound: infinity would pass `>=
  // 0.0`. Both ends of the threshold range, 0.01 and 0.99, are allowed.
  return std::isfinite(threshold) && threshold >= 0.01 && threshold <= 0.99 &&
         std::isfinite(minimum) && minimum >= 0.0;
}

// Rounds to six decimals: 1.23456789 becomes 1.234568.
double round_micro(double value) { return std::round(value * 1000000.0) / 1000000.0; }

// The first piece of `text` between Unicode white space.
std::string_view first_word(std::string_view text) {
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < text.size()) {
    // next_code_point moves `pos` past the character, so its first byte is kept here; the word
    // must end before the white space, not after it. For " 12.5 x" the result is "12.5", and for
    // blank text it is empty.
    const std::size_t at = pos;
    const bool space = is_unicode_whitespace(next_code_point(text, pos));
    if (!space && start == std::string_view::npos) start = at;
    if (space && start != std::string_view::npos) return text.substr(start, at - start);
  }
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

// ---- Cache file access -------------------------------------------------------

// The bytes of a regular cache file of at most the limit; nothing for a
// missing, linked, special or oversized file.
std::optional<std::string> read_cache_file(const fs::path& path) {
  // O_NOFOLLOW: a link planted under a cache name is never read through;
  // O_NONBLOCK: a named pipe cannot stall the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on each return below. It holds the address of the local `fd`, which must
  // therefore be declared first.
  std::unique_ptr<const int, void (*)(const int*)> closer(&fd, [](const int* f) { ::close(*f); });
  struct stat st;
  // The check is made on the open descriptor, not on the path, so the file tested is the file that
  // is read even if the name is replaced in between.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto bytes = read_up_to(fd, kSceneCutCacheLimit);
  // An oversized file counts as a miss as a whole; a shortened text is never passed to the parser.
  if (!bytes || bytes->size() > kSceneCutCacheLimit) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

// ---- Records ------------------------------------------------------------------

std::string json_float_text(double value) {
  // JSON has no form for NaN or infinity, so they become null.
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double, so
  // times survive a write and a read unchanged. The scientific form gives one fixed shape to take
  // apart: 12.5 arrives as "1.25e+01".
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return "null";
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string sign;
  if (text.front() == '-') {
    sign = "-";
    text.remove_prefix(1);
  }
  const std::size_t e_pos = text.find('e');
  std::string digits;
  for (char ch : text.substr(0, e_pos))
    if (ch != '.') digits.push_back(ch);
  int exponent = 0;
  const std::string_view exp_text = text.substr(e_pos + 1);
  // from_chars accepts a minus sign but no plus sign, so a leading '+' is stepped over.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exponent);
  // Laid out like the shortest-form writers of JSON libraries: plain
  // decimals from 1e-5 up to 1e16, scientific outside.
  const int length = static_cast<int>(digits.size());
  // For 12.5 the digits are "125" and the exponent is 1, so length is 3, k is -1 and point is 2:
  // two digits stand before the decimal point.
  const int k = exponent - (length - 1);  // exponent of the last digit
  const int point = length + k;           // digits before the decimal point
  std::string out = sign;
  // Whole numbers are padded with zeros and keep a ".0": 100 has digits "1", k 2 and point 3,
  // giving "100.0". Zero takes this branch too and gives "0.0".
  if (k >= 0 && point <= 16) {
    out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (length == 1) {
    // A single digit gets no decimal point: 1e16 has point 17 and is written "1e16", while 1.5e-7
    // goes to the last branch as "1.5e-7".
    out += fmt::format("{}e{}", digits, point - 1);
  } else {
    out += fmt::format("{}.{}e{}", digits.substr(0, 1), digits.substr(1), point - 1);
  }
  return out;
}

Result<std::string> serialize_scene_cut_identity(const SceneCutIdentity& id) {
  auto source = json_path_text(id.source);
  if (!source) return std::move(source).take_error();
  auto detector = json_path_text(id.detector);
  if (!detector) return std::move(detector).take_error();
  // The doubles are already bit patterns here and are written as integers, so no decimal
  // conversion can alter them. The paths come quoted and escaped from json_path_text, which is why
  // their placeholders have no quotes.
  return fmt::format(
      "{{\"version\":{},\"source\":{},\"size\":{},\"modified\":{},\"duration\":{},\"fps\":{},"
      "\"threshold\":{},\"minimum\":{},\"detector\":{},\"detector_size\":{},"
      "\"detector_modified\":{}}}",
      id.version, *source, id.size, u128_text(id.modified), id.duration, id.fps, id.threshold,
      id.minimum, *detector, id.detector_size, u128_text(id.detector_modified));
}

Result<std::string> serialize_scene_cut_cache(const SceneCutCache& cache) {
  auto identity = serialize_scene_cut_identity(cache.identity);
  if (!identity) return std::move(identity).take_error();
  // Key names and order must stay in step with kNames in read_scene_cut_cache and the name pairs
  // it passes to read_pairs.
  std::string out = "{\"identity\":" + *identity + ",\"scenes\":[";
  for (std::size_t i = 0; i < cache.scenes.size(); ++i) {
    if (i) out += ',';
    out += fmt::format("{{\"start\":{},\"end\":{}}}", json_float_text(cache.scenes[i].start),
                       json_float_text(cache.scenes[i].end));
  }
  out += "],\"cuts\":[";
  for (std::size_t i = 0; i < cache.cuts.size(); ++i) {
    if (i) out += ',';
    out += fmt::format("{{\"time\":{},\"score\":{}}}", json_float_text(cache.cuts[i].time),
                       json_float_text(cache.cuts[i].score));
  }
  out += "]}";
  return out;
}

Result<SceneCutCache> read_scene_cut_cache(std::string_view bytes) {
  // A repeated key is an error, so it is never left open which of two values counts.
  auto parsed = parse_json(bytes, /*reject_duplicate_keys=*/true);
  if (!parsed) return std::move(parsed).take_error();
  static constexpr std::array<std::string_view, 3> kNames = {"identity", "scenes", "cuts"};
  // Only the shape is checked in this function. Ranges, order and the fit of cuts to scenes are
  // left to validate_cached_scenes and cuts_match_scenes.
  auto fields = record_fields(*parsed, kNames, "struct Manifest");
  if (!fields) return std::move(fields).take_error();
  auto identity = read_identity(*(*fields)[0]);
  if (!identity) return std::move(identity).take_error();
  auto scenes = read_pairs<Scene>(*(*fields)[1], {"start", "end"}, "struct Scene");
  if (!scenes) return std::move(scenes).take_error();
  auto cuts = read_pairs<SceneCut>(*(*fields)[2], {"time", "score"}, "struct SceneCut");
  if (!cuts) return std::move(cuts).take_error();
  return SceneCutCache{std::move(*identity), std::move(*scenes), std::move(*cuts)};
}

bool scene_cut_identity_eq(const SceneCutIdentity& a, const SceneCutIdentity& b) {
  // The file name is only a 64-bit hash, and two identities can share one, so the stored identity
  // is compared field by field. The doubles are compared as bits, without tolerance.
  return a.version == b.version && a.size == b.size && a.modified == b.modified &&
         a.duration == b.duration && a.fps == b.fps && a.threshold == b.threshold &&
         a.minimum == b.minimum && a.detector_size == b.detector_size &&
         a.detector_modified == b.detector_modified && same_path_components(a.source, b.source) &&
         same_path_components(a.detector, b.detector);
}

Result<std::string> scene_cut_cache_file_name(const SceneCutIdentity& identity) {
  auto hash = siphash13(identity_hash_stream(identity));
  if (!hash) return std::move(hash).take_error();
  // Padded with zeros to 16 hex digits, so names have one length: a hash of 42 gives
  // "000000000000002a.json".
  return fmt::format("{:016x}.json", *hash);
}

bool validate_cached_scenes(const std::vector<Scene>& scenes, double duration) {
  if (scenes.empty() || scenes.size() > kMaxCachedScenes) return false;
  // The comparisons are written as !(x < limit) because a comparison with NaN is false; this way a
  // NaN start, end or duration is refused and not let through.
  if (!(std::abs(scenes.front().start) < kBoundaryTolerance) ||
      !(std::abs(scenes.back().end - duration) < kBoundaryTolerance))
    return false;
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    const Scene& s = scenes[i];
    if (!(std::isfinite(s.start) && s.start >= 0 && std::isfinite(s.end) && s.start < s.end &&
          s.end <= duration + kBoundaryTolerance))
      return false;
    // Neighbours must meet: for a duration of 10, scenes 0 to 4 and 4 to 10 pass, while 0 to 4 and
    // 4.1 to 10 leave a gap and fail.
    if (i > 0 && !(std::abs(scenes[i - 1].end - s.start) < kBoundaryTolerance)) return false;
  }
  return true;
}

bool cuts_match_scenes(const std::vector<SceneCut>& cuts, const std::vector<Scene>& scenes) {
  // N scenes have N - 1 cuts between them. Adding 1 on the left avoids scenes.size() - 1, which
  // would wrap around for an empty list.
  if (cuts.size() + 1 != scenes.size()) return false;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    const SceneCut& c = cuts[i];
    // Cut i must lie where scene i + 1 starts; the first scene starts at 0 and has no cut of its
    // own.
    if (!(std::isfinite(c.time) && std::isfinite(c.score) && c.score >= 0.0 &&
          std::abs(c.time - scenes[i + 1].start) < kBoundaryTolerance))
      return false;
  }
  return true;
}

// ---- Analysis -------------------------------------------------------------------

std::vector<std::string> scene_analysis_args(const fs::path& input, double threshold) {
  std::vector<std::string> args = ffmpeg_input_args({}, {}, input);
  // The select filter passes on frames whose scene score is above the threshold, and
  // metadata=print writes their data to standard output. The null muxer writes no media, so that
  // output stays readable text. The single quotes keep the comma inside gt() from being taken as
  // the start of the next filter.
  args.insert(args.end(),
              {"-an", "-sn", "-vf",
               fmt::format("select='gt(scene,{})',metadata=print:file=-", format_rate(threshold)),
               "-f", "null", "-"});
  return args;
}

std::vector<SceneCandidate> parse_scene_scores(std::string_view output) {
  static constexpr std::string_view kTime = "pts_time:";
  static constexpr std::string_view kScore = "lavfi.scene_score=";
  // `rest` and `line` are views into this copy, so it must live until the loop ends.
  const std::string text = utf8_lossy(output);
  std::vector<SceneCandidate> candidates;
  // The time of the last "pts_time:" line, until a score line takes it.
  double pending = 0.0;
  bool has_pending = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (const auto at = line.find(kTime); at != std::string_view::npos) {
      // The time and the score come on separate lines: "pts_time:4.2" sets the pending time, and a
      // later "lavfi.scene_score=0.45" completes the candidate {4.2, 0.45}. An unreadable time
      // clears the pending one, so the next score is not paired with an older frame.
      const auto time = parse_f64(first_word(line.substr(at + kTime.size())));
      has_pending = time.has_value();
      pending = time.value_or(0.0);
    }
    if (const auto at = line.find(kScore); at != std::string_view::npos) {
      const auto score = parse_f64(trim_unicode_whitespace(line.substr(at + kScore.size())));
      if (score && has_pending) candidates.push_back({pending, *score});
      // Cleared even if the score was unreadable, so one time is used for at most one score.
      has_pending = false;
    }
  }
  return candidates;
}

SceneAnalysis select_scene_cuts(std::vector<SceneCandidate> candidates, double duration,
                                double minimum) {
  // Must come before the sort: a NaN time would break the ordering that std::stable_sort relies
  // on. Times at 0 or at the duration would open or close a scene of no length.
  std::erase_if(candidates, [&](const SceneCandidate& c) {
    return !(std::isfinite(c.time) && c.time > 0 && c.time < duration && std::isfinite(c.score));
  });
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const SceneCandidate& a, const SceneCandidate& b) {
                     // At equal times the higher score comes first; the weaker ones after it then
                     // fail the score test below and are dropped.
                     return a.time < b.time || (a.time == b.time && a.score > b.score);
                   });
  std::vector<SceneCandidate> kept;
  // Example with duration 10 and minimum 2: candidates 3.0 (score 0.4), 4.0 (0.6) and 9.0 (0.9).
  // 3.0 is kept; 4.0 is only 1 away but stronger, so it replaces 3.0; 9.0 is far enough from 4.0
  // but would leave a last scene of 1, so it is dropped. The scenes are 0 to 4 and 4 to 10.
  for (const SceneCandidate& c : candidates) {
    // Needed only for a new cut. A replacement is never earlier than the cut it replaces, so it
    // keeps the first scene long enough and does not move closer to the cut before.
    const bool fits_start = c.time >= minimum;
    const bool fits_end = duration - c.time >= minimum;
    // A candidate at the time of the last kept cut is too close even with no
    // minimum: it would open a scene of no length.
    if (!kept.empty() && (minimum > c.time - kept.back().time || c.time <= kept.back().time)) {
      // The later, stronger cut wins the run, but only where it still leaves
      // the last scene its minimum length.
      if (c.score > kept.back().score && fits_end) kept.back() = c;
    } else if (fits_start && fits_end) {
      kept.push_back(c);
    }
  }
  SceneAnalysis result;
  double start = 0.0;
  for (const SceneCandidate& c : kept) {
    // The scenes below are built from the rounded time, so the cuts and the scene edges are equal.
    // A negative score becomes 0, because cuts_match_scenes refuses negative ones.
    const SceneCut cut{round_micro(c.time), round_micro(c.score > 0 ? c.score : 0.0)};
    result.cuts.push_back(cut);
    result.scenes.push_back({start, cut.time});
    start = cut.time;
  }
  // Runs from the last cut to the unrounded duration; without cuts it is the one scene covering
  // the whole video.
  result.scenes.push_back({start, duration});
  return result;
}

Result<SceneAnalysis> run_scene_analysis(const MediaTools& tools, const MediaProbe& probe,
                                         const CancelFlag& cancel, const ProgressSender& progress,
                                         double threshold, double minimum,
                                         const SceneAnalysisLimits& limits) {
  if (!valid_analysis_settings(threshold, minimum))
    return fail("씬 분석 설정이 올바르지 않습니다.");
  send_log(progress, "FFmpeg 씬 경계 분석");
  auto run = run_tool_with_limits(tools.ffmpeg, scene_analysis_args(probe.path, threshold), cancel,
                                  limits.time_limit, limits.stdout_limit,
                                  ToolTask{"씬 경계 분석", probe.path});
  if (!run) return std::move(run).take_error();
  // The output is parsed only after a successful run, so a failed or cancelled pass gives no
  // partial list of cuts.
  return select_scene_cuts(parse_scene_scores(run->std_out), probe.duration, minimum);
}

Result<ProbedSceneAnalysis> probe_and_run_scene_analysis(const MediaTools& tools,
                                                         const fs::path& input,
                                                         const CancelFlag& cancel,
                                                         const ProgressSender& progress,
                                                         double threshold, double minimum,
                                                         const SceneAnalysisLimits& limits) {
  if (!valid_analysis_settings(threshold, minimum))
    return fail("씬 분석 설정이 올바르지 않습니다.");
  struct stat st;
  if (::stat(input.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("입력 파일을 찾을 수 없습니다.");
  std::error_code error;
  const fs::path canonical = canonical_unless_pinned(input, error);
  if (error) return fail(io_error_text(error));

  // Used for the ffmpeg pass only, so a failed probe can stop the analysis; the probe itself
  // follows the caller's flag.
  const CancelFlag pass_cancel = cancel.child();
  std::optional<Result<MediaProbe>> probe;
  auto run_probe = [&] {
    probe.emplace(probe_media(tools, canonical, cancel));
    if (!*probe) pass_cancel.set();
  };
  std::thread prober;
  try {
    // The tool inputs are fetched on the calling thread, before the new one starts, and put in
    // scope there so the probe runs with the same inputs.
    prober = std::thread([&run_probe, inputs = current_tool_inputs()] {
      ToolInputsScope scope(inputs);
      run_probe();
    });
  } catch (const std::system_error&) {
    // If no thread can be started, the probe runs here, before the ffmpeg pass; `prober` then
    // stays unjoinable and the join below is skipped.
    run_probe();
  }
  send_log(progress, "FFmpeg 씬 경계 분석");
  auto run =
      run_tool_with_limits(tools.ffmpeg, scene_analysis_args(canonical, threshold), pass_cancel,
                           limits.time_limit, limits.stdout_limit, ToolTask{"씬 경계 분석", input});
  // The join must come before `probe` is read, as the other thread fills it, and before returning,
  // as that thread uses locals of this function and destroying a joinable std::thread ends the
  // process.
  if (prober.joinable()) prober.join();
  // The probe's error goes first: when it fails it cancels the pass, so the error in `run` may
  // only be a result of that.
  if (!*probe) return std::move(*probe).take_error();
  if (!run) return std::move(run).take_error();
  // Must be done before the return moves the probe out, since it needs its duration.
  SceneAnalysis analysis =
      select_scene_cuts(parse_scene_scores(run->std_out), (*probe)->duration, minimum);
  return ProbedSceneAnalysis{std::move(**probe), std::move(analysis)};
}

// ---- Cached detection -------------------------------------------------------------

Result<FileStamp> file_size_and_mtime(const fs::path& path) {
  struct stat st;
  if (stat_tool_input(path, st) != 0) return fail(last_io_error_text());
  if (!S_ISREG(st.st_mode)) return fail("씬 분석 입력 또는 도구가 파일이 아닙니다.");
  FileStamp stamp;
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  // Nanoseconds since the epoch: 5 s and 7 ns give 5000000007. The seconds are widened before the
  // multiplication so that the product cannot overflow. A time before the epoch is not converted,
  // as a negative value would turn into a huge unsigned one.
  if (st.st_mtim.tv_sec >= 0)
    stamp.modified = static_cast<uint128>(st.st_mtim.tv_sec) * 1000000000u +
                     static_cast<uint128>(st.st_mtim.tv_nsec);
  return stamp;
}

Result<SceneCutIdentity> build_scene_cut_identity(const fs::path& detector, const MediaProbe& probe,
                                                  double threshold, double minimum) {
  // Duration and fps must be finite and above zero, so an identity is never built from a probe
  // without usable timing.
  if (!valid_analysis_settings(threshold, minimum) || !std::isfinite(probe.duration) ||
      !(probe.duration > 0) || !std::isfinite(probe.fps) || !(probe.fps > 0))
    return fail("씬 분석 설정 또는 미디어 정보 오류");
  std::error_code error;
  fs::path source = canonical_unless_pinned(probe.path, error);
  if (error) return fail(io_error_text(error));
  // Links are resolved, so ffmpeg reached through a link gets the same identity as its target, and
  // pointing the link at another binary changes it.
  fs::path tool = fs::canonical(detector, error);
  if (error) return fail(io_error_text(error));
  auto source_stamp = file_size_and_mtime(source);
  if (!source_stamp) return std::move(source_stamp).take_error();
  auto tool_stamp = file_size_and_mtime(tool);
  if (!tool_stamp) return std::move(tool_stamp).take_error();
  SceneCutIdentity id;
  id.source = std::move(source);
  id.size = source_stamp->size;
  id.modified = source_stamp->modified;
  // Storing the bits makes equality exact and lets the values be hashed and written as integers:
  // 1.0 becomes 4607182418800017408.
  id.duration = std::bit_cast<std::uint64_t>(probe.duration);
  id.fps = std::bit_cast<std::uint64_t>(probe.fps);
  id.threshold = std::bit_cast<std::uint64_t>(threshold);
  id.minimum = std::bit_cast<std::uint64_t>(minimum);
  id.detector = std::move(tool);
  id.detector_size = tool_stamp->size;
  id.detector_modified = tool_stamp->modified;
  return id;
}

Result<SceneDetection> detect_scene_cuts_cached(const MediaTools& tools, const MediaProbe& probe,
                                                const fs::path& cache_dir, const CancelFlag& cancel,
                                                double threshold, double minimum,
                                                const ProgressSender& progress,
                                                const SceneAnalysisLimits& limits) {
  const std::string cancelled(kCancelledText);
  if (cancel.is_set()) return fail(cancelled);
  // Taken before the cache is read or ffmpeg is started; the later identities are compared with
  // this one.
  auto identity = build_scene_cut_identity(tools.ffmpeg, probe, threshold, minimum);
  if (!identity) return std::move(identity).take_error();
  auto file_name = scene_cut_cache_file_name(*identity);
  if (!file_name) return std::move(file_name).take_error();
  const fs::path cache_file = cache_dir / *file_name;

  // Any unusable entry is simply a miss; the fresh result replaces it.
  if (auto bytes = read_cache_file(cache_file)) {
    auto stored = read_scene_cut_cache(*bytes);
    // The identity is compared first; the range checks then catch an entry that parses but whose
    // scenes do not cover this duration or whose cuts do not fit them.
    if (stored && scene_cut_identity_eq(stored->identity, *identity) &&
        validate_cached_scenes(stored->scenes, probe.duration) &&
        cuts_match_scenes(stored->cuts, stored->scenes)) {
      // The source or ffmpeg may have changed while the file was read.
      auto again = build_scene_cut_identity(tools.ffmpeg, probe, threshold, minimum);
      if (!again) return std::move(again).take_error();
      if (scene_cut_identity_eq(*again, *identity)) {
        if (cancel.is_set()) return fail(cancelled);
        return SceneDetection{std::move(stored->scenes), std::move(stored->cuts), true};
      }
    }
  }

  auto analysis = run_scene_analysis(tools, probe, cancel, progress, threshold, minimum, limits);
  if (!analysis) return std::move(analysis).take_error();
  if (cancel.is_set()) return fail(cancelled);
  // ffmpeg read the file over a span of time, so size, modification time and paths are taken
  // again; a difference means the cuts may mix two states of the file, and nothing is stored.
  auto after = build_scene_cut_identity(tools.ffmpeg, probe, threshold, minimum);
  if (!after) return std::move(after).take_error();
  if (!scene_cut_identity_eq(*after, *identity))
    return fail("분석 중 입력 파일 또는 도구가 변경되었습니다. 다시 분석해주세요.");
  // The same test a stored entry must pass, so no scene list is written that the next call would
  // refuse.
  if (!validate_cached_scenes(analysis->scenes, probe.duration))
    return fail("씬 분석 결과 범위 오류");

  auto text = serialize_scene_cut_cache({*identity, analysis->scenes, analysis->cuts});
  if (!text) return std::move(text).take_error();
  std::error_code error;
  // Succeeds if the folder already exists. A folder that cannot be created fails the call, even
  // though the analysis is complete.
  fs::create_directories(cache_dir, error);
  if (error) return fail(io_error_text(error));
  if (cancel.is_set()) return fail(cancelled);
  // A ".tmp" sibling renamed over the entry: readers see no file or a whole
  // one. A cancel seen after the write still leaves no file.
  const auto before_rename = [&]() -> Status {
    // A hook for tests, run between the write and the last cancel check so that a test can cancel
    // at just that point.
    if (scene_cut_cache_testing::before_rename) scene_cut_cache_testing::before_rename();
    if (cancel.is_set()) return fail(cancelled);
    return {};
  };
  if (auto written = write_file_atomic(cache_file, *text, 0644, before_rename); !written)
    return std::move(written).take_error();
  // The last value tells whether the result came from the cache: true on a hit, false after an
  // analysis.
  return SceneDetection{std::move(analysis->scenes), std::move(analysis->cuts), false};
}

}  // namespace vlmr
