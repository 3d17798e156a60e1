/*
 * Pulls still frames and audio levels out of media files with ffmpeg, and builds from them a cache
 * folder of editing assets: a small proxy video, a strip of thumbnails and a waveform. The
 * source's path, size, modification time and a cache version are hashed into the folder's name,
 * and a pointer file inside names the assets folder in use. A lookup goes from pointer to manifest
 * to assets, and a mismatch on the way counts as a miss, not an error. A miss renders into a stage
 * directory, writes the manifest there, publishes the stage and rewrites the pointer last, so an
 * unfinished build is not picked up.
 */
#include "media/proxy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "convert/pipeline.h"
#include "files/file_publish.h"
#include "files/record_file.h"
#include "foundation/errors.h"
#include "foundation/hashing.h"
#include "foundation/json_io.h"
#include "foundation/paths.h"
#include "foundation/record_fields.h"
#include "foundation/text.h"
#include "mediain/ffmpeg_args.h"
#include "toolrun/pinned_files.h"
#include "toolrun/process.h"

namespace vlmr {
namespace fs = std::filesystem;
using nlohmann::json;

// ---- Frame grab ---------------------------------------------------------------------

std::vector<std::string> frame_grab_args(const fs::path& input, double time) {
  std::vector<std::string> args = ffmpeg_input_args({.layout = FfmpegLayout::LevelFirst},
                                                    {"-ss", fmt::format("{:.6f}", time)}, input);
  // The JPEG goes to standard output, where grab_frame_jpeg takes it from the run's result. The
  // scale fits the frame inside 960×540 and keeps its shape, enlarging small ones too: 1000×1000
  // becomes 540×540, and 640×360 becomes 960×540.
  args.insert(args.end(), {"-map", "0:v:0", "-frames:v", "1", "-vf",
                           "scale=960:540:force_original_aspect_ratio=decrease", "-f", "image2pipe",
                           "-vcodec", "mjpeg", "pipe:1"});
  return args;
}

// Reads a short window that ends at `time` and reverses it, so the first frame out is the last one
// the window holds. At 24 fps the window is 1 second; at 240 fps it is 64/240, about 0.27 seconds,
// which keeps it near 64 frames. A rate below 1, zero included, counts as 1.
std::vector<std::string> last_frame_grab_args(const fs::path& input, double time, double fps) {
  // The frames of the window are held until its end, so it stays short.
  const double window = std::min(1.0, 64.0 / std::max(fps, 1.0));
  // Near the beginning the window starts at 0 and keeps its length: for a time of 0.3 and a 1
  // second window it covers 0 to 1.
  std::vector<std::string> args =
      ffmpeg_input_args({.layout = FfmpegLayout::LevelFirst},
                        {"-ss", fmt::format("{:.6f}", std::max(time - window, 0.0)), "-t",
                         fmt::format("{:.6f}", window)},
                        input);
  // The scale stands before reverse, so the frames that reverse has to hold are of preview size
  // and not of source size.
  args.insert(args.end(), {"-map", "0:v:0", "-frames:v", "1", "-vf",
                           "scale=960:540:force_original_aspect_ratio=decrease,reverse", "-f",
                           "image2pipe", "-vcodec", "mjpeg", "pipe:1"});
  return args;
}

// Tries the exact time first and falls back to the last frame before it. The fallback runs when
// ffmpeg succeeds but writes nothing; a failed or cancelled first run is returned as its error.
Result<std::string> grab_frame_jpeg(const MediaTools& tools, const MediaProbe& source,
                                    const CancelFlag& cancel, double time) {
  // The time must lie in 0 up to, but not including, the duration. The negated comparison also
  // refuses a NaN duration, which `time >= source.duration` would let through.
  if (!std::isfinite(time) || time < 0 || !(time < source.duration))
    return fail("미리보기 시간이 범위를 벗어났습니다.");
  auto run = run_tool_with_limits(tools.ffmpeg, frame_grab_args(source.path, time), cancel,
                                  kFrameGrabTimeLimit, kFrameGrabOutputLimit,
                                  ToolTask{"프레임 읽기", source.path});
  if (!run) return std::move(run).take_error();
  if (!run->std_out.empty()) return std::move(run->std_out);
  // Nothing at `time` (past the picture's last frame, or a reported length
  // its frames fall short of): the last frame decoded before it serves.
  run = run_tool_with_limits(tools.ffmpeg, last_frame_grab_args(source.path, time, source.fps),
                             cancel, kFrameGrabTimeLimit, kFrameGrabOutputLimit);
  if (!run) return std::move(run).take_error();
  if (run->std_out.empty()) return fail("프레임을 읽지 못했습니다.");
  return std::move(run->std_out);
}

// ---- Waveform ---------------------------------------------------------------------------

namespace {

// Must spell the same key that waveform_args asks ametadata to print, plus the equals sign.
constexpr std::string_view kPeakLevelPrefix = "lavfi.astats.Overall.Peak_level=";
// Must equal the aresample rate in waveform_args, since block sizes are counted in samples at this
// rate.
constexpr double kWaveformRate = 8000.0;

}  // namespace

// Samples per block, chosen so that the whole source gives about kWaveformLevels blocks: 60
// seconds are 480000 samples, shared among that many levels. Rounding up keeps the number of
// blocks from exceeding the levels. Short sources hit the floor of 256 and give fewer blocks,
// which resample_waveform stretches.
std::uint32_t waveform_block_size(double duration) {
  double n = std::ceil(duration * kWaveformRate / static_cast<double>(kWaveformLevels));
  if (!(n >= 256.0)) n = 256.0;  // NaN included
  // Keeps the cast below in range, for an infinite duration too; converting a double that does not
  // fit is undefined.
  if (n > 16000000.0) n = 16000000.0;
  return static_cast<std::uint32_t>(n);
}

// asetnsamples cuts the audio into blocks, p=0 leaves the last one short instead of padding it
// with silence, and reset=1 makes astats start afresh for each block. The levels are printed to
// standard output as text while the null muxer discards the audio itself.
std::vector<std::string> waveform_args(const fs::path& input, std::uint32_t block_size) {
  std::vector<std::string> args = ffmpeg_input_args({}, {}, input);
  args.insert(args.end(),
              {"-map", "0:a:0", "-vn", "-af",
               fmt::format("aresample=8000,asetnsamples=n={}:p=0,astats=metadata=1:reset=1,"
                           "ametadata=print:key=lavfi.astats.Overall.Peak_level:file=-",
                           block_size),
               "-f", "null", "-"});
  return args;
}

// Turns one printed line into a linear level: 0 dB gives 1.0, -20 dB gives 0.1. Lines without the
// prefix give nullopt, so the caller can pass every line through.
std::optional<float> parse_peak_level_line(std::string_view line) {
  if (!line.starts_with(kPeakLevelPrefix)) return std::nullopt;
  const auto db = parse_f32(line.substr(kPeakLevelPrefix.size()));
  // A silent block is printed as -inf and counts as level 0. Skipping it would drop a block and
  // shift the later ones towards the start.
  if (!db || !std::isfinite(*db)) return 0.0f;
  const float level = std::pow(10.0f, *db / 20.0f);
  // Decoded audio can peak above 0 dB, and reuse_edit_cache refuses a stored level outside 0..1.
  return std::clamp(level, 0.0f, 1.0f);
}

// Picks the nearest earlier peak for each output place, without averaging. Three peaks into six
// places use indexes 0,0,1,1,2,2; four into two use 0 and 2 and drop the others. No peaks give
// `count` zeros.
std::vector<float> resample_waveform(const std::vector<float>& peaks, std::size_t count) {
  std::vector<float> out(count, 0.0f);
  if (peaks.empty()) return out;
  const std::size_t c = peaks.size();
  for (std::size_t i = 0; i < count; ++i) out[i] = peaks[std::min(i * c / count, c - 1)];
  return out;
}

Result<std::vector<float>> extract_waveform_peaks(const MediaTools& tools, const MediaProbe& source,
                                                  const CancelFlag& cancel,
                                                  const ProgressSender& progress) {
  // A source without audio is no error: it gets a flat waveform of the usual length.
  if (!source.has_audio) return std::vector<float>(kWaveformLevels, 0.0f);
  auto run = run_tool_streaming(
      tools.ffmpeg, waveform_args(source.path, waveform_block_size(source.duration)), {},
      std::nullopt, cancel, progress, ToolTask{"오디오 파형 생성", source.path});
  if (!run) return std::move(run).take_error();
  std::vector<float> peaks;
  std::string_view rest = run->std_out;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    // With no newline left, find gives npos and substr takes the whole remainder, so an
    // unterminated last line is still read.
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto level = parse_peak_level_line(line)) peaks.push_back(*level);
  }
  // The probe reported audio, so a run that printed no level is a failure and not silence.
  if (peaks.empty()) return fail("오디오 파형을 생성하지 못했습니다.");
  return resample_waveform(peaks, kWaveformLevels);
}

