/*
 * Fetches reference videos with yt-dlp, brings them into a fixed form (H.264/AAC in MP4, or MP3
 * for audio), and cuts clips out of them. A download goes into a stage folder, where each listed
 * file is checked and if needed converted by ffmpeg; the folder is published as the output once
 * all of that has succeeded. Clip export runs the same download into a temporary folder beside its
 * output and then encodes the wanted span. Metadata has its own path: one yt-dlp run prints JSON,
 * which becomes a ReferenceInfo that can be written as JSON and read back. Failures travel as
 * Result values, and the first one ends the operation.
 */
#include "reference/download.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "files/file_publish.h"
#include "foundation/errors.h"
#include "foundation/json_io.h"
#include "foundation/text.h"
#include "mediain/ffmpeg_args.h"
#include "mediain/media_input.h"
#include "toolrun/process.h"
#include "tools/tool_health.h"
#include "tools/tool_resolve.h"

namespace vlmr {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::string_view_literals;

namespace {

// ---- JSON access ----

std::optional<std::string_view> text_member(const json& object, const char* key) {
  // Absent, null and non-text members all give an empty optional, which compares unequal to any
  // text, so the rules below can test with == directly.
  const json* value = json_non_null_member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  // The view points into the JSON value, so that value must outlive it and stay unchanged.
  return std::string_view(value->get_ref<const std::string&>());
}

// A JSON integer as a signed 64-bit number; nothing for floats, other
// types and integers beyond the signed range.
std::optional<std::int64_t> integer_member(const json& object, const char* key) {
  const json* value = json_non_null_member(object, key);
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    // Without this test a large unsigned value would turn negative in the cast:
    // 9223372036854775807 passes, 9223372036854775808 gives nothing.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return value->get<std::int64_t>();
}

// ---- Reference metadata ----

constexpr std::array<const char*, 8> kInfoKeys = {"id",         "title",    "duration", "thumbnail",
                                                  "webpageUrl", "uploader", "width",    "height"};
constexpr std::string_view kInfoTypeName = "struct Metadata";

// The readers below take json or ordered_json alike.
template <class J>
std::string type_error(const J& value, std::string_view expected) {
  // The copy into plain json lets one error text function serve ordered_json as well.
  return json_invalid_type_text(json(value), expected);
}

template <class J>
Status read_text(const J& value, std::string& field) {
  if (!value.is_string()) return fail(type_error(value, "a string"));
  field = value.template get<std::string>();
  return {};
}

// A non-negative integer that fits in 32 bits.
template <class J>
Status read_u32(const J& value, std::uint32_t& field) {
  // 4294967295 is accepted. 4294967296 and -1 fall through to the integer error below, and 1.5 to
  // the type error.
  if (value.is_number_unsigned() && value.template get<std::uint64_t>() <= 0xFFFFFFFFu) {
    field = static_cast<std::uint32_t>(value.template get<std::uint64_t>());
    return {};
  }
  if (value.is_number_integer())
    return fail(fmt::format("invalid value: integer `{}`, expected u32", value.dump()));
  return fail(type_error(value, "u32"));
}

// One field, by its position in the declaration order.
template <class J>
Status read_info_field(ReferenceInfo& info, std::size_t index, const J& value) {
  // The case numbers are positions in kInfoKeys, and arrays are read by the same positions, so
  // both orders must change together.
  switch (index) {
    case 0:
      return read_text(value, info.id);
    case 1:
      return read_text(value, info.title);
    case 2:
      if (value.is_null()) {
        info.duration.reset();
      } else if (value.is_number()) {
        info.duration = value.template get<double>();
      } else {
        return fail(type_error(value, "f64"));
      }
      return {};
    case 3:
      // Null clears the optional field, whereas the plain text fields refuse null as a wrong type.
      if (value.is_null()) {
        info.thumbnail.reset();
        return {};
      }
      // The string has to exist before read_text can write to it. If the read fails it stays
      // behind empty, but read_reference_info then drops the whole record.
      info.thumbnail.emplace();
      return read_text(value, *info.thumbnail);
    case 4:
      return read_text(value, info.webpageUrl);
    case 5:
      return read_text(value, info.uploader);
    case 6:
      return read_u32(value, info.width);
    // Reached with index 7 alone, since read_reference_info keeps the index below the number of
    // keys.
    default:
      return read_u32(value, info.height);
  }
}

// Accepts an object, matched by key, or an array, matched by position. Missing keys and a short
// array leave the remaining fields at their defaults, unknown keys are skipped, and the first bad
// field ends the read.
template <class J>
Result<ReferenceInfo> read_reference_info(const J& value) {
  ReferenceInfo info;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const auto key = std::find(kInfoKeys.begin(), kInfoKeys.end(), std::string_view(it.key()));
      if (key == kInfoKeys.end()) continue;
      // The distance from the start of kInfoKeys is the field position: "duration" gives 2, which
      // is case 2 of read_info_field.
      auto read = read_info_field(info, static_cast<std::size_t>(key - kInfoKeys.begin()), *it);
      if (!read) return std::move(read).take_error();
    }
    return info;
  }
  if (value.is_array()) {
    if (value.size() > kInfoKeys.size())
      return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto read = read_info_field(info, i, value[i]);
      if (!read) return std::move(read).take_error();
    }
    return info;
  }
  return fail(type_error(value, kInfoTypeName));
}

