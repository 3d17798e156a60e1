#include "mediain/still_image.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/errors.h"
#include "foundation/text.h"
#include "mediain/exr_picture.h"
#include "mediain/file_window.h"
#include "mediain/image_end.h"
#include "mediain/image_end_exr.h"
#include "mediain/media_input.h"
#include "mediain/media_probe.h"
#include "toolrun/decoder_lines.h"
#include "toolrun/frame_feed.h"
#include "toolrun/pinned_files.h"

namespace vlmr {

namespace fs = std::filesystem;

namespace {

// Flags of an OpenEXR file's version field, in its second byte (bits 8 to
// 15): deep data in any part (bit 11), several parts (bit 12).
constexpr unsigned char kDeepFlag = 0x08;
constexpr unsigned char kMultiPartFlag = 0x10;

bool plausible_tga_header(std::string_view head) {
  if (head.size() < kImageHeadBytes) return false;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(head[at]); };
  const unsigned colour_map = byte(1), image_type = byte(2), depth = byte(16);
  const bool known_type = image_type == 1 || image_type == 2 || image_type == 3 ||
                          image_type == 9 || image_type == 10 || image_type == 11;
  const unsigned width = byte(12) | (byte(13) << 8), height = byte(14) | (byte(15) << 8);
  const bool known_depth = depth == 8 || depth == 15 || depth == 16 || depth == 24 || depth == 32;
  return colour_map <= 1 && known_type && width > 0 && height > 0 && known_depth;
}

// Whether `fd` is a regular file: nothing else is read as an image.
Result<bool> is_regular_file(int fd, const fs::path& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(last_io_error_text(path));
  return S_ISREG(info.st_mode);
}

// `read(fd)` on what `path` names: its pin, or the file opened by name.
template <typename T>
Result<T> read_image_file(const fs::path& path, const std::function<Result<T>(int)>& read) {
  if (auto pin = hold_tool_input(path)) {
    if (!*pin) return std::move(*pin).take_error();
    return read((**pin)->fd());
  }
  // O_NONBLOCK: a FIFO in the file's place must not hang the check.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(last_io_error_text(path));
  auto result = read(fd);
  ::close(fd);
  return result;
}

// Reads an OpenEXR header to its end, through windows on the file: the
// channel list and compression are kept, every other attribute is skipped
// by its stated size, and each is handed to ffmpeg's reading beside it.
class ExrHeaderReader {
 public:
  ExrHeaderReader(int fd, const fs::path& path, std::uint64_t size)
      : fd_(fd), file_(fd, path, size), path_(path) {}

  // The first part's channel list and compression, whether the file holds
  // more parts, and (for one part) whether ffmpeg keeps its place in it.
  Result<ExrHeader> header() {
    // Its first bytes alone, before a window: most files asked about are
    // frames of other formats.
    auto start = read_file_at(fd_, path_, 0, 8);
    if (!start) return std::move(start).take_error();
    if (start->size() < 8 || !start->starts_with(std::string_view("\x76\x2f\x31\x01", 4)))
      return cut();
    offset_ = 8;
    ExrHeader header;
    // The version field's flags for a file of several parts and for deep data.
    header.multi_part = (static_cast<unsigned char>((*start)[5]) & kMultiPartFlag) != 0;
    header.deep = (static_cast<unsigned char>((*start)[5]) & kDeepFlag) != 0;
    // A file of several parts is never left to ffmpeg (ffmpeg_reads_exr):
    // only a one-part header is followed as ffmpeg reads it.
    std::optional<FfmpegExrHeaderWalk> ffmpeg;
    if (!header.multi_part) ffmpeg.emplace(file_.with_window(kWindowBytes));
    bool listed = false;
    while (true) {
      if (offset_ - 8 > kLargestExrHeaderBytes) return cut();
      const std::uint64_t at = offset_;
      auto name = take_name();
      if (!name) return std::move(name).take_error();
      if (name->empty()) {  // the header's end
        if (ffmpeg) {
          auto kept = ffmpeg->ends_at(at);
          if (!kept) return std::move(kept).take_error();
          header.ffmpeg_keeps_place = *kept;
        }
        break;
      }
      auto type = take_name();
      if (!type) return std::move(type).take_error();
      auto size = take(4);
      if (!size) return std::move(size).take_error();
      const std::uint32_t length = little_endian(*size);
      if (ffmpeg) {
        if (auto walked = ffmpeg->attribute(at, *name, *type, length); !walked)
          return std::move(walked).take_error();
      }
      if (*name == "channels" && *type == "chlist") {
        auto channels = channel_list(length);
        if (!channels) return std::move(channels).take_error();
        header.channels = std::move(*channels);
        listed = true;
      } else if (*name == "compression" && *type == "compression" && length == 1) {
        auto value = take(1);
        if (!value) return std::move(value).take_error();
        header.compression = static_cast<unsigned char>((*value)[0]);
      } else {
        offset_ += length;
      }
    }
    if (!listed) return cut();  // the header ended without a channel list
    return header;
  }

 private:
  // Names and types are at most 255 bytes and a NUL.
  static constexpr std::size_t kNameBytes = 256;
  // Far above any real list (a channel takes its name and 16 bytes).
  static constexpr std::uint32_t kListBytes = 1 << 24;
  // A real header is a few kilobytes: one read each.
  static constexpr std::size_t kWindowBytes = 16384;

  Error cut() const { return fail(refused_media_format_text("exr", path_)); }

  static std::uint32_t little_endian(std::string_view bytes) {
    return static_cast<std::uint32_t>(image_end_detail::le(bytes, 0, 4));
  }

