/*
 * Works out the paths a run uses: absolute forms of path options, output folders and file names,
 * the folders it creates and the bundled tools. Path options are made absolute first and then
 * taken apart as text by split_path_tail, on which the parent and output functions build.
 * plan_output_path looks at "output", then "out-dir", then default_output_folder, which derives a
 * folder from the command, the input and the conversion type. MadeFolders ties new folders to an
 * object's lifetime and removes the ones still empty at its end.
 */
#include "cli/cli_paths.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "cli/cli_option_access.h"
#include "convert/output_names.h"
#include "convert/pipeline_color.h"
#include "convert/pipeline_inputs.h"
#include "convert/preset.h"
#include "foundation/errors.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "tools/tool_download.h"
#include "tools/tool_health.h"

namespace vlmr {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Meant for showing: bytes that are not valid UTF-8 are replaced, so the text may no longer open
// the file.
std::string lossy_path_text(const fs::path& path) { return utf8_lossy(path.native()); }

// Works on the text alone and does not touch the disk. "/a/b/" gives parent "/a" and last "b"; "/"
// and an empty text have no parent. A ".." is not resolved but returned as the last part.
PathTail split_path_tail(std::string_view text) {
  // Drop trailing separators and "." parts ("/a/./" ends in "a").
  for (;;) {
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    if (text.size() >= 2 && text.substr(text.size() - 2) == "/.") {
      text.remove_suffix(2);
      // "/." is the root itself, which would otherwise be left as an empty text.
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
    // A single relative name such as "clip.mov" does have a parent, though an empty one.
    tail.parent = "";
    tail.has_parent = true;
    return tail;
  }
  tail.last = text.substr(slash + 1);
  std::string_view parent = text.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  // For "/clip" nothing stands before the slash, yet the parent is the root.
  if (parent.empty()) parent = "/";
  tail.parent = parent;
  tail.has_parent = true;
  return tail;
}

std::vector<std::string> own_path_texts(const OptionMap& options) {
  std::vector<std::string> texts;
  for (std::string_view name : kPathOptionNames) {
    auto it = options.find(std::string(name));
    if (it == options.end()) continue;
    for (const std::string& value : it->second) {
      if (value.empty()) continue;
      // The typed form is kept even when no absolute form can be found.
      texts.push_back(value);
      auto absolute = absolute_path(value);
      if (!absolute) continue;
      // A tool prints the path as it was given, as its absolute form, with
      // its "." and ".." resolved, or with its links followed.
      std::error_code error;
      // Works for outputs that do not exist yet, as only the existing leading part has its links
      // followed. On an error an empty path takes its place and is skipped below.
      const fs::path canonical = fs::weakly_canonical(*absolute, error);
      for (const fs::path& spelling :
           {*absolute, absolute->lexically_normal(), error ? fs::path() : canonical}) {
        // One value can give several spellings: an absolute "/w/a/../b.mov" also adds "/w/b.mov".
        // Trailing slashes go, so that a folder matches with or without one, and repeats are
        // dropped.
        std::string text = lossy_path_text(spelling);
        while (text.size() > 1 && text.ends_with('/')) text.pop_back();
        if (!text.empty() && std::find(texts.begin(), texts.end(), text) == texts.end())
          texts.push_back(std::move(text));
      }
    }
  }
  return texts;
}

Result<std::string> option_absolute_path(const OptionMap& options, std::string_view name) {
  const std::string* value = first_value(options, name);
  // An option that was not given is an empty text, not an error.
  if (!value) return std::string();
  auto absolute = absolute_path(*value);
  if (!absolute) return std::move(absolute).take_error();
  return lossy_path_text(*absolute);
}

Result<std::optional<fs::path>> absolute_parent(const fs::path& path) {
  auto absolute = absolute_path(path);
  if (!absolute) return std::move(absolute).take_error();
  const PathTail tail = split_path_tail(absolute->native());
  // The text before ".." is not its parent ("/a/.." does not lie in "/a"), so this case gives no
  // parent, as the root does. An error is kept for a path that cannot be made absolute.
  if (!tail.has_parent || tail.last.empty() || tail.last == "..") return std::optional<fs::path>();
  return std::optional<fs::path>(fs::path(std::string(tail.parent)));
}

// Names a folder beside the first input, except for "download", and creates nothing.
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
  // The command is tested before the type, so "grid" ignores a type that was also given.
  if (args.command == "grid") {
    folder = "Grid_Output";
  } else if (kind == "aces-to-png") {
    folder = "VellamoraVFX_Converted_ACES";
  } else if (kind == "mov-to-aces") {
    // Trailing dots and underscores are cut because the suffix brings its own underscore: a stem
    // "shot_" gives "shot_ACEScg_EXR".
    std::string_view stem = split_name(input_name).stem;
    while (!stem.empty() && (stem.back() == '.' || stem.back() == '_')) stem.remove_suffix(1);
    folder = fmt::format("{}_ACEScg_EXR", stem);
  } else if (kind == "exr-extract" && has_option(args.options, "extract-all")) {
    folder = "EXR_Extracted_All";
  } else if (kind == "exr-extract") {
    const std::string* plane = first_value(args.options, "plane");
    // The plane name is free text from the command line, so it is made fit for a file name first.
    folder = "EXR_Extracted_" + sanitized_file_name(plane ? *plane : "C");
  } else {
    folder = "VellamoraVFX_Converted";
  }
  return **parent / folder;
}

// With "output" the path is taken as given: `name` and `extension` are not used, and its parent
// folder is created here. The other two ways return a path without creating its folder.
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
  // The time keeps names of successive runs apart, as in "shot_1700000000000000000". A clock set
  // before 1970 counts as 0, so no minus sign gets into the name.
  const auto nanos = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  std::string file = fmt::format("{}_{}", slugify_name(name), nanos);
  // The extension is passed without its dot.
  if (extension) file += fmt::format(".{}", *extension);
  return folder / file;
}

