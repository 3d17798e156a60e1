#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "convert/codec.h"
#include "convert/pipeline_color.h"
#include "files/file_publish.h"
#include "foundation/progress.h"
#include "foundation/result.h"
#include "mediain/media_probe.h"
#include "toolrun/process.h"

namespace vlmr {

// One tool run of an image conversion that produces one file.
struct FrameJob {
  // The tool's arguments; the worker appends "-o" and the output path.
  std::vector<std::string> args;
  // Environment variables added for this run (the OCIO configuration).
  EnvPairs env;
  // The result's file name inside the target folder.
  std::string output_name;
  // The user's file the job reads, which the texts of its run name (the
  // result is staged until every job is done).
  std::filesystem::path input;
};

// Runs `jobs` with `tool` on min(jobs, workers) threads (workers 1..16,
// retries 0..3), each attempt in its own hidden ".vlmr-frame-" folder inside
// `folder`, and places every result there under its output name without
// replacing anything. Files of jobs that succeeded stay whatever the result;
// the caller decides what becomes of `folder`. `ops` is a test seam for the
// placement.
Status run_frame_jobs(const std::vector<FrameJob>& jobs, std::uint32_t workers,
                      std::uint32_t retries, const CancelFlag& cancel, const ProgressSender& events,
                      const std::filesystem::path& folder, const std::filesystem::path& tool,
                      const FileOps& ops = system_file_ops());

// Runs oiiotool jobs into a staging folder and publishes it as `output_dir`
// (which must not exist) only when every job succeeded and nothing was
// cancelled. Returns the published folder.
Result<std::filesystem::path> run_oiiotool_jobs(const std::vector<FrameJob>& jobs,
                                                const std::filesystem::path& output_dir,
                                                std::uint32_t workers, std::uint32_t retries,
                                                const CancelFlag& cancel,
                                                const ProgressSender& progress);

// The oiiotool a caller already resolved (or failed to), so that its
// version check could run beside other work; nothing: resolved where needed.
using ResolvedOiiotool = std::optional<Result<std::filesystem::path>>;

// aces-to-png: converts each image from the input to the output colour space
// of `color` into one PNG, JPEG or EXR file of the same stem in a new
// folder. Returns the published folder.
Result<std::filesystem::path> convert_aces_to_png(
    const std::vector<std::filesystem::path>& inputs, const std::filesystem::path& output_dir,
    ImageFormat format, const ColorSettings& color, std::uint32_t workers, std::uint32_t retries,
    const CancelFlag& cancel, const ProgressSender& progress, ResolvedOiiotool oiiotool = {});

// mov-to-aces: writes a video's frames as an EXR sequence
// frame.NNNNNN.exr numbered from `first_frame` into a new folder, converted
// from the input to the output colour space of `color`. Returns the
// published folder.
Result<std::filesystem::path> convert_mov_to_aces(const MediaTools& tools, const MediaProbe& source,
                                                  const std::filesystem::path& output_dir,
                                                  std::uint32_t first_frame,
                                                  const ColorSettings& color, std::uint32_t workers,
                                                  std::uint32_t retries, const CancelFlag& cancel,
                                                  const ProgressSender& progress);

// exr-extract: writes every layer of each input (or only those named
// `plane`; "beauty" also takes the plain RGBA layer "C") as its own file
// "{stem}_{layer}.{ext}" in a new folder. Colour layers go through `color`
// when it is given; data layers are written as they are. Returns the
// published folder.
Result<std::filesystem::path> extract_exr_layers(
    const std::vector<std::filesystem::path>& inputs, const std::filesystem::path& output_dir,
    const std::optional<std::string>& plane, ImageFormat format,
    const std::optional<ColorSettings>& color, std::uint32_t workers, std::uint32_t retries,
    const CancelFlag& cancel, const ProgressSender& progress, ResolvedOiiotool oiiotool = {});

}  // namespace vlmr
