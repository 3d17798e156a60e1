// Runs one aces-to-png conversion (ACEScg to Output - Rec.709, PNG) of every
// input into a new output folder on WORKERS frame workers, using the OCIO
// configuration that OCIO names.
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "batch/frame_jobs.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    fmt::print(stderr, "usage: {} WORKERS OUTPUT_DIR INPUT...\n", argv[0]);
    return 2;
  }
  const char* config = std::getenv("OCIO");
  if (!config) {
    fmt::print(stderr, "set OCIO to the configuration\n");
    return 2;
  }
  const auto workers = static_cast<std::uint32_t>(std::stoul(argv[1]));
  const std::vector<std::filesystem::path> inputs(argv + 3, argv + argc);
  const vlmr::ColorSettings color{config, "ACES - ACEScg", "Output - Rec.709"};
  auto result = vlmr::convert_aces_to_png(inputs, argv[2], vlmr::ImageFormat::Png, color, workers,
                                          0, vlmr::CancelFlag{}, {});
  if (!result) {
    fmt::print(stderr, "{}\n", result.error());
    return 1;
  }
  return 0;
}