// ---- yt-dlp ----

constexpr std::string_view kOutputTemplate = "%(title).120B [%(id)s].%(ext)s";
// Appended to a height-limited selector for sources with nothing at or below the limit. The "w"
// selectors take the worst format, and the leading slash makes these further alternatives after
// the ones before. A result that is still too tall is scaled down by the conversion.
constexpr std::string_view kHeightFallback =
    "/wv[ext=mp4][vcodec^=avc1]+wa[ext=m4a][acodec^=mp4a]/w[ext=mp4][vcodec^=avc1]/wv+wa/w";

// The finite tests refuse NaN and infinity, and the strict comparison refuses an empty span such
// as 5 to 5.
bool valid_span(double start, double end) {
  return std::isfinite(start) && std::isfinite(end) && start >= 0 && start < end;
}

// The entries of a folder in listing order.
Result<std::vector<fs::path>> list_folder(const fs::path& folder) {
  // The order is whatever the file system yields, not a sorted one. Subfolders are listed as
  // entries but not entered.
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return fail(io_error_text(error));
  std::vector<fs::path> entries;
  // A failed step ends the iteration and leaves its error behind.
  for (; it != fs::directory_iterator(); it.increment(error)) entries.push_back(it->path());
  if (error) return fail(io_error_text(error));
  return entries;
}

// ---- Compatibility ----

// The first real video stream (cover pictures passed over) and the first
// audio stream of an ffprobe report.
struct PickedStreams {
  bool listed = false;  // the report has a "streams" array
  // Both pointers refer into the report, which must outlive this struct; null means that no such
  // stream was found.
  const json* video = nullptr;
  const json* audio = nullptr;
};

PickedStreams pick_streams(const json& report) {
  PickedStreams picked;
  const json* streams = json_non_null_member(report, "streams");
  // Leaving "listed" false lets the caller tell a report without a stream list from one whose list
  // holds nothing usable.
  if (!streams || !streams->is_array()) return picked;
  picked.listed = true;
  for (const json& stream : *streams) {
    const auto type = text_member(stream, "codec_type");
    if (!picked.video && type == "video") {
      const json* disposition = json_non_null_member(stream, "disposition");
      // A missing disposition counts as a real video. A cover leaves the slot empty, so with a
      // cover at index 0 and a film at index 1 the film is picked.
      const bool cover = disposition && integer_member(*disposition, "attached_pic") == 1;
      if (!cover) picked.video = &stream;
    }
    if (!picked.audio && type == "audio") picked.audio = &stream;
  }
  return picked;
}

// The pixel format is what demands 8-bit 4:2:0: H.264 in yuv420p10le fails here and has to be
// encoded again.
bool video_rule(const json& video) {
  return text_member(video, "codec_name") == "h264" && text_member(video, "pix_fmt") == "yuv420p";
}

// Kept apart from video_rule because a wrong tag needs no new encode: copying the stream with
// "-tag:v avc1" corrects it.
bool tag_rule(const json& video) { return text_member(video, "codec_tag_string") == "avc1"; }

