/*
 * Keeps downloaded reference videos on disk and hands them out for encoding, so one download can
 * serve many exports. Each link has a folder under the cache root, and in it each profile (the
 * whole video or one exact range) has an entry folder with a lock file beside it. A request
 * normalises the link, takes the profile's lock, tries the stored entry, and only when none is
 * present downloads into a stage directory that is then published as the entry. The lock travels
 * with the returned probe, so the entry stays held while the caller works from it. Clip export,
 * background caching and scene export all go through that one path and differ in the profile,
 * expected length and thread setting they pass.
 */
#include "reference/source_cache.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>

#include "files/file_publish.h"
#include "files/record_file.h"
#include "foundation/errors.h"
#include "foundation/json_io.h"
#include "reference/cache_files.h"

namespace vlmr {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::string_view_literals;

namespace {

constexpr std::string_view kSourceName = "source.mp4";
constexpr std::string_view kManifestName = "manifest.json";
constexpr double kDurationTolerance = 0.5;

// The first field of the wrong type decides the message. A byte count written as -1 or 3.0 is
// refused, because the JSON library stores neither as unsigned. A null duration parses here, but
// read_source_cache_entry later rejects an entry without one.
Result<SourceManifest> read_source_fields(const json& profile, const json& id, const json& bytes,
                                          const json& duration) {
  if (!profile.is_string()) return fail(json_invalid_type_text(profile, "a string"));
  if (!id.is_string()) return fail(json_invalid_type_text(id, "a string"));
  if (!bytes.is_number_unsigned()) return fail(json_invalid_type_text(bytes, "u64"));
  if (!duration.is_null() && !duration.is_number())
    return fail(json_invalid_type_text(duration, "f64"));
  SourceManifest manifest{profile.get<std::string>(), id.get<std::string>(),
                          bytes.get<std::uint64_t>(), std::nullopt};
  if (duration.is_number()) manifest.duration = duration.get<double>();
  return manifest;
}

// The default reason matters: export_with_reference_source falls back to the whole video only on
// kOther, so a busy or cancelled result has to name its reason explicitly.
SourceCacheError error_of(std::string text, SourceFailure reason = SourceFailure::kOther) {
  return SourceCacheError{std::move(text), reason};
}

// The limit is inclusive: against 10.0 a length of 10.5 passes and 10.6 does not. A NaN on either
// side compares false and so counts as a mismatch.
bool within_tolerance(double a, double b) { return std::fabs(a - b) <= kDurationTolerance; }

// The slack of 0.001 s lets an end that was rounded up still match: with a duration of 12.0, an
// end of 12.0005 passes and 12.002 does not. An empty range (start equal to end) is refused, and
// so is a NaN duration.
bool valid_range(double start, double end, double duration) {
  return std::isfinite(start) && std::isfinite(end) && start >= 0 && start < end &&
         end <= duration + 0.001;
}

// Downloads, checks and publishes a missing entry; the caller holds its lock.
Result<MediaProbe> download_source_entry(const MediaTools& tools, std::string_view link,
                                         const ReferenceUrl& url, const fs::path& entry,
                                         const std::string& profile, double expected,
                                         std::optional<DownloadSection> range, bool low_thread,
                                         const CancelFlag& cancel, const ProgressSender& progress) {
  send_stage(progress, "고화질 원본 다운로드 · 이후 내보내기에 재사용"sv);
  // All work happens under the stage path, and the entry path is not touched before
  // publish_stage_dir. A run that fails halfway must not leave a partial entry, since later calls
  // would report it as unreadable instead of downloading again.
  auto stage = prepare_stage_dir(entry);
  if (!stage) return std::move(stage).take_error();
  const fs::path download = stage->path() / "download";
  auto downloaded = download_normalized_reference(tools, link, url, "1080", download, range,
                                                  low_thread, cancel, progress);
  if (!downloaded) return std::move(downloaded).take_error();

  send_stage(progress, "고화질 원본 확인"sv);
  auto probe = find_probed_media_file(download, tools, cancel);
  // Cancelling can also make the probe fail, so the flag is read first; otherwise a cancelled job
  // would be shown as a damaged video.
  if (!probe) {
    if (cancel.is_set()) return fail(std::string(kCancelledText));
    return fail("고화질 원본을 읽지 못했습니다.");
  }
  // For a range, `expected` is the length of the range and not of the video, because the
  // downloaded file holds only that part.
  if (!within_tolerance(probe->duration, expected))
    return fail("고화질 원본 길이가 프리뷰와 다릅니다.");
  const fs::path staged_source = stage->path() / kSourceName;
  // The entry has one fixed file name whatever the download was called. Both paths lie in the same
  // stage, so a rename is enough and no data is copied.
  if (::rename(probe->path.c_str(), staged_source.c_str()) != 0) return fail(last_io_error_text());
  std::error_code error;
  // What else the download left behind goes before publishing, because the whole stage directory
  // becomes the entry.
  fs::remove_all(download, error);
  if (error) return fail(io_error_text(error));
  struct stat st;
  // The size recorded here is what read_source_cache_entry later compares with the file, so it is
  // taken from the file in its final form.
  if (::stat(staged_source.c_str(), &st) != 0) return fail(last_io_error_text());
  const SourceManifest manifest{
      profile, url.cache_id, static_cast<std::uint64_t>(st.st_size),
      std::isfinite(probe->duration) ? std::optional<double>(probe->duration) : std::nullopt};
  if (auto written =
          write_new_file(stage->path() / kManifestName, write_source_manifest(manifest), 0666);
      !written)
    return std::move(written).take_error();
  // Last point at which cancelling discards the download; once published, the entry is kept for
  // later use.
  if (cancel.is_set()) return fail(std::string(kCancelledText));
  auto published = publish_stage_dir(std::move(*stage), entry);
  if (!published) return std::move(published).take_error();
  // The probe still names the file inside the removed download folder. Callers encode from this
  // path, so it must point into the published entry.
  probe->path = entry / kSourceName;
  return std::move(*probe);
}

}  // namespace

std::string write_source_manifest(const SourceManifest& manifest) {
  // The ordered type keeps the keys in the order they are set; the plain json type would sort them
  // by name.
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["profile"] = manifest.profile;
  value["id"] = manifest.id;
  value["bytes"] = manifest.bytes;
  // JSON has no NaN or infinity, so a missing or non-finite duration is written as null.
  if (manifest.duration && std::isfinite(*manifest.duration)) {
    value["duration"] = *manifest.duration;
  } else {
    value["duration"] = nullptr;
  }
  return dump_json(value);
}

Result<SourceManifest> parse_source_manifest(std::string_view text) {
  auto f = manifest_fields(text, {"profile", "id", "bytes", "duration"});
  if (!f) return std::move(f).take_error();
  // The indexes follow the order of the names in the list above, so the two must change together.
  return read_source_fields((*f)[0], (*f)[1], (*f)[2], (*f)[3]);
}

std::string source_cache_profile(std::optional<DownloadSection> range) {
  if (!range) return std::string(kWholeSourceProfile);
  // Bit patterns make the name exact where rounded decimals could merge two ranges. For 1.5 to
  // 10.0 it is "1080-range-v1-3ff8000000000000-4024000000000000". Bounds that differ in the last
  // bit get separate entries.
  return fmt::format("1080-range-v1-{:016x}-{:016x}", std::bit_cast<std::uint64_t>(range->start),
                     std::bit_cast<std::uint64_t>(range->end));
}

// Runs the cheap checks first and starts the media probe only when the manifest and file size
// already agree. Every failure gives the same empty result, whether the entry is absent, damaged
// or the probe was cancelled; the caller has to tell these apart. Call it with the profile's lock
// held.
std::optional<MediaProbe> read_source_cache_entry(const MediaTools& tools, const fs::path& entry,
                                                  std::string_view cache_id, double expected,
                                                  const CancelFlag& cancel) {
  struct stat st;
  // lstat does not follow links, so a link to a folder is not accepted as an entry.
  if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  auto text = read_record_file(entry / kManifestName, kSourceManifestLimit);
  // Two layers: the read itself may fail, or it may succeed and yield no record.
  if (!text || !*text) return std::nullopt;
  auto manifest = parse_source_manifest(**text);
  if (!manifest) return std::nullopt;
  const fs::path source = entry / kSourceName;
  struct stat source_stat;
  if (::lstat(source.c_str(), &source_stat) != 0) return std::nullopt;
  // The manifest must name the folder it lies in, which catches an entry copied or renamed from
  // another profile or video.
  if (manifest->profile != entry.filename().native() || manifest->id != cache_id)
    return std::nullopt;
  // A cut-off or replaced file usually shows here, before a tool has to be started.
  if (!S_ISREG(source_stat.st_mode) ||
      static_cast<std::uint64_t>(source_stat.st_size) != manifest->bytes)
    return std::nullopt;
  if (!manifest->duration || !within_tolerance(*manifest->duration, expected)) return std::nullopt;
  auto probe = probe_media(tools, source, cancel);
  if (!probe || !within_tolerance(probe->duration, expected)) return std::nullopt;
  return std::move(*probe);
}

// Everything that can be refused without touching the disk is refused first. The entry is looked
// up only after the lock is taken, so a caller that gets the lock after another finished its
// download finds the published entry and does not fetch it again.
std::variant<CachedSource, SourceCacheError> ensure_reference_source_detailed(
    const MediaTools& tools, std::string_view link, const fs::path& cache_root,
    double expected_duration, std::optional<DownloadSection> range, bool low_thread,
    const CancelFlag& cancel, const ProgressSender& progress) {
  auto url = normalize_reference_url(link);
  if (!url) return error_of(url.error());
  // A length that is not finite could never meet the tolerance, so it is refused before a full
  // download is spent on it.
  if (!std::isfinite(expected_duration) || expected_duration <= 0)
    return error_of("영상 길이가 올바르지 않습니다.");
  if (cancel.is_set()) return error_of(std::string(kCancelledText), SourceFailure::kCancelled);
  const fs::path folder = cache_root / url->cache_id;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return error_of(io_error_text(error));
  struct stat st;
  // create_directories accepts an existing link to a folder without an error; lstat looks at the
  // link itself and so detects it.
  if (::lstat(folder.c_str(), &st) != 0) return error_of(last_io_error_text());
  if (!S_ISDIR(st.st_mode)) return error_of(std::string(kSourcePathLinkText));

  const std::string profile = source_cache_profile(range);
  LockOptions options;
  options.mode = 0666;
  // The lock file lies beside the entry, because the entry folder must not exist before it is
  // published. With one lock per profile, different ranges of a video do not block each other.
  auto outcome = lock_file(folder / (profile + ".lock"), options);
  if (!outcome.taken()) {
    switch (outcome.failure.reason) {
      case LockRefusal::kUnsafe:
        return error_of(std::string(kSourcePathLinkText));
      case LockRefusal::kError:
        return error_of(outcome.failure.text);
      default:
        return error_of(std::string(kSourceBusyText), SourceFailure::kBusy);
    }
  }
  const fs::path entry = folder / profile;
  if (auto probe =
          read_source_cache_entry(tools, entry, url->cache_id, expected_duration, cancel)) {
    send_stage(progress, "저장된 고화질 원본 재사용"sv);
    return CachedSource{std::move(*probe), std::move(outcome.lock)};
  }
  // A cancelled probe also yields no entry. Without this check before the presence test, a sound
  // entry would be reported as unreadable.
  if (cancel.is_set()) return error_of(std::string(kCancelledText), SourceFailure::kCancelled);
  // A broken entry is the user's to inspect: it is reported, never replaced.
  if (path_present(entry)) return error_of(std::string(kSourceUnreadableText));
  auto probe = download_source_entry(tools, link, *url, entry, profile, expected_duration, range,
                                     low_thread, cancel, progress);
  if (!probe)
    return error_of(probe.error(),
                    cancel.is_set() ? SourceFailure::kCancelled : SourceFailure::kOther);
  // The lock is handed over, not released, so the entry stays reserved until the caller drops the
  // result.
  return CachedSource{std::move(*probe), std::move(outcome.lock)};
}

Result<CachedSource> ensure_reference_source(const MediaTools& tools, std::string_view link,
                                             const fs::path& cache_root, double expected_duration,
                                             std::optional<DownloadSection> range, bool low_thread,
                                             const CancelFlag& cancel,
                                             const ProgressSender& progress) {
  auto outcome = ensure_reference_source_detailed(tools, link, cache_root, expected_duration, range,
                                                  low_thread, cancel, progress);
  if (auto* failed = std::get_if<SourceCacheError>(&outcome)) return fail(std::move(failed->text));
  return std::move(std::get<CachedSource>(outcome));
}

std::optional<CachedSource> find_cached_reference_source(const MediaTools& tools,
                                                         std::string_view link,
                                                         const fs::path& cache_root,
                                                         double expected_duration,
                                                         const CancelFlag& cancel) {
  auto url = normalize_reference_url(link);
  if (!url) return std::nullopt;
  const fs::path folder = cache_root / url->cache_id;
  const fs::path lock_path = folder / (std::string(kWholeSourceProfile) + ".lock");
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  // The lock file must already be there before lock_file is called, which keeps a mere lookup from
  // creating one. ensure_reference_source_detailed leaves it beside each entry it makes.
  if (::lstat(lock_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto outcome = lock_file(lock_path);
  if (!outcome.taken()) return std::nullopt;
  auto probe = read_source_cache_entry(tools, folder / kWholeSourceProfile, url->cache_id,
                                       expected_duration, cancel);
  if (!probe) return std::nullopt;
  return CachedSource{std::move(*probe), std::move(outcome.lock)};
}

// ---- Clip export and background caching ----

Result<fs::path> export_with_reference_source(const MediaTools& tools,
                                              const ReferenceClipRequest& request,
                                              const fs::path& cache_root, const CancelFlag& cancel,
                                              const ProgressSender& progress) {
  if (!request.duration) return fail("레퍼런스 영상 길이를 확인할 수 없습니다.");
  const double duration = *request.duration;
  std::error_code error;
  // An output that already exists is refused instead of overwritten.
  if (!valid_range(request.start, request.end, duration) || fs::exists(request.output, error))
    return fail("내보내기 구간 또는 출력 경로를 확인해주세요.");
  auto url = normalize_reference_url(request.link);
  if (!url) return fail("영상 링크를 식별할 수 없습니다.");

  const fs::path whole_entry = cache_root / url->cache_id / kWholeSourceProfile;
  bool from_range = false;
  std::optional<CachedSource> source;
  // Presence alone decides. If the whole-video entry exists but is busy or unsound, the export
  // ends with that error and does not try a range download.
  if (fs::exists(whole_entry, error)) {
    auto whole = ensure_reference_source(tools, request.link, cache_root, duration, std::nullopt,
                                         false, cancel, progress);
    if (!whole) return std::move(whole).take_error();
    source = std::move(*whole);
  } else {
    const DownloadSection range{request.start, request.end};
    auto ranged = ensure_reference_source_detailed(tools, request.link, cache_root,
                                                   request.end - request.start, range, false,
                                                   cancel, progress);
    if (auto* cached = std::get_if<CachedSource>(&ranged)) {
      source = std::move(*cached);
      from_range = true;
    } else {
      auto& failed = std::get<SourceCacheError>(ranged);
      // Someone else is working on this very range (a background caching
      // job): downloading the whole video beside it would only compete.
      if (cancel.is_set() || failed.reason != SourceFailure::kOther)
        return fail(std::move(failed.text));
      send_log(progress, "구간 다운로드를 사용할 수 없어 원본을 한 번 받아 재사용합니다.");
      auto whole = ensure_reference_source(tools, request.link, cache_root, duration, std::nullopt,
                                           false, cancel, progress);
      if (!whole) return std::move(whole).take_error();
      source = std::move(*whole);
    }
  }
  // A range file starts at its own zero. For a request of 30 to 42 s, the cut is 0 to 12 in a
  // range file but 30 to 42 in the whole video.
  const double start = from_range ? 0.0 : request.start;
  // The file may be up to 0.5 s shorter than asked, so the end is capped at its probed length: 12
  // becomes 11.8 when the file has 11.8 s.
  const double end =
      std::fmin(from_range ? request.end - request.start : request.end, source->probe.duration);
  const EncodeRequest encode =
      make_encode_request(source->probe, request.output, request.settings, start, end);
  // `source` is still in scope here, so its lock covers the entire encode.
  return run_encode_job(tools, encode, cancel, progress,
                        encode_stage_label(request.settings.codec));
}

Result<CachedSource> prepare_background_source_cache(const MediaTools& tools, std::string_view link,
                                                     std::optional<DownloadSection> range,
                                                     const fs::path& cache_root, double duration,
                                                     const CancelFlag& cancel,
                                                     const ProgressSender& progress) {
  constexpr std::string_view kTooLarge = "백그라운드 캐시 범위가 너무 큽니다.";
  if (!std::isfinite(duration) || duration <= 0) return fail(std::string(kTooLarge));
  // With a range, only its own length counts: 100 s out of a two-hour video is accepted. Exactly
  // 120 s or 300 s still passes. A NaN bound slips through this comparison and is caught by
  // valid_range below.
  if (range ? range->end - range->start > kBackgroundRangeLimit : duration > kBackgroundWholeLimit)
    return fail(std::string(kTooLarge));
  double expected = duration;
  if (range) {
    if (!valid_range(range->start, range->end, duration)) return fail("구간 오류");
    expected = range->end - range->start;
  }
  // The result carries the lock; while the caller keeps it, an export that needs the same profile
  // is told the source is busy.
  return ensure_reference_source(tools, link, cache_root, expected, range, true, cancel, progress);
}

ReferenceSceneSource reference_scene_source(const MediaTools& tools, std::string link,
                                            std::string name, double duration,
                                            fs::path cache_root) {
  // `link` is copied here because the capture below moves it away; the two statements cannot be
  // swapped.
  ReferenceSceneSource source{link, std::move(name), duration, {}};
  // The closure owns copies of everything it needs, as it may run after this function's arguments
  // are gone. Nothing is downloaded until `prepare` is called.
  source.prepare = [tools, link = std::move(link), cache_root = std::move(cache_root), duration](
                       const CancelFlag& cancel,
                       const ProgressSender& progress) -> Result<PreparedSceneSource> {
    auto whole = ensure_reference_source(tools, link, cache_root, duration, std::nullopt, false,
                                         cancel, progress);
    if (!whole) return std::move(whole).take_error();
    return PreparedSceneSource{std::move(whole->probe), std::move(whole->lock)};
  };
  return source;
}

}  // namespace vlmr
