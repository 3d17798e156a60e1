/*
 * Turns the option texts of a media command into typed settings, or into the JSON that a plan
 * shows. build_output_options works in a fixed order, codec before size, because the GIF size
 * rules depend on the codec already chosen. build_conversion_options hands most values on as texts
 * and parses only the start frame and the GIF clip times. Both ask resolve_start_frame for the
 * first frame number, so the settings and the plan agree on it. A value that cannot be read comes
 * back as an error result, and no state is kept between calls.
 */
#include "cli/cli_conversion_options.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "cli/cli_option_access.h"
#include "convert/codec.h"
#include "foundation/paths.h"
#include "foundation/text.h"

namespace vlmr {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One side of "W:H": "-2" means none.
Result<std::optional<std::uint32_t>> resolution_side(std::string_view text,
                                                     std::string_view error) {
  if (text == "-2") return std::optional<std::uint32_t>();
  auto value = parse_whole_number<std::uint32_t>(text);
  if (!value) return fail(std::string(error));
  return std::optional<std::uint32_t>(*value);
}

// The order of the checks decides. A GIF request wins over everything, then alpha wins over the
// container, so "--alpha --format mp4" gives ProResAlpha. The video codec is read only for mp4
// without alpha.
Result<Codec> output_codec(const OptionMap& options, std::string_view default_container) {
  const std::string container = option_value_or(options, "format", default_container);
  if (option_value(options, "output-format") == std::optional<std::string>("gif"))
    return Codec::Gif;
  if (container == "gif") return Codec::Gif;
  if (has_option(options, "alpha")) return Codec::ProResAlpha;
  if (container == "mov") return Codec::ProRes;
  if (container != "mp4") return fail("출력 컨테이너 오류");
  const std::string codec = option_value_or(options, "video-codec", "h264");
  if (codec == "h264") return Codec::H264;
  if (codec == "h265" || codec == "hevc") return Codec::Hevc;
  return fail("영상 코덱 오류");
}

// An absent option and an unreadable time both return nullopt, and only the second fills `error`.
// The caller has to check that text after each call, before it uses the result.
std::optional<double> optional_time(const OptionMap& options, std::string_view name,
                                    std::string* error) {
  auto text = option_value(options, name);
  if (!text) return std::nullopt;
  auto seconds = parse_time_seconds(*text);
  if (!seconds) {
    *error = seconds.error();
    return std::nullopt;
  }
  return *seconds;
}

}  // namespace

// An explicit "--start-frame" wins. Otherwise "--start" is read as a frame number for the three
// listed types, or for the qa_hq preset when no type is given at all. With "--type seq-to-mp4
// --start 1010" the first frame is 1010; with "--type video-to-mp4 --start 5" the 5 is not a frame
// number and the result is 1001.
Result<std::uint32_t> resolve_start_frame(const OptionMap& options) {
  std::string_view read = "start-frame";
  if (!option_given(options, "start-frame")) {
    if (auto type = option_value(options, "type")) {
      if (*type == "video-to-seq" || *type == "mov-to-aces" || *type == "seq-to-mp4")
        read = "start";
    } else if (option_value(options, "preset") == std::optional<std::string>("qa_hq")) {
      read = "start";
    }
  }
  return option_u32(options, read, 1001);
}

Result<EncodeSettings> build_output_options(const ParsedArgs& args,
                                            std::string_view default_container) {
  const OptionMap& o = args.options;
  EncodeSettings s;
  auto codec = output_codec(o, default_container);
  if (!codec) return std::move(codec).take_error();
  s.codec = *codec;

  // Width and height are set first, so a resolution other than "original" replaces both below. A
  // width of 640 followed by "1280:-2" ends as width 1280 with no height.
  if (auto w = option_value(o, "width")) {
    auto v = parse_whole_number<std::uint32_t>(*w);
    if (!v) return fail("너비 오류");
    s.width = *v;
  }
  if (auto h = option_value(o, "height")) {
    auto v = parse_whole_number<std::uint32_t>(*h);
    if (!v) return fail("높이 오류");
    s.height = *v;
  }
  if (auto resolution = resolution_option(o); resolution && *resolution != "original") {
    // Only the first colon splits the text, so "1280:720:1" leaves "720:1" to be parsed as the
    // height.
    auto colon = resolution->find(':');
    if (colon == std::string::npos) return fail("해상도는 width:height 형식입니다.");
    auto w = resolution_side(std::string_view(*resolution).substr(0, colon), "너비 오류");
    if (!w) return std::move(w).take_error();
    auto h = resolution_side(std::string_view(*resolution).substr(colon + 1), "높이 오류");
    if (!h) return std::move(h).take_error();
    s.width = *w;
    s.height = *h;
  }
  // A GIF is sized by its width alone, so the height is dropped in every case. "--gif-width" wins
  // over the other sizes, and "original" clears the width. With neither "--gif-width" nor
  // "--width" the width is 480, even when a resolution has set another one.
  if (s.codec == Codec::Gif) {
    if (auto gif_width = option_value(o, "gif-width")) {
      if (*gif_width == "original") {
        s.width = std::nullopt;
      } else {
        auto v = parse_whole_number<std::uint32_t>(*gif_width);
        if (!v) return fail("GIF 너비 오류");
        s.width = *v;
      }
    } else if (!option_given(o, "width")) {
      s.width = 480;
    }
    s.height = std::nullopt;
  }

  auto crf = option_u8(o, "crf", 18);
  if (!crf) return std::move(crf).take_error();
  s.crf = *crf;
  s.show_timecode = has_option(o, "timecode");
  s.show_frame_number = has_option(o, "frame-num");
  auto fps = option_f64(o, "framerate", 24);
  if (!fps) return std::move(fps).take_error();
  s.fps = *fps;
  auto first = resolve_start_frame(o);
  if (!first) return std::move(first).take_error();
  s.first_frame = *first;
  // The GIF rate and quality are read for every codec, so a bad value here fails an MP4 run too.
  auto gif_fps = option_u32(o, "gif-fps", 15);
  if (!gif_fps) return std::move(gif_fps).take_error();
  s.gif_fps = *gif_fps;
  // An absent option means that the GIF loops; has_option alone could not tell absent from
  // switched off.
  s.gif_loop = option_given(o, "gif-loop") ? has_option(o, "gif-loop") : true;
  const std::string quality = option_value_or(o, "gif-quality", "balanced");
  if (quality == "balanced")
    s.gif_quality = GifQuality::Balanced;
  else if (quality == "smooth")
    s.gif_quality = GifQuality::Smooth;
  else if (quality == "small")
    s.gif_quality = GifQuality::Small;
  else
    return fail("GIF 품질 오류");
  auto profile = option_u8(o, "prores-profile", 2);
  if (!profile) return std::move(profile).take_error();
  s.prores_profile = *profile;
  return s;
}

