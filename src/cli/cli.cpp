#include "cli/cli.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "batch/queue.h"
#include "cli/cli_maintenance.h"
#include "cli/cli_media_run.h"
#include "cli/cli_option_checks.h"
#include "cli/cli_output.h"
#include "cli/cli_results.h"
#include "convert/pipeline_color.h"
#include "convert/pipeline_inputs.h"
#include "convert/preset.h"
#include "foundation/date.h"
#include "foundation/errors.h"
#include "foundation/json_io.h"
#include "foundation/media_probe.h"
#include "foundation/paths.h"
#include "foundation/stop_signals.h"
#include "foundation/text.h"
#include "reference/reference_url.h"
#include "report/diagnostics.h"
#include "tools/tool_download.h"
#include "tools/tool_resolve.h"
#include "update/updates.h"

namespace vlmr {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// ---- name tables ----

constexpr std::array<std::string_view, 11> kFlagNames = {
    "restart-update", "json",    "jsonl-progress", "dry-run",        "alpha",     "timecode",
    "frame-num",      "burn-in", "extract-all",    "rollback-tools", "bug-report"};

constexpr std::array<std::string_view, 18> kCommandNames = {
    "help",          "version",        "capabilities",   "presets",
    "inspect",       "convert",        "grid",           "download",
    "scenes",        "report",         "tools",          "repair-tools",
    "check-update",  "prepare-update", "install-update", "rollback-update",
    "update-status", "recover-update"};

// clang-format off
constexpr std::array<std::string_view, 51> kValueOptionNames = {
    "input", "type", "output", "out-dir", "start", "end", "format", "video-codec", "crf",
    "output-format", "framerate", "start-frame", "ocio", "in-space", "out-space", "plane", "cols",
    "rows", "cell-width", "cell-height", "background", "url", "quality", "threshold",
    "min-scene-length", "report-file", "preset", "res", "resolution", "width", "height", "gif-fps",
    "gif-width", "gif-quality", "gif-loop", "prores-profile", "jpg-quality", "workers", "retries",
    "issue", "cmd", "logs", "steps", "note", "tool", "iconvert", "tool-path", "binary-base-url",
    "update-manifest-url", "prepared-receipt", "app-path"};
// clang-format on

struct Alias {
  std::string_view given;
  std::string_view stored;
};
constexpr std::array<Alias, 6> kAliases = {{{"fps", "framerate"},
                                            {"jpeg", "jpg-quality"},
                                            {"dryrun", "dry-run"},
                                            {"exit-json", "json"},
                                            {"presetName", "preset"},
                                            {"check-tools", "tools"}}};

// Preset member (camelCase) -> the option it fills, in the order applied.
struct PresetField {
  std::string_view member;
  std::string_view option;
};
constexpr std::array<PresetField, 10> kPresetFields = {{{"conversionType", "type"},
                                                        {"preserveAlpha", "alpha"},
                                                        {"showTimecode", "timecode"},
                                                        {"showFrameNumber", "frame-num"},
                                                        {"resolution", "resolution"},
                                                        {"videoCodec", "video-codec"},
                                                        {"framerate", "framerate"},
                                                        {"outputFormat", "output-format"},
                                                        {"inColorspace", "in-space"},
                                                        {"outColorspace", "out-space"}}};

template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

bool is_command_name(std::string_view name) { return in_table(kCommandNames, name); }

std::string_view canonical_name(std::string_view name) {
  for (const auto& alias : kAliases)
    if (alias.given == name) return alias.stored;
  return name;
}

// A following argument that an option takes as its value: anything but a
// "--" option, so "-5" and a lone "-" are values.
bool usable_as_value(std::string_view arg) { return arg.size() < 2 || !starts_with(arg, "--"); }

void append_value(OptionMap& options, std::string_view name, std::string value) {
  options[std::string(name)].push_back(std::move(value));
}

const std::string* first_value(const OptionMap& options, std::string_view name) {
  auto it = options.find(std::string(name));
  if (it == options.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

std::string lossy_path_text(const fs::path& path) { return utf8_lossy(path.native()); }

// The last component of a path the way a component walk sees it: repeated
// separators and "." parts after the first are no components at all.
struct PathTail {
  std::string_view last;    // empty for a path of only "/"
  std::string_view parent;  // the text before `last`, trailing "/" removed
  bool has_parent = false;
};

PathTail split_path_tail(std::string_view text) {
  // Drop trailing separators and "." parts ("/a/./" ends in "a").
  for (;;) {
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    if (text.size() >= 2 && text.substr(text.size() - 2) == "/.") {
      text.remove_suffix(2);
      if (text.empty()) text = "/";
      continue;
    }
    break;
  }
  PathTail tail;
  if (text == "/" || text.empty()) return tail;
  const auto slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    tail.last = text;
    tail.parent = "";
    tail.has_parent = true;
    return tail;
  }
  tail.last = text.substr(slash + 1);
  std::string_view parent = text.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) parent = "/";
  tail.parent = parent;
  tail.has_parent = true;
  return tail;
}

template <class T>
Result<T> option_decimal(const OptionMap& options, std::string_view name, T fallback) {
  const std::string* text = first_value(options, name);
  if (!text) return fallback;
  auto parsed = parse_decimal<T>(*text);
  if (auto* value = std::get_if<T>(&parsed)) return *value;
  return fail(fmt::format("--{} 값이 올바르지 않습니다.", name));
}

std::string preset_field_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return dump_json(value);
}

}  // namespace

// ---- parser ----

namespace {

// Letters, digits and "-" only, as every command name is written.
bool looks_like_command_word(std::string_view arg) {
  return !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

bool is_flag_word(std::string_view text) {
  static constexpr std::array<std::string_view, 8> kWords = {"0",   "1",   "no",   "on",
                                                             "off", "yes", "true", "false"};
  return in_table(kWords, ascii_lower(text));
}

Result<ParsedArgs> parse_cli_args(const std::vector<std::string>& args) {
  ParsedArgs parsed;
  parsed.raw_args = args;

  std::size_t i = 0;
  if (!args.empty() && is_command_name(args[0])) {
    parsed.command = args[0];
    i = 1;
  } else if (!args.empty() && !starts_with(args[0], "-")) {
    // A mistyped command ("convrt", "SERVE") must not pass for help.
    return fail(std::string(kUnsupportedCommandText));
  }
  const bool input_named = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a == "--input" || starts_with(a, "--input=");
  });

