#pragma once

// The named operations of POST /api/{name}: the name table, the option
// readers several operations share, and the dispatcher.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_state.h"
#include "convert/codec.h"
#include "foundation/progress.h"
#include "foundation/result.h"
#include "reference/download.h"

namespace vlmr {

// The HTTP status of a failed operation; nothing for an unknown name.
std::optional<unsigned> api_operation_failure_status(std::string_view name);

// A member of `object` read as a finite number: "Invalid {key}" when its
// text does not parse or is not finite; `fallback` when absent or null.
Result<double> numeric_option(const nlohmann::json& object, std::string_view key, double fallback);
// A whole number in 0..4294967295, else "Expected unsigned integer".
Result<std::uint32_t> exact_u32(double value);

// The encode settings of one exported clip or scene.
struct SegmentSettings {
  std::optional<std::uint32_t> width;
  Codec codec = Codec::Gif;
  std::optional<std::uint32_t> height;
  double fps = 24.0;
  std::uint32_t start_frame = 1001;
  std::uint32_t gif_fps = 15;
  bool timecode = false;
  bool frame_number = false;
  bool gif_loop = true;
  GifQuality gif_quality = GifQuality::Balanced;
  std::uint8_t prores_profile = 2;

  bool operator==(const SegmentSettings&) const = default;
};
Result<SegmentSettings> api_segment_options(const nlohmann::json& options);

// The client's metadata when it is complete and matches the link, else the
// link probed with yt-dlp.
Result<ReferenceInfo> reference_info_for_request(const nlohmann::json& options,
                                                 std::string_view link, const CancelFlag& cancel,
                                                 const ProgressSender& progress);

// Nanoseconds since 1970 for unique names; 0 for a clock set earlier.
unsigned __int128 unix_now_nanos();

// Runs the named operation on the calling thread; the whole reply value or
// the error text. An operation that has read all it needs of `body` before
// its long part calls `body_read`, after which it no longer touches `body`
// (the caller may free it there).
Result<nlohmann::json> dispatch_api_operation(const ApiState& state, std::string_view name,
                                              const nlohmann::json& body, const CancelFlag& cancel,
                                              const ProgressSender& progress,
                                              const std::function<void()>& body_read = {});

}  // namespace vlmr
