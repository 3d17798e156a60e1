#pragma once

// Which files are pictures, decided in this one place. What a file holds is
// told by its content: a probe's format (one of the image readers') makes
// it a still, whatever its name; an animation is no still, whatever its
// name. A name serves only before any content is read: for the frames of a
// numbered sequence, for a tool's options that must come before it reads,
// and for a first guess that a probe confirms.

#include <array>
#include <filesystem>
#include <string_view>

namespace vlmr {

// The picture formats read frame by frame (by the image tool, or as the
// frames of a numbered sequence), by extension in lower case.
inline constexpr std::array<std::string_view, 9> kFrameImageExtensions = {
    "exr", "png", "jpg", "jpeg", "tif", "tiff", "dpx", "tga", "bmp"};
// Those of a multi-layer extraction.
inline constexpr std::array<std::string_view, 1> kExrImageExtensions = {"exr"};

// The name ends in the extension, any letter case, of a picture format:
// one of kFrameImageExtensions or WebP (read by ffmpeg as a still only).
bool has_image_name(const std::filesystem::path& path);

// The name ends in one of kFrameImageExtensions, any letter case.
bool has_frame_image_name(const std::filesystem::path& path);

// `format_name`, as ffprobe reports a file's format, is one of its image
// readers' (image2 and the image pipes): the file is one still picture. An
// animated PNG (apng) or a GIF is not, whatever its name.
bool is_image_format(std::string_view format_name);

}  // namespace vlmr
