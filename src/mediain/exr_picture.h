#pragma once

// Which picture of an OpenEXR file the program reads: the channels of a
// render's result among its passes, depth and views.

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"
#include "mediain/still_image.h"

namespace vlmr {

// oiiotool reads "#", "@" and "%d" in a file name as frame-number wildcards
// and evaluates "{...}" as an expression; these first arguments make every
// later name mean exactly the file it spells.
inline constexpr std::array<std::string_view, 2> kOiiotoolLiteralNames = {"--wildcardoff",
                                                                          "--evaloff"};

// At most this many channel names are listed in a refusal.
inline constexpr std::size_t kListedChannelLimit = 16;

// What oiiotool needs to read the picture of the EXR `path` whose first
// part holds `channels`, before its colour is converted. The picture is
// the layer holding R, G and B (in any case, with the alpha "A" or "a" of
// the same layer) whose name's last part is one renderers give their
// combined result ("Combined", "beauty", "rgba", "main", in any case); else
// R, G, B at the top level; else the top level's luminance with alpha
// ("Y", "A") as a grey picture, before any layer; else the first layer
// holding R, G, B, in the file's order. A file without any has its
// luminance with alpha ("Y", "A", in any one layer) read as a grey picture,
// the alpha kept as alpha, else its top-level luminance beside other
// channels (luminance-chroma) as a grey picture.
// Nothing where the file holds the picture alone or has none of these
// (luminance alone, one channel), since oiiotool reads those itself;
// otherwise "--ch" choosing the picture's channels as R, G, B and A.
// Refused: a file with a subsampled channel, which oiiotool cannot read,
// and a file with two layers named as its picture, naming them.
Result<std::vector<std::string>> exr_picture_channel_args(std::span<const ExrChannel> channels,
                                                          const std::filesystem::path& path);

}  // namespace vlmr
