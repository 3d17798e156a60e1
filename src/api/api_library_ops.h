#pragma once

// The light file operations of the HTTP API: describing one item of the data
// root, picking the best preview of an output, and keeping a client's own
// failure report. None of them runs a media tool.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "api/api_state.h"
#include "foundation/result.h"

namespace vlmr {

// The most files an output folder may offer as preview candidates.
inline constexpr std::size_t kPreviewCandidateLimit = 65536;

// "video", "image", "gif" or "unknown" by the file name's extension (ASCII
// case ignored). ".mp4", "..", names without a dot and names that are not
// UTF-8 have no extension.
std::string_view media_kind_for_path(const std::filesystem::path& path);

// The path an item request names, which may not exist yet: its nearest
// existing ancestor made canonical, then the plain names below it. Must lie
// inside one of the input roots. Relative texts are read from the data root.
Result<std::filesystem::path> resolve_api_item_path(const ApiState& state, std::string_view text);

// Videos before everything else, then by path (names byte by byte).
bool preview_candidate_less(const std::filesystem::path& a, const std::filesystem::path& b);

// "library-item-metadata": existence, kind, size, creation time and URL.
Result<nlohmann::json> library_item_metadata(const ApiState& state, const nlohmann::json& body);

// "resolve-output-preview": the file itself, or the first video (else
// image) of a folder of at most 65,536 candidates.
Result<nlohmann::json> resolve_output_preview(const ApiState& state, const nlohmann::json& body);

// "build-failure-report": the body stored as a new report file in the
// output root, which appears whole or not at all.
Result<nlohmann::json> build_failure_report(const ApiState& state, const nlohmann::json& body);

}  // namespace vlmr
