/*
 * Decides which files requests may read or be sent and which folders they may write, always on
 * canonical paths, so links and ".." are resolved before a path is compared with its root. An
 * input path goes through check_api_input_path first and is then handed to pin_api_inputs, which
 * looks up its input root again. Output folders are checked before they are created and once more
 * afterwards. Results travel back as percent-encoded URLs, and check_served_file applies its own
 * checks when a file is asked for. Staging entries get no URL and are not served.
 */
#include "api/api_paths.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "foundation/errors.h"
#include "foundation/text.h"

namespace vlmr {

namespace fs = std::filesystem;

namespace {

// The system reads a path only up to its first NUL: another file.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

// Tests the start of each component, not the whole text: "output/.vlmr-x/a.mp4" matches through
// its middle component, while "output/a.vlmr-x" does not.
bool names_staging_entry(const fs::path& path) {
  for (const auto& part : path)
    if (starts_with(part.native(), ".vlmr-")) return true;
  return false;
}

Result<fs::path> check_api_input_path(const ApiState& state, std::string_view text) {
  if (text.empty()) return fail("Input path is required");
  if (has_nul(text)) return fail("Source is outside the allowed input directories");
  // Both forms go through the same root check below, so an absolute text gains no extra reach; it
  // only skips the data root as its starting point.
  const fs::path candidate = text.front() == '/' ? fs::path(text) : state.root / fs::path(text);
  std::error_code error;
  // Resolves every link and ".." and fails when the file does not exist, so the comparison below
  // sees the real location and not the spelling of the request.
  fs::path canonical = fs::canonical(candidate, error);
  if (error) return fail(io_error_text(error));
  bool inside = false;
  for (const fs::path& input_root : state.input_roots) {
    if (path_within(canonical, input_root)) {
      inside = true;
      break;
    }
  }
  // A folder, a device or a file whose type cannot be read gets the same refusal as an outside
  // path, because is_regular_file returns false on an error.
  if (!inside || !fs::is_regular_file(canonical, error))
    return fail("Source is outside the allowed input directories");
  return canonical;
}

std::shared_ptr<InputPins> api_input_pins(const ApiState& state) {
  return InputPins::create(state.root / "output");
}

// Stops at the first path that fails. The paths before it have already been added to `inputs` by
// then, so a caller that gets an error holds a partly filled set.
Status pin_api_inputs(const ApiState& state, InputPins& inputs,
                      const std::vector<fs::path>& paths) {
  for (const fs::path& path : paths) {
    // The first input root that contains the path is used. The root is passed along with the path
    // because the file is opened beneath it.
    const auto root =
        std::find_if(state.input_roots.begin(), state.input_roots.end(),
                     [&](const fs::path& input_root) { return path_within(path, input_root); });
    if (root == state.input_roots.end())
      return fail("Source is outside the allowed input directories");
    if (auto added = inputs.add(*root, path); !added) return added;
  }
  return {};
}

// All or nothing: one bad value discards the paths gathered so far. Order and duplicates are kept,
// and an empty array gives an empty vector.
Result<std::vector<fs::path>> collect_api_input_paths(const ApiState& state,
                                                      const nlohmann::json& values) {
  std::vector<fs::path> paths;
  for (const auto& value : values) {
    if (!value.is_string()) return fail("Input path must be a string");
    auto path = check_api_input_path(state, value.get_ref<const std::string&>());
    if (!path) return std::move(path).take_error();
    paths.push_back(std::move(*path));
  }
  return paths;
}

Result<fs::path> resolve_api_output_dir(const ApiState& state,
                                        std::optional<std::string_view> requested) {
  std::error_code error;
  // canonical needs an existing folder, so "output" must already be there: this function creates
  // subfolders but not the output root itself.
  const fs::path output_root = fs::canonical(state.root / "output", error);
  if (error) return fail(io_error_text(error));
  // "output" may itself be a link; one that leads out of the data root is refused before anything
  // is written through it.
  if (!path_within(output_root, state.root))
    return fail("Output root escaped configured directory");
  if (!requested || requested->empty()) return output_root;
  if (has_nul(*requested)) return fail("Invalid output directory");

  const fs::path candidate =
      requested->front() == '/' ? fs::path(*requested) : state.root / fs::path(*requested);
  // Climbs to the nearest ancestor that exists, since only an existing path can be made canonical.
  // For "output/a/b" with just "output" on disk, it steps from "b" to "a" to "output".
  fs::path existing = candidate;
  while (true) {
    std::error_code exists_error;
    if (fs::exists(existing, exists_error) && !exists_error) break;
    if (!existing.has_relative_path() || existing == existing.root_path())
      return fail("Invalid output directory");
    fs::path parent = existing.parent_path();
    if (parent == existing) return fail("Invalid output directory");
    existing = parent;
  }
  // The climb judges only the existing part, so ".." in the rest has to be refused by text. In
  // "output/new/../../x" with no "new", the climb ends at "output" and would pass, although the
  // whole path points outside.
  for (const auto& part : candidate) {
    if (part == "..") return fail("API outputs must stay inside the output directory");
  }
  // Must come before create_directories: a link inside "output" that leads elsewhere would
  // otherwise get folders made at its target.
  const fs::path existing_canonical = fs::canonical(existing, error);
  if (error) return fail(io_error_text(error));
  if (!path_within(existing_canonical, output_root))
    return fail("API outputs must stay inside the output directory");
  fs::create_directories(candidate, error);
  if (error) return fail(io_error_text(error));
  // Checked again on the finished folder, since the earlier check covered only the ancestor that
  // existed then. The caller receives this resolved path.
  fs::path canonical = fs::canonical(candidate, error);
  if (error) return fail(io_error_text(error));
  if (!path_within(canonical, output_root)) return fail("Output directory escaped its root");
  return canonical;
}

std::string percent_encode_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Read as unsigned so that bytes above 0x7F format as two hex digits and not as negative
  // numbers: a space becomes "%20", and the two bytes of "é" become "%C3%A9".
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string output_url_for_path(const fs::path& root, const fs::path& path) {
  if (names_staging_entry(path)) return "";
  for (const char* prefix : {"output", "dev-samples"}) {
    const fs::path base = root / prefix;
    if (!path_within(path, base)) continue;
    const fs::path rest = path.lexically_relative(base);
    std::string joined;
    for (const auto& part : rest) {
      // For the base folder itself the relative path is ".", which is skipped and leaves
      // "/output/".
      if (part.empty() || part == ".") continue;
      if (!joined.empty()) joined += '/';
      // Encoding goes component by component, since percent_encode_path would turn a separator
      // into "%2F".
      joined += percent_encode_path(utf8_lossy(part.native()));
    }
    return fmt::format("/{}/{}", prefix, joined);
  }
  return "";
}

ServedFileCheck check_served_file(const ApiState& state, std::string_view folder,
                                  std::string_view relative) {
  const auto refuse = [](unsigned status, std::string message) {
    return ServedFileCheck{.status = status, .message = std::move(message)};
  };
  // Joining an absolute path to `base` would replace `base` altogether, so a leading slash is
  // refused before the join.
  if (!relative.empty() && relative.front() == '/') return refuse(403, "Invalid file path");
  if (has_nul(relative)) return refuse(403, "Invalid file path");
  bool first = true;
  for (const auto& part : fs::path(relative)) {
    // A trailing slash yields an empty last component. It is harmless here, as the regular-file
    // test below decides.
    if (part.empty()) continue;
    if (part == "..") return refuse(403, "Invalid file path");
    // Only a leading "." is refused; in "a/./b" it passes and canonical removes it.
    if (part == "." && first) return refuse(403, "Invalid file path");
    first = false;
  }
  const fs::path base = state.root / folder;
  std::error_code error;
  const fs::path canonical = fs::canonical(base / fs::path(relative), error);
  if (error) return refuse(404, "File not found");
  const fs::path base_canonical = fs::canonical(base, error);
  // Both sides are canonical, so a link inside the folder that leads out of it fails here. The
  // reply is the same 404 as for a missing file and does not reveal that the target exists.
  if (error || !path_within(canonical, base_canonical)) return refuse(404, "File not found");
  // A result still being written is not there yet.
  if (names_staging_entry(canonical.lexically_relative(base_canonical)))
    return refuse(404, "File not found");
  struct stat info {};
  // One stat call supplies the type, size and time, so the three describe the same file at the
  // same moment.
  if (::stat(canonical.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return refuse(404, "File not found");
  return ServedFileCheck{.file = ServedFile{.path = canonical,
                                            .root = base_canonical,
                                            .size = static_cast<std::uint64_t>(info.st_size),
                                            .modified = static_cast<std::int64_t>(info.st_mtime)}};
}

std::uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace vlmr
