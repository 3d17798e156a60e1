#pragma once

// Which names are those of pictures: the extension tables every room that
// hands a picture to a tool shares. A name serves only before any content is
// read (what a file holds is told by its content: mediain/image_kind.h); a
// tool's options that must come before it reads, and the runners' reading of
// which inputs of a command line are pictures, go by it.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace vlmr {

// The picture formats read frame by frame (by the image tool, or as the
// frames of a numbered sequence), by extension in lower case.
inline constexpr std::array<std::string_view, 9> kFrameImageExtensions = {
    "exr", "png", "jpg", "jpeg", "tif", "tiff", "dpx", "tga", "bmp"};
// Those of a multi-layer extraction.
inline constexpr std::array<std::string_view, 1> kExrImageExtensions = {"exr"};

// The formats of single pictures beside the frame formats: read by ffmpeg
// as a still only, never as the frames of a sequence or by the image tool.
inline constexpr std::array<std::string_view, 1> kStillOnlyImageExtensions = {"webp"};

// `extension` (without its dot, any letter case) is that of a picture
// format: one of kFrameImageExtensions or kStillOnlyImageExtensions.
bool is_image_extension(std::string_view extension);

// The name ends in the extension, any letter case, of a picture format
// (is_image_extension).
bool has_image_name(const std::filesystem::path& path);

// The name ends in one of kFrameImageExtensions, any letter case.
bool has_frame_image_name(const std::filesystem::path& path);

// The lower-case text after the name's last dot; empty for a name without
// one, a leading dot only, or a text that is no UTF-8.
std::string lower_extension(const std::filesystem::path& path);

}  // namespace vlmr