// Needs both the name and the content to say MP4. The extension test is case-sensitive, so ".MP4"
// fails and leads to a conversion.
bool container_rule(const fs::path& file, const json& report) {
  const std::string ext = file.filename().extension().native();
  if (ext != ".mp4") return false;
  const json* format = json_non_null_member(report, "format");
  const auto names = format ? text_member(*format, "format_name") : std::nullopt;
  if (!names) return false;
  std::string_view rest = *names;
  // ffprobe names a format family as a comma list. For "mov,mp4,m4a" the first turn compares "mov"
  // and cuts it off, and the second matches "mp4". Without a comma, substr takes the whole rest,
  // and a mismatch there ends the loop.
  for (;;) {
    const auto comma = rest.find(',');
    if (rest.substr(0, comma) == "mp4") return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

bool too_tall(const json& video, DownloadQuality quality) {
  const auto limit = download_quality_height(quality);
  const auto height = integer_member(video, "height");
  // A quality without a height limit and a stream without a known height both count as not too
  // tall. Exactly the limit is allowed: with a limit of 1080, 1080 passes and 1081 does not.
  return limit && height && *height > static_cast<std::int64_t>(*limit);
}

// The verification of a report already read (see check_compatible_download).
Result<DownloadTiming> check_compatible_report(const json& report, const fs::path& file,
                                               DownloadQuality quality) {
  const PickedStreams s = pick_streams(report);
  if (!s.listed) return fail("다운로드 미디어 스트림이 없습니다.");
  // Cover art inside an MP3 does not trip the video test, because pick_streams passes it over.
  if (quality == DownloadQuality::BestAudio) {
    if (!s.audio || text_member(*s.audio, "codec_name") != "mp3" || s.video)
      return fail("MP3 오디오 다운로드 결과가 올바르지 않습니다.");
  } else {
    // Audio is optional for the other qualities but forbidden for BestVideo. Height is not part of
    // this check; make_download_compatible tests it before choosing how to convert.
    if (!s.video || (quality == DownloadQuality::BestVideo && s.audio))
      return fail("다운로드 영상 스트림이 선택한 형식과 다릅니다.");
    if (!video_rule(*s.video) || (s.audio && !is_compatible_audio_stream(*s.audio)) ||
        !tag_rule(*s.video) || !container_rule(file, report))
      return fail("호환 MP4 검증 실패: H.264 8-bit / AAC 형식이 아닙니다.");
  }

  // The first duration given as text decides, even when it does not parse.
  std::optional<std::string_view> duration_text;
  const json* format = json_non_null_member(report, "format");
  // The order is container, audio, video, and null holders are skipped. A container that gives its
  // duration as "N/A" therefore fails the check even if a stream has a good one.
  for (const json* holder : {format, s.audio, s.video}) {
    if (!duration_text && holder) duration_text = text_member(*holder, "duration");
  }
  const auto duration = duration_text ? parse_f64(*duration_text) : std::nullopt;
  if (!duration || !std::isfinite(*duration) || *duration <= 0)
    return fail("다운로드 길이를 확인할 수 없습니다.");

  // The 24 stands in when the report has no usable frame rate, so that callers can divide by
  // frame_rate: it is positive on every path.
  DownloadTiming timing{*duration, 24.0};
  if (const auto rate = s.video ? text_member(*s.video, "avg_frame_rate") : std::nullopt) {
    // The rate comes as a fraction: "30000/1001" is split into its two numbers and gives about
    // 29.97. Text without a slash, or a result that is not finite and positive, keeps the default.
    if (const auto slash = rate->find('/'); slash != std::string_view::npos) {
      const auto q = parse_frame_rate(rate->substr(0, slash), rate->substr(slash + 1));
      if (q && std::isfinite(*q) && *q > 0) timing.frame_rate = *q;
    }
  }
  return timing;
}

// The pictures of the re-encode of `video`: its own, and the encoder's as
// its filter makes them (scaled to `quality`'s height, padded to even sides).
EncodePictures compatible_pictures(const json& video, DownloadQuality quality) {
  // Missing and non-positive sides become 0, and larger ones are capped at 65536, so width times
  // height is at most 2^32 and cannot overflow 64 bits.
  const auto side = [&](const char* key) {
    const auto value = integer_member(video, key);
    return value && *value > 0 ? std::min<std::uint64_t>(*value, 1u << 16) : 0;
  };
  std::uint64_t width = side("width"), height = side("height");
  EncodePictures pictures;
  // Must run before the scaling below changes width and height, because the decoder works on
  // pictures of the source size.
  add_decoded_source(pictures, width * height, text_member(video, "pix_fmt").value_or(""),
                     text_member(video, "codec_name").value_or(""));
  if (too_tall(video, quality) && height > 0) {
    const std::uint64_t limit = *download_quality_height(quality);
    // Matches the filter's "scale=-2", which keeps the aspect ratio and picks an even width. For
    // 1000x1080 with a limit of 720, 1000 * 720 / 1080 / 2 is 333.3, which rounds to 333 and gives
    // a width of 666.
    width = 2 * static_cast<std::uint64_t>(std::llround(double(width) * limit / height / 2));
    height = limit;
  }
  // Adds one to an odd side, as the pad filter does: 853x480 counts as 854 * 480 = 409920 pixels.
  pictures.encoded = (width + width % 2) * (height + height % 2);
  return pictures;
}

}  // namespace

// Builds the ffmpeg arguments that turn a download into an MP4 check_compatible_report accepts.
// With copy_ok the video packets are kept and only the container, tag and audio change; otherwise
// the video is encoded again. Argument order matters, since ffmpeg applies options to the input or
// output that follows them.
Result<EncodePass> compatible_conversion_args(const json& video, const json* audio,
                                              const fs::path& input, const fs::path& output,
                                              DownloadQuality quality, bool copy_ok,
                                              bool low_thread, std::uint64_t room) {
  // Maps the video by its index in the report, because the first video stream of the file may be
  // the cover that pick_streams passed over.
  const auto index = integer_member(video, "index");
  if (!index || *index < 0) return fail("영상 스트림 번호가 없습니다.");
  EncodePass pass;
  std::vector<std::string>& args = pass.args;
  // Ahead of the input, "-threads" limits the decoder. The second "-threads" further down, after
  // the input, limits the encoder.
  if (low_thread) args.insert(args.end(), {"-threads", "1", "-filter_threads", "1"});
  add_ffmpeg_start(args, {.level = "warning", .progress = true, .no_stats = true});
  add_media_input(args, input);
  // The -1 values stop ffmpeg from carrying the source's metadata and chapters over to the output.
  args.insert(args.end(),
              {"-map", fmt::format("0:{}", *index), "-map_metadata", "-1", "-map_chapters", "-1"});
  if (copy_ok) {
    args.insert(args.end(), {"-c:v", "copy"});
  } else {
    // H.264 in yuv420p needs even sides, so an odd one is rounded up: 853 becomes ceil(853 / 2) *
    // 2 = 854. Any scaling is put in front, so the padding sees the scaled size.
    std::string filter = "pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p";
    if (too_tall(video, quality))
      filter = fmt::format("scale=-2:{},{}", *download_quality_height(quality), filter);
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "fast", "-crf", "18", "-vf", filter,
                             "-pix_fmt", "yuv420p"});
    // Sized as every encode is; one thread's frames where it runs on one.
    pass.memory_bound = add_encoder_memory(
        args, x264_picture_memory_options(compatible_pictures(video, quality),
                                          low_thread ? 1 : encoder_cores(), room));
  }
  if (low_thread) args.insert(args.end(), {"-threads", "1"});
  // BestVideo drops the audio even when the source has some, as the final check refuses it there.
  if (!audio || quality == DownloadQuality::BestVideo) {
    args.emplace_back("-an");
  } else if (is_compatible_audio_stream(*audio)) {
    // "0:a:0" is the input's first audio stream, the same one pick_streams hands over as audio, so
    // the test above and the mapping speak of one stream.
    args.insert(args.end(), {"-map", "0:a:0", "-c:a", "copy"});
  } else {
    // Profile, channel count and sample rate are set to values that is_compatible_audio_stream
    // accepts, so a 5.1 source comes out as stereo.
    args.insert(args.end(), {"-map", "0:a:0", "-c:a", "aac", "-profile:a", "aac_low", "-b:a",
                             "192k", "-ac", "2", "-ar", "48000"});
  }
  // The tag is what tag_rule asks for in the final check. "+faststart" moves the index to the
  // front of the file, so playback can begin before all of it is read.
  args.insert(args.end(),
              {"-tag:v", "avc1", "-movflags", "+faststart", "-f", "mp4", "-y", output.native()});
  return pass;
}

