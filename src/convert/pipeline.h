#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "convert/codec.h"
#include "foundation/media_probe.h"
#include "foundation/progress.h"
#include "foundation/result.h"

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

std::vector<std::string> build_encode_args(const EncodeRequest& request,
                                           const std::filesystem::path& output,
                                           const EncodeInputKind& kind);
// The sequence form without the trailing "-y" and output.
std::vector<std::string> build_sequence_encode_args(const EncodeRequest& request,
                                                    std::uint32_t start_number, double frame_rate);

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

// x264's thread and look-ahead options for pictures of `pixels` on a
// machine of `cores`, where its defaults would hold too much: it keeps a
// frame for each of its threads (1.5 a core), each of its 40 look-ahead
// places and some more, about 5 bytes a pixel each with its half-pel
// planes, so a default grid page of 1080p clips (7680×5400) took 15 GB on
// 15 cores. Large pictures keep about 1.5 GiB of frames, with at least 4
// threads; nothing is added where the defaults hold less.
// The processors x264 counts for its threads: those the program may run on.
unsigned encoder_cores();
std::vector<std::string> x264_picture_memory_options(std::uint64_t pixels,
                                                     unsigned cores = encoder_cores());

// Renders one request into a hidden file beside the output, checks the
// result's length, and publishes it without replacing anything. `encoded`,
// when given, is called once ffmpeg has ended well, before the result is
// checked.
Result<std::filesystem::path> run_encode_job(const MediaTools& tools, const EncodeRequest& request,
                                             const CancelFlag& cancel,
                                             const ProgressSender& progress,
                                             const std::string& stage_label,
                                             const std::function<void()>& encoded = {});

// The stage label an encode job announces for a codec.
std::string encode_stage_label(Codec codec);

// Runs a prepared argument list into a new file the same way. Given
// `expected_frames` (a sequence's frame count, which a result must keep
// one for one), the result must hold exactly that many frames.
Result<std::filesystem::path> render_to_new_file(
    const MediaTools& tools, std::vector<std::string> args, const std::filesystem::path& output,
    const CancelFlag& cancel, std::optional<double> expected_duration,
    const ProgressSender& progress, std::optional<std::uint64_t> expected_frames = std::nullopt);

// Number formats of the argument lists.
std::string format_seconds(double seconds);  // six decimals
std::string format_rate(double rate);        // shortest round-trip text, no exponent

}  // namespace vlmr
