#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/message.h"

namespace vlmr {

// A file chooser the shell opens without waiting; its answer comes back as
// one message of kind `answer`, carrying none when cancelled.
struct FileDialog {
  enum class Kind : std::uint8_t { OpenFiles, OpenFile, ChooseFolder, SaveFile };
  Kind kind = Kind::OpenFiles;
  std::optional<std::string> title;                                        // already translated
  std::optional<std::pair<std::string, std::vector<std::string>>> filter;  // name, extensions
  std::optional<std::string> suggested_name;
  std::optional<std::filesystem::path> start_folder;
  MessageKind answer = MessageKind::Noop;
  std::string content;  // handed back unchanged (the diagnostic bundle)
};

// The one follow-up of an update, which the shell runs.
struct Task {
  enum class Kind : std::uint8_t {
    None,
    ScrollToTop,     // `widget_id` to its start
    ScrollAllToTop,  // the six scroll areas of kScrollAreas
    Focus,           // `widget_id`
    FocusNext,       // `backwards`
    Dialog,
    LoadBackground,  // `path`, answered by BackgroundImageLoaded(`request`)
    Exit,
    Batch,
    CopyText,  // `text` onto the standard clipboard
    CopyFile,  // the file at `path` as a link and `text` as its GIF content
  };
  Kind kind = Kind::None;
  std::string widget_id;
  bool backwards = false;
  FileDialog dialog;
  std::optional<std::filesystem::path> path;
  std::uint64_t request = 0;
  std::vector<Task> batch;
  std::string text;

  bool is_none() const { return kind == Kind::None; }

  static Task none() { return {}; }
  static Task scroll_to_top(std::string id) {
    Task t;
    t.kind = Kind::ScrollToTop;
    t.widget_id = std::move(id);
    return t;
  }
  static Task scroll_all_to_top() {
    Task t;
    t.kind = Kind::ScrollAllToTop;
    return t;
  }
  static Task focus_next(bool backwards) {
    Task t;
    t.kind = Kind::FocusNext;
    t.backwards = backwards;
    return t;
  }
  static Task open_dialog(FileDialog dialog) {
    Task t;
    t.kind = Kind::Dialog;
    t.dialog = std::move(dialog);
    return t;
  }
  static Task exit() {
    Task t;
    t.kind = Kind::Exit;
    return t;
  }
  static Task copy_text(std::string text) {
    Task t;
    t.kind = Kind::CopyText;
    t.text = std::move(text);
    return t;
  }
  static Task copy_file(std::filesystem::path file, std::string gif) {
    Task t;
    t.kind = Kind::CopyFile;
    t.path = std::move(file);
    t.text = std::move(gif);
    return t;
  }
  // Both tasks, dropping empty ones.
  static Task both(Task a, Task b) {
    if (a.is_none()) return b;
    if (b.is_none()) return a;
    Task t;
    t.kind = Kind::Batch;
    t.batch.push_back(std::move(a));
    t.batch.push_back(std::move(b));
    return t;
  }
};

inline constexpr const char* kScrollAreas[] = {"workflow-settings", "workflow-sources",
                                               "workflow-editor",   "reference-settings",
                                               "settings-content",  "library-results"};

}  // namespace vlmr
