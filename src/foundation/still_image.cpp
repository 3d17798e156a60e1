/*
 * Checks that an image's content fits its extension before it is used. check_image_frame judges a
 * sequence frame from a size and head its caller already has, while check_still_image_input reads
 * the head itself, through a held pin or by opening the path. Both compare it using
 * has_image_signature, and report a refusal as a failed Status.
 */
#include "foundation/still_image.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "foundation/errors.h"
#include "foundation/frame_feed.h"
#include "foundation/media_input.h"
#include "foundation/pinned_files.h"
#include "foundation/text.h"

namespace vlmr {

namespace fs = std::filesystem;

namespace {

// TGA has no magic number at its start, so several header fields must hold believable values
// together.
bool plausible_tga_header(std::string_view head) {
  // A head that is too short is refused before any offset is read.
  if (head.size() < kImageHeadBytes) return false;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(head[at]); };
  const unsigned colour_map = byte(1), image_type = byte(2), depth = byte(16);
  const bool known_type = image_type == 1 || image_type == 2 || image_type == 3 ||
                          image_type == 9 || image_type == 10 || image_type == 11;
  // Both sizes are little-endian: bytes 0x80 0x07 give 0x80 | 0x07 << 8 = 1920.
  const unsigned width = byte(12) | (byte(13) << 8), height = byte(14) | (byte(15) << 8);
  const bool known_depth = depth == 8 || depth == 15 || depth == 16 || depth == 24 || depth == 32;
  return colour_map <= 1 && known_type && width > 0 && height > 0 && known_depth;
}

// The first bytes of `fd`, read from the start whatever its offset (a
// pin's offset stays where its tools expect it); none for what is no
// regular file.
Result<std::string> read_head(int fd, const fs::path& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(last_io_error_text(path));
  // This is an empty success rather than an error; an empty head matches no signature, so the
  // caller refuses it as the wrong format.
  if (!S_ISREG(info.st_mode)) return std::string();
  std::string head(kImageHeadBytes, '\0');
  ssize_t got = -1;
  // A signal can interrupt the read before any byte arrives, so it is tried again.
  do {
    got = ::pread(fd, head.data(), head.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(last_io_error_text(path));
  // A file shorter than the buffer must not keep the zero padding, which could be taken for
  // content.
  head.resize(static_cast<std::size_t>(got));
  return head;
}

// The first bytes of what `path` names: its pin's, or the file's by name.
Result<std::string> read_head(const fs::path& path) {
  // A pinned input is read through the pin's own descriptor, which stays open here because the pin
  // owns it. A pin that failed ends the check with its error, with no second try by name.
  if (auto pin = hold_tool_input(path)) {
    if (!*pin) return std::move(*pin).take_error();
    return read_head((**pin)->fd(), path);
  }
  // O_NONBLOCK: a FIFO in the file's place must not hang the check.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(last_io_error_text(path));
  auto head = read_head(fd, path);
  ::close(fd);
  return head;
}

}  // namespace

// `extension` must be lower case and without its dot. An extension not listed here is refused
// whatever the content.
bool has_image_signature(std::string_view extension, std::string_view head) {
  const auto starts = [&](std::string_view magic) { return head.starts_with(magic); };
  using namespace std::string_view_literals;
  if (extension == "exr") return starts("\x76\x2f\x31\x01"sv);
  if (extension == "png") return starts("\x89PNG\r\n\x1a\n"sv);
  if (extension == "jpg" || extension == "jpeg") return starts("\xff\xd8\xff"sv);
  // The sv suffix keeps the zero bytes in the comparison; a plain C string would end at the first
  // one and match too much.
  if (extension == "tif" || extension == "tiff")
    return starts("II*\0"sv) || starts("MM\0*"sv) || starts("II+\0"sv) || starts("MM\0+"sv);
  if (extension == "dpx") return starts("SDPX"sv) || starts("XPDS"sv);
  if (extension == "bmp") return starts("BM"sv);
  if (extension == "tga") return plausible_tga_header(head);
  return false;
}

Status check_image_frame(const fs::path& path, std::uint64_t size, std::string_view head) {
  // A failed render leaves an empty frame; a short video made without it
  // would pass for the whole sequence.
  if (size == 0)
    return fail(fmt::format("시퀀스 프레임이 비어 있습니다: {}", utf8_lossy(path.native())));
  if (size > kLargestFrameBytes) return fail(oversized_frame_text(path, size));
  const std::string extension = ascii_lower(path.extension().native());
  // Drops the leading dot, ".exr" becoming "exr"; the empty case is kept apart because substr(1)
  // on an empty view throws.
  const std::string_view format = std::string_view(extension).substr(extension.empty() ? 0 : 1);
  const bool known = std::find(kStillImageExtensions.begin(), kStillImageExtensions.end(),
                               format) != kStillImageExtensions.end();
  // A frame whose extension is not in kStillImageExtensions passes without a look at its content.
  if (known && !has_image_signature(format, head))
    return fail(refused_media_format_text(utf8_lossy(format), path));
  return {};
}

Status check_still_image_input(const fs::path& path, std::span<const std::string_view> extensions) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  // A name such as ".png" counts as having no extension, while "shot.v2.PNG" gives "png".
  const std::string extension =
      dot == std::string::npos || dot == 0 ? std::string() : ascii_lower(name.substr(dot + 1));
  const auto refused = [&] {
    return fail(refused_media_format_text(extension.empty() ? "?" : utf8_lossy(extension), path));
  };
  // The extension is settled before the file is opened, so a refused type costs no read and gives
  // the same message whether or not the file exists.
  if (std::find(extensions.begin(), extensions.end(), extension) == extensions.end())
    return refused();
  auto head = read_head(path);
  if (!head) return std::move(head).take_error();
  if (!has_image_signature(extension, *head)) return refused();
  return {};
}

}  // namespace vlmr
