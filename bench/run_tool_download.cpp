// Downloads one file the way a tool repair does (streamed into a new file,
// hashed on the way, 512 MiB cap) and prints its SHA-256.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "files/file_publish.h"
#include "tools/tool_download.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URL OUTPUT\n", argv[0]);
    return 2;
  }
  auto url = vlmr::parse_url(argv[1]);
  auto client = vlmr::HttpClient::create(vlmr::tool_download_client_settings());
  if (!url || !client) return 1;
  const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  auto digest =
      vlmr::download_tool_file(*client, *url, vlmr::kToolFileByteLimit, vlmr::CancelFlag{},
                               [fd](std::string_view chunk) { return vlmr::write_all(fd, chunk); });
  ::close(fd);
  if (!digest) {
    std::fprintf(stderr, "%s\n", digest.error().c_str());
    return 1;
  }
  std::printf("%s\n", digest->c_str());
  return 0;
}
