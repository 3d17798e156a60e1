#include "mediain/media_probe.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "foundation/errors.h"
#include "foundation/json_io.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "mediain/exr_picture.h"
#include "mediain/image_kind.h"
#include "mediain/media_input.h"
#include "mediain/still_image.h"
#include "toolrun/decoder_lines.h"
#include "toolrun/pinned_files.h"
#include "toolrun/process.h"

namespace vlmr {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

Error invalid_type(const json& v, std::string_view expected) {
  return fail(json_invalid_type_text(v, expected));
}

// An optional text member: missing or null is none.
Result<std::optional<std::string>> opt_text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return invalid_type(*it, "a string");
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::optional<std::uint32_t>> opt_u32(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::uint32_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= 0xFFFFFFFFu)
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(it->get<std::uint64_t>()));
  if (it->is_number_integer() || it->is_number_unsigned())
    return fail(fmt::format("invalid value: integer `{}`, expected u32", it->dump()));
  return invalid_type(*it, "u32");
}

struct Stream {
  std::optional<std::string> codec_type, codec_name, avg_frame_rate, duration, color_space,
      color_transfer, color_primaries, nb_frames, pix_fmt;
  std::optional<std::uint32_t> width, height;
};

Result<Stream> read_stream(const json& v) {
  if (!v.is_object()) return invalid_type(v, "struct Stream");
  Stream s;
  std::pair<const char*, std::optional<std::string>*> texts[] = {
      {"codec_type", &s.codec_type},           {"codec_name", &s.codec_name},
      {"avg_frame_rate", &s.avg_frame_rate},   {"duration", &s.duration},
      {"color_space", &s.color_space},         {"color_transfer", &s.color_transfer},
      {"color_primaries", &s.color_primaries}, {"nb_frames", &s.nb_frames}};
  for (auto& [key, field] : texts) {
    auto value = opt_text(v, key);
    if (!value) return std::move(value).take_error();
    *field = std::move(*value);
  }
  auto pix_fmt = opt_text(v, "pix_fmt");
  if (!pix_fmt) return std::move(pix_fmt).take_error();
  s.pix_fmt = std::move(*pix_fmt);
  for (auto [key, field] : {std::pair{"width", &s.width}, std::pair{"height", &s.height}}) {
    auto value = opt_u32(v, key);
    if (!value) return std::move(value).take_error();
    *field = *value;
  }
  return s;
}

std::optional<double> valid_duration(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = parse_f64(*text);
  if (value && std::isfinite(*value) && *value > 0) return value;
  return std::nullopt;
}

// The bare streams among the formats read: no container around the codec's
// own bitstream, so no timing but the frames themselves.
bool is_untimed_format(std::string_view format_name) {
  return format_name == "h264" || format_name == "hevc" || format_name == "mpegvideo" ||
         format_name == "apng";
}

}  // namespace

std::optional<double> parse_frame_rate(std::string_view numerator, std::string_view denominator) {
  auto n = parse_f64(numerator);
  auto d = parse_f64(denominator);
  if (!n || !d) return std::nullopt;
  return *n / *d;
}

double picture_length(const MediaProbe& probe) {
  return probe.picture_duration.value_or(probe.duration);
}

std::vector<std::string> ffprobe_report_args(const fs::path& input) {
  std::vector<std::string> args = {"-v", "error", "-show_streams", "-show_format", "-of", "json"};
  // The first packet is decoded as well: a still's one picture is read here,
  // in the run that tells it is a still, so that no job loops a still that
  // no decoder reads (a cut or half-written file).
  args.insert(args.end(), {"-show_entries", "frame=media_type", "-read_intervals", "%+#1"});
  add_media_input_options(args, input);
  args.push_back(input.native());
  return args;
}

