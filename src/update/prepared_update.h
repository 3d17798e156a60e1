#pragma once

// Prepared updates ("prepared-*" folders in the update folder, each with its
// "prepared.json") and their cleanup. This platform prepares none, but reads
// the records and clears folders it fully recognises.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "files/file_lock.h"
#include "foundation/progress.h"
#include "foundation/result.h"
#include "tools/tool_health.h"

namespace vlmr {

// "prepared.json". Field order is the key order.
struct Prepared {
  std::string version;
  std::string channel;
  std::string platform;
  std::string architecture;
  std::filesystem::path package;
  std::filesystem::path bundle;
  std::string package_sha256;
  std::uint64_t bytes = 0;
  std::uint64_t verified_resources = 0;
  std::uint64_t verified_mach_o_files = 0;
  std::vector<Health> helper_versions;
  bool developer_id_signed = false;
  bool notarized = false;

  bool operator==(const Prepared&) const = default;
};

// Reads one record: all thirteen keys, none twice, others ignored.
Result<Prepared> prepared_from_value(const nlohmann::json& value);
nlohmann::ordered_json serialize_prepared_app_update(const Prepared& prepared);

// The newest accepted prepared update ("native-stable", "mac", "x64") among
// the first 1000 entries of the update folder; every problem is silent.
std::optional<Prepared> load_prepared_update(const std::filesystem::path& data_dir);

struct UpdateCacheCleanup {
  std::vector<std::filesystem::path> removed;
  std::vector<std::string> failures;  // "{name}: {system text}"
  std::uint64_t bytes = 0;
  std::uint64_t kept = 0;
  bool cancelled = false;
};

// Exclusive, non-blocking lock on "prepare.lock" of the update folder.
Result<FileLock> lock_update_prepare(const std::filesystem::path& update_folder);

// Deletes the "prepared-*" folders whose whole content it recognises, never
// following a link or leaving the folder's file system, under the lock.
Result<UpdateCacheCleanup> clean_update_cache(const std::filesystem::path& data_dir,
                                              const CancelFlag& cancel);

}  // namespace vlmr
