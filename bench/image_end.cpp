// Times the end check of picture files, the way a sequence's check runs it
// on each frame (open, fstat, image_is_complete, close): usage
// `vlmr-bench-image-end ROUNDS FILE...`. Prints, per file, its size, the
// answer and the microseconds per check (the median of ROUNDS).

#include "mediain/image_end.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/text.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ROUNDS FILE...\n", argv[0]);
    return 2;
  }
  const int rounds = std::max(1, std::atoi(argv[1]));
  for (int f = 2; f < argc; ++f) {
    const std::string path = argv[f];
    std::string format = vlmr::ascii_lower(path.substr(path.rfind('.') + 1));
    std::vector<double> micros;
    bool whole = false;
    for (int r = 0; r < rounds; ++r) {
      const auto started = std::chrono::steady_clock::now();
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        std::perror(path.c_str());
        return 1;
      }
      struct stat st {};
      ::fstat(fd, &st);
      auto result =
          vlmr::image_is_complete(fd, path, static_cast<std::uint64_t>(st.st_size), format);
      ::close(fd);
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started)
              .count());
      if (!result) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), result.error().c_str());
        return 1;
      }
      whole = *result;
    }
    std::sort(micros.begin(), micros.end());
    struct stat st {};
    ::stat(path.c_str(), &st);
    std::printf("%s\t%lld bytes\t%s\t%.1f us\n", path.c_str(), static_cast<long long>(st.st_size),
                whole ? "whole" : "refused", micros[micros.size() / 2]);
  }
  return 0;
}
