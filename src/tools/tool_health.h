#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/progress.h"
#include "foundation/result.h"
#include "tools/tool_resolve.h"

namespace vlmr {

// The six media tools, in inventory order. Names are compared byte for byte.
inline constexpr std::array<std::string_view, 6> kMediaToolNames = {
    "ffmpeg", "ffprobe", "oiiotool", "ocioconvert", "yt-dlp", "deno"};

inline constexpr std::size_t kToolProbeStdoutLimit = 262144;
inline constexpr std::chrono::seconds kProtocolCheckTimeLimit{5};
// Attempts of failed runs beyond this many are counted but not listed.
inline constexpr std::size_t kMaxListedAttempts = 32;

inline constexpr std::string_view kLimitedFfmpegWarning =
    "HTTPS/TLS 미지원 · 레퍼런스 구간 다운로드가 느려질 수 있습니다.";

bool is_media_tool_name(std::string_view name);

// Whether `name` is one of the input protocols that "ffmpeg -protocols"
// printed (the words between "Input:" and "Output:").
bool ffmpeg_lists_input_protocol(std::string_view protocols, std::string_view name);

// The one argument of a tool's version command ("" for an unknown name).
std::string_view tool_version_argument(std::string_view name);
// How long a version run may take; yt-dlp starts slowly.
std::chrono::seconds tool_probe_time_limit(std::string_view name);

// One candidate that was run, or an override or explicit path that was
// missing.
struct Attempt {
  std::filesystem::path path;
  std::string origin;
  std::optional<std::string> error;  // nothing for the candidate that answered

  bool operator==(const Attempt&) const = default;
};

// What a probe found out about one tool. Field order is the key order of the
// JSON written directly from the record.
struct Health {
  std::string name;
  bool available = false;
  std::string status = "missing";  // "ok", "error", "missing" or "limited"
  std::optional<std::filesystem::path> path;
  std::optional<std::string> origin;
  std::vector<std::string> architectures;
  std::string version;  // always empty for ocioconvert
  std::string probe_summary;
  std::vector<std::string> version_args;
  std::optional<std::string> error;
  std::vector<Attempt> attempts;
  std::uint64_t failed_candidates = 0;
  std::vector<std::string> warnings;

  bool operator==(const Health&) const = default;
};

// Probes the candidates of `tool_candidates` in order. A tool that cannot be
// used is a record with `available` false; errors are an unknown name, an
// unreadable current folder and a cancel ("취소됨").
Result<Health> probe_tool(std::string_view name, const CancelFlag& cancel);

// Probes one path given by the caller (origin "explicit").
Result<Health> probe_tool_at_path(std::string_view name, const std::filesystem::path& path,
                                  const CancelFlag& cancel);

// The common core; does not check the name.
Result<Health> probe_tool_candidates(std::string_view name,
                                     const std::vector<ToolCandidate>& candidates,
                                     const CancelFlag& cancel);

// Architectures named by the executable header of `path` ("arm", "arm64",
// "x86", "x86_64"), sorted and unique; empty when unknown or unreadable.
std::vector<std::string> detect_binary_architectures(const std::filesystem::path& path);

// The first non-blank line of a version run's output (standard error when
// standard output is blank), trimmed and cut to 1024 characters.
std::string tool_summary_line(std::string_view std_out, std::string_view std_err);

// One probe per name, in order, with ffmpeg's input protocols checked for
// HTTPS; the first error fails the whole list.
Result<std::vector<Health>> tool_health_rows(std::span<const std::string_view> names,
                                             const CancelFlag& cancel);

// JSON value built as a map: keys come out in byte order.
nlohmann::json attempt_to_value(const Attempt& attempt);
nlohmann::json health_to_value(const Health& health);
// Keys in declaration order, for records written straight to a file.
nlohmann::ordered_json attempt_to_ordered(const Attempt& attempt);
nlohmann::ordered_json health_to_ordered(const Health& health);

// Reads a record written by either form; `path`, `origin`, `error` and
// `warnings` may be absent, every other key is required.
Result<Attempt> attempt_from_value(const nlohmann::json& value);
Result<Health> health_from_value(const nlohmann::json& value);

}  // namespace vlmr
