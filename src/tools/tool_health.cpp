/*
 * Finds out whether the media tools can be run, by starting each candidate file with its version
 * argument, and converts the result to and from JSON. Candidates are tried in order until one
 * runs; the failures on the way are kept in the same record, so a tool that does not work is a
 * normal result, not an error. The file's leading bytes tell its architectures without running it.
 * The rows for several tools add a second run for ffmpeg, which checks its HTTPS support. Reading
 * JSON back is strict about types and stops at the first bad field.
 */
#include "tools/tool_health.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "foundation/json_io.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "toolrun/process.h"
#include "tools/tool_resolve.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnknownTool = "알 수 없는 미디어 도구입니다.";
constexpr std::string_view kNamedFileMissing = "지정한 실행 파일이 없습니다.";
constexpr std::string_view kNothingFound = "실행 파일을 찾을 수 없습니다.";
constexpr std::size_t kSummaryCharacters = 1024;
constexpr std::size_t kHeaderBytes = 4096;

// ---- executable headers ----

std::uint32_t read_u16(const unsigned char* p, bool little) {
  // The caller must have two readable bytes at `p`. The bytes 3E 00 give 62 in little-endian order
  // and 0x3E00 in big-endian order.
  return little ? p[0] | (p[1] << 8) : (p[0] << 8) | p[1];
}

