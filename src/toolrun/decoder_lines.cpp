#include "toolrun/decoder_lines.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "files/file_publish.h"
#include "foundation/text.h"
#include "toolrun/ffmpeg_lines.h"
#include "toolrun/picture_names.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

template <class List>
bool is_in(const List& list, std::string_view name) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// A decoder's line known by how its text begins, with the reason it is
// known so.
struct KnownDecoderLine {
  std::string_view decoder;
  std::string_view text;  // how the line's text begins
  std::string_view reason;
};

// The lines below the error level known to mean that a picture was lost.
// Only lines known so belong here: every other remark of a decoder (a
// channel it leaves out, a marker it emulates) comes with a picture that
// is the file's.
constexpr KnownDecoderLine kLostPictureLines[] = {
    {"exr", "decode_block() failed",
     "a block that does not decompress is left black in a frame given as whole; this ffmpeg logs "
     "it as an error, and it means a lost block at whatever level a build logs it"},
};

// The lines of error level known to leave the picture a decoder gives
// whole. Only lines known so belong here: every other error of a decoder
// may come with a picture it could not read.
constexpr KnownDecoderLine kWholePictureLines[] = {
    {"mjpeg", "unable to decode APP fields",
     "an application segment it cannot parse (an empty one, FF EF 00 02, as some scanners write "
     "it) is skipped by its length: it holds no part of the picture, which decodes whole"},
    {"mjpeg", "mjpeg: error decoding EXIF data",
     "a malformed EXIF block is only metadata, skipped by its segment's length; the picture "
     "decodes whole"},
};

template <std::size_t N>
bool is_known_line(const KnownDecoderLine (&lines)[N], std::string_view decoder,
                   std::string_view text) {
  return std::any_of(std::begin(lines), std::end(lines), [&](const KnownDecoderLine& known) {
    return decoder == known.decoder && text.starts_with(known.text);
  });
}

// `read` is one of the lines of kWholePictureLines, at error level or
// without a mark.
bool leaves_picture_whole(const FfmpegLine& read) {
  if (read.parts.empty() || (read.level != "error" && !read.level.empty())) return false;
  return is_known_line(kWholePictureLines, read.parts.back(), read.text);
}

// The picture decoders a video input may use for its frames: the codecs the
// containers an input may be read with (kMediaDemuxers) carry as a video's.
// A decoder a video cannot use is never a video's: its line is a picture's.
constexpr std::string_view kVideoPictureDecoders[] = {
    "mjpeg",  // Motion JPEG: cameras' AVI and MOV, Photo-JPEG
    "png",    // PNG in MOV, Matroska and AVI
    "apng",   // an animated PNG, read as a clip
    "tiff",   // TIFF in MOV
    "targa",  // TGA in MOV and AVI
};

// ffmpeg's decoder of the picture format a file is named for, by its
// lower-case extension (is_image_extension).
std::string_view decoder_of_extension(std::string_view extension) {
  static constexpr std::pair<std::string_view, std::string_view> kDecoders[] = {
      {"exr", "exr"},   {"png", "png"}, {"jpg", "mjpeg"}, {"jpeg", "mjpeg"}, {"tif", "tiff"},
      {"tiff", "tiff"}, {"dpx", "dpx"}, {"tga", "targa"}, {"bmp", "bmp"},    {"webp", "webp"}};
  for (const auto& [known, decoder] : kDecoders)
    if (extension == known) return decoder;
  return {};
}

enum class InputKind { kPicture, kVideo, kOwn, kGenerated };
struct RunInput {
  std::string_view path;
  InputKind kind = InputKind::kVideo;
  // Of a picture: the one it is read with; of a video: the codec its probe
  // found (a picture codec's decoder bears its name), empty where unknown.
  std::string_view decoder;
};

// Each input of an ffmpeg or ffprobe command line and what it is: a
// picture of the user's (its decoder the one its options name, else its
// name's), one of the program's own working files, a generated source, or
// a video, whose decoder no command line tells.
std::vector<RunInput> run_inputs(const std::vector<std::string>& args,
                                 const std::vector<std::string>& codecs) {
  std::vector<RunInput> inputs;
  std::string_view format, codec;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    const std::string& option = args[i];
    if (option == "-f") {
      format = args[++i];
    } else if (option == "-c:v" || option == "-codec:v" || option == "-vcodec") {
      codec = args[++i];
    } else if (option == "-i") {
      RunInput input{args[++i]};
      const fs::path path(input.path);
      if (format == "lavfi") {
        input.kind = InputKind::kGenerated;
      } else if (is_staging_name(path.filename().native(), true)) {
        input.kind = InputKind::kOwn;
      } else if (has_image_name(path)) {
        input.kind = InputKind::kPicture;
        input.decoder = codec.empty() ? decoder_of_extension(lower_extension(path)) : codec;
      } else if (inputs.size() < codecs.size()) {
        input.decoder = codecs[inputs.size()];
      }
      inputs.push_back(input);
      format = codec = {};
    }
  }
  return inputs;
}

template <class Each>
void for_each_line(std::string_view log, Each each) {
  while (!log.empty()) {
    const std::string_view line = log.substr(0, log.find('\n'));
    each(line);
    log.remove_prefix(std::min(log.size(), line.size() + 1));
  }
}

}  // namespace

bool is_image_decoder(std::string_view name) {
  static constexpr std::string_view kDecoders[] = {"png",   "apng", "mjpeg", "exr", "tiff",
                                                   "targa", "bmp",  "dpx",   "webp"};
  return is_in(kDecoders, name);
}

std::vector<std::string> image_inputs(const std::vector<std::string>& args) {
  std::vector<std::string> inputs;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-i" && has_image_name(args[i + 1])) inputs.push_back(args[++i]);
  return inputs;
}

