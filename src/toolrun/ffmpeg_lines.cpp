#include "toolrun/ffmpeg_lines.h"

namespace vlmr {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One "[{name} @ 0x{hex}]" at the start of `rest`, and the space after it,
// taken off `rest`; its name, or empty when `rest` starts with none.
std::string_view take_part(std::string_view& rest) {
  if (!rest.starts_with('[')) return {};
  const auto close = rest.find(']');
  if (close == std::string_view::npos) return {};
  const std::string_view inside = rest.substr(1, close - 1);
  const auto at = inside.find(" @ 0x");
  if (at == 0 || at == std::string_view::npos || inside.find('[') != std::string_view::npos)
    return {};
  const std::string_view address = inside.substr(at + 5);
  if (address.empty()) return {};
  for (char c : address)
    if (!is_hex_digit(c)) return {};
  rest.remove_prefix(close + 1);
  if (rest.starts_with(' ')) rest.remove_prefix(1);
  return inside.substr(0, at);
}

// ffmpeg's level names, most severe first; those from kRemarkLevels on are
// below an error.
constexpr std::string_view kLevels[] = {"quiet", "panic",   "fatal", "error", "warning",
                                        "info",  "verbose", "debug", "trace"};
constexpr std::size_t kRemarkLevels = 4;

// The scaler notes the conversion path it picked; the run goes on as asked.
constexpr std::string_view kScalerNotes[] = {
    "No accelerated colorspace conversion found from ",
    "deprecated pixel format used, make sure you did set range correctly",
};

}  // namespace

FfmpegLine read_ffmpeg_line(std::string_view line) {
  FfmpegLine read;
  std::string_view rest = line;
  for (std::string_view part = take_part(rest); !part.empty(); part = take_part(rest))
    read.parts.push_back(part);
  for (std::string_view level : kLevels) {
    if (rest.size() < level.size() + 2 || rest[0] != '[' || rest[level.size() + 1] != ']' ||
        rest.substr(1, level.size()) != level)
      continue;
    read.level = rest.substr(1, level.size());
    rest.remove_prefix(level.size() + 2);
    if (rest.starts_with(' ')) rest.remove_prefix(1);
    break;
  }
  read.text = rest;
  return read;
}

bool is_tool_remark(std::string_view line) {
  const FfmpegLine read = read_ffmpeg_line(line);
  if (!read.level.empty()) {
    for (std::size_t i = kRemarkLevels; i < std::size(kLevels); ++i)
      if (read.level == kLevels[i]) return true;
    return false;
  }
  if (read.parts.empty() || read.parts.back() != "swscaler") return false;
  for (std::string_view note : kScalerNotes)
    if (read.text.starts_with(note)) return true;
  return false;
}

}  // namespace vlmr
