// The cost of the Library page's sync over a Library of 1000 items,
// offscreen: the list (search, kind filter, folder index, missing items)
// is built once per sync and only the 24 cards of the page are written.
// Prints the p50/p95 of: an unchanged state, a search typed one letter at
// a time with the "Video" filter, a page change, and a hovered card that
// changes every time.
//
// usage: QT_QPA_PLATFORM=offscreen vlmr-bench-library-sync [ROUNDS]
#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/library_page.h"
#include "desktop/root_view.h"
#include "desktop/shell.h"
#include "step_timing.h"

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 500;
  QApplication app(argc, argv);
  vlmr::register_embedded_fonts();
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / "vlmr-bench-library-sync";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // No media tools: no thumbnail worker runs, so only the view is measured.
  vlmr::DesktopShell shell(
      vlmr::boot_app(vlmr::BootInputs{.media_tools = vlmr::fail("none"), .data_folder = folder}));
  vlmr::DesktopState& state = shell.state();
  auto& library = vlmr::loaded_store(state)->state.library;
  const char* kinds[] = {"mp4", "mov", "gif", "png", "wav"};
  for (int i = 0; i < 1000; ++i) {
    const auto job = folder / ("job_" + std::to_string(i / 4));
    if (i % 4 == 0) {
      library.push_back(
          vlmr::LibraryItem{job, std::nullopt, static_cast<std::uint64_t>(i / 4), "directory"});
    } else {
      library.push_back(vlmr::LibraryItem{job / ("shot_" + std::to_string(i) + "." + kinds[i % 5]),
                                          std::nullopt, static_cast<std::uint64_t>(i / 4),
                                          kinds[i % 5]});
    }
    vlmr::ThumbnailEntry entry;
    entry.caption = "320×180 · 2.000초 · h264";
    entry.exists = i % 10 != 0;
    state.library_thumbnails[library.back().path.native()] = entry;
  }
  shell.window()->show();
  shell.dispatch(vlmr::message_number(vlmr::MessageKind::SelectTab, vlmr::kTabLibrary));
  QApplication::processEvents();
  auto* page = static_cast<vlmr::LibraryPage*>(shell.root()->page(vlmr::kTabLibrary));

  const Figures same = measure(rounds, [&](int) { page->sync(state); });
  const std::string typed = folder.string() + "/job_1";
  const Figures search = measure(rounds, [&](int i) {
    state.library_filter = "Video";
    state.library_search = typed.substr(0, typed.size() - static_cast<std::size_t>(i % 4));
    page->sync(state);
  });
  state.library_search.clear();
  state.library_filter = "All";
  const Figures pages = measure(rounds, [&](int i) {
    state.library_page = static_cast<std::uint64_t>(i % 20);
    page->sync(state);
  });
  state.library_page = 0;
  page->sync(state);
  const Figures hover = measure(rounds, [&](int i) {
    state.hovered_item = library[static_cast<std::size_t>(1 + i % 20)].path.native();
    page->sync(state);
  });
  std::printf("1000 items, %zu cards shown\n", page->card_count());
  std::printf("unchanged sync:   p50 %.3f ms, p95 %.3f ms\n", same.p50_ms, same.p95_ms);
  std::printf("search + filter:  p50 %.3f ms, p95 %.3f ms\n", search.p50_ms, search.p95_ms);
  std::printf("page change:      p50 %.3f ms, p95 %.3f ms\n", pages.p50_ms, pages.p95_ms);
  std::printf("hovered card:     p50 %.3f ms, p95 %.3f ms\n", hover.p50_ms, hover.p95_ms);
  std::filesystem::remove_all(folder);
  return 0;
}
