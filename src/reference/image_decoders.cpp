/*
 * Turns the in-memory bytes of a GIF, WebP or BMP picture into one RGBA buffer, four bytes per
 * pixel, rows from the top down. The three decoders are independent of each other and keep no
 * state between calls. GIF and WebP lean on giflib and libwebp for the compressed data, while BMP
 * is parsed here by hand. They share one order of work: read the dimensions, test them against the
 * side limit, and only then allocate a canvas of zeroes and write pixels into it. Problems in the
 * input come back as a failed Result, and library handles are released by their owners on each
 * return path.
 */
#include "reference/image_decoders.h"

#include <fmt/format.h>
#include <gif_lib.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

namespace vlmr {

std::string oversized_image_text(std::uint32_t width, std::uint32_t height) {
  return fmt::format("image dimensions {}x{} exceed the limit of {}", width, height,
                     kThumbnailMaxSide);
}

namespace {

// The 64-bit parameters take the int and 32-bit sizes of all three formats without narrowing. A
// side exactly at the limit still passes.
bool beyond_limits(std::uint64_t width, std::uint64_t height) {
  return width > kThumbnailMaxSide || height > kThumbnailMaxSide;
}

// Zeroed bytes mean alpha 0, so whatever a decoder does not write stays transparent. Width is
// widened to size_t before multiplying, which keeps the product out of 32-bit arithmetic; callers
// test the limits first to bound the allocation.
RgbaImage transparent_canvas(std::uint32_t width, std::uint32_t height) {
  return {width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4, 0)};
}

// ---- GIF ----

struct GifSource {
  // View of the caller's bytes, not a copy, so they must outlive the giflib handle. `pos` never
  // passes the end of the view.
  std::string_view bytes;
  std::size_t pos = 0;
};

// giflib's input callback; UserData is the GifSource handed to DGifOpen. A request past the end is
// answered with the bytes that are left, and giflib takes the short count as a read error. With 10
// bytes left and 16 asked for, it copies 10 and returns 10.
int read_gif_bytes(GifFileType* gif, GifByteType* out, int length) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  const std::size_t count =
      std::min(static_cast<std::size_t>(std::max(length, 0)), source->bytes.size() - source->pos);
  std::memcpy(out, source->bytes.data() + source->pos, count);
  source->pos += count;
  return static_cast<int>(count);
}

// Lets unique_ptr close the handle on each early return. The close error is dropped because the
// decode result is already settled by then.
struct CloseGif {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

// GifErrorString returns null for a code it does not know, and a std::string must not be built
// from null.
std::string gif_error_text(int code) {
  const char* text = GifErrorString(code);
  return text ? text : fmt::format("GIF error {}", code);
}

// The transparent colour index a Graphic Control extension names, or -1.
int transparent_index(const GifByteType* extension) {
  // giflib puts the block's length in byte 0, so the payload starts at byte 1: flags, two bytes of
  // delay, then the index at byte 4. Bit 0 of the flags tells whether that index is in use.
  if (!extension || extension[0] < 4 || !(extension[1] & 0x01)) return -1;
  return extension[4];
}

}  // namespace

