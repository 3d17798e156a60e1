/*
 * Turns the "--input" values of a command into the list of files to work on, and builds the plan
 * that a dry run shows for such a list. Each value is made absolute and then taken as a folder, as
 * a frame that stands for its whole image sequence, or as a single file. The order of the values
 * is kept, with the files of a folder sorted by name. The plan takes the list as it is and looks
 * at the disk only to check the first input.
 */
#include "cli/cli_inputs.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "cli/cli_conversion_options.h"
#include "cli/cli_option_access.h"
#include "cli/cli_paths.h"
#include "cli/cli_results.h"
#include "convert/pipeline_inputs.h"
#include "foundation/errors.h"
#include "foundation/paths.h"
#include "foundation/text.h"

namespace vlmr {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Each option maps to an array of its values, so a repeated option loses nothing. Starting from an
// explicit object gives {} rather than null when there are no options.
json options_object(const OptionMap& options) {
  json out = json::object();
  for (const auto& [name, values] : options) out[name] = values;
  return out;
}

}  // namespace

Result<std::vector<fs::path>> resolve_cli_inputs(const ParsedArgs& args, bool dry_run) {
  const std::string& command = args.command;
  if (command == "download") return std::vector<fs::path>{};
  auto values = args.options.find("input");
  // An option that is present without values counts as missing.
  if (values == args.options.end() || values->second.empty()) return fail("--input이 필요합니다.");
  const bool convert = command == "convert";
  const std::string type = option_value_or(args.options, "type", "video-to-mp4");
  // A folder of frames that holds a pipe or a device would otherwise give a
  // result with a hole in its frame numbers.
  const bool frame_folder = convert && (type == "aces-to-png" || type == "exr-extract");
  std::vector<fs::path> inputs;
  std::set<std::string> expanded;  // the frames of the sequences taken so far
  for (const std::string& value : values->second) {
    auto absolute = absolute_path(value);
    if (!absolute) return std::move(absolute).take_error();
    const fs::path& path = *absolute;
    struct stat st;
    // stat follows symbolic links, so a link to a regular file passes as one and a broken link
    // counts as missing.
    const bool exists = ::stat(path.c_str(), &st) == 0;
    // A dry run of "convert" or "grid" takes a missing path or a folder as it stands, so a plan
    // can be made before the media exists. A folder then counts as one input and is not listed.
    if (dry_run && (convert || command == "grid") && !(exists && S_ISREG(st.st_mode))) {
      inputs.push_back(path);
      continue;
    }
    if (exists && S_ISDIR(st.st_mode)) {
      std::vector<fs::path> files;
      std::error_code error;
      // The error-code forms report a failure instead of throwing. A failed step also ends the
      // loop, so the check after it is what tells a broken listing from a finished one.
      for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        struct stat entry;
        // Subfolders are not entered, and an entry that cannot be examined, such as a broken link,
        // is passed over.
        if (::stat(it->path().c_str(), &entry) != 0 || S_ISDIR(entry.st_mode)) continue;
        if (S_ISREG(entry.st_mode)) {
          files.push_back(it->path());
        } else if (frame_folder) {
          return fail(not_regular_input_text(it->path().native()));
        }
      }
      if (error) return fail(io_error_text(error, path));
      // A directory is listed in no particular order. Names are compared byte by byte, so
      // "f10.png" comes before "f9.png", while zero-padded numbers keep their frame order.
      std::sort(files.begin(), files.end(),
                [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
      // A name that is no text could reach no report or result.
      for (const fs::path& file : files)
        if (!is_valid_utf8(file.native())) return fail(invalid_utf8_path_text(file.native()));
      inputs.insert(inputs.end(), files.begin(), files.end());
      continue;
    }
    if (!exists) return fail(missing_input_text(path.native()));
    if (!S_ISREG(st.st_mode)) return fail(not_regular_input_text(path.native()));
    // A frame of a sequence already expanded adds nothing but its check.
    if (convert && expanded.contains(path.native())) continue;
    if (convert) {
      // There are three outcomes: an error, no sequence, or a sequence whose files take the place
      // of the one frame named. Its frames are remembered, so naming two frames of one sequence
      // does not expand it twice.
      auto sequence = image_input_sequence(path);
      if (!sequence) return std::move(sequence).take_error();
      if (*sequence) {
        for (const fs::path& frame : (*sequence)->files) expanded.insert(frame.native());
        inputs.insert(inputs.end(), (*sequence)->files.begin(), (*sequence)->files.end());
        continue;
      }
    }
    inputs.push_back(path);
  }
  // Reached when the folders given hold no regular files.
  if (inputs.empty()) return fail("입력이 비어 있습니다.");
  if (convert) {
    std::set<std::string> seen;
    // The first of several equal paths stays, for example when a folder and a file inside it are
    // both given. Paths are compared as text, so two links to one file remain two inputs. Other
    // commands keep their duplicates.
    std::erase_if(inputs, [&](const fs::path& p) { return !seen.insert(p.native()).second; });
  }
  return inputs;
}

Result<json> build_dry_run_plan(const ParsedArgs& args, const std::vector<fs::path>& inputs) {
  const OptionMap& o = args.options;
  auto output = option_absolute_path(o, "output");
  if (!output) return std::move(output).take_error();
  const json output_value = output->empty() ? json(nullptr) : json(*output);
  if (args.command == "download") {
    std::string action = "download-video";
    if (option_value(o, "output-format") == std::optional<std::string>("gif")) {
      // The settings are built only for their errors: a bad GIF option fails the plan, and the
      // values themselves are not used.
      auto settings = build_output_options(args, "gif");
      if (!settings) return std::move(settings).take_error();
      action = "export-youtube-segment";
    }
    auto url = option_value(o, "url");
    return json{{"ok", true},
                {"command", "download"},
                {"mode", "dry-run"},
                {"action", action},
                {"url", url ? json(*url) : json(nullptr)},
                {"quality", option_value_or(o, "quality", "best")},
                {"output", output_value}};
  }

  json output_policy = nullptr;
  json options;
  if (args.command == "convert") {
    if (output->empty()) {
      auto settings = build_output_options(args, "mp4");
      if (!settings) return std::move(settings).take_error();
    }
    output_policy = {
        {"defaultOutputDir", option_value_or(o, "out-dir", "source/VellamoraVFX_Converted")},
        {"output", output_value},
        {"sampleFirst",
         inputs.empty() ? json(nullptr) : json(utf8_lossy(inputs.front().filename().native()))}};
    auto conversion = build_conversion_options(args);
    if (!conversion) return std::move(conversion).take_error();
    options = std::move(*conversion);
  } else if (args.command == "grid") {
    // Also built only to catch unreadable values; the plan shows the result of build_grid_options.
    auto settings = build_output_options(args, "mp4");
    if (!settings) return std::move(settings).take_error();
    options = build_grid_options(o);
  } else {
    options = options_object(o);
  }
  json resolved = json::array();
  // nlohmann::json by default throws on invalid UTF-8 when it writes a text out, so path names are
  // converted first.
  for (const auto& p : inputs) resolved.push_back(utf8_lossy(p.native()));
  struct stat st;
  // `st` is filled only when this succeeds, which is why "inputIsFile" below tests `first_exists`
  // before it reads the mode.
  const bool first_exists = !inputs.empty() && ::stat(inputs.front().c_str(), &st) == 0;
  return json{{"ok", true},
              {"command", args.command},
              {"mode", "dry-run"},
              {"conversionType", option_value_or(o, "type", "video-to-mp4")},
              {"input", inputs.empty() ? json(nullptr) : resolved.front()},
              {"resolvedInputCount", inputs.size()},
              {"inputCount", inputs.size()},
              {"resolvedInputs", resolved},
              {"outputPolicy", output_policy},
              {"options", options},
              {"rawArguments", options_object(o)},
              {"checks",
               {{"outputsCreated", false},
                {"inputExists", first_exists},
                {"inputIsFile", first_exists && S_ISREG(st.st_mode)}}}};
}

}  // namespace vlmr