  OptionMap& options = parsed.options;
  // A word where the command word would stand ("--json convrt"): no command
  // named before it and no input list it could continue. Paths and links
  // (with a "/", "." or ":") stay bare inputs.
  bool command_named = i == 1;
  bool stray_word = false;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h") {
      parsed.command = "help";
      command_named = true;
      continue;
    }
    if (!starts_with(arg, "--")) {
      if (!command_named && !option_given(options, "input") && looks_like_command_word(arg))
        stray_word = true;
      append_value(options, parsed.command == "download" ? "url" : "input", arg);
      continue;
    }
    std::string_view rest = std::string_view(arg).substr(2);
    std::optional<std::string> inline_value;
    if (const auto eq = rest.find('='); eq != std::string_view::npos) {
      inline_value = std::string(rest.substr(eq + 1));
      rest = rest.substr(0, eq);
    }
    const std::string name(canonical_name(rest));
    const bool command = is_command_name(name);
    const bool has_next = i + 1 < args.size();

    if (command) {
      parsed.command = name;
      command_named = true;
      // The older "--convert <type>" and "--download=<link>" forms carry a
      // value of their own.
      if (name == "convert") {
        if (inline_value) {
          append_value(options, input_named ? "type" : "input", std::move(*inline_value));
          continue;
        }
        if (input_named && has_next && usable_as_value(args[i + 1])) {
          append_value(options, "type", args[++i]);
          continue;
        }
      } else if (name == "download" && inline_value) {
        append_value(options, "url", std::move(*inline_value));
        continue;
      }
    }
    if (command || in_table(kFlagNames, name)) {
      std::string value = "true";
      if (inline_value) {
        value = std::move(*inline_value);
      } else if (!command && has_next && is_flag_word(args[i + 1])) {
        value = args[++i];
      }
      append_value(options, name, std::move(value));
      continue;
    }
    if (in_table(kValueOptionNames, name)) {
      if (inline_value) {
        append_value(options, name, std::move(*inline_value));
      } else if (has_next && usable_as_value(args[i + 1])) {
        append_value(options, name, args[++i]);
      } else {
        return fail(fmt::format("--{} 값이 필요합니다.", name));
      }
      continue;
    }
    return fail(fmt::format("알 수 없는 옵션: --{}", utf8_lossy(name)));
  }

  if (stray_word && !command_named && !option_given(options, "preset"))
    return fail(std::string(kUnsupportedCommandText));
  if (const std::string* format = first_value(options, "output-format");
      format && ascii_lower(*format) == "gif")
    options["output-format"] = {"gif"};
  if (option_given(options, "preset") && parsed.command == "help") parsed.command = "convert";

  if (parsed.command == "convert") {
    if (!option_given(options, "output-format")) {
      if (const std::string* format = first_value(options, "format");
          format &&
          (*format == "png" || *format == "jpg" || *format == "exr" || *format == "jpeg")) {
        std::string moved = *format;
        options.erase("format");
        options["output-format"] = {std::move(moved)};
      }
    }
    if (const std::string* name = first_value(options, "preset")) {
      auto preset = lookup_builtin_preset(*name);
      if (!preset) return fail("알 수 없는 프리셋입니다. --presets로 확인해주세요.");
      if (preset->is_object() && !preset->empty()) {
        for (const auto& field : kPresetFields) {
          if (option_given(options, field.option)) continue;
          if (field.option == "resolution" && option_given(options, "res")) continue;
          auto member = preset->find(std::string(field.member));
          if (member == preset->end()) continue;
          options[std::string(field.option)] = {preset_field_text(*member)};
        }
      }
    }
    if (!option_given(options, "crf")) {
      const std::string* quality = first_value(options, "quality");
      options["crf"] = {quality ? *quality : std::string("23")};
    }
    if (const std::string* format = first_value(options, "output-format");
        format && *format == "gif")
      options["type"] = {"clip-to-gif"};
  }
  return parsed;
}

// ---- accessors ----

bool option_given(const OptionMap& options, std::string_view name) {
  return first_value(options, name) != nullptr;
}

bool has_option(const OptionMap& options, std::string_view name) {
  const std::string* value = first_value(options, name);
  if (!value) return false;
  const std::string lower = ascii_lower(*value);
  return lower != "0" && lower != "no" && lower != "off" && lower != "false";
}

std::optional<std::string> option_value(const OptionMap& options, std::string_view name) {
  if (const std::string* value = first_value(options, name)) return *value;
  return std::nullopt;
}

std::string option_value_or(const ParsedArgs& args, std::string_view name,
                            std::string_view fallback) {
  if (const std::string* value = first_value(args.options, name)) return *value;
  return std::string(fallback);
}

Result<double> option_f64(const OptionMap& options, std::string_view name, double fallback) {
  const std::string* text = first_value(options, name);
  if (!text) return fallback;
  if (auto value = parse_f64(*text)) return *value;
  return fail(fmt::format("--{} 값이 올바르지 않습니다.", name));
}

Result<std::uint8_t> option_u8(const OptionMap& options, std::string_view name,
                               std::uint8_t fallback) {
  return option_decimal<std::uint8_t>(options, name, fallback);
}

Result<std::uint32_t> option_u32(const OptionMap& options, std::string_view name,
                                 std::uint32_t fallback) {
  return option_decimal<std::uint32_t>(options, name, fallback);
}

Result<std::uint64_t> option_usize(const OptionMap& options, std::string_view name,
                                   std::uint64_t fallback) {
  return option_decimal<std::uint64_t>(options, name, fallback);
}

