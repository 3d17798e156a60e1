#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "batch/queue.h"
#include "convert/pipeline.h"
#include "foundation/progress.h"
#include "foundation/result.h"
#include "mediain/media_probe.h"

namespace vlmr {

// seq-to-mp4 of several image sequences: the sequences that the given frame
// files belong to are each rendered into "{:03}_{first frame stem}.{codec
// extension}" of one new batch folder with its "batch-report.json". Returns
// how the published batch ended, or one error text when nothing was
// published.
Result<BatchCompletion> convert_sequences_to_videos(
    const MediaTools& tools, const std::vector<std::filesystem::path>& inputs,
    const std::filesystem::path& out_dir, double frame_rate, const EncodeSettings& settings,
    std::uint32_t workers, std::uint32_t retries, const CancelFlag& cancel,
    const ProgressSender& progress);

}  // namespace vlmr
