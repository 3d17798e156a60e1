#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace vlmr {

// Output codec; it also fixes the container.
enum class Codec { H264, Hevc, ProRes, ProResAlpha, Gif };
// Palette method of a GIF.
enum class GifQuality { Balanced, Smooth, Small };
// Format of image-sequence output.
enum class ImageFormat { Png, Jpeg, Exr };
// Colour intent of a conversion; `custom` marks explicitly chosen spaces.
enum class Purpose { Auto, Web, Review, Vfx, Preserve, Custom };
// Later callers name the same types by other names.
using ColorPurpose = Purpose;

inline constexpr std::array<std::string_view, 5> kCodecNames = {"H264", "Hevc", "ProRes",
                                                                "ProResAlpha", "Gif"};
inline constexpr std::array<std::string_view, 3> kGifQualityNames = {"Balanced", "Smooth", "Small"};
inline constexpr std::array<std::string_view, 3> kImageFormatNames = {"Png", "Jpeg", "Exr"};
inline constexpr std::array<std::string_view, 6> kPurposeNames = {"auto", "web",      "review",
                                                                  "vfx",  "preserve", "custom"};

inline std::string_view codec_name(Codec c) { return kCodecNames[static_cast<int>(c)]; }
inline std::string_view gif_quality_name(GifQuality q) {
  return kGifQualityNames[static_cast<int>(q)];
}
inline std::string_view image_format_name(ImageFormat f) {
  return kImageFormatNames[static_cast<int>(f)];
}
inline std::string_view purpose_name(Purpose p) { return kPurposeNames[static_cast<int>(p)]; }

// The container extension each codec requires.
inline std::string_view codec_extension(Codec c) {
  switch (c) {
    case Codec::H264:
    case Codec::Hevc:
      return "mp4";
    case Codec::ProRes:
    case Codec::ProResAlpha:
      return "mov";
    case Codec::Gif:
      return "gif";
  }
  return "mp4";
}

inline std::string_view image_format_extension(ImageFormat f) {
  switch (f) {
    case ImageFormat::Png:
      return "png";
    case ImageFormat::Jpeg:
      return "jpg";
    case ImageFormat::Exr:
      return "exr";
  }
  return "png";
}

// Exact, case-sensitive lookup of a variant name.
template <class E, std::size_t N>
std::optional<E> enum_from_name(const std::array<std::string_view, N>& names,
                                std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace vlmr
