#include "convert/pipeline.h"

#include <fmt/format.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include "convert/pipeline_inputs.h"
#include "files/file_publish.h"
#include "foundation/errors.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "mediain/ffmpeg_args.h"
#include "mediain/media_input.h"
#include "toolrun/process.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

bool even_size(std::uint32_t v) { return v >= 2 && v <= 16384 && v % 2 == 0; }

// The largest picture H.264 and H.265 define (level 6.2: the 35 651 584
// samples of 8192×4352). Past it no player decodes the result, and the
// encoders hold dozens of such pictures at once, which takes a machine's
// memory (a 16384×8192 still made ffmpeg take over 20 GB).
constexpr std::uint64_t kLargestCodecPicture = 35651584;

// H.264 and H.265 are written as 4:2:0, which needs an even picture: a
// source of an odd side kept at its own size (a still, a sequence or a
// video alike) is given one more column or row, black, so that every pixel
// of its own is kept as it is.
bool pads_to_even(const EncodeRequest& r) {
  return (r.codec == Codec::H264 || r.codec == Codec::Hevc) && !r.width && !r.height &&
         (r.source.width % 2 != 0 || r.source.height % 2 != 0);
}

// The size of the picture the encoder is given: the one asked for, else the
// source's scaled to the asked side (even, as "-2" makes it), else the
// source's own (made even where pads_to_even).
std::pair<std::uint64_t, std::uint64_t> encoded_picture_size(const EncodeRequest& r) {
  const auto scaled = [](std::uint32_t side, std::uint32_t from, std::uint32_t to) {
    if (from == 0) return std::uint64_t{0};
    return 2 * static_cast<std::uint64_t>(std::llround(double(side) * to / from / 2));
  };
  if (r.width && r.height) return {*r.width, *r.height};
  if (r.width) return {*r.width, scaled(r.source.height, r.source.width, *r.width)};
  if (r.height) return {scaled(r.source.width, r.source.height, *r.height), *r.height};
  if (pads_to_even(r))
    return {r.source.width + std::uint64_t{r.source.width % 2},
            r.source.height + std::uint64_t{r.source.height % 2}};
  return {r.source.width, r.source.height};
}

EncodePictures encode_pictures(const EncodeRequest& r) {
  const auto [width, height] = encoded_picture_size(r);
  EncodePictures pictures{.encoded = width * height};
  add_decoded_source(pictures, std::uint64_t{r.source.width} * r.source.height,
                     r.source.pixel_format, r.source.codec_name);
  return pictures;
}

bool exists_following_links(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Encodes and renders are followed by their progress and keep ffmpeg's warnings.
constexpr FfmpegStart kRenderStart{.level = "warning", .progress = true, .no_stats = true};

std::string escape_colons(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ':') out += '\\';
    out += c;
  }
  return out;
}

struct ColorFilterInputs {
  std::string_view space = "bt709";
  std::string_view primaries = "bt709";
  std::optional<std::string_view> trc;  // nothing: leave the conversion out
};

// The GIF colour conversion's input description, from the probed texts.
ColorFilterInputs gif_color_inputs(const MediaProbe& source) {
  ColorFilterInputs in;
  const std::string space = source.color_space.value_or("");
  const std::string primaries = source.color_primaries.value_or("");
  const std::string transfer = source.color_transfer.value_or("");
  if (space == "bt470bg" || space == "smpte170m")
    in.space = "bt470bg";
  else if (space == "smpte240m")
    in.space = "smpte240m";
  else if (space == "bt2020nc")
    in.space = "bt2020ncl";
  if (primaries == "bt470bg")
    in.primaries = "bt470bg";
  else if (primaries == "smpte170m")
    in.primaries = "smpte170m";
  else if (primaries == "smpte240m")
    in.primaries = "smpte240m";
  else if (primaries == "bt2020")
    in.primaries = "bt2020";
  const bool still_like = source.still || source.codec_name == "image sequence";
  const std::string_view fallback = still_like ? "srgb" : "bt709";
  if (transfer == "smpte2084" || transfer == "arib-std-b67" || transfer == "smpte428") {
    in.trc = std::nullopt;
  } else if (transfer == "smpte240m" || transfer == "linear" || transfer == "gamma22" ||
             transfer == "gamma28") {
    in.trc = source.color_transfer.value();
  } else if (transfer == "iec61966-2-1") {
    in.trc = "srgb";
  } else {
    in.trc = fallback;
  }
  return in;
}

