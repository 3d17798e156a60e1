#pragma once

#include "app/desktop_state.h"
#include "test_support.h"

namespace vlmr::testing {

// A state booted on a scratch data folder with fixed tool paths (the
// resolver is exercised by its own tests and by the boot test).
inline DesktopState boot_in(const std::filesystem::path& folder) {
  return boot_app(BootInputs{.media_tools = MediaTools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"},
                             .data_folder = folder});
}

}  // namespace vlmr::testing
