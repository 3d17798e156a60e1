#pragma once

// Which files may be handed to an image tool that picks its reader by the
// file's name and, when that reader fails, tries every reader it has, a
// movie reader among them (which follows a playlist to files no check saw):
// still images only, known by their extension and, for every format that
// has one, by the signature their content begins with.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"
#include "mediain/image_kind.h"

namespace vlmr {

// The bytes of a file's start that tell its format: every signature and the
// whole TGA header.
inline constexpr std::size_t kImageHeadBytes = 18;

// The start of a file (`head`, at least its first 18 bytes where there are
// so many) is that of an image of the format `extension` (lower case)
// names: its signature (OpenEXR, PNG, JPEG, TIFF, DPX, BMP) or, for TGA,
// which has none, a header whose fields all hold values the format knows.
// False for any extension not in kFrameImageExtensions.
bool has_image_signature(std::string_view extension, std::string_view head);

// Up to `bytes` of the start of what `path` names, read the way
// check_still_image_input reads content (through a pin where there is one,
// never blocking on a FIFO); empty for what is no regular file.
Result<std::string> read_image_head(const std::filesystem::path& path, std::size_t bytes);

// Refuses `path`, before anything reads it as an image, unless its name
// ends in one of `extensions` and its content begins as that format does;
// the refusal is the text of a refused media format naming `path`. The
// content is read through the pin of an input of this thread's operation,
// and by name only where the operation pins nothing.
Status check_still_image_input(const std::filesystem::path& path,
                               std::span<const std::string_view> extensions);

// Refuses the still `path` of `format` (a lower-case extension of
// kFrameImageExtensions) that does not hold every byte its structure states
// (image_is_complete), with the unreadable-image text naming it: a decoder
// may fill the part its writer never wrote, or make a picture of nothing,
// without an error. Read as check_still_image_input reads content.
Status check_still_complete(const std::filesystem::path& path, std::string_view format);

// Refuses a frame of an image sequence before any tool reads the sequence:
// an empty file ("시퀀스 프레임이 비어 있습니다: {path}"), one over the largest
// frame ffmpeg reads, or one whose content (`head`, its first
// kImageHeadBytes) does not begin as its format's does, for a format of
// kFrameImageExtensions (the refused-format text naming `path`).
Status check_image_frame(const std::filesystem::path& path, std::uint64_t size,
                         std::string_view head);

// One channel of an OpenEXR header: its name, how many pixels apart its
// samples lie across and down (1 for a channel with a sample per pixel) and
// its pixel type as the format numbers it (0 unsigned int, 1 half, 2 float;
// a header may state any number).
struct ExrChannel {
  std::string name;
  std::int32_t x_sampling = 1;
  std::int32_t y_sampling = 1;
  std::uint32_t pixel_type = 1;

  bool operator==(const ExrChannel&) const = default;
};

// What the header of an OpenEXR file's first part tells of the picture a
// tool reads: its channels in the order the header lists them, its
// compression (the format's number: 0 none … 8 DWAA, 9 DWAB; -1 where the
// header states none), whether the file holds more parts or deep data (in
// any part), and whether ffmpeg reads each attribute of a one-part file's
// header that it takes where the header holds it, once
// (FfmpegExrHeaderWalk in mediain/exr_picture.h). An attribute the header
// holds twice is read as OpenEXR reads it: its last value.
struct ExrHeader {
  std::vector<ExrChannel> channels;
  int compression = -1;
  bool multi_part = false;
  bool ffmpeg_keeps_place = true;
  bool deep = false;

  bool operator==(const ExrHeader&) const = default;
};

// The header of the OpenEXR file `path`, read from the header alone and the
// way check_still_image_input reads content. Fails on a file that is no
// OpenEXR file or whose header is cut short, lists no channels or runs past
// kLargestExrHeaderBytes.
Result<ExrHeader> exr_header(const std::filesystem::path& path);
// The same of the regular file open as `fd`, `size` bytes long (`path` in
// texts), read where the caller has it open already.
Result<ExrHeader> exr_header_of(int fd, const std::filesystem::path& path, std::uint64_t size);

// The channels of an OpenEXR file's first part (the picture an image tool
// reads when given the file), in the order its header lists them, read
// from the header alone and the way check_still_image_input reads content.
// Fails on a file that is no OpenEXR file or whose header is cut short.
Result<std::vector<ExrChannel>> exr_channels(const std::filesystem::path& path);

// Refuses the OpenEXR file `path` when it holds deep data (any number of
// samples per pixel, in any of its parts), which the image tool reads as no
// picture, with deep_exr_text; every other file passes. Reads the file's
// first 8 bytes the way check_still_image_input reads content.
Status check_flat_exr(const std::filesystem::path& path);

// "딥(deep) EXR은 변환할 수 없습니다: {path}".
std::string deep_exr_text(const std::filesystem::path& path);

// The names of exr_channels(path).
Result<std::vector<std::string>> exr_channel_names(const std::filesystem::path& path);

}  // namespace vlmr
