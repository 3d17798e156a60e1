#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/codec.h"
#include "convert/pipeline.h"
#include "foundation/progress.h"
#include "foundation/result.h"
#include "mediain/media_probe.h"
#include "mediain/still_image.h"

namespace vlmr {

// A run of numbered frame files in one folder.
struct ImageSequence {
  // The folder joined with "{prefix}%0{padding}d{suffix}.{extension}", ready
  // to hand to ffmpeg: every literal "%" of the folder and of the fixed parts
  // of the name is written "%%", as ffmpeg's pattern reader expects.
  std::filesystem::path pattern;
  // Every matching file, in ascending frame-number order; never empty.
  std::vector<std::filesystem::path> files;
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  // Digits of the frame number in the chosen file's name.
  std::uint64_t padding = 0;
};

// ffmpeg's image-sequence reader and writer treat "%" as the start of a
// conversion; a literal one is doubled.
std::string escape_percent(std::string_view text);

// The largest number ffmpeg gives a frame: its frame counter is an int.
inline constexpr std::uint32_t kMaxFrameNumber = 2147483647;

// The number of the last frame written when `video`'s frames (its duration
// times its rate, rounded up) are numbered from `first`; when it would pass
// kMaxFrameNumber, the refusal naming "--start-frame" and the largest start
// that fits.
Result<std::uint32_t> last_frame_number(const MediaProbe& video, std::uint32_t first);

// The longest name ffmpeg gives a frame of "frame.%06d.{extension}" whose
// number is at most `last_frame`.
std::size_t frame_file_name_bytes(std::string_view extension,
                                  std::uint32_t last_frame = kMaxFrameNumber);

// The writer's pattern "frame.%06d.{extension}" in `folder` (absolute), or,
// when a frame's path (numbers up to `last_frame`) would not fit the image
// writer, the refusal naming `output`, the folder the frames are made for.
Result<std::filesystem::path> frame_pattern_in(const std::filesystem::path& folder,
                                               std::string_view extension,
                                               const std::filesystem::path& output,
                                               std::uint32_t last_frame = kMaxFrameNumber);

// A file name split at its last dot; a dot that begins the name (".hidden")
// starts no extension, so such a name is its own stem.
struct NameParts {
  std::string_view stem;
  std::optional<std::string_view> extension;
};
NameParts split_name(std::string_view name);

// {"files", "first", "last", "padding", "pattern"}; fails when a path is not
// valid UTF-8.
Result<nlohmann::json> write_image_sequence_json(const ImageSequence& sequence);

// The refusal of an input that exists but is no regular file (a FIFO, a
// device, a folder where a frame is expected): reading it could block or
// never end.
std::string not_regular_input_text(std::string_view path);
// The refusal of an input that does not exist.
std::string missing_input_text(std::string_view path);

// The sequence that one frame file belongs to. The file itself need not
// exist; its folder is listed, and the sequence's paths are built on the
// folder's canonical path with the entries' own names (a link stays a link
// in that folder).
Result<ImageSequence> detect_image_sequence(const std::filesystem::path& frame);

// Every frame is a regular file, links followed: a FIFO or device among them
// would hang the tools that read it, a dangling link fail them mid-run.
// Within an operation that pins its inputs, every frame must be one of them
// (checked through its pin); any other is refused as outside the policy.
Status check_sequence_files(const ImageSequence& sequence);
// What check_sequence_contents read of the frames beside its checks: the
// header of each frame whose signature tells an OpenEXR file, where the
// header reads (exr_header); nothing for every other frame. One for
// each frame, in order.
struct SequenceContents {
  std::vector<std::optional<ExrHeader>> exr_headers;
};

// Every frame (already past check_sequence_files) holds what its format can
// be read from (check_image_frame: not empty, not too large, its signature
// in place), read through its pin within an operation that pins: a frame a
// render left empty would otherwise drop out of the result without a word.
// One open of each frame serves the checks and its header.
Result<SequenceContents> check_sequence_contents(const ImageSequence& sequence);

// What one input of a conversion is expanded into: for an image that is a
// numbered frame, its whole sequence, every frame checked as
// check_sequence_files checks it; nothing for any other input.
Result<std::optional<ImageSequence>> image_input_sequence(const std::filesystem::path& input);

// detect_image_sequence and check_sequence_files, refusing a sequence with
// missing frames.
Result<ImageSequence> resolve_sequence_input(const std::filesystem::path& frame);

// One sequence per distinct sequence among the inputs, in the order of their
// first input; every input must be a numbered frame.
Result<std::vector<ImageSequence>> collect_convert_inputs(
    const std::vector<std::filesystem::path>& inputs);

// Renders a sequence at `frame_rate` into one new MP4, MOV or GIF file;
// refused before any work unless every frame passes
// check_sequence_contents.
Result<std::filesystem::path> convert_sequence_to_mp4(const MediaTools& tools,
                                                      const ImageSequence& sequence,
                                                      const std::filesystem::path& output,
                                                      const EncodeSettings& settings,
                                                      double frame_rate, const CancelFlag& cancel,
                                                      const ProgressSender& progress);

// Writes every frame of a video as frame.NNNNNN.{png,jpg,exr} into a new
// folder that appears only after full success.
Result<std::filesystem::path> convert_video_to_sequence(
    const MediaTools& tools, const MediaProbe& video, const std::filesystem::path& output_dir,
    ImageFormat format, std::uint32_t start_number, const EncodeSettings& settings,
    std::uint8_t jpeg_quality, const CancelFlag& cancel, const ProgressSender& progress);

// ffmpeg's JPEG "-q:v" scale (2 best .. 31 worst) for a quality of 1..100.
int jpeg_quality_scale(std::uint8_t jpeg_quality);

// Thread body of one step of a multi-step conversion: forwards the step's
// events until its channel closes, mapping a Progress fraction p to
// min(base + p * scale, 0.999).
void forward_step_events(ProgressReceiver step_events, const ProgressSender& progress, float base,
                         float scale);

}  // namespace vlmr
