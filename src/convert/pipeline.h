#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "convert/codec.h"
#include "convert/encode_memory.h"
#include "foundation/progress.h"
#include "foundation/result.h"
#include "mediain/media_probe.h"
#include "toolrun/process.h"
#include "toolrun/tool_memory.h"

namespace vlmr {

// One ffmpeg render of a time span of one source into one new file.
struct EncodeRequest {
  MediaProbe source;
  std::filesystem::path output;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  double fps = 24.0;
  std::uint32_t first_frame = 1001;
  std::uint32_t gif_fps = 15;
  bool show_timecode = false;
  bool show_frame_number = false;
  bool gif_loop = true;
  GifQuality gif_quality = GifQuality::Balanced;
  std::uint8_t prores_profile = 2;
  double start = 0.0;
  double end = 0.0;
  Codec codec = Codec::H264;
  std::uint8_t crf = 18;
};

// The encode settings of a conversion apart from its source, output and span;
// copied unchanged into every request built from them.
struct EncodeSettings {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  double fps = 24.0;
  std::uint32_t first_frame = 1001;
  bool show_timecode = false;
  bool show_frame_number = false;
  std::uint32_t gif_fps = 15;
  bool gif_loop = true;
  GifQuality gif_quality = GifQuality::Balanced;
  std::uint8_t prores_profile = 2;
  Codec codec = Codec::H264;
  std::uint8_t crf = 18;
};
using RenderSettings = EncodeSettings;

// A request for `source` from `start` to `end` with every setting copied.
EncodeRequest make_encode_request(const MediaProbe& source, const std::filesystem::path& output,
                                  const EncodeSettings& settings, double start, double end);

// Nothing when the request may be run, else the first failing check's text.
Status validate_encode_request(const EncodeRequest& request);

// How ffmpeg opens the input.
struct EncodeInputKind {
  bool sequence = false;
  double frame_rate = 0.0;         // sequences only
  std::uint32_t start_number = 0;  // sequences only
  static EncodeInputKind file() { return {}; }
  static EncodeInputKind image_sequence(double rate, std::uint32_t start) {
    return {true, rate, start};
  }
};

// The one ffmpeg run that makes `request` into `output`, its encoder sized
// for `room`, the bytes the program's tools may still take.
std::vector<std::string> build_encode_args(const EncodeRequest& request,
                                           const std::filesystem::path& output,
                                           const EncodeInputKind& kind,
                                           std::uint64_t room = tool_memory_room());

// What the one run of a GIF holds in memory at once, in bytes: paletteuse
// waits for the palette, which palettegen gives only at the end of the
// stream, so every picture after the fps filter waits for it, at the 4 bytes
// a pixel of the RGB32 both take. 0 for every other codec.
std::uint64_t gif_single_pass_bytes(const EncodeRequest& request, const EncodeInputKind& kind);
// A GIF whose one run would hold more (gif_single_pass_bytes) is made in two.
// 256 MiB: ~34 s of the default GIF (480-wide 16:9, 15 fps), so short GIFs keep the cheaper run.
inline constexpr std::uint64_t kGifSinglePassBytes = std::uint64_t{256} << 20;
// Whether `request` is made in two runs: the one place that decides it. So
// is one whose one run, with the rest of its run (encode_run_rest_bytes),
// would hold more than `room`, the bytes the tools may still take.
bool gif_in_two_passes(const EncodeRequest& request, const EncodeInputKind& kind,
                       std::uint64_t room = tool_memory_room());

// One ffmpeg run of an encode.
struct EncodePass {
  std::vector<std::string> args;
  // Its part of the job's progress; the parts of a job's runs add up to 1.
  float share = 1.0f;
  // What it does, after the job's stage label; empty for a job's one run.
  std::string stage;
  // The most it is expected to hold (encode_run_bound).
  std::uint64_t memory_bound = 0;
};
// The runs that make `request` into `output`, in order: build_encode_args's
// one; for a GIF in two passes (gif_in_two_passes), the run that writes its
// palette into `palette` (a PNG file that exists) and the run that reads the
// input again with the same range and filters and applies it. Both make the
// GIF the one run would: the same palette from the same pictures, the same
// dither, loop flag, frames and times.
std::vector<EncodePass> build_encode_passes(const EncodeRequest& request,
                                            const std::filesystem::path& output,
                                            const EncodeInputKind& kind,
                                            const std::filesystem::path& palette,
                                            std::uint64_t room = tool_memory_room());

// Test seams of the encodes.
namespace encode_seams {
// The bound gif_in_two_passes compares with; nothing: kGifSinglePassBytes.
void set_gif_single_pass_bytes(std::optional<std::uint64_t> bytes);
}  // namespace encode_seams

struct BurnInSettings {
  double fps = 24.0;
  std::uint32_t first_frame = 1001;
  bool show_timecode = false;
  bool show_frame_number = false;
};
std::vector<std::string> build_scale_filters(std::optional<std::uint32_t> width,
                                             std::optional<std::uint32_t> height,
                                             std::uint32_t source_height,
                                             const BurnInSettings& burn_in);
std::vector<std::string> build_burn_in_filters(std::optional<std::uint32_t> height,
                                               std::uint32_t source_height,
                                               const BurnInSettings& burn_in);

// Renders one request into a hidden file beside the output, checks the
// result's length, and publishes it without replacing anything. Its runs are
// build_encode_passes's; a palette between them is a hidden file beside the
// output too, gone on every path. `encoded`, when given, is called once
// ffmpeg has ended well, before the result is checked.
Result<std::filesystem::path> run_encode_job(const MediaTools& tools, const EncodeRequest& request,
                                             const CancelFlag& cancel,
                                             const ProgressSender& progress,
                                             const std::string& stage_label,
                                             const std::function<void()>& encoded = {});

// The stage label an encode job announces for a codec.
std::string encode_stage_label(Codec codec);

// Runs a prepared argument list into a new file the same way. Given
// `expected_frames` (a sequence's frame count, which a result must keep
// one for one), the result must hold exactly that many frames. A limit's
// text names `task`.
Result<std::filesystem::path> render_to_new_file(
    const MediaTools& tools, std::vector<std::string> args, const std::filesystem::path& output,
    const CancelFlag& cancel, std::optional<double> expected_duration,
    const ProgressSender& progress, std::optional<std::uint64_t> expected_frames = std::nullopt,
    const ToolTask& task = {});

// The same for the encode of `request` read as `kind`, its runs those of
// build_encode_passes (a palette between them beside `output`, gone on every
// path), each run given `task`.
Result<std::filesystem::path> render_encode_to_new_file(
    const MediaTools& tools, const EncodeRequest& request, const EncodeInputKind& kind,
    const std::filesystem::path& output, const CancelFlag& cancel,
    std::optional<double> expected_duration, const ProgressSender& progress,
    std::optional<std::uint64_t> expected_frames = std::nullopt, const ToolTask& task = {});

// Number formats of the argument lists.
std::string format_seconds(double seconds);  // six decimals
std::string format_rate(double rate);        // shortest round-trip text, no exponent

}  // namespace vlmr