// ---- Edit cache -----------------------------------------------------------------------

namespace {

// Holds one JSON string, the name of the assets folder in use.
constexpr std::string_view kPointerName = "current.json";
constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kAssetsPrefix = "assets_";

// An f32 as the double of its own shortest text (0.1, not
// 0.10000000149011612), so the manifest shows the level as computed.
double float32_value(float value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return static_cast<double>(value);
  return parse_f64(std::string_view(buffer, static_cast<std::size_t>(end - buffer)))
      .value_or(static_cast<double>(value));
}

// Accepts a non-negative integer in either of the library's integer forms; -1 and 1.5 are refused.
Result<std::uint64_t> read_unsigned(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return fail(json_invalid_type_text(value, "u64"));
}

Result<std::string> read_text(const json& value) {
  if (!value.is_string()) return fail(json_invalid_type_text(value, "a string"));
  return value.get<std::string>();
}

// Whole numbers pass too, so a rate stored as 24 reads as 24.0.
Result<double> read_float(const json& value) {
  if (!value.is_number()) return fail(json_invalid_type_text(value, "f64"));
  return value.get<double>();
}

Result<EditCacheIdentity> read_identity(const json& value) {
  RecordFields r(value, "struct Identity");
  const json* path = r.member(0, "path");
  const json* size = r.member(1, "size");
  const json* modified = r.member(2, "modified_nanos");
  const json* version = r.member(3, "version");
  // Covers the four lookups at once and must come before the pointers are dereferenced.
  if (r.failure()) return *r.failure();
  EditCacheIdentity id;
  auto p = read_text(*path);
  if (!p) return std::move(p).take_error();
  id.path = *p;
  auto s = read_unsigned(*size);
  if (!s) return std::move(s).take_error();
  id.size = *s;
  auto m = read_unsigned(*modified);
  if (!m) return std::move(m).take_error();
  id.modified_nanos = *m;
  auto v = read_unsigned(*version);
  // Checked before narrowing: 4294967297 would otherwise become version 1 and could match a wrong
  // entry.
  if (!v || *v > UINT32_MAX) return fail("invalid value for version");
  id.version = static_cast<std::uint32_t>(*v);
  return id;
}

// Checks types alone. Whether the paths lie inside the assets folder, how many frames there are
// and the range of the levels are left to reuse_edit_cache.
Result<EditAssets> read_assets(const json& value) {
  RecordFields r(value, "struct EditAssets");
  const json* proxy = r.member(0, "proxy");
  const json* filmstrip = r.member(1, "filmstrip");
  const json* waveform = r.member(2, "waveform");
  const json* duration = r.member(3, "duration");
  const json* fps = r.member(4, "fps");
  const json* reused = r.member(5, "reused");
  if (r.failure()) return *r.failure();
  EditAssets assets;
  auto p = read_text(*proxy);
  if (!p) return std::move(p).take_error();
  assets.proxy = *p;
  if (!filmstrip->is_array()) return fail(json_invalid_type_text(*filmstrip, "a sequence"));
  for (const json& frame : *filmstrip) {
    auto f = read_text(frame);
    if (!f) return std::move(f).take_error();
    assets.filmstrip.emplace_back(*f);
  }
  if (!waveform->is_array()) return fail(json_invalid_type_text(*waveform, "a sequence"));
  for (const json& level : *waveform) {
    auto l = read_float(level);
    if (!l) return std::move(l).take_error();
    assets.waveform.push_back(static_cast<float>(*l));
  }
  auto d = read_float(*duration);
  if (!d) return std::move(d).take_error();
  assets.duration = *d;
  auto f = read_float(*fps);
  if (!f) return std::move(f).take_error();
  assets.fps = *f;
  if (!reused->is_boolean()) return fail(json_invalid_type_text(*reused, "a boolean"));
  assets.reused = reused->get<bool>();
  return assets;
}

}  // namespace