std::variant<std::uint32_t, DecimalError> parse_decimal_u32(std::string_view text) {
  return parse_decimal<std::uint32_t>(text);
}

Result<ImageFormat> image_format_option(const OptionMap& options) {
  const std::string* text = first_value(options, "output-format");
  const std::string_view format = text ? std::string_view(*text) : "png";
  if (format == "png") return ImageFormat::Png;
  if (format == "jpg" || format == "jpeg") return ImageFormat::Jpeg;
  if (format == "exr") return ImageFormat::Exr;
  return fail("이미지 출력 형식 오류");
}

std::optional<std::string> resolution_option(const OptionMap& options) {
  if (auto value = option_value(options, "resolution")) return value;
  return option_value(options, "res");
}

Result<double> parse_time_seconds(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto colon = text.find(':');
    fields.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  if (fields.size() > 3) return fail("시간 형식 오류");
  double total = 0.0;
  for (auto field : fields) {
    auto value = parse_f64(field);
    if (!value) return fail("시간 형식 오류");
    if (!std::isfinite(*value) || *value < 0.0)
      return fail("시간은 0 이상의 유한한 값이어야 합니다.");
    total = total * 60.0 + *value;
  }
  if (!std::isfinite(total)) return fail("시간 범위 초과");
  return total;
}

// ---- option rules ----

namespace {

// Options whose values name files or folders.
constexpr std::array<std::string_view, 9> kPathOptionNames = {
    "input",     "output",   "out-dir",         "ocio", "report-file", "iconvert",
    "tool-path", "app-path", "prepared-receipt"};

// Every value ends up in JSON text and in tool arguments: what cannot be
// text is refused, a path with the path's own text.
Status check_utf8_values(const OptionMap& options) {
  for (const auto& [name, values] : options) {
    for (const auto& value : values) {
      if (is_valid_utf8(value)) continue;
      if (in_table(kPathOptionNames, name)) return fail(invalid_utf8_path_text(value));
      return fail(fmt::format("인수가 UTF-8 텍스트가 아닙니다: {}", utf8_lossy(value)));
    }
  }
  return {};
}

}  // namespace

Status validate_cli_args(const ParsedArgs& args) {
  const OptionMap& o = args.options;
  const std::string& command = args.command;
  if (auto text = check_utf8_values(o); !text) return text;
  const bool installer = command == "install-update" || command == "rollback-update" ||
                         command == "update-status" || command == "recover-update";
  const bool tool_command = command == "tools" || command == "repair-tools";

  if (command == "install-update" && !option_given(o, "prepared-receipt"))
    return fail("--prepared-receipt가 필요합니다.");
  if (option_given(o, "prepared-receipt") && command != "install-update")
    return fail("준비 기록은 install-update에서 사용해주세요.");
  if ((option_given(o, "app-path") || option_given(o, "restart-update")) && !installer)
    return fail("앱 설치 옵션은 앱 설치·복원 명령에서 사용해주세요.");
  if (has_option(o, "restart-update") && command != "install-update" &&
      command != "rollback-update")
    return fail("재시작 옵션은 설치·복원에서 사용해주세요.");
  if (const std::string* url = first_value(o, "update-manifest-url")) {
    if (command != "check-update" && command != "prepare-update")
      return fail("업데이트 주소는 check-update 또는 prepare-update에서 사용해주세요.");
    if (auto parsed = parse_secure_url(*url); !parsed) return std::move(parsed).take_error();
  }
  if (!tool_command && (option_given(o, "tool") || option_given(o, "tool-path")))
    return fail("--tool은 tools 또는 repair-tools에서 사용해주세요.");
  if (tool_command) {
    if (const std::string* tool = first_value(o, "tool")) {
      if (!is_media_tool_name(*tool) && !(*tool == "all" && command == "repair-tools"))
        return fail("알 수 없는 미디어 도구입니다.");
    }
    if (option_given(o, "tool-path") && (command != "tools" || !option_given(o, "tool")))
      return fail("--tool-path에는 tools --tool이 필요합니다.");
  }
  if (command != "repair-tools" &&
      (option_given(o, "binary-base-url") || option_given(o, "rollback-tools")))
    return fail("복구 옵션은 repair-tools에서 사용해주세요.");
  if (command == "repair-tools") {
    if (has_option(o, "rollback-tools") &&
        (option_given(o, "tool") || option_given(o, "binary-base-url")))
      return fail("되돌리기에는 다른 복구 옵션을 함께 사용할 수 없습니다.");
    const std::string* base = first_value(o, "binary-base-url");
    auto checked = check_tool_base_url(base ? *base : default_binary_base_url());
    if (!checked) return std::move(checked).take_error();
  }
  if (has_option(o, "json") && has_option(o, "jsonl-progress"))
    return fail("--json과 --jsonl-progress를 함께 사용할 수 없습니다.");
  // An empty path would silently mean the working folder.
  for (std::string_view name : {"report-file", "ocio"})
    if (auto value = option_value(o, name); value && value->empty())
      return fail(fmt::format("--{} 값이 필요합니다.", name));
  // A colour configuration that is not there is refused before an output
  // folder is made for a run that could only fail.
  if (auto config = option_value(o, "ocio")) {
    auto path = absolute_path(*config);
    if (!path) return std::move(path).take_error();
    struct stat st;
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
    if (format && *format != "gif")
      return fail(
          "다운로드 출력 형식은 gif만 지원합니다. 일반 다운로드는 --output-format을 "
          "생략해주세요.");
    const std::string* start = first_value(o, "start");
    const std::string* end = first_value(o, "end");
    if (format && !start) return fail("레퍼런스 GIF에는 --start와 --end가 필요합니다.");
    if ((start != nullptr) != (end != nullptr))
      return fail("구간에는 --start와 --end가 모두 필요합니다.");
    if (start && end) {
      auto end_seconds = parse_time_seconds(*end);
      if (!end_seconds) return std::move(end_seconds).take_error();
      auto start_seconds = parse_time_seconds(*start);
      if (!start_seconds) return std::move(start_seconds).take_error();
      if (!(*end_seconds > *start_seconds)) return fail("종료 시간은 시작 시간보다 커야 합니다.");
    }
  }
  if ((command == "grid" || command == "scenes" || command == "convert" || command == "inspect") &&
      !option_given(o, "input"))
    return fail("--input이 필요합니다.");
  return check_media_option_values(args);
}