namespace {

// ---- Export ----

constexpr std::string_view kBadExportSpan = "내보내기 구간이 올바르지 않습니다.";
constexpr std::string_view kOutputExists = "출력 파일이 이미 있습니다.";

// The checks both exports make before any work: the span and a free name.
Status check_export_request(const fs::path& output, double start, double end) {
  if (!valid_span(start, end)) return fail(std::string(kBadExportSpan));
  std::error_code ignored;
  if (fs::exists(output, ignored)) return fail(std::string(kOutputExists));
  return {};
}

// The downloaded video inside the download folder: the first regular file
// ending in ".mp4", ".mkv" or ".webm".
Result<fs::path> find_downloaded_video(const fs::path& folder) {
  auto entries = list_folder(folder);
  if (!entries) return std::move(entries).take_error();
  for (const auto& entry : *entries) {
    const std::string ext = entry.filename().extension().native();
    std::error_code ignored;
    if ((ext == ".mp4" || ext == ".mkv" || ext == ".webm") && fs::is_regular_file(entry, ignored))
      return entry;
  }
  return fail("다운로드된 영상을 찾지 못했습니다.");
}

// Tries to download just the span and falls back to the whole video, then encodes the span to the
// output. The offset tells where the span begins in the downloaded file: 0 for a section and the
// original start for a full download.
Result<fs::path> export_normalized_clip(const MediaTools& tools, std::string_view link,
                                        const ReferenceUrl& url,
                                        std::optional<double> known_duration,
                                        const fs::path& output, double start, double end,
                                        const EncodeSettings& settings, const CancelFlag& cancel,
                                        const ProgressSender& progress) {
  if (auto checked = check_export_request(output, start, end); !checked)
    return std::move(checked).take_error();
  // With no known duration this test is skipped, and the probe of the downloaded file below
  // catches a span that is too long.
  if (known_duration) {
    const double duration = *known_duration;
    if (!std::isfinite(duration) || duration <= 0) return fail("영상 길이가 올바르지 않습니다.");
    if (end > duration + 0.001)
      return fail(fmt::format("종료 시간이 영상 길이({:.3f}초)를 초과합니다.", duration));
  }
  if (!output.has_filename()) return fail("출력 폴더가 없습니다.");
  fs::path parent = output.parent_path();
  // A bare file name has an empty parent, which means the current folder.
  if (parent.empty()) parent = ".";
  auto created = StageDir::create(parent, ".vlmr-reference-");
  if (!created) return std::move(created).take_error();
  // Must stay in scope until the encode has ended, because the encoder reads its source from
  // inside this folder.
  const StageDir work(std::move(*created));
  const fs::path download_folder = work.path() / "download";

  double offset = 0.0;
  auto downloaded =
      download_normalized_reference(tools, link, url, "1080", download_folder,
                                    DownloadSection{start, end}, false, cancel, progress);
  if (!downloaded) {
    // A cancelled download also arrives as a failure; without this test it would start the full
    // download.
    if (cancel.is_set()) return std::move(downloaded).take_error();
    send_log(progress,
             fmt::format("구간 다운로드 실패; 원본 다운로드 후 구간 추출을 시도합니다: {}",
                         downloaded.error()));
    downloaded = download_normalized_reference(tools, link, url, "1080", download_folder,
                                               std::nullopt, false, cancel, progress);
    if (!downloaded) return std::move(downloaded).take_error();
    // A whole video keeps its own timeline, so the span begins at its original place.
    offset = start;
  }

  auto video = find_downloaded_video(download_folder);
  if (!video) return std::move(video).take_error();
  auto probe = probe_media(tools, *video, cancel);
  if (!probe) return std::move(probe).take_error();
  // For a span of 10 to 15 this is 5 after a section download and 15 after a full one.
  const double wanted_end = end - start + offset;
  // Allows two frames or a quarter of a second, whichever is longer: 0.25 at 30 fps, 0.4 at 5 fps.
  if (wanted_end > probe->duration + std::max(2.0 / probe->fps, 0.25))
    return fail("다운로드 영상이 요청 구간보다 짧습니다.");

  // The end is held to the probed length, so a 5-second span in a file of 4.9 seconds is encoded
  // from 0 to 4.9 rather than past the end.
  const EncodeRequest request =
      make_encode_request(*probe, output, settings, offset, std::fmin(probe->duration, wanted_end));
  return run_encode_job(tools, request, cancel, progress, encode_stage_label(settings.codec));
}

}  // namespace

