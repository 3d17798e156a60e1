/*
 * Finds a name for a new file by probing the disk, and cleans text for use as a name. The search
 * builds numbered candidates from one name and looks each up in turn, ending at the first free one
 * or the first failed lookup. It creates nothing, so a name is free only as of its lookup.
 */
#include "convert/output_names.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "convert/pipeline_inputs.h"
#include "foundation/errors.h"
#include "foundation/text.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool output_path_taken(const fs::path& p, bool stat_error_counts_as_free, std::string* error) {
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0) return true;  // anything, a dangling link included
  if (errno == ENOENT || errno == ENOTDIR) return false;
  if (stat_error_counts_as_free) return false;
  // This false does not mean free: the caller must check `error` before the result.
  if (error) *error = last_io_error_text();
  return false;
}

std::string unique_output_name(const std::string& raw_name, std::uint32_t n) {
  // The first candidate keeps its raw bytes; later ones are built from the lossy text.
  if (n == 1) return raw_name;
  const std::string name = utf8_lossy(raw_name);
  const auto [stem, ext] = split_name(name);
  const std::string suffix = ext ? fmt::format(".{}", *ext) : "";
  std::size_t digits = 0;
  while (digits < stem.size() && is_ascii_digit(stem[stem.size() - 1 - digits])) ++digits;
  // A stem of digits alone is not split, so `base` is never empty here: "0001.png" with n = 2
  // gives "0001_2.png".
  if (digits > 0 && digits < stem.size()) {
    std::string base(stem.substr(0, stem.size() - digits));
    std::string separator;
    // The separator moves behind the number: "shot_0001.png" with n = 2 gives "shot_2_0001.png".
    if (base.back() == '_' || base.back() == '.') {
      separator = base.back();
      base.pop_back();
    }
    return fmt::format("{}_{}{}{}{}", base, n, separator, stem.substr(stem.size() - digits),
                       suffix);
  }
  return fmt::format("{}_{}{}", stem, n, suffix);
}

Result<fs::path> next_free_output_path(const fs::path& folder, const std::string& name) {
  for (std::uint32_t n = 1; n <= kMaxOutputCandidates; ++n) {
    fs::path candidate = folder / unique_output_name(name, n);
    std::string error;
    bool taken = output_path_taken(candidate, false, &error);
    if (!error.empty()) return fail(std::move(error));
    if (!taken) return candidate;
  }
  return fail("출력 파일 이름 충돌이 너무 많습니다.");
}

std::string sanitized_file_name(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t pos = 0; pos < valid.size();) {
    const std::size_t begin = pos;
    const char32_t c = next_code_point(valid, pos);
    const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    const bool reserved = c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' ||
                          c == '?' || c == '\\' || c == '|';
    if (control || reserved) {
      out.push_back('_');
    } else {
      out.append(valid, begin, pos - begin);
    }
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty()) out = "converted";
  return out;
}

}  // namespace vlmr
