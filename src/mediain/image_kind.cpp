/*
 * Sorts pictures from animations by fixed byte positions in a file's head, without decoding
 * anything. The PNG and WebP tests work on bytes already read, and both entry points that take a
 * path share them: one classifies the file, the other refuses animations that cannot be converted.
 * A read error is passed up to the caller, while a head too short for a test simply fails that
 * test.
 */
#include "mediain/image_kind.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string>

#include "foundation/text.h"
#include "mediain/still_image.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

std::uint32_t big_endian_32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (const char c : bytes.substr(0, 4)) value = value << 8 | static_cast<unsigned char>(c);
  return value;
}

// A PNG whose chunks before its first image data include the animation
// control is an animated PNG; past the head, the picture is taken as one.
bool is_animated_png(std::string_view head) {
  // Each chunk adds 12 bytes to its data: length, type and checksum. An IHDR of 13 data bytes at 8
  // therefore puts the next chunk at 8 + 12 + 13 = 33. The 64-bit length keeps a huge stated value
  // from wrapping, so it ends the loop instead.
  constexpr std::size_t kSignature = 8, kChunkFrame = 12;
  std::size_t at = kSignature;
  while (head.size() >= at + 8) {
    const std::uint64_t length = big_endian_32(head.substr(at, 4));
    const std::string_view type = head.substr(at + 4, 4);
    if (type == "acTL") return true;
    if (type == "IDAT") return false;
    at += kChunkFrame + length;
  }
  return false;
}

// A WebP with the extended header's animation flag.
bool is_animated_webp(std::string_view head) {
  return head.size() >= 21 && head.starts_with("RIFF") && head.substr(8, 8) == "WEBPVP8X" &&
         (static_cast<unsigned char>(head[20]) & 0x02) != 0;
}

}  // namespace

bool is_image_format(std::string_view format_name) {
  return format_name == "image2" || format_name == "image2pipe" ||
         (format_name.ends_with("_pipe") && format_name.size() > 5);
}

PictureContent picture_content(std::string_view extension, std::string_view head) {
  using namespace std::string_view_literals;
  // This comes before the signature check because an animated PNG opens with the same signature as
  // a still one.
  if (head.starts_with("\x89PNG\r\n\x1a\n"sv) && is_animated_png(head))
    return PictureContent::kAnimation;
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a") || is_animated_webp(head))
    return PictureContent::kAnimation;
  return has_image_signature(extension, head) ? PictureContent::kStill : PictureContent::kOther;
}

Status check_animation_input(const fs::path& path) {
  using namespace std::string_view_literals;
  // A WebP's flags, a GIF's screen and a PNG's header all lie in these.
  constexpr std::size_t kStartBytes = 32;
  auto head = read_image_head(path, kStartBytes);
  if (!head) return std::move(head).take_error();
  if (is_animated_webp(*head))
    return fail(fmt::format("애니메이션 WebP는 지원하지 않습니다: {}", utf8_lossy(path.native())));
  // Both stay zero for any other format or a shorter head, so the product below is zero and the
  // file passes.
  std::uint64_t width = 0, height = 0;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>((*head)[at]); };
  if ((head->starts_with("GIF87a") || head->starts_with("GIF89a")) && head->size() >= 10) {
    // GIF stores its sizes low byte first: 0x80 0x07 gives 1920.
    width = byte(6) | byte(7) << 8;
    height = byte(8) | byte(9) << 8;
  } else if (head->starts_with("\x89PNG\r\n\x1a\n"sv) && head->size() >= 24 &&
             head->substr(12, 4) == "IHDR") {
    width = big_endian_32(head->substr(16, 4));
    height = big_endian_32(head->substr(20, 4));
  }
  // Two 32-bit sizes cannot overflow the 64-bit product. A canvas of exactly the limit passes.
  if (width * height <= kLargestAnimationCanvas) return {};
  // The first read ends at byte 32, before the chunk after IHDR, so finding the animation control
  // takes a longer one. A GIF skips this and is refused.
  if (head->starts_with("\x89PNG"sv)) {
    // Only an animated PNG is an animation.
    auto whole_head = read_image_head(path, kPictureContentHeadBytes);
    if (!whole_head) return std::move(whole_head).take_error();
    if (!is_animated_png(*whole_head)) return {};
  }
  return fail(fmt::format(
      "애니메이션의 화면 크기가 변환할 수 있는 최대 크기({}화소)보다 큽니다 ({}×{}): {}",
      kLargestAnimationCanvas, width, height, utf8_lossy(path.native())));
}

Result<PictureContent> read_picture_content(const fs::path& path) {
  auto head = read_image_head(path, kPictureContentHeadBytes);
  if (!head) return std::move(head).take_error();
  return picture_content(lower_extension(path), *head);
}

}  // namespace vlmr
