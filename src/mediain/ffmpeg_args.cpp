/*
 * Builds the opening of an ffmpeg command line by appending to one argument vector, each function
 * extending the one before: start options, then input options, then the input.
 */
#include "mediain/ffmpeg_args.h"

#include "mediain/media_input.h"

namespace vlmr {

void add_ffmpeg_start(std::vector<std::string>& args, const FfmpegStart& start) {
  // A string_view does not convert implicitly to the std::string elements the lists below need,
  // hence this copy.
  const std::string level(start.level);
  switch (start.layout) {
    case FfmpegLayout::HiddenBanner:
      args.insert(args.end(), {"-hide_banner", "-nostdin", "-v", level});
      break;
    case FfmpegLayout::NoStdinFirst:
      args.insert(args.end(), {"-nostdin", "-v", level});
      break;
    case FfmpegLayout::LevelFirst:
      args.insert(args.end(), {"-v", level, "-nostdin"});
      break;
  }
  if (start.progress) args.insert(args.end(), {"-progress", "pipe:1"});
  if (start.no_stats) args.push_back("-nostats");
}

std::vector<std::string> ffmpeg_start(const FfmpegStart& start) {
  std::vector<std::string> args;
  add_ffmpeg_start(args, start);
  return args;
}

std::vector<std::string> ffmpeg_input_args(const FfmpegStart& start,
                                           std::initializer_list<std::string> input_options,
                                           const std::filesystem::path& input) {
  std::vector<std::string> args = ffmpeg_start(start);
  // ffmpeg applies options to the next file named, so these must go in before the input; after it
  // they would no longer govern it.
  args.insert(args.end(), input_options.begin(), input_options.end());
  add_media_input(args, input);
  return args;
}

}  // namespace vlmr
