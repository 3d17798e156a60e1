/*
 * Turns the desktop state into the small records that the views and the start gate work from,
 * without changing the state. The grid functions build on one another: typed fields and the probes
 * of the shown page become a layout, which start_gate_facts takes in. Facts about the output
 * folder and result file are passed in by the caller, and job times are measured against the
 * caller's `now`, so one view pass can use the same answers throughout.
 */
#include "app/view_facts.h"

#include "app/job_start.h"
#include "app/pages/output_folder.h"
#include "app/workspace_views/start_gate.h"
#include "media/scene_export.h"
#include "reference/reference_url.h"

namespace vlmr {

namespace fs = std::filesystem;

// The inner call picks the overload that takes an output folder query, so this is not recursion.
Result<fs::path> resolve_output_parent(const DesktopState& s) {
  return resolve_output_parent(output_folder_query(s));
}

// Sizes go out as typed text; they are judged later, in validate_grid_layout.
GridFields grid_fields(const DesktopState& s) {
  return GridFields{.columns = s.page.columns_text,
                    .rows = s.page.rows_text,
                    .grid_sizing = s.page.grid_sizing,
                    .width = s.page.width_text,
                    .height = s.page.height_text,
                    .cell_width = s.page.cell_width_text,
                    .cell_height = s.page.cell_height_text,
                    .language = s.language};
}

SummaryFields summary_fields(const DesktopState& s) {
  return SummaryFields{.tab = s.tab,
                       .operation = s.page.operation,
                       .codec = s.page.codec,
                       .image_format = s.page.image_format,
                       .custom_resolution = s.page.custom_size,
                       .language = s.language,
                       .width = s.page.width_text,
                       .height = s.page.height_text,
                       .columns = s.page.columns_text,
                       .rows = s.page.rows_text,
                       .cell_width = s.page.cell_width_text,
                       .cell_height = s.page.cell_height_text,
                       .grid_sizing = s.page.grid_sizing};
}

// Inputs are cut into pages of one grid each. With 6 cells, input_page 1 and 8 inputs, the loop
// visits indexes 6 and 7. Inputs with no probe yet are skipped, so the result may be shorter than
// the page and a position in it is not a cell number. Zero cells give an empty list.
std::vector<MediaProbe> grid_page_probes(const DesktopState& s) {
  std::vector<MediaProbe> probes;
  const std::size_t cells = grid_cell_count(s.page.columns_text, s.page.rows_text);
  const std::size_t start = static_cast<std::size_t>(s.input_page) * cells;
  for (std::size_t i = start; i < s.page.inputs.size() && i < start + cells; ++i)
    if (auto probe = lookup_input_probe(s.input_thumbnails, s.page.inputs[i]))
      probes.push_back(*probe);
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
  f.probing = s.page.probe_running;
  f.tools_ready = std::holds_alternative<MediaTools>(s.media_tools);
  f.input_count = s.page.inputs.size();
  f.operation = s.page.operation;
  f.has_media_info = s.page.media_probe.has_value();
  f.has_ocio_error = s.ocio_error.has_value();
  f.save_location_chosen = s.page.custom_save_location;
  f.output_parent_ok = output_parent.ok();
  // A chosen file must not exist yet; an automatic name is free whenever
  // the output parent resolves (its first free name is taken at the start).
  if (s.page.custom_save_location)
    f.single_output_ok = s.page.save_location && !result_exists;
  else
    f.single_output_ok = output_parent.ok();
  // Facts that belong to one tab are filled in on that tab and keep their defaults elsewhere. A
  // layout that fails validation likewise leaves `grid` at its default, and the error itself is
  // not passed on.
  if (s.tab == kTabGrid) {
    f.pending_thumbnails = s.input_thumbs_pending;
    if (auto layout = grid_layout(s)) f.grid = *layout;
  }
  if (s.tab == kTabReference) {
    f.reference_url_ok = normalize_reference_url(reference_link(s.page.reference_url)).ok();
    f.reference_edit_mode = s.page.edit_mode;
    // Media prepared for one link stops counting as current once the link field names another, and
    // counts again if the first link is put back.
    f.prepared_edit_current = s.page.reference_edit_url &&
                              *s.page.reference_edit_url == reference_link(s.page.reference_url);
    f.scene_export_mode = s.page.edit_mode && s.reference_section == 1;
  }
  return f;
}

// A start later than `now` gives no time instead of a negative one; a start 2.5 seconds earlier
// gives 2.5.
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
  // The notice expires by comparison alone: an old refusal may stay in the state and is simply no
  // longer shown once its age reaches kRefusalShownFor.
  if (const auto& refusal = s.refused_during_job;
      refusal && refusal->at <= now && now - refusal->at < kRefusalShownFor)
    f.refused = refusal->file ? JobCardFacts::Refused::File : JobCardFacts::Refused::Control;
  // The debounce wait counts as loading too, so the card reports the preview before any request
  // has begun.
  const auto loading = [](const ReferencePreviewState& p) {
    return p.debounce_until.has_value() || p.info_loading || p.thumbnail_loading;
  };
  f.reference_loading = s.page.reference_preview && loading(*s.page.reference_preview);
  f.probing = s.page.probe_running;
  f.language = s.language;
  // Saved pages can have work running while another page is shown. The loop can turn a flag on but
  // never off, so it has to follow the assignments from the shown page.
  for (const auto& [page, workspace] : s.workspaces) {
    if (workspace.reference_preview && loading(*workspace.reference_preview))
      f.reference_loading = true;
    if (workspace.probe_running) f.probing = true;
  }
  return f;
}

std::size_t scene_export_count(const DesktopState& s) {
  if (!s.page.media_probe) return 0;
  // Parsing needs the duration, which is why the probe is checked first.
  auto ranges = parse_scene_selection(scene_selection_json(s), s.page.media_probe->duration);
  return ranges ? ranges->size() : 0;
}

}  // namespace vlmr
