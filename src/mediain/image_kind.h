#pragma once

// Which files are pictures, decided in this one place. What a file holds is
// told by its content: a probe's format (one of the image readers') makes
// it a still, whatever its name; an animation is no still, whatever its
// name. A name serves only before any content is read: for the frames of a
// numbered sequence, for a tool's options that must come before it reads,
// and for a first guess that a probe confirms.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "foundation/result.h"
#include "toolrun/picture_names.h"

namespace vlmr {

// `format_name`, as ffprobe reports a file's format, is one of its image
// readers' (image2 and the image pipes): the file is one still picture. An
// animated PNG (apng) or a GIF is not, whatever its name.
bool is_image_format(std::string_view format_name);

// What a file's content says it holds.
enum class PictureContent : std::uint8_t {
  kStill,      // one picture, of the format its name says
  kAnimation,  // frames held in the file itself, whatever its name
  kOther,      // neither: the name's format is not what the content begins as
};

// The bytes of a file's start read_picture_content looks at: the chunks a
// PNG may hold before its first image data (text, colour profile) fit.
inline constexpr std::size_t kPictureContentHeadBytes = 65536;

// What `head`, the first bytes of a file named with `extension` (lower
// case, one of kFrameImageExtensions), holds: an animated PNG (animation
// control before the first image data), a GIF or an animated WebP is an
// animation whatever the name; content that begins as the named format is
// a still; anything else is other.
PictureContent picture_content(std::string_view extension, std::string_view head);

// picture_content of the file `path` (named with one of
// kFrameImageExtensions), reading at most kPictureContentHeadBytes of its
// start, never blocking on what is no regular file (which is other). Fails
// when the file cannot be read, the text naming `path`.
Result<PictureContent> read_picture_content(const std::filesystem::path& path);

// The largest canvas, in pixels, of an animation the conversions read: the
// largest picture H.264 and H.265 define (8192×4352). Each frame of a
// larger one takes gigabytes once decoded, however small its file.
inline constexpr std::uint64_t kLargestAnimationCanvas = 35651584;

// Refuses, naming `path`, an animation no conversion reads: an animated
// WebP, which the media tools cannot decode, and an animated PNG or a GIF
// whose canvas is over kLargestAnimationCanvas (naming its size). Every
// other file passes. Reads the file's first bytes as read_picture_content
// does, up to kPictureContentHeadBytes only for a PNG of such a size.
Status check_animation_input(const std::filesystem::path& path);

}  // namespace vlmr
