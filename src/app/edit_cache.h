#pragma once
// The two preparations of light edit media on the main job slot: the edit
// cache of the local source and the edit copy of a reference link.

#include <filesystem>
#include <optional>
#include <string>

#include "app/desktop_state.h"
#include "app/task.h"
#include "app/worker_channel.h"

namespace vlmr {

Task prepare_edit_cache(DesktopState& state);
Task prepare_reference_edit(DesktopState& state);

// The cache roots inside the data folder: the state file's folder, or the
// default data folder when the state file could not be read.
std::filesystem::path edit_cache_root(const DesktopState& state);
std::filesystem::path reference_edit_root(const DesktopState& state);

// Worker bodies, open for tests: each ends with exactly one ready event,
// after every progress event of its job.
void edit_cache_worker(WorkerSender tx, MediaTools tools, MediaProbe source,
                       std::filesystem::path root, CancelFlag cancel);
void reference_edit_worker(WorkerSender tx, MediaTools tools, std::optional<ReferenceInfo> metadata,
                           std::string link, std::filesystem::path root, CancelFlag cancel);

}  // namespace vlmr
