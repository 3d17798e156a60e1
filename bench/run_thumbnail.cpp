// Makes the thumbnail of one media file `runs` times through one cache
// folder and prints the time of each call in milliseconds, one per line.
// usage: vlmr-bench-thumbnail FFMPEG FFPROBE MEDIA CACHE RUNS
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/thumbnails.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s FFMPEG FFPROBE MEDIA CACHE RUNS\n", argv[0]);
    return 2;
  }
  const vlmr::MediaTools tools{argv[1], argv[2]};
  const int runs = std::atoi(argv[5]);
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto made = vlmr::make_thumbnail(tools, argv[3], argv[4], vlmr::CancelFlag());
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().c_str());
      return 1;
    }
    std::printf("%.3f\n", took.count());
  }
  return 0;
}
