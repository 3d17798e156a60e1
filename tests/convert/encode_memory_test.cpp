#include "convert/encode_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlmr {
namespace {

// The pictures of an encode of an 8-bit 4:2:0 H.264 source whose decoders
// give `decoded` pixels, its encoder `encoded`.
EncodePictures from_h264(std::uint64_t encoded, std::uint64_t decoded) {
  EncodePictures pictures{.encoded = encoded};
  add_decoded_source(pictures, decoded, "yuv420p", "h264");
  return pictures;
}

// x264 keeps a frame for each thread and look-ahead place: large pictures
// get fewer of both, small ones keep its defaults on any machine of today;
// where the room the tools may still take is smaller than the run, fewer
// still, down to one frame sliced among the cores with no look-ahead.
TEST(EncodeArgs, PicturesBoundX264sFramesByTheirSizeTheCoresAndTheRoom) {
  constexpr std::uint64_t kLarge = std::uint64_t{64} << 30;
  // What a 3 GiB container leaves the tools, and a 640 MiB one.
  constexpr std::uint64_t k3GiB = std::uint64_t{2816} << 20, k640MiB = std::uint64_t{384} << 20;
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  auto frames = [](unsigned threads, unsigned places) {
    return std::vector<std::string>{"-threads", std::to_string(threads), "-x264-params",
                                    "rc-lookahead=" + std::to_string(places)};
  };
  auto sliced = [](unsigned threads, unsigned places) {
    return std::vector<std::string>{"-threads", std::to_string(threads), "-x264-params",
                                    "sliced-threads=1:rc-lookahead=" + std::to_string(places)};
  };
  // A conversion's decoders give pictures of its size; a grid page's, two
  // 1080p clips'.
  constexpr std::uint64_t kSame = 0, kTwo1080p = 2 * 1920 * 1080;
  const struct {
    std::uint64_t width, height, decoded;
    unsigned cores;
    std::uint64_t room;
    std::vector<std::string> options;
  } cases[] = {
      // A large room: the same options as on any large machine.
      {1920, 1080, kSame, 15, kLarge, {}},
      {1920, 1080, kSame, 64, kLarge, {}},
      {1920, 1080, kSame, 128, kLarge, frames(73, 40)},
      {3840, 2160, kSame, 15, kLarge, frames(15, 15)},
      {3840, 2160, kSame, 4, kLarge, frames(6, 24)},
      {7680, 5400, kTwo1080p, 15, kLarge, frames(4, 5)},
      {7680, 5400, kTwo1080p, 2, kLarge, frames(3, 5)},
      {5120, 3600, kTwo1080p, 15, kLarge, frames(4, 5)},
      {16384, 8192, kTwo1080p, 15, kLarge, frames(4, 5)},
      // Nothing could be read: nothing is sized on a guess.
      {7680, 5400, kTwo1080p, 15, ~std::uint64_t{0}, frames(4, 5)},
      // A 3 GiB container keeps 1080p's and 4K's options; the default grid
      // page of 1080p clips is sliced, with the places that fit.
      {1920, 1080, kSame, 15, k3GiB, {}},
      {3840, 2160, kSame, 15, k3GiB, frames(15, 15)},
      {7680, 5400, kTwo1080p, 15, k3GiB, sliced(15, 5)},
      // Smaller rooms: fewer frame threads and places first.
      {3840, 2160, kSame, 15, 2 * kGiB, frames(7, 15)},
      {3840, 2160, kSame, 15, 3 * kGiB / 2, frames(4, 8)},
      // Then one frame sliced among the cores, with the places that fit.
      {1920, 1080, kSame, 15, k640MiB, sliced(15, 19)},
      {3840, 2160, kSame, 15, kGiB, sliced(15, 6)},
      // Down to the floor that still encodes, however short the room.
      {3840, 2160, kSame, 15, 7 * kGiB / 8, sliced(15, 0)},
      {7680, 5400, kTwo1080p, 15, kGiB, sliced(15, 0)},
      {7680, 5400, kTwo1080p, 15, 0, sliced(15, 0)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        x264_picture_memory_options(
            from_h264(c.width * c.height, c.decoded == kSame ? c.width * c.height : c.decoded),
            c.cores, c.room)
            .options,
        c.options)
        << c.width << "x" << c.height << " on " << c.cores << " in " << (c.room >> 20) << " MiB";
}

// Each ProRes thread holds a picture and a packet: where the room does not
// hold one for every processor, fewer threads (the same result).
TEST(EncodeArgs, ProResThreadsFitTheRoom) {
  constexpr std::uint64_t kLarge = std::uint64_t{64} << 30, k3GiB = std::uint64_t{2816} << 20;
  const struct {
    std::uint64_t width, height;
    bool four_four;
    unsigned cores;
    std::uint64_t room;
    std::vector<std::string> options;
  } cases[] = {
      {3840, 2160, true, 15, kLarge, {}},
      {3840, 2160, true, 128, kLarge, {}},
      {1920, 1080, true, 15, k3GiB, {}},
      {3840, 2160, false, 15, k3GiB, {}},
      {3840, 2160, true, 15, k3GiB, {"-threads", "11"}},
      {7680, 4320, true, 15, k3GiB, {"-threads", "1"}},
      {3840, 2160, true, 15, 0, {"-threads", "1"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(prores_picture_memory_options(from_h264(c.width * c.height, c.width * c.height),
                                            c.four_four, c.cores, c.room)
                  .options,
              c.options)
        << c.width << "x" << c.height << (c.four_four ? " 4444" : " 422") << " on " << c.cores
        << " in " << (c.room >> 20) << " MiB";
}

// x265 keeps its defaults where the run fits the room; else fewer
// look-ahead places, then fewer frame threads.
TEST(EncodeArgs, X265FitsTheRoom) {
  constexpr std::uint64_t kLarge = std::uint64_t{64} << 30, k3GiB = std::uint64_t{2816} << 20;
  auto params = [](unsigned threads, unsigned places) {
    return std::vector<std::string>{"-x265-params", "frame-threads=" + std::to_string(threads) +
                                                        ":rc-lookahead=" + std::to_string(places)};
  };
  const struct {
    std::uint64_t width, height;
    unsigned cores;
    std::uint64_t room;
    std::vector<std::string> options;
  } cases[] = {
      {3840, 2160, 15, kLarge, {}},
      {7680, 4320, 64, kLarge, {}},
      {1920, 1080, 15, k3GiB, {}},
      {3840, 2160, 15, k3GiB, {}},
      {3840, 2160, 15, std::uint64_t{2} << 30, params(3, 18)},
      {3840, 2160, 15, std::uint64_t{7} << 28, params(3, 9)},
      {7680, 4320, 15, k3GiB, params(1, 5)},
      {3840, 2160, 15, 0, params(1, 5)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(x265_picture_memory_options(from_h264(c.width * c.height, c.width * c.height),
                                          c.cores, c.room)
                  .options,
              c.options)
        << c.width << "x" << c.height << " on " << c.cores << " in " << (c.room >> 20) << " MiB";
}

// A decoded picture weighs what its samples take; a format the table does
// not know counts at the largest, whatever its name holds.
TEST(EncodeMemory, DecodedPicturesWeighWhatTheirFormatTakes) {
  const struct {
    const char* format;
    std::uint64_t bytes;  // of 1000 pixels
  } cases[] = {
      {"yuv420p", 1500},
      {"yuvj420p", 1500},
      {"nv12", 1500},
      {"yuv420p10le", 3000},
      {"yuv422p", 2000},
      {"yuv422p10le", 4000},
      {"yuv422p12be", 4000},
      {"rgba", 4000},
      {"yuv444p12le", 6000},
      {"rgb48be", 6000},
      {"yuva444p12le", 8000},
      {"gbrap16le", 8000},
      {"rgbaf16le", 8000},
      {"gbrpf32le", 12000},
      {"gbrapf32le", 16000},
      {"gray", 1000},
      // Not known: the largest.
      {"", 16000},
      {"cuda", 16000},
      {"yuv420ple", 16000},
      {"rgba;x", 16000},
      {"le", 16000},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded_picture_bytes(1000, c.format), c.bytes) << c.format;
  // Past the largest picture counted, pictures weigh no more.
  EXPECT_EQ(decoded_picture_bytes(~std::uint64_t{0}, "rgbaf32le"), std::uint64_t{16} << 32);

  // A codec that codes each picture alone keeps no pictures it refers to;
  // any other, one known or not, does.
  EncodePictures pictures;
  add_decoded_source(pictures, 1000, "yuva444p12le", "prores");
  add_decoded_source(pictures, 1000, "yuv420p", "h264");
  add_decoded_source(pictures, 1000, "yuv420p", "");
  EXPECT_EQ(pictures.decoded_bytes, 11000u);
  EXPECT_EQ(pictures.referring_bytes, 3000u);
}

// 3 s of 4K ProRes 4444 XQ (12-bit 4:4:4:4) and 422 HQ (10-bit 4:2:2)
// converted to H.264 in a 3 GiB container on 15 cores: the decoders'
// pictures are counted at their weight, which covers what the 4444 decode
// was measured holding alone, and x264 is sized so that the run fits the
// room; an 8-bit 4:2:0 H.264 source of the same size leaves x264 more.
TEST(EncodeMemory, A4KProResSourceIsCountedAtItsDepthAndItsRunFitsTheRoom) {
  constexpr std::uint64_t MiB = std::uint64_t{1} << 20, k3GiB = 2816 * MiB, k4K = 3840 * 2160;
  constexpr unsigned kCores = 15;
  const auto from = [](std::string_view format, std::string_view codec) {
    EncodePictures pictures{.encoded = k4K};
    add_decoded_source(pictures, k4K, format, codec);
    return pictures;
  };
  const EncodePictures xq = from("yuva444p12le", "prores"), hq = from("yuv422p10le", "prores"),
                       h264 = from("yuv420p", "h264");
  const std::uint64_t fixed = k4K * 6 + 64 * MiB;
  EXPECT_GE(encode_run_rest_bytes(xq, kCores) - fixed, 1225 * MiB);
  EXPECT_GT(encode_run_rest_bytes(xq, kCores), encode_run_rest_bytes(hq, kCores));
  EXPECT_GT(encode_run_rest_bytes(hq, kCores), encode_run_rest_bytes(h264, kCores));
  // The bound of a run that holds the whole room.
  const auto filling = [&](const EncodePictures& pictures) {
    return encode_run_bound(k3GiB - encode_run_rest_bytes(pictures, kCores), pictures, kCores);
  };
  for (const auto& [name, pictures] :
       {std::pair{"4444 XQ", xq}, std::pair{"422 HQ", hq}, std::pair{"H.264", h264}}) {
    const EncoderMemory memory = x264_picture_memory_options(pictures, kCores, k3GiB);
    EXPECT_LE(memory.bound, filling(pictures)) << name;
  }
  EXPECT_EQ(x264_picture_memory_options(xq, kCores, k3GiB).options,
            (std::vector<std::string>{"-threads", "6", "-x264-params", "rc-lookahead=14"}));
  EXPECT_EQ(x264_picture_memory_options(hq, kCores, k3GiB).options,
            (std::vector<std::string>{"-threads", "10", "-x264-params", "rc-lookahead=15"}));
  EXPECT_EQ(x264_picture_memory_options(h264, kCores, k3GiB).options,
            (std::vector<std::string>{"-threads", "15", "-x264-params", "rc-lookahead=15"}));
}

}  // namespace
}  // namespace vlmr
