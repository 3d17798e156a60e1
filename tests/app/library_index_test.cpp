#include "app/pages/library_index.h"

#include <gtest/gtest.h>

namespace vlmr {
namespace {

LibraryItem item(std::string path, std::string kind, std::uint64_t at,
                 std::optional<std::string> source = std::nullopt) {
  LibraryItem i;
  i.path = std::move(path);
  i.kind = std::move(kind);
  i.created_at = at;
  if (source) i.source = *source;
  return i;
}

std::vector<std::string> paths_of(const std::vector<const LibraryItem*>& items) {
  std::vector<std::string> out;
  for (const auto* i : items) out.push_back(i->path.string());
  return out;
}

TEST(LibraryIndex, FoldersThatOnlyRepeatAListedFileGo) {
  const std::vector<LibraryItem> list = {
      item("/r/job", "directory", 10, "/in/a.mov"),
      item("/r/job//a.mp4", "mp4", 10, "/in//a.mov"),
      item("/r/job/", "directory", 11, "/in/a.mov"),   // another time
      item("/r/job/.", "directory", 10, "/in/b.mov"),  // another source
      item("/r/other", "directory", 10),
      item("/r/job/./", "directory", 10, "/in/./a.mov"),
      item("", "mp4", 10),
      item("/", "mp4", 10),
  };
  std::vector<const LibraryItem*> refs;
  for (const auto& i : list) refs.push_back(&i);
  index_library_items(refs);
  EXPECT_EQ(paths_of(refs), (std::vector<std::string>{"/r/job//a.mp4", "/r/job/", "/r/job/.",
                                                      "/r/other", "", "/"}));
}

TEST(LibraryIndex, SearchAndKindFilter) {
  struct Case {
    LibraryItem item;
    std::string search, filter;
    bool listed;
  };
  const Case cases[] = {
      {item("/R/Clip.MP4", "mp4", 1), "", "All", true},
      {item("/R/Clip.MP4", "mp4", 1), "clip.mp4", "Video", true},
      {item("/R/ÉTÉ.mov", "MOV", 1), "été", "Video", true},
      {item("/R/샷.gif", "GIF", 1), "샷", "GIF", true},
      {item("/R/a.gif", "gif ", 1), "", "GIF", false},
      {item("/R/a.webp", "webp", 1), "", "Image", true},
      {item("/R/a.webp", "webp", 1), "", "Video", false},
      {item("/R/dir", "directory", 1), "", "Image", false},
      // Every picture format the roads take, and no other.
      {item("/R/a.0001.bmp", "bmp", 1), "", "Image", true},
      {item("/R/a.TGA", "TGA", 1), "", "Image", true},
      {item("/R/a.dpx", "dpx", 1), "", "Image", true},
      {item("/R/a.heic", "heic", 1), "", "Image", false},
      {item("/R/dir", "directory", 1), "", "All", true},
      {item("/R/a\xff.png", "png", 1), "\xef\xbf\xbd", "All", true},
      {item("/R/a.png", "png", 1), "b", "All", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(library_item_matches(c.item, c.search, c.filter), c.listed)
        << c.item.path << " " << c.search << " " << c.filter;
}

}  // namespace
}  // namespace vlmr
