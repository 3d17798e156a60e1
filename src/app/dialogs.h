#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/task.h"
#include "convert/codec.h"

namespace vlmr {

// The seven choosers; titles are translated into `language` now.
FileDialog pick_files_dialog(std::uint8_t language);
FileDialog open_media_dialog(std::uint8_t language);
FileDialog output_folder_dialog(std::uint8_t language);
FileDialog ocio_config_dialog();
// `extension` is the selected codec's; the start folder only when it exists.
FileDialog result_file_dialog(std::uint8_t language, std::string_view extension,
                              std::string suggested_name,
                              std::optional<std::filesystem::path> start_folder);
// Suggests "vlmr-diagnostic-{unix seconds}.json"; `bundle` comes back with
// the answer.
FileDialog diagnostic_report_dialog(std::uint8_t language, std::string bundle);
FileDialog background_image_dialog(std::uint8_t language);

// "vlmr-diagnostic-{}.json" with whole seconds since 1970 (0 before it).
std::string diagnostic_report_name();

// The answer message of a closed chooser: its paths in the chooser's order,
// none when cancelled or failed.
Message dialog_answer(const FileDialog& dialog,
                      const std::optional<std::vector<std::filesystem::path>>& chosen);

}  // namespace vlmr
