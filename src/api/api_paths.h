#pragma once

// Which files requests may read and which folders they may write, and the
// URLs under which results are sent back.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_state.h"
#include "foundation/result.h"
#include "toolrun/pinned_files.h"

namespace vlmr {

// A regular file (links followed) inside one of the input roots; its
// canonical path. Relative texts are read from the data root.
Result<std::filesystem::path> check_api_input_path(const ApiState& state, std::string_view text);

// The inputs of one operation, their tool names kept in the output root,
// which the server sweeps of what dead servers left when it starts.
std::shared_ptr<InputPins> api_input_pins(const ApiState& state);

// Adds each checked input (canonical, from check_api_input_path) to the
// operation's `inputs`: opened beneath its input root without following any
// link, so the operation's tools read the files that were checked. A file
// swapped for a link since its check is refused like an outside source; a
// path named twice is opened once.
Status pin_api_inputs(const ApiState& state, InputPins& inputs,
                      const std::vector<std::filesystem::path>& paths);

// Every value must be a text that passes the input policy.
Result<std::vector<std::filesystem::path>> collect_api_input_paths(const ApiState& state,
                                                                   const nlohmann::json& values);

// An existing folder inside root/output (created when missing); the output
// root itself for no text. Relative texts are read from the data root.
Result<std::filesystem::path> resolve_api_output_dir(const ApiState& state,
                                                     std::optional<std::string_view> requested);

// "/output/..." or "/dev-samples/..." for a path under one of them, every
// component percent-encoded; empty otherwise.
std::string output_url_for_path(const std::filesystem::path& root,
                                const std::filesystem::path& path);

// Every byte but A-Z a-z 0-9 - . _ ~ as "%XX".
std::string percent_encode_path(std::string_view text);

// The file a file route may send: `relative` under root/`folder`.
struct ServedFile {
  std::filesystem::path path;  // canonical
  std::filesystem::path root;  // root/`folder`, canonical
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // seconds since 1970
};
// The refusal reply of a file route, or the file.
struct ServedFileCheck {
  std::optional<ServedFile> file;
  unsigned status = 200;
  std::string message;
};
ServedFileCheck check_served_file(const ApiState& state, std::string_view folder,
                                  std::string_view relative);

// A component of `path` is a hidden staging entry (".vlmr-..."): a result
// still being written, never served, previewed or linked.
bool names_staging_entry(const std::filesystem::path& path);

// Whole seconds since 1970; 0 for a clock set earlier.
std::uint64_t unix_now_secs();

}  // namespace vlmr
