#include "convert/encode_memory.h"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>

namespace vlmr {

namespace {

// Past any picture a run is given (the largest grid page has 2^27 pixels):
// pictures are counted up to it, so that no sum of their bytes overflows.
constexpr std::uint64_t kLargestPictureCounted = std::uint64_t{1} << 32;

}  // namespace

unsigned encoder_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

namespace {

// x264 keeps about 5 bytes a pixel for each frame it holds: its planes, the
// half-pel planes of a reference and the look-ahead's small copies.
constexpr std::uint64_t kX264FrameBytesPerPixel = 5;

// What x264 holds with `threads` frame threads and `lookahead` places, as
// measured: 8 frames whatever the threads (references, B-frames, the
// look-ahead's queue), two for each frame thread (its frame and the one its
// look-ahead thread keeps in step) and one for each place. A 7680×5400 page
// held 14 frames at 2 threads and 5 places, 18 at 4; 3840×2160 held 51 at
// 15 threads and 15 places.
std::uint64_t x264_frame_threads_bytes(std::uint64_t pixels, std::uint64_t threads,
                                       std::uint64_t lookahead) {
  return (8 + 2 * threads + lookahead) * kX264FrameBytesPerPixel * pixels;
}

// What x264 holds with `threads` slice threads (one frame in flight, its
// slices on every thread), as measured on a 7680×5400 page: 50 bytes a pixel
// for the frames any encode holds, 3 for each look-ahead place past the 4
// the B-frames use anyway, and a quarter byte a pixel for each thread (0
// places held 9.5 frames, 5 held 10.2, 10 held 13.2, 20 held 19.1, 40 held
// 31.1).
std::uint64_t x264_sliced_bytes(std::uint64_t pixels, std::uint64_t threads,
                                std::uint64_t lookahead) {
  return (50 + 3 * (std::max<std::uint64_t>(lookahead, 4) - 4)) * pixels + threads * pixels / 4;
}

// What each ProRes thread holds: its input picture and an output packet of
// the largest size a picture may take: a 3840×2160 4444 picture held about
// 200 MB a thread, a 422 one about 40 MB.
std::uint64_t prores_thread_bytes(std::uint64_t pixels, bool four_four) {
  return pixels * (four_four ? 25 : 5);
}

// What x265 holds with `threads` frame threads and `places` look-ahead
// places, as measured on 3840×2160, in tenths of a byte a pixel: 1 thread
// and 5 places held 1.0 GB, 3 threads and 5 places 1.2 GB, 1 and 20 1.47 GB.
std::uint64_t x265_bytes(std::uint64_t pixels, std::uint64_t threads, std::uint64_t places) {
  return (1000 + 90 * threads + 33 * places) * pixels / 10;
}

EncoderMemory x264_options(std::uint64_t threads, std::string_view params,
                           std::uint64_t encoder_bytes, const EncodePictures& pictures,
                           unsigned cores) {
  return {{"-threads", std::to_string(threads), "-x264-params", std::string(params)},
          encode_run_bound(encoder_bytes, pictures, cores)};
}

}  // namespace

std::uint64_t decoded_picture_bytes(std::uint64_t pixels, std::string_view pixel_format) {
  // Half-bytes a pixel, by ffmpeg's names without their byte order.
  struct Format {
    std::string_view name;
    std::uint64_t halves;
  };
  // clang-format off
  static constexpr Format kFormats[] = {
      // 8-bit.
      {"gray", 2}, {"pal8", 2}, {"monob", 2}, {"monow", 2},
      {"yuv410p", 3}, {"yuv411p", 3}, {"yuvj411p", 3}, {"uyyvyy411", 3},
      {"yuv420p", 3}, {"yuvj420p", 3}, {"nv12", 3}, {"nv21", 3},
      {"yuv422p", 4}, {"yuvj422p", 4}, {"yuv440p", 4}, {"yuvj440p", 4}, {"yuyv422", 4},
      {"uyvy422", 4}, {"yvyu422", 4}, {"nv16", 4}, {"ya8", 4}, {"rgb565", 4}, {"bgr565", 4},
      {"rgb555", 4}, {"bgr555", 4}, {"rgb444", 4}, {"bgr444", 4},
      {"yuva420p", 5},
      {"yuv444p", 6}, {"yuvj444p", 6}, {"gbrp", 6}, {"rgb24", 6}, {"bgr24", 6}, {"nv24", 6},
      {"nv42", 6}, {"yuva422p", 6},
      {"yuva444p", 8}, {"gbrap", 8}, {"rgba", 8}, {"bgra", 8}, {"argb", 8}, {"abgr", 8},
      {"rgb0", 8}, {"bgr0", 8}, {"0rgb", 8}, {"0bgr", 8}, {"ayuv", 8}, {"vuya", 8},
      {"vuyx", 8}, {"uyva", 8}, {"x2rgb10", 8}, {"x2bgr10", 8}, {"xv30", 8}, {"v30x", 8},
      // 9- to 16-bit: two bytes a sample.
      {"gray9", 4}, {"gray10", 4}, {"gray12", 4}, {"gray14", 4}, {"gray16", 4},
      {"yuv420p9", 6}, {"yuv420p10", 6}, {"yuv420p12", 6}, {"yuv420p14", 6}, {"yuv420p16", 6},
      {"p010", 6}, {"p012", 6}, {"p016", 6},
      {"yuv422p9", 8}, {"yuv422p10", 8}, {"yuv422p12", 8}, {"yuv422p14", 8}, {"yuv422p16", 8},
      {"yuv440p10", 8}, {"yuv440p12", 8}, {"p210", 8}, {"p212", 8}, {"p216", 8},
      {"y210", 8}, {"y212", 8}, {"nv20", 8}, {"ya16", 8},
      {"yuva420p9", 10}, {"yuva420p10", 10}, {"yuva420p16", 10},
      {"yuv444p9", 12}, {"yuv444p10", 12}, {"yuv444p12", 12}, {"yuv444p14", 12},
      {"yuv444p16", 12}, {"gbrp9", 12}, {"gbrp10", 12}, {"gbrp12", 12}, {"gbrp14", 12},
      {"gbrp16", 12}, {"rgb48", 12}, {"bgr48", 12}, {"p410", 12}, {"p412", 12}, {"p416", 12},
      {"xv36", 12}, {"yuva422p9", 12}, {"yuva422p10", 12}, {"yuva422p12", 12},
      {"yuva422p16", 12},
      {"yuva444p9", 16}, {"yuva444p10", 16}, {"yuva444p12", 16}, {"yuva444p16", 16},
      {"gbrap10", 16}, {"gbrap12", 16}, {"gbrap14", 16}, {"gbrap16", 16}, {"rgba64", 16},
      {"bgra64", 16}, {"ayuv64", 16}, {"xv48", 16},
      // Floats.
      {"grayf16", 4}, {"grayf32", 8}, {"yaf16", 8}, {"yaf32", 16}, {"gbrpf16", 12},
      {"rgbf16", 12}, {"gbrapf16", 16}, {"rgbaf16", 16}, {"gbrpf32", 24}, {"rgbf32", 24},
      {"gbrapf32", 32}, {"rgbaf32", 32},
  };
  // clang-format on
  constexpr std::uint64_t kLargestHalves = 32;
  std::string_view name = pixel_format;
  // "le" or "be" after the depth is the byte order, which weighs nothing.
  if (name.size() > 3 && (name.ends_with("le") || name.ends_with("be")) &&
      name[name.size() - 3] >= '0' && name[name.size() - 3] <= '9')
    name.remove_suffix(2);
  std::uint64_t halves = kLargestHalves;
  for (const Format& format : kFormats)
    if (format.name == name) halves = format.halves;
  const std::uint64_t counted = std::min(pixels, kLargestPictureCounted);
  return (counted * halves + 1) / 2;
}

void add_decoded_source(EncodePictures& pictures, std::uint64_t pixels,
                        std::string_view pixel_format, std::string_view codec) {
  // Codecs whose every picture is coded alone, and the program's image
  // sequences (of image files); any other keeps the pictures it refers to.
  static constexpr std::string_view kAlone[] = {
      "prores",   "dnxhd", "mjpeg",   "mjpegb",  "jpeg2000", "jpegls",   "png",  "exr",
      "dpx",      "tiff",  "bmp",     "targa",   "sgi",      "ppm",      "pgm",  "pgmyuv",
      "pam",      "pbm",   "qoi",     "hdr",     "v210",     "v410",     "r210", "r10k",
      "rawvideo", "ffv1",  "huffyuv", "ffvhuff", "utvideo",  "magicyuv", "hap",  "image sequence"};
  const std::uint64_t bytes = decoded_picture_bytes(pixels, pixel_format);
  pictures.decoded_bytes += bytes;
  if (std::find(std::begin(kAlone), std::end(kAlone), codec) == std::end(kAlone))
    pictures.referring_bytes += bytes;
}

std::uint64_t encode_run_rest_bytes(const EncodePictures& pictures, unsigned cores) {
  const std::uint64_t threads = std::min<std::uint64_t>(cores + std::uint64_t{1}, 16);
  // Past any sum of the pictures a run is given, so that no product overflows.
  constexpr std::uint64_t kMostDecoded = kLargestPictureCounted * 64;
  return std::min(pictures.encoded, kLargestPictureCounted) * 6 +
         std::min(pictures.decoded_bytes, kMostDecoded) * (threads + 5) +
         std::min(pictures.referring_bytes, kMostDecoded) * threads + (std::uint64_t{64} << 20);
}

std::uint64_t encode_run_bound(std::uint64_t encoder_bytes, const EncodePictures& pictures,
                               unsigned cores) {
  const std::uint64_t held = encoder_bytes + encode_run_rest_bytes(pictures, cores);
  return held + held / 4 + (std::uint64_t{128} << 20);
}

std::uint64_t add_encoder_memory(std::vector<std::string>& args, EncoderMemory memory) {
  args.insert(args.end(), std::make_move_iterator(memory.options.begin()),
              std::make_move_iterator(memory.options.end()));
  return memory.bound;
}

EncoderMemory x264_picture_memory_options(const EncodePictures& pictures, unsigned cores,
                                          std::uint64_t room) {
  constexpr std::uint64_t kFramesBytes = std::uint64_t{3} << 29;  // 1.5 GiB
  constexpr std::uint64_t kDefaultLookahead = 40;
  // Held whatever the threads and look-ahead: references, B-frames and the
  // look-ahead's own queue.
  constexpr std::uint64_t kOtherFrames = 8;
  // Fewer threads than this make a large picture much slower to encode.
  constexpr std::uint64_t kFewestThreads = 4;
  const std::uint64_t pixels =
      std::clamp<std::uint64_t>(pictures.encoded, 1, kLargestPictureCounted);
  const std::uint64_t frame_bytes = pixels * kX264FrameBytesPerPixel;
  const std::uint64_t threads = std::max<std::uint64_t>(cores, 1) * 3 / 2;
  const std::uint64_t fewest = std::min(kFewestThreads, threads);
  const std::uint64_t rest = encode_run_rest_bytes(pictures, cores);
  const std::uint64_t budget = room > rest ? room - rest : 0;

  // The bound that holds where the room is large: about 1.5 GiB of frames,
  // at least 4 threads.
  std::uint64_t spare = kFramesBytes / frame_bytes;
  spare = spare > kOtherFrames ? spare - kOtherFrames : 0;
  const bool defaults = threads + kDefaultLookahead <= spare;
  std::uint64_t most_threads = threads, most_lookahead = kDefaultLookahead;
  if (!defaults) {
    most_threads = std::clamp<std::uint64_t>(spare / 2, fewest, threads);
    most_lookahead =
        std::clamp<std::uint64_t>(spare - std::min(spare, most_threads), 5, kDefaultLookahead);
  }
  const std::uint64_t most_bytes = x264_frame_threads_bytes(pixels, most_threads, most_lookahead);
  if (most_bytes <= budget) {
    if (defaults) return {{}, encode_run_bound(most_bytes, pictures, cores)};
    return x264_options(most_threads, fmt::format("rc-lookahead={}", most_lookahead), most_bytes,
                        pictures, cores);
  }

  // A smaller room: fewer frame threads and places, as many as it holds,
  // each thread counted with the two frames it keeps.
  std::uint64_t frames = budget / frame_bytes;
  frames = frames > kOtherFrames ? frames - kOtherFrames : 0;
  const std::uint64_t fewer_threads = std::clamp<std::uint64_t>(frames / 4, fewest, most_threads);
  const std::uint64_t fewer_places =
      std::clamp<std::uint64_t>(frames - std::min(frames, 2 * fewer_threads), 5, most_lookahead);
  if (const std::uint64_t bytes = x264_frame_threads_bytes(pixels, fewer_threads, fewer_places);
      bytes <= budget)
    return x264_options(fewer_threads, fmt::format("rc-lookahead={}", fewer_places), bytes,
                        pictures, cores);

  // Smaller still: one frame in flight, sliced among every core, which holds
  // what a single thread holds at nearly the frame threads' speed; down to
  // no look-ahead places, the least that still encodes.
  const std::uint64_t slices = std::max<std::uint64_t>(cores, 1);
  std::uint64_t places = 0;
  if (x264_sliced_bytes(pixels, slices, 0) <= budget)
    places = std::min<std::uint64_t>(
        4 + (budget - x264_sliced_bytes(pixels, slices, 0)) / (3 * pixels), most_lookahead);
  return x264_options(slices, fmt::format("sliced-threads=1:rc-lookahead={}", places),
                      x264_sliced_bytes(pixels, slices, places), pictures, cores);
}

EncoderMemory prores_picture_memory_options(const EncodePictures& pictures, bool four_four,
                                            unsigned cores, std::uint64_t room) {
  const std::uint64_t pixels =
      std::clamp<std::uint64_t>(pictures.encoded, 1, kLargestPictureCounted);
  const std::uint64_t thread_bytes = prores_thread_bytes(pixels, four_four);
  // ffmpeg's own count: a thread for each processor, at most 64.
  const std::uint64_t threads = std::clamp<std::uint64_t>(cores, 1, 64);
  const std::uint64_t rest = encode_run_rest_bytes(pictures, cores);
  const std::uint64_t fit = room > rest ? (room - rest) / thread_bytes : 0;
  if (fit >= threads) return {{}, encode_run_bound(threads * thread_bytes, pictures, cores)};
  const std::uint64_t fewer = std::max<std::uint64_t>(fit, 1);
  return {{"-threads", std::to_string(fewer)},
          encode_run_bound(fewer * thread_bytes, pictures, cores)};
}

EncoderMemory x265_picture_memory_options(const EncodePictures& pictures, unsigned cores,
                                          std::uint64_t room) {
  constexpr std::uint64_t kDefaultLookahead = 20, kFewestPlaces = 5;
  const std::uint64_t pixels =
      std::clamp<std::uint64_t>(pictures.encoded, 1, kLargestPictureCounted);
  // x265's own count of frame threads for the processors it sees.
  const std::uint64_t frame_threads = cores >= 32   ? 6
                                      : cores >= 16 ? 5
                                      : cores >= 8  ? 3
                                      : cores >= 4  ? 2
                                                    : 1;
  auto bytes = [&](std::uint64_t threads, std::uint64_t places) {
    return x265_bytes(pixels, threads, places);
  };
  const std::uint64_t rest = encode_run_rest_bytes(pictures, cores);
  const std::uint64_t budget = room > rest ? room - rest : 0;
  if (bytes(frame_threads, kDefaultLookahead) <= budget)
    return {{}, encode_run_bound(bytes(frame_threads, kDefaultLookahead), pictures, cores)};
  std::uint64_t threads = frame_threads, places = kFewestPlaces;
  if (bytes(threads, kFewestPlaces) <= budget) {
    places = std::min(kDefaultLookahead, kFewestPlaces + (budget - bytes(threads, kFewestPlaces)) /
                                                             (33 * pixels / 10));
  } else {
    while (threads > 1 && bytes(threads, kFewestPlaces) > budget) --threads;
  }
  return {{"-x265-params", fmt::format("frame-threads={}:rc-lookahead={}", threads, places)},
          encode_run_bound(bytes(threads, places), pictures, cores)};
}

EncoderMemory x264_still_memory_options(const EncodePictures& pictures, unsigned cores) {
  const std::uint64_t pixels =
      std::clamp<std::uint64_t>(pictures.encoded, 1, kLargestPictureCounted);
  return {{"-threads", "2", "-x264-params", "rc-lookahead=0:bframes=0:sync-lookahead=0"},
          encode_run_bound(x264_frame_threads_bytes(pixels, 2, 0), pictures, cores)};
}

EncoderMemory x265_still_memory_options(const EncodePictures& pictures, unsigned cores) {
  const std::uint64_t pixels =
      std::clamp<std::uint64_t>(pictures.encoded, 1, kLargestPictureCounted);
  return {{"-x265-params", "pools=2:frame-threads=1:bframes=0:rc-lookahead=5"},
          encode_run_bound(x265_bytes(pixels, 1, 5), pictures, cores)};
}

EncoderMemory prores_still_memory_options(const EncodePictures& pictures, bool four_four,
                                          unsigned cores) {
  const std::uint64_t pixels =
      std::clamp<std::uint64_t>(pictures.encoded, 1, kLargestPictureCounted);
  return {{"-threads", "2"},
          encode_run_bound(2 * prores_thread_bytes(pixels, four_four), pictures, cores)};
}

}  // namespace vlmr
