#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/preset.h"
#include "foundation/result.h"

namespace vlmr {

// "state.json" is refused unread above this size (exactly this is read).
inline constexpr std::uint64_t kStateFileSizeLimit = 16777216;
// Nesting deeper than this makes the file unreadable.
inline constexpr std::size_t kStateFileDepthLimit = 128;
inline constexpr std::string_view kStateFileName = "state.json";

// One recorded result of the Library or the history.
struct LibraryItem {
  std::filesystem::path path;
  std::optional<std::filesystem::path> source;
  std::uint64_t created_at = 0;  // seconds since 1970-01-01 UTC
  std::string kind;              // "directory", a lower-case extension, or ""

  bool operator==(const LibraryItem&) const = default;
};

// The application settings; every key is always written.
struct Settings {
  std::string language = "ko";
  std::string theme = "pro-dark";
  std::optional<std::filesystem::path> background_image;
  std::uint8_t crf = 18;
  std::optional<std::filesystem::path> output_dir;
  std::optional<std::filesystem::path> ocio_config;
  std::uint64_t workers = 2;
  std::uint64_t retries = 1;
  bool auto_copy_gif = true;
  bool error_reporting_enabled = false;

  bool operator==(const Settings&) const = default;
};

// The whole file.
struct State {
  std::uint32_t schema = 1;
  std::vector<LibraryItem> library;
  std::vector<LibraryItem> history;
  std::vector<Preset> presets;
  Settings settings;
  std::optional<std::vector<LibraryItem>> library_undo;
};

// The loaded file together with the folder it came from and goes back to.
struct StateStore {
  std::filesystem::path folder;
  State state;
};

State default_state();

// Creates the folder, then reads "state.json" from it. Only a missing entry
// counts as a missing file (the default state, nothing written); anything
// else that is not a readable regular JSON file of schema 1 within the size
// limit is an error text, and the caller must then never write the file.
// The file is opened without blocking, so a FIFO or device never hangs the
// start.
Result<StateStore> load_state_file(const std::filesystem::path& folder);

// Reads the text of a state file by the strict reading rules.
Result<State> parse_state_text(std::string_view text);

// The file's text: two-space pretty JSON, keys in file order (a preset's
// "options" in byte order), no final newline. Fails on a path that is not
// UTF-8.
Result<std::string> state_file_text(const State& state);

// Writes the whole state to "state.json" of the store's folder through a
// synced temporary file renamed over it; on failure the old file stays and
// no temporary file is left.
Status save_state_file(const StateStore& store);

// The value "ocio_config" stores: none for none or for the default
// configuration (equal bytes or equal components).
std::optional<std::filesystem::path> settings_ocio_path(
    const std::optional<std::filesystem::path>& path);

std::string format_state_parse_error(std::string_view json_error);
std::string format_batch_report_error(std::string_view json_error);
std::string format_result_check_error(std::string_view system_error);

}  // namespace vlmr
