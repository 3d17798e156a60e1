/*
 * Turns colour configurations and EXR files into lists a caller can choose from, and builds the
 * oiiotool arguments for a colour conversion. An OCIO configuration is checked for type, size,
 * extension and encoding, then scanned line by line for its colour spaces rather than parsed as
 * YAML. For an EXR, oiiotool prints its description and parse_exr_layers makes layers of that
 * text: by channel name prefix for a single part, by subimage for several. Both scans work on
 * string views into the text being read, so that text has to outlive them. Separate helpers
 * recognise data layers, make names fit for file names and settle the path handed to oiiotool.
 */
#include "convert/pipeline_color.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <utility>

#include "convert/pipeline_inputs.h"
#include "files/file_publish.h"
#include "foundation/errors.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "toolrun/pinned_files.h"
#include "toolrun/process.h"
#include "tools/tool_resolve.h"

namespace vlmr {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBadConfig = "Invalid or oversized OCIO config";
// What the system says of a text file that is not UTF-8.
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Calls `visit` with each line of `text`: split at LF, a CR before the LF
// dropped with it, no empty piece after a final LF.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  // Empty text gives no call at all. "a\r\nb" gives "a" and "b"; a last line without LF keeps a CR
  // at its end.
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    visit(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The views point into `text` and own nothing, so the caller must keep the buffer alive while it
// uses them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

std::string_view trim_chars(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

// The text after `prefix` when the trimmed line begins with it.
std::optional<std::string_view> after_prefix(std::string_view trimmed, std::string_view prefix) {
  if (!trimmed.starts_with(prefix)) return std::nullopt;
  return trimmed.substr(prefix.size());
}

// Reads at most `limit` + 1 bytes, so a file that grew past the limit after
// its size was checked is still noticed.
Result<std::string> read_bounded(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_io_error_text());
  // The outcome is stored before the close, so the descriptor is released whether the read
  // succeeded or failed.
  auto text = read_up_to(fd, limit);
  ::close(fd);
  return text;
}

// The case of the extension does not matter: ".OCIO" passes as ".ocio" does. An extension that is
// not valid UTF-8 is refused before it is lowered.
bool has_ocio_extension(const fs::path& config) {
  const fs::path name = config.filename();
  if (name.empty() || name == "." || name == "..") return false;
  const NameParts parts = split_name(name.native());
  return parts.extension && is_valid_utf8(*parts.extension) &&
         ascii_lower(*parts.extension) == "ocio";
}

// A name or family value: surrounding white space, then any mix of
// surrounding double quotes and apostrophes, removed.
std::string unquoted_value(std::string_view rest) {
  // White space goes first, since quotes can only be stripped once they are outermost. Blanks
  // inside the quotes stay: `" a "` gives " a " with both spaces.
  return std::string(trim_chars(trim_unicode_whitespace(rest), "\"'"));
}

// The first two words of a line split at white space.
std::pair<std::string_view, std::string_view> first_two_words(std::string_view line) {
  // Words that are not there stay empty views, so a blank line gives two empty words.
  std::string_view words[2];
  std::size_t found = 0;
  std::size_t pos = 0;
  while (pos < line.size() && found < 2) {
    std::size_t start = pos;
    // next_code_point moves the index it is given, so it works on a copy: `start` must still point
    // at the first byte of the word when the code point turns out not to be white space.
    std::size_t next = pos;
    if (is_unicode_whitespace(next_code_point(line, next))) {
      pos = next;
      continue;
    }
    std::size_t end = start;
    while (end < line.size()) {
      std::size_t after = end;
      if (is_unicode_whitespace(next_code_point(line, after))) break;
      end = after;
    }
    words[found++] = line.substr(start, end - start);
    pos = end;
  }
  return {words[0], words[1]};
}

// "subimage N:" starts the block of subimage N.
std::optional<std::uint32_t> subimage_header(std::string_view trimmed) {
  auto rest = after_prefix(trimmed, "subimage ");
  if (!rest) return std::nullopt;
  const auto colon = rest->find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // "subimage  1: 640 x 480" gives 1. The space in the prefix keeps a line that begins with
  // "subimages" from passing as a header.
  return parse_whole_number<std::uint32_t>(trim_unicode_whitespace(rest->substr(0, colon)));
}

// Tries three sources in turn: the "oiio:subimages:" attribute, a line such as "3 subimages: ...",
// and last the number of block headers found. A number that does not parse moves the search on
// instead of failing. With no headers either, the answer is 1, so a plain description is read as a
// single part.
std::uint32_t subimage_count(const std::vector<std::string_view>& trimmed,
                             std::size_t header_lines) {
  for (std::string_view line : trimmed) {
    if (auto rest = after_prefix(line, "oiio:subimages:")) {
      if (auto n = parse_whole_number<std::uint32_t>(trim_unicode_whitespace(*rest))) return *n;
      break;  // only the first such line counts
    }
  }
  for (std::string_view line : trimmed) {
    const auto [number, word] = first_two_words(line);
    if (!word.starts_with("subimages")) continue;
    if (auto n = parse_whole_number<std::uint32_t>(number)) return *n;
  }
  return header_lines == 0 ? 1 : static_cast<std::uint32_t>(header_lines);
}

std::string subimage_name(const std::vector<std::string_view>& block, std::uint32_t index) {
  // The prefixes form the outer loop so that an "oiio:subimagename:" line anywhere in the block
  // wins over a "name:" line above it. The numbered name, such as "subimage_2", is used only when
  // the block has neither line.
  for (std::string_view prefix : {"oiio:subimagename:", "name:"}) {
    for (std::string_view line : block) {
      if (auto rest = after_prefix(trim_unicode_whitespace(line), prefix))
        return std::string(trim_chars(trim_unicode_whitespace(*rest), "\""));
    }
  }
  return fmt::format("subimage_{}", index);
}

// Puts LF between the lines and none after the last, so parse_channel_list can split the block
// into the same lines again.
std::string join_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// Groups channels by the text before their last dot: "diffuse.left.R" goes to layer
// "diffuse.left". Bare R, G, B and A share the layer "C", and another undotted name becomes a
// layer of its own. Channels keep their full names and, within a layer, the order of the list.
Result<std::vector<ExrLayer>> single_part_layers(std::string_view description) {
  std::map<std::string, std::vector<std::string>> by_layer;  // byte order of names
  for (std::string& channel : parse_channel_list(description)) {
    std::string layer;
    if (const auto dot = channel.rfind('.'); dot != std::string::npos) {
      layer = channel.substr(0, dot);
    } else if (channel == "R" || channel == "G" || channel == "B" || channel == "A") {
      layer = "C";
    } else {
      layer = channel;
    }
    // `layer` is a copy in every branch above, so moving both strings here leaves neither damaged.
    by_layer[std::move(layer)].push_back(std::move(channel));
  }
  if (by_layer.empty()) return fail("EXR 채널을 찾지 못했습니다.");
  std::vector<ExrLayer> layers;
  for (auto& [name, channels] : by_layer) layers.push_back({name, std::move(channels), {}});
  return layers;
}

}  // namespace

// The two colour space names must directly follow --colorconvert, which takes the next two
// arguments as source and target. Formats other than PNG get just these three arguments.
std::vector<std::string> color_conversion_args(const ColorSettings& color, ImageFormat format) {
  std::vector<std::string> args = {"--colorconvert:unpremult=1", color.input_space,
                                   color.output_space};
  // Marked straight, the PNG writer takes the colours as they are instead
  // of dividing its already rounded values.
  if (format == ImageFormat::Png)
    args.insert(args.end(), {"--unpremult", "--attrib", "oiio:UnassociatedAlpha", "1"});
  return args;
}

// nlohmann::json finds this function by argument-dependent lookup, so its name, signature and
// namespace must stay. The keys are the names that readers of the JSON look up.
void to_json(nlohmann::json& out, const ColorSpaceInfo& info) {
  out = nlohmann::json::object();
  out["name"] = info.name;
  out["family"] = info.family;
  out["isData"] = info.isData;
}

Result<std::vector<ColorSpaceInfo>> list_ocio_colorspaces(const fs::path& config) {
  // A checked configuration is read through what was checked.
  auto pin = hold_tool_input(config);
  // `pin` has two levels: no value means the file is read under its own path, while a value
  // holding an error ends the call. It stays in scope until the text is read.
  if (pin && !*pin) return std::move(*pin).take_error();
  const fs::path& source = pin ? (**pin)->tool_name() : config;
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) return fail(last_io_error_text());
  // Checked before the open, so a directory, a pipe or an oversized file is refused without being
  // read.
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kOcioConfigSizeLimit)
    return fail(std::string(kBadConfig));
  // The extension is taken from the caller's path, because `source` may carry a different name.
  if (!has_ocio_extension(config)) return fail(std::string(kBadConfig));
  auto text = read_bounded(source, kOcioConfigSizeLimit);
  if (!text) return std::move(text).take_error();
  // read_bounded can return one byte more than the limit, which shows that the file grew after the
  // size check above.
  if (text->size() > kOcioConfigSizeLimit) return fail(std::string(kBadConfig));
  if (!is_valid_utf8(*text)) return fail(std::string(kNotUtf8));

  std::vector<ColorSpaceInfo> spaces;
  ColorSpaceInfo entry;
  bool in_entry = false;
  bool started = false;
  // Runs at each new entry marker and once after the scan. An entry without a name is dropped, and
  // the reset keeps the family or data flag of one entry from reaching the next.
  auto close_entry = [&] {
    if (in_entry && !entry.name.empty()) spaces.push_back(std::move(entry));
    entry = ColorSpaceInfo{};
  };
  for_each_line(*text, [&](std::string_view line) {
    // The header starts in the first column; trailing blanks do not matter.
    const bool header =
        line.starts_with("colorspaces:") && trim_unicode_whitespace(line) == "colorspaces:";
    // Lines before the header are skipped, and so is the header line itself, since this branch
    // returns either way.
    if (!started) {
      started = header;
      return;
    }
    if (header) return;
    // The section runs to the end of the file, whatever key follows it.
    const std::string_view trimmed = trim_unicode_whitespace(line);
    if (trimmed.starts_with("- !<ColorSpace>")) {
      close_entry();
      in_entry = true;
      return;
    }
    // Lines between the header and the first marker belong to no entry.
    if (!in_entry) return;
    // Keys are matched on the trimmed line, so indentation plays no part, and a key met again
    // within an entry replaces the earlier value.
    if (auto rest = after_prefix(trimmed, "name:")) {
      entry.name = unquoted_value(*rest);
    } else if (auto rest = after_prefix(trimmed, "family:")) {
      std::string family = unquoted_value(*rest);
      // A `family: ""` line is stored as "Other", so a family that is given but blank still has a
      // label.
      entry.family = family.empty() ? "Other" : std::move(family);
    } else if (auto rest = after_prefix(trimmed, "isdata:")) {
      entry.isData = ascii_lower(trim_unicode_whitespace(*rest)) == "true";
    }
  });
  // The last entry has no marker after it to close it; without this call it would be lost.
  close_entry();
  if (spaces.empty()) return fail("OCIO 색공간을 찾지 못했습니다.");
  return spaces;
}

