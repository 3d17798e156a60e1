#pragma once

// Helpers of the command-line tests: an object's keys, a scoped working
// folder, arguments parsed for a test and a parsed command built directly.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli_parser.h"

namespace vlmr::cli_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Runs the test body in another working folder and goes back afterwards.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

inline ParsedArgs parsed(std::vector<std::string> args) {
  auto result = parse_cli_args(args);
  EXPECT_TRUE(result) << result.error();
  return result ? std::move(*result) : ParsedArgs{};
}

// A parsed command built directly, for the functions that run after the
// parser.
inline ParsedArgs args_of(std::string command, OptionMap options) {
  ParsedArgs args;
  args.command = std::move(command);
  args.options = std::move(options);
  return args;
}

}  // namespace vlmr::cli_test
