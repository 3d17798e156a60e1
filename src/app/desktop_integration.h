#pragma once
// Handing files and folders to the desktop, the clipboard, the default
// output folder, the log and the diagnostic report.

#include <filesystem>

#include "app/desktop_state.h"
#include "app/message.h"
#include "app/pages/diagnostic_bundle.h"
#include "app/task.h"

namespace vlmr {

// OpenOutputFolder, ChooseDefaultOutputDir, ClearDefaultOutputDir,
// ClearSaveLocation, DefaultOutputDirChosen, OpenFile, CopyText, CopyGif,
// RevealInFolder, ClearLog, SaveDiagnosticReport and
// DiagnosticReportPathChosen.
Task update_desktop_integration(DesktopState& state, const Message& message);

// Opens a file or folder with the desktop's default application: "xdg-open"
// gets the canonical absolute path as its only argument and is not waited
// for.
Status open_path(const std::filesystem::path& path);

// Opens the folder that shows a path: the folder itself, or the one
// holding a file.
Status reveal_in_folder(const std::filesystem::path& path);

// Checks that the path names a GIF file (by name, size and its 6-byte
// header) and reads it whole (at most 256 MiB): the task puts the file on
// the clipboard as a link and as GIF content.
Result<Task> copy_gif_to_clipboard(const std::filesystem::path& path);

// What the diagnostic report takes from the state.
DiagnosticFacts diagnostic_facts(const DesktopState& state);

}  // namespace vlmr
