#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/file_lock.h"
#include "foundation/result.h"
#include "tools/tool_health.h"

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

}  // namespace vlmr
