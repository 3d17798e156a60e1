#include "convert/encode_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vlmr {
namespace {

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
      {7680, 5400, kTwo1080p, 15, k3GiB, sliced(15, 4)},
      // Smaller rooms: fewer frame threads and places first.
      {3840, 2160, kSame, 15, 2 * kGiB, frames(6, 14)},
      {3840, 2160, kSame, 15, 3 * kGiB / 2, frames(4, 5)},
      // Then one frame sliced among the cores, with the places that fit.
      {1920, 1080, kSame, 15, k640MiB, sliced(15, 13)},
      // Down to the floor that still encodes, however short the room.
      {3840, 2160, kSame, 15, kGiB, sliced(15, 0)},
      {7680, 5400, kTwo1080p, 15, kGiB, sliced(15, 0)},
      {7680, 5400, kTwo1080p, 15, 0, sliced(15, 0)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(x264_picture_memory_options(
                  {c.width * c.height, c.decoded == kSame ? c.width * c.height : c.decoded},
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
      {3840, 2160, true, 15, k3GiB, {"-threads", "10"}},
      {7680, 4320, true, 15, k3GiB, {"-threads", "1"}},
      {3840, 2160, true, 15, 0, {"-threads", "1"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(prores_picture_memory_options({c.width * c.height, c.width * c.height}, c.four_four,
                                            c.cores, c.room)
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
      {3840, 2160, 15, std::uint64_t{2} << 30, params(3, 13)},
      {3840, 2160, 15, std::uint64_t{7} << 28, params(2, 5)},
      {7680, 4320, 15, k3GiB, params(1, 5)},
      {3840, 2160, 15, 0, params(1, 5)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(x265_picture_memory_options({c.width * c.height, c.width * c.height}, c.cores, c.room)
                  .options,
              c.options)
        << c.width << "x" << c.height << " on " << c.cores << " in " << (c.room >> 20) << " MiB";
}

}  // namespace
}  // namespace vlmr
