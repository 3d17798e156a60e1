#pragma once

// The HTTP API's operations on public video links: metadata, a scrubbable
// preview built once and reused, and the export of one range; and the two
// routes of the preview cache (its proxy files and its clearing).

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "api/api_replies.h"
#include "api/api_state.h"
#include "foundation/progress.h"
#include "foundation/result.h"

namespace vlmr {

// "youtube-metadata": the link's metadata, "thumbnail" always a text.
Result<nlohmann::json> youtube_metadata(const nlohmann::json& body, const CancelFlag& cancel,
                                        const ProgressSender& progress);

// "prepare-youtube-preview": the preview entry of the link with its scrub
// atlas and the URLs of both. The cache stays locked until the reply value
// is built, so a clearing cannot take the proxy away meanwhile.
Result<nlohmann::json> prepare_youtube_preview(const ApiState& state, const nlohmann::json& body,
                                               const nlohmann::json& options,
                                               const CancelFlag& cancel,
                                               const ProgressSender& progress);

// "export-youtube-segment": one range of the link as a new GIF (default) or
// MP4 file in the output root.
Result<nlohmann::json> export_youtube_segment(const ApiState& state, const nlohmann::json& body,
                                              const nlohmann::json& options,
                                              const CancelFlag& cancel,
                                              const ProgressSender& progress);

// DELETE "youtube-preview-cache": every managed preview entry removed under
// the cache lock; refused at once while the cache is in use.
Result<nlohmann::json> clear_preview_cache_task(const ApiState& state, const CancelFlag& cancel);

// The refusal of GET "/youtube-preview-cache/{id}/proxy.mp4" (400 for an id
// that cannot name an entry, 404 for no sound entry), or nothing when the
// entry's "proxy.mp4" may be served as an output file.
std::optional<ApiReply> preview_proxy_refusal(const ApiState& state, std::string_view id);

}  // namespace vlmr
