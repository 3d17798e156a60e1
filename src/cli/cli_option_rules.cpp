/*
 * Decides whether a parsed command line may run, returning the first failure found.
 * validate_cli_args starts with rules for every command, that values are UTF-8 and certain ones
 * not empty, then ties options to the commands that accept them, then checks what single commands
 * require. It ends in check_media_option_values, which tests the numbers and formats of the media
 * commands. The order decides which message a command line with several mistakes gets, and the
 * later steps rely on the text checks having passed.
 */
#include "cli/cli_option_rules.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/cli_conversion_options.h"
#include "cli/cli_option_access.h"
#include "cli/cli_paths.h"
#include "convert/pipeline.h"
#include "foundation/errors.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "reference/reference_url.h"
#include "tools/tool_download.h"
#include "tools/tool_health.h"
#include "update/updates.h"

namespace vlmr {

namespace {

// Every value ends up in JSON text and in tool arguments: what cannot be
// text is refused, a path with the path's own text.
Status check_utf8_values(const OptionMap& options) {
  // Walks the whole map instead of using first_value, so a bad second value of a repeated option
  // is found too.
  for (const auto& [name, values] : options) {
    for (const auto& value : values) {
      if (is_valid_utf8(value)) continue;
      if (in_table(kPathOptionNames, name)) return fail(invalid_utf8_path_text(value));
      // The value goes into the message through utf8_lossy, since its raw bytes would make the
      // message itself invalid text.
      return fail(fmt::format("인수가 UTF-8 텍스트가 아닙니다: {}", utf8_lossy(value)));
    }
  }
  return {};
}

// Options besides the paths whose empty value would mean something else
// (the working folder, no colour space, no layer) and fail only after work
// began.
constexpr std::array<std::string_view, 4> kNonEmptyOptionNames = {"in-space", "out-space", "plane",
                                                                  "binary-base-url"};

// Every value of these options, repeated ones and bare inputs included: an
// unset variable in a script gives "", which must never add the working
// folder's clips to a run.
Status check_empty_values(const OptionMap& options) {
  for (const auto& [name, values] : options) {
    if (!in_table(kPathOptionNames, name) && !in_table(kNonEmptyOptionNames, name)) continue;
    // With the inputs "a.mov" and "" this fails, although first_value would show only "a.mov". An
    // option whose list holds no values passes.
    if (std::any_of(values.begin(), values.end(), [](const std::string& v) { return v.empty(); }))
      return fail(fmt::format("--{} 값이 필요합니다.", name));
  }
  return {};
}

}  // namespace

// The sole way in for a whole command line. It reads the arguments without changing them, and
// looks at the disk for "--ocio".
Status validate_cli_args(const ParsedArgs& args) {
  const OptionMap& o = args.options;
  const std::string& command = args.command;
  if (auto text = check_utf8_values(o); !text) return text;
  if (auto empty = check_empty_values(o); !empty) return empty;
  // These two groups decide which options may appear below; a new installer or tool command has to
  // be added here to be allowed its options.
  const bool installer = command == "install-update" || command == "rollback-update" ||
                         command == "update-status" || command == "recover-update";
  const bool tool_command = command == "tools" || command == "repair-tools";

  if (command == "install-update" && !option_given(o, "prepared-receipt"))
    return fail("--prepared-receipt가 필요합니다.");
  // The receipt and its command require each other: the test above refuses the command without the
  // option, this one the option without the command.
  if (option_given(o, "prepared-receipt") && command != "install-update")
    return fail("준비 기록은 install-update에서 사용해주세요.");
  // Being given is enough to fail, so "--restart-update=false" is refused with convert.
  if ((option_given(o, "app-path") || option_given(o, "restart-update")) && !installer)
    return fail("앱 설치 옵션은 앱 설치·복원 명령에서 사용해주세요.");
  // Flag truth is used here, so update-status accepts "--restart-update=false" but not the flag
  // switched on.
  if (has_option(o, "restart-update") && command != "install-update" &&
      command != "rollback-update")
    return fail("재시작 옵션은 설치·복원에서 사용해주세요.");
  // The command is tested before the address, so a misplaced option is reported as such even when
  // its address is malformed too.
  if (const std::string* url = first_value(o, "update-manifest-url")) {
    if (command != "check-update" && command != "prepare-update")
      return fail("업데이트 주소는 check-update 또는 prepare-update에서 사용해주세요.");
    if (auto parsed = parse_secure_url(*url); !parsed) return std::move(parsed).take_error();
  }
  if (!tool_command && (option_given(o, "tool") || option_given(o, "tool-path")))
    return fail("--tool은 tools 또는 repair-tools에서 사용해주세요.");
  if (tool_command) {
    if (const std::string* tool = first_value(o, "tool")) {
      // "all" stands for no single tool, so it is accepted only by repair-tools; with the tools
      // command it fails as an unknown name.
      if (!is_media_tool_name(*tool) && !(*tool == "all" && command == "repair-tools"))
        return fail("알 수 없는 미디어 도구입니다.");
    }
    // A path needs one named tool to belong to, so repair-tools refuses it even with "--tool".
    if (option_given(o, "tool-path") && (command != "tools" || !option_given(o, "tool")))
      return fail("--tool-path에는 tools --tool이 필요합니다.");
  }
  if (command != "repair-tools" &&
      (option_given(o, "binary-base-url") || option_given(o, "rollback-tools")))
    return fail("복구 옵션은 repair-tools에서 사용해주세요.");
  if (command == "repair-tools") {
    // A rollback that is switched on takes no tool or address beside it. "--rollback-tools=no" may
    // stand with either, since the flag is read by its truth.
    if (has_option(o, "rollback-tools") &&
        (option_given(o, "tool") || option_given(o, "binary-base-url")))
      return fail("되돌리기에는 다른 복구 옵션을 함께 사용할 수 없습니다.");
    const std::string* base = first_value(o, "binary-base-url");
    // The default address passes through the same check as a typed one, and this happens for a
    // rollback as well.
    auto checked = check_tool_base_url(base ? *base : default_binary_base_url());
    if (!checked) return std::move(checked).take_error();
  }
  // Both are read as flags, so "--json=off" together with "--jsonl-progress" is accepted.
  if (has_option(o, "json") && has_option(o, "jsonl-progress"))
    return fail("--json과 --jsonl-progress를 함께 사용할 수 없습니다.");
  // A colour configuration that is not there is refused before an output
  // folder is made for a run that could only fail.
  if (auto config = option_value(o, "ocio")) {
    auto path = absolute_path(*config);
    if (!path) return std::move(path).take_error();
    struct stat st;
    // Only existence is tested: a folder passes, and the contents are not read. The error text is
    // taken directly after the failed call, before other work can replace the system's error.
    if (::stat(path->c_str(), &st) != 0)
      return fail(fmt::format("--ocio 설정 파일을 열 수 없습니다: {}", last_io_error_text(*path)));
  }
  if (command == "report" && !option_given(o, "report-file"))
    return fail("--report-file이 필요합니다.");
  if (command == "download") {
    const std::string* url = first_value(o, "url");
    if (!url) return fail("--url이 필요합니다.");
    if (auto link = check_reference_url(*url); !link) return link;
    const std::string* format = first_value(o, "output-format");
    // Past this point a format that is present can only be "gif", which is why the tests below ask
    // just whether it is there.
    if (format && *format != "gif")
      return fail(
          "다운로드 출력 형식은 gif만 지원합니다. 일반 다운로드는 --output-format을 "
          "생략해주세요.");
    const std::string* start = first_value(o, "start");
    const std::string* end = first_value(o, "end");
    // A GIF without a start stops here; a GIF with a start but no end is caught by the pair test
    // that follows.
    if (format && !start) return fail("레퍼런스 GIF에는 --start와 --end가 필요합니다.");
    // True when exactly one end of the section was given; neither is fine for a plain download.
    if ((start != nullptr) != (end != nullptr))
      return fail("구간에는 --start와 --end가 모두 필요합니다.");
    if (start && end) {
      auto end_seconds = parse_time_seconds(*end);
      if (!end_seconds) return std::move(end_seconds).take_error();
      auto start_seconds = parse_time_seconds(*start);
      if (!start_seconds) return std::move(start_seconds).take_error();
      // Compared as seconds, not as text: "0:50" to "1:10" is 50 to 70 and passes, while "1:30" to
      // "90" is an empty section and fails.
      if (!(*end_seconds > *start_seconds)) return fail("종료 시간은 시작 시간보다 커야 합니다.");
    }
  }
  if ((command == "grid" || command == "scenes" || command == "convert" || command == "inspect") &&
      !option_given(o, "input"))
    return fail("--input이 필요합니다.");
  // Comes last, so a missing input is reported before any bad number. Commands without media
  // options pass straight through.
  return check_media_option_values(args);
}

// ---- The media commands' option values ----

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

// Builds on the set above, so a type added there is known here without a second entry.
bool known_conversion_type(std::string_view type) {
  return reads_output_settings(type) || type == "mov-to-aces" || type == "aces-to-png" ||
         type == "exr-extract";
}

// A whole number within [low, high]; any other text fails with the range.
Status whole_in_range(const OptionMap& o, std::string_view name, std::uint64_t low,
                      std::uint64_t high) {
  auto text = option_value(o, name);
  if (!text) return {};
  // Text that is no whole number shares the range message: for workers, "0", "17" and "abc" all
  // fail with 1~16.
  auto value = parse_whole_number<std::uint64_t>(*text);
  if (!value || *value < low || *value > high)
    return fail(option_range_text(name, fmt::format("{}~{}", low, high)));
  return {};
}

// The option the user typed for the CRF: "--quality" fills it when "--crf"
// is not on the command line.
std::string_view crf_option_name(const ParsedArgs& args) {
  const bool typed = std::any_of(args.raw_args.begin(), args.raw_args.end(), [](const auto& a) {
    return a == "--crf" || starts_with(a, "--crf=");
  });
  // When "--crf" was typed it is named even if "--quality" stands beside it; with neither typed
  // nor given, the name is "crf".
  return !typed && option_given(args.options, "quality") ? "quality" : "crf";
}

// The ranges an encode accepts, checked on the settings the options give.
Status check_output_settings(const ParsedArgs& args, const EncodeSettings& s) {
  const OptionMap& o = args.options;
  if (s.crf > 51) return fail(option_range_text(crf_option_name(args), "0~51"));
  auto even_size = [](std::optional<std::uint32_t> v) {
    // Both limits are even, so 2 and 16384 themselves pass; 16386 fails on the limit and 721 on
    // being odd.
    return !v || (*v >= 2 && *v <= 16384 && *v % 2 == 0);
  };
  const bool from_resolution =
      resolution_option(o).value_or("original") != "original" && s.codec != Codec::Gif;
  const std::string_view size_range = "2~16384의 짝수";
  if (!even_size(s.width)) {
    std::string_view name = "width";
    if (s.codec == Codec::Gif && option_given(o, "gif-width")) name = "gif-width";
    // Set after the GIF name, but the two cannot meet, because from_resolution is false for GIF.
    if (from_resolution) name = option_given(o, "resolution") ? "resolution" : "res";
    return fail(option_range_text(name, size_range));
  }
  if (!even_size(s.height))
    return fail(option_range_text(
        from_resolution ? (option_given(o, "resolution") ? "resolution" : "res") : "height",
        size_range));
  // Zero is refused and 240 accepted; fractions such as 23.976 pass.
  if (!std::isfinite(s.fps) || s.fps <= 0 || s.fps > 240)
    return fail(option_range_text("framerate", "0 초과 240 이하"));
  if (s.gif_fps < 1 || s.gif_fps > 60) return fail(option_range_text("gif-fps", "1~60"));
  if (s.prores_profile > 5) return fail(option_range_text("prores-profile", "0~5"));
  // This one is tested as typed text, because reading it by flag truth would take a slip such as
  // "flase" as on.
  if (auto loop = option_value(o, "gif-loop"); loop && !is_flag_word(*loop))
    return fail(option_choice_text("gif-loop", "true, false"));
  return {};
}

// The option `resolve_start_frame` reads, and its range.
Status check_start_frame(const OptionMap& o) {
  // A start that cannot be resolved keeps its own error; the range is tested only on a number that
  // was obtained.
  auto first = resolve_start_frame(o);
  if (!first) return std::move(first).take_error();
  if (*first > kMaxStartFrame) {
    const std::string_view name =
        option_given(o, "start-frame") || !option_given(o, "start") ? "start-frame" : "start";
    return fail(option_range_text(name, fmt::format("0~{}", kMaxStartFrame)));
  }
  return {};
}

// The type comes first because it selects the later checks. Worker and retry counts apply to every
// type, the rest only to the types that use them.
Status check_convert(const ParsedArgs& args) {
  const OptionMap& o = args.options;
  const std::string type = option_value(o, "type").value_or("video-to-mp4");
  if (!known_conversion_type(type)) return fail("알 수 없는 변환 방식입니다.");
  // Single runs and batches alike: the same values run either way.
  if (auto w = whole_in_range(o, "workers", 1, 16); !w) return w;
  if (auto r = whole_in_range(o, "retries", 0, 3); !r) return r;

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
    // Only clip-to-gif builds its settings as "gif"; image sequences go through the "mp4" settings
    // like the video types.
    auto settings = build_output_options(args, type == "clip-to-gif" ? "gif" : "mp4");
    if (!settings) return std::move(settings).take_error();
    if (auto checked = check_output_settings(args, *settings); !checked) return checked;
    if (type == "video-to-seq")
      if (auto q = whole_in_range(o, "jpg-quality", 1, 100); !q) return q;
  }
  // clip-to-gif and video-to-mp4 are left out, so a start frame is not tested for them here.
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

// Can be called for any command: those outside the five media commands succeed at once, before a
// value is read.
Status check_media_option_values(const ParsedArgs& args) {
  const std::string& command = args.command;
  if (command != "convert" && command != "grid" && command != "scenes" && command != "download" &&
      command != "inspect")
    return {};
  for (std::string_view name : kPathOptions)
    if (auto value = option_value(args.options, name); value && value->empty())
      return fail(fmt::format("--{} 값이 필요합니다.", name));
  if (command == "inspect") return {};
  if (command == "convert") return check_convert(args);
  if (command == "download" &&
      option_value(args.options, "output-format") == std::optional<std::string>("gif")) {
    // Uses the same settings and ranges as clip-to-gif, so a GIF width of 481 is refused for a
    // download as it is for a conversion.
    auto settings = build_output_options(args, "gif");
    if (!settings) return std::move(settings).take_error();
    return check_output_settings(args, *settings);
  }
  return {};
}

}  // namespace vlmr
