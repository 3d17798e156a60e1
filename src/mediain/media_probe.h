#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/progress.h"
#include "foundation/result.h"
#include "mediain/media_input.h"
#include "toolrun/picture_reading.h"

namespace vlmr {

// The resolved ffmpeg and ffprobe, always handed around together, and the
// image tool that reads the pictures ffmpeg cannot read as they are (an
// OpenEXR file of DWA data or of views alone); empty where none is found,
// and those pictures are then read by ffmpeg as they are.
struct MediaTools {
  std::filesystem::path ffmpeg;
  std::filesystem::path ffprobe;
  std::filesystem::path oiiotool;
};

// Facts of one input, from its first video stream.
struct MediaProbe {
  std::filesystem::path path;  // canonical
  std::string codec_name;
  // ffmpeg's name of its decoded pictures' format; empty where none is given.
  std::string pixel_format;
  std::optional<std::string> color_space;
  std::optional<std::string> color_transfer;
  std::optional<std::string> color_primaries;
  double duration = 1.0;  // seconds, finite and above 0; 1 for every still
  double fps = 24.0;      // finite and above 0
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool has_audio = false;
  // False for a bare stream (H.264, HEVC, MPEG-1/2 video, animated PNG)
  // whose length was counted: it has no index, so an input seek fails and a
  // start is reached by reading the frames before it.
  bool seekable = true;
  // One still picture, told by the file's content (an image reader read
  // it), never by its name: an encode repeats it for the span it asks.
  bool still = false;
  // The picture stream's own length where the report gives one shorter
  // than `duration` (a container whose sound runs on past the picture).
  std::optional<double> picture_duration;
  // The frames the picture stream holds where its container states them
  // (an MP4's or MOV's sample table); nothing where it states none.
  std::optional<std::uint64_t> frame_count;
  // A still ffmpeg cannot read as it is (ffmpeg_reads_exr): the picture the
  // image tool read from it, which the program's tools read in its place
  // while the probe is held. The texts name `path`.
  std::shared_ptr<const OwnPicture> picture;
  bool operator==(const MediaProbe&) const = default;
};

// How long the pictures of `probe` last: every frame starts before it.
double picture_length(const MediaProbe& probe);

inline constexpr std::size_t kProbeStdoutLimit = 8388608;

// "이미지 크기를 확인할 수 없습니다 ({format}): {path}": a picture whose
// size its probe does not give (a truncated PNG), which no encode could
// ever read a frame of.
std::string unreadable_picture_text(std::string_view format, const std::filesystem::path& input);

// Refuses, naming `input`, a still `probe` that no encode could read, as the
// run of ffprobe_report_args that made it (`report`, and its standard error)
// shows: a picture without a size (unreadable_picture_text), or one that did
// not decode, or not without an error (unreadable_image_text). Anything
// else passes.
Status check_probed_still(const MediaProbe& probe, std::string_view report,
                          std::string_view std_err, const std::filesystem::path& input);

// The facts of `input`, from one ffprobe run (two for a bare stream, whose
// frames are counted); a still's picture is decoded in that run and a still
// that does not decode is refused (check_probed_still).
Result<MediaProbe> probe_media(const MediaTools& tools, const std::filesystem::path& input,
                               const CancelFlag& cancel,
                               std::size_t stdout_limit = kProbeStdoutLimit);

class MediaProbeMemo;

// probe_media, or the memo's answer when a memo is given.
Result<MediaProbe> probe_media_using(const MediaTools& tools, const std::filesystem::path& input,
                                     const CancelFlag& cancel, MediaProbeMemo* memo);

// probe_media of each input, several at a time (a probe is mostly tool
// start-up), in input order; a path given twice is probed once. With a
// memo, its kept probes serve and new ones are kept.
std::vector<Result<MediaProbe>> probe_media_each(const MediaTools& tools,
                                                 const std::vector<std::filesystem::path>& inputs,
                                                 const CancelFlag& cancel,
                                                 MediaProbeMemo* memo = nullptr);

// Probes kept between requests by a long-running process (the HTTP server),
// so that a repeated request for an unchanged input runs no ffprobe. A probe
// is reused only while its input (by canonical path) and the ffprobe that
// made it are the very files they were (file_identity taken before the
// probe ran); failures are never kept. Holds the 256 latest probes. Safe to
// share between threads.
class MediaProbeMemo {
 public:
  Result<MediaProbe> probe(const MediaTools& tools, const std::filesystem::path& input,
                           const CancelFlag& cancel);

 private:
  struct Entry;
  std::mutex mutex_;
  std::vector<std::shared_ptr<const Entry>> entries_;  // oldest first
};

// add_still_input for the still of `probe`: the picture it was read into
// where it has one, else its file.
[[nodiscard]] std::string add_still_input(std::vector<std::string>& args, const MediaProbe& probe,
                                          double seconds);

// ffprobe's arguments for the JSON report of every stream and the format,
// and of the frames of the first packet, decoded.
std::vector<std::string> ffprobe_report_args(const std::filesystem::path& input);

// Reads ffprobe's JSON report (as probe_media does after running it). The
// length of a bare stream is `frame_count` frames at its rate; without a
// count it has none (any the report gives is an estimate from the bit rate).
Result<MediaProbe> parse_media_probe(std::string_view report,
                                     const std::filesystem::path& canonical_path,
                                     std::optional<std::uint64_t> frame_count = {});

// The report is of a bare stream, whose format carries no timing (H.264,
// HEVC, MPEG-1/2 elementary video, animated PNG): only counting its frames
// tells its length.
bool is_untimed_stream_report(std::string_view report);

// How long counting the frames of a bare stream of `size` bytes may take:
// a minute, and a second more for every 20 MB (a slow disk's pace).
std::chrono::seconds frame_count_time_limit(std::uint64_t size);

// numerator / denominator, or nothing when either is not a number.
std::optional<double> parse_frame_rate(std::string_view numerator, std::string_view denominator);

}  // namespace vlmr
