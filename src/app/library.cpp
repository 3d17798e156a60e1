/*
 * Turns the Library page's messages into changes on the shared DesktopState, with an empty
 * optional for a kind it does not handle. Store edits report through the status text, while a
 * changed filter, search or view goes back to the first page. A chosen menu entry is not carried
 * out in place but sent on as a new message through update_app. Hover messages record the item
 * under the pointer, and the separate tick then drives its preview from that record.
 */
#include "app/library.h"

#include <system_error>

#include "app/inputs.h"
#include "app/status.h"
#include "app/thumbnails.h"
#include "app/update.h"
#include "app/workspace/library_store.h"
#include "foundation/paths.h"
#include "foundation/text.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

using K = MessageKind;

const MenuAction* menu_action(const Message& m) { return std::get_if<MenuAction>(&m.payload); }

// The common end of the page state changes.
Task restart_page(DesktopState& s) {
  s.library_page = 0;
  start_library_thumbnails(s);
  return Task::scroll_all_to_top();
}

// An error always replaces the status text; an empty success text leaves the current status
// standing, which is how a removal stays silent.
void show_store_result(DesktopState& s, const Status& result, std::string_view success) {
  if (!result) {
    set_status(s, result.error());
  } else if (!success.empty()) {
    set_status(s, std::string(success));
  }
}

// Equal strings settle it at once; otherwise two spellings count as one item when their path
// components match.
bool same_item(const std::string& a, const std::string& b) {
  return a == b || same_path_components(fs::path(a), fs::path(b));
}

Task import_into_convert(DesktopState& s, const std::string& text) {
  const fs::path path(text);
  std::vector<fs::path> inputs{path};
  std::error_code error;
  // The overload with an error code does not throw: a path that cannot be examined reads as no
  // folder and goes on as a single input.
  if (fs::is_directory(path, error)) {
    // The result has two layers: a failed scan holds an error, and a successful one may still hold
    // no list, which is the Library case below.
    auto scan = scan_media_folder(path);
    if (!scan) {
      set_status(s, scan.error());
      return Task::none();
    }
    if (!*scan) {
      // A folder of videos (or of no images) is shown item by item in the
      // Library instead.
      s.tab = kTabLibrary;
      s.show_history = false;
      // Filter, search and history view are all set, so that settings left from earlier cannot
      // hide the folder's items.
      s.library_filter = "All";
      s.library_search = utf8_lossy(path.native());
      s.library_page = 0;
      start_library_thumbnails(s);
      set_status(s, "결과 폴더의 개별 항목을 표시합니다.");
      return Task::scroll_all_to_top();
    }
    inputs = std::move(**scan);
  }
  switch_workspace(s, kTabConvert);
  s.tab = kTabConvert;
  // Goes through the ordinary input change handler instead of writing the inputs into the state
  // here.
  return update_app(s, Message(K::InputsChanged, PathList(std::move(inputs))));
}

void item_hovered(DesktopState& s, const TextFlag& hovered) {
  if (hovered.flag) {
    set_hovered_media(s.hover_preview, hovered.text, Clock::now());
    s.hovered_item = hovered.text;
    return;
  }
  // A late leave of the previous card keeps the newer hover.
  if (!s.hovered_item || !same_item(*s.hovered_item, hovered.text)) return;
  // Example: the pointer goes from A to B and B's enter arrives first. The hovered item is then B,
  // so A's leave has already returned above, and only B's own leave gets here.
  set_hovered_media(s.hover_preview, std::nullopt, Clock::now());
  s.hovered_item.reset();
}

}  // namespace

std::optional<Task> update_library(DesktopState& s, const Message& m) {
  // Null while no store is loaded; the three store messages then do nothing.
  StateStore* store = loaded_store(s);
  switch (m.kind) {
    case K::RemoveLibraryItem:
      if (store) show_store_result(s, remove_library_item(*store, fs::path(m.text())), "");
      return Task::none();
    case K::ClearLibraryHistory:
      if (store)
        show_store_result(s, clear_library_history(*store),
                          "라이브러리 기록을 비웠습니다. 되돌릴 수 있습니다.");
      return Task::none();
    case K::RestoreLibraryHistory:
      if (store)
        show_store_result(s, restore_library_history(*store), "라이브러리 기록을 복원했습니다.");
      return Task::none();
    case K::ToggleItemMenu:
      // One optional holds the open menu, so opening another item's menu closes the first, and a
      // second press on the same item closes its own.
      if (s.open_item_menu == m.text()) {
        s.open_item_menu.reset();
      } else {
        s.open_item_menu = m.text();
      }
      return Task::none();
    case K::CloseItemMenu:
      s.open_item_menu.reset();
      return Task::none();
    case K::ItemMenuAction: {
      // Closes the menu before the payload is looked at, so it also closes for an unknown entry.
      // The action points into the message, not into this state.
      s.open_item_menu.reset();
      const MenuAction* action = menu_action(m);
      if (!action) return Task::none();
      // The Korean texts are compared as keys, so they must match the menu's entries exactly; an
      // unmatched key ends in no task.
      const std::string& key = action->entry.key;
      if (key == "열기") return update_app(s, message_text(K::OpenFile, action->path));
      if (key == "GIF 복사") return update_app(s, message_text(K::CopyGif, action->path));
      if (key == "경로 복사")
        return update_app(s, message_text(K::CopyText, utf8_lossy(action->path)));
      if (key == "폴더에서 보기")
        return update_app(s, message_text(K::RevealInFolder, action->path));
      if (key == "Convert로 가져오기")
        return update_app(s, message_text(K::ImportIntoConvert, action->path));
      if (key == "라이브러리에서 제거")
        return update_app(s, message_text(K::RemoveLibraryItem, action->path));
      return Task::none();
    }
    case K::ImportIntoConvert:
      set_hovered_media(s.hover_preview, std::nullopt, Clock::now());
      return import_into_convert(s, m.text());
    case K::LibraryItemHovered:
      if (const auto* hovered = std::get_if<TextFlag>(&m.payload)) item_hovered(s, *hovered);
      return Task::none();
    case K::ShowMissingItems:
      s.show_missing = m.flag();
      s.open_item_menu.reset();
      return restart_page(s);
    case K::ShowHistory:
      s.show_history = m.flag();
      return restart_page(s);
    case K::LibraryFilterChanged:
      s.library_filter = m.text();
      return restart_page(s);
    case K::LibrarySearchChanged:
      s.library_search = m.text();
      return restart_page(s);
    default:
      return std::nullopt;
  }
}

void tick_library_hover(DesktopState& s, Clock::time_point now) {
  const auto* tools = std::get_if<MediaTools>(&s.media_tools);
  if (!tools) return;
  HoverPreview& hover = s.hover_preview;
  if (!hover.path) return;
  std::optional<MediaProbe> facts;
  if (auto it = s.library_thumbnails.find(*hover.path); it != s.library_thumbnails.end())
    facts = it->second.probe;
  // When a condition fails the tick is still passed on, with active false, instead of being
  // skipped.
  const bool active = s.tab == kTabLibrary && s.window_focused && !s.open_item_menu &&
                      !s.job_running && !s.page.probe_running;
  tick_hover_preview(hover, *tools, facts, active, now);
}

}  // namespace vlmr
