/*
 * Builds and caches sheets of thumbnail tiles for a media file, plus a small proxy video unless
 * the source itself is reused. build_scrub_atlas hashes the source facts and options into a key,
 * plans the frames, takes that key's lock, then either reuses the entry folder or renders a new
 * one in a stage folder and publishes it. The manifest inside an entry ties the steps together:
 * reuse, replacement and pruning read it back and leave a folder alone when it does not account
 * for the contents. The lock is held from before the cache lookup until after pruning, and pruning
 * locks an entry before deleting it.
 */
#include "media/atlas.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <set>

#include "convert/pipeline.h"
#include "files/file_lock.h"
#include "files/file_publish.h"
#include "files/record_file.h"
#include "foundation/date.h"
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
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kProxyName = "proxy.mp4";
// Sits inside the cache root beside the entries; it is not a 64-digit hex name, so pruning passes
// over it.
constexpr std::string_view kLocksFolder = ".locks";
// 2^64, the first double too large for a uint64. UINT64_MAX itself has no exact double, so range
// checks compare against this with ">=".
constexpr double kTwoTo64 = 18446744073709551616.0;

constexpr std::string_view kBusyText = "이 소스의 썸네일이 이미 준비 중입니다.";
constexpr std::string_view kOverBudgetText = "썸네일 묶음이 용량 제한을 초과했습니다.";
constexpr std::string_view kUncheckableText = "기존 썸네일 캐시를 확인할 수 없습니다.";

// ---- Options ----------------------------------------------------------------------------

// A finite, non-zero number under `key` (a JSON number or a decimal string).
std::optional<double> option_number(const json& request, std::string_view key) {
  // find by key is only meaningful on an object; any other request counts as having no options, so
  // the defaults apply.
  if (!request.is_object()) return std::nullopt;
  const auto it = request.find(key);
  if (it == request.end()) return std::nullopt;
  std::optional<double> number;
  if (it->is_number()) {
    number = it->get<double>();
  } else if (it->is_string()) {
    number = parse_f64(it->get_ref<const std::string&>());
  }
  // Zero is treated like a missing key, so "maxFrames": 0 gives the default, while -5 passes
  // through and is raised to the lower bound by floor_within.
  if (!number || !std::isfinite(*number) || *number == 0.0) return std::nullopt;
  return number;
}

// Rounds down and clamps to [low, high]. The bounds are tested while the value is still a double,
// because converting a negative or too large double to an integer is undefined. With low 16 and
// high 100, 20.7 gives 20, 3.2 gives 16 and 250.9 gives 100.
std::uint64_t floor_within(double value, std::uint64_t low, std::uint64_t high = UINT64_MAX) {
  const double f = std::floor(value);
  if (f <= static_cast<double>(low)) return low;
  if (f >= kTwoTo64) return high;
  return std::min(static_cast<std::uint64_t>(f), high);
}

// The fallback is returned as it stands; the bounds apply only to a number found in the request.
std::uint64_t integer_option(const json& request, std::string_view key, std::uint64_t fallback,
                             std::uint64_t low, std::uint64_t high = UINT64_MAX) {
  const auto number = option_number(request, key);
  return number ? floor_within(*number, low, high) : fallback;
}

// ---- Manifest reading -------------------------------------------------------------------

// Collects the first type or presence error of a strict record read.
class StrictObject {
 public:
  // Keeps a reference to the value, so the parsed JSON must outlive this object. A value that is
  // not an object fails at once, and the getters then return zeros or empty text.
  explicit StrictObject(const json& value) : value_(value), ok_(value.is_object()) {}
  bool ok() const { return ok_; }

  // A failure is sticky: after the first missing key or wrong type, get returns null for every
  // later key. Callers can therefore read all their fields in a row and test ok() once at the end.
  const json* get(std::string_view key) {
    if (!ok_) return nullptr;
    const auto it = value_.find(key);
    if (it == value_.end()) ok_ = false;
    return ok_ ? &*it : nullptr;
  }
  std::uint64_t unsigned_of(std::string_view key) {
    const json* v = get(key);
    if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
    // An integer can also be held in the signed form; it is accepted when not negative. A fraction
    // such as 3.0 is a float to the JSON library and is refused.
    if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(v->get<std::int64_t>());
    ok_ = false;
    return 0;
  }
  // Integers are accepted too, so a duration stored as 10 reads as 10.0.
  double float_of(std::string_view key) {
    const json* v = get(key);
    if (v && v->is_number()) return v->get<double>();
    ok_ = false;
    return 0.0;
  }
  std::string text_of(std::string_view key) {
    const json* v = get(key);
    if (v && v->is_string()) return v->get<std::string>();
    ok_ = false;
    return {};
  }
  bool bool_of(std::string_view key) {
    const json* v = get(key);
    if (v && v->is_boolean()) return v->get<bool>();
    ok_ = false;
    return false;
  }