Result<RgbaImage> decode_gif_image(std::string_view bytes) {
  GifSource source{bytes};
  int error = 0;
  // `source` is declared before the handle and so outlives it, as the callback reads through its
  // address.
  const std::unique_ptr<GifFileType, CloseGif> gif(DGifOpen(&source, read_gif_bytes, &error));
  if (!gif) return fail(gif_error_text(error));
  if (gif->SWidth <= 0 || gif->SHeight <= 0) return fail("GIF screen has no size");
  const auto width = static_cast<std::uint32_t>(gif->SWidth);
  const auto height = static_cast<std::uint32_t>(gif->SHeight);
  if (beyond_limits(width, height)) return fail(oversized_image_text(width, height));

  // Holds the value of the latest Graphic Control extension seen before the image. The start value
  // -1 matches no pixel, since indices are bytes from 0 to 255.
  int transparent = -1;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return fail(gif_error_text(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return fail("GIF file holds no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* extension = nullptr;
      if (DGifGetExtension(gif.get(), &code, &extension) == GIF_ERROR)
        return fail(gif_error_text(gif->Error));
      if (code == GRAPHICS_EXT_FUNC_CODE) transparent = transparent_index(extension);
      // The remaining sub-blocks have to be consumed even when unused, or the next record type
      // would be read from the middle of the extension. giflib sets the pointer to null at the end
      // of the chain.
      while (extension)
        if (DGifGetExtensionNext(gif.get(), &extension) == GIF_ERROR)
          return fail(gif_error_text(gif->Error));
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return fail(gif_error_text(gif->Error));
    const GifImageDesc& frame = gif->Image;
    // A frame's own colour table takes precedence over the one of the screen.
    const ColorMapObject* colors = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (!colors || !colors->Colors) return fail("GIF image has no colour table");
    // The frame's size is tested apart from the screen's because it sets the length of the line
    // buffer and the number of rows decoded. The sign tests come first, so only positive values
    // are converted to unsigned.
    if (frame.Width <= 0 || frame.Height <= 0 || beyond_limits(frame.Width, frame.Height))
      return fail(oversized_image_text(static_cast<std::uint32_t>(std::max(frame.Width, 0)),
                                       static_cast<std::uint32_t>(std::max(frame.Height, 0))));
    RgbaImage image = transparent_canvas(width, height);
    std::vector<GifByteType> line(static_cast<std::size_t>(frame.Width));
    // Interlaced images arrive in four passes over the rows.
    constexpr std::array<int, 4> kStart = {0, 4, 2, 1};
    // Each pass begins at its kStart row and advances by its kStep. For 10 rows the passes give 0
    // 8, then 4, then 2 6, then 1 3 5 7 9, so each row is visited once.
    constexpr std::array<int, 4> kStep = {8, 8, 4, 2};
    const int passes = frame.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const int step = frame.Interlace ? kStep[pass] : 1;
      for (int row = frame.Interlace ? kStart[pass] : 0; row < frame.Height; row += step) {
        // The line is fetched before its position is tested: giflib hands out rows strictly in
        // sequence, so a row outside the screen must still be decoded to reach the next one.
        if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR)
          return fail(gif_error_text(gif->Error));
        // A frame reaching past the screen is cut to it.
        const long y = static_cast<long>(frame.Top) + row;
        if (y < 0 || y >= static_cast<long>(height)) continue;
        for (int column = 0; column < frame.Width; ++column) {
          const long x = static_cast<long>(frame.Left) + column;
          const int index = line[static_cast<std::size_t>(column)];
          // Skipped pixels keep the canvas's zero alpha. With a screen 100 wide and Left 90,
          // column 15 gives x = 105 and is dropped.
          if (x < 0 || x >= static_cast<long>(width) || index == transparent) continue;
          std::uint8_t* pixel =
              image.pixels.data() +
              (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4;
          // An index past the table is drawn black rather than read beyond it.
          const GifColorType color =
              index < colors->ColorCount ? colors->Colors[index] : GifColorType{0, 0, 0};
          pixel[0] = color.Red;
          pixel[1] = color.Green;
          pixel[2] = color.Blue;
          pixel[3] = 255;
        }
      }
    }
    // Returning inside the loop is what limits the result to the first image; later records are
    // not read.
    return image;
  }
}

// ---- WebP ----

Result<RgbaImage> decode_webp_image(std::string_view bytes) {
  const WebPData data{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  // The demuxer refers to the caller's bytes rather than copying them, so they must stay valid
  // until it is deleted.
  const std::unique_ptr<WebPDemuxer, decltype(&WebPDemuxDelete)> demux(WebPDemux(&data),
                                                                       WebPDemuxDelete);
  if (!demux) return fail("invalid or truncated WebP data");
  const std::uint32_t width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
  const std::uint32_t height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
  if (width == 0 || height == 0) return fail("WebP canvas has no size");
  if (beyond_limits(width, height)) return fail(oversized_image_text(width, height));

  WebPIterator frame;
  // Frame numbers start at 1; 0 would ask libwebp for the last frame.
  if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) return fail("WebP file holds no frame");
  // Takes charge of the iterator only after it was filled. Being declared after `demux`, it is
  // destroyed first, while the demuxer still exists.
  const std::unique_ptr<WebPIterator, decltype(&WebPDemuxReleaseIterator)> release(
      &frame, WebPDemuxReleaseIterator);
  // Offsets and sizes are added in 64 bits after the sign tests. The decode below writes straight
  // into the canvas and depends on the rectangle fitting in it.
  if (frame.x_offset < 0 || frame.y_offset < 0 || frame.width <= 0 || frame.height <= 0 ||
      static_cast<std::uint64_t>(frame.x_offset) + static_cast<std::uint64_t>(frame.width) >
          width ||
      static_cast<std::uint64_t>(frame.y_offset) + static_cast<std::uint64_t>(frame.height) >
          height)
    return fail("WebP frame lies outside its canvas");
  // The frame is decoded straight into its place on the canvas.
  RgbaImage image = transparent_canvas(width, height);
  const std::size_t stride = std::size_t(width) * 4;
  // For a canvas 100 wide and a frame at x 10, y 5, the stride is 400 and the offset 5 * 400 + 10
  // * 4 = 2040. Passing the canvas stride makes each decoded row land under the one before.
  const std::size_t offset = static_cast<std::size_t>(frame.y_offset) * stride +
                             static_cast<std::size_t>(frame.x_offset) * 4;
  if (!WebPDecodeRGBAInto(frame.fragment.bytes, frame.fragment.size, image.pixels.data() + offset,
                          image.pixels.size() - offset, static_cast<int>(stride)))
    return fail("WebP data could not be decoded");
  return image;
}

// ---- BMP ----

namespace {

// Little-endian: bytes 34 12 (hex) give 0x1234. There is no bounds check here, so callers make
// sure that the bytes exist.
std::uint16_t read_u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t read_u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(read_u16(b, at)) |
         static_cast<std::uint32_t>(read_u16(b, at + 2)) << 16;
}

// One colour channel picked out of a pixel by its mask, scaled to 8 bits;
// an empty mask reads as `absent`.
struct Channel {
  std::uint32_t mask = 0;
  std::uint8_t absent = 0;
  std::uint8_t read(std::uint32_t pixel) const {
    // An empty mask must leave early, as `max` would be 0 and the division below undefined.
    if (mask == 0) return absent;
    const int shift = std::countr_zero(mask);
    const std::uint64_t max = mask >> shift;
    const std::uint64_t value = (pixel & mask) >> shift;
    // Adding half of `max` rounds to nearest. With mask 0x7C00 the shift is 10 and `max` 31, so a
    // value of 16 becomes (4080 + 15) / 31 = 132 and 31 becomes 255. The 64-bit operands keep wide
    // masks from overflowing.
    return static_cast<std::uint8_t>((value * 255 + max / 2) / max);
  }
};

constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiBitfields = 3;
constexpr std::uint32_t kBiAlphaBitfields = 6;

}  // namespace

