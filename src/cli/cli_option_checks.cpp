/*
 * Checks the option values of the media commands and returns the first failure as text that names
 * the option. Control enters at check_media_option_values, which refuses empty paths and then
 * branches: convert goes through check_convert, a GIF download goes straight to the output
 * settings, and the other commands need nothing more. Encode ranges are tested on the settings
 * that build_output_options derives, not on the raw text, so the helpers must work back to the
 * option that supplied a bad number.
 */
#include "cli/cli_option_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "cli/cli_conversion_options.h"
#include "cli/cli_option_access.h"
#include "convert/pipeline.h"
#include "foundation/text.h"

namespace vlmr {

namespace {

// Path options whose empty value would silently mean the working folder.
constexpr std::array<std::string_view, 3> kPathOptions = {"input", "output", "out-dir"};

// The conversion types whose output settings come from the options.
bool reads_output_settings(std::string_view type) {
  return type == "video-to-mp4" || type == "clip-to-gif" || type == "video-to-seq" ||
         type == "seq-to-mp4";
}

// The types that read their image format from "--output-format".
bool reads_image_format(std::string_view type) {
  return type == "video-to-seq" || type == "exr-extract";
}

bool known_conversion_type(std::string_view type) {
  return reads_output_settings(type) || type == "mov-to-aces" || type == "aces-to-png" ||
         type == "exr-extract";
}

// A whole number within [low, high]; any other text fails with the range.
Status whole_in_range(const OptionMap& o, std::string_view name, std::uint64_t low,
                      std::uint64_t high) {
  // Absence passes, so a default is not tested here. With the range 0 to 3, "4" and "two" fail
  // with the same text.
  auto text = option_value(o, name);
  if (!text) return {};
  auto value = parse_whole_number<std::uint64_t>(*text);
  if (!value || *value < low || *value > high)
    return fail(option_range_text(name, fmt::format("{}~{}", low, high)));
  return {};
}

// The option the user typed for the CRF: "--quality" fills it when "--crf"
// is not on the command line.
std::string_view crf_option_name(const ParsedArgs& args) {
  // The raw arguments are searched because the option map alone does not show which of the two
  // names was typed. The "=" in the prefix keeps longer names that begin with "--crf" from
  // matching.
  const bool typed = std::any_of(args.raw_args.begin(), args.raw_args.end(), [](const auto& a) {
    return a == "--crf" || starts_with(a, "--crf=");
  });
  return !typed && option_given(args.options, "quality") ? "quality" : "crf";
}

// The ranges an encode accepts, checked on the settings the options give.
Status check_output_settings(const ParsedArgs& args, const EncodeSettings& s) {
  const OptionMap& o = args.options;
  if (s.crf > 51) return fail(option_range_text(crf_option_name(args), "0~51"));
  // An unset size passes; 1080 passes, while 1081 and 0 fail.
  auto even_size = [](std::optional<std::uint32_t> v) {
    return !v || (*v >= 2 && *v <= 16384 && *v % 2 == 0);
  };
  // A resolution other than "original" takes the blame for a bad size, except for GIF, where the
  // width options are named instead.
  const bool from_resolution =
      resolution_option(o).value_or("original") != "original" && s.codec != Codec::Gif;
  const std::string_view size_range = "2~16384의 짝수";
  if (!even_size(s.width)) {
    std::string_view name = "width";
    if (s.codec == Codec::Gif && option_given(o, "gif-width")) name = "gif-width";
    if (from_resolution) name = option_given(o, "resolution") ? "resolution" : "res";
    return fail(option_range_text(name, size_range));
  }
  if (!even_size(s.height))
    return fail(option_range_text(
        from_resolution ? (option_given(o, "resolution") ? "resolution" : "res") : "height",
        size_range));
  // The finite test is needed for NaN, which compares false with both limits and would pass them.
  if (!std::isfinite(s.fps) || s.fps <= 0 || s.fps > 240)
    return fail(option_range_text("framerate", "0 초과 240 이하"));
  if (s.gif_fps < 1 || s.gif_fps > 60) return fail(option_range_text("gif-fps", "1~60"));
  if (s.prores_profile > 5) return fail(option_range_text("prores-profile", "0~5"));
  if (auto loop = option_value(o, "gif-loop"); loop && !is_flag_word(*loop))
    return fail(option_choice_text("gif-loop", "true, false"));
  return {};
}

// The option `resolve_start_frame` reads, and its range.
Status check_start_frame(const OptionMap& o) {
  auto first = resolve_start_frame(o);
  if (!first) return std::move(first).take_error();
  if (*first > kMaxStartFrame) {
    // "start" is named only when it was given without "start-frame"; with both or neither, the
    // message names "start-frame".
    const std::string_view name =
        option_given(o, "start-frame") || !option_given(o, "start") ? "start-frame" : "start";
    return fail(option_range_text(name, fmt::format("0~{}", kMaxStartFrame)));
  }
  return {};
}

Status check_convert(const ParsedArgs& args) {
  const OptionMap& o = args.options;
  const std::string type = option_value(o, "type").value_or("video-to-mp4");
  if (!known_conversion_type(type)) return fail("알 수 없는 변환 방식입니다.");
  // Single runs and batches alike: the same values run either way.
  if (auto w = whole_in_range(o, "workers", 1, 16); !w) return w;
  if (auto r = whole_in_range(o, "retries", 0, 3); !r) return r;

  // Types that read the format accept only what image_format_option knows, so "gif" fails for
  // them. The other branch tolerates "gif", and aces-to-png lets any text through.
  if (reads_image_format(type)) {
    if (auto format = image_format_option(o); !format) return std::move(format).take_error();
  } else if (auto format = option_value(o, "output-format");
             format && type != "aces-to-png" && *format != "png" && *format != "jpg" &&
             *format != "jpeg" && *format != "exr" && *format != "gif") {
    // The video types write their own container; an image format is
    // ignored there, anything else is a mistake.
    return fail(option_choice_text("output-format", "png, jpg, exr, gif"));
  }
  if (reads_output_settings(type)) {
    // The settings must build before their ranges can be tested; a value that does not parse
    // already fails here with its own error.
    auto settings = build_output_options(args, type == "clip-to-gif" ? "gif" : "mp4");
    if (!settings) return std::move(settings).take_error();
    if (auto checked = check_output_settings(args, *settings); !checked) return checked;
    // Checked for image sequences whatever their format, so a bad "--jpg-quality" also stops a PNG
    // run.
    if (type == "video-to-seq")
      if (auto q = whole_in_range(o, "jpg-quality", 1, 100); !q) return q;
  }
  if (type == "video-to-seq" || type == "mov-to-aces" || type == "seq-to-mp4")
    if (auto start = check_start_frame(o); !start) return start;
  return {};
}

}  // namespace

std::string option_range_text(std::string_view option, std::string_view range) {
  return fmt::format("--{} 값은 {} 범위여야 합니다.", option, range);
}

std::string option_choice_text(std::string_view option, std::string_view choices) {
  return fmt::format("--{} 값은 {} 중 하나여야 합니다.", option, choices);
}

Status check_media_option_values(const ParsedArgs& args) {
  const std::string& command = args.command;
  if (command != "convert" && command != "grid" && command != "scenes" && command != "download" &&
      command != "inspect")
    return {};
  // Runs before the branch on the command, so inspect gets this check too. An absent option
  // passes; only an empty first value fails.
  for (std::string_view name : kPathOptions)
    if (auto value = option_value(args.options, name); value && value->empty())
      return fail(fmt::format("--{} 값이 필요합니다.", name));
  if (command == "inspect") return {};
  if (command == "convert") return check_convert(args);
  // An absent format compares unequal to "gif", so a plain download skips the encode ranges.
  if (command == "download" &&
      option_value(args.options, "output-format") == std::optional<std::string>("gif")) {
    auto settings = build_output_options(args, "gif");
    if (!settings) return std::move(settings).take_error();
    return check_output_settings(args, *settings);
  }
  return {};
}

}  // namespace vlmr