// ---- Reference metadata ----

ReferenceInfo reference_info_from_ytdlp(const json& value, std::string_view link,
                                        std::string_view cache_id) {
  ReferenceInfo info;
  // The id is the caller's cache id; the "id" that yt-dlp reports is not used.
  info.id = std::string(cache_id);
  info.title = std::string(text_member(value, "title").value_or("Reference"));
  if (const json* duration = json_non_null_member(value, "duration");
      duration && duration->is_number()) {
    const double seconds = duration->get<double>();
    if (std::isfinite(seconds)) info.duration = seconds;
  }
  // An empty thumbnail text is treated like a missing one, so the field stays unset.
  if (auto thumbnail = text_member(value, "thumbnail"); thumbnail && !thumbnail->empty())
    info.thumbnail = std::string(*thumbnail);
  // Falls back from the page address to the original address and then to the link as given. A
  // missing or non-text member moves on to the next choice, but an empty text is kept.
  auto page = text_member(value, "webpage_url");
  if (!page) page = text_member(value, "original_url");
  info.webpageUrl = std::string(page.value_or(link));
  info.uploader = std::string(text_member(value, "uploader").value_or(""));
  for (auto [key, field] : {std::pair{"width", &info.width}, std::pair{"height", &info.height}}) {
    const auto size = integer_member(value, key);
    // Sizes that are missing, negative or beyond 32 bits leave the field at its default instead of
    // failing the whole record.
    if (size && *size >= 0 && *size <= 0xFFFFFFFFll) *field = static_cast<std::uint32_t>(*size);
  }
  return info;
}

// The keys and their order are those of kInfoKeys, so read_reference_info can read the result
// back. A key renamed here alone would be skipped there as unknown.
nlohmann::ordered_json reference_info_to_json(const ReferenceInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = info.id;
  out["title"] = info.title;
  // JSON has no notation for NaN or infinity, so such a duration is written as null and reads back
  // as absent.
  if (info.duration && std::isfinite(*info.duration)) {
    out["duration"] = *info.duration;
  } else {
    out["duration"] = nullptr;
  }
  if (info.thumbnail) {
    out["thumbnail"] = *info.thumbnail;
  } else {
    out["thumbnail"] = nullptr;
  }
  out["webpageUrl"] = info.webpageUrl;
  out["uploader"] = info.uploader;
  out["width"] = info.width;
  out["height"] = info.height;
  return out;
}

std::string write_reference_info(const ReferenceInfo& info) {
  return dump_json(reference_info_to_json(info), 2);
}

// Plain json keeps its keys sorted, so among several bad fields the first by key name is reported
// here, unlike in parse_reference_info.
Result<ReferenceInfo> deserialize_reference_info(const json& value) {
  return read_reference_info(value);
}

Result<ReferenceInfo> parse_reference_info(std::string_view text) {
  // Ordered, so that of several bad fields the first one written is named.
  auto parsed = parse_ordered_json(text, true);
  if (!parsed) return std::move(parsed).take_error();
  return read_reference_info(*parsed);
}

// ---- yt-dlp ----

std::vector<std::string> ytdlp_metadata_args(const YtDlp& ytdlp, std::string_view link,
                                             std::uint64_t item_number) {
  std::vector<std::string> args = {"--playlist-items", std::to_string(item_number)};
  for (auto& arg : base_ytdlp_args(ytdlp)) args.push_back(std::move(arg));
  // "--dump-single-json" prints one JSON document to standard output, which
  // probe_normalized_reference parses as a whole. The "--" ends the options, so a link beginning
  // with a dash is still taken as a link.
  args.insert(args.end(), {"--dump-single-json", "--skip-download", "--no-playlist",
                           "--no-warnings", "--socket-timeout", "20", "--", std::string(link)});
  return args;
}

Result<ReferenceInfo> probe_reference_info(std::string_view link, const CancelFlag& cancel,
                                           const ProgressSender& progress) {
  auto url = normalize_reference_url(link);
  if (!url) return std::move(url).take_error();
  return probe_normalized_reference(link, *url, cancel, progress);
}

// yt-dlp gets the link as the caller gave it; the normalized form supplies the item number to
// select and the cache id stored in the result.
Result<ReferenceInfo> probe_normalized_reference(std::string_view link, const ReferenceUrl& url,
                                                 const CancelFlag& cancel,
                                                 const ProgressSender& progress) {
  send_stage(progress, "레퍼런스 정보 확인"sv);
  auto ytdlp = resolve_ytdlp(cancel);
  if (!ytdlp) return std::move(ytdlp).take_error();
  auto run = run_tool_streaming(ytdlp->path, ytdlp_metadata_args(*ytdlp, link, url.item_number), {},
                                std::nullopt, cancel, progress, ToolTask{"레퍼런스 정보 확인", {}});
  if (!run) return fail(explain_download_error(run.error()));
  auto parsed = parse_json(run->std_out);
  if (!parsed) return fail(fmt::format("영상 메타데이터 오류: {}", parsed.error()));
  // A post with several videos answers as a playlist of the one selected.
  const json* chosen = &*parsed;
  // The pointer goes into the parsed document, so that must stay alive until the info is built. An
  // absent or empty list keeps the document itself as the source.
  if (const json* entries = json_non_null_member(*parsed, "entries");
      entries && entries->is_array() && !entries->empty())
    chosen = &(*entries)[0];
  return reference_info_from_ytdlp(*chosen, link, url.cache_id);
}

