/*
 * Runs the operations on video links by joining the reference, atlas and path helpers and shaping
 * their results into JSON replies. Each step returns a Result, and the first failure ends the
 * operation with its error. Preview and export resolve the tools first, then obtain their folders
 * through resolve_api_output_dir, which keeps them inside the output root. Preview, clearing and
 * the proxy check share one cache folder, so an entry made by the first is what the other two work
 * on.
 */
#include "api/api_reference_ops.h"

#include <fmt/format.h>

#include <cmath>
#include <string>
#include <utility>

#include "api/api_dispatch.h"
#include "api/api_paths.h"
#include "api/api_scene_ops.h"
#include "foundation/json_io.h"
#include "foundation/text.h"
#include "media/atlas.h"
#include "reference/download.h"
#include "reference/reference_cache.h"
#include "reference/source_cache.h"
#include "tools/tool_resolve.h"

namespace vlmr {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Relative to the data root, which is how resolve_api_output_dir reads it and how
// preview_proxy_refusal joins it. All three users must keep naming the same folder.
constexpr std::string_view kPreviewCacheFolder = "output/youtube-preview-cache";

// The link of every request: a text, else empty (the link check refuses it).
std::string link_of(const Json& body) {
  const Json* value = json_member(body, "url");
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Metadata as replies carry it: "thumbnail" is a text, empty for none.
Json reference_info_reply(const ReferenceInfo& info) {
  Json value = Json(reference_info_to_json(info));
  // Indexing a missing key inserts null, so this one test covers an absent thumbnail, a null one
  // and any other value that is not text.
  if (!value["thumbnail"].is_string()) value["thumbnail"] = "";
  return value;
}

std::string_view extension_for(Codec codec) {
  switch (codec) {
    case Codec::Gif:
      return "gif";
    case Codec::ProRes:
    case Codec::ProResAlpha:
      return "mov";
    default:
      return "mp4";
  }
}

}  // namespace

Result<Json> youtube_metadata(const Json& body, const CancelFlag& cancel,
                              const ProgressSender& progress) {
  auto info = probe_reference_info(link_of(body), cancel, progress);
  if (!info) return std::move(info).take_error();
  // A link without a duration passes. One that is present must be finite and above zero, so NaN,
  // infinity, 0 and negative lengths are refused.
  if (info->duration && !(std::isfinite(*info->duration) && *info->duration > 0))
    return fail("영상 길이가 올바르지 않습니다.");
  return Json{{"metadata", reference_info_reply(*info)}, {"success", true}};
}

Result<Json> prepare_youtube_preview(const ApiState& state, const Json& body, const Json& options,
                                     const CancelFlag& cancel, const ProgressSender& progress) {
  const std::string link = link_of(body);
  auto tools = state.tools->resolve({}, cancel);
  if (!tools) return std::move(tools).take_error();
  // Creates the cache folder when it is missing, so the first preview on a fresh output root needs
  // no setup.
  auto cache_root = resolve_api_output_dir(state, kPreviewCacheFolder);
  if (!cache_root) return std::move(cache_root).take_error();
  // Holds the cache lock until it goes out of scope, after the reply value
  // is complete.
  auto preview = prepare_reference_preview(*tools, link, options, *cache_root, cancel, progress);
  if (!preview) return std::move(preview).take_error();

  AtlasOptions atlas_options = parse_atlas_options(options);
  // The downloaded proxy is already a scrub proxy: the atlas reads it as is.
  atlas_options.reuseSource = true;
  auto atlas_root = resolve_api_output_dir(state, "output/edit-proxy-cache");
  if (!atlas_root) return std::move(atlas_root).take_error();
  // Works from the probe of the prepared preview, so this must follow prepare_reference_preview,
  // and `preview` has to stay alive until the reply is complete.
  auto atlas = build_scrub_atlas(*tools, preview->probe, atlas_options, *atlas_root, "youtube",
                                 link, cancel, progress);
  if (!atlas) return std::move(atlas).take_error();

  auto decorated = decorate_atlas_urls(state, std::move(*atlas));
  if (!decorated) return std::move(decorated).take_error();
  Json sprite = std::move(*decorated);
  Json reply = reference_preview_result_to_json(*preview);
  // Replaces the metadata with the reply form, so that "thumbnail" is a text here as in the
  // metadata operation.
  reply["metadata"] = reference_info_reply(preview->metadata);
  // Copied before the next line moves `sprite` away; in the other order the URL would be read from
  // a moved-from value.
  reply["spriteUrl"] = sprite["spriteUrl"];
  reply["sprite"] = std::move(sprite);
  reply["proxyUrl"] = fmt::format("/youtube-preview-cache/{}/proxy.mp4", preview->videoId);
  return reply;
}

Result<Json> export_youtube_segment(const ApiState& state, const Json& body, const Json& options,
                                    const CancelFlag& cancel, const ProgressSender& progress) {
  const std::string link = link_of(body);
  auto tools = state.tools->resolve({}, cancel);
  if (!tools) return std::move(tools).take_error();
  // Settings are checked before the link's metadata is asked for, so bad options fail without that
  // work.
  auto segment = api_segment_options(options);
  if (!segment) return std::move(segment).take_error();
  auto info = reference_info_for_request(options, link, cancel, progress);
  if (!info) return std::move(info).take_error();
  // Presence is tested separately because the reads below are given 0 as their third argument; a
  // request that leaves out a bound is refused here and does not reach them.
  if (!json_member(options, "start") || !json_member(options, "end"))
    return fail("Segment start and end are required");
  auto start = numeric_option(options, "start", 0);
  if (!start) return std::move(start).take_error();
  auto end = numeric_option(options, "end", 0);
  if (!end) return std::move(end).take_error();
  auto output_root = resolve_api_output_dir(state, std::nullopt);
  if (!output_root) return std::move(output_root).take_error();
  auto source_root = resolve_api_output_dir(state, "output/reference-source-cache");
  if (!source_root) return std::move(source_root).take_error();

  ReferenceClipRequest request;
  request.link = link;
  request.duration = info->duration;
  // The name is built from the current time in nanoseconds, which keeps exports apart, and the
  // extension follows the codec: GIF settings give "Reference_" plus the time plus ".gif".
  request.output = *output_root /
                   fmt::format("Reference_{}.{}", unix_now_nanos(), extension_for(segment->codec));
  request.start = *start;
  request.end = *end;
  request.settings = segment_encode_settings(*segment);
  auto published = export_with_reference_source(*tools, request, *source_root, cancel, progress);
  if (!published) return std::move(published).take_error();
  // The reply names the path the export returned, not the one requested above. Bytes that are not
  // UTF-8 are replaced, because JSON text must be UTF-8.
  const std::string path = utf8_lossy(published->native());
  // The requested length, not a measured one: start 2.5 and end 6 report 3.5, whatever frame the
  // encoder stopped on.
  return Json{{"duration", *end - *start},
              {"end", *end},
              {"format", segment->codec == Codec::Gif ? "gif" : "mp4"},
              {"metadata", reference_info_reply(*info)},
              {"outputPath", path},
              {"path", path},
              {"start", *start},
              {"success", true}};
}

Result<Json> clear_preview_cache_task(const ApiState& state, const CancelFlag& cancel) {
  // Resolving creates a missing cache folder, so clearing before any preview was made works on an
  // empty folder.
  auto cache_root = resolve_api_output_dir(state, kPreviewCacheFolder);
  if (!cache_root) return std::move(cache_root).take_error();
  return clear_reference_cache(*cache_root, cancel);
}

std::optional<ApiReply> preview_proxy_refusal(const ApiState& state, std::string_view id) {
  // The id comes from the URL and becomes part of a path, so its form is checked before the disk
  // is touched.
  if (!is_preview_entry_id(id)) return api_error_response(400, "Invalid proxy ID");
  // Only a sound entry (a real folder with a regular proxy and manifest,
  // nothing linked) is served.
  if (!reference_proxy_entry(state.root / kPreviewCacheFolder, id))
    return api_error_response(404, "Proxy not found");
  return std::nullopt;
}

}  // namespace vlmr