// Gives 16 hex digits, zero-padded, used as the folder name under the cache root. Different
// identities can share a 64-bit hash, which is why the manifest stores the full identity for
// comparison.
Result<std::string> edit_cache_key(const EditCacheIdentity& identity) {
  HashStream stream;
  stream.path(identity.path.native())
      .integer(identity.size)
      .integer(identity.modified_nanos)
      .integer(identity.version);
  auto hash = siphash13(stream.bytes());
  if (!hash) return std::move(hash).take_error();
  return fmt::format("{:016x}", *hash);
}

// JSON text is UTF-8 while file names may hold other bytes, so the source path, proxy path and
// frame paths are tested first and a bad one fails the whole manifest.
Result<std::string> write_edit_manifest(const EditCacheManifest& manifest) {
  const EditAssets& a = manifest.assets;
  bool utf8 = is_valid_utf8(manifest.identity.path.native()) && is_valid_utf8(a.proxy.native());
  for (const fs::path& frame : a.filmstrip) utf8 = utf8 && is_valid_utf8(frame.native());
  if (!utf8) return fail(std::string(kInvalidUtf8PathText));
  // Modification times fit 64 bits until the year 2554.
  const auto modified =
      static_cast<std::uint64_t>(std::min<uint128>(manifest.identity.modified_nanos, UINT64_MAX));
  // ordered_json keeps members as listed here, in the order that read_identity and read_assets
  // number them.
  nlohmann::ordered_json identity = {{"path", manifest.identity.path.native()},
                                     {"size", manifest.identity.size},
                                     {"modified_nanos", modified},
                                     {"version", manifest.identity.version}};
  nlohmann::ordered_json filmstrip = nlohmann::ordered_json::array();
  for (const fs::path& frame : a.filmstrip) filmstrip.push_back(frame.native());
  nlohmann::ordered_json waveform = nlohmann::ordered_json::array();
  for (float level : a.waveform) waveform.push_back(float32_value(level));
  nlohmann::ordered_json assets = {
      {"proxy", a.proxy.native()}, {"filmstrip", filmstrip}, {"waveform", waveform},
      {"duration", a.duration},    {"fps", a.fps},           {"reused", a.reused}};
  nlohmann::ordered_json record = {{"identity", identity}, {"assets", assets}};
  return dump_json(record, 2);
}

