/*
 * Turns JPEG bytes held in memory into a picture size or RGBA pixels through libjpeg. Both public
 * functions check the leading bytes, then share decode, which stops after the header when only the
 * size is wanted. A fatal libjpeg error jumps back into decode, which releases the decompressor
 * and hands the library's text to the caller as a failed Result.
 */
#include "mediain/jpeg.h"

#include <fmt/format.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <limits>

// jpeglib.h needs the size_t and FILE declarations before it.
#include <jpeglib.h>

namespace vlmr {
namespace {

// libjpeg reports fatal errors through error_exit, which must not return:
// it jumps back to the decode call with the library's message.
struct ErrorManager {
  // Must stay the first member: on_error_exit casts libjpeg's pointer to this base back to the
  // whole ErrorManager.
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_error_exit(j_common_ptr info) {
  auto* manager = reinterpret_cast<ErrorManager*>(info->err);
  (*info->err->format_message)(info, manager->message);
  std::longjmp(manager->jump, 1);
}

void on_output_message(j_common_ptr) {}  // warnings are not printed

bool looks_like_jpeg(std::string_view bytes) {
  // The length test comes first, so shorter or empty input is never indexed.
  return bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xD8 &&
         static_cast<unsigned char>(bytes[2]) == 0xFF;
}

constexpr std::string_view kNotJpeg = "지원하지 않는 이미지 형식입니다.";

// Everything between setjmp and a longjmp is plain data, so the jump skips
// no destructor; the output buffer is owned by the caller.
bool decode(std::string_view bytes, const JpegLimits& limits, bool header_only, JpegSize& size,
            std::vector<std::uint8_t>* pixels, std::string& error) {
  jpeg_decompress_struct info;
  ErrorManager manager;
  info.err = jpeg_std_error(&manager.base);
  manager.base.error_exit = on_error_exit;
  manager.base.output_message = on_output_message;
  manager.message[0] = '\0';
  if (setjmp(manager.jump)) {
    jpeg_destroy_decompress(&info);
    error = manager.message;
    return false;
  }
  jpeg_create_decompress(&info);
  // info.mem exists only after jpeg_create_decompress; the clamp keeps a 64-bit limit from
  // overflowing where long is 32 bits.
  if (limits.max_decoder_memory != 0)
    info.mem->max_memory_to_use = static_cast<long>(
        std::min<std::uint64_t>(limits.max_decoder_memory, std::numeric_limits<long>::max()));
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  size = {info.image_width, info.image_height};
  if (header_only) {
    jpeg_destroy_decompress(&info);
    return true;
  }
  // Widened before multiplying, since the product can pass 32 bits. With the default limits 4096 x
  // 4096 x 4 = 67108864 just passes, while 8192 x 4096 is refused though both sides are within
  // range.
  const std::uint64_t need = static_cast<std::uint64_t>(size.width) * size.height * 4;
  if (size.width > limits.max_width || size.height > limits.max_height || need > limits.max_bytes) {
    jpeg_destroy_decompress(&info);
    error = "이미지가 디코딩 제한을 넘습니다.";
    return false;
  }
  // Set between the two calls: jpeg_read_header resets it to a default, and jpeg_start_decompress
  // fixes the output format.
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  pixels->resize(need);
  const std::size_t stride = static_cast<std::size_t>(size.width) * 4;
  // jpeg_read_scanlines advances output_scanline, so each pass finds its row's offset afresh.
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels->data() + static_cast<std::size_t>(info.output_scanline) * stride;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

}  // namespace

Result<JpegSize> read_jpeg_size(std::string_view bytes) {
  if (!looks_like_jpeg(bytes)) return fail(std::string(kNotJpeg));
  JpegSize size;
  std::string error;
  // The null pixel buffer is never touched, because header_only returns before the resize.
  if (!decode(bytes, {}, true, size, nullptr, error)) return fail(std::move(error));
  return size;
}

Result<RgbaImage> decode_jpeg_rgba(std::string_view bytes, const JpegLimits& limits) {
  if (!looks_like_jpeg(bytes)) return fail(std::string(kNotJpeg));
  RgbaImage image;
  JpegSize size;
  std::string error;
  if (!decode(bytes, limits, false, size, &image.pixels, error)) return fail(std::move(error));
  image.width = size.width;
  image.height = size.height;
  return image;
}

}  // namespace vlmr