  Result<std::string> take(std::size_t size) {
    auto bytes = file_.at(offset_, size);
    if (!bytes) return std::move(bytes).take_error();
    if (bytes->size() < size) return cut();
    offset_ += size;
    return std::string(*bytes);
  }

  Result<std::string> take_name() {
    auto bytes = file_.at(offset_, kNameBytes);
    if (!bytes) return std::move(bytes).take_error();
    const auto end = bytes->find('\0');
    if (end == std::string_view::npos) return cut();
    offset_ += end + 1;
    return std::string(bytes->substr(0, end));
  }

  Result<std::vector<ExrChannel>> channel_list(std::uint32_t length) {
    if (length > kListBytes) return cut();
    auto list = take(length);
    if (!list) return std::move(list).take_error();
    std::vector<ExrChannel> channels;
    std::string_view rest = *list;
    while (!rest.empty() && rest.front() != '\0') {
      const auto end = rest.find('\0');
      // Each name is followed by its type, linearity (with three reserved
      // bytes) and sampling across and down.
      if (end == std::string_view::npos || rest.size() < end + 1 + 16) return cut();
      const std::string_view fields = rest.substr(end + 1, 16);
      const auto sampling = [&](std::size_t at) {
        return static_cast<std::int32_t>(little_endian(fields.substr(at, 4)));
      };
      channels.push_back({std::string(rest.substr(0, end)), sampling(8), sampling(12),
                          little_endian(fields.substr(0, 4))});
      rest.remove_prefix(end + 1 + 16);
    }
    if (rest.empty()) return cut();
    return channels;
  }

  int fd_;
  image_end_detail::FileWindow file_;
  const fs::path& path_;
  std::uint64_t offset_ = 0;
};

}  // namespace

Result<std::string> read_image_head(const fs::path& path, std::size_t bytes) {
  return read_image_file<std::string>(path, [&](int fd) -> Result<std::string> {
    auto regular = is_regular_file(fd, path);
    if (!regular) return std::move(regular).take_error();
    if (!*regular) return std::string();
    return read_file_at(fd, path, 0, bytes);
  });
}

bool has_image_signature(std::string_view extension, std::string_view head) {
  const auto starts = [&](std::string_view magic) { return head.starts_with(magic); };
  using namespace std::string_view_literals;
  if (extension == "exr") return starts("\x76\x2f\x31\x01"sv);
  if (extension == "png") return starts("\x89PNG\r\n\x1a\n"sv);
  if (extension == "jpg" || extension == "jpeg") return starts("\xff\xd8\xff"sv);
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
  const std::string_view format = std::string_view(extension).substr(extension.empty() ? 0 : 1);
  const bool known = std::find(kFrameImageExtensions.begin(), kFrameImageExtensions.end(),
                               format) != kFrameImageExtensions.end();
  if (known && !has_image_signature(format, head))
    return fail(refused_media_format_text(utf8_lossy(format), path));
  return {};
}

Status check_still_image_input(const fs::path& path, std::span<const std::string_view> extensions) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  const std::string extension =
      dot == std::string::npos || dot == 0 ? std::string() : ascii_lower(name.substr(dot + 1));
  const auto refused = [&] {
    return fail(refused_media_format_text(extension.empty() ? "?" : utf8_lossy(extension), path));
  };
  if (std::find(extensions.begin(), extensions.end(), extension) == extensions.end())
    return refused();
  auto head = read_image_head(path, kImageHeadBytes);
  if (!head) return std::move(head).take_error();
  if (!has_image_signature(extension, *head)) return refused();
  return check_still_complete(path, extension);
}

Status check_still_complete(const fs::path& path, std::string_view format) {
  auto whole = read_image_file<bool>(path, [&](int fd) -> Result<bool> {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(last_io_error_text(path));
    if (!S_ISREG(info.st_mode)) return true;  // refused by the checks that read it
    return image_is_complete(fd, path, static_cast<std::uint64_t>(info.st_size), format);
  });
  if (!whole) return std::move(whole).take_error();
  if (!*whole) return fail(unreadable_image_text(path));
  return {};
}

Result<ExrHeader> exr_header(const fs::path& path) {
  return read_image_file<ExrHeader>(path, [&](int fd) -> Result<ExrHeader> {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(last_io_error_text(path));
    if (!S_ISREG(info.st_mode)) return fail(refused_media_format_text("exr", path));
    return exr_header_of(fd, path, static_cast<std::uint64_t>(info.st_size));
  });
}

Result<ExrHeader> exr_header_of(int fd, const fs::path& path, std::uint64_t size) {
  return ExrHeaderReader(fd, path, size).header();
}

Result<std::vector<ExrChannel>> exr_channels(const fs::path& path) {
  auto header = exr_header(path);
  if (!header) return std::move(header).take_error();
  return std::move(header->channels);
}

Status check_flat_exr(const fs::path& path) {
  auto head = read_image_head(path, 8);
  if (!head) return std::move(head).take_error();
  if (head->size() == 8 && has_image_signature("exr", *head) &&
      (static_cast<unsigned char>((*head)[5]) & kDeepFlag) != 0)
    return fail(deep_exr_text(path));
  return {};
}

std::string deep_exr_text(const fs::path& path) {
  return fmt::format("딥(deep) EXR은 변환할 수 없습니다: {}", utf8_lossy(path.native()));
}

Result<std::vector<std::string>> exr_channel_names(const fs::path& path) {
  auto channels = exr_channels(path);
  if (!channels) return std::move(channels).take_error();
  std::vector<std::string> names;
  names.reserve(channels->size());
  for (ExrChannel& channel : *channels) names.push_back(std::move(channel.name));
  return names;
}

}  // namespace vlmr
