#pragma once
// A data root with the three server folders, and its state.

#include <filesystem>

#include "api/api_state.h"
#include "test_support.h"

namespace vlmr::testing {

struct ApiRoot {
  TempDir dir;
  ApiState state;
  ApiRoot() {
    auto built = build_api_state(dir.path() / "root", 3000, {});
    if (!built) ADD_FAILURE() << built.error();
    state = std::move(*built);
  }
  std::filesystem::path root() const { return state.root; }
};

}  // namespace vlmr::testing