// ---- Download ----

std::string ytdlp_format_selector(DownloadQuality quality) {
  // Lists alternatives from best fit to last resort: separate H.264 and AAC streams, one file with
  // both, then anything within the height. The early ones can often be kept without a new encode.
  // {0} puts the height filter into the video part of each alternative, and {1} adds the tail.
  const auto tiered = [](std::string_view height, std::string_view tail) {
    return fmt::format(
        "bv[ext=mp4][vcodec^=avc1]{0}+ba[ext=m4a][acodec^=mp4a]/"
        "b[ext=mp4][vcodec^=avc1]{0}[acodec^=mp4a]/bv{0}+ba/b{0}{1}",
        height, tail);
  };
  switch (quality) {
    case DownloadQuality::Best:
      return tiered("", "");
    case DownloadQuality::BestVideo:
      return "bv[ext=mp4][vcodec^=avc1]/bv";
    case DownloadQuality::BestAudio:
      return "ba/b";
    // The quality name goes straight into the filter, so a name of "720" gives "[height<=720]". A
    // new quality that lands here needs a name yt-dlp can compare as a number.
    default:
      return tiered(fmt::format("[height<={}]", download_quality_name(quality)), kHeightFallback);
  }
}

std::vector<std::string> ytdlp_download_args(const YtDlp& ytdlp, const YtDlpDownload& d) {
  std::vector<std::string> args = base_ytdlp_args(ytdlp);
  // "--newline" puts each progress report on a line of its own, and the template begins it with
  // VLMR_DOWNLOAD to set it apart from other output.
  args.insert(args.end(),
              {"--no-playlist", "--no-warnings", "--newline", "--progress-template",
               "download:VLMR_DOWNLOAD %(progress._percent_str)s", "--no-mtime",
               "--restrict-filenames", "--socket-timeout", "20", "--retries", "2", "--format",
               ytdlp_format_selector(d.quality), "--ffmpeg-location", d.ffmpeg.native()});
  switch (d.quality) {
    case DownloadQuality::BestAudio:
      args.insert(args.end(), {"--extract-audio", "--audio-format", "mp3"});
      break;
    case DownloadQuality::BestVideo:
      // Makes yt-dlp test that the chosen formats can really be downloaded, then goes on to the
      // MP4 merge options shared with the other video qualities.
      args.emplace_back("--check-formats");
      [[fallthrough]];
    default:
      args.insert(args.end(), {"--merge-output-format", "mp4", "--no-keep-video"});
  }
  args.insert(args.end(), {"--playlist-items", std::to_string(d.item_number)});
  if (d.low_thread)
    args.insert(args.end(), {"--downloader-args", "ffmpeg_i:-threads 1", "--downloader-args",
                             "ffmpeg_o:-threads 1 -filter_threads 1", "--postprocessor-args",
                             "ffmpeg:-threads 1 -filter_threads 1"});
  // yt-dlp expands "%(...)" fields anywhere in the template; a "%" of the
  // folder is doubled so a folder name can never steer where files go.
  std::string folder;
  // A folder named "100%" becomes "100%%" here, which yt-dlp turns back into "100%".
  for (char c : d.folder.native()) {
    if (c == '%') folder += '%';
    folder += c;
  }
  // The name template is joined after the doubling, so its own fields are still expanded.
  args.insert(args.end(), {"--output", (fs::path(folder) / kOutputTemplate).native()});
  // A section from 12.5 to 20 is written as "*12.500000-20.000000", where the star marks a time
  // range. Forcing keyframes at the cuts keeps the length close to the request, which
  // download_normalized_reference then verifies.
  if (d.section)
    args.insert(args.end(), {"--download-sections",
                             fmt::format("*{:.6f}-{:.6f}", d.section->start, d.section->end),
                             "--force-keyframes-at-cuts"});
  // The link never stands where yt-dlp would read it as an option.
  args.insert(args.end(), {"--", d.link});
  return args;
}

// yt-dlp hands section downloads to ffmpeg, which then opens the HTTPS address itself. Asking for
// the protocol list first gives a clear error instead of a failed download.
Status check_ffmpeg_https_input(const fs::path& ffmpeg, const CancelFlag& cancel) {
  auto run = run_tool_with_limits(ffmpeg, {"-hide_banner", "-protocols"}, cancel,
                                  kProtocolCheckTimeLimit, kToolProbeStdoutLimit);
  if (!run) return std::move(run).take_error();
  if (!ffmpeg_lists_input_protocol(utf8_lossy(run->std_out), "https"))
    return fail("현재 FFmpeg가 HTTPS 구간 다운로드를 지원하지 않습니다.");
  return {};
}

Result<fs::path> download_reference_video(const MediaTools& tools, std::string_view link,
                                          std::string_view quality, const fs::path& output,
                                          std::optional<DownloadSection> section, bool low_thread,
                                          const CancelFlag& cancel,
                                          const ProgressSender& progress) {
  auto url = normalize_reference_url(link);
  if (!url) return std::move(url).take_error();
  return download_normalized_reference(tools, link, *url, quality, output, section, low_thread,
                                       cancel, progress);
}