// ---- paths and listings ----

Result<std::string> option_absolute_path(const OptionMap& options, std::string_view name) {
  const std::string* value = first_value(options, name);
  if (!value) return std::string();
  auto absolute = absolute_path(*value);
  if (!absolute) return std::move(absolute).take_error();
  return lossy_path_text(*absolute);
}

Result<std::optional<fs::path>> absolute_parent(const fs::path& path) {
  auto absolute = absolute_path(path);
  if (!absolute) return std::move(absolute).take_error();
  const PathTail tail = split_path_tail(absolute->native());
  if (!tail.has_parent || tail.last.empty() || tail.last == "..") return std::optional<fs::path>();
  return std::optional<fs::path>(fs::path(std::string(tail.parent)));
}

Result<fs::path> default_output_folder(const ParsedArgs& args) {
  if (args.command == "download") {
    auto downloads = absolute_path("Downloads");
    if (!downloads) return std::move(downloads).take_error();
    return *downloads;
  }
  const std::string* input = first_value(args.options, "input");
  if (!input) return fail("--input이 필요합니다.");
  auto parent = absolute_parent(*input);
  if (!parent) return std::move(parent).take_error();
  if (!*parent) return fail("입력 상위 폴더가 없습니다.");
  auto absolute = absolute_path(*input);
  if (!absolute) return std::move(absolute).take_error();
  const std::string input_name(split_path_tail(absolute->native()).last);

  const std::string* type = first_value(args.options, "type");
  const std::string_view kind = type ? std::string_view(*type) : std::string_view();
  std::string folder;
  if (args.command == "grid") {
    folder = "Grid_Output";
  } else if (kind == "aces-to-png") {
    folder = "VellamoraVFX_Converted_ACES";
  } else if (kind == "mov-to-aces") {
    std::string_view stem = split_name(input_name).stem;
    while (!stem.empty() && (stem.back() == '.' || stem.back() == '_')) stem.remove_suffix(1);
    folder = fmt::format("{}_ACEScg_EXR", stem);
  } else if (kind == "exr-extract" && has_option(args.options, "extract-all")) {
    folder = "EXR_Extracted_All";
  } else if (kind == "exr-extract") {
    const std::string* plane = first_value(args.options, "plane");
    folder = "EXR_Extracted_" + sanitized_file_name(plane ? *plane : "C");
  } else {
    folder = "VellamoraVFX_Converted";
  }
  return **parent / folder;
}

Result<fs::path> plan_output_path(const ParsedArgs& args, std::string_view name,
                                  std::optional<std::string_view> extension) {
  if (const std::string* output = first_value(args.options, "output")) {
    auto absolute = absolute_path(*output);
    if (!absolute) return std::move(absolute).take_error();
    const PathTail tail = split_path_tail(absolute->native());
    if (!tail.has_parent) return fail("출력 상위 폴더가 없습니다.");
    std::error_code error;
    const fs::path parent(std::string(tail.parent));
    fs::create_directories(parent, error);
    if (error) return fail(io_error_text(error, parent));
    return *absolute;
  }
  fs::path folder;
  if (const std::string* out_dir = first_value(args.options, "out-dir")) {
    auto absolute = absolute_path(*out_dir);
    if (!absolute) return std::move(absolute).take_error();
    folder = std::move(*absolute);
  } else {
    auto fallback = default_output_folder(args);
    if (!fallback) return std::move(fallback).take_error();
    folder = std::move(*fallback);
  }
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  std::string file = fmt::format("{}_{}", slugify_name(name), nanos);
  if (extension) file += fmt::format(".{}", *extension);
  return folder / file;
}

Json resolve_tool_paths() {
  fs::path bundle = build_dir() / "artifacts/tools";
  if (auto exe = executable_dir()) {
    std::error_code error;
    const fs::path resources = *exe / "../Resources/bin";
    if (fs::is_directory(resources, error)) bundle = resources;
  }
  Json tools = Json::object();
  for (auto name : kMediaToolNames) {
    const fs::path candidate = bundle / name;
    const bool available = is_regular_file_following_links(candidate);
    tools[std::string(name)] = {
        {"available", available},
        {"bundled", available},
        {"path", available ? Json(lossy_path_text(candidate)) : Json(nullptr)}};
  }
  return tools;
}

Json list_cli_presets(bool detailed) {
  Json presets = Json::object();
  for (std::string_view name : {"simple", "qa_hq", "aces_default"}) {
    Json options = lookup_builtin_preset(name).value_or(Json::object());
    if (!detailed) {
      presets[std::string(name)] = std::move(options);
      continue;
    }
    Json type = nullptr;
    if (auto it = options.find("conversionType"); it != options.end()) type = *it;
    presets[std::string(name)] = {
        {"name", name}, {"conversionType", std::move(type)}, {"options", std::move(options)}};
  }
  return presets;
}

std::string default_binary_base_url() { return std::string(kDefaultToolBaseUrl); }

std::string default_update_manifest_url() {
  return "https://downloads.vlmr-encoder.example/native/update-manifest.json";
}

// ---- information commands ----

