#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/file_lock.h"
#include "foundation/progress.h"
#include "foundation/result.h"
#include "tools/tool_health.h"
#include "tools/tool_resolve.h"

namespace vlmr {

// Repaired media tools live in generation folders of one store folder; the
// activation pointer "active.json" names the active generation and the one
// before it, so switching is one atomic rename.

inline constexpr std::size_t kMaxPointerBytes = 16384;

// 1 to 128 bytes of ASCII letters, digits, "-", "." and "_", and neither "."
// nor "..": only such ids are ever joined to the store path.
bool is_safe_generation_id(std::string_view id);

// `data_dir`/tool-repair/linux
std::filesystem::path tool_store_dir(const std::filesystem::path& data_dir);

// Exclusive advisory lock on "repair.lock" of the store, held while this
// object lives.
// Held while a repair or rollback changes the store.
using ToolRepairLock = FileLock;

// Creates the store folder when missing and takes the lock without waiting:
// a second repair fails at once instead of queueing.
Result<ToolRepairLock> lock_tool_repair(const std::filesystem::path& store_dir);

// The activation pointer. Field order is the key order of "active.json".
struct Pointer {
  std::uint32_t schema = 1;
  std::string platform = "linux";
  std::optional<std::string> generation;  // nothing: no repaired tools in use
  std::optional<std::string> previous;

  bool operator==(const Pointer&) const = default;
};

// Nothing when there is no "active.json" (a dangling link counts as none);
// a symbolic link, an oversized file or a bad record is an error.
Result<std::optional<Pointer>> read_active_pointer(const std::filesystem::path& store_dir);

// Replaces "active.json" in one rename (mode 0600); on failure the old file
// stays and no temporary file is left. Callers hold the lock.
Status write_active_pointer(const std::filesystem::path& store_dir, const Pointer& pointer);

// The folder of a generation: a real folder, not a link to one.
Result<std::filesystem::path> generation_dir(const std::filesystem::path& store_dir,
                                             std::string_view id);

// The active generation folder under `data_dir`; every problem gives nothing
// so a damaged store only makes resolution fall back to other candidates.
std::optional<std::filesystem::path> active_generation_dir(const std::filesystem::path& data_dir);

// The tool of that name in the active generation of the data folder, when it
// is a regular file (not a link). Never fails.
std::optional<std::filesystem::path> find_repaired_tool(std::string_view name);

// The result of a repair or rollback. Field order is the key order of
// "repair-receipt.json".
struct RepairReceipt {
  std::string action;  // "repair" or "rollback"
  std::optional<std::string> generation;
  std::optional<std::string> previous;
  std::vector<std::string> installed;
  std::vector<Health> tools;

  bool operator==(const RepairReceipt&) const = default;
};

// Writes the pretty JSON of the receipt (no final line break) to an open
// file; the caller creates the file and flushes it to disk.
Status write_repair_receipt(int fd, const RepairReceipt& receipt);

// As a map-backed JSON value: keys come out in byte order.
nlohmann::json repair_receipt_to_value(const RepairReceipt& receipt);

// ---- repair and rollback ----

// Receives the stage texts of a repair: "SHA256 manifest", "support
// libraries", each tool name, "execution verification".
using RepairLog = std::function<void(std::string_view)>;

std::optional<std::filesystem::path> support_library_source(const std::filesystem::path& data_dir);

// Size limits and the support source of a repair; tests pass their own.
struct RepairLimits {
  std::uint64_t manifest_bytes = 1048576;
  std::uint64_t tool_bytes = 536870912;
  std::uint64_t support_file_bytes = 536870912;
  std::uint64_t support_total_bytes = 2147483648ull;
  std::uint64_t generation_bytes = 2147483648ull;  // inclusive
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> support_source =
      support_library_source;
};

// The tools a repair downloads for a name given by the user: all six for
// "all", ffmpeg and ffprobe together for either, else the one tool.
Result<std::vector<std::string>> repair_targets(std::string_view tool);

// "취소됨" once the flag is set.
Status check_repair_cancelled(const CancelFlag& cancel);

// Downloads the manifest and the targets into a new generation seeded with
// the support files, proves that all six tools of it run, writes its receipt
// and only then switches "active.json" to it in one rename. Any failure or
// cancel removes the new generation and leaves the pointer as it was.
// Downloaded files are made executable only after their SHA-256 matched.
Result<RepairReceipt> repair_tools(const std::filesystem::path& data_dir, std::string_view tool,
                                   std::string_view base_url, const CancelFlag& cancel,
                                   const RepairLog& log, const RepairLimits& limits = {});

// Makes the previous generation active again once its six tools ran (or no
// generation at all when there was none before). No network, no receipt file.
Result<RepairReceipt> rollback_tools(const std::filesystem::path& data_dir,
                                     const CancelFlag& cancel);

// support_library_source: the folder whose files seed a new generation, the
// active generation, else the folder of the bundled or development ffmpeg.
std::optional<std::filesystem::path> classify_tool_origin(
    const std::vector<ToolCandidate>& candidates);

// Copies the regular files of `source` (nothing else is allowed) with their
// permission bits, flushed to disk.
Status copy_support_libraries(const std::filesystem::path& source,
                              const std::filesystem::path& destination, const CancelFlag& cancel,
                              const RepairLimits& limits = {});

// The six tools of a generation folder, each of which must run.
Result<std::vector<Health>> repaired_tools_summary(const std::filesystem::path& folder,
                                                   const CancelFlag& cancel);

// The total size of the folder's entries (links not followed).
Result<std::uint64_t> generation_size(const std::filesystem::path& folder);

}  // namespace vlmr
