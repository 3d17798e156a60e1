#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

namespace vlmr {

// The most recent log lines of one command-line run, bounded in lines and
// bytes so a run that talks without end keeps a constant footprint. Owned by
// one printer thread; no lock.
class LogTail {
 public:
  static constexpr std::size_t kMaxLines = 256;
  static constexpr std::size_t kMaxBytes = 65536;

  // Stores the line, keeping only the last 64 KiB of an over-long one (cut at
  // a character start), and drops the oldest lines beyond the bounds.
  void push(std::string line);

  const std::deque<std::string>& lines() const { return lines_; }
  std::size_t bytes() const { return bytes_; }
  // Set the first time a line is shortened or dropped; never reset.
  bool truncated() const { return truncated_; }

 private:
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
  bool truncated_ = false;
};

// The command-line bug bundle, schema "zelta-cli-bug-bundle-v1".
struct CliBugBundle {
  struct Environment {
    std::string arch = "x64";
    std::string cwd;
    std::string platform = "linux";
    std::string runtime = "brisa-native";
  };

  std::vector<std::string> arguments;  // with secrets redacted
  std::string cli_version = "2.0.8";
  std::string command;  // executable file name, " ", the arguments joined by " "
  Environment environment;
  std::string generated_at;
  nlohmann::json payload;
  std::string schema = "zelta-cli-bug-bundle-v1";
};

// The bundle as written: an object built from a map, keys in byte order.
nlohmann::json to_json(const CliBugBundle& bundle);

// The default bundle file in the current folder.
inline constexpr std::string_view kDefaultCliReportFile = "zelta-cli-report.json";

// Writes the bundle to `path` as a new file (never replacing one) through a
// ".tmp" file in the same folder, its arguments through `redact_arguments`
// with the run's `kept_paths`. Returns {"report": bundle, "reportFile":
// absolute path}.
Result<nlohmann::json> write_cli_bug_bundle(const std::filesystem::path& path,
                                            const std::vector<std::string>& raw_args,
                                            const nlohmann::json& payload,
                                            std::span<const std::string> kept_paths = {});

}  // namespace vlmr
