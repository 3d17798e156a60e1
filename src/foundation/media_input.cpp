#include "foundation/media_input.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "foundation/image_kind.h"
#include "foundation/text.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

// ffmpeg's decoders of the picture formats the program reads (an APNG's
// own among them).
bool is_image_decoder(std::string_view name) {
  static constexpr std::string_view kDecoders[] = {"png",   "apng", "mjpeg", "exr", "tiff",
                                                   "targa", "bmp",  "dpx",   "webp"};
  return std::find(std::begin(kDecoders), std::end(kDecoders), name) != std::end(kDecoders);
}

void add_allowed_formats(std::vector<std::string>& args) {
  args.insert(args.end(), {"-protocol_whitelist", std::string(kMediaProtocols), "-format_whitelist",
                           std::string(kMediaDemuxers)});
}

}  // namespace

void add_media_input_options(std::vector<std::string>& args, const fs::path& input) {
  add_allowed_formats(args);
  // The image reader would take a "%" in the name as a frame pattern and
  // read other files in its place; only a path with one can be read so.
  if (has_image_name(input) && input.native().find('%') != std::string::npos)
    args.insert(args.end(), {"-f", "image2", "-pattern_type", "none"});
}

void add_media_input(std::vector<std::string>& args, const fs::path& input) {
  add_media_input_options(args, input);
  args.push_back("-i");
  args.push_back(input.native());
}

std::string add_still_input(std::vector<std::string>& args, const fs::path& input,
                            std::string_view codec, double seconds) {
  if (!has_image_name(input) || !is_image_decoder(codec)) {
    add_media_input(args, input);
  } else {
    add_picture_input(args, input, codec);
  }
  // The picture cloned at its stream's rate once the stream has ended.
  return fmt::format("tpad=stop_mode=clone:stop_duration={:.6f}", seconds);
}

void add_picture_input(std::vector<std::string>& args, const fs::path& input,
                       std::string_view codec) {
  add_allowed_formats(args);
  args.insert(args.end(), {"-f", "image2", "-pattern_type", "none", "-c:v", std::string(codec),
                           "-i", input.native()});
}

void add_media_sequence_input(std::vector<std::string>& args, const fs::path& pattern) {
  // A frame that does not decode ends the run: ffmpeg would otherwise go
  // on without it (or repeat the frame before) and end well.
  args.push_back("-xerror");
  add_allowed_formats(args);
  args.push_back("-i");
  args.push_back(pattern.native());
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
  if (!line.starts_with('[')) return false;
  const auto at = line.find(" @ 0x");
  if (at == std::string_view::npos) return false;
  // ffmpeg's JPEG decoder says so of whole progressive pictures too; one
  // that truly lacks its end is refused by its end check before any tool
  // reads it (image_is_complete).
  if (line.ends_with("] EOI missing, emulating")) return false;
  return is_image_decoder(line.substr(1, at - 1));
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

std::optional<std::string> refused_input_format(std::string_view tool_error) {
  // The tools log it as "[hls @ 0x55d1…] Format not on whitelist '…'".
  constexpr std::string_view kRefusal = "] Format not on whitelist";
  const auto at = tool_error.find(kRefusal);
  if (at == std::string_view::npos) return std::nullopt;
  const auto open = tool_error.rfind('[', at);
  const std::string_view context = open == std::string_view::npos
                                       ? std::string_view()
                                       : tool_error.substr(open + 1, at - open - 1);
  const std::string_view name = context.substr(0, context.find(" @"));
  if (name.empty() || name.find_first_of("\n[]") != std::string_view::npos) return "?";
  return utf8_lossy(name);
}

std::string refused_media_format_text(std::string_view format, const fs::path& input) {
  return fmt::format("입력이 변환할 수 있는 미디어 형식이 아닙니다 ({}): {}", format,
                     utf8_lossy(input.native()));
}

std::string unreadable_image_text(const fs::path& input) {
  return fmt::format("이미지를 읽을 수 없습니다: {}", utf8_lossy(input.native()));
}

std::string media_input_error(std::string tool_error, const fs::path& input) {
  auto format = refused_input_format(tool_error);
  if (!format) return tool_error;
  return refused_media_format_text(*format, input);
}

}  // namespace vlmr
