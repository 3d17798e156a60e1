#include "app/library.h"

#include <system_error>

#include "app/status.h"
#include "app/update.h"
#include "app/workspace/library_store.h"
#include "foundation/text.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

using K = MessageKind;

const MenuAction* menu_action(const Message& m) { return std::get_if<MenuAction>(&m.payload); }

// The common end of the page state changes.
Task restart_page(DesktopState& s) {
  s.library_page = 0;
  // TO WIRE: start_library_thumbnails comes with the Library thumbnails.
  return Task::scroll_all_to_top();
}

void show_store_result(DesktopState& s, const Status& result, std::string_view success) {
  if (!result) {
    set_status(s, result.error());
  } else if (!success.empty()) {
    set_status(s, std::string(success));
  }
}

Task import_into_convert(DesktopState& s, const std::string& text) {
  const fs::path path(text);
  std::error_code error;
  if (fs::is_directory(path, error)) {
    // TO WIRE: a folder goes through scan_media_folder, which comes with
    // the inputs.
    return Task::none();
  }
  switch_workspace(s, kTabConvert);
  s.tab = kTabConvert;
  return update_app(s, Message(K::InputsChanged, PathList(std::vector<fs::path>{path})));
}

}  // namespace

std::optional<Task> update_library(DesktopState& s, const Message& m) {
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
      s.open_item_menu.reset();
      const MenuAction* action = menu_action(m);
      if (!action) return Task::none();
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
      s.hovered_item.reset();
      s.hover_preview = HoverPreview{};
      return import_into_convert(s, m.text());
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

}  // namespace vlmr
