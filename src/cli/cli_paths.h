#pragma once

// Paths and listings: option paths made absolute, the default output folder
// and planned output names, the bundle's tool files, the built-in presets
// and the default download addresses.

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli_parser.h"
#include "foundation/result.h"

namespace vlmr {

// Options whose values name files or folders.
inline constexpr std::array<std::string_view, 9> kPathOptionNames = {
    "input",     "output",   "out-dir",         "ocio", "report-file", "iconvert",
    "tool-path", "app-path", "prepared-receipt"};

// The run's own paths, which its redaction keeps whole: every value of a
// path option as typed, in its absolute form, with "." and ".." resolved
// and with its links followed (the spellings tools print).
std::vector<std::string> own_path_texts(const OptionMap& options);

// A path as the records show it: (lossy) UTF-8 text.
std::string lossy_path_text(const std::filesystem::path& path);

// The last component of a path the way a component walk sees it: repeated
// separators and "." parts after the first are no components at all.
struct PathTail {
  std::string_view last;    // empty for a path of only "/"
  std::string_view parent;  // the text before `last`, trailing "/" removed
  bool has_parent = false;
};

PathTail split_path_tail(std::string_view text);

// The first value of `name` made absolute, as (lossy UTF-8) text; empty when
// the option is absent.
Result<std::string> option_absolute_path(const OptionMap& options, std::string_view name);
// The parent of the absolute form of `path`; nothing when that form ends in
// no normal name ("/" or "..").
Result<std::optional<std::filesystem::path>> absolute_parent(const std::filesystem::path& path);

// Where a command puts its result when the user names no folder.
Result<std::filesystem::path> default_output_folder(const ParsedArgs& args);
// The exact output of a single named result: "--output" as given (its parent
// created), else "{slug}_{nanoseconds}[.{extension}]" in "--out-dir" or the
// default output folder (not created).
Result<std::filesystem::path> plan_output_path(const ParsedArgs& args, std::string_view name,
                                               std::optional<std::string_view> extension);

// The folders a run made on the way to its output folder (the part of the
// path that was missing). A run that ends without keeping them removes each
// one it left empty, deepest first, so a refused run leaves no folder behind
// and a folder that was there before is never touched.
class MadeFolders {
 public:
  MadeFolders(MadeFolders&& other) noexcept : made_(std::exchange(other.made_, {})) {}
  MadeFolders& operator=(MadeFolders&&) = delete;
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;
  ~MadeFolders();

  // Creates `folder` and whatever above it is missing; the error names it.
  static Result<MadeFolders> create(const std::filesystem::path& folder);
  // The run put its result there: every folder stays.
  void keep() { made_.clear(); }
  // Also removes, when left empty, the folders `other` made.
  void take(MadeFolders&& other) {
    made_.insert(made_.end(), other.made_.begin(), other.made_.end());
    other.made_.clear();
  }

 private:
  MadeFolders() = default;
  std::vector<std::filesystem::path> made_;  // deepest first
};

// The tool files of the application bundle, by tool name: {"available",
// "bundled", "path"}. Looks at files only; runs nothing.
nlohmann::json resolve_tool_paths();
// The built-in presets by name; detailed: {"name", "conversionType",
// "options"}, else the options object itself.
nlohmann::json list_cli_presets(bool detailed);
std::string default_binary_base_url();
std::string default_update_manifest_url();

}  // namespace vlmr
