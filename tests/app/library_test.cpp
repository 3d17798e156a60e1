// The Library core on a booted state: hovering the cards, a folder taken
// into Convert, and the Library thumbnails that follow the page state.
#include "app/library.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/status.h"
#include "app_test_support.h"
#include "library_test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using K = MessageKind;
using testing::boot_in;
using testing::make_clip;
using testing::pump_until;
using testing::TempDir;

// Reads the process table afresh on every call, so a count covers the decoders alive at that
// moment. Processes started by other programs stay out, because the helper matches on the parent
// pid.
std::vector<std::string> ffmpeg_children() { return testing::live_children("ffmpeg"); }

// Member order matters: the state is built from the directory's path and, being declared later, is
// destroyed before the directory goes. The destructor body runs ahead of both, so running work is
// cancelled while its files still exist.
struct LibraryFixture {
  TempDir dir;
  DesktopState s = boot_in(dir.path());
  StateStore& store() { return *loaded_store(s); }
  // Writes straight into the library without a message, so the item is merely listed; a later
  // message has to ask for its thumbnail.
  void add(const fs::path& path, std::string kind) {
    store().state.library.push_back(LibraryItem{path, std::nullopt, 1, std::move(kind)});
  }
  void apply(Message m) { (void)update_app(s, std::move(m)); }
  ~LibraryFixture() { cancel_all_work(s); }
};

TEST(LibraryHover, SweepingTheCardsRunsOneDecoderAtATime) {
  LibraryFixture f;
  const fs::path clip = make_clip(f.dir.path() / "clip.mp4", 2);
  f.s.tab = kTabLibrary;
  std::vector<std::string> paths;
  for (int i = 0; i < 24; ++i) {
    paths.push_back((f.dir.path() / fmt::format("item{:02}.mp4", i)).string());
    // The 24 item paths name no files. Each entry carries the probe of the one real clip, planted
    // by hand so that the hover already finds its facts.
    ThumbnailEntry entry;
    entry.probe = testing::video_facts(clip, 2);
    f.s.library_thumbnails[paths.back()] = entry;
  }
  std::size_t most = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    f.apply(Message(K::LibraryItemHovered, TextFlag{paths[i], true}));
    // The leave of the previous card comes late and is ignored.
    if (i > 0) f.apply(Message(K::LibraryItemHovered, TextFlag{paths[i - 1], false}));
    EXPECT_EQ(f.s.hovered_item, paths[i]);
    // Resting long enough on every card starts its decoder.
    tick_library_hover(f.s, Clock::now() + 350ms);
    ASSERT_TRUE(f.s.hover_preview.playback) << i;
    // Sampled right after a decoder has started, when one left over from the previous card would
    // raise the count to 2.
    most = std::max(most, ffmpeg_children().size());
  }
  // Exactly 1 also shows that the process scan works; had it missed the decoders, the maximum
  // would have stayed 0.
  EXPECT_EQ(most, 1u);
  // Leaving the last card ends its decoder; so does an item menu, which
  // only pauses the hover.
  f.apply(Message(K::LibraryItemHovered, TextFlag{paths.back(), false}));
  EXPECT_FALSE(f.s.hover_preview.playback);
  EXPECT_FALSE(f.s.hovered_item);
  f.apply(Message(K::LibraryItemHovered, TextFlag{paths[0], true}));
  // Passing a time 350 ms ahead takes the place of the wait, so the test does not have to sleep.
  tick_library_hover(f.s, Clock::now() + 350ms);
  ASSERT_TRUE(f.s.hover_preview.playback);
  f.apply(message_text(K::ToggleItemMenu, paths[3]));
  tick_library_hover(f.s, Clock::now() + 350ms);
  EXPECT_FALSE(f.s.hover_preview.playback);
  // The menu belongs to item 3 while the hover is on item 0. The preview keeps its path, which
  // sets a pause apart from a leave.
  EXPECT_EQ(f.s.hover_preview.path, paths[0]);
  EXPECT_TRUE(ffmpeg_children().empty());
}

TEST(LibraryHover, FactsArrivingForTheHoveredItemStartItsWaitAgain) {
  LibraryFixture f;
  f.s.tab = kTabLibrary;
  const std::string path = (f.dir.path() / "late.mp4").string();
  f.apply(Message(K::LibraryItemHovered, TextFlag{path, true}));
  tick_library_hover(f.s, Clock::now() + 350ms);
  ASSERT_TRUE(f.s.hover_preview.done);  // no facts yet
  Thumbnail thumbnail;
  thumbnail.probe = testing::video_facts(path, 2);
  // Hands the result over directly, as if a fetch had just ended. The facts must clear the done
  // mark, or the card would stay without a preview until the pointer left and came back.
  apply_library_thumbnail(f.s, LibraryThumbnail{path, std::move(thumbnail), true});
  EXPECT_FALSE(f.s.hover_preview.done);
  ASSERT_TRUE(f.s.hover_preview.since);
  EXPECT_GT(*f.s.hover_preview.since, Clock::now() - 1s);
}