std::string_view cli_usage_text() {
  static constexpr std::string_view kUsage = R"USAGE(VLMR Encoder

Commands: help, version, capabilities, presets, inspect, convert, grid, download, scenes, report, tools, repair-tools, check-update, prepare-update, install-update, rollback-update, update-status, recover-update
HTTP mode: serve --help
Original --convert / --grid / --download forms are also accepted.

--input <path> [path...]   Input media (paths with spaces must be quoted)
--type <conversion>       video-to-mp4 | seq-to-mp4 | video-to-seq | clip-to-gif | aces-to-png | mov-to-aces | exr-extract
--output <path>           Exact new output file or folder
--out-dir <directory>     Parent output directory
--start <time> --end <time>  Seconds or HH:MM:SS.mmm
--format <mp4|mov|gif> --video-codec <h264|h265> --crf <0..51>
--output-format <png|jpg|exr|gif> --framerate <fps> (alias: --fps) --start-frame <number>
--jpg-quality <1..100> (alias: --jpeg) --gif-width <pixels|original>
--gif-fps <fps> --gif-quality <balanced|small|smooth> --gif-loop <true|false>
--workers <1..16> --retries <0..3>
--ocio <config> --in-space <name> --out-space <name> --plane <name> --extract-all
--iconvert <path>        Legacy plan compatibility; original v1.1.11 uses OCIO/OIIO
--cols <n> --rows <n> --cell-width <pixels> --cell-height <pixels>
--burn-in --timecode --frame-num --background <black|white|#RRGGBB>
--url <public video URL> --quality <best|bestvideo|bestaudio|1080|720|480|360>
--threshold <0.01..0.99> --min-scene-length <seconds>
--json                  One JSON result on stdout; progress/logs on stderr
--jsonl-progress        JSON log records on stderr; incompatible with --json
--dry-run               Inspect a plan without creating output
tools (alias: --check-tools) Execute version/help probes for all six media tools
--tool <name> [--tool-path <path>] Check one tool or an exact executable without fallback
repair-tools [--tool <name|all>] [--binary-base-url <HTTPS URL>] [--rollback-tools]
check-update [--update-manifest-url <HTTPS URL>] Read-only release check
prepare-update [--update-manifest-url <HTTPS URL>] Download and verify native Mac update
install-update --prepared-receipt <path> [--app-path <VLMR Encoder.app>] [--restart-update]
rollback-update | update-status | recover-update [--app-path <VLMR Encoder.app>]
--report-file <new.json> Write a local diagnostic report (also on command failure)
--issue <text> --cmd <text> --logs <text> --steps <text> --note <text>
--bug-report            On failure, save --report-file or ./zelta-cli-report.json
)USAGE";
  return kUsage;
}

Json help_record() {
  return {{"ok", true}, {"command", "help"}, {"help", std::string(cli_usage_text())}};
}

Json version_record() {
  return {{"ok", true},
          {"command", "version"},
          {"name", kCliName},
          {"version", kCliVersion},
          {"runtime", kCliRuntime},
          {"channel", kCliChannel},
          {"bundleName", kCliBundleName},
          {"bundleIdentifier", kCliBundleIdentifier},
          {"updateManifestUrl", default_update_manifest_url()},
          {"binaryBaseUrl", default_binary_base_url()}};
}

Json capabilities_record() {
  return {
      {"ok", true},
      {"command", "capabilities"},
      {"native", true},
      {"runtime", kCliRuntime},
      {"version", kCliVersion},
      {"name", kCliName},
      {"channel", kCliChannel},
      {"platform", "linux"},
      {"arch", "x64"},
      {"commands",
       {"version", "capabilities", "presets", "inspect", "convert", "grid", "download", "scenes",
        "report", "tools", "repair-tools", "check-update", "prepare-update", "install-update",
        "rollback-update", "recover-update", "update-status"}},
      {"legacyFlags",
       {"--version", "--presets", "--inspect", "--convert", "--grid", "--download", "--report"}},
      {"bundledTools", resolve_tool_paths()},
      {"presets", list_cli_presets(false)},
      {"supportedFormats",
       {{"inputs",
         {"mp4", "mov", "m4v", "webm", "mkv", "avi", "jpg", "jpeg", "png", "exr", "tiff", "tif",
          "tga", "dpx"}},
        {"outputs", {"mp4", "mov", "gif", "png", "jpg", "jpeg", "exr"}},
        {"sequence", {"jpg", "jpeg", "png", "exr", "tiff", "tif", "tga", "dpx"}}}},
      {"conversionTypes",
       {"video-to-mp4", "seq-to-mp4", "video-to-seq", "clip-to-gif", "aces-to-png", "mov-to-aces",
        "exr-extract"}},
      {"grid", true},
      {"download", true},
      {"scenes", true},
      {"appUpdateStartupAck", true},
      {"appUpdateAtomicSwap", false},
      {"httpApi", true},
      {"httpApiParity", "partial"},
      {"parity", "in-progress"}};
}

Json presets_record() {
  return {{"ok", true},
          {"command", "presets"},
          {"action", "list"},
          {"presets", list_cli_presets(true)}};
}

Json tools_record(const std::vector<Health>& rows) {
  const bool healthy =
      std::all_of(rows.begin(), rows.end(), [](const Health& h) { return h.available; });
  Json tools = Json::array();
  for (const auto& row : rows) tools.push_back(health_to_value(row));
  return {{"ok", healthy},
          {"command", "tools"},
          {"healthy", healthy},
          {"tools", std::move(tools)},
          {"error", healthy ? Json(nullptr) : Json("실행할 수 없는 미디어 도구가 있습니다.")},
          {"errorCode", healthy ? Json(nullptr) : Json("VLMR_TOOL_UNAVAILABLE")},
          {"exitCode", healthy ? 0 : 1}};
}

