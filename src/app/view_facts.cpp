#include "app/view_facts.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>

#include "app/workspace_views/start_gate.h"
#include "reference/reference_url.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The characters no file name may hold, made "_"; trailing dots and blanks
// dropped; an empty name is "converted".
std::string safe_name(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const bool bad = std::string_view("/\\|:*?\"<>").find(c) != std::string_view::npos ||
                     static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    out += bad ? '_' : c;
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out.empty() ? "converted" : out;
}

}  // namespace

Result<fs::path> resolve_output_parent(const DesktopState& s) {
  if (s.default_output_dir) {
    if (is_folder(*s.default_output_dir)) return *s.default_output_dir;
    return fail("출력 폴더가 존재하지 않습니다.");
  }
  if (s.tab == kTabReference) {
    const char* home = std::getenv("HOME");
    if (!home) return fail("출력 폴더를 선택해주세요.");
    return fs::path(home) / "Downloads";
  }
  if (s.inputs.empty()) return fail("입력 파일을 선택해주세요.");
  const fs::path& first = s.inputs.front();
  if (first.empty() || !first.has_relative_path()) return fail("입력 상위 폴더가 없습니다.");
  const fs::path parent = first.parent_path();
  std::string name;
  if (s.tab == kTabGrid) {
    name = "Grid_Output";
  } else {
    switch (s.operation) {
      case 4:
        name = fmt::format("{}_ACEScg_EXR", first.stem().string());
        break;
      case 5:
        name = "VellamoraVFX_Converted_ACES";
        break;
      case 6:
        name = s.all_planes ? "EXR_Extracted_All"
                            : fmt::format("EXR_Extracted_{}", safe_name(s.plane_text));
        break;
      default:
        name = "VellamoraVFX_Converted";
        break;
    }
  }
  return parent / name;
}

GridFields grid_fields(const DesktopState& s) {
  return GridFields{.columns = s.columns_text,
                    .rows = s.rows_text,
                    .grid_sizing = s.grid_sizing,
                    .width = s.width_text,
                    .height = s.height_text,
                    .cell_width = s.cell_width_text,
                    .cell_height = s.cell_height_text,
                    .language = s.language};
}

SummaryFields summary_fields(const DesktopState& s) {
  return SummaryFields{.tab = s.tab,
                       .operation = s.operation,
                       .codec = s.codec,
                       .image_format = s.image_format,
                       .custom_resolution = s.custom_size,
                       .language = s.language,
                       .width = s.width_text,
                       .height = s.height_text,
                       .columns = s.columns_text,
                       .rows = s.rows_text,
                       .cell_width = s.cell_width_text,
                       .cell_height = s.cell_height_text,
                       .grid_sizing = s.grid_sizing};
}

std::vector<MediaProbe> grid_page_probes(const DesktopState& s) {
  std::vector<MediaProbe> probes;
  const std::size_t cells = grid_cell_count(s.columns_text, s.rows_text);
  const std::size_t start = static_cast<std::size_t>(s.input_page) * cells;
  for (std::size_t i = start; i < s.inputs.size() && i < start + cells; ++i)
    if (auto probe = lookup_input_probe(s.input_thumbnails, s.inputs[i])) probes.push_back(*probe);
  return probes;
}

Result<GridLayout> grid_layout(const DesktopState& s) {
  return validate_grid_layout(grid_fields(s), grid_page_probes(s));
}

StartGateFacts start_gate_facts(const DesktopState& s, const Result<fs::path>& output_parent,
                                bool result_exists) {
  StartGateFacts f;
  f.tab = s.tab;
  f.busy = s.job_running;
  f.probing = s.probe_running;
  f.tools_ready = std::holds_alternative<MediaTools>(s.media_tools);
  f.input_count = s.inputs.size();
  f.operation = s.operation;
  f.has_media_info = s.media_probe.has_value();
  f.has_ocio_error = s.ocio_error.has_value();
  f.save_location_chosen = s.custom_save_location;
  f.output_parent_ok = output_parent.ok();
  // A chosen file must not exist yet; an automatic name lives in the
  // output parent. TO WIRE: the shared single-output path once it is in
  // the tree.
  if (s.custom_save_location)
    f.single_output_ok = s.save_location && !result_exists;
  else
    f.single_output_ok = output_parent.ok();
  if (s.tab == kTabGrid) {
    f.pending_thumbnails = s.input_thumbs_pending;
    if (auto layout = grid_layout(s)) f.grid = *layout;
  }
  if (s.tab == kTabReference) {
    f.reference_url_ok = normalize_reference_url(s.reference_url).ok();
    f.reference_edit_mode = s.edit_mode;
    f.prepared_edit_current = s.reference_edit_url && *s.reference_edit_url == s.reference_url;
  }
  return f;
}

Elapsed job_elapsed(const DesktopState& s, Clock::time_point now) {
  if (!s.job_started_at || *s.job_started_at > now) return std::nullopt;
  return std::chrono::duration<double>(now - *s.job_started_at).count();
}

JobCardFacts job_card_facts(const DesktopState& s, Clock::time_point now) {
  JobCardFacts f;
  f.busy = s.job_running;
  f.cancelling = s.job_cancel.is_set();
  f.label = s.job_label;
  f.elapsed = job_elapsed(s, now);
  const auto loading = [](const ReferencePreviewState& p) {
    return p.debounce_until.has_value() || p.info_loading || p.thumbnail_loading;
  };
  f.reference_loading = s.reference_preview && loading(*s.reference_preview);
  f.probing = s.probe_running;
  for (const auto& [page, workspace] : s.workspaces) {
    if (workspace.reference_preview && loading(*workspace.reference_preview))
      f.reference_loading = true;
    if (workspace.probe_running) f.probing = true;
  }
  return f;
}

}  // namespace vlmr
