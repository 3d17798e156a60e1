#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "convert/codec.h"
#include "foundation/progress.h"
#include "foundation/result.h"
#include "mediain/exr_picture.h"
#include "mediain/still_image.h"

namespace vlmr {

// One colour space an OpenColorIO configuration declares.
struct ColorSpaceInfo {
  std::string name;
  std::string family = "Other";
  bool isData = false;

  bool operator==(const ColorSpaceInfo&) const = default;
};

// {"family", "isData", "name"}: a JSON object, so the keys come out sorted.
void to_json(nlohmann::json& out, const ColorSpaceInfo& info);

// Configurations above this size are refused unread.
inline constexpr std::uintmax_t kOcioConfigSizeLimit = 10485760;

// The colour spaces of a configuration file in file order, found by a line
// scan of its top-level "colorspaces:" section (no YAML parsing). The file
// must be a regular ".ocio" file of at most 10 MiB in UTF-8.
Result<std::vector<ColorSpaceInfo>> list_ocio_colorspaces(const std::filesystem::path& config);

// The configuration and the two colour spaces of an OCIO conversion.
struct ColorSettings {
  std::filesystem::path config;
  std::string input_space = "ACES - ACEScg";
  std::string output_space = "Output - Rec.709";
};

// One extractable layer of an EXR file: a subimage of a multi-part file, or
// the channels sharing a name prefix in a single-part file ("C" for the
// plain R, G, B, A).
struct ExrLayer {
  std::string name;
  std::vector<std::string> channels;
  std::optional<std::uint32_t> subimage;

  bool operator==(const ExrLayer&) const = default;
};

// Files with more subimages than this are refused.
inline constexpr std::uint32_t kExrSubimageLimit = 1024;

// The channel names on the first "channel list:" line of oiiotool's
// description, or nothing without such a line.
std::vector<std::string> parse_channel_list(std::string_view text);

// The layers described by the output of `oiiotool --info -v -a` for one file.
Result<std::vector<ExrLayer>> parse_exr_layers(std::string_view description);

// Runs oiiotool (resolved on each call) to list the layers of one EXR file.
Result<std::vector<ExrLayer>> list_exr_subimages(const std::filesystem::path& exr,
                                                 const CancelFlag& cancel,
                                                 const ProgressSender& progress);
// The same with an oiiotool the caller has already resolved, so that a
// conversion of many files looks the tool up once.
Result<std::vector<ExrLayer>> list_exr_subimages(const std::filesystem::path& oiiotool,
                                                 const std::filesystem::path& exr,
                                                 const CancelFlag& cancel,
                                                 const ProgressSender& progress);

// oiiotool's conversion from `color`'s input space to its output space for
// a result in `format`. An EXR's colours are stored multiplied by their
// alpha: they are converted divided by it, so that every pixel keeps its
// colour wherever alpha is below 1. A PNG, whose alpha is straight, is
// given the divided colours (rounded to its 8 bits after the division, so
// a faint pixel keeps its colour too) and the file's alpha.
std::vector<std::string> color_conversion_args(const ColorSettings& color, ImageFormat format);

// Depth, normals, positions, motion, IDs and the like: written without
// colour conversion.
bool is_data_layer(std::string_view name);

// A text made safe for a file name: ASCII letters and digits, "-", and other
// alphabetic or numeric characters stay; every other character becomes "_".
std::string slugify_name(std::string_view text);

// The form of a path handed to oiiotool: absolute, and canonical as far as
// it exists, so that no file name can be read as an option.
Result<std::filesystem::path> oiiotool_path(const std::filesystem::path& path);

}  // namespace vlmr
