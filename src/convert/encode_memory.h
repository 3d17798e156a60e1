#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "toolrun/tool_memory.h"

namespace vlmr {

// The pictures of an encode's run: the one its encoder is given, in pixels,
// and one decoded picture of each of its decoders (the sources of a grid
// page together), in bytes (add_decoded_source).
struct EncodePictures {
  std::uint64_t encoded = 0;
  std::uint64_t decoded_bytes = 0;
  // The part of decoded_bytes whose decoders keep the pictures they refer
  // to (every codec but those that code each picture alone).
  std::uint64_t referring_bytes = 0;
};

// What a decoded picture of `pixels` in ffmpeg's `pixel_format` takes, by
// its samples: 8-bit 4:2:0 1.5 bytes a pixel, 10- to 16-bit 4:2:2 4,
// 4:4:4:4 8, float RGBA 16. A format that is not known (empty, new, a
// hardware surface) is counted at the largest, 16.
std::uint64_t decoded_picture_bytes(std::uint64_t pixels, std::string_view pixel_format);

// Adds a decoder of pictures of `pixels` in `pixel_format` (decoded_picture_bytes)
// of ffprobe's `codec` to `pictures`: referring to others unless the codec
// codes each picture alone (ProRes, DNxHD, the image formats, an image
// sequence).
void add_decoded_source(EncodePictures& pictures, std::uint64_t pixels,
                        std::string_view pixel_format, std::string_view codec);

// What an encode's ffmpeg holds besides its encoder's own, on a machine of
// `cores`: its filters' pictures, about 6 bytes an encoded pixel; its
// decoders' pictures, one for each of their frame threads (one a processor
// and one, at most 16) and 5 more, and where they refer to others one more
// for each thread; and 64 MiB. A 3840×2160 8-bit 4:2:0 H.264 source's
// decode took 460 MB on 15 cores (the 37 pictures counted), a 12-bit
// 4:4:4:4 ProRes one 1225 MiB (of 21 counted, 1329), a 7680×5400 grid page
// of two 1080p clips decoded and filtered 470 MiB.
std::uint64_t encode_run_rest_bytes(const EncodePictures& pictures, unsigned cores);

// The processors x264 counts for its threads: those the program may run on.
unsigned encoder_cores();

// The most an encode's run is expected to hold: `encoder_bytes`, its
// encoder's frames as they were sized, and the rest of its run
// (encode_run_rest_bytes), with a quarter more and 128 MiB besides for the
// tool's own code, its buffers and the frames that come and go. The memory
// watch judges the run by what it holds past this (ToolTask::memory_bound).
std::uint64_t encode_run_bound(std::uint64_t encoder_bytes, const EncodePictures& pictures,
                               unsigned cores);

// The options that size an encoder's memory for its run (none where its own
// defaults fit), and the most its run holds with them (encode_run_bound).
struct EncoderMemory {
  std::vector<std::string> options;
  std::uint64_t bound = 0;
};

// Adds `memory`'s options to the end of `args`; gives its bound.
std::uint64_t add_encoder_memory(std::vector<std::string>& args, EncoderMemory memory);

// x264's thread and look-ahead options for a run of `pictures` on a
// machine of `cores` whose tools may still take `room` bytes, where its
// defaults would hold too much. It keeps frames for its threads (1.5 a
// core), its 40 look-ahead places and some more, about 5 bytes a pixel each
// with its half-pel planes, so a default grid page of 1080p clips
// (7680×5400) took 15 GB on 15 cores. Where the room is large, large
// pictures keep about 1.5 GiB of frames with at least 4 threads, and nothing
// is added where the defaults hold less: the result is the same on every
// machine with that room. Where the run (with encode_run_rest_bytes) would
// not fit the room, x264 gets fewer frame threads and places; where even 4
// threads and 5 places would not, its one frame in flight is sliced among
// the cores, with as many places as fit, down to none.
EncoderMemory x264_picture_memory_options(const EncodePictures& pictures,
                                          unsigned cores = encoder_cores(),
                                          std::uint64_t room = tool_memory_room());

// ProRes's thread count for a run of `pictures` (4444 when `four_four`)
// on a machine of `cores` whose tools may still take `room` bytes: each of
// ffmpeg's threads (one a processor) holds a picture and a packet of the
// largest size, so a 3840×2160 4444 encode took 3.2 GB on 15 cores. Nothing
// is added where they fit; else as many threads as fit, at least one. The
// result is the same whatever the threads.
EncoderMemory prores_picture_memory_options(const EncodePictures& pictures, bool four_four,
                                            unsigned cores = encoder_cores(),
                                            std::uint64_t room = tool_memory_room());

// x265's frame threads and look-ahead for a run of `pictures` on a machine
// of `cores` whose tools may still take `room` bytes. Its defaults (a frame
// thread for every few processors, at most 6, and 20 places) hold about 193
// bytes a pixel on 15 cores (a 3840×2160 encode 1.6 GB), each place 3.3 and
// each frame thread 9 of them. Nothing is added where the run fits; else
// fewer places, then fewer frame threads, down to 1 thread and 5 places.
EncoderMemory x265_picture_memory_options(const EncodePictures& pictures,
                                          unsigned cores = encoder_cores(),
                                          std::uint64_t room = tool_memory_room());

// The fixed options of a still's encoders, and the most their run holds: a
// still repeats one picture, so look-ahead and B-frames gain nothing and,
// with a thread per core, would hold dozens of pictures at once.
EncoderMemory x264_still_memory_options(const EncodePictures& pictures, unsigned cores);
EncoderMemory x265_still_memory_options(const EncodePictures& pictures, unsigned cores);
EncoderMemory prores_still_memory_options(const EncodePictures& pictures, bool four_four,
                                          unsigned cores);

}  // namespace vlmr