// Downloads into a stage folder, checks or converts each file there, and publishes the folder as
// the output in the last step. A failure before that step returns without having published
// anything.
Result<fs::path> download_normalized_reference(const MediaTools& tools, std::string_view link,
                                               const ReferenceUrl& url, std::string_view quality,
                                               const fs::path& output,
                                               std::optional<DownloadSection> section,
                                               bool low_thread, const CancelFlag& cancel,
                                               const ProgressSender& progress) {
  send_stage(progress, section ? "선택 구간 다운로드"sv : "영상 다운로드"sv);
  if (section && !valid_span(section->start, section->end))
    return fail("다운로드 구간이 올바르지 않습니다.");
  const auto parsed_quality = parse_download_quality(quality);
  if (!parsed_quality) return fail(std::string(kUnsupportedQualityText));
  // Cheap checks first: the protocol check starts ffmpeg.
  if (section) {
    if (auto https = check_ffmpeg_https_input(tools.ffmpeg, cancel); !https)
      return std::move(https).take_error();
  }
  auto ytdlp = resolve_ytdlp(cancel);
  if (!ytdlp) return std::move(ytdlp).take_error();
  auto stage = prepare_stage_dir(output);
  if (!stage) return std::move(stage).take_error();

  const YtDlpDownload plan{std::string(link), url.item_number, *parsed_quality, tools.ffmpeg,
                           stage->path(),     section,         low_thread};
  auto run = run_tool_streaming(ytdlp->path, ytdlp_download_args(*ytdlp, plan), {}, std::nullopt,
                                cancel, progress, ToolTask{"다운로드", {}});
  if (!run) return fail(explain_download_error(run.error()));

  send_stage(progress, "다운로드 결과 확인"sv);
  auto entries = list_folder(stage->path());
  if (!entries) return std::move(entries).take_error();
  if (entries->empty()) return fail("다운로드 결과가 없습니다.");
  // A partial file fails the whole download; finding it before any
  // conversion saves converting files that are then thrown away.
  for (const auto& entry : *entries)
    if (entry.extension() == ".part") return fail("다운로드가 완료되지 않았습니다 (.part 파일).");
  // The list was taken before any conversion, so the temporary folders and renamed files that
  // make_download_compatible creates are not visited by this loop.
  for (const auto& entry : *entries) {
    auto timing =
        make_download_compatible(tools, entry, *parsed_quality, low_thread, cancel, progress);
    if (!timing) return std::move(timing).take_error();
    if (section) {
      const double wanted = section->end - section->start;
      // The cut may miss by two frames or a quarter of a second, whichever is longer. For 5
      // seconds wanted at 30 fps, 4.8 passes and 4.7 fails.
      if (std::fabs(timing->duration - wanted) > std::max(2.0 / timing->frame_rate, 0.25))
        return fail(
            fmt::format("다운로드 구간 길이 검증 실패: {:.3f}/{:.3f}초", timing->duration, wanted));
    }
  }
  // The last point at which a cancel is looked at here before the result is handed over for
  // publishing.
  if (cancel.is_set()) return fail(std::string(kCancelledText));
  return publish_stage_dir(std::move(*stage), output);
}

// Gives the probe of the first entry that probe_media accepts. An unreadable folder, a cancelled
// run and a folder without media all give the same empty result, so the caller cannot tell them
// apart.
std::optional<MediaProbe> find_probed_media_file(const fs::path& folder, const MediaTools& tools,
                                                 const CancelFlag& cancel) {
  auto entries = list_folder(folder);
  if (!entries) return std::nullopt;
  for (const auto& entry : *entries) {
    if (auto probe = probe_media(tools, entry, cancel)) return std::move(*probe);
  }
  return std::nullopt;
}

// ---- Compatibility ----

Result<json> probe_media_json(const fs::path& ffprobe, const fs::path& file,
                              const CancelFlag& cancel) {
  // An absolute path can never be read as an option of ffprobe.
  std::error_code error;
  const fs::path absolute = fs::absolute(file, error);
  if (error) return fail(io_error_text(error));
  auto run =
      run_tool_with_limits(ffprobe, ffprobe_report_args(absolute), cancel, std::chrono::seconds(15),
                           1048576, ToolTask{"미디어 정보 확인", file});
  if (!run) return fail(media_input_error(run.error(), file));
  return parse_json(run->std_out);
}

// Accepts AAC-LC with at most two channels at 44.1 or 48 kHz. A missing member fails the test, and
// ffprobe gives the sample rate as text but the channels as a number. HE-AAC reports another
// profile and is therefore converted.
bool is_compatible_audio_stream(const json& stream) {
  const auto channels = integer_member(stream, "channels");
  const auto rate = text_member(stream, "sample_rate");
  return text_member(stream, "codec_name") == "aac" && text_member(stream, "profile") == "LC" &&
         channels && *channels >= 0 && *channels <= 2 && (rate == "44100" || rate == "48000");
}

Result<DownloadTiming> check_compatible_download(const fs::path& ffprobe, const fs::path& file,
                                                 DownloadQuality quality,
                                                 const CancelFlag& cancel) {
  auto report = probe_media_json(ffprobe, file, cancel);
  if (!report) return std::move(report).take_error();
  return check_compatible_report(*report, file, quality);
}

