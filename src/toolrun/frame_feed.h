#pragma once

// The checked frames of an image sequence fed to one tool run through a
// named pipe, one frame open at a time: a sequence of any length costs the
// run two descriptors (the pipe and the frame being read), and every frame
// is the very file that was checked.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/paths.h"
#include "foundation/progress.h"
#include "foundation/result.h"
#include "toolrun/picture_reading.h"

namespace vlmr {

// The largest file ffmpeg reads as one frame: a packet holds an int of
// bytes, less the padding its readers add after them.
inline constexpr std::uint64_t kLargestFrameBytes = 2147483647 - 64;

// "시퀀스 프레임이 너무 큽니다 ({size} 바이트, 한 프레임은 {max} 바이트까지
// 읽을 수 있습니다): {path}": the refusal of a frame over kLargestFrameBytes.
std::string oversized_frame_text(const std::filesystem::path& path, std::uint64_t size);

// How a frame ffmpeg cannot read as it is reaches it: read by `reading`
// (given a name that leads to the frame as the feed opened it) into a
// picture of the program's own, which is fed in its place and removed once
// fed; where the tool fails, the feed fails with `refusal`. `read`: that
// picture already made (the first frame, for the sequence's probe), fed as
// it is. Neither set: the frame is fed as it is.
struct FrameReading {
  std::shared_ptr<const PictureReading> reading;
  std::shared_ptr<const OwnPicture> read;
  std::string refusal;
};

// One frame as it was checked: opened beneath `root`, following no link,
// it must still be `identity`.
struct FedFrame {
  std::filesystem::path root;
  std::filesystem::path path;
  FileIdentity identity;
  FrameReading how;
};

// The readings of frames (see FrameReading) run ahead of the frame being
// fed, several frames to one run of the tool (a tool's start is most of a
// small frame's reading) and a few runs at once: at most
// kReadingRunsAtOnce runs of kFramesPerReadingRun frames each, whose
// pictures wait until their frames are fed.
inline constexpr std::size_t kFramesPerReadingRun = 4;
inline constexpr std::size_t kReadingRunsAtOnce = 3;

// A frame rate as ffmpeg reads it from a "-framerate" text: frames per
// second as a fraction in lowest terms.
struct FrameRate {
  std::uint32_t num = 25;  // image2's rate when none is given
  std::uint32_t den = 1;
  bool operator==(const FrameRate&) const = default;
};

// The fraction ffmpeg makes of `text` ("24", "23.976", "24000/1001",
// "30000:1001"): the closest whose terms are at most 1001000, as its own
// parse gives it. Nothing for a text it would not read as a number.
std::optional<FrameRate> ffmpeg_frame_rate(std::string_view text);

// How the frames reach ffmpeg: each frame is one packet of exactly its own
// size in an IVF stream (a 32-byte header, then for each frame its size
// and number before its bytes), read with "-f ivf" and decoded by the
// format's decoder; the stream's time base is the sequence's frame rate, so
// each frame's time is that of the frame read by pattern. No frame costs
// more than itself.
struct FrameFeedShape {
  std::string decoder;              // ffmpeg's decoder name, given as "-c:v"
  std::array<char, 4> codec_tag{};  // in the header; "MPNG" reads PNGs as whole frames
  FrameRate rate;
};

// The shape for frames of `extension` (any ASCII letter case) at `rate`;
// nothing for a format the feed has no decoder for.
std::optional<FrameFeedShape> frame_feed_shape(std::string_view extension, FrameRate rate);

// A feed started on its own thread: it waits for a reader of the pipe (a
// FIFO made at `fifo`, which it removes when it ends) as long as the run
// lasts, whose own limits bound that wait, then writes each
// frame in order, opening it beneath its root, comparing it with its
// checked identity and closing it before the next. A tool that stops
// reading (exits, is killed) ends the feed at once; so does `finish`.
// Refused before anything starts when a frame is over kLargestFrameBytes.
class FrameFeed {
 public:
  static Result<std::shared_ptr<FrameFeed>> start(std::filesystem::path fifo,
                                                  std::vector<FedFrame> frames,
                                                  FrameFeedShape shape);
  // Called once the tool has ended: stops the feed, waits for its thread
  // and gives its failure (a frame changed since its check, gone or
  // unreadable: the text names the frame's path). A tool that stopped
  // reading is no failure of the feed.
  Status finish();
  ~FrameFeed();
  FrameFeed(const FrameFeed&) = delete;
  FrameFeed& operator=(const FrameFeed&) = delete;

 private:
  FrameFeed(std::filesystem::path fifo, std::vector<FedFrame> frames, FrameFeedShape shape)
      : fifo_(std::move(fifo)), frames_(std::move(frames)), shape_(std::move(shape)) {}
  void run();
  Status feed(int pipe);
  // The pictures read from the frames at `indices`, in one run of the
  // tool where their readings chain (read_pictures): each frame opened
  // beneath its root and checked before and after, and given to the tool
  // by a name of its own. One result for each. Safe to call from several
  // threads at once.
  std::vector<Result<std::shared_ptr<const OwnPicture>>> read_frames(
      const std::vector<std::size_t>& indices);

  std::filesystem::path fifo_;
  std::vector<FedFrame> frames_;
  FrameFeedShape shape_;
  std::atomic<bool> stop_{false};
  // Set with stop_: ends a reading under way.
  CancelFlag cancel_;
  std::mutex mutex_;
  std::optional<std::string> failure_;
  std::thread thread_;
};

}  // namespace vlmr
