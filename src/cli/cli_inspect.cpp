/*
 * Builds one JSON record about a single path. A stat call settles whether the path exists and is a
 * regular file; only then are a frame sequence looked for and media facts probed. The tool
 * inventory is added whatever the path turns out to be. A missing path or a failed probe is still
 * a successful answer, told through null fields and the probe's error text.
 */
#include "cli/cli_inspect.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli_option_access.h"
#include "cli/cli_paths.h"
#include "cli/cli_results.h"
#include "convert/pipeline_inputs.h"
#include "foundation/date.h"
#include "foundation/errors.h"
#include "foundation/json_io.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "mediain/image_kind.h"
#include "mediain/media_probe.h"
#include "tools/tool_resolve.h"

namespace vlmr {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Milliseconds since 1970 rounded half away from zero, as
// "YYYY-MM-DDTHH:MM:SS.mmmZ"; nothing before 1970.
Json inspect_mtime(const struct stat& st) {
  // Rounding comes before the split into seconds and milliseconds, so a carry reaches the seconds:
  // 5 s and 999,600,000 ns make 5999.6, round to 6000 and print as second 6 with ".000".
  const double millis = static_cast<double>(st.st_mtim.tv_sec) * 1000.0 +
                        static_cast<double>(st.st_mtim.tv_nsec) / 1000000.0;
  if (st.st_mtim.tv_sec < 0 || !(millis >= 0.0)) return nullptr;
  const auto m = static_cast<std::uint64_t>(std::round(millis));
  std::string text = format_utc_iso(m / 1000);
  if (const auto pos = text.rfind(".000Z"); pos != std::string::npos)
    text.replace(pos, 5, fmt::format(".{:03}Z", m % 1000));
  return text;
}

Json file_name_or_null(const fs::path& path) {
  const std::string_view name = split_path_tail(path.native()).last;
  if (name.empty() || name == "..") return nullptr;
  return utf8_lossy(name);
}

}  // namespace

// Fails only when the input option is missing, the path cannot be made absolute, or stat fails for
// a reason other than ENOENT.
Result<Json> inspect_input(const OptionMap& options, const CancelFlag& cancel) {
  const std::string* input = first_value(options, "input");
  if (!input) return fail("--input이 필요합니다.");
  auto absolute = absolute_path(*input);
  if (!absolute) return std::move(absolute).take_error();
  const fs::path& path = *absolute;

  Json file = nullptr;
  std::vector<fs::path> listed;
  Json details = nullptr;
  bool regular = false;
  struct stat st;
  // stat follows links, so a link is described by its target, and a dangling one counts as not
  // existing.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(last_io_error_text(path));
  } else {
    regular = S_ISREG(st.st_mode);
    file = {{"isDirectory", S_ISDIR(st.st_mode)},
            {"isFile", regular},
            {"mtime", inspect_mtime(st)},
            {"size", static_cast<std::uint64_t>(st.st_size)}};
    if (regular) {
      listed.push_back(path);
      if (has_frame_image_name(path)) {
        // The list grows from the lone file to the whole sequence only when the details could be
        // written too, so the count and the details agree.
        if (auto sequence = detect_image_sequence(path)) {
          if (auto written = write_image_sequence_json(*sequence)) {
            listed = sequence->files;
            details = std::move(*written);
          }
        }
      }
    }
  }

  Json binaries = Json::object();
  Json binary_paths = Json::object();
  const Json inventory = resolve_tool_paths();
  // A tool whose entry lacks a field keeps its key, with null as the value.
  for (const auto& [name, entry] : inventory.items()) {
    const Json* available = entry.is_object() ? json_member(entry, "available") : nullptr;
    const Json* tool_path = entry.is_object() ? json_member(entry, "path") : nullptr;
    binaries[name] = available ? *available : Json(nullptr);
    binary_paths[name] = tool_path ? *tool_path : Json(nullptr);
  }

  Json media = nullptr;
  // Why a file the tools could read gives no media facts, in the words a
  // conversion of it would fail with.
  Json media_error = nullptr;
  // When no ffmpeg pair resolves, both media fields stay null; the error text is set only by a
  // probe that ran and failed.
  if (regular) {
    if (auto tools = resolve_ffmpeg_pair({}, cancel)) {
      auto probe = probe_media(*tools, path, cancel);
      if (!probe) {
        media_error = utf8_lossy(probe.error());
      } else {
        // JSON has no NaN or infinity, so such a duration or rate becomes null.
        auto finite_or_null = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
        media = {{"audio", probe->has_audio},
                 {"codec", probe->codec_name},
                 {"duration", finite_or_null(probe->duration)},
                 {"fps", finite_or_null(probe->fps)},
                 {"height", probe->height},
                 {"width", probe->width}};
      }
    }
  }

  const bool any = !listed.empty();
  // Braced lists are evaluated left to right: "exists" has to stay ahead of "file", whose move
  // leaves the variable null.
  return Json{{"binaries", std::move(binaries)},
              {"binaryPaths", std::move(binary_paths)},
              {"command", "inspect"},
              {"exists", !file.is_null()},
              {"file", std::move(file)},
              {"input", lossy_path_text(path)},
              {"media", std::move(media)},
              {"mediaError", std::move(media_error)},
              {"ok", true},
              {"sequence",
               {{"count", listed.size()},
                {"detected", any},
                {"first", any ? file_name_or_null(listed.front()) : Json(nullptr)},
                {"last", any ? file_name_or_null(listed.back()) : Json(nullptr)}}},
              {"sequenceDetails", std::move(details)}};
}

}  // namespace vlmr