// Each byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted by 24
// would not fit a signed int. Little-endian 07 00 00 01 gives 0x01000007.
std::uint32_t read_u32(const unsigned char* p, bool little) {
  return little ? std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
                      (std::uint32_t(p[3]) << 24)
                : (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                      (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// The 64-bit types are the 32-bit ones with 0x01000000 added: 7 becomes 0x01000007, 12 becomes
// 0x0100000C. Other types give null, which the caller's `add` skips.
const char* macho_cpu_name(std::uint32_t cpu_type) {
  switch (cpu_type) {
    case 7:
      return "x86";
    case 12:
      return "arm";
    case 0x01000007:
      return "x86_64";
    case 0x0100000C:
      return "arm64";
    default:
      return nullptr;
  }
}

// The length test comes first, so a file shorter than the magic is a mismatch and is not read past
// its end.
bool starts_with_bytes(const unsigned char* data, std::size_t n,
                       std::initializer_list<unsigned char> magic) {
  if (n < magic.size()) return false;
  return std::equal(magic.begin(), magic.end(), data);
}

// Picks the format by its magic bytes, then reads the CPU field in the byte order that format
// states. An unknown format, an unknown CPU or a header cut short gives no name, so an empty list
// means "not recognised" and is no error.
std::vector<std::string> architectures_of_header(const unsigned char* b, std::size_t n) {
  std::vector<std::string> names;
  auto add = [&](const char* name) {
    if (name) names.emplace_back(name);
  };
  if (starts_with_bytes(b, n, {0x7F, 'E', 'L', 'F'})) {
    // The machine field takes bytes 18 and 19, so 20 bytes must be there.
    if (n < 20) return names;
    // Byte 5 of an ELF header states the byte order, 1 being little-endian. The machine number
    // must be read in that order, or 62 would come out as 0x3E00 and match nothing.
    switch (read_u16(b + 18, b[5] == 1)) {
      case 3:
        add("x86");
        break;
      case 40:
        add("arm");
        break;
      case 62:
        add("x86_64");
        break;
      case 183:
        add("arm64");
        break;
    }
  } else if (starts_with_bytes(b, n, {0xCE, 0xFA, 0xED, 0xFE}) ||
             starts_with_bytes(b, n, {0xCF, 0xFA, 0xED, 0xFE}) ||
             starts_with_bytes(b, n, {0xFE, 0xED, 0xFA, 0xCE}) ||
             starts_with_bytes(b, n, {0xFE, 0xED, 0xFA, 0xCF})) {
    if (n < 8) return names;
    // The magic is stored in the file's own byte order: a leading 0xFE means big-endian, 0xCE or
    // 0xCF little-endian. The CPU type follows in bytes 4 to 7.
    add(macho_cpu_name(read_u32(b + 4, b[0] != 0xFE)));
  } else if (starts_with_bytes(b, n, {0xCA, 0xFE, 0xBA, 0xBE}) ||
             starts_with_bytes(b, n, {0xCA, 0xFE, 0xBA, 0xBF}) ||
             starts_with_bytes(b, n, {0xBE, 0xBA, 0xFE, 0xCA}) ||
             starts_with_bytes(b, n, {0xBF, 0xBA, 0xFE, 0xCA})) {
    if (n < 8) return names;
    const bool little = b[0] != 0xCA;
    // The magic ending in BF marks the table with 64-bit offsets, whose entries are 32 bytes, not
    // 20. Its BF is the first or the last byte depending on byte order, so both are tested. The
    // second entry then starts at byte 40 instead of 28.
    const std::size_t entry_size = (b[0] == 0xBF || b[3] == 0xBF) ? 32 : 20;
    // The count comes from the file, so it is capped. Sixteen of the larger entries end at byte 8
    // + 16 * 32 = 520, well inside the header buffer.
    const std::uint32_t count = std::min<std::uint32_t>(read_u32(b + 4, little), 16);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t offset = 8 + i * entry_size;
      // Only the entry's first four bytes, the CPU type, are read, so an entry may be cut off
      // after them.
      if (offset + 4 > n) continue;
      add(macho_cpu_name(read_u32(b + offset, little)));
    }
  } else if (starts_with_bytes(b, n, {'M', 'Z'})) {
    if (n < 64) return names;
    // Bytes 60 to 63 hold the offset of the PE header. It is kept in 64 bits so that adding 6 to a
    // value near 4 GiB cannot wrap and pass the bounds test.
    const std::uint64_t h = read_u32(b + 60, true);
    // Six bytes cover the four-byte signature and the two-byte machine field. A PE header that
    // starts beyond the bytes read gives no name.
    if (n < h + 6 || !starts_with_bytes(b + h, n - h, {'P', 'E', 0, 0})) return names;
    switch (read_u16(b + h + 4, true)) {
      case 0x014C:
        add("x86");
        break;
      case 0xAA64:
        add("arm64");
        break;
      case 0x8664:
        add("x86_64");
        break;
    }
  }
  // `unique` drops only equal neighbours, so the names must be sorted first. A file with two arm64
  // parts lists "arm64" once.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// ---- the ffmpeg HTTPS check ----

std::vector<std::string_view> unicode_words(std::string_view text) {
  // The words are views into `text`, which must outlive them. While `start` is npos the scan is
  // between words; otherwise it is where the current word began.
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t here = pos;
    const bool blank = is_unicode_whitespace(next_code_point(text, pos));
    if (blank && start != std::string_view::npos) {
      words.push_back(text.substr(start, here - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = here;
    }
  }
  // A word that runs to the end of the text has no blank after it to close it.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// Both names are required: a list with "https" but without "tls" does not count.
bool lists_https_input(std::string_view protocols) {
  return ffmpeg_lists_input_protocol(protocols, "https") &&
         ffmpeg_lists_input_protocol(protocols, "tls");
}

// ---- JSON reading ----

using Json = nlohmann::json;

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

Error invalid_type(const Json& value, std::string_view expected) {
  return fail(json_invalid_type_text(value, expected));
}

Result<std::string> read_text(const Json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

// A missing key and a null both mean "no value". A value of another type is still an error.
Result<std::optional<std::string>> read_optional_text(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (!value || value->is_null()) return std::optional<std::string>();
  auto text = read_text(*value);
  if (!text) return std::move(text).take_error();
  return std::optional<std::string>(std::move(*text));
}

// Unlike the optional reader, this one refuses null: it reaches `read_text` and fails as a wrong
// type, while a missing key gets its own text.
Result<std::string> read_required_text(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (!value) return fail(missing_field(key));
  return read_text(*value);
}

// One item that is not a string fails the whole list; no partial list is returned.
Result<std::vector<std::string>> read_text_list(const Json& value) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<std::string> list;
  for (const auto& item : value) {
    auto text = read_text(item);
    if (!text) return std::move(text).take_error();
    list.push_back(std::move(*text));
  }
  return list;
}

Result<std::vector<std::string>> read_required_text_list(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (!value) return fail(missing_field(key));
  return read_text_list(*value);
}

// One template serves both JSON kinds, so their fields cannot drift apart. The order of the
// assignments matters for `ordered_json`, which keeps it; plain `json` sorts its keys.
template <class J>
J attempt_json(const Attempt& attempt) {
  J out = J::object();
  out["path"] = attempt.path.native();
  out["origin"] = attempt.origin;
  out["error"] = attempt.error ? J(*attempt.error) : J(nullptr);
  return out;
}

template <class J>
J health_json(const Health& health) {
  J attempts = J::array();
  for (const auto& attempt : health.attempts) attempts.push_back(attempt_json<J>(attempt));
  J out = J::object();
  out["name"] = health.name;
  out["available"] = health.available;
  out["status"] = health.status;
  // Empty optionals are written as null instead of being left out, so the set of keys is the same
  // for every record.
  out["path"] = health.path ? J(health.path->native()) : J(nullptr);
  out["origin"] = health.origin ? J(*health.origin) : J(nullptr);
  out["architectures"] = health.architectures;
  out["version"] = health.version;
  out["probeSummary"] = health.probe_summary;
  out["versionArgs"] = health.version_args;
  out["error"] = health.error ? J(*health.error) : J(nullptr);
  out["attempts"] = std::move(attempts);
  out["failedCandidates"] = health.failed_candidates;
  out["warnings"] = health.warnings;
  return out;
}

}  // namespace

// Looks only between the first "Input:" and the next "Input:" or "Output:", so a protocol listed
// just for output does not count. Whole words are compared: asking for "http" is not satisfied by
// "https".
bool ffmpeg_lists_input_protocol(std::string_view protocols, std::string_view name) {
  constexpr std::string_view kInput = "Input:";
  const auto input = protocols.find(kInput);
  if (input == std::string_view::npos) return false;
  std::string_view section = protocols.substr(input + kInput.size());
  // When the marker is not found, `find` gives npos and `substr` keeps the rest, so a list without
  // an output part is read to its end.
  section = section.substr(0, section.find(kInput));
  section = section.substr(0, section.find("Output:"));
  for (auto word : unicode_words(section))
    if (word == name) return true;
  return false;
}

bool is_media_tool_name(std::string_view name) {
  return std::find(kMediaToolNames.begin(), kMediaToolNames.end(), name) != kMediaToolNames.end();
}

// A name not listed gives an empty text, not an error. `probe_tool_candidates` does not check the
// name and would pass that on as the one argument; its two wrappers check first.
std::string_view tool_version_argument(std::string_view name) {
  if (name == "ffmpeg" || name == "ffprobe") return "-version";
  if (name == "oiiotool" || name == "yt-dlp" || name == "deno") return "--version";
  if (name == "ocioconvert") return "--help";
  return "";
}

std::chrono::seconds tool_probe_time_limit(std::string_view name) {
  return std::chrono::seconds(name == "yt-dlp" ? 20 : 10);
}

// A file that cannot be opened or read gives the same empty list as an unrecognised one, so the
// caller cannot tell them apart.
std::vector<std::string> detect_binary_architectures(const fs::path& path) {
  // Non-blocking so a FIFO named by mistake cannot hang the probe.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  unsigned char header[kHeaderBytes];
  std::size_t n = 0;
  // A read may return fewer bytes than asked for, so it is repeated until the buffer is full or
  // the file ends. A short file is judged by the bytes it has.
  while (n < sizeof header) {
    const ssize_t got = ::read(fd, header + n, sizeof header - n);
    if (got < 0 && errno == EINTR) continue;
    // Bytes already read are dropped on an error, so no verdict rests on a partly read header.
    if (got < 0) {
      ::close(fd);
      return {};
    }
    if (got == 0) break;
    n += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return architectures_of_header(header, n);
}

// Gives the first non-blank line, trimmed, of the standard output, or of the error output when the
// former is blank. The two are never mixed.
std::string tool_summary_line(std::string_view std_out, std::string_view std_err) {
  const bool out_blank = std_out.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
  // The bytes are made valid UTF-8 before anything walks them by code point, since a tool may
  // print whatever it likes.
  const std::string text = utf8_lossy(out_blank ? std_err : std_out);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = trim_unicode_whitespace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    std::size_t pos = 0;
    // The limit counts code points, not bytes, and `pos` moves by whole ones, so the cut cannot
    // split a character. 1024 characters of three bytes each give 3072 bytes.
    for (std::size_t count = 0; pos < line.size() && count < kSummaryCharacters; ++count)
      next_code_point(line, pos);
    return std::string(line.substr(0, pos));
  }
  return {};
}

Result<Health> probe_tool(std::string_view name, const CancelFlag& cancel) {
  if (!is_media_tool_name(name)) return fail(std::string(kUnknownTool));
  return probe_tool_candidates(name, tool_candidates(name), cancel);
}

Result<Health> probe_tool_at_path(std::string_view name, const fs::path& path,
                                  const CancelFlag& cancel) {
  if (!is_media_tool_name(name)) return fail(std::string(kUnknownTool));
  // The origin "explicit" has an effect below: a missing file is then recorded with its path
  // instead of being passed over.
  return probe_tool_candidates(name, {ToolCandidate{path, "explicit"}}, cancel);
}

// The first candidate that runs wins and the rest are not tried. The call itself fails only on
// cancellation or when a path cannot be made absolute; a tool that is missing or fails to run is
// described in the returned record.
Result<Health> probe_tool_candidates(std::string_view name,
                                     const std::vector<ToolCandidate>& candidates,
                                     const CancelFlag& cancel) {
  Health health;
  health.name = std::string(name);
  health.version_args = {std::string(tool_version_argument(name))};
  const auto cancelled = [] { return fail(std::string(kCancelledText)); };

  for (const auto& candidate : candidates) {
    auto absolute = absolute_path(candidate.path);
    if (!absolute) return std::move(absolute).take_error();
    const fs::path& path = *absolute;
    if (cancel.is_set()) return cancelled();

    if (!is_regular_file_following_links(path)) {
      // Only a path someone named on purpose is worth reporting as missing.
      const bool named = candidate.origin == "override" || candidate.origin == "explicit";
      if (!named) continue;
      ++health.failed_candidates;
      if (candidate.origin == "explicit") {
        // Only an explicit path is kept as the result's path when the file is missing. A missing
        // override leaves it empty, so the next existing candidate can fill it.
        health.path = path;
        health.origin = candidate.origin;
      }
      health.attempts.push_back({path, candidate.origin, std::string(kNamedFileMissing)});
      continue;
    }

    // The first existing candidate fills these fields before it runs, so that a report on which
    // nothing ran still names a file. Later failures leave them alone; a success replaces them.
    if (!health.path) {
      health.path = path;
      health.origin = candidate.origin;
      health.architectures = detect_binary_architectures(path);
    }

    auto run = run_tool_with_limits(path, health.version_args, cancel, tool_probe_time_limit(name),
                                    kToolProbeStdoutLimit, ToolTask{"버전 확인", path});
    // This must come before the test of `run`: a run ended by cancellation would otherwise be
    // counted as a broken candidate.
    if (cancel.is_set()) return cancelled();

    if (!run) {
      ++health.failed_candidates;
      health.status = "error";
      // Each failure overwrites the last, so `error` ends up with the latest one, while `path`
      // stays with the first existing candidate.
      health.error = run.error();
      // Only the list is limited. `failed_candidates` goes on counting, so it can exceed the
      // number of listed attempts.
      if (health.attempts.size() < kMaxListedAttempts)
        health.attempts.push_back({path, candidate.origin, run.error()});
      continue;
    }

    // Earlier failures stay visible after a success. If the first candidate fails and the second
    // runs, the status is "ok", `failed_candidates` is 1, `path` is the second file and `error` is
    // empty.
    health.available = true;
    health.status = "ok";
    health.path = path;
    health.origin = candidate.origin;
    health.architectures = detect_binary_architectures(path);
    health.probe_summary = tool_summary_line(run->std_out, run->std_err);
    // ocioconvert has no version command; its help text is no version.
    health.version = name == "ocioconvert" ? std::string() : health.probe_summary;
    health.error.reset();
    if (health.attempts.size() < kMaxListedAttempts)
      health.attempts.push_back({path, candidate.origin, std::nullopt});
    return health;
  }

  // Reached when no candidate ran. A run's own error is more telling and is kept; the general text
  // is for when nothing could be started, a missing named file included.
  if (!health.error) health.error = std::string(kNothingFound);
  return health;
}

// Gives one row per name in the given order, with a row for an unavailable tool too. An error from
// any probe drops the rows gathered so far.
Result<std::vector<Health>> tool_health_rows(std::span<const std::string_view> names,
                                             const CancelFlag& cancel) {
  std::vector<Health> rows;
  for (auto name : names) {
    auto health = probe_tool(name, cancel);
    if (!health) return std::move(health).take_error();
    if (name == "ffmpeg" && health->available && health->path) {
      auto protocols = run_tool_with_limits(*health->path, {"-hide_banner", "-protocols"}, cancel,
                                            kProtocolCheckTimeLimit, kToolProbeStdoutLimit);
      // Unlike a failed version run, a failed protocol listing is not noted in the row but fails
      // the whole call.
      if (!protocols) return std::move(protocols).take_error();
      if (!lists_https_input(utf8_lossy(protocols->std_out))) {
        // Only the status and the warnings change: `available` stays true, since the tool does
        // run.
        health->status = "limited";
        health->warnings.emplace_back(kLimitedFfmpegWarning);
      }
    }
    rows.push_back(std::move(*health));
  }
  return rows;
}

nlohmann::json attempt_to_value(const Attempt& attempt) { return attempt_json<Json>(attempt); }

nlohmann::json health_to_value(const Health& health) { return health_json<Json>(health); }

nlohmann::ordered_json attempt_to_ordered(const Attempt& attempt) {
  return attempt_json<nlohmann::ordered_json>(attempt);
}

nlohmann::ordered_json health_to_ordered(const Health& health) {
  return health_json<nlohmann::ordered_json>(health);
}

// "path" and "origin" must be strings; "error" may be missing or null. Keys not asked for are
// ignored.
Result<Attempt> attempt_from_value(const Json& value) {
  if (!value.is_object()) return invalid_type(value, "struct Attempt");
  Attempt attempt;
  auto path = read_required_text(value, "path");
  if (!path) return std::move(path).take_error();
  attempt.path = std::move(*path);
  auto origin = read_required_text(value, "origin");
  if (!origin) return std::move(origin).take_error();
  attempt.origin = std::move(*origin);
  auto error = read_optional_text(value, "error");
  if (!error) return std::move(error).take_error();
  attempt.error = std::move(*error);
  return attempt;
}

// The fields are read in a fixed order and the first bad one ends the reading, so that order
// decides which error is reported when several are wrong.
Result<Health> health_from_value(const Json& value) {
  if (!value.is_object()) return invalid_type(value, "struct Health");
  Health health;

  auto name = read_required_text(value, "name");
  if (!name) return std::move(name).take_error();
  health.name = std::move(*name);

  const Json* available = json_member(value, "available");
  if (!available) return fail(missing_field("available"));
  if (!available->is_boolean()) return invalid_type(*available, "a boolean");
  health.available = available->get<bool>();

  auto status = read_required_text(value, "status");
  if (!status) return std::move(status).take_error();
  health.status = std::move(*status);

  auto path = read_optional_text(value, "path");
  if (!path) return std::move(path).take_error();
  // Null or a missing key leaves the path unset, which is not the same as an empty path.
  if (*path) health.path = fs::path(std::move(**path));

  auto origin = read_optional_text(value, "origin");
  if (!origin) return std::move(origin).take_error();
  health.origin = std::move(*origin);

  auto architectures = read_required_text_list(value, "architectures");
  if (!architectures) return std::move(architectures).take_error();
  health.architectures = std::move(*architectures);

  auto version = read_required_text(value, "version");
  if (!version) return std::move(version).take_error();
  health.version = std::move(*version);

  auto summary = read_required_text(value, "probeSummary");
  if (!summary) return std::move(summary).take_error();
  health.probe_summary = std::move(*summary);

  auto version_args = read_required_text_list(value, "versionArgs");
  if (!version_args) return std::move(version_args).take_error();
  health.version_args = std::move(*version_args);

  auto error = read_optional_text(value, "error");
  if (!error) return std::move(error).take_error();
  health.error = std::move(*error);

  const Json* attempts = json_member(value, "attempts");
  if (!attempts) return fail(missing_field("attempts"));
  if (!attempts->is_array()) return invalid_type(*attempts, "a sequence");
  for (const auto& item : *attempts) {
    auto attempt = attempt_from_value(item);
    // A single bad attempt fails the whole record, with the attempt's own error text.
    if (!attempt) return std::move(attempt).take_error();
    health.attempts.push_back(std::move(*attempt));
  }

  const Json* failed = json_member(value, "failedCandidates");
  if (!failed) return fail(missing_field("failedCandidates"));
  // `is_number_integer` is true for unsigned values too, so the second test singles out signed
  // ones. Parsed text stores 3 as unsigned and -1 as signed, so -1 fails here with its value in
  // the text, while 1.5 fails below as a wrong type. A value built from a signed C++ int is
  // refused even when positive.
  if (failed->is_number_integer() && !failed->is_number_unsigned())
    return fail(
        fmt::format("invalid value: integer `{}`, expected u64", failed->get<std::int64_t>()));
  if (!failed->is_number_unsigned()) return invalid_type(*failed, "u64");
  health.failed_candidates = failed->get<std::uint64_t>();

  // A missing key leaves the list empty, but a null is refused, because `read_text_list` accepts
  // only an array.
  if (const Json* warnings = json_member(value, "warnings")) {
    auto list = read_text_list(*warnings);
    if (!list) return std::move(list).take_error();
    health.warnings = std::move(*list);
  }
  return health;
}

}  // namespace vlmr