// Reverses write_edit_manifest. A repeated key is refused, so there is no question of which value
// counts.
Result<EditCacheManifest> read_edit_manifest(std::string_view text) {
  auto parsed = parse_json(text, /*reject_duplicate_keys=*/true);
  if (!parsed) return std::move(parsed).take_error();
  RecordFields r(*parsed, "struct Manifest");
  const json* identity = r.member(0, "identity");
  const json* assets = r.member(1, "assets");
  if (r.failure()) return *r.failure();
  auto id = read_identity(*identity);
  if (!id) return std::move(id).take_error();
  auto a = read_assets(*assets);
  if (!a) return std::move(a).take_error();
  return EditCacheManifest{std::move(*id), std::move(*a)};
}

namespace {

struct FileStampNs {
  std::uint64_t size = 0;
  uint128 modified = 0;
};

Result<FileStampNs> source_stamp(const fs::path& path) {
  struct stat st;
  if (stat_tool_input(path, st) != 0) return fail(last_io_error_text());
  FileStampNs stamp{static_cast<std::uint64_t>(st.st_size), 0};
  // A time before 1970 stays 0, as negative seconds would wrap to a huge unsigned value. The cast
  // comes before the multiplication so that the product is computed in 128 bits: 1 second and 500
  // nanoseconds give 1000000500.
  if (st.st_mtim.tv_sec >= 0)
    stamp.modified = static_cast<uint128>(st.st_mtim.tv_sec) * 1000000000u +
                     static_cast<uint128>(st.st_mtim.tv_nsec);
  return stamp;
}

// A stored asset path is used only when it names a regular file inside
// `folder` with no ".." component and no symbolic link on the way.
bool regular_file_inside(const fs::path& folder, const fs::path& path) {
  // Compares whole components, not text: /c/assets_10/x begins with the letters of /c/assets_1 but
  // is not inside it.
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f) {
    if (f->empty() || *f == ".") continue;
    while (p != path.end() && (p->empty() || *p == ".")) ++p;
    if (p == path.end() || *p != *f) return false;
    ++p;
  }
  // What remains of the path is walked one component at a time. lstat reports a link itself and
  // does not follow it, so a link in the middle is noticed as well as one at the end.
  fs::path walked = folder;
  bool any = false;
  for (; p != path.end(); ++p) {
    if (p->empty() || *p == ".") continue;
    if (*p == "..") return false;
    walked /= *p;
    any = true;
    struct stat st;
    if (::lstat(walked.c_str(), &st) != 0) return false;
    // A trailing slash adds an empty last component, so in "a.mp4/" the name is not last, has to
    // be a directory, and a regular file is refused.
    const bool last = std::next(p) == path.end();
    if (S_ISLNK(st.st_mode)) return false;
    if (!last && !S_ISDIR(st.st_mode)) return false;
    if (last && !S_ISREG(st.st_mode)) return false;
  }
  // False when `path` is the folder itself, with nothing below it.
  return any;
}

