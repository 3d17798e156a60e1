#include "mediain/media_input.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "foundation/text.h"
#include "mediain/image_kind.h"
#include "toolrun/decoder_lines.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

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

std::string media_input_error(std::string tool_error, const fs::path& input) {
  auto format = refused_input_format(tool_error);
  if (!format) return tool_error;
  return refused_media_format_text(*format, input);
}

}  // namespace vlmr