std::string_view gif_stats_mode(GifQuality q) { return q == GifQuality::Smooth ? "diff" : "full"; }
std::string_view gif_dither(GifQuality q) {
  return q == GifQuality::Small ? "bayer:bayer_scale=3" : "sierra2_4a";
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// An absolute temporary file beside the output, so that no tool can read
// its name as an option.
Result<TempFile> temp_beside(const fs::path& parent, std::string_view prefix,
                             std::string_view extension) {
  auto folder = absolute_path(parent);
  if (!folder) return std::move(folder).take_error();
  // What killed runs left beside this output goes first.
  sweep_stale_staging(*folder);
  return TempFile::create(*folder, prefix, fmt::format(".{}", extension));
}

// max(2 ÷ fps, floor): a result may differ from its span by up to two
// frames. A difference that is not a number passes.
bool length_differs(double expected, double actual, double fps, double floor) {
  const double tolerance = std::max(2.0 / fps, floor);
  return std::abs(actual - expected) > tolerance;
}

}  // namespace

std::string format_seconds(double seconds) { return fmt::format("{:.6f}", seconds); }

std::string format_rate(double rate) {
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, rate, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", rate);
  return std::string(buffer, end);
}

std::string encode_stage_label(Codec codec) {
  return codec == Codec::Gif ? "GIF 팔레트 분석·변환" : "영상 변환";
}

EncodeRequest make_encode_request(const MediaProbe& source, const fs::path& output,
                                  const EncodeSettings& s, double start, double end) {
  EncodeRequest r;
  r.source = source;
  r.output = output;
  r.width = s.width;
  r.height = s.height;
  r.fps = s.fps;
  r.first_frame = s.first_frame;
  r.gif_fps = s.gif_fps;
  r.show_timecode = s.show_timecode;
  r.show_frame_number = s.show_frame_number;
  r.gif_loop = s.gif_loop;
  r.gif_quality = s.gif_quality;
  r.prores_profile = s.prores_profile;
  r.start = start;
  r.end = end;
  r.codec = s.codec;
  r.crf = s.crf;
  return r;
}