namespace {

Result<Json> run_tools_command(const ParsedArgs& args, const CancelFlag& cancel) {
  std::vector<Health> rows;
  if (const std::string* tool = first_value(args.options, "tool")) {
    const std::string* path = first_value(args.options, "tool-path");
    auto health = path ? probe_tool_at_path(*tool, *path, cancel) : probe_tool(*tool, cancel);
    if (!health) return std::move(health).take_error();
    rows.push_back(std::move(*health));
  } else {
    auto all = tool_health_rows(kMediaToolNames, cancel);
    if (!all) return std::move(all).take_error();
    rows = std::move(*all);
  }
  return tools_record(rows);
}

// Where the report says results would go: beside the exact output, else the
// output folder the command would use; nothing to say without any path.
Result<std::string> report_destination(const ParsedArgs& args) {
  if (const std::string* output = first_value(args.options, "output")) {
    auto parent = absolute_parent(*output);
    if (!parent) return std::move(parent).take_error();
    return *parent ? lossy_path_text(**parent) : std::string();
  }
  if (option_given(args.options, "out-dir")) return option_absolute_path(args.options, "out-dir");
  if (!option_given(args.options, "input")) return std::string();
  auto folder = default_output_folder(args);
  if (!folder) return std::move(folder).take_error();
  return lossy_path_text(*folder);
}

std::string option_text(const OptionMap& options, std::string_view name) {
  const std::string* value = first_value(options, name);
  return value ? redact_argument(*value) : std::string();
}

Result<Json> run_report_command(const ParsedArgs& args) {
  const std::string* report_file = first_value(args.options, "report-file");
  if (!report_file) return fail("--report-file이 필요합니다.");
  auto report_path = absolute_path(*report_file);
  if (!report_path) return std::move(report_path).take_error();
  // Path values are redacted before they are joined to the working folder,
  // where an address would no longer be recognised.
  ParsedArgs redacted = args;
  for (const char* name : {"input", "output", "out-dir"}) {
    if (auto it = redacted.options.find(name); it != redacted.options.end())
      for (auto& value : it->second) value = redact_argument(value);
  }
  auto input = option_absolute_path(redacted.options, "input");
  if (!input) return std::move(input).take_error();
  auto output = option_absolute_path(redacted.options, "output");
  if (!output) return std::move(output).take_error();
  auto destination = report_destination(redacted);
  if (!destination) return std::move(destination).take_error();

  const Json payload = {{"ok", true},
                        {"kind", "bug-bundle"},
                        {"issue", option_text(args.options, "issue")},
                        {"reproductionCommand", option_text(args.options, "cmd")},
                        {"reportFile", lossy_path_text(*report_path)},
                        {"attachments",
                         {{"logs", option_text(args.options, "logs")},
                          {"input", std::move(*input)},
                          {"output", std::move(*output)},
                          {"destination", std::move(*destination)}}},
                        {"reproSteps", option_text(args.options, "steps")},
                        {"note", option_text(args.options, "note")}};
  auto written = write_cli_bug_bundle(*report_file, args.raw_args, payload);
  if (!written) return std::move(written).take_error();
  Json record = std::move(*written);
  record["ok"] = true;
  record["command"] = "report";
  return record;
}

// Milliseconds since 1970 rounded half away from zero, as
// "YYYY-MM-DDTHH:MM:SS.mmmZ"; nothing before 1970.
Json inspect_mtime(const struct stat& st) {
  const double millis = static_cast<double>(st.st_mtim.tv_sec) * 1000.0 +
                        static_cast<double>(st.st_mtim.tv_nsec) / 1000000.0;
  if (st.st_mtim.tv_sec < 0 || !(millis >= 0.0)) return nullptr;
  const auto m = static_cast<std::uint64_t>(std::round(millis));
  std::string text = format_utc_iso(m / 1000);
  if (const auto pos = text.rfind(".000Z"); pos != std::string::npos)
    text.replace(pos, 5, fmt::format(".{:03}Z", m % 1000));
  return text;
}

Json file_name_or_null(const fs::path& path) {
  const std::string_view name = split_path_tail(path.native()).last;
  if (name.empty() || name == "..") return nullptr;
  return utf8_lossy(name);
}

}  // namespace

Result<Json> inspect_input(const OptionMap& options, const CancelFlag& cancel) {
  const std::string* input = first_value(options, "input");
  if (!input) return fail("--input이 필요합니다.");
  auto absolute = absolute_path(*input);
  if (!absolute) return std::move(absolute).take_error();
  const fs::path& path = *absolute;

  Json file = nullptr;
  std::vector<fs::path> listed;
  Json details = nullptr;
  bool regular = false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(last_io_error_text(path));
  } else {
    regular = S_ISREG(st.st_mode);
    file = {{"isDirectory", S_ISDIR(st.st_mode)},
            {"isFile", regular},
            {"mtime", inspect_mtime(st)},
            {"size", static_cast<std::uint64_t>(st.st_size)}};
    if (regular) {
      listed.push_back(path);
      if (is_image_path(path)) {
        if (auto sequence = detect_image_sequence(path)) {
          if (auto written = write_image_sequence_json(*sequence)) {
            listed = sequence->files;
            details = std::move(*written);
          }
        }
      }
    }
  }

  Json binaries = Json::object();
  Json binary_paths = Json::object();
  const Json inventory = resolve_tool_paths();
  for (const auto& [name, entry] : inventory.items()) {
    const Json* available = entry.is_object() ? json_member(entry, "available") : nullptr;
    const Json* tool_path = entry.is_object() ? json_member(entry, "path") : nullptr;
    binaries[name] = available ? *available : Json(nullptr);
    binary_paths[name] = tool_path ? *tool_path : Json(nullptr);
  }

  Json media = nullptr;
  if (regular) {
    if (auto tools = resolve_ffmpeg_pair({}, cancel)) {
      if (auto probe = probe_media(*tools, path, cancel)) {
        auto finite_or_null = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
        media = {{"audio", probe->has_audio},
                 {"codec", probe->codec_name},
                 {"duration", finite_or_null(probe->duration)},
                 {"fps", finite_or_null(probe->fps)},
                 {"height", probe->height},
                 {"width", probe->width}};
      }
    }
  }

  const bool any = !listed.empty();
  return Json{{"binaries", std::move(binaries)},
              {"binaryPaths", std::move(binary_paths)},
              {"command", "inspect"},
              {"exists", !file.is_null()},
              {"file", std::move(file)},
              {"input", lossy_path_text(path)},
              {"media", std::move(media)},
              {"ok", true},
              {"sequence",
               {{"count", listed.size()},
                {"detected", any},
                {"first", any ? file_name_or_null(listed.front()) : Json(nullptr)},
                {"last", any ? file_name_or_null(listed.back()) : Json(nullptr)}}},
              {"sequenceDetails", std::move(details)}};
}

