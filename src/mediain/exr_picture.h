#pragma once

// Which picture of an OpenEXR file the program reads: the channels of a
// render's result among its passes, depth and views.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"
#include "mediain/file_window.h"
#include "mediain/still_image.h"
#include "toolrun/picture_reading.h"

namespace vlmr {

// oiiotool reads "#", "@" and "%d" in a file name as frame-number wildcards
// and evaluates "{...}" as an expression; these first arguments make every
// later name mean exactly the file it spells.
inline constexpr std::array<std::string_view, 2> kOiiotoolLiteralNames = {"--wildcardoff",
                                                                          "--evaloff"};

// `args` with kOiiotoolLiteralNames in front.
std::vector<std::string> oiiotool_literal_args(std::vector<std::string> args);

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

// Follows ffmpeg's reading of the header of a one-part OpenEXR file, beside
// the header's own attributes, to tell whether ffmpeg reads each attribute
// it takes where the header holds it. Its reader keeps only the first 255
// bytes of a value it does not know (and of a "writer" or "type" string)
// and reads on from there, so the rest of a long value (a render's history,
// a matte's manifest) is read as the start of the next attribute: some
// such files lose their channel list or compression to it ("Missing
// compression attribute"), others come back in step having lost nothing
// it takes. An attribute it takes that the header holds twice is lost to it
// too: it keeps the first compression where OpenEXR reads the last, and
// reads a second channel list into the first. Each attribute is handed on
// in the header's order, then its end.
// Where the walk is in doubt the file is read by the image tool first, so a
// later ffmpeg that reads every value whole costs only that reading.
class FfmpegExrHeaderWalk {
 public:
  explicit FfmpegExrHeaderWalk(image_end_detail::FileWindow file) : file_(std::move(file)) {}

  // The header's next attribute, whose name begins at `offset`, as the
  // format reads it.
  Status attribute(std::uint64_t offset, std::string_view name, std::string_view type,
                   std::uint32_t size);
  // The header ends (its last NUL) at `offset`: whether ffmpeg's reading
  // ends there too, having read each attribute it takes where it lies.
  Result<bool> ends_at(std::uint64_t offset);

 private:
  Status catch_up(std::uint64_t offset);
  Status step_out_of_place();
  Status step_in_place(std::uint64_t offset, std::string_view name, std::string_view type,
                       std::uint32_t size);

  image_end_detail::FileWindow file_;
  std::uint64_t at_ = 8;     // where ffmpeg reads next, past the magic and version
  bool lost_ = false;        // ffmpeg's reading is no longer the header's
  std::uint32_t taken_ = 0;  // the attributes it takes met so far, one bit each
};

// ffmpeg reads the picture of an OpenEXR file of `header` as it is: one
// flat part, a compression its decoder reads whatever channels lie beside
// the picture (none, RLE, ZIPS, ZIP, PIZ, PXR24, B44, B44A), channels its
// decoder (of ffmpeg 5.1) takes, and the picture it makes of them the one
// exr_picture_channel_args chooses. Its decoder takes the top-level
// channels named, in any case, R, G and B, or X, Y and Z, or Y, U and V
// (each group with any other channels), or Y without any of R, G, B, U, V,
// X and Z (a grey picture); it reads the first of R, X or U as red, of G, V
// or Y as green, of B, Z or W as blue and of A as alpha, in the header's
// order, all of one pixel type, and none subsampled. Every other file is
// read by the image tool first: DWAA and DWAB (whose decoder here fails on
// the channels of passes, and reads data scrambled deep inside a block
// without a word), a picture only in layers or views ("left.R"…), in
// colours of two pixel types (half colours with a float alpha), grey
// beside a depth (Y with Z, which its decoder refuses), or that it would
// make of other channels (X, Y, Z as colours, a luminance beside a layer's
// colours), a file of several parts or of deep data, a compression the
// format added since, and a header whose attributes ffmpeg loses its place
// in or holds twice (ffmpeg_keeps_place).
bool ffmpeg_reads_exr(const ExrHeader& header);

// oiiotool's arguments that read the picture of the OpenEXR file `input`
// (whose header is `header`; `user_path` is the file the texts name) into
// the new file `output`, which ffmpeg reads in its place: the channels
// exr_picture_channel_args chooses, as R, G, B (and A) or the luminance
// they hold, in scan lines with no compression and no attribute but those
// the format requires (ffmpeg's reader loses the channel list behind some
// that oiiotool writes). Refused as exr_picture_channel_args refuses, and
// where ffmpeg could read no picture of what oiiotool writes: a file of
// deep data (deep_exr_text) and one whose channels hold no picture, as a
// file of one channel other than a luminance ("EXR에 그림 채널(R, G, B 또는
// Y)이 없어 변환할 수 없습니다 ({channels}): {path}").
Result<std::vector<std::string>> exr_reading_args(const ExrHeader& header,
                                                  const std::filesystem::path& input,
                                                  const std::filesystem::path& output,
                                                  const std::filesystem::path& user_path);

// How `oiiotool` reads the picture of the OpenEXR file `user_path`, whose
// header is `header`, for ffmpeg (exr_reading_args).
std::shared_ptr<const PictureReading> exr_picture_reading(std::filesystem::path oiiotool,
                                                          ExrHeader header,
                                                          std::filesystem::path user_path);

// The reading of the still or frame `input` (a file of the user's, `path`
// in texts) that ffmpeg cannot read as it is, by the image tool `oiiotool`;
// nothing (no reading needed, or none possible: no image tool, no OpenEXR
// file, a header that does not read) where ffmpeg reads it itself.
std::shared_ptr<const PictureReading> needed_picture_reading(const std::filesystem::path& oiiotool,
                                                             const std::filesystem::path& input);
// The same for an OpenEXR file whose `header` was read already.
std::shared_ptr<const PictureReading> needed_picture_reading(const std::filesystem::path& oiiotool,
                                                             ExrHeader header,
                                                             const std::filesystem::path& input);

}  // namespace vlmr
