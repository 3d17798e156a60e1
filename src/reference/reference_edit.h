#pragma once

// The local copy and edit media of one reference video for the editing
// timeline, taken from the best copy already on disk.

#include <filesystem>
#include <optional>
#include <string_view>

#include "foundation/progress.h"
#include "foundation/result.h"
#include "media/proxy.h"
#include "mediain/media_probe.h"
#include "reference/download.h"

namespace vlmr {

struct ReferenceEditMedia {
  ReferenceInfo info;  // duration replaced by the probed duration of `source`
  MediaProbe source;
  EditAssets assets;
};

// Uses the verified whole video of the sibling "reference-source-cache"
// folder, else an earlier "download_{ns}" copy under references/{id}, else a
// new "360" download there; then builds (or reuses) the edit media under
// "edit" of `cache_root`. Nothing is deleted.
Result<ReferenceEditMedia> prepare_reference_edit_media(const MediaTools& tools,
                                                        std::string_view link,
                                                        const std::optional<ReferenceInfo>& known,
                                                        const std::filesystem::path& cache_root,
                                                        const CancelFlag& cancel,
                                                        const ProgressSender& progress);

}  // namespace vlmr
