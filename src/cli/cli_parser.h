#pragma once

// The argument parser: the command word, option names and their aliases,
// flag and value forms, and a named preset's options filled in for
// "convert".

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"
#include "mediain/media_probe.h"
#include "tools/tool_resolve.h"

namespace vlmr {

// Option name (canonical, without "--") -> its values in command-line order.
// std::map keeps the names in byte order; every stored list is non-empty.
using OptionMap = std::map<std::string, std::vector<std::string>>;

// What a long-running process (the HTTP server) keeps between commands:
// the resolved ffmpeg pair and the probes of unchanged inputs. Empty for a
// command-line run, which keeps nothing.
struct KeptToolAnswers {
  std::shared_ptr<FfmpegPairMemo> tools;
  std::shared_ptr<MediaProbeMemo> probes;
};

struct ParsedArgs {
  std::string command = "help";
  std::vector<std::string> raw_args;  // every argument as typed, command word included
  OptionMap options;
  // Cleared by the HTTP API's in-process conversion runner.
  bool command_line_run = true;
  // Set by the HTTP API's in-process conversion runner.
  KeptToolAnswers kept;
};

// A first argument that is neither a command name nor an option.
inline constexpr std::string_view kUnsupportedCommandText = "지원하지 않는 명령입니다.";

Result<ParsedArgs> parse_cli_args(const std::vector<std::string>& args);

// A word a flag takes as its value when it follows it: 0, 1, no, on, off,
// yes, true, false in any letter case.
bool is_flag_word(std::string_view text);

// `name` is one of the table's names (the parser's and the rules' lists).
template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

}  // namespace vlmr
