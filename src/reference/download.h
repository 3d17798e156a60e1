#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/pipeline.h"
#include "foundation/progress.h"
#include "foundation/result.h"
#include "mediain/media_probe.h"
#include "reference/reference_url.h"
#include "reference/ytdlp_tool.h"

namespace vlmr {

// ---- Reference metadata ----

// What is known of a reference video before (or without) downloading it.
// Field order is the key order of every JSON form.
struct ReferenceInfo {
  std::string id;  // the link's cache id, not the site's own video id
  std::string title;
  std::optional<double> duration;  // seconds
  std::optional<std::string> thumbnail;
  std::string webpageUrl;
  std::string uploader;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const ReferenceInfo&) const = default;
};

// Builds the record from yt-dlp's JSON for one video; never fails: a field
// that is missing or of another type takes its fallback (title
// "Reference", page address `link` as given, sizes 0).
ReferenceInfo reference_info_from_ytdlp(const nlohmann::json& value, std::string_view link,
                                        std::string_view cache_id);

// The eight keys in declaration order; an absent or non-finite duration and
// an absent thumbnail are null.
nlohmann::ordered_json reference_info_to_json(const ReferenceInfo& info);
// The same object as pretty text with two-space indent.
std::string write_reference_info(const ReferenceInfo& info);

// Reads a record back from an object (unknown keys skipped, every key
// optional) or from an array of the fields in order; errors are the
// reader's texts.
Result<ReferenceInfo> deserialize_reference_info(const nlohmann::json& value);
// The same from JSON text; a key given twice is refused.
Result<ReferenceInfo> parse_reference_info(std::string_view text);

// ---- yt-dlp ----

// The metadata probe's complete argument list; the link always follows "--".
std::vector<std::string> ytdlp_metadata_args(const YtDlp& ytdlp, std::string_view link,
                                             std::uint64_t item_number);

// Reads the metadata of the link's video with yt-dlp, without downloading.
Result<ReferenceInfo> probe_reference_info(std::string_view link, const CancelFlag& cancel,
                                           const ProgressSender& progress);
// The same for a link that normalize_reference_url already accepted as
// `url`.
Result<ReferenceInfo> probe_normalized_reference(std::string_view link, const ReferenceUrl& url,
                                                 const CancelFlag& cancel,
                                                 const ProgressSender& progress);

// ---- Download ----

// A time range of the source in seconds.
struct DownloadSection {
  double start = 0.0;
  double end = 0.0;
};

// yt-dlp's format selector for a quality.
std::string ytdlp_format_selector(DownloadQuality quality);

// Everything one yt-dlp download run is built from.
struct YtDlpDownload {
  std::string link;
  std::uint64_t item_number = 1;
  DownloadQuality quality = DownloadQuality::Best;
  std::filesystem::path ffmpeg;
  std::filesystem::path folder;  // where yt-dlp writes its files
  std::optional<DownloadSection> section;
  bool low_thread = false;
};

// The download's complete argument list; the link always follows "--".
std::vector<std::string> ytdlp_download_args(const YtDlp& ytdlp, const YtDlpDownload& download);

// Nothing when "ffmpeg -protocols" lists "https" among its inputs, which a
// range download needs.
Status check_ffmpeg_https_input(const std::filesystem::path& ffmpeg, const CancelFlag& cancel);

// Downloads the linked video (or only `section` of it) at `quality` into the
// new folder `output`, makes every file an edit-friendly MP4 (an MP3 for
// "bestaudio") and publishes the folder; nothing is left on failure.
// `low_thread` keeps every ffmpeg run to one thread.
Result<std::filesystem::path> download_reference_video(
    const MediaTools& tools, std::string_view link, std::string_view quality,
    const std::filesystem::path& output, std::optional<DownloadSection> section, bool low_thread,
    const CancelFlag& cancel, const ProgressSender& progress);
// The same for a link that normalize_reference_url already accepted as
// `url`.
Result<std::filesystem::path> download_normalized_reference(
    const MediaTools& tools, std::string_view link, const ReferenceUrl& url,
    std::string_view quality, const std::filesystem::path& output,
    std::optional<DownloadSection> section, bool low_thread, const CancelFlag& cancel,
    const ProgressSender& progress);

// The probe of the first entry of `folder` (listing order) that probe_media
// accepts; nothing when none does or the folder cannot be listed.
std::optional<MediaProbe> find_probed_media_file(const std::filesystem::path& folder,
                                                 const MediaTools& tools, const CancelFlag& cancel);

// ---- Compatibility check and conversion ----

// Length and frame rate of a verified download.
struct DownloadTiming {
  double duration = 0.0;
  double frame_rate = 24.0;
};

// ffprobe's JSON report of every stream and the format (15 s, 1 MiB).
Result<nlohmann::json> probe_media_json(const std::filesystem::path& ffprobe,
                                        const std::filesystem::path& file,
                                        const CancelFlag& cancel);

// AAC-LC, at most two channels, 44100 or 48000 Hz.
bool is_compatible_audio_stream(const nlohmann::json& stream);

// The final verification of one downloaded file: an H.264 8-bit 4:2:0 MP4
// tagged "avc1" with AAC-LC or no audio, or a lone MP3 for "bestaudio".
Result<DownloadTiming> check_compatible_download(const std::filesystem::path& ffprobe,
                                                 const std::filesystem::path& file,
                                                 DownloadQuality quality, const CancelFlag& cancel);

// The ffmpeg run that converts the download `input` into `output`, whose
// ffprobe report gave `video` (and `audio`, if any): its picture copied when
// `copy_ok`, else re-encoded to H.264 with x264 sized for `room`, the bytes
// the tools may still take, and bounded as every encode is (memory_bound).
// `low_thread` keeps it to one thread.
Result<EncodePass> compatible_conversion_args(
    const nlohmann::json& video, const nlohmann::json* audio, const std::filesystem::path& input,
    const std::filesystem::path& output, DownloadQuality quality, bool copy_ok, bool low_thread,
    std::uint64_t room = tool_memory_room());

// Checks one downloaded file and, when it does not pass, converts it (video
// copied when it already qualifies, else re-encoded) into a file of the same
// name with the extension ".mp4" that replaces it.
Result<DownloadTiming> make_download_compatible(const MediaTools& tools,
                                                const std::filesystem::path& file,
                                                DownloadQuality quality, bool low_thread,
                                                const CancelFlag& cancel,
                                                const ProgressSender& progress);

// ---- Clip and segment export ----

// One range of a reference video as one new file (a GIF or a video): the
// range is downloaded at "1080" into a hidden working folder beside the
// output, encoded, and the download thrown away. `known_duration` is the
// video's length when the caller knows it.
Result<std::filesystem::path> export_reference_clip(
    const MediaTools& tools, std::string_view link, std::optional<double> known_duration,
    const std::filesystem::path& output, double start, double end, const EncodeSettings& settings,
    const CancelFlag& cancel, const ProgressSender& progress);

// The same, with the video's length read from its metadata first.
Result<std::filesystem::path> export_reference_segment(
    const MediaTools& tools, std::string_view link, const std::filesystem::path& output,
    double start, double end, const EncodeSettings& settings, const CancelFlag& cancel,
    const ProgressSender& progress);

}  // namespace vlmr