Result<RgbaImage> decode_bmp_image(std::string_view b) {
  constexpr std::size_t kFileHeader = 14;
  if (b.size() < kFileHeader + 4 || b.substr(0, 2) != "BM") return fail("not a BMP file");
  const std::uint32_t pixels_at = read_u32(b, 10);
  const std::uint32_t header_size = read_u32(b, kFileHeader);
  // The 12-byte OS/2 header and anything not at least 40 bytes is not read.
  if (header_size < 40 || kFileHeader + header_size > b.size())
    return fail(fmt::format("unsupported BMP header of {} bytes", header_size));
  const auto raw_width = static_cast<std::int32_t>(read_u32(b, 18));
  const auto raw_height = static_cast<std::int32_t>(read_u32(b, 22));
  const std::uint16_t bits = read_u16(b, 28);
  const std::uint32_t compression = read_u32(b, 30);
  const std::uint32_t colors_used = read_u32(b, 46);
  // INT32_MIN is refused because its negation below does not fit in 32 bits.
  if (raw_width <= 0 || raw_height == 0 || raw_height == INT32_MIN)
    return fail("BMP image has no size");
  // A negative height marks rows stored from the top down; a positive one means the bottom row
  // comes first.
  const bool top_down = raw_height < 0;
  const auto width = static_cast<std::uint32_t>(raw_width);
  const auto height = static_cast<std::uint32_t>(top_down ? -raw_height : raw_height);
  if (beyond_limits(width, height)) return fail(oversized_image_text(width, height));

  // Without an alpha mask, or with an empty one, pixels come out opaque. This covers plain 32-bit
  // images too, whose fourth byte is ignored.
  Channel red, green, blue, alpha{0, 255};
  if (compression == kBiBitfields || compression == kBiAlphaBitfields) {
    if (bits != 16 && bits != 32) return fail("BMP bit fields need 16 or 32 bits");
    // The masks follow a 40-byte header, or are part of a longer one.
    const std::size_t masks_at = kFileHeader + 40;
    // A header of 56 bytes or more has room for a fourth mask after the first three, at offsets 40
    // to 55 of the header.
    const bool with_alpha = compression == kBiAlphaBitfields || header_size >= 56;
    if (masks_at + (with_alpha ? 16 : 12) > b.size()) return fail("BMP data is truncated");
    red.mask = read_u32(b, masks_at);
    green.mask = read_u32(b, masks_at + 4);
    blue.mask = read_u32(b, masks_at + 8);
    if (with_alpha) alpha.mask = read_u32(b, masks_at + 12);
  } else if (compression == kBiRgb) {
    if (bits == 16) {
      red.mask = 0x7C00;
      green.mask = 0x03E0;
      blue.mask = 0x001F;
    } else if (bits == 24 || bits == 32) {
      red.mask = 0xFF0000;
      green.mask = 0xFF00;
      blue.mask = 0xFF;
    }
  } else {
    return fail(fmt::format("unsupported BMP compression {}", compression));
  }
  // Has to precede the palette code, which shifts by `bits` and takes any depth up to 8 as
  // indexed.
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    return fail(fmt::format("unsupported BMP depth of {} bits", bits));

  std::vector<std::array<std::uint8_t, 3>> palette;
  if (bits <= 8) {
    // A colour count of 0 stands for the full table, for example 16 entries at 4 bits.
    const std::size_t count = colors_used ? colors_used : std::size_t(1) << bits;
    const std::size_t palette_at = kFileHeader + header_size;
    if (count > 256 || palette_at + count * 4 > b.size()) return fail("BMP palette is damaged");
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = palette_at + i * 4;
      // Entries are stored blue, green, red and a fourth unused byte, and are reordered to RGB
      // here.
      palette.push_back({static_cast<std::uint8_t>(b[at + 2]), static_cast<std::uint8_t>(b[at + 1]),
                         static_cast<std::uint8_t>(b[at])});
    }
  }

  // Rows are padded to a multiple of 4 bytes. Five pixels of 24 bits take 120 bits, so (120 + 31)
  // / 32 * 4 = 16 bytes, one of them padding.
  const std::uint64_t stride = (std::uint64_t(width) * bits + 31) / 32 * 4;
  // The first test keeps the subtraction in the second from wrapping. Passing both means that each
  // row slice below is complete.
  if (pixels_at > b.size() || stride * height > b.size() - pixels_at)
    return fail("BMP data is truncated");
  RgbaImage image = transparent_canvas(width, height);
  for (std::uint32_t row = 0; row < height; ++row) {
    const std::string_view line = b.substr(pixels_at + (top_down ? row : height - 1 - row) * stride,
                                           static_cast<std::size_t>(stride));
    std::uint8_t* out = image.pixels.data() + std::size_t(row) * width * 4;
    for (std::uint32_t x = 0; x < width; ++x, out += 4) {
      if (bits <= 8) {
        const std::size_t bit = std::size_t(x) * bits;
        const auto byte = static_cast<unsigned char>(line[bit / 8]);
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 0 shifts by 4 and x = 1 by
        // 0; at 1 bit, x = 10 reads byte 1 shifted by 5.
        const unsigned index = (byte >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        // An index past the palette is drawn black rather than read beyond it.
        const std::array<std::uint8_t, 3> color =
            index < palette.size() ? palette[index] : std::array<std::uint8_t, 3>{0, 0, 0};
        std::copy(color.begin(), color.end(), out);
        out[3] = 255;
        continue;
      }
      const std::size_t at = std::size_t(x) * bits / 8;
      std::uint32_t pixel = 0;
      // Assembles the pixel lowest byte first, the order the masks expect: bytes 10 20 30 (hex)
      // become 0x302010, from which the 0xFF0000 mask takes 0x30 as red.
      for (std::size_t i = 0; i < bits / 8u; ++i)
        pixel |= static_cast<std::uint32_t>(static_cast<unsigned char>(line[at + i])) << (8 * i);
      out[0] = red.read(pixel);
      out[1] = green.read(pixel);
      out[2] = blue.read(pixel);
      out[3] = alpha.read(pixel);
    }
  }
  return image;
}

}  // namespace vlmr