// Leaves a file that already fits as it is; otherwise writes a converted copy, checks it, and puts
// it in the original's place under an ".mp4" name. The timing returned describes the file that
// ends up in the folder.
Result<DownloadTiming> make_download_compatible(const MediaTools& tools, const fs::path& file,
                                                DownloadQuality quality, bool low_thread,
                                                const CancelFlag& cancel,
                                                const ProgressSender& progress) {
  // yt-dlp has already extracted the MP3, so audio is checked but not converted here.
  if (quality == DownloadQuality::BestAudio)
    return check_compatible_download(tools.ffprobe, file, quality, cancel);
  auto report = probe_media_json(tools.ffprobe, file, cancel);
  if (!report) return std::move(report).take_error();
  // The picked streams point into the report, which is therefore kept until the conversion
  // arguments are built.
  const PickedStreams s = pick_streams(*report);
  if (!s.video) return fail("다운로드 영상 스트림이 없습니다.");

  // Decides whether the video can be copied; "compatible" below asks whether anything has to be
  // done at all. H.264 yuv420p within the height limit in an MKV with Opus audio is copy_ok but
  // not compatible: the video is copied, and the audio becomes AAC.
  const bool copy_ok = video_rule(*s.video) && !too_tall(*s.video, quality);
  const bool audio_ok = !s.audio || is_compatible_audio_stream(*s.audio);
  const bool compatible = copy_ok && container_rule(file, *report) && tag_rule(*s.video) &&
                          audio_ok && !(quality == DownloadQuality::BestVideo && s.audio);
  // The report just read is the final check's input too: no second probe.
  if (compatible) return check_compatible_report(*report, file, quality);

  send_stage(progress, copy_ok ? "호환 MP4로 정리"sv : "호환 영상으로 변환 · H.264 / AAC"sv);
  const fs::path folder = file.parent_path();
  if (folder.empty()) return fail("다운로드 폴더가 없습니다.");
  // The temporary folder lies beside the file, so the finished copy can be moved into place
  // without leaving the file system.
  auto created = StageDir::create(folder, ".vlmr-compatible-");
  if (!created) return std::move(created).take_error();
  const StageDir temp(std::move(*created));
  const fs::path converted = temp.path() / "compatible.mp4";
  auto pass =
      compatible_conversion_args(*s.video, s.audio, file, converted, quality, copy_ok, low_thread);
  if (!pass) return std::move(pass).take_error();

  // A missing or unreadable duration is no error at this point and is passed on as empty. The
  // check of the converted file does insist on one.
  std::optional<double> duration;
  if (const json* format = json_non_null_member(*report, "format")) {
    if (auto text = text_member(*format, "duration")) duration = parse_f64(*text);
  }
  auto run = run_tool_streaming(
      tools.ffmpeg, pass->args, {}, duration, cancel, progress,
      ToolTask{.action = "인코딩", .file = file, .memory_bound = pass->memory_bound});
  if (!run) return std::move(run).take_error();
  // The converted file's own check; the rename below keeps its content and
  // its ".mp4" name, so this result stands for the final file.
  auto timing = check_compatible_download(tools.ffprobe, converted, quality, cancel);
  if (!timing) return std::move(timing).take_error();

  // "clip.webm" gets the target "clip.mp4", which must be free, while "clip.mp4" is its own target
  // and skips the name test.
  fs::path target = file;
  target.replace_extension("mp4");
  std::error_code error;
  if (target != file && fs::exists(target, error)) return fail("호환 MP4 파일 이름이 중복됩니다.");
  // Cancel is tested before the original is deleted, since after the removal the converted copy is
  // the one left.
  if (cancel.is_set()) return fail(std::string(kCancelledText));
  // The original goes first because it may hold the target name, and the move does not replace an
  // existing file. By now the copy has passed its check. A false result without an error means the
  // file was already gone, which is accepted.
  if (!fs::remove(file, error) && error) return fail(io_error_text(error));
  if (auto moved = move_without_replace(converted, target, cancel); !moved)
    return std::move(moved).take_error();
  return timing;
}

// ---- Clip and segment export ----

Result<fs::path> export_reference_clip(const MediaTools& tools, std::string_view link,
                                       std::optional<double> known_duration, const fs::path& output,
                                       double start, double end, const EncodeSettings& settings,
                                       const CancelFlag& cancel, const ProgressSender& progress) {
  // Takes the duration from the caller, which saves the extra yt-dlp run that
  // export_reference_segment makes to learn it.
  auto url = normalize_reference_url(link);
  if (!url) return std::move(url).take_error();
  return export_normalized_clip(tools, link, *url, known_duration, output, start, end, settings,
                                cancel, progress);
}

Result<fs::path> export_reference_segment(const MediaTools& tools, std::string_view link,
                                          const fs::path& output, double start, double end,
                                          const EncodeSettings& settings, const CancelFlag& cancel,
                                          const ProgressSender& progress) {
  auto url = normalize_reference_url(link);
  if (!url) return std::move(url).take_error();
  // Repeats the checks of export_normalized_clip up front, so that a bad span or a taken name is
  // refused before the metadata run. The later check still matters, as the name may be taken while
  // that run lasts.
  if (auto checked = check_export_request(output, start, end); !checked)
    return std::move(checked).take_error();
  auto info = probe_normalized_reference(link, *url, cancel, progress);
  if (!info) return std::move(info).take_error();
  return export_normalized_clip(tools, link, *url, info->duration, output, start, end, settings,
                                cancel, progress);
}

}  // namespace vlmr
