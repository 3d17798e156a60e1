/*
 * Works out the parent folder for a job's results, or a failure text when none can be named. A
 * chosen output folder comes first, then the home folder for the reference tab, then a named
 * folder beside the first input.
 */
#include "app/pages/output_folder.h"

#include <fmt/format.h>

#include <system_error>

#include "convert/output_names.h"
#include "foundation/text.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kGridTab = 1, kReferenceTab = 2;
constexpr std::uint8_t kMovAces = 4, kAcesPng = 5, kExrExtract = 6;

std::string folder_name(const OutputFolderQuery& q) {
  if (q.tab == kGridTab) return "Grid_Output";
  switch (q.operation) {
    case kMovAces:
      // Needs at least one input, since front() on an empty span is undefined; the caller checks
      // for that first.
      return fmt::format("{}_ACEScg_EXR", utf8_lossy(q.inputs.front().stem().native()));
    case kAcesPng:
      return "VellamoraVFX_Converted_ACES";
    case kExrExtract:
      if (q.all_planes) return "EXR_Extracted_All";
      return fmt::format("EXR_Extracted_{}", sanitized_file_name(q.plane));
    default:
      return "VellamoraVFX_Converted";
  }
}

}  // namespace

Result<fs::path> resolve_output_parent(const OutputFolderQuery& q) {
  if (q.output_dir && *q.output_dir) {
    std::error_code error;
    // A failed lookup counts as no directory, and the later choices are not tried in its place.
    if (fs::is_directory(**q.output_dir, error)) return **q.output_dir;
    return fail("출력 폴더가 존재하지 않습니다.");
  }
  if (q.tab == kReferenceTab) {
    if (!q.home) return fail("출력 폴더를 선택해주세요.");
    return fs::path(*q.home) / "Downloads";
  }
  if (q.inputs.empty()) return fail("입력 파일을 선택해주세요.");
  const fs::path& first = q.inputs.front();
  // Lexical parent: "/" and "" have none; a bare name has the empty path.
  if (first.empty() || first == first.root_path()) return fail("입력 상위 폴더가 없습니다.");
  return first.parent_path() / folder_name(q);
}

}  // namespace vlmr