// Most values are copied as given, without a range check. The start frame is parsed first and
// written back as text, so an unreadable one fails the call before the object is built.
Result<json> build_conversion_options(const ParsedArgs& args) {
  const OptionMap& o = args.options;
  auto start_frame = resolve_start_frame(o);
  if (!start_frame) return std::move(start_frame).take_error();
  json out = {
      {"conversionType", option_value_or(o, "type", "video-to-mp4")},
      {"preserveAlpha", has_option(o, "alpha")},
      {"resolution", resolution_option(o).value_or("original")},
      {"showTimecode", has_option(o, "timecode")},
      {"showFrameNumber", has_option(o, "frame-num")},
      {"mp4Quality", option_value_or(o, "crf", "23")},
      {"videoCodec", option_value_or(o, "video-codec", "h264")},
      {"outputFormat",
       option_value(o, "output-format").value_or(option_value_or(o, "format", "png"))},
      {"framerate", option_value_or(o, "framerate", "24")},
      {"startFrame", std::to_string(*start_frame)},
      {"jpgQuality", option_value_or(o, "jpg-quality", "90")},
      {"proresProfile", option_value_or(o, "prores-profile", "2")},
      {"extractAll", has_option(o, "extract-all")},
  };
  // These keys are added only for options that have a value; otherwise the key is missing rather
  // than null.
  const std::pair<const char*, const char*> optional_texts[] = {
      {"name", "preset"},           {"ocioConfig", "ocio"},
      {"inColorspace", "in-space"}, {"outColorspace", "out-space"},
      {"planeName", "plane"},       {"iconvertPath", "iconvert"}};
  for (auto [key, option] : optional_texts)
    if (auto v = option_value(o, option)) out[key] = *v;
  // The clip keys exist only for GIF output. A time that was not given becomes null, while an
  // unreadable one ends the call.
  if (option_value(o, "output-format") == std::optional<std::string>("gif")) {
    std::string error;
    auto start = optional_time(o, "start", &error);
    if (!error.empty()) return fail(error);
    auto end = optional_time(o, "end", &error);
    if (!error.empty()) return fail(error);
    out["clipOutputFormat"] = "gif";
    out["clipStart"] = start ? json(*start) : json(nullptr);
    out["clipEnd"] = end ? json(*end) : json(nullptr);
    out["clipGifWidth"] = option_value_or(o, "gif-width", "480");
    out["clipGifFps"] = option_value_or(o, "gif-fps", "15");
    out["clipGifQuality"] = option_value_or(o, "gif-quality", "balanced");
    out["clipGifLoop"] = option_given(o, "gif-loop") ? has_option(o, "gif-loop") : true;
  }
  return out;
}

json build_grid_options(const OptionMap& o) {
  // A given value stays text and a default is a number: "--cols 6" gives "6", no option gives 4.
  auto text_or_number = [&](const char* name, int fallback) {
    auto v = option_value(o, name);
    return v ? json(*v) : json(fallback);
  };
  return {{"cols", text_or_number("cols", 4)},
          {"rows", text_or_number("rows", 5)},
          {"burnInFilename", option_given(o, "burn-in") ? has_option(o, "burn-in") : true},
          {"showTimecode", has_option(o, "timecode")},
          {"showFrameNumber", has_option(o, "frame-num")},
          {"resolution", resolution_option(o).value_or("original")}};
}

// Only the defaults follow the direction: the same two space names swap places. A name given on
// the command line is used as it stands in both directions.
ColorSettings resolve_color_settings(const OptionMap& o, bool towards_scene_linear) {
  ColorSettings c;
  c.config = option_given(o, "ocio") ? fs::path(*option_value(o, "ocio")) : resolve_ocio_config();
  c.input_space =
      option_value_or(o, "in-space", towards_scene_linear ? "Output - Rec.709" : "ACES - ACEScg");
  c.output_space =
      option_value_or(o, "out-space", towards_scene_linear ? "ACES - ACEScg" : "Output - Rec.709");
  return c;
}

}  // namespace vlmr