// The name comes from a file on disk and is joined to the cache path, so it must stay a single
// component. Slashes and dots are not in the permitted set: "assets_17" passes, "assets_../x" does
// not.
bool valid_assets_name(std::string_view name) {
  return name.size() >= 7 && name.starts_with(kAssetsPrefix) &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_';
         });
}

// Returns the stored assets if every check holds, and nullopt otherwise, which makes
// build_edit_cache render anew. The file checks come first, and the probe, which runs a tool,
// comes last.
std::optional<EditAssets> reuse_edit_cache(const MediaTools& tools, const fs::path& cache_folder,
                                           const EditCacheIdentity& identity,
                                           const CancelFlag& cancel) {
  auto pointer = read_record_file(cache_folder / kPointerName, kEditCacheFileLimit);
  // A read error and an absent record both count as a miss; the same holds for the manifest below.
  if (!pointer || !*pointer) return std::nullopt;
  auto name = parse_json(**pointer);
  if (!name || !name->is_string()) return std::nullopt;
  const std::string folder_name = name->get<std::string>();
  if (!valid_assets_name(folder_name)) return std::nullopt;
  const fs::path assets_folder = cache_folder / folder_name;
  auto text = read_record_file(assets_folder / kManifestName, kEditCacheFileLimit);
  if (!text || !*text) return std::nullopt;
  auto manifest = read_edit_manifest(**text);
  if (!manifest) return std::nullopt;
  const EditCacheIdentity& stored = manifest->identity;
  // The folder name is just a hash of these fields, so the fields themselves are compared too.
  if (stored.size != identity.size || stored.modified_nanos != identity.modified_nanos ||
      stored.version != identity.version || !same_path_components(stored.path, identity.path))
    return std::nullopt;
  EditAssets& assets = manifest->assets;
  if (!regular_file_inside(assets_folder, assets.proxy)) return std::nullopt;
  if (assets.filmstrip.size() != kEditFilmstripFrames) return std::nullopt;
  for (const fs::path& frame : assets.filmstrip)
    if (!regular_file_inside(assets_folder, frame)) return std::nullopt;
  for (float level : assets.waveform)
    if (!std::isfinite(level) || level < 0.0f || level > 1.0f) return std::nullopt;
  // A cancel during this probe also looks like a miss; the build that follows is given the same
  // flag.
  if (!probe_media(tools, assets.proxy, cancel)) return std::nullopt;
  // Marks the returned assets alone; the manifest on disk keeps the value it was written with.
  assets.reused = true;
  return std::move(assets);
}

std::uint64_t now_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

}  // namespace

