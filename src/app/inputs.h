#pragma once
// The ordered input list of the Convert and Grid Maker pages: how files
// arrive, move and leave, and the probe and thumbnail work that follows
// every change.

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop_state.h"
#include "app/message.h"
#include "app/task.h"

namespace vlmr {

// FileDropped, AddFilesDialog, FilesAdded, SelectInput, MoveInput,
// RemoveSelectedInput, ChangeInputPage, AutoGridLayout, SetSourceKind,
// OpenMediaDialog and InputsChanged.
Task update_inputs(DesktopState& state, const Message& message);

// Replaces the inputs and restarts everything that depends on them; none
// (a cancelled picker) changes nothing.
Task inputs_changed(DesktopState& state, const PathList& paths);

// Inputs per page: the grid's cell count.
std::size_t input_page_size(const DesktopState& state);

// (Re)starts the input thumbnail worker for the visible inputs (Convert:
// the first 24; Grid Maker: the current page) that have no thumbnail yet.
void start_input_thumbnails(DesktopState& state);
// Starts the Library thumbnail worker for the current Library page once the
// previous batch has been applied.
void start_library_thumbnails(DesktopState& state);

// The Library list the page shows: the chosen list, narrowed by the search
// and kind filter, without redundant folder entries.
std::vector<const LibraryItem*> library_page_items(const DesktopState& state);
// Drops items known to be missing, unless missing items are shown.
void hide_missing_library_items(std::vector<const LibraryItem*>& items, const DesktopState& state);

// Cancels a running probe and, when the first input is a video and the
// tools are known, probes it anew (a picture whose content is not yet read
// has its start read); `probe_running` follows.
void restart_probe(DesktopState& state);
// Starts again the first input's work that a page switch stopped
// (`probe_running` still set, no thread), leaving every other field as it is.
void resume_first_input_work(DesktopState& state);

// Whether the page's first input is a still picture: its name is a frame
// format's and its content, once read, is no animation.
bool first_input_still(const Workspace& page);

// Applying the events of this area's workers.
void apply_media_probed(DesktopState& state, MediaProbed event);
// An animation named as a picture is probed as a video and gets a card
// that takes it.
void apply_input_content_read(DesktopState& state, InputContentRead event);
void apply_input_thumbnail(DesktopState& state, InputThumbnail event);
void apply_library_thumbnail(DesktopState& state, LibraryThumbnail event);

// The line under the first input's name: its probed facts, and for an image
// sequence the sequence's length (its frames at the FPS field's rate) rather
// than the first still's.
std::string first_input_media_line(const DesktopState& state);

// The thumbnail map entry of a worker result.
ThumbnailEntry thumbnail_entry(Result<Thumbnail> result, bool exists);

// Worker bodies, open for tests and benchmarks.
void input_thumbnail_worker(WorkerSender tx, MediaTools tools, std::filesystem::path cache,
                            std::vector<std::filesystem::path> paths, CancelFlag cancel,
                            std::uint64_t generation);
void library_thumbnail_worker(WorkerSender tx, MediaTools tools, std::filesystem::path cache,
                              std::vector<std::filesystem::path> paths, CancelFlag cancel);

}  // namespace vlmr