std::vector<std::string> with_level_marks(std::vector<std::string> args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-v" && args[i] != "-loglevel") continue;
    std::string& value = args[++i];
    if (value.find("level") != std::string::npos) continue;
    // Relative to the flags the tool has: "+level" adds the marks and keeps
    // the rest (its skipping of repeated lines among them).
    value = (value.starts_with('+') || value.starts_with('-') ? "+level" : "+level+") + value;
  }
  return args;
}

std::string without_level_mark(std::string_view line) {
  const FfmpegLine read = read_ffmpeg_line(line);
  if (read.level.empty()) return std::string(line);
  // The mark's "[" comes right before its name; the text after its space.
  std::string out(line.substr(0, static_cast<std::size_t>(read.level.data() - 1 - line.data())));
  out.append(read.text);
  return out;
}

std::string without_level_marks(std::string_view log) {
  std::string out;
  out.reserve(log.size());
  bool first = true;
  for_each_line(log, [&](std::string_view line) {
    if (!first) out.push_back('\n');
    first = false;
    out += without_level_mark(line);
  });
  if (log.ends_with('\n')) out.push_back('\n');
  return out;
}

std::optional<std::string_view> lost_picture_decoder(std::string_view line) {
  const FfmpegLine read = read_ffmpeg_line(line);
  if (read.parts.empty() || !is_image_decoder(read.parts.back())) return std::nullopt;
  const std::string_view decoder = read.parts.back();
  if (leaves_picture_whole(read)) return std::nullopt;
  // Unmarked, or at error level or above.
  for (std::string_view lost : {"", "quiet", "panic", "fatal", "error"})
    if (read.level == lost) return decoder;
  if (is_known_line(kLostPictureLines, decoder, read.text)) return decoder;
  return std::nullopt;
}

std::string without_whole_picture_lines(std::string_view log) {
  std::string kept;
  for_each_line(log, [&](std::string_view line) {
    if (line.empty() || leaves_picture_whole(read_ffmpeg_line(line))) return;
    if (!kept.empty()) kept.push_back('\n');
    kept += line;
  });
  return kept;
}

std::optional<std::string> lost_picture_decoder_at(std::string_view message, int level) {
  // Marked as the level flag marks it, and judged as such a line is.
  static constexpr std::pair<int, std::string_view> kLevels[] = {
      {0, "panic"}, {8, "fatal"},    {16, "error"}, {24, "warning"},
      {32, "info"}, {40, "verbose"}, {48, "debug"}, {56, "trace"}};
  std::string_view name = "quiet";
  for (const auto& [at, named] : kLevels)
    if (level >= at) name = named;
  const FfmpegLine read = read_ffmpeg_line(message);
  const std::size_t parts_end =
      read.parts.empty() ? 0 : static_cast<std::size_t>(read.text.data() - message.data());
  std::string marked(message.substr(0, parts_end));
  marked += fmt::format("[{}] ", name);
  marked += message.substr(parts_end);
  const auto decoder = lost_picture_decoder(marked);
  if (!decoder) return std::nullopt;
  return std::string(*decoder);
}

std::optional<std::string> image_decode_failure(const std::vector<std::string>& args,
                                                std::string_view log,
                                                const std::vector<std::string>& input_codecs) {
  const std::vector<fs::path> named = lost_picture_inputs(args, log, input_codecs);
  if (named.empty()) return std::nullopt;
  return unreadable_images_text(named);
}

std::vector<fs::path> lost_picture_inputs(const std::vector<std::string>& args,
                                          std::string_view log,
                                          const std::vector<std::string>& input_codecs) {
  std::vector<std::string> decoders;
  for_each_line(log, [&](std::string_view line) {
    const auto decoder = lost_picture_decoder(line);
    if (decoder && !is_in(decoders, *decoder)) decoders.emplace_back(*decoder);
  });
  if (decoders.empty()) return {};

  const std::vector<RunInput> inputs = run_inputs(args, input_codecs);
  // A video of the run may have said it: one whose codec is that decoder's,
  // or is not known.
  const auto video_may_use = [&](std::string_view decoder) {
    return std::any_of(inputs.begin(), inputs.end(), [&](const RunInput& input) {
      return input.kind == InputKind::kVideo && (input.decoder.empty() || input.decoder == decoder);
    });
  };
  // The decoders a picture of the user's said it of; a video's are its own.
  std::vector<std::string_view> said;
  bool unknown = false;
  for (const std::string& decoder : decoders) {
    if (is_in(kVideoPictureDecoders, decoder) && video_may_use(decoder)) continue;
    said.push_back(decoder);
    unknown = unknown || std::none_of(inputs.begin(), inputs.end(), [&](const RunInput& input) {
                return input.kind == InputKind::kPicture && input.decoder == decoder;
              });
  }
  // In the command line's order; a decoder no input is known to be read by
  // may be any picture's.
  std::vector<fs::path> named;
  for (const RunInput& input : inputs)
    if (input.kind == InputKind::kPicture && (unknown || is_in(said, input.decoder)) &&
        std::find(named.begin(), named.end(), fs::path(input.path)) == named.end())
      named.emplace_back(input.path);
  return named;
}

std::string unreadable_image_text(const fs::path& input) {
  return fmt::format("이미지를 읽을 수 없습니다: {}", utf8_lossy(input.native()));
}

std::string unreadable_images_text(const std::vector<fs::path>& inputs) {
  std::vector<std::string> names;
  names.reserve(inputs.size());
  for (const fs::path& input : inputs) names.push_back(utf8_lossy(input.native()));
  return fmt::format("이미지를 읽을 수 없습니다: {}", fmt::join(names, ", "));
}

}  // namespace vlmr