Result<MediaProbe> parse_media_probe(std::string_view report, const fs::path& canonical_path,
                                     std::optional<std::uint64_t> frame_count) {
  auto parsed = parse_json(report);
  if (!parsed) return std::move(parsed).take_error();
  const json& doc = *parsed;
  if (!doc.is_object()) return invalid_type(doc, "struct Probe");
  auto streams_it = doc.find("streams");
  if (streams_it == doc.end()) return fail("missing field `streams`");
  if (!streams_it->is_array()) return invalid_type(*streams_it, "a sequence");

  std::optional<std::string> format_duration;
  std::string format_name;
  if (auto f = doc.find("format"); f != doc.end() && !f->is_null()) {
    if (!f->is_object()) return invalid_type(*f, "struct Format");
    auto d = opt_text(*f, "duration");
    if (!d) return std::move(d).take_error();
    format_duration = std::move(*d);
    auto name = opt_text(*f, "format_name");
    if (!name) return std::move(name).take_error();
    format_name = name->value_or("");
  }

  std::optional<Stream> video;
  bool has_audio = false;
  for (const auto& entry : *streams_it) {
    auto stream = read_stream(entry);
    if (!stream) return std::move(stream).take_error();
    if (stream->codec_type == "audio") has_audio = true;
    if (!video && stream->codec_type == "video") video = std::move(*stream);
  }
  if (!video) return fail("영상 스트림이 없습니다.");

  double fps = 24.0;
  if (video->avg_frame_rate) {
    std::string_view rate = *video->avg_frame_rate;
    if (auto slash = rate.find('/'); slash != std::string_view::npos) {
      auto q = parse_frame_rate(rate.substr(0, slash), rate.substr(slash + 1));
      if (q && std::isfinite(*q) && *q > 0) fps = *q;
    }
  }

  // A format duration that is present decides alone, even when invalid. A
  // bare stream's is never taken: it is estimated from the bit rate.
  const bool untimed = is_untimed_format(format_name);
  std::optional<double> duration;
  if (!untimed)
    duration = format_duration ? valid_duration(format_duration) : valid_duration(video->duration);
  const bool counted = untimed && frame_count && *frame_count > 0;
  if (counted) duration = static_cast<double>(*frame_count) / fps;
  // Every still lasts the same whatever its reader reports (image2 gives
  // one frame's length, the image pipes none).
  const bool still = is_image_format(format_name);
  if (still) duration = 1.0;
  if (!duration) return fail("영상 길이를 확인할 수 없습니다.");

  MediaProbe probe;
  probe.path = canonical_path;
  probe.codec_name = video->codec_name.value_or("");
  probe.pixel_format = video->pix_fmt.value_or("");
  probe.color_space = video->color_space;
  probe.color_transfer = video->color_transfer;
  probe.color_primaries = video->color_primaries;
  probe.duration = *duration;
  probe.fps = fps;
  probe.width = video->width.value_or(0);
  probe.height = video->height.value_or(0);
  probe.has_audio = has_audio;
  probe.seekable = !counted;
  probe.still = still;
  if (const auto own = valid_duration(video->duration);
      own && !untimed && !still && *own < *duration)
    probe.picture_duration = own;
  if (video->nb_frames) probe.frame_count = parse_whole_number<std::uint64_t>(*video->nb_frames);
  return probe;
}

bool is_untimed_stream_report(std::string_view report) {
  auto parsed = parse_json(report);
  if (!parsed || !parsed->is_object()) return false;
  const auto format = parsed->find("format");
  if (format == parsed->end() || !format->is_object()) return false;
  const auto name = format->find("format_name");
  return name != format->end() && name->is_string() &&
         is_untimed_format(name->get_ref<const std::string&>());
}

std::chrono::seconds frame_count_time_limit(std::uint64_t size) {
  constexpr std::uint64_t kBytesPerSecond = 20'000'000;
  return std::chrono::seconds(60) + std::chrono::seconds(size / kBytesPerSecond);
}