// Returns the cached assets of a source, rendering them first if needed. The returned paths point
// into the published folder, whether the assets are new or reused.
Result<EditAssets> build_edit_cache(const MediaTools& tools, const MediaProbe& source,
                                    const fs::path& root, const CancelFlag& cancel,
                                    const ProgressSender& progress) {
  std::error_code error;
  // Resolving the path lets a file reached through different spellings or links share one key.
  const fs::path canonical = canonical_unless_pinned(source.path, error);
  if (error) return fail(io_error_text(error));
  // Taken before rendering, so a source whose size or time changes during the build gets another
  // key at the next call.
  auto stamp = source_stamp(canonical);
  if (!stamp) return std::move(stamp).take_error();
  const EditCacheIdentity identity{canonical, stamp->size, stamp->modified, kEditCacheVersion};
  auto key = edit_cache_key(identity);
  if (!key) return std::move(key).take_error();
  const fs::path cache_folder = root / *key;
  fs::create_directories(cache_folder, error);
  if (error) return fail(io_error_text(error));

  if (auto reused = reuse_edit_cache(tools, cache_folder, identity, cancel)) return *reused;

  // The time in the name gives a rebuild its own folder, so the one the pointer names now stays
  // untouched meanwhile.
  const std::string assets_name = fmt::format("{}{}", kAssetsPrefix, now_nanos());
  const fs::path assets_folder = cache_folder / assets_name;
  auto stage = prepare_stage_dir(assets_folder);
  if (!stage) return std::move(stage).take_error();

  send_log(progress, "[프록시] H.264/AAC 편집용 영상 생성");
  EncodeSettings settings;
  settings.width = 640;
  settings.fps = 24.0;
  settings.codec = Codec::H264;
  settings.crf = 23;
  auto encoded = run_encode_job(
      tools,
      make_encode_request(source, stage->path() / "proxy.mp4", settings, 0.0, source.duration),
      cancel, progress, "편집 캐시 준비");
  if (!encoded) return std::move(encoded).take_error();
  auto proxy = probe_media(tools, *encoded, cancel);
  if (!proxy) return std::move(proxy).take_error();

  send_stage(progress, std::string_view("타임라인 썸네일 생성"));
  EditAssets assets;
  // The thumbnails are cut from the proxy, which may end slightly before the source, and
  // grab_frame_jpeg refuses a time at or past the end. The cap is one frame before it: 10 seconds
  // at 24 fps give about 9.958.
  const double last_frame = std::max(proxy->duration - 1.0 / proxy->fps, 0.0);
  for (std::size_t i = 0; i < kEditFilmstripFrames; ++i) {
    if (cancel.is_set()) return fail(std::string(kCancelledText));
    // Takes the middle of each twelfth of the source: 24 seconds give 1, 3, 5 and so on. Middles
    // avoid the very first frame and the very end.
    const double t = std::min((static_cast<double>(i) + 0.5) * source.duration / 12.0, last_frame);
    auto frame = grab_frame_jpeg(tools, *proxy, cancel, t);
    if (!frame) return std::move(frame).take_error();
    const std::string name = fmt::format("frame_{:02}.jpg", i);
    if (auto written = write_new_file(stage->path() / name, *frame, 0644); !written)
      return std::move(written).take_error();
    // The file was written to the stage, but the path recorded is the one it will have after
    // publishing; a stage path in the manifest would fail regular_file_inside later.
    assets.filmstrip.push_back(assets_folder / name);
  }

  send_stage(progress, std::string_view("오디오 파형 생성"));
  // Levels come from the source's own audio, not from the proxy's re-encoded copy.
  auto waveform = extract_waveform_peaks(tools, source, cancel, progress);
  if (!waveform) return std::move(waveform).take_error();

  assets.proxy = assets_folder / "proxy.mp4";
  assets.waveform = std::move(*waveform);
  // Length and rate describe the source, not the proxy, which is encoded at 24 fps.
  assets.duration = source.duration;
  assets.fps = source.fps;
  assets.reused = false;
  auto manifest = write_edit_manifest({identity, assets});
  if (!manifest) return std::move(manifest).take_error();
  // Written into the stage after the other assets, so the folder is published with its manifest
  // already in it.
  if (auto written = write_file_atomic(stage->path() / kManifestName, *manifest, 0644); !written)
    return std::move(written).take_error();
  // Until the pointer is rewritten below, a lookup still finds the former folder, and a failure in
  // between leaves that one in use.
  auto published = publish_stage_dir(std::move(*stage), assets_folder);
  if (!published) return std::move(published).take_error();
  // The new folder is complete before the pointer names it.
  if (auto pointer =
          write_file_atomic(cache_folder / kPointerName, dump_json(json(assets_name)), 0644);
      !pointer)
    return std::move(pointer).take_error();
  return assets;
}

}  // namespace vlmr
