// Stores FILE as the cached range START..END of LINK in the reference source
// cache at ROOT, as a download of that range would have left it, so that a
// bench can time an export from the cache without a download first:
//   seed-range ROOT LINK START END FILE
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mediain/media_probe.h"
#include "reference/reference_cache.h"
#include "reference/source_cache.h"

int main(int argc, char** argv) {
  using namespace vlmr;
  namespace fs = std::filesystem;
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() != 6 || a[0] != "seed-range") {
    fmt::print(stderr, "usage: {} seed-range ROOT LINK START END FILE\n", argv[0]);
    return 2;
  }
  const MediaTools tools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};
  const DownloadSection range{std::stod(a[3]), std::stod(a[4])};
  const std::string id = normalize_reference_url(a[2])->cache_id;
  const fs::path entry = fs::path(a[1]) / id / source_cache_profile(range);
  fs::create_directories(entry);
  fs::copy_file(a[5], entry / "source.mp4", fs::copy_options::overwrite_existing);
  auto probe = probe_media(tools, entry / "source.mp4", CancelFlag{});
  if (!probe) {
    fmt::print(stderr, "{}\n", probe.error());
    return 1;
  }
  std::ofstream(entry / "manifest.json") << write_source_manifest(
      {source_cache_profile(range), id, fs::file_size(a[5]), probe->duration});
  return 0;
}
