#pragma once

// What a line ffmpeg writes on standard error says of itself: the parts of
// the tool that speak ("[swscaler @ 0x…] ", a part inside another after
// it), the level mark a "level+" log flag puts after them ("[warning] "),
// and the text.

#include <string_view>
#include <vector>

namespace vlmr {

struct FfmpegLine {
  std::vector<std::string_view> parts;  // outermost first; empty for a line without a part
  std::string_view level;               // empty without a level mark
  std::string_view text;                // the line after the parts and the mark
};

FfmpegLine read_ffmpeg_line(std::string_view line);

// Whether `line` is one of the tool's remarks and no error: a level mark
// below "error", or, without a mark, one of the scaler's notes on the
// conversion it chose. Every other line, errors and the program's own
// lines, is none.
bool is_tool_remark(std::string_view line);

}  // namespace vlmr