Status validate_encode_request(const EncodeRequest& r) {
  if (!(std::isfinite(r.start) && r.start >= 0 && std::isfinite(r.end) && r.start < r.end &&
        r.end <= r.source.duration + 0.001))
    return fail("구간은 0 ≤ 시작 < 끝 ≤ 영상 길이여야 합니다.");
  if (r.crf > 51) return fail("CRF는 0~51이어야 합니다.");
  if (r.width && !even_size(*r.width)) return fail("출력 너비는 2~16384 사이의 짝수여야 합니다.");
  if ((r.height && !even_size(*r.height)) || !(std::isfinite(r.fps) && r.fps > 0 && r.fps <= 240) ||
      r.gif_fps < 1 || r.gif_fps > 60 || r.prores_profile > 5)
    return fail("출력 해상도·FPS·ProRes 설정이 올바르지 않습니다.");
  if (r.codec == Codec::H264 || r.codec == Codec::Hevc) {
    const auto [width, height] = encoded_picture_size(r);
    if (width * height > kLargestCodecPicture)
      return fail(
          fmt::format("인코딩할 그림이 H.264·H.265의 최대 크기({}화소)보다 큽니다 ({}×{}): {}",
                      kLargestCodecPicture, width, height, utf8_lossy(r.source.path.native())));
  }
  if (exists_following_links(r.output))
    return fail("출력 파일이 이미 있습니다. 다른 이름을 선택해주세요.");
  const std::string output_name = r.output.filename().native();
  const auto ext = split_name(output_name).extension;
  if (!ext || !is_valid_utf8(*ext) || *ext != codec_extension(r.codec))
    return fail(fmt::format("선택한 형식의 확장자는 .{} 입니다.", codec_extension(r.codec)));
  struct stat st;
  const fs::path parent = r.output.parent_path();
  if (parent.empty() || ::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("출력 폴더가 존재하지 않습니다.");
  return {};
}

std::vector<std::string> build_burn_in_filters(std::optional<std::uint32_t> height,
                                               std::uint32_t source_height,
                                               const BurnInSettings& b) {
  std::vector<std::string> filters;
  if (!b.show_timecode && !b.show_frame_number) return filters;
  const std::string font = escape_colons(kFontFile);
  const double base = height ? *height : source_height;
  const long size = std::clamp(std::lround(base * 0.045), 24L, 96L);
  if (b.show_timecode)
    filters.push_back(fmt::format(
        "drawtext=fontfile='{}':timecode='00\\:00\\:00\\:00':rate={}:x=w-tw-24:y=h-th-24:"
        "fontcolor=white:fontsize={}:box=1:boxcolor=black@0.6",
        font, format_rate(b.fps), size));
  if (b.show_frame_number)
    filters.push_back(fmt::format(
        "drawtext=fontfile='{}':text='%{{eif\\:n+{}\\:d}}':x=24:y=h-th-24:fontcolor=white:"
        "fontsize={}:box=1:boxcolor=black@0.6",
        font, b.first_frame, size));
  return filters;
}

std::vector<std::string> build_scale_filters(std::optional<std::uint32_t> width,
                                             std::optional<std::uint32_t> height,
                                             std::uint32_t source_height,
                                             const BurnInSettings& burn_in) {
  std::vector<std::string> filters;
  if (width && height)
    filters.push_back(fmt::format(
        "scale={0}:{1}:force_original_aspect_ratio=decrease,pad={0}:{1}:(ow-iw)/2:(oh-ih)/2",
        *width, *height));
  else if (width)
    filters.push_back(fmt::format("scale={}:-2:flags=lanczos", *width));
  else if (height)
    filters.push_back(fmt::format("scale=-2:{}:flags=lanczos", *height));
  for (auto& f : build_burn_in_filters(height, source_height, burn_in))
    filters.push_back(std::move(f));
  return filters;
}

// A range that starts this close to its input's start is cut from the
// decoded frames instead of reached by an input seek.
constexpr double kDecodedLeadInSeconds = 1.0;

namespace {

// Pictures shown up to this much before their sound go unnoticed.
constexpr double kUnnoticedPictureShiftSeconds = 0.1;

// Starts the pictures of a range at zero, `range_start` being the range's
// start on their clock. The constant-rate muxers of MP4 and MOV would fill a
// first picture that falls between two frames (after a seek, or a screen
// recorder's picture just after its sound) by showing it twice and lose the
// range's last frame to the cut. A longer wait is the source's own: the
// pictures keep their time, so that the sound stays in step.
std::string pictures_from_zero(const std::string& range_start) {
  return fmt::format("setpts='PTS-if(lt(STARTPTS*TB-{0},{1}),STARTPTS,{0}/TB)'", range_start,
                     kUnnoticedPictureShiftSeconds);
}

}  // namespace

namespace {

// What every run of an encode shares: how the input is read, the cut of the
// output (options of each output), the picture filters before the encoder's
// own (for a GIF, up to the palette).
struct EncodeParts {
  std::vector<std::string> input;    // the start and the input
  std::vector<std::string> cut;      // "-ss" (a still, a sequence) and "-t"
  std::vector<std::string> filters;  // in order; never empty for a GIF
  bool still = false;
  bool decoded_cut = false;  // the range is cut from the decoded frames
};

EncodeParts encode_parts(const EncodeRequest& r, const EncodeInputKind& kind) {
  const std::string start = format_seconds(r.start);
  const std::string span = format_seconds(r.end - r.start);
  EncodeParts parts;
  std::vector<std::string>& args = parts.input;
  args = ffmpeg_start(kRenderStart);
  const bool still = parts.still = !kind.sequence && r.source.still;
  bool& decoded_cut = parts.decoded_cut;
  std::optional<std::string> still_repeat;
  // The range's start on the decoded pictures' clock, where a file is read.
  std::optional<std::string> pictures_start;
  auto add = [&](std::initializer_list<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
  };
  if (kind.sequence) {
    add({"-framerate", format_rate(kind.frame_rate), "-start_number",
         std::to_string(kind.start_number), "-t", span});
    add_media_sequence_input(args, r.source.path);
    parts.cut = {"-ss", start};
  } else if (still) {
    // One decoder thread holds one picture, where each of many would hold
    // its own. The picture lasts to the range's end.
    add({"-threads", "1"});
    still_repeat = add_still_input(args, r.source, r.end);
    parts.cut = {"-ss", start};
  } else if (!r.source.seekable) {
    // A bare stream is read from its start whatever the range; its range is
    // cut from its counted pictures (below).
    add_media_input(args, r.source.path);
  } else if (r.start <= 0) {
    // From the start nothing needs a seek, and a seek to the input's own
    // start fails in some (an FLV whose first picture follows its first
    // packet, as B-frames make it): no picture would be written.
    add({"-t", span});
    add_media_input(args, r.source.path);
    pictures_start = format_seconds(0);
  } else if (r.start < kDecodedLeadInSeconds) {
    // Near the start the same seek lands before the first picture in such
    // inputs. The frames a seek would give are cut from the decoded ones,
    // which costs next to nothing this close to the start: trim keeps those
    // from the range's start on, for the span from the first kept, as the
    // seek's own cut does; its end ends the run.
    decoded_cut = true;
    add_media_input(args, r.source.path);
    pictures_start = start;
  } else {
    add({"-ss", start, "-t", span});
    add_media_input(args, r.source.path);
    pictures_start = format_seconds(0);
  }
  parts.cut.insert(parts.cut.end(), {"-t", span});

  std::vector<std::string>& filters = parts.filters;
  filters = build_scale_filters(r.width, r.height, r.source.height, {});
  if (pads_to_even(r)) filters.push_back("pad=ceil(iw/2)*2:ceil(ih/2)*2");
  // A still is sized once and then repeated; what is drawn on it changes
  // from frame to frame.
  if (still_repeat) filters.push_back(std::move(*still_repeat));
  for (std::string& burn_in : build_burn_in_filters(
           r.height, r.source.height,
           BurnInSettings{r.fps, r.first_frame, r.show_timecode, r.show_frame_number}))
    filters.push_back(std::move(burn_in));
  // A bare stream's first picture may carry a time past zero (an MPEG-2
  // stream's reordered first frame): its pictures are counted from their
  // first, so the range's cut keeps the frames the count gave.
  // An output seek keeps one frame fewer than an input seek of the same
  // range; trim keeps the same frames a seek gives.
  const std::string cut_to_start = fmt::format("trim=start={}", start);
  if (!kind.sequence && !r.source.still && !r.source.seekable)
    filters.insert(filters.begin(), {"setpts=PTS-STARTPTS", cut_to_start, "setpts=PTS-STARTPTS"});
  if (pictures_start) filters.insert(filters.begin(), pictures_from_zero(*pictures_start));
  if (decoded_cut)
    filters.insert(filters.begin(), fmt::format("trim=start={}:duration={}", start, span));
  if (r.codec == Codec::Gif) {
    filters.push_back(fmt::format("fps={}", r.gif_fps));
    ColorFilterInputs color = gif_color_inputs(r.source);
    if (color.trc)
      filters.push_back(fmt::format(
          "colorspace=ispace={}:iprimaries={}:itrc={}:space=bt709:primaries=bt709:trc=srgb:"
          "range=pc:format=yuv444p",
          color.space, color.primaries, *color.trc));
  }
  return parts;
}

std::string gif_loop_flag(const EncodeRequest& r) { return r.gif_loop ? "0" : "-1"; }

// The run that writes the GIF's palette into `palette`. Its palettegen sees
// the pictures the one run's sees, whose range cut of the output comes after
// paletteuse: only the null output below is cut. ffmpeg reports no progress
// until every output has had a picture, and palettegen gives its one only at
// the end: the pictures also go on to a null output, which reports them, and
// the palette's output first gets a plain 16×16 picture that the palette then
// overwrites (-update 1, which also takes the name as a name, never as a
// pattern; both pictures' aspect made 1:1, as concat wants them alike).
std::vector<std::string> gif_palette_args(const EncodeRequest& r, const EncodeParts& parts,
                                          const fs::path& palette) {
  std::vector<std::string> args = parts.input;
  args.insert(
      args.end(),
      {"-filter_complex",
       fmt::format("[0:v:0]{},split[a][b];[a]palettegen=stats_mode={},setsar=1[p];"
                   "color=c=black:s=16x16:r=1:d=1,setsar=1[d];[d][p]concat=n=2:v=1:a=0[pal]",
                   join(parts.filters, ","), gif_stats_mode(r.gif_quality))});
  args.insert(args.end(), parts.cut.begin(), parts.cut.end());
  args.insert(args.end(), {"-map", "[b]", "-c:v", "wrapped_avframe", "-f", "null", "-"});
  args.insert(args.end(), {"-map", "[pal]", "-fps_mode", "passthrough", "-update", "1", "-c:v",
                           "png", "-f", "image2", "-y", palette.native()});
  return args;
}

// The GIF from the same input, range and filters, dithered to `palette`,
// which is read as the PNG it is.
std::vector<std::string> gif_from_palette_args(const EncodeRequest& r, const EncodeParts& parts,
                                               const fs::path& palette, const fs::path& output) {
  std::vector<std::string> args = parts.input;
  add_picture_input(args, palette, "png");
  args.insert(args.end(), {"-filter_complex",
                           fmt::format("[0:v:0]{}[v];[v][1:v]paletteuse=dither={}[gif]",
                                       join(parts.filters, ","), gif_dither(r.gif_quality))});
  args.insert(args.end(), parts.cut.begin(), parts.cut.end());
  args.insert(args.end(), {"-map", "[gif]", "-loop", gif_loop_flag(r), "-y", output.native()});
  return args;
}

// Both read and filter the same pictures; the second also dithers and
// encodes them.
constexpr float kGifPaletteShare = 0.45f;

std::atomic<std::uint64_t> g_gif_single_pass_bytes{kGifSinglePassBytes};

}  // namespace

namespace {

// The one run that makes `r` into `output`, with the most it holds.
EncodePass one_encode_run(const EncodeRequest& r, const fs::path& output,
                          const EncodeInputKind& kind, std::uint64_t room) {
  EncodeParts parts = encode_parts(r, kind);
  std::vector<std::string> args = std::move(parts.input);
  std::vector<std::string> filters = std::move(parts.filters);
  const bool still = parts.still;
  const EncodePictures pictures = encode_pictures(r);
  const unsigned cores = encoder_cores();
  // What the encoder holds: sized by the room, or fixed for a still.
  std::uint64_t bound = 0;
  auto add_sized = [&](EncoderMemory memory) {
    bound = add_encoder_memory(args, std::move(memory));
  };
  auto add = [&](std::initializer_list<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
  };
  args.insert(args.end(), parts.cut.begin(), parts.cut.end());
  add({"-map", "0:v:0"});
  if (r.codec != Codec::Gif) add({"-map", "0:a?"});
  // The sound moves by the range's start, as a seek moves it.
  if (parts.decoded_cut && r.codec != Codec::Gif)
    add({"-af", fmt::format("atrim=start={0},asetpts=PTS-{0}/TB", format_seconds(r.start))});
  auto prores = [&](unsigned profile) {
    add({"-c:v", "prores_ks", "-profile:v", std::to_string(profile), "-pix_fmt",
         profile < 4 ? "yuv422p10le" : "yuva444p10le", "-c:a", "pcm_s16le"});
  };
  switch (r.codec) {
    case Codec::H264:
    case Codec::Hevc:
      add({"-c:v", r.codec == Codec::H264 ? "libx264" : "libx265", "-preset", "medium", "-pix_fmt",
           "yuv420p", "-crf", std::to_string(r.crf), "-c:a", "aac", "-movflags", "+faststart"});
      if (r.codec == Codec::Hevc) add({"-tag:v", "hvc1"});
      if (r.codec == Codec::H264)
        add_sized(still ? x264_still_memory_options(pictures, cores)
                        : x264_picture_memory_options(pictures, cores, room));
      else
        add_sized(still ? x265_still_memory_options(pictures, cores)
                        : x265_picture_memory_options(pictures, cores, room));
      break;
    case Codec::ProRes:
    case Codec::ProResAlpha: {
      const unsigned profile = r.codec == Codec::ProRes ? r.prores_profile
                               : r.prores_profile == 5  ? 5
                                                        : 4;
      prores(profile);
      add_sized(still ? prores_still_memory_options(pictures, profile >= 4, cores)
                      : prores_picture_memory_options(pictures, profile >= 4, cores, room));
      break;
    }
    case Codec::Gif:
      filters.push_back(
          fmt::format("split[a][b];[a]palettegen=stats_mode={}[p];[b][p]paletteuse=dither={}",
                      gif_stats_mode(r.gif_quality), gif_dither(r.gif_quality)));
      add({"-loop", gif_loop_flag(r)});
      bound = encode_run_bound(gif_single_pass_bytes(r, kind), pictures, cores);
      break;
  }
  if (!filters.empty()) add({"-vf", join(filters, ",")});
  add({"-y", output.native()});
  return {std::move(args), 1.0f, "", bound};
}

}  // namespace

std::vector<std::string> build_encode_args(const EncodeRequest& r, const fs::path& output,
                                           const EncodeInputKind& kind, std::uint64_t room) {
  return one_encode_run(r, output, kind, room).args;
}

std::uint64_t gif_single_pass_bytes(const EncodeRequest& r, const EncodeInputKind& kind) {
  if (r.codec != Codec::Gif) return 0;
  // A bare stream is read to its end whatever the range: its end is cut
  // after paletteuse, which gives nothing before the palette.
  double seconds = r.end - r.start;
  if (!kind.sequence && !r.source.still && !r.source.seekable)
    seconds = std::max(seconds, r.source.duration - r.start);
  if (!(seconds > 0)) return 0;
  // The fps filter gives a picture at each of its ticks in the span, and
  // one at its end.
  const double frames = std::ceil(seconds * r.gif_fps) + 1;
  const auto [width, height] = encoded_picture_size(r);
  const double bytes = frames * static_cast<double>(width) * static_cast<double>(height) * 4.0;
  if (!(bytes < 1.8e19)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

bool gif_in_two_passes(const EncodeRequest& r, const EncodeInputKind& kind, std::uint64_t room) {
  if (r.codec != Codec::Gif) return false;
  const std::uint64_t bytes = gif_single_pass_bytes(r, kind);
  if (bytes > g_gif_single_pass_bytes.load(std::memory_order_relaxed)) return true;
  // The one run's pictures and the rest of its run must fit what the tools
  // may still take; two runs hold a few pictures at a time.
  const std::uint64_t rest = encode_run_rest_bytes(encode_pictures(r), encoder_cores());
  return bytes > (room > rest ? room - rest : 0);
}

std::vector<EncodePass> build_encode_passes(const EncodeRequest& r, const fs::path& output,
                                            const EncodeInputKind& kind, const fs::path& palette,
                                            std::uint64_t room) {
  if (!gif_in_two_passes(r, kind, room)) return {one_encode_run(r, output, kind, room)};
  const EncodeParts parts = encode_parts(r, kind);
  // Each holds a few pictures at a time: its run's rest counts them.
  const std::uint64_t bound = encode_run_bound(0, encode_pictures(r), encoder_cores());
  return {
      EncodePass{gif_palette_args(r, parts, palette), kGifPaletteShare, "팔레트 분석 (1/2)", bound},
      EncodePass{gif_from_palette_args(r, parts, palette, output), 1.0f - kGifPaletteShare,
                 "팔레트 적용·변환 (2/2)", bound}};
}

namespace encode_seams {
void set_gif_single_pass_bytes(std::optional<std::uint64_t> bytes) {
  g_gif_single_pass_bytes.store(bytes.value_or(kGifSinglePassBytes), std::memory_order_relaxed);
}
}  // namespace encode_seams

namespace {

// Runs one pass of an encode; a pass that is a part of its job sends its
// progress as that part of the job's.
Result<StreamOutput> run_encode_pass(const fs::path& ffmpeg, const EncodePass& pass, float base,
                                     std::optional<double> duration, const CancelFlag& cancel,
                                     const ProgressSender& progress, ToolTask task) {
  task.memory_bound = pass.memory_bound;
  if (base <= 0.0f && pass.share >= 1.0f)
    return run_tool_streaming(ffmpeg, pass.args, {}, duration, cancel, progress, task);
  auto [sender, receiver] = progress_channel();
  std::thread forwarder;
  try {
    forwarder = std::thread(forward_step_events, std::move(receiver), std::cref(progress), base,
                            pass.share);
  } catch (const std::system_error& error) {
    return fail(error.what());
  }
  auto run = run_tool_streaming(ffmpeg, pass.args, {}, duration, cancel, sender, task);
  // The forwarder ends once the last sender of the pass's channel is gone.
  sender = ProgressSender();
  forwarder.join();
  return run;
}

// Renders `r` (read as `kind`) into `output`, an absolute hidden file, by
// the runs of build_encode_passes, each announced as a stage after
// `stage_label` unless that is empty. A palette between them is a hidden
// file beside `output`, removed whatever happens.
Status run_encode_passes(const MediaTools& tools, const EncodeRequest& r,
                         const EncodeInputKind& kind, const fs::path& output,
                         std::optional<double> duration, const CancelFlag& cancel,
                         const ProgressSender& progress, const ToolTask& task,
                         std::string_view stage_label) {
  // The room is read once: the passes and their encoders are sized from the
  // same look.
  const std::uint64_t room = tool_memory_room();
  std::optional<TempFile> palette;
  if (gif_in_two_passes(r, kind, room)) {
    auto made = TempFile::create(output.parent_path(), ".vlmr-palette-", ".png");
    if (!made) return std::move(made).take_error();
    palette = std::move(*made);
  }
  const auto passes =
      build_encode_passes(r, output, kind, palette ? palette->path() : fs::path(), room);
  float base = 0.0f;
  for (const EncodePass& pass : passes) {
    if (cancel.is_set()) return fail(std::string(kCancelledText));
    if (!stage_label.empty() && !pass.stage.empty())
      send_stage(progress, fmt::format("{} · {}", stage_label, pass.stage));
    auto run = run_encode_pass(tools.ffmpeg, pass, base, duration, cancel, progress, task);
    if (!run) return std::move(run).take_error();
    base += pass.share;
  }
  if (cancel.is_set()) return fail(std::string(kCancelledText));
  return {};
}

}  // namespace

Result<fs::path> run_encode_job(const MediaTools& tools, const EncodeRequest& request,
                                const CancelFlag& cancel, const ProgressSender& progress,
                                const std::string& stage_label,
                                const std::function<void()>& encoded) {
  // Results are described in JSON later; a path JSON cannot hold is refused
  // before any work is done.
  if (!is_valid_utf8(request.output.native()) || !is_valid_utf8(request.source.path.native()))
    return fail(std::string(kInvalidUtf8PathText));
  if (auto valid = validate_encode_request(request); !valid) return std::move(valid).take_error();
  if (cancel.is_set()) return fail(std::string(kCancelledText));
  const fs::path parent = request.output.parent_path();
  if (parent.empty()) return fail("출력 폴더가 없습니다.");
  auto temp = temp_beside(parent, ".vlmr-encode-", codec_extension(request.codec));
  if (!temp) return std::move(temp).take_error();
  const double span = request.end - request.start;
  send_stage(progress, std::string_view(stage_label));

  if (auto run = run_encode_passes(
          tools, request, EncodeInputKind::file(), temp->path(), span, cancel, progress,
          ToolTask{.action = "인코딩", .file = request.source.path}, stage_label);
      !run)
    return std::move(run).take_error();
  if (encoded) encoded();

  send_stage(progress, fmt::format("{} · 결과 확인·저장", stage_label));
  auto probe = probe_media(tools, temp->path(), cancel);
  if (!probe) return std::move(probe).take_error();
  if (length_differs(span, probe->duration, probe->fps, 0.15))
    return fail(
        fmt::format("결과 길이 검증 실패: 요청 {:.3f}초, 결과 {:.3f}초", span, probe->duration));
  if (auto published = publish_temp_file(std::move(*temp), request.output, cancel); !published)
    return fail(format_result_save_error(published.error()));
  return request.output;
}

namespace {

// Makes a new file `output` by `render`, which writes a hidden file beside
// it; checks and publishes it as render_to_new_file says.
Result<fs::path> render_into_new_file(const MediaTools& tools, const fs::path& output,
                                      const CancelFlag& cancel,
                                      std::optional<double> expected_duration,
                                      std::optional<std::uint64_t> expected_frames,
                                      const std::function<Status(const fs::path& temp)>& render) {
  if (!is_valid_utf8(output.native())) return fail(std::string(kInvalidUtf8PathText));
  if (exists_following_links(output)) return fail("출력 파일이 이미 있습니다.");
  const std::string output_name = output.filename().native();
  const auto ext = split_name(output_name).extension;
  if (!ext || ext->empty() || !is_valid_utf8(*ext)) return fail("출력 확장자가 없습니다.");
  const fs::path parent = output.parent_path();
  if (parent.empty()) return fail("출력 폴더가 없습니다.");
  auto temp = temp_beside(parent, ".vlmr-render-", *ext);
  if (!temp) return std::move(temp).take_error();

  if (auto rendered = render(temp->path()); !rendered) return std::move(rendered).take_error();
  auto probe = probe_media(tools, temp->path(), cancel);
  if (!probe) return std::move(probe).take_error();
  if (expected_duration && length_differs(*expected_duration, probe->duration, probe->fps, 0.2))
    return fail(
        fmt::format("출력 길이 검증 실패: {:.3f}/{:.3f}초", probe->duration, *expected_duration));
  // No tolerance here: one frame fewer is a frame lost. A result whose
  // count is not stated cannot show that it lost none.
  if (expected_frames && !probe->frame_count)
    return fail(
        fmt::format("결과 프레임 수를 확인할 수 없습니다 (시퀀스 {} 프레임)", *expected_frames));
  if (expected_frames && *probe->frame_count != *expected_frames)
    return fail(fmt::format("결과 프레임 수 검증 실패: 시퀀스 {} 프레임, 결과 {} 프레임",
                            *expected_frames, *probe->frame_count));
  if (auto published = publish_temp_file(std::move(*temp), output, cancel); !published)
    return std::move(published).take_error();
  return output;
}

}  // namespace

Result<fs::path> render_to_new_file(const MediaTools& tools, std::vector<std::string> args,
                                    const fs::path& output, const CancelFlag& cancel,
                                    std::optional<double> expected_duration,
                                    const ProgressSender& progress,
                                    std::optional<std::uint64_t> expected_frames,
                                    const ToolTask& task) {
  return render_into_new_file(
      tools, output, cancel, expected_duration, expected_frames, [&](const fs::path& temp) {
        std::vector<std::string> command = ffmpeg_start(kRenderStart);
        command.insert(command.end(), std::make_move_iterator(args.begin()),
                       std::make_move_iterator(args.end()));
        command.push_back("-y");
        command.push_back(temp.native());
        auto run = run_tool_streaming(tools.ffmpeg, command, {}, expected_duration, cancel,
                                      progress, task);
        if (!run) return Status(std::move(run).take_error());
        return Status{};
      });
}

Result<fs::path> render_encode_to_new_file(const MediaTools& tools, const EncodeRequest& request,
                                           const EncodeInputKind& kind, const fs::path& output,
                                           const CancelFlag& cancel,
                                           std::optional<double> expected_duration,
                                           const ProgressSender& progress,
                                           std::optional<std::uint64_t> expected_frames,
                                           const ToolTask& task) {
  return render_into_new_file(
      tools, output, cancel, expected_duration, expected_frames, [&](const fs::path& temp) {
        return run_encode_passes(tools, request, kind, temp, expected_duration, cancel, progress,
                                 task, {});
      });
}

}  // namespace vlmr