// ---- executor ----

Result<Json> dispatch_cli_command(const ParsedArgs& args, const CancelFlag& cancel,
                                  const ProgressSender& progress) {
  const std::string& command = args.command;
  if (command == "help") return help_record();
  if (command == "version") return version_record();
  if (command == "capabilities") return capabilities_record();
  if (command == "presets") return presets_record();
  if (command == "inspect") return inspect_input(args.options, cancel);
  if (command == "tools") return run_tools_command(args, cancel);
  if (command == "report") return run_report_command(args);
  if (command == "convert" || command == "grid" || command == "scenes" || command == "download")
    return run_media_command(args, cancel, progress);
  if (is_maintenance_command(command)) return run_maintenance_command(args, cancel, progress);
  return fail(fmt::format("{} 명령은 이 빌드에서 아직 실행할 수 없습니다.", command));
}

// ---- runners ----

std::string_view cli_failure_code(std::string_view command) {
  if (command == "convert") return "VLMR_CONVERT_FAILED";
  if (command == "repair-tools") return "VLMR_TOOL_REPAIR_FAILED";
  if (command == "check-update") return "VLMR_UPDATE_CHECK_FAILED";
  if (command == "prepare-update") return "VLMR_UPDATE_PREPARE_FAILED";
  if (command == "install-update" || command == "rollback-update" || command == "recover-update" ||
      command == "update-status")
    return "VLMR_APP_INSTALL_FAILED";
  return "VLMR_CLI_ERROR";
}

