/*
 * Picks the library items to list: one function tests a single item against a search text and a
 * kind filter, the other removes folder entries that a listed file already stands for. The removal
 * runs in two passes, first collecting keys from the parent folder, time and source of the files,
 * then dropping the directories whose own path gives an equal key. The keys point into the items,
 * so the items must stay in place and unchanged during the call.
 */
#include "app/pages/library_index.h"

#include <string>
#include <unordered_set>

#include "foundation/hashing.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "mediain/image_kind.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

bool is_one_of(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  for (std::string_view k : kinds)
    if (kind == k) return true;
  return false;
}

// The path without its last component; trailing separators and "."
// components are no component. None for a path without a parent.
std::optional<fs::path> parent_folder(const fs::path& path) {
  std::string_view text = path.native();
  while (true) {
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    // "/a/b/." loses its dot here and its slash on the next round, leaving "/a/b", whose parent is
    // "/a". A name such as "b." stays whole because the test includes the slash.
    if (text.ends_with("/.")) {
      text.remove_suffix(1);
      continue;
    }
    break;
  }
  if (text.empty() || text == "/" || text == ".") return std::nullopt;
  const auto slash = text.rfind('/');
  // A bare "clip.mp4" has no folder to name, so such a file adds no key and hides no directory.
  if (slash == std::string_view::npos) return std::nullopt;
  return fs::path(std::string(text.substr(0, slash == 0 ? 1 : slash)));
}

// The path lower-cased as Unicode does it; ASCII text, the usual case,
// without the round trip through the Unicode library.
std::string lower_path(std::string_view path) {
  for (unsigned char c : path)
    if (c >= 0x80) return unicode_lower(path);
  return ascii_lower(path);
}

struct FolderKey {
  fs::path folder;
  std::uint64_t created_at = 0;
  const std::optional<fs::path>* source = nullptr;

  bool operator==(const FolderKey& other) const {
    if (created_at != other.created_at || !same_path_components(folder, other.folder)) return false;
    const auto& a = *source;
    const auto& b = *other.source;
    // Two absent sources match; an absent one does not equal a present one.
    if (!a || !b) return !a && !b;
    return same_path_components(*a, *b);
  }
};

// Over the same parts equality compares: path components, the time, the
// presence and components of the source.
struct FolderKeyHash {
  std::size_t operator()(const FolderKey& key) const {
    HashStream stream;
    stream.path(key.folder.native()).integer(key.created_at);
    stream.integer(static_cast<std::uint8_t>(key.source->has_value()));
    if (*key.source) stream.path((*key.source)->native());
    auto hash = siphash13(stream.bytes());
    // A failed hash falls to 0, which only crowds one bucket: equality still decides.
    return hash ? static_cast<std::size_t>(*hash) : 0;
  }
};

}  // namespace

bool library_item_matches(const LibraryItem& item, std::string_view lower_search,
                          std::string_view filter) {
  if (!lower_search.empty() &&
      lower_path(item.path.native()).find(lower_search) == std::string::npos)
    return false;
  if (filter == "GIF") return ascii_lower(item.kind) == "gif";
  if (filter == "Video")
    return is_one_of(ascii_lower(item.kind), {"webm", "mp4", "mov", "mkv", "avi"});
  if (filter == "Image") return is_image_extension(item.kind);
  return true;
}

void index_library_items(std::vector<const LibraryItem*>& items) {
  std::unordered_set<FolderKey, FolderKeyHash> folders;
  for (const LibraryItem* item : items) {
    if (item->kind == "directory") continue;
    if (auto parent = parent_folder(item->path))
      folders.insert(FolderKey{std::move(*parent), item->created_at, &item->source});
  }
  if (folders.empty()) return;
  std::erase_if(items, [&](const LibraryItem* item) {
    return item->kind == "directory" &&
           folders.contains(FolderKey{item->path, item->created_at, &item->source});
  });
}

}  // namespace vlmr