// Reads only the first "channel list:" line: "channel list: R, G, diffuse.R" gives three names.
// for_each_line cannot be stopped early, so `found` makes the remaining lines pass unread. The
// result is empty only when there is no such line.
std::vector<std::string> parse_channel_list(std::string_view text) {
  std::vector<std::string> channels;
  bool found = false;
  for_each_line(text, [&](std::string_view line) {
    if (found) return;
    auto rest = after_prefix(trim_unicode_whitespace(line), "channel list:");
    if (!rest) return;
    found = true;
    for (;;) {
      const auto comma = rest->find(',');
      channels.emplace_back(trim_unicode_whitespace(rest->substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest->remove_prefix(comma + 1);
    }
  });
  return channels;
}

// `trimmed` and `lines` share their indices, so a header's line index marks the block's place in
// both.
Result<std::vector<ExrLayer>> parse_exr_layers(std::string_view description) {
  const std::vector<std::string_view> lines = split_lines(description);
  std::vector<std::string_view> trimmed;
  trimmed.reserve(lines.size());
  std::vector<std::pair<std::uint32_t, std::size_t>> headers;  // (number, line index)
  for (std::size_t i = 0; i < lines.size(); ++i) {
    trimmed.push_back(trim_unicode_whitespace(lines[i]));
    if (auto number = subimage_header(trimmed.back())) headers.emplace_back(*number, i);
  }
  const std::uint32_t count = subimage_count(trimmed, headers.size());
  if (count > kExrSubimageLimit) return fail("EXR 서브이미지가 너무 많습니다.");
  if (count <= 1) return single_part_layers(description);

  // Blocks are cut at the headers, so there must be exactly one for each subimage. This check also
  // keeps headers[j] in range in the loop below.
  if (headers.size() != count) return fail("EXR 서브이미지 정보를 모두 읽지 못했습니다.");
  std::vector<ExrLayer> layers;
  for (std::uint32_t j = 0; j < count; ++j) {
    // The loop index is stored as the subimage number, so the headers must run 0, 1, 2 without
    // gaps or repeats.
    if (headers[j].first != j) return fail("EXR 서브이미지 순서가 올바르지 않습니다.");
    const std::size_t begin = headers[j].second + 1;
    // A block runs from the line after its header up to the next header, or to the end of the
    // text. With headers at indices 1 and 8 of 20 lines, the blocks are 2 to 7 and 9 to 19.
    const std::size_t end = j + 1 < count ? headers[j + 1].second : lines.size();
    const std::vector<std::string_view> block(lines.begin() + static_cast<std::ptrdiff_t>(begin),
                                              lines.begin() + static_cast<std::ptrdiff_t>(end));
    layers.push_back({subimage_name(block, j), parse_channel_list(join_lines(block)), j});
  }
  return layers;
}

Result<std::vector<ExrLayer>> list_exr_subimages(const fs::path& exr, const CancelFlag& cancel,
                                                 const ProgressSender& progress) {
  auto oiiotool = resolve_tool("oiiotool");
  if (!oiiotool) return std::move(oiiotool).take_error();
  return list_exr_subimages(*oiiotool, exr, cancel, progress);
}

Result<std::vector<ExrLayer>> list_exr_subimages(const fs::path& oiiotool, const fs::path& exr,
                                                 const CancelFlag& cancel,
                                                 const ProgressSender& progress) {
  auto input = oiiotool_path(exr);
  if (!input) return std::move(input).take_error();
  // The parser depends on these flags: -v prints the channel list and attributes, and -a covers
  // all subimages instead of the first alone.
  auto run =
      run_tool_streaming(oiiotool, oiiotool_literal_args({"--info", "-v", "-a", input->native()}),
                         {}, std::nullopt, cancel, progress, ToolTask{"미디어 정보 확인", exr});
  if (!run) return std::move(run).take_error();
  return parse_exr_layers(run->std_out);
}

// One-letter names must match in full, while the longer words may stand anywhere in the name, so
// "Crypto00" and "worldPosition" both match. Case is ignored for ASCII letters.
bool is_data_layer(std::string_view name) {
  const std::string lower = ascii_lower(name);
  if (lower == "z" || lower == "p" || lower == "n" || lower == "v") return true;
  for (std::string_view word :
       {"depth", "normal", "position", "velocity", "motion", "crypto", "id"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// Replaces by code point, not by byte, and does not merge runs: "a  b" becomes "a__b". Dots and
// slashes are replaced too, so the result holds no path separator. Different names can give the
// same result, as "a b" and "a/b" do, and empty text stays empty.
std::string slugify_name(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  const std::string_view view = valid;
  std::string out;
  out.reserve(valid.size());
  for (std::size_t pos = 0; pos < view.size();) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(view, pos);
    const auto u = static_cast<UChar32>(c);
    // ASCII is decided by plain ranges; beyond it, ICU keeps letters and numbers of other scripts,
    // so "한글.v1" becomes "한글_v1".
    const bool keep =
        c == U'-' ||
        (c < 0x80 &&
         ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9'))) ||
        (c >= 0x80 &&
         (u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(u) & U_GC_N_MASK) != 0));
    if (keep) {
      out.append(view.substr(start, pos - start));
    } else {
      out.push_back('_');
    }
  }
  return out;
}

Result<fs::path> oiiotool_path(const fs::path& path) {
  if (is_file_pinned(path)) return path;  // read through its open file
  std::error_code error;
  // weakly_canonical also accepts a path whose last parts do not exist yet. If it fails or stays
  // relative, absolute_path decides. An absolute path starts with a slash, so a file name
  // beginning with a dash is not taken for an option.
  fs::path canonical = fs::weakly_canonical(path, error);
  if (!error && canonical.is_absolute()) return canonical;
  return absolute_path(path);
}

}  // namespace vlmr