TEST(LibraryImport, AFolderOfImagesBecomesTheInputsAndOneOfVideosIsListed) {
  LibraryFixture f;
  const fs::path stills = f.dir.path() / "stills";
  fs::create_directories(stills);
  // Made in the order b, a, so the expected list a, b cannot simply be the order of creation.
  for (const char* name : {"b.png", "a.png"}) {
    auto made =
        run_tool_with_limits("/usr/bin/ffmpeg",
                             {"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                              "color=c=red:s=16x16", "-frames:v", "1", (stills / name).native()},
                             CancelFlag(), std::chrono::minutes(2), 1 << 20);
    ASSERT_TRUE(made) << made.error();
  }
  f.s.tab = kTabLibrary;
  f.apply(message_text(K::ImportIntoConvert, stills.string()));
  EXPECT_EQ(f.s.tab, kTabConvert);
  EXPECT_EQ(f.s.page.inputs, (std::vector<fs::path>{stills / "a.png", stills / "b.png"}));

  const fs::path results = f.dir.path() / "results";
  const fs::path clip = make_clip(results / "shot.mp4", 1);
  f.add(clip, "mp4");
  // Listed in the library but outside the results folder, and no such file is made. It is the item
  // that the folder search has to leave out.
  f.add(f.dir.path() / "elsewhere.mp4", "mp4");
  // These three view settings are moved away from the values expected below, so that a reset that
  // did not happen would show.
  f.s.show_history = true;
  f.s.library_filter = "Video";
  f.s.library_page = 2;
  f.apply(message_text(K::ImportIntoConvert, results.string()));
  EXPECT_EQ(f.s.tab, kTabLibrary);
  EXPECT_FALSE(f.s.show_history);
  EXPECT_EQ(f.s.library_filter, "All");
  // The folder's own path becomes the search text, which matches the clip below it and not the
  // item beside it.
  EXPECT_EQ(f.s.library_search, results.string());
  EXPECT_EQ(f.s.library_page, 0u);
  EXPECT_EQ(page_notice(f.s, kTabLibrary), "결과 폴더의 개별 항목을 표시합니다.");
  // Only the folder's own item is fetched.
  EXPECT_EQ(f.s.library_thumbs_pending, 1u);
  ASSERT_TRUE(pump_until(f.s, [&] { return f.s.library_thumbs_pending == 0; }));
  EXPECT_TRUE(f.s.library_thumbnails.contains(clip.native()));
  EXPECT_FALSE(f.s.library_thumbnails.contains((f.dir.path() / "elsewhere.mp4").native()));
}

TEST(LibraryThumbnails, FollowThePageAndTheSearch) {
  LibraryFixture f;
  std::vector<fs::path> files;
  // One item more than the 24 a page holds: note00 to note23 fill page 0 and note24 falls on page
  // 1.
  for (int i = 0; i < 25; ++i) {
    files.push_back(f.dir.path() / fmt::format("note{:02}.txt", i));
    std::ofstream(files.back()) << "x";
    f.add(files.back(), "txt");
  }
  f.apply(message_number(K::SelectTab, kTabLibrary));
  ASSERT_TRUE(pump_until(f.s, [&] { return f.s.library_thumbs_pending == 0; }));
  EXPECT_EQ(f.s.library_thumbnails.size(), 24u);
  EXPECT_FALSE(f.s.library_thumbnails.contains(files[24].native()));

  f.apply(message_number(K::ChangeLibraryPage, 1));
  ASSERT_TRUE(pump_until(f.s, [&] { return f.s.library_thumbnails.contains(files[24].native()); }));
  EXPECT_EQ(f.s.library_page, 1u);

  // A search shows items whose thumbnails were never fetched: they are
  // fetched at once.
  f.s.library_thumbnails.clear();
  f.apply(message_text(K::LibrarySearchChanged, "note07"));
  // The search arrives while page 1 is shown. Its one match, note07, fits on a single page, so the
  // page number has to go back to 0 for it to be visible.
  EXPECT_EQ(f.s.library_page, 0u);
  EXPECT_EQ(f.s.library_thumbs_pending, 1u);
  ASSERT_TRUE(pump_until(f.s, [&] { return f.s.library_thumbs_pending == 0; }));
  EXPECT_TRUE(f.s.library_thumbnails.contains(files[7].native()));
}

}  // namespace
}  // namespace vlmr
