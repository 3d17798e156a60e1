#pragma once

// The checked frames of an image sequence fed to one tool run through a
// named pipe, one frame open at a time: a sequence of any length costs the
// run two descriptors (the pipe and the frame being read), and every frame
// is the very file that was checked.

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
#include "foundation/result.h"

namespace vlmr {

// One frame as it was checked: opened beneath `root`, following no link,
// it must still be `identity`.
struct FedFrame {
  std::filesystem::path root;
  std::filesystem::path path;
  FileIdentity identity;
};

// How ffmpeg's image2pipe reader is told to split the fed frames: by the
// format's own parser (PNG), or into packets of exactly `frame_size` bytes,
// each frame padded with zero bytes up to the largest (formats without a
// parser: EXR, TIFF, TGA, DPX, BMP; JPEG is read either way).
struct FrameFeedShape {
  std::string decoder;           // ffmpeg's decoder name, given as "-c:v"
  std::uint64_t frame_size = 0;  // 0: frames go as they are
};

// The shape for frames of `extension` (any ASCII letter case) whose largest
// is `largest_frame` bytes; nothing for a format the feed cannot split (or
// a frame larger than a packet may be).
std::optional<FrameFeedShape> frame_feed_shape(std::string_view extension,
                                               std::uint64_t largest_frame);

// A feed started on its own thread: it waits for a reader of the pipe (a
// FIFO made at `fifo`, which it removes when it ends) as long as the run
// lasts, whose own limits bound that wait, then writes each
// frame in order, opening it beneath its root, comparing it with its
// checked identity and closing it before the next. A tool that stops
// reading (exits, is killed) ends the feed at once; so does `finish`.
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

  std::filesystem::path fifo_;
  std::vector<FedFrame> frames_;
  FrameFeedShape shape_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::optional<std::string> failure_;
  std::thread thread_;
};

}  // namespace vlmr
