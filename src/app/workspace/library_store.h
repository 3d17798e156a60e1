#pragma once
// The Library and the job history of the state file: recording a job's
// results, removing, clearing and restoring items, and saving presets.

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "app/workspace/state_file.h"
#include "foundation/result.h"

namespace vlmr {

// The history keeps this many newest items.
inline constexpr std::size_t kHistoryLimit = 1000;
// Folder entries looked at when a result folder has no batch report.
inline constexpr std::size_t kResultFolderEntries = 4096;

// Records the results of a published job (one file, a batch folder with its
// report, or a folder of media files) at the front of the Library and the
// history and saves; the number of items added (the result itself
// included). Any failure leaves the store as it was.
Result<std::size_t> add_job_results_to_library(StateStore& store,
                                               const std::filesystem::path& result,
                                               const std::optional<std::filesystem::path>& source);

// Each keeps the Library as it was in the undo copy first.
Status remove_library_item(StateStore& store, const std::filesystem::path& path);
Status clear_library_history(StateStore& store);
// Puts the undo copy back, keeping items recorded since at its end.
Status restore_library_history(StateStore& store);

// Saves `options` under the trimmed name, replacing a preset of that name.
Status save_preset(StateStore& store, std::string_view name, const nlohmann::json& options);

// Library paths are equal when their bytes or their components are.
bool same_library_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vlmr
