#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/result.h"

namespace vlmr {

// What decides where the next job of a page puts its results.
struct OutputFolderQuery {
  const std::optional<std::filesystem::path>* output_dir = nullptr;  // the default output folder
  std::uint8_t tab = 0;
  std::span<const std::filesystem::path> inputs;
  std::uint8_t operation = 0;  // the Convert page's operation
  bool all_planes = false;
  std::string_view plane;
  std::optional<std::string> home;  // $HOME as raw bytes
};

// The folder inside which a new job folder or result file is made; it is
// only looked at, never created.
Result<std::filesystem::path> resolve_output_parent(const OutputFolderQuery& query);

}  // namespace vlmr
