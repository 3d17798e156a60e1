#pragma once

// The start every ffmpeg command line of the program shares: the terminal
// never read, one level of messages, progress on a pipe where a run is
// followed; then the input, read as media only (mediain/media_input.h).

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vlmr {

// How the first options are laid out. ffmpeg reads every layout the same;
// each stays as its command lines have always been written, since logged
// command lines are compared.
enum class FfmpegLayout {
  HiddenBanner,  // "-hide_banner", "-nostdin", "-v", level
  NoStdinFirst,  // "-nostdin", "-v", level
  LevelFirst,    // "-v", level, "-nostdin"
};

// What differs between the starts of the program's ffmpeg runs.
struct FfmpegStart {
  // The "-v" level: "error" where only a failure is told, "warning" where a
  // run's remarks are worth keeping too.
  std::string_view level = "error";
  // "-progress pipe:1": the run reports its progress on standard output.
  bool progress = false;
  // "-nostats" after that: no statistics lines on standard error besides.
  bool no_stats = false;
  FfmpegLayout layout = FfmpegLayout::HiddenBanner;
};

// Appends the start to `args`, after whatever options come before it.
void add_ffmpeg_start(std::vector<std::string>& args, const FfmpegStart& start);
// The start alone, for a command line that adds its inputs itself.
std::vector<std::string> ffmpeg_start(const FfmpegStart& start);
// The start, the options that hold for the one input (a seek, thread
// counts…) and the input: how most runs begin.
std::vector<std::string> ffmpeg_input_args(const FfmpegStart& start,
                                           std::initializer_list<std::string> input_options,
                                           const std::filesystem::path& input);

}  // namespace vlmr