namespace {

// The report lists a decoded picture among its frames.
bool has_decoded_picture(std::string_view report) {
  auto parsed = parse_json(report);
  if (!parsed || !parsed->is_object()) return false;
  const auto frames = parsed->find("frames");
  if (frames == parsed->end() || !frames->is_array()) return false;
  return std::any_of(frames->begin(), frames->end(), [](const json& frame) {
    if (!frame.is_object()) return false;
    const auto type = frame.find("media_type");
    return type != frame.end() && type->is_string() &&
           type->get_ref<const std::string&>() == "video";
  });
}

// The size of the file a probe reads: its pin's, or the file's by name.
std::uint64_t probed_file_size(const fs::path& input) {
  struct stat st {};
  if (auto pin = hold_tool_input(input)) {
    if (*pin && ::fstat((**pin)->fd(), &st) == 0) return static_cast<std::uint64_t>(st.st_size);
    return 0;
  }
  return ::stat(input.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The frames of the first picture stream of a bare stream, counted by
// reading it through, in a time that grows with the file.
Result<std::optional<std::uint64_t>> count_stream_frames(const MediaTools& tools,
                                                         const fs::path& input,
                                                         const CancelFlag& cancel) {
  std::vector<std::string> args = {
      "-v",  "error",         "-count_packets",         "-select_streams",
      "v:0", "-show_entries", "stream=nb_read_packets", "-of",
      "json"};
  add_media_input_options(args, input);
  args.push_back(input.native());
  auto run = run_tool_with_limits(tools.ffprobe, args, cancel,
                                  frame_count_time_limit(probed_file_size(input)), 64 * 1024,
                                  ToolTask{"프레임 수 세기", input});
  if (!run) return fail(media_input_error(run.error(), input));
  const std::optional<std::uint64_t> none;
  auto parsed = parse_json(run->std_out);
  if (!parsed || !parsed->is_object()) return none;
  const auto streams = parsed->find("streams");
  if (streams == parsed->end() || !streams->is_array() || streams->empty()) return none;
  const auto count = streams->front().find("nb_read_packets");
  if (count == streams->front().end() || !count->is_string()) return none;
  return parse_whole_number<std::uint64_t>(count->get_ref<const std::string&>());
}

// The checks probe_media makes before it runs ffprobe: the canonical path
// of a regular file.
Result<fs::path> probe_input_path(const fs::path& input) {
  // A pinned input was a regular file when opened, whatever is at its
  // path now; its tools read the pin.
  if (is_file_pinned(input)) return input;
  struct stat st;
  if (::stat(input.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("입력 파일을 찾을 수 없습니다.");
  std::error_code error;
  fs::path canonical = canonical_unless_pinned(input, error);
  if (error) return fail(io_error_text(error));
  return canonical;
}

}  // namespace

Status check_probed_still(const MediaProbe& probe, std::string_view report,
                          std::string_view std_err, const fs::path& input) {
  if (!probe.still) return {};
  if (probe.width == 0 || probe.height == 0)
    return fail(unreadable_picture_text(probe.codec_name, input));
  // The run logs errors only (-v error): any line is the decoder's
  // complaint about this one picture, even where it still made a frame of
  // it (a JPEG cut short, its missing part filled), but those known to
  // leave it whole. Warnings are left to the encode (image_decode_failure),
  // which tells a decoder's from the rest: ffprobe's own remarks on a
  // healthy still would refuse it here.
  if (!without_whole_picture_lines(std_err).empty() || !has_decoded_picture(report))
    return fail(unreadable_image_text(input));
  return {};
}

std::string add_still_input(std::vector<std::string>& args, const MediaProbe& probe,
                            double seconds) {
  // The picture read for the still is a file of the program's own, its
  // content the decoder's the probe found, whatever it is named.
  return add_still_input(args, probe.picture ? probe.picture->path() : probe.path, probe.codec_name,
                         seconds);
}

std::string unreadable_picture_text(std::string_view format, const fs::path& input) {
  return fmt::format("이미지 크기를 확인할 수 없습니다 ({}): {}",
                     format.empty() ? std::string("?") : utf8_lossy(format),
                     utf8_lossy(input.native()));
}

namespace {

// The picture format whose end image_is_complete knows, by the decoder the
// probe found for a still's content; none for the others.
std::string_view still_end_format(std::string_view codec) {
  static constexpr std::pair<std::string_view, std::string_view> kFormats[] = {
      {"png", "png"},   {"mjpeg", "jpg"}, {"exr", "exr"}, {"tiff", "tiff"},
      {"targa", "tga"}, {"bmp", "bmp"},   {"dpx", "dpx"}};
  for (const auto& [name, format] : kFormats)
    if (codec == name) return format;
  return {};
}

}  // namespace

Result<MediaProbe> probe_media(const MediaTools& tools, const fs::path& input,
                               const CancelFlag& cancel, std::size_t stdout_limit) {
  auto checked = probe_input_path(input);
  if (!checked) return std::move(checked).take_error();
  const fs::path& canonical = *checked;
  // Told by the file's first bytes, before a decode of its first frame.
  if (auto readable = check_animation_input(input); !readable)
    return std::move(readable).take_error();
  // A still ffmpeg cannot read as it is is read by the image tool first,
  // once: its picture is what is probed, and what the encode reads.
  std::shared_ptr<const OwnPicture> picture;
  if (auto reading = needed_picture_reading(tools.oiiotool, canonical)) {
    auto read = read_picture(*reading, canonical, cancel, ToolTask{"미디어 정보 확인", input},
                             unreadable_image_text(input));
    if (!read) return std::move(read).take_error();
    picture = std::move(*read);
  }
  auto run = run_tool_with_limits(
      tools.ffprobe, ffprobe_report_args(picture ? picture->path() : canonical), cancel,
      std::chrono::seconds(15), stdout_limit, ToolTask{"미디어 정보 확인", input});
  if (!run) return fail(media_input_error(run.error(), input));
  // Only a bare stream is read a second time, to count it.
  std::optional<std::uint64_t> frames;
  if (is_untimed_stream_report(run->std_out)) {
    auto counted = count_stream_frames(tools, canonical, cancel);
    if (!counted) return std::move(counted).take_error();
    frames = *counted;
  }
  auto probe = parse_media_probe(run->std_out, canonical, frames);
  if (probe) probe->picture = std::move(picture);
  // Refused before any work: an encode that loops the still would decode
  // it again for ever.
  if (probe && probe->still) {
    if (auto readable = check_probed_still(*probe, run->std_out, run->std_err, input); !readable)
      return std::move(readable).take_error();
    // Some decoders fill what was never written without a word (OpenEXR
    // leaves missing blocks black): the file's own tables tell.
    if (auto format = still_end_format(probe->codec_name); !format.empty())
      if (auto whole = check_still_complete(canonical, format); !whole)
        return fail(unreadable_image_text(input));
  }
  return probe;
}

Result<MediaProbe> probe_media_using(const MediaTools& tools, const fs::path& input,
                                     const CancelFlag& cancel, MediaProbeMemo* memo) {
  if (memo) return memo->probe(tools, input, cancel);
  return probe_media(tools, input, cancel);
}

std::vector<Result<MediaProbe>> probe_media_each(const MediaTools& tools,
                                                 const std::vector<fs::path>& inputs,
                                                 const CancelFlag& cancel, MediaProbeMemo* memo) {
  std::vector<fs::path> distinct;
  for (const fs::path& input : inputs)
    if (std::find(distinct.begin(), distinct.end(), input) == distinct.end())
      distinct.push_back(input);
  std::vector<std::optional<Result<MediaProbe>>> results(distinct.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&, inputs = current_tool_inputs()] {
    ToolInputsScope scope(inputs);  // the helpers probe the caller's inputs
    for (std::size_t i; (i = next.fetch_add(1)) < distinct.size();)
      results[i].emplace(probe_media_using(tools, distinct[i], cancel, memo));
  };
  const std::size_t threads = std::min<std::size_t>(
      distinct.size(), std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // fewer helpers; this thread probes the rest
    }
  }
  worker();
  for (auto& t : pool) t.join();
  std::vector<Result<MediaProbe>> probes;
  probes.reserve(inputs.size());
  for (const fs::path& input : inputs) {
    const auto at = std::find(distinct.begin(), distinct.end(), input) - distinct.begin();
    probes.push_back(*results[static_cast<std::size_t>(at)]);
  }
  return probes;
}

struct MediaProbeMemo::Entry {
  fs::path ffprobe;
  FileIdentity ffprobe_identity;
  FileIdentity input_identity;
  MediaProbe probe;  // its path is the canonical input
};

Result<MediaProbe> MediaProbeMemo::probe(const MediaTools& tools, const fs::path& input,
                                         const CancelFlag& cancel) {
  constexpr std::size_t kKept = 256;
  auto canonical = probe_input_path(input);
  if (!canonical) return std::move(canonical).take_error();
  // Taken before ffprobe runs: a change while it runs shows at the next
  // lookup. A pinned input's identity is its open file's, held while
  // ffprobe reads that very file; the path may lead elsewhere by now.
  const auto ffprobe_identity = file_identity(tools.ffprobe);
  auto held = hold_tool_input(*canonical);
  if (held && !*held) return std::move(*held).take_error();
  const auto input_identity = held ? (**held)->identity() : file_identity(*canonical);
  if (ffprobe_identity && input_identity) {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_)
      if (entry->probe.path == *canonical && entry->ffprobe == tools.ffprobe &&
          entry->ffprobe_identity == *ffprobe_identity && entry->input_identity == *input_identity)
        return entry->probe;
  }
  auto probed = probe_media(tools, *canonical, cancel);
  // A probe holding a picture read for it is never kept: its picture lives
  // only as long as the operation that uses it.
  if (!probed || !ffprobe_identity || !input_identity || probed->path != *canonical ||
      probed->picture)
    return probed;
  auto entry = std::make_shared<const Entry>(
      Entry{tools.ffprobe, *ffprobe_identity, *input_identity, *probed});
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& kept) {
    return kept->probe.path == *canonical && kept->ffprobe == tools.ffprobe;
  });
  if (entries_.size() >= kKept) entries_.erase(entries_.begin());
  entries_.push_back(std::move(entry));
  return probed;
}

}  // namespace vlmr