 private:
  const json& value_;
  bool ok_;
};

// ---- File-system helpers ------------------------------------------------------------

std::optional<struct stat> lstat_of(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool is_real_dir(const fs::path& path) {
  const auto st = lstat_of(path);
  return st && S_ISDIR(st->st_mode);
}

bool is_regular_no_link(const fs::path& path) {
  const auto st = lstat_of(path);
  return st && S_ISREG(st->st_mode);
}

// Names of a folder in listing order; a failure gives its system text.
Result<std::vector<std::string>> list_folder(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return fail(last_io_error_text());
  // Closes the listing on each return path below, errors included.
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end. Only
    // clearing it before the call tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return fail(last_io_error_text());
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

// The shape of a SHA-256 written in hex, 32 bytes as 64 digits. Upper-case digits pass as well;
// managed_entry then requires the name to equal the stored key exactly.
bool is_source_key_name(std::string_view name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The files an entry may hold according to its own manifest. The proxy name is always listed, even
// for an atlas made directly from the source, where that file is absent.
std::set<std::string> allowed_entry_names(const Assets& assets) {
  std::set<std::string> names{std::string(kManifestName), std::string(kProxyName)};
  for (const Segment& s : assets.plan.segments) names.insert(s.fileName);
  return names;
}

// Stops at UINT64_MAX instead of wrapping, so a huge sum still counts as over a byte limit rather
// than looking small.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Decimal text for a 128-bit value. Digits come out lowest first and are reversed at the end: 120
// is collected as "021". Zero needs its own case because the loop would yield an empty string.
std::string uint128_text(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return {digits.rbegin(), digits.rend()};
}

// The stored record of a readable manifest, nothing otherwise.
std::optional<Assets> read_manifest_file(const fs::path& path) {
  auto bytes = read_record_file(path, kAtlasManifestLimit);
  if (!bytes || !*bytes) return std::nullopt;
  auto assets = read_atlas_assets(**bytes);
  if (!assets) return std::nullopt;
  return std::move(*assets);
}

// Deletes the entry of `key` when all of it is provably ours; otherwise
// ends the build with the reason and keeps it.
Status replace_entry(const fs::path& entry, std::string_view key) {
  struct stat st;
  if (::lstat(entry.c_str(), &st) != 0) return fail(last_io_error_text());
  // Only a regular file of bounded size is read as a manifest.
  auto bytes = read_record_file(entry / kManifestName, kAtlasManifestLimit);
  if (!bytes) return std::move(bytes).take_error();
  if (!*bytes) return fail(std::string(kUncheckableText));
  auto stored = read_atlas_assets(**bytes);
  if (!stored) return fail(std::string(kUncheckableText));
  // The folder must be a real directory, not a link to one, and its manifest must carry the key it
  // is filed under.
  if (!S_ISDIR(st.st_mode) || stored->sourceKey != key)
    return fail("기존 썸네일 캐시를 보존했습니다.");
  // The names come from the stored manifest, not from the new plan, so an entry laid out under a
  // different plan can still be recognised and replaced.
  const std::set<std::string> allowed = allowed_entry_names(*stored);
  auto names = list_folder(entry);
  if (!names) return std::move(names).take_error();
  // Every item is checked before anything is deleted; one foreign file or subfolder keeps the
  // whole entry intact.
  for (const std::string& name : *names) {
    struct stat item;
    if (::lstat((entry / name).c_str(), &item) != 0) return fail(last_io_error_text());
    if (!S_ISREG(item.st_mode) || !allowed.contains(utf8_lossy(name)))
      return fail("관리되지 않는 썸네일 캐시 항목을 보존했습니다.");
  }
  std::error_code error;
  fs::remove_all(entry, error);
  if (error) return fail(io_error_text(error));
  return {};
}

// One managed entry as pruning sees it.
struct PruneRecord {
  std::string name;
  fs::path folder;
  // Sum of all files in the folder, manifest and proxy included, unlike Assets::totalBytes, which
  // adds up the sheets only.
  std::uint64_t bytes = 0;
  // Seconds and nanoseconds of the manifest's modification time. A reuse refreshes that time, so
  // it orders entries by last use, not by creation.
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
};

// A record for a managed entry, nothing for anything else in the root.
Result<std::optional<PruneRecord>> managed_entry(const fs::path& root, const std::string& name) {
  using Found = std::optional<PruneRecord>;
  if (!is_source_key_name(name)) return Found();
  const fs::path folder = root / name;
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return fail(last_io_error_text());
  if (!S_ISDIR(st.st_mode)) return Found();
  struct stat manifest_st;
  if (::lstat((folder / kManifestName).c_str(), &manifest_st) != 0) {
    // The manifest can be absent simply because the folder is not an atlas entry; other failures
    // are reported.
    if (errno == ENOENT) return Found();
    return fail(last_io_error_text());
  }
  if (!S_ISREG(manifest_st.st_mode) ||
      static_cast<std::uint64_t>(manifest_st.st_size) > kAtlasManifestLimit)
    return Found();
  const auto stored = read_manifest_file(folder / kManifestName);
  if (!stored || stored->sourceKey != name || stored->plan.profile != kAtlasProfile) return Found();
  // The manifest alone cannot widen what pruning may delete: each sheet it lists must carry the
  // name generated for its index, or the folder is not treated as managed.
  for (const Segment& s : stored->plan.segments)
    if (s.fileName != atlas_sheet_name(s.index)) return Found();
  const std::set<std::string> allowed = allowed_entry_names(*stored);
  auto items = list_folder(folder);
  if (!items) return std::move(items).take_error();
  PruneRecord record{name, folder, 0, manifest_st.st_mtim.tv_sec, manifest_st.st_mtim.tv_nsec};
  for (const std::string& item : *items) {
    struct stat item_st;
    if (::lstat((folder / item).c_str(), &item_st) != 0) return fail(last_io_error_text());
    // One unlisted file, subfolder or link makes the whole folder unmanaged, so pruning keeps it
    // and leaves its size out of the totals.
    if (!S_ISREG(item_st.st_mode) || !allowed.contains(item)) return Found();
    record.bytes = saturating_add(record.bytes, static_cast<std::uint64_t>(item_st.st_size));
  }
  return Found(std::move(record));
}

// Whole seconds since the Unix epoch; a clock set before 1970 gives 0 rather than wrapping to a
// huge unsigned value.
std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// After a build or a reuse: only a cancel fails the request; any other
// pruning failure is reported and the atlas is still returned.
Status prune_after(const fs::path& root, const AtlasOptions& options, std::string_view key,
                   const CancelFlag& cancel, const ProgressSender& progress) {
  auto pruned = prune_scrub_atlas_cache(root, options.maxEntries, options.cache_byte_limit, key,
                                        cancel, progress);
  // A finished pruning counts as success even if the cancel arrived meanwhile; a failed one is
  // passed on only when the flag is set.
  if (pruned || cancel.is_set()) return pruned;
  send_log(progress, pruned.error());
  return {};
}

}  // namespace

// ---- Options and plan ---------------------------------------------------------------

AtlasOptions parse_atlas_options(const json& request) {
  AtlasOptions o;
  if (const auto fps = option_number(request, "targetFps"))
    o.targetFps = std::clamp(*fps, 1.0, 15.0);
  o.maxFrames = integer_option(request, "maxFrames", o.maxFrames, 1);
  o.maxBytes = integer_option(request, "maxBytes", o.maxBytes, 1048576);
  o.estimatedBytesPerFrame =
      integer_option(request, "estimatedBytesPerFrame", o.estimatedBytesPerFrame, 4096);
  o.tilesPerSegment = integer_option(request, "tilesPerSegment", o.tilesPerSegment, 16, 100);
  o.maxEntries = integer_option(request, "maxEntries", o.maxEntries, 1);
  // The one "maxBytes" key also bounds the whole cache root.
  o.cache_byte_limit = integer_option(request, "maxBytes", o.cache_byte_limit, 1);
  if (request.is_object())
    if (const auto it = request.find("reuseSource"); it != request.end() && it->is_boolean())
      o.reuseSource = it->get<bool>();
  return o;
}

// Four digits is a minimum width: index 7 gives "atlas-0007.jpg" and index 12345 gives
// "atlas-12345.jpg". managed_entry compares stored names with this function, so changing the
// pattern makes existing entries unmanaged.
std::string atlas_sheet_name(std::uint64_t index) { return fmt::format("atlas-{:04}.jpg", index); }

// Needs the plan's frame count, interval and grid already filled in, and an index below the sheet
// count; a larger index would make the unsigned subtraction wrap.
Segment make_atlas_segment(const ScrubAtlasPlan& plan, std::uint64_t index) {
  Segment s;
  s.index = index;
  s.fileName = atlas_sheet_name(index);
  s.firstFrame = index * plan.tilesPerSegment;
  // The last sheet takes what is left: with 250 frames and 100 tiles per sheet, index 2 starts at
  // frame 200 and holds 50.
  s.frameCount = std::min(plan.tilesPerSegment, plan.frameCount - s.firstFrame);
  s.start = static_cast<double>(s.firstFrame) * plan.interval;
  // The end can overshoot because the last frame already sits at the full duration; the minimum
  // keeps it within the media.
  s.end = std::min(plan.duration, static_cast<double>(s.firstFrame + s.frameCount) * plan.interval);
  s.columns = plan.columns;
  s.rows = plan.rows;
  return s;
}

// Takes the smallest of three frame counts (wanted by rate, allowed by the frame limit, affordable
// by estimated bytes), spreads those frames over the duration and cuts them into sheets. It
// touches no files, and equal inputs give an equal plan, which read_cached_atlas relies on when it
// compares a stored plan with a fresh one.
Result<ScrubAtlasPlan> plan_scrub_atlas(const AtlasOptions& o, double duration) {
  if (!std::isfinite(o.targetFps) || !(o.targetFps > 0) || o.maxFrames == 0 || o.maxBytes == 0 ||
      o.estimatedBytesPerFrame == 0 || o.tilesPerSegment == 0)
    return fail("썸네일 프레임·용량 설정이 올바르지 않습니다.");
  if (!std::isfinite(duration) || duration < 0) return fail("미디어 길이가 올바르지 않습니다.");
  // Ten seconds at 2 fps wants 20 frames. The check against 2^64 comes before the conversion since
  // the product may be huge or infinite, and a zero duration still gets one frame.
  const double wanted_f = std::ceil(duration * o.targetFps);
  const std::uint64_t wanted =
      wanted_f >= kTwoTo64 ? UINT64_MAX
                           : std::max<std::uint64_t>(1, static_cast<std::uint64_t>(wanted_f));
  // At least one frame is planned even when a single estimated frame exceeds the byte limit; the
  // real sizes are checked during the build.
  const std::uint64_t budget = std::max<std::uint64_t>(1, o.maxBytes / o.estimatedBytesPerFrame);

  ScrubAtlasPlan plan;
  plan.duration = duration;
  plan.targetFps = o.targetFps;
  plan.frameCount = std::min({wanted, o.maxFrames, budget});
  // The first frame is at 0 and the last at the full duration, so n frames have n - 1 gaps: 20
  // frames over 10 s are 10 / 19, about 0.526 s, apart. One frame has no gap, and a zero duration
  // would give an interval of 0, so both use the target rate; this also keeps the division for
  // actualFps valid.
  plan.interval = duration > 0 && plan.frameCount >= 2
                      ? duration / static_cast<double>(plan.frameCount - 1)
                      : 1.0 / o.targetFps;
  plan.actualFps = 1.0 / plan.interval;
  plan.maxFrames = o.maxFrames;
  plan.maxBytes = o.maxBytes;
  plan.estimatedBytesPerFrame = o.estimatedBytesPerFrame;
  plan.tilesPerSegment = o.tilesPerSegment;
  // The smallest near-square grid that holds all tiles: 20 tiles give ceil(4.47) = 5 columns and
  // (20 + 4) / 5 = 4 rows. With 17 tiles the grid is also 5 by 4 and three cells stay unused.
  plan.columns =
      static_cast<std::uint64_t>(std::ceil(std::sqrt(static_cast<double>(o.tilesPerSegment))));
  plan.rows = (o.tilesPerSegment + plan.columns - 1) / plan.columns;
  // Rounds up without adding to frameCount first, which could overflow. The limit is checked
  // before the loop so that an extreme plan never allocates its segments.
  const std::uint64_t count =
      plan.frameCount / o.tilesPerSegment + (plan.frameCount % o.tilesPerSegment != 0 ? 1 : 0);
  if (count > kMaxAtlasSegments)
    return fail("썸네일 묶음이 너무 많습니다. 프레임 또는 용량 제한을 줄여주세요.");
  for (std::uint64_t i = 0; i < count; ++i) plan.segments.push_back(make_atlas_segment(plan, i));
  return plan;
}

// ---- Manifest ---------------------------------------------------------------------------

ordered_json serialize_atlas_result(const Assets& a) {
  const ScrubAtlasPlan& p = a.plan;
  ordered_json segments = ordered_json::array();
  for (const Segment& s : p.segments)
    segments.push_back({{"index", s.index},
                        {"fileName", s.fileName},
                        {"url", s.url},
                        {"start", s.start},
                        {"end", s.end},
                        {"firstFrame", s.firstFrame},
                        {"frameCount", s.frameCount},
                        {"columns", s.columns},
                        {"rows", s.rows}});
  return {{"success", a.success},
          {"cached", a.cached},
          {"sourceKey", a.sourceKey},
          {"proxyPath", a.proxyPath.native()},
          {"spritePath", a.spritePath.native()},
          {"frameRate", a.frameRate},
          {"totalBytes", a.totalBytes},
          {"createdAt", a.createdAt},
          {"profile", p.profile},
          {"duration", p.duration},
          {"targetFps", p.targetFps},
          {"actualFps", p.actualFps},
          {"interval", p.interval},
          {"frameCount", p.frameCount},
          {"maxFrames", p.maxFrames},
          {"maxBytes", p.maxBytes},
          {"estimatedBytesPerFrame", p.estimatedBytesPerFrame},
          {"tilesPerSegment", p.tilesPerSegment},
          {"columns", p.columns},
          {"rows", p.rows},
          {"segments", segments}};
}

Result<std::string> write_atlas_manifest(const Assets& assets) {
  // The paths go into JSON strings, which must be UTF-8, while a Linux path may hold arbitrary
  // bytes.
  if (!is_valid_utf8(assets.proxyPath.native()) || !is_valid_utf8(assets.spritePath.native()))
    return fail(std::string(kInvalidUtf8PathText));
  return dump_json(serialize_atlas_result(assets), 2);
}

// Checks the presence and type of each field and refuses duplicate keys; unknown extra keys are
// ignored. It does not test whether the values agree with one another or with the disk, which is
// left to read_cached_atlas and managed_entry.
Result<Assets> read_atlas_assets(std::string_view bytes) {
  auto parsed = parse_json(bytes, /*reject_duplicate_keys=*/true);
  if (!parsed) return std::move(parsed).take_error();
  StrictObject top(*parsed);
  Assets a;
  a.success = top.bool_of("success");
  a.cached = top.bool_of("cached");
  a.sourceKey = top.text_of("sourceKey");
  a.proxyPath = top.text_of("proxyPath");
  a.spritePath = top.text_of("spritePath");
  a.frameRate = top.float_of("frameRate");
  a.totalBytes = top.unsigned_of("totalBytes");
  a.createdAt = top.text_of("createdAt");
  ScrubAtlasPlan& p = a.plan;
  p.profile = top.text_of("profile");
  p.duration = top.float_of("duration");
  p.targetFps = top.float_of("targetFps");
  p.actualFps = top.float_of("actualFps");
  p.interval = top.float_of("interval");
  p.frameCount = top.unsigned_of("frameCount");
  p.maxFrames = top.unsigned_of("maxFrames");
  p.maxBytes = top.unsigned_of("maxBytes");
  p.estimatedBytesPerFrame = top.unsigned_of("estimatedBytesPerFrame");
  p.tilesPerSegment = top.unsigned_of("tilesPerSegment");
  p.columns = top.unsigned_of("columns");
  p.rows = top.unsigned_of("rows");
  const json* segments = top.get("segments");
  // The order matters: segments is null only when top has failed, so ok() has to be tested before
  // it is dereferenced.
  if (!top.ok() || !segments->is_array()) return fail("invalid atlas manifest");
  for (const json& element : *segments) {
    StrictObject e(element);
    Segment s;
    s.index = e.unsigned_of("index");
    s.fileName = e.text_of("fileName");
    s.url = e.text_of("url");
    s.start = e.float_of("start");
    s.end = e.float_of("end");
    s.firstFrame = e.unsigned_of("firstFrame");
    s.frameCount = e.unsigned_of("frameCount");
    s.columns = e.unsigned_of("columns");
    s.rows = e.unsigned_of("rows");
    if (!e.ok()) return fail("invalid atlas manifest segment");
    p.segments.push_back(std::move(s));
  }
  return a;
}

// ---- Source key and command lines -----------------------------------------------

std::string atlas_key_text(const AtlasSourceFacts& f, const AtlasOptions& o) {
  return fmt::format("[{},{},{},{},{},{},{},{},{},{},{},{}]", dump_json(json(kAtlasProfile)),
                     dump_json(json(f.kind)), dump_json(json(f.source)),
                     dump_json(json(f.canonical.native())), f.size, uint128_text(f.modified_nanos),
                     dump_json(json(o.targetFps)), o.maxFrames, o.maxBytes,
                     o.estimatedBytesPerFrame, o.tilesPerSegment, o.reuseSource ? "true" : "false");
}

std::string atlas_source_key(const AtlasSourceFacts& facts, const AtlasOptions& options) {
  return sha256_hex(atlas_key_text(facts, options));
}

// With "-g 1" every frame is a keyframe, so a seek can land on any frame without decoding earlier
// ones. The width "-2" follows the aspect ratio and stays even, as yuv420p requires: 1920x1080
// becomes 640x360. Audio is dropped, and faststart puts the index at the front of the file.
std::vector<std::string> scrub_proxy_args(const fs::path& input, const fs::path& output) {
  std::vector<std::string> args =
      ffmpeg_input_args({.layout = FfmpegLayout::NoStdinFirst}, {"-filter_threads", "2"}, input);
  args.insert(args.end(), {"-vf",
                           "fps=30,scale=-2:360:force_original_aspect_ratio=decrease",
                           "-r",
                           "30",
                           "-c:v",
                           "libx264",
                           "-threads",
                           "2",
                           "-preset",
                           "fast",
                           "-crf",
                           "28",
                           "-g",
                           "1",
                           "-keyint_min",
                           "1",
                           "-sc_threshold",
                           "0",
                           "-pix_fmt",
                           "yuv420p",
                           "-an",
                           "-movflags",
                           "+faststart",
                           output.native()});
  return args;
}

// Renders one sheet: fps=1/interval yields one picture per planned frame, scaled to 320 wide, and
// tile arranges them in the grid. tpad repeats the final picture for one more interval, so a frame
// planned at the very end still has an image. nb_frames lets a partly filled last sheet finish,
// for instance 50 tiles on a 10 by 10 grid.
std::vector<std::string> atlas_sheet_args(const ScrubAtlasPlan& plan, const Segment& segment,
                                          double seek, const fs::path& input,
                                          const fs::path& sheet) {
  const std::string interval = format_rate(plan.interval);
  std::vector<std::string> args =
      ffmpeg_input_args({.layout = FfmpegLayout::NoStdinFirst},
                        {"-filter_threads", "2", "-ss", format_rate(seek)}, input);
  args.insert(
      args.end(),
      {"-vf",
       fmt::format("fps=1/{},tpad=stop_mode=clone:stop_duration={},scale=320:-2:flags=lanczos,"
                   "tile={}x{}:nb_frames={}:padding=0:margin=0",
                   interval, interval, segment.columns, segment.rows, segment.frameCount),
       "-frames:v", "1", "-q:v", "5", sheet.native()});
  return args;
}

Status ensure_not_cancelled(const CancelFlag& cancel) {
  if (cancel.is_set()) return fail(std::string(kCancelledText));
  return {};
}

Status encode_scrub_proxy(const MediaTools& tools, const fs::path& input, const fs::path& output,
                          const CancelFlag& cancel, const ProgressSender& progress) {
  auto run = run_tool_streaming(tools.ffmpeg, scrub_proxy_args(input, output), {}, std::nullopt,
                                cancel, progress, ToolTask{"편집 프록시 준비", input});
  if (!run) return std::move(run).take_error();
  return {};
}

// ---- Reuse and pruning ------------------------------------------------------------

std::optional<Assets> read_cached_atlas(const MediaTools& tools, const fs::path& entry,
                                        std::string_view source_key, const ScrubAtlasPlan& plan,
                                        const std::optional<fs::path>& proxy) {
  if (!is_real_dir(entry)) return std::nullopt;
  const fs::path manifest = entry / kManifestName;
  if (!is_regular_no_link(manifest)) return std::nullopt;
  const fs::path expected_proxy = proxy ? *proxy : entry / kProxyName;
  if (!is_regular_no_link(expected_proxy)) return std::nullopt;
  auto stored = read_manifest_file(manifest);
  if (!stored || stored->sourceKey != source_key || !(stored->plan == plan)) return std::nullopt;
  if (!same_path_components(stored->proxyPath, expected_proxy)) return std::nullopt;
  // The emptiness test guards the front() call that follows it.
  if (plan.segments.empty() ||
      !same_path_components(stored->spritePath, entry / plan.segments.front().fileName))
    return std::nullopt;
  std::uint64_t total = 0;
  for (const Segment& s : plan.segments) {
    const auto st = lstat_of(entry / s.fileName);
    // A sheet that is missing, empty or a link spoils the whole entry, since a partial atlas is
    // never returned.
    if (!st || !S_ISREG(st->st_mode) || st->st_size <= 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st->st_size);
    if (total > UINT64_MAX - size) return std::nullopt;
    total += size;
  }
  // The sum must equal the recorded one exactly, which catches a sheet whose size changed after
  // publishing.
  if (total != stored->totalBytes || total > plan.maxBytes) return std::nullopt;
  // The probe gets its own flag instead of the request's. A cancelled probe would otherwise be
  // taken for a damaged proxy, and the build would move on to replace_entry.
  if (!probe_media(tools, stored->proxyPath, CancelFlag{})) return std::nullopt;
  // The manifest was written with cached = false; only the returned copy is changed, not the file.
  stored->cached = true;
  return stored;
}

// Walks the managed entries from newest to oldest and keeps each one that still fits both limits.
// An entry that does not fit is deleted and the walk goes on, so a smaller, older one may survive:
// with a limit of 100 and 40 in use, 70 is removed but a following 50 stays.
Status prune_scrub_atlas_cache(const fs::path& root, std::uint64_t max_entries,
                               std::uint64_t byte_limit, std::string_view keep_key,
                               const CancelFlag& cancel, const ProgressSender& progress) {
  auto names = list_folder(root);
  if (!names) return std::move(names).take_error();
  std::vector<PruneRecord> records;
  for (const std::string& name : *names) {
    if (auto stop = ensure_not_cancelled(cancel); !stop) return stop;
    auto record = managed_entry(root, name);
    if (!record) {
      send_log(progress, fmt::format("읽을 수 없는 썸네일 캐시 항목을 건너뜁니다: {}: {}",
                                     (root / name).native(), record.error()));
      continue;
    }
    if (*record) records.push_back(std::move(**record));
  }
  std::stable_sort(records.begin(), records.end(), [](const PruneRecord& a, const PruneRecord& b) {
    return a.seconds != b.seconds ? a.seconds > b.seconds : a.nanos > b.nanos;
  });
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  // The entry just built or reused is counted first, whatever its age or size, and is never
  // deleted here. With a limit of one entry, all others become candidates for removal.
  for (const PruneRecord& r : records)
    if (r.name == keep_key) {
      count = 1;
      bytes = r.bytes;
    }
  for (const PruneRecord& r : records) {
    if (auto stop = ensure_not_cancelled(cancel); !stop) return stop;
    if (r.name == keep_key) continue;
    if (count < max_entries && saturating_add(bytes, r.bytes) <= byte_limit) {
      ++count;
      bytes = saturating_add(bytes, r.bytes);
      continue;
    }
    LockOptions lock_options;
    lock_options.mode = 0666;
    // The path must match the one build_scrub_atlas locks, or an entry could be deleted while
    // another build is using it. The lock variable lives to the end of this loop step, so it
    // covers the removal.
    auto lock = lock_file(root / kLocksFolder / fmt::format("{}.lock", r.name), lock_options);
    if (!lock.taken()) {
      if (lock.failure.reason == LockRefusal::kError) return fail(lock.failure.text);
      continue;  // in use by a build, or an unsafe lock path
    }
    std::error_code error;
    fs::remove_all(r.folder, error);
    if (error) return fail(io_error_text(error));
  }
  return {};
}

// ---- Build --------------------------------------------------------------------------------

Result<Assets> build_scrub_atlas(const MediaTools& tools, const MediaProbe& source,
                                 const AtlasOptions& options, const fs::path& root,
                                 std::string_view kind, std::string_view source_text,
                                 const CancelFlag& cancel, const ProgressSender& progress) {
  if (auto stop = ensure_not_cancelled(cancel); !stop) return std::move(stop).take_error();
  std::error_code error;
  const fs::path canonical = canonical_unless_pinned(source.path, error);
  if (error) return fail(io_error_text(error));
  struct stat st;
  if (stat_tool_input(canonical, st) != 0) return fail(last_io_error_text());
  if (!is_valid_utf8(canonical.native())) return fail(std::string(kInvalidUtf8PathText));
  AtlasSourceFacts facts{std::string(kind), std::string(source_text), canonical,
                         static_cast<std::uint64_t>(st.st_size), 0};
  // A modification time before 1970 stays 0, as the field is unsigned. The cast precedes the
  // multiplication so that it runs in 128 bits: 5 s and 7 ns give 5000000007.
  if (st.st_mtim.tv_sec >= 0)
    facts.modified_nanos = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                           static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  const std::string key = atlas_source_key(facts, options);
  auto plan = plan_scrub_atlas(options, source.duration);
  if (!plan) return std::move(plan).take_error();

  fs::create_directories(root, error);
  if (error) return fail(io_error_text(error));
  // create_directories is content with a link that leads to a directory, so the link check needs
  // this separate test. The same holds for the locks folder below.
  if (!is_real_dir(root)) return fail("썸네일 캐시 폴더가 링크입니다.");
  const fs::path locks = root / kLocksFolder;
  fs::create_directories(locks, error);
  if (error) return fail(io_error_text(error));
  if (!is_real_dir(locks)) return fail("썸네일 잠금 폴더가 링크입니다.");
  const fs::path lock_path = locks / fmt::format("{}.lock", key);
  if (const auto lock_st = lstat_of(lock_path); lock_st && S_ISLNK(lock_st->st_mode))
    return fail("썸네일 잠금 파일이 링크입니다.");
  LockOptions lock_options;
  lock_options.mode = 0666;
  // Declared at function level, so it stays held through lookup, replacement, rendering,
  // publishing and pruning. A second build of the same key is told that the work is in progress
  // instead of waiting or writing the same entry.
  auto lock = lock_file(lock_path, lock_options);
  if (!lock.taken()) {
    if (lock.failure.reason == LockRefusal::kUnsafe) return fail("썸네일 잠금 파일이 링크입니다.");
    if (lock.failure.reason == LockRefusal::kError) return fail(lock.failure.text);
    return fail(std::string(kBusyText));
  }

  const fs::path entry = root / key;
  const std::optional<fs::path> reused_proxy =
      options.reuseSource ? std::optional<fs::path>(canonical) : std::nullopt;
  if (auto cached = read_cached_atlas(tools, entry, key, *plan, reused_proxy)) {
    // The fresh time moves the entry to the front of the pruning order.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    (void)::utimensat(AT_FDCWD, (entry / kManifestName).c_str(), times, 0);
    if (auto pruned = prune_after(root, options, key, cancel, progress); !pruned)
      return std::move(pruned).take_error();
    return std::move(*cached);
  }
  // lstat also sees a dangling link, which an ordinary existence test would miss. Once
  // replace_entry has removed the old folder, the key has no entry until publish_stage_dir
  // succeeds.
  if (lstat_of(entry))
    if (auto replaced = replace_entry(entry, key); !replaced)
      return std::move(replaced).take_error();

  // All output is written to the stage folder first, so a failure or cancel midway never shows a
  // half-finished entry under the key.
  auto stage = prepare_stage_dir(entry);
  if (!stage) return std::move(stage).take_error();
  fs::path sheet_input = canonical;
  if (!options.reuseSource) {
    sheet_input = stage->path() / kProxyName;
    if (auto encoded = encode_scrub_proxy(tools, canonical, sheet_input, cancel, progress);
        !encoded)
      return std::move(encoded).take_error();
  }
  // Probes the file the sheets are cut from, not the original: the proxy is re-timed to 30 fps, so
  // its duration and frame length may differ slightly.
  auto input = probe_media(tools, sheet_input, cancel);
  if (!input) return std::move(input).take_error();
  // Start of the last frame, since seeking to the very end would find no picture. For 10 s at 30
  // fps this is about 9.967, so a segment planned to start at 10.0 is pulled back to it.
  const double last_seek = std::max(0.0, input->duration - 1.0 / input->fps);

  std::uint64_t total = 0;
  for (const Segment& segment : plan->segments) {
    if (auto stop = ensure_not_cancelled(cancel); !stop) return std::move(stop).take_error();
    const fs::path sheet = stage->path() / segment.fileName;
    auto run = run_tool_streaming(
        tools.ffmpeg,
        atlas_sheet_args(*plan, segment, std::min(segment.start, last_seek), sheet_input, sheet),
        {}, std::nullopt, cancel, progress, ToolTask{"편집 프록시 준비", canonical});
    if (!run) return std::move(run).take_error();
    struct stat sheet_st;
    if (::stat(sheet.c_str(), &sheet_st) != 0)
      return fail(fmt::format("썸네일 묶음 생성 실패: {}", last_io_error_text()));
    const auto size = static_cast<std::uint64_t>(sheet_st.st_size);
    if (total > UINT64_MAX - size) return fail("썸네일 크기 오류");
    total += size;
    // The plan used an estimated size per frame; here the real bytes are held to the limit after
    // each sheet, so an oversized atlas stops early. An empty sheet ends the build with the same
    // message.
    if (size == 0 || total > plan->maxBytes) return fail(std::string(kOverBudgetText));
  }

  Assets assets;
  assets.success = true;
  assets.cached = false;
  assets.sourceKey = key;
  // The manifest records where the files will be after publishing, not their stage paths;
  // read_cached_atlas compares against these locations.
  assets.proxyPath = options.reuseSource ? canonical : entry / kProxyName;
  // front() is valid because a plan has at least one frame and thus one segment. It has to be read
  // before the plan is moved into assets below.
  assets.spritePath = entry / plan->segments.front().fileName;
  assets.frameRate = source.fps;
  assets.totalBytes = total;
  assets.createdAt = format_utc_iso(now_seconds());
  assets.plan = std::move(*plan);
  auto manifest = write_atlas_manifest(assets);
  if (!manifest) return std::move(manifest).take_error();
  if (auto written = write_new_file(stage->path() / kManifestName, *manifest, 0666); !written)
    return std::move(written).take_error();
  // The last chance to cancel without leaving an entry behind. A cancel during the pruning below
  // can still fail the request, but the published entry stays and a later request can reuse it.
  if (auto stop = ensure_not_cancelled(cancel); !stop) return std::move(stop).take_error();
  auto published = publish_stage_dir(std::move(*stage), entry);
  if (!published) return std::move(published).take_error();
  if (auto pruned = prune_after(root, options, key, cancel, progress); !pruned)
    return std::move(pruned).take_error();
  return assets;
}

}  // namespace vlmr
