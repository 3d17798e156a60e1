#include "toolrun/decoder_lines.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "foundation/text.h"
#include "toolrun/ffmpeg_lines.h"
#include "toolrun/picture_names.h"

namespace vlmr {
namespace fs = std::filesystem;

// ffmpeg's decoders of the picture formats the program reads (an APNG's
// own among them).
bool is_image_decoder(std::string_view name) {
  static constexpr std::string_view kDecoders[] = {"png",   "apng", "mjpeg", "exr", "tiff",
                                                   "targa", "bmp",  "dpx",   "webp"};
  return std::find(std::begin(kDecoders), std::end(kDecoders), name) != std::end(kDecoders);
}

std::vector<std::string> image_inputs(const std::vector<std::string>& args) {
  std::vector<std::string> inputs;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-i" && has_image_name(args[i + 1])) inputs.push_back(args[++i]);
  return inputs;
}

bool is_image_decoder_line(std::string_view line) {
  // ffmpeg names each line's source "[{name} @ 0x…]"; no other part of a
  // run, such as the scaler's remarks, is a decoder of a picture format.
  const FfmpegLine read = read_ffmpeg_line(line);
  if (read.parts.empty()) return false;
  // ffmpeg's JPEG decoder says so of whole progressive pictures too; one
  // that truly lacks its end is refused by its end check before any tool
  // reads it (image_is_complete).
  if (line.ends_with("] EOI missing, emulating")) return false;
  return is_image_decoder(read.parts.front());
}

std::optional<std::string> image_decode_failure(const std::vector<std::string>& args,
                                                std::string_view log) {
  bool complained = false;
  for (std::string_view rest = log; !rest.empty() && !complained;) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    complained = is_image_decoder_line(line);
  }
  if (!complained) return std::nullopt;
  const auto inputs = image_inputs(args);
  if (inputs.empty()) return std::nullopt;
  return unreadable_image_text(inputs.front());
}

std::string unreadable_image_text(const fs::path& input) {
  return fmt::format("이미지를 읽을 수 없습니다: {}", utf8_lossy(input.native()));
}

}  // namespace vlmr