// Walks up from the wanted folder and notes what is missing before creating anything, since
// afterwards new and old folders look alike. With "/a" present, "/a/b/c" notes "/a/b/c" and then
// "/a/b". The destructor needs this order: a folder can go only once its child is gone.
Result<MadeFolders> MadeFolders::create(const fs::path& folder) {
  MadeFolders made;
  std::error_code error;
  for (fs::path missing = folder; !missing.empty();) {
    // Looks at a link itself, so a dangling link counts as present and is not noted for removal.
    if (fs::symlink_status(missing, error).type() != fs::file_type::not_found) break;
    made.made_.push_back(missing);
    fs::path parent = missing.parent_path();
    // The root is its own parent, so without this check the walk could go on forever.
    if (parent == missing) break;
    missing = std::move(parent);
  }
  fs::create_directories(folder, error);
  // Returning here destroys `made`, which removes the folders that were created before the
  // failure.
  if (error) return fail(io_error_text(error, folder));
  return made;
}

MadeFolders::~MadeFolders() {
  // rmdir leaves a folder that holds anything (another run's staging, a
  // file put there meanwhile) where it is.
  for (const fs::path& folder : made_) ::rmdir(folder.c_str());
}

Json resolve_tool_paths() {
  fs::path bundle = build_dir() / "artifacts/tools";
  if (auto exe = executable_dir()) {
    std::error_code error;
    const fs::path resources = *exe / "../Resources/bin";
    // The folder is chosen as a whole: once it exists, a tool missing from it is reported as
    // unavailable and not looked for in the build folder.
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
    // A name without a preset gives an empty object, so the key is still listed.
    Json options = lookup_builtin_preset(name).value_or(Json::object());
    if (!detailed) {
      presets[std::string(name)] = std::move(options);
      continue;
    }
    Json type = nullptr;
    // Copied out of `options`, because the whole object is moved into the entry below.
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

}  // namespace vlmr