int cli_exit_code(const Json& result) {
  if (const Json* code = result.is_object() ? json_member(result, "exitCode") : nullptr) {
    // Any integer that fits 64 signed bits, taken as its low 32 bits.
    if (code->is_number_integer() && !code->is_number_unsigned())
      return static_cast<int>(static_cast<std::uint32_t>(code->get<std::int64_t>()));
    if (code->is_number_unsigned() &&
        code->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      return static_cast<int>(static_cast<std::uint32_t>(code->get<std::uint64_t>()));
  }
  if (const Json* ok = result.is_object() ? json_member(result, "ok") : nullptr;
      ok && ok->is_boolean() && !ok->get<bool>())
    return 1;
  return 0;
}

namespace {

Result<Json> run_args_in_process(const std::vector<std::string>& args, bool conversion,
                                 const CancelFlag& cancel, const ProgressSender& progress,
                                 const KeptToolAnswers& kept = {}) {
  auto parsed = parse_cli_args(args);
  if (!parsed) return std::move(parsed).take_error();
  if (conversion) parsed->command_line_run = false;
  parsed->kept = kept;
  if (auto valid = validate_cli_args(*parsed); !valid) return std::move(valid).take_error();
  return dispatch_cli_command(*parsed, cancel, progress);
}

// Commands whose result is a record built in memory: they send no events
// and never wait.
bool is_static_record_command(std::string_view command) {
  return command == "help" || command == "version" || command == "capabilities" ||
         command == "presets";
}

Json usage_error(std::string command, std::string text, std::string_view code) {
  return {{"ok", false},
          {"command", std::move(command)},
          {"error", std::move(text)},
          {"errorCode", code},
          {"exitCode", 64}};
}

// A run's texts as reports and the envelope show them. Option values are
// arguments too: they get the same redaction, and each raw value that
// changed is remembered, because error texts and log lines may quote an
// argument (a path built from an address, say) where it would no longer be
// recognised.
class RunRedaction {
 public:
  explicit RunRedaction(const ParsedArgs& args) : options_(Json::object()) {
    for (const auto& [name, values] : args.options) {
      const std::vector<std::string> redacted = redact_arguments(values);
      for (std::size_t i = 0; i < values.size(); ++i)
        if (!values[i].empty() && redacted[i] != values[i])
          changed_.emplace_back(values[i], redacted[i]);
      options_[name] = redacted;
    }
  }

  const Json& options() const { return options_; }

  // Every quoted argument in its redacted form, then the text redacted like
  // free text (what the tools printed).
  std::string text(std::string text) const {
    for (const auto& [value, redacted] : changed_)
      for (auto pos = text.find(value); pos != std::string::npos;
           pos = text.find(value, pos + redacted.size()))
        text.replace(pos, value.size(), redacted);
    return redact_argument(text);
  }

 private:
  Json options_;
  std::vector<std::pair<std::string, std::string>> changed_;
};

// The text of an object's "error" member, redacted in place.
void redact_error_member(Json& value, const RunRedaction& redaction) {
  if (!value.is_object()) return;
  if (auto error = value.find("error"); error != value.end() && error->is_string())
    *error = redaction.text(error->get<std::string>());
}

Json failure_payload(const ParsedArgs& args, const RunRedaction& redaction, const Json& result,
                     const LogTail& tail) {
  Json options = redaction.options();
  Json input = nullptr;
  Json inputs = nullptr;
  if (auto it = options.find("input"); it != options.end() && !it->empty()) {
    // Redacted before it is joined to the working folder, where an address
    // would no longer be recognised.
    if (auto absolute = absolute_path(it->front().get<std::string>()))
      input = lossy_path_text(*absolute);
    inputs = *it;
  }
  Json logs = Json::array();
  for (const auto& line : tail.lines()) logs.push_back(redaction.text(line));
  Json error = result.value("error", Json(nullptr));
  if (error.is_string()) error = redaction.text(error.get<std::string>());
  const Json* output_path = json_member(result, "outputPath");
  const Json* batch_report = json_member(result, "batchReport");
  return {{"type", fmt::format("{}-failure", args.command)},
          {"error", std::move(error)},
          {"input", std::move(input)},
          {"inputs", std::move(inputs)},
          {"options", std::move(options)},
          {"logs", std::move(logs)},
          {"logsTruncated", tail.truncated()},
          {"outputPath", output_path ? *output_path : Json(nullptr)},
          {"batchReport", batch_report ? *batch_report : Json(nullptr)}};
}

}  // namespace

void add_batch_summary(Json& result, const fs::path& folder) {
  const fs::path report_file = folder / kBatchReportFileName;
  result["outputPath"] = lossy_path_text(folder);
  result["batchReportFile"] = lossy_path_text(report_file);
  auto bytes = read_batch_report_file(report_file);
  if (!bytes) return;
  auto report = parse_batch_report(*bytes);
  if (!report) return;
  auto value = batch_report_to_value(*report);
  if (!value) return;
  const auto succeeded = static_cast<std::uint64_t>(
      std::count_if(report->jobs.begin(), report->jobs.end(),
                    [](const Outcome& job) { return !job.error.has_value(); }));
  result["partialSuccess"] = succeeded > 0;
  result["succeeded"] = succeeded;
  result["failed"] = static_cast<std::uint64_t>(report->jobs.size()) - succeeded;
  result["cancelled"] = report->cancelled;
  result["batchReport"] = std::move(*value);
}

Result<Json> run_cli_download_args(const std::vector<std::string>& args, const CancelFlag& cancel,
                                   const ProgressSender& progress) {
  return run_args_in_process(args, false, cancel, progress);
}

Result<Json> run_cli_conversion_args(const std::vector<std::string>& args, const CancelFlag& cancel,
                                     const ProgressSender& progress, const KeptToolAnswers& kept) {
  return run_args_in_process(args, true, cancel, progress, kept);
}

int run_cli(const std::vector<std::string>& args) {
  // Only consulted when the arguments do not parse.
  const bool json_arg = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a == "--json" || a == "--exit-json" || starts_with(a, "--json=") ||
           starts_with(a, "--exit-json=");
  });
  const bool jsonl_arg = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a == "--jsonl-progress" || a == "--jsonl-progress=true";
  });

  auto parsed = parse_cli_args(args);
  if (!parsed) {
    const Json result = usage_error("unknown", redact_argument(parsed.error()), "VLMR_USAGE_ERROR");
    if (jsonl_arg && !json_arg) cli_error_record(result);
    print_cli_result(result, json_arg || jsonl_arg);
    return 64;
  }
  const bool json = has_option(parsed->options, "json");
  const bool json_lines = has_option(parsed->options, "jsonl-progress");
  const bool json_mode = json || json_lines;

  // Error texts may quote an argument or what a tool printed: the envelope
  // shows them as a report would store them.
  const RunRedaction redaction(*parsed);
  if (auto valid = validate_cli_args(*parsed); !valid) {
    const Json result =
        usage_error(parsed->command, redaction.text(valid.error()),
                    json && json_lines ? "VLMR_JSON_PROGRESS_CONFLICT" : "VLMR_USAGE_ERROR");
    if (json_lines && !json) cli_error_record(result);
    print_cli_result(result, json_mode);
    return 64;
  }

  const std::string command = parsed->command;
  CancelFlag cancel;
  std::optional<StopSignalWatch> interrupt;
  Result<Json> outcome = fail("");
  PrinterOutcome printed;
  if (is_static_record_command(command)) {
    // Fixed records: nothing to report and nothing to cancel, so no thread
    // is started and start-up stays at the process's own cost.
    outcome = dispatch_cli_command(*parsed, cancel, ProgressSender{});
  } else {
    // Watched until the envelope is out: a stop signal that lands after the
    // run must not end the process before its result is printed.
    interrupt.emplace([cancel] { cancel.set(); });
    auto [sender, receiver] = progress_channel();
    std::thread printer;
    try {
      printer =
          std::thread([&printed, receiver = std::move(receiver), json_lines, cancel]() mutable {
            // A printer that fails leaves an empty tail and no batch folder.
            try {
              printed = run_output_printer(std::move(receiver), json_lines, STDERR_FILENO, cancel);
            } catch (const std::exception&) {
              printed = PrinterOutcome{};
            }
          });
    } catch (const std::exception& e) {
      outcome = fail(fmt::format("진행 출력 스레드를 시작할 수 없습니다: {}", e.what()));
    }
    if (printer.joinable()) {
      outcome = dispatch_cli_command(*parsed, cancel, sender);
      sender = ProgressSender{};
      printer.join();
    }
  }

  if (outcome) {
    Json& value = *outcome;
    redact_error_member(value, redaction);
    if (json_lines && value.is_object()) {
      const Json* ok = json_member(value, "ok");
      if (ok && ok->is_boolean() && !ok->get<bool>()) cli_error_record(value);
    }
    print_cli_result(value, json_mode);
    return cli_exit_code(value);
  }

  Json result = {{"ok", false},
                 {"command", command},
                 {"error", redaction.text(outcome.error())},
                 {"errorCode", cli_failure_code(command)},
                 {"exitCode", 1}};
  if (printed.batch_folder) add_batch_summary(result, *printed.batch_folder);
  // A job's error quotes what its tool printed.
  if (auto report = result.find("batchReport"); report != result.end() && report->is_object())
    if (auto jobs = report->find("jobs"); jobs != report->end() && jobs->is_array())
      for (Json& job : *jobs) redact_error_member(job, redaction);

  const OptionMap& options = parsed->options;
  if (has_option(options, "bug-report") ||
      (command != "report" && option_given(options, "report-file"))) {
    const std::string* file = first_value(options, "report-file");
    const std::string target = file ? *file : std::string(kDefaultCliReportFile);
    auto written = write_cli_bug_bundle(
        target, parsed->raw_args, failure_payload(*parsed, redaction, result, printed.log_tail));
    if (written) {
      result["report"] = std::move(*written);
    } else {
      result["reportError"] = written.error();
      result["warnings"] =
          Json::array({fmt::format("진단 보고서를 저장하지 못했습니다: {}", written.error())});
    }
  }
  if (json_lines) cli_error_record(result);
  print_cli_result(result, json_mode);
  return 1;
}

}  // namespace vlmr
