/*
 * Reads an argument list into a command word and a map from option names to their values.
 * parse_cli_args makes one pass from left to right, in which aliases are resolved and the name
 * tables decide whether an argument is a command, a flag or an option with a value. After the pass
 * it fills in what "convert" leaves open, in a fixed order: an older format option, the preset,
 * the quality and the GIF type. Each step looks at what is already in the map, so moving one
 * changes which value wins. The first problem ends parsing with an error text; value ranges are
 * not checked here.
 */
#include "cli/cli_parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli_option_access.h"
#include "convert/preset.h"
#include "foundation/json_io.h"
#include "foundation/text.h"

namespace vlmr {

using Json = nlohmann::json;

namespace {

// ---- name tables ----

constexpr std::array<std::string_view, 11> kFlagNames = {
    "restart-update", "json",    "jsonl-progress", "dry-run",        "alpha",     "timecode",
    "frame-num",      "burn-in", "extract-all",    "rollback-tools", "bug-report"};

// These names work as the first word and, after "--", at any position. Command names are tested
// before the flag and value tables.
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
// Applied to names after "--" and not to a bare first word: "--check-tools" runs "tools", while
// "check-tools" alone is refused. Each stored name must stand in one of the tables above, or the
// alias would end as an unknown option.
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

bool is_command_name(std::string_view name) { return in_table(kCommandNames, name); }

// One exact, case-sensitive lookup; a name without an alias comes back as it is, known or not.
std::string_view canonical_name(std::string_view name) {
  for (const auto& alias : kAliases)
    if (alias.given == name) return alias.stored;
  return name;
}

// A following argument that an option takes as its value: anything but a
// "--" option, so "-5" and a lone "-" are values.
bool usable_as_value(std::string_view arg) { return arg.size() < 2 || !starts_with(arg, "--"); }

// Creates the list together with its first value, which keeps stored lists non-empty. Repeated
// options add up in order.
void append_value(OptionMap& options, std::string_view name, std::string value) {
  options[std::string(name)].push_back(std::move(value));
}

// Strings go in without quotes and other values as JSON text, so a preset's true becomes "true",
// the same text a bare flag stores.
std::string preset_field_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return dump_json(value);
}

// Letters, digits and "-" only, as every command name is written.
bool looks_like_command_word(std::string_view arg) {
  // "convrt" fits; "clip.mov", "a/b" and "my_clip" do not, and neither does a name with letters
  // outside ASCII.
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
  // Looked up ahead of the loop because "--input" may come after "--convert". With it,
  // "--convert=mov-to-aces" names the type; without it, "--convert=a.mov" names the input.
  const bool input_named = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a == "--input" || starts_with(a, "--input=");
  });

  OptionMap& options = parsed.options;
  // A word where the command word would stand ("--json convrt"): no command
  // named before it and no input list it could continue. Paths and links
  // (with a "/", "." or ":") stay bare inputs.
  bool command_named = i == 1;
  // Only noted during the pass, since a later "--convert" or "--preset" can still make the word a
  // valid input. The verdict falls after the loop.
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
      // The command known at this point decides where a bare argument goes.
      append_value(options, parsed.command == "download" ? "url" : "input", arg);
      continue;
    }
    std::string_view rest = std::string_view(arg).substr(2);
    std::optional<std::string> inline_value;
    // Splits at the first "=", so "--cmd=a=b" has the value "a=b", and "--note=" has an empty
    // value, which is accepted.
    if (const auto eq = rest.find('='); eq != std::string_view::npos) {
      inline_value = std::string(rest.substr(eq + 1));
      rest = rest.substr(0, eq);
    }
    const std::string name(canonical_name(rest));
    const bool command = is_command_name(name);
    const bool has_next = i + 1 < args.size();

    // A later command option replaces an earlier command.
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
        // Without "--input" the next argument is left alone: it then becomes a bare input on the
        // next turn, which matches the "=" form.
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
        // An inline value is stored as typed, whatever it says. A following argument is taken only
        // if it is a flag word: "--alpha false" stores "false", while "--alpha clip.mov" stores
        // "true" and leaves the file as an input. Commands never take the next argument here.
        value = std::move(*inline_value);
      } else if (!command && has_next && is_flag_word(args[i + 1])) {
        value = args[++i];
      }
      append_value(options, name, std::move(value));
      continue;
    }
    if (in_table(kValueOptionNames, name)) {
      if (inline_value) {
        // The "=" form is the way to pass a value that begins with "--", which the next branch
        // refuses.
        append_value(options, name, std::move(*inline_value));
      } else if (has_next && usable_as_value(args[i + 1])) {
        append_value(options, name, args[++i]);
      } else {
        return fail(fmt::format("--{} 값이 필요합니다.", name));
      }
      continue;
    }
    // The name is raw input and may hold invalid UTF-8, so it is repaired before it enters a
    // message.
    return fail(fmt::format("알 수 없는 옵션: --{}", utf8_lossy(name)));
  }

  if (stray_word && !command_named && !option_given(options, "preset"))
    return fail(std::string(kUnsupportedCommandText));
  // Folded to lower case because the GIF check at the end compares exactly.
  if (const std::string* format = first_value(options, "output-format");
      format && ascii_lower(*format) == "gif")
    options["output-format"] = {"gif"};
  // Must come before the "convert" block, so that "--preset simple a.mov" without a command gets
  // the preset's options too.
  if (option_given(options, "preset") && parsed.command == "help") parsed.command = "convert";

  if (parsed.command == "convert") {
    // Done before the preset is applied: a format typed as "--format png" then counts as given,
    // and the preset's own output format does not replace it.
    if (!option_given(options, "output-format")) {
      if (const std::string* format = first_value(options, "format");
          format &&
          (*format == "png" || *format == "jpg" || *format == "exr" || *format == "jpeg")) {
        // Copied first, because `format` points into the entry that is erased next.
        std::string moved = *format;
        options.erase("format");
        options["output-format"] = {std::move(moved)};
      }
    }
    if (const std::string* name = first_value(options, "preset")) {
      auto preset = lookup_builtin_preset(*name);
      if (!preset) return fail("알 수 없는 프리셋입니다. --presets로 확인해주세요.");
      if (preset->is_object() && !preset->empty()) {
        // Fills gaps only: an option already in the map keeps its typed value, and a typed "--res"
        // also keeps the preset's resolution out.
        for (const auto& field : kPresetFields) {
          if (option_given(options, field.option)) continue;
          if (field.option == "resolution" && option_given(options, "res")) continue;
          auto member = preset->find(std::string(field.member));
          if (member == preset->end()) continue;
          options[std::string(field.option)] = {preset_field_text(*member)};
        }
      }
    }
    // From here on "convert" has a "crf": the typed one, else "--quality", else 23.
    if (!option_given(options, "crf")) {
      const std::string* quality = first_value(options, "quality");
      options["crf"] = {quality ? *quality : std::string("23")};
    }
    // Comes last, so that a GIF format from the preset counts as well. It replaces any type, typed
    // or preset.
    if (const std::string* format = first_value(options, "output-format");
        format && *format == "gif")
      options["type"] = {"clip-to-gif"};
  }
  return parsed;
}

}  // namespace vlmr
