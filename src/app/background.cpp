/*
 * Turns a picture file into the window's background and keeps the choice in the saved settings. A
 * picked path gets a new request number and a load task; the load reads, decodes and scales the
 * file and answers with a message carrying the same number, which update_background takes into the
 * state. The counter background_request ties the two ends together: an answer whose number is no
 * longer current is dropped, so picking again or resetting overrides a load still running.
 * Settings are saved before the shown image changes, so a failed save leaves the old picture in
 * place.
 */
#include "app/background.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>

#include "app/dialogs.h"
#include "foundation/errors.h"
#include "mediain/jpeg.h"
#include "mediain/png.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

using K = MessageKind;

// Width, height and the RGBA memory they need, against the loader's limits;
// checked before any pixel memory is taken.
Status check_size(std::uint32_t width, std::uint32_t height) {
  // Zero sides must stop here, because background_fit_size later divides by both.
  if (width == 0 || height == 0) return fail("image has no pixels");
  if (width > kBackgroundSideLimit || height > kBackgroundSideLimit)
    return fail(fmt::format("image of {}×{} pixels is larger than {} pixels", width, height,
                            kBackgroundSideLimit));
  // The largest square the side limit admits, 8192 × 8192, needs 8192 * 8192 * 4 = 268435456
  // bytes, exactly the limit, and passes.
  if (std::uint64_t{width} * height * 4 > kBackgroundDecodeLimit)
    return fail("image needs more than 256 MiB to decode");
  return {};
}

Result<RgbaImage> decode_png(std::string_view bytes) { return decode_png_rgba(bytes, check_size); }

// The size is read first so that an oversized picture fails with check_size's wording; the decoder
// then gets the same limits.
Result<RgbaImage> decode_jpeg(std::string_view bytes) {
  auto size = read_jpeg_size(bytes);
  if (!size) return std::move(size).take_error();
  if (auto ok = check_size(size->width, size->height); !ok) return std::move(ok).take_error();
  return decode_jpeg_rgba(
      bytes, JpegLimits{kBackgroundSideLimit, kBackgroundSideLimit, kBackgroundDecodeLimit});
}

// Little-endian: bytes 0x34 0x12 give 0x1234. The casts to uint8_t keep bytes from 0x80 up from
// being sign-extended where char is signed. The caller checks that at + 1 is inside.
std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8);
}
std::uint32_t le32(std::string_view b, std::size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}

// Uncompressed 24- and 32-bit bitmaps, bottom-up or top-down.
Result<RgbaImage> decode_bmp(std::string_view b) {
  // 14 bytes of file header and 40 of the smallest accepted info header; the fixed offsets read
  // below lie within them.
  if (b.size() < 54) return fail("BMP header is truncated");
  const std::uint32_t offset = le32(b, 10);
  const std::uint32_t header = le32(b, 14);
  if (header < 40) return fail("unsupported BMP header");
  const auto width = static_cast<std::int32_t>(le32(b, 18));
  const auto raw_height = static_cast<std::int32_t>(le32(b, 22));
  const std::uint32_t bits = le16(b, 28);
  const std::uint32_t compression = le32(b, 30);
  if ((bits != 24 && bits != 32) || !(compression == 0 || (compression == 3 && bits == 32)))
    return fail(fmt::format("unsupported BMP format ({} bits, compression {})", bits, compression));
  // INT32_MIN has no positive counterpart in 32 bits, so the negation below would overflow.
  if (width <= 0 || raw_height == 0 || raw_height == INT32_MIN) return fail("bad BMP size");
  const bool top_down = raw_height < 0;
  const auto w = static_cast<std::uint32_t>(width);
  const auto h = static_cast<std::uint32_t>(top_down ? -raw_height : raw_height);
  if (auto ok = check_size(w, h); !ok) return std::move(ok).take_error();
  // Stored rows are padded to a multiple of four bytes: 5 pixels of 24 bits take 15 bytes and a
  // stride of (15 + 3) / 4 * 4 = 16.
  const std::uint64_t stride = (std::uint64_t{w} * bits / 8 + 3) / 4 * 4;
  // The offset is compared first, so the subtraction after it cannot wrap below zero.
  if (offset > b.size() || stride * h > b.size() - offset) return fail("BMP data is truncated");
  RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y) {
    // A positive height means the bottom row is stored first: with h = 3, output row 0 reads
    // stored row 2.
    const std::size_t src_row = offset + (top_down ? y : h - 1 - y) * stride;
    std::uint8_t* out = image.pixels.data() + std::size_t{y} * w * 4;
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(b.data()) + src_row + x * (bits / 8);
      // The file keeps blue, green, red; the image wants red first.
      out[x * 4] = p[2];
      out[x * 4 + 1] = p[1];
      out[x * 4 + 2] = p[0];
      // Plain 32-bit bitmaps leave the fourth byte unused.
      out[x * 4 + 3] = 255;
    }
  }
  return image;
}

// The first frame of a GIF on its logical screen; pixels it leaves out and
// the transparent colour are see-through.
Result<RgbaImage> decode_gif(std::string_view b) {
  // The signature and the logical screen descriptor take 13 bytes; the global colour table, if
  // flagged, follows them.
  std::size_t at = 13;
  if (b.size() < at) return fail("GIF header is truncated");
  const std::uint32_t w = le16(b, 6), h = le16(b, 8);
  const auto flags = static_cast<std::uint8_t>(b[10]);
  if (auto ok = check_size(w, h); !ok) return std::move(ok).take_error();
  std::string_view global;
  if (flags & 0x80) {
    // Three bytes per colour and 2^(n + 1) colours for the low three bits n: n = 7 gives 3 << 8 =
    // 768 bytes, 256 colours.
    const std::size_t size = 3u << ((flags & 7) + 1);
    if (b.size() < at + size) return fail("GIF colour table is truncated");
    global = b.substr(at, size);
    at += size;
  }
  int transparent = -1;
  // Steps over a chain of sub-blocks, each a count byte and that many bytes, up to the zero count.
  // False means the bytes ran out before it.
  auto skip_blocks = [&]() -> bool {
    while (at < b.size()) {
      const auto n = static_cast<std::uint8_t>(b[at++]);
      if (n == 0) return true;
      at += n;
    }
    return false;
  };
  while (at < b.size()) {
    const auto kind = static_cast<std::uint8_t>(b[at++]);
    if (kind == 0x3B) break;
    if (kind == 0x21) {
      if (at >= b.size()) break;
      const auto label = static_cast<std::uint8_t>(b[at++]);
      // Here `at` stands on the block's size byte, with the flags at + 1 and the transparent index
      // at + 4. It is only peeked at, since skip_blocks has to start from the size byte.
      if (label == 0xF9 && at + 5 < b.size() && static_cast<std::uint8_t>(b[at]) >= 4 &&
          (static_cast<std::uint8_t>(b[at + 1]) & 1))
        transparent = static_cast<std::uint8_t>(b[at + 4]);
      if (!skip_blocks()) break;
      continue;
    }
    if (kind != 0x2C) return fail("GIF block is damaged");
    if (at + 9 > b.size()) break;
    const std::uint32_t fx = le16(b, at), fy = le16(b, at + 2), fw = le16(b, at + 4),
                        fh = le16(b, at + 6);
    const auto frame_flags = static_cast<std::uint8_t>(b[at + 8]);
    at += 9;
    std::string_view table = global;
    if (frame_flags & 0x80) {
      const std::size_t size = 3u << ((frame_flags & 7) + 1);
      if (b.size() < at + size) break;
      table = b.substr(at, size);
      at += size;
    }
    if (at >= b.size()) break;
    const int min_code = static_cast<std::uint8_t>(b[at++]);
    // Codes start one bit wider than this value and never exceed 12 bits, hence 11 as the upper
    // end.
    if (min_code < 2 || min_code > 11) return fail("GIF code size is invalid");
    std::string data;
    while (at < b.size()) {
      const auto n = static_cast<std::uint8_t>(b[at++]);
      // A last sub-block cut off by the end of the file is dropped; the codes gathered so far
      // still give a partial picture.
      if (n == 0 || at + n > b.size()) break;
      data.append(b.substr(at, n));
      at += n;
    }
    // LZW: the dictionary as (prefix, last byte, length); codes go out
    // through a small stack.
    const std::size_t pixels = std::size_t{fw} * fh;
    std::vector<std::uint8_t> indices;
    indices.reserve(pixels);
    std::vector<std::uint16_t> prefix(4096);
    std::vector<std::uint8_t> suffix(4096), first(4096);
    // With min_code = 2, codes 0 to 3 are literals, 4 clears the dictionary, 5 ends the data and 6
    // is the first free entry, read with 3-bit codes.
    const int clear = 1 << min_code, end = clear + 1;
    int size = min_code + 1, next = end + 1, previous = -1;
    for (int i = 0; i < clear; ++i) suffix[i] = first[i] = static_cast<std::uint8_t>(i);
    std::uint32_t bit_buffer = 0;
    int bit_count = 0;
    std::size_t pos = 0;
    std::vector<std::uint8_t> stack;
    while (indices.size() < pixels) {
      // Codes are packed from the lowest bit up and cross byte borders. Fewer than 12 bits are
      // waiting when a byte is added, so the 32-bit buffer cannot overflow.
      while (bit_count < size && pos < data.size()) {
        bit_buffer |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[pos++]))
                      << bit_count;
        bit_count += 8;
      }
      if (bit_count < size) break;
      const int code = static_cast<int>(bit_buffer & ((1u << size) - 1));
      bit_buffer >>= size;
      bit_count -= size;
      // Old entries need no erasing: moving `next` back puts them out of reach until they are
      // overwritten.
      if (code == clear) {
        size = min_code + 1;
        next = end + 1;
        previous = -1;
        continue;
      }
      if (code == end) break;
      int walk = code;
      // The first code after a clear must be a literal, and it adds no entry, as there is no
      // previous string to extend.
      if (previous < 0) {
        if (code >= clear) return fail("GIF data is damaged");
        indices.push_back(static_cast<std::uint8_t>(code));
        previous = code;
        continue;
      }
      if (code > next || (code == next && next >= 4096)) return fail("GIF data is damaged");
      stack.clear();
      // The code names the entry about to be made: the previous string followed by its own first
      // byte. That byte goes on the stack first because the stack is emptied in reverse.
      if (code == next) {
        stack.push_back(first[previous]);
        walk = previous;
      }
      while (walk >= clear) {
        stack.push_back(suffix[walk]);
        walk = prefix[walk];
      }
      stack.push_back(static_cast<std::uint8_t>(walk));
      // The new entry is the previous string plus the first byte of the current one, which the
      // walk has just ended on. A full table stays as it is until a clear code.
      if (next < 4096) {
        prefix[next] = static_cast<std::uint16_t>(previous);
        suffix[next] = static_cast<std::uint8_t>(walk);
        first[next] = first[previous];
        ++next;
        // The width grows as soon as the next entry needs it: from 3-bit codes, adding entries 6
        // and 7 brings `next` to 8 and the width to 4.
        if (next == (1 << size) && size < 12) ++size;
      }
      for (auto it = stack.rbegin(); it != stack.rend() && indices.size() < pixels; ++it)
        indices.push_back(*it);
      previous = code;
    }
    if (indices.empty()) return fail("GIF frame has no data");
    // Data that ended early is filled up with the transparent index, or colour 0 without one, so
    // the loops below can index every pixel.
    indices.resize(pixels, static_cast<std::uint8_t>(transparent < 0 ? 0 : transparent));
    // Interlaced rows come in four passes.
    std::vector<std::uint32_t> rows(fh);
    if (frame_flags & 0x40) {
      // rows[r] is the frame row that the r-th decoded row belongs to; ten rows come as 0, 8, 4,
      // 2, 6, 1, 3, 5, 7, 9.
      std::uint32_t r = 0;
      static constexpr std::uint32_t kPasses[4][2] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};
      for (const auto& pass : kPasses)
        for (std::uint32_t y = pass[0]; y < fh; y += pass[1]) rows[r++] = y;
    } else {
      for (std::uint32_t y = 0; y < fh; ++y) rows[y] = y;
    }
    RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0)};
    for (std::uint32_t r = 0; r < fh; ++r) {
      const std::uint32_t y = fy + rows[r];
      if (y >= h) continue;
      for (std::uint32_t x = 0; x < fw && fx + x < w; ++x) {
        const std::uint8_t index = indices[std::size_t{r} * fw + x];
        // Skipped pixels keep the zero alpha the image was filled with; an index beyond the colour
        // table is treated like the transparent one.
        if (index == transparent || std::size_t{index} * 3 + 2 >= table.size()) continue;
        std::uint8_t* out = image.pixels.data() + (std::size_t{y} * w + fx + x) * 4;
        out[0] = static_cast<std::uint8_t>(table[index * 3]);
        out[1] = static_cast<std::uint8_t>(table[index * 3 + 1]);
        out[2] = static_cast<std::uint8_t>(table[index * 3 + 2]);
        out[3] = 255;
      }
    }
    return image;
  }
  return fail("GIF has no image");
}

Result<RgbaImage> decode_image(std::string_view bytes) {
  auto starts = [&](std::string_view magic) { return bytes.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n")) return decode_png(bytes);
  if (starts("\xff\xd8\xff")) return decode_jpeg(bytes);
  if (starts("GIF87a") || starts("GIF89a")) return decode_gif(bytes);
  if (starts("BM")) return decode_bmp(bytes);
  if (starts("RIFF") && bytes.substr(8, 4) == "WEBP") return fail("WebP images are not supported");
  return fail("the image format could not be determined");
}

// Box filter: each target pixel averages the source pixels it covers (one
// source pixel when enlarging).
std::vector<std::uint8_t> box_resample(const RgbaImage& src, std::uint32_t w, std::uint32_t h) {
  // Column ranges [x0, x1) are worked out once for all rows, the start rounded down and the end
  // up. Going from 3 columns to 2 gives [0, 2) and [1, 3), so the middle column counts in both.
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  std::vector<std::uint32_t> x0(w), x1(w);
  for (std::uint32_t x = 0; x < w; ++x) {
    x0[x] = static_cast<std::uint32_t>(std::uint64_t{x} * src.width / w);
    x1[x] = std::max(x0[x] + 1,
                     static_cast<std::uint32_t>((std::uint64_t{x + 1} * src.width + w - 1) / w));
    x1[x] = std::min(x1[x], src.width);
  }
  std::vector<std::uint64_t> sums(std::size_t{w} * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    const auto y0 = static_cast<std::uint32_t>(std::uint64_t{y} * src.height / h);
    auto y1 = std::max(y0 + 1,
                       static_cast<std::uint32_t>((std::uint64_t{y + 1} * src.height + h - 1) / h));
    y1 = std::min(y1, src.height);
    std::fill(sums.begin(), sums.end(), 0);
    for (std::uint32_t sy = y0; sy < y1; ++sy) {
      const std::uint8_t* row = src.pixels.data() + std::size_t{sy} * src.width * 4;
      for (std::uint32_t x = 0; x < w; ++x)
        for (std::uint32_t sx = x0[x]; sx < x1[x]; ++sx)
          for (int c = 0; c < 4; ++c) sums[std::size_t{x} * 4 + c] += row[std::size_t{sx} * 4 + c];
    }
    std::uint8_t* dst = out.data() + std::size_t{y} * w * 4;
    for (std::uint32_t x = 0; x < w; ++x) {
      // Ranges hold at least one pixel each way, so n is never zero; adding n / 2 rounds to the
      // nearest value.
      const std::uint64_t n = std::uint64_t{x1[x] - x0[x]} * (y1 - y0);
      for (int c = 0; c < 4; ++c)
        dst[std::size_t{x} * 4 + c] =
            static_cast<std::uint8_t>((sums[std::size_t{x} * 4 + c] + n / 2) / n);
    }
  }
  return out;
}

// Closes the descriptor on every early return; a negative value means there is nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Task start_load(const fs::path& path, std::uint64_t request) {
  Task task;
  task.kind = Task::Kind::LoadBackground;
  task.path = path;
  task.request = request;
  return task;
}

// Takes a finished load into the state. A stale answer returns before background_loading is
// touched, because that flag then belongs to a newer request or was already cleared by a reset.
void loaded(DesktopState& s, const BackgroundResult& result) {
  if (result.request != s.background_request) return;
  s.background_loading = false;
  if (!result.image) {
    s.background_error = result.error;
    return;
  }
  if (auto saved = persist_background_image(s, result.path); !saved) {
    s.background_error = saved.error();
    return;
  }
  s.background_image = *result.image;
  s.background_error.reset();
}

// Raising the number makes a running load stale. Its answer will then not clear
// background_loading, so that is done here, even when the save below fails.
void reset(DesktopState& s) {
  ++s.background_request;
  s.background_loading = false;
  if (auto saved = persist_background_image(s, std::nullopt); !saved) {
    s.background_error = saved.error();
    return;
  }
  s.background_image.reset();
  s.background_error.reset();
}

}  // namespace

// The smaller ratio wins: 4000 × 1000 gives min(0.64, 1.6) and becomes 2560 × 640. At 8192 × 1 the
// height would round to 0, so a side is at least 1. Neither argument may be zero.
std::pair<std::uint32_t, std::uint32_t> background_fit_size(std::uint32_t width,
                                                            std::uint32_t height) {
  const double factor = std::min(static_cast<double>(kBackgroundBoxWidth) / width,
                                 static_cast<double>(kBackgroundBoxHeight) / height);
  auto side = [&](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(v * factor)));
  };
  return {side(width), side(height)};
}

std::string background_image_io_error(std::string_view system_text) {
  return std::string(system_text);
}

std::string background_image_decode_error(std::string_view decoder_text) {
  return fmt::format("배경 이미지 읽기 실패: {}", decoder_text);
}

Result<ImageHandle> load_background_image(const fs::path& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return fail(fmt::format("배경 이미지 열기 실패: {}", last_io_error_text()));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return fail(last_io_error_text());
  if (!S_ISREG(info.st_mode)) return fail("배경으로 사용할 이미지 파일을 선택해주세요.");
  // One byte past the limit tells a file that is too large.
  std::string bytes;
  const std::size_t want = kBackgroundFileLimit + 1;
  // The reported size is only a first guess. The extra byte lets the read that finds the end
  // happen without growing the buffer, and keeps the buffer from being empty.
  bytes.resize(
      std::min<std::size_t>(want, static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 1));
  std::size_t got = 0;
  while (got < want) {
    if (got == bytes.size()) bytes.resize(std::min(want, bytes.size() * 2 + 4096));
    const ssize_t n = ::read(file.fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(background_image_io_error(last_io_error_text()));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  ::close(file.fd);
  // Keeps the destructor from closing the same number a second time.
  file.fd = -1;
  if (got > kBackgroundFileLimit) return fail("배경 이미지는 64 MiB 이하로 선택해주세요.");
  auto decoded = decode_image(bytes);
  if (!decoded) return fail(background_image_decode_error(decoded.error()));
  // The file's bytes are released before scaling takes memory for another image.
  std::string().swap(bytes);
  const auto [w, h] = background_fit_size(decoded->width, decoded->height);
  if (w == decoded->width && h == decoded->height)
    return rgba_image(std::move(decoded->pixels), w, h);
  return rgba_image(box_resample(*decoded, w, h), w, h);
}

Status persist_background_image(DesktopState& s, std::optional<std::string> path) {
  StateStore* store = loaded_store(s);
  if (!store) return fail(std::get<std::string>(s.store));
  // save_state_file writes the whole store, so the setting is changed in it first and put back if
  // the save fails; background_path follows only after success.
  auto& setting = store->state.settings.background_image;
  const auto kept = setting;
  setting = path ? std::optional<fs::path>(*path) : std::nullopt;
  if (auto saved = save_state_file(*store); !saved) {
    setting = kept;
    return fail(saved.error());
  }
  s.background_path = std::move(path);
  return {};
}

// Exceptions are turned into an answer because background_loading is cleared by that answer;
// without one the chooser would stay blocked.
Message run_background_load(const fs::path& path, std::uint64_t request) {
  BackgroundResult result;
  result.request = request;
  result.path = path.string();
  try {
    auto image = load_background_image(path);
    if (image) {
      result.image = std::move(*image);
    } else {
      result.error = image.error();
    }
  } catch (const std::exception& e) {
    result.error = e.what();
  } catch (...) {
    result.error = "배경 이미지 작업이 중단되었습니다.";
  }
  return {K::BackgroundImageLoaded, std::move(result)};
}

Task update_background(DesktopState& s, const Message& m) {
  switch (m.kind) {
    case K::ChooseBackgroundImage:
      if (s.background_loading) return Task::none();
      return Task::open_dialog(background_image_dialog(s.language));
    case K::BackgroundImagePicked: {
      if (!m.path()) return Task::none();
      // A pick during a running load is accepted: the new number makes the earlier answer stale.
      const std::uint64_t request = ++s.background_request;
      s.background_loading = true;
      s.background_error.reset();
      return start_load(*m.path(), request);
    }
    case K::BackgroundImageLoaded:
      if (const auto* result = std::get_if<BackgroundResult>(&m.payload)) loaded(s, *result);
      return Task::none();
    case K::ResetBackgroundImage:
      reset(s);
      return Task::none();
    default:
      return Task::none();
  }
}

// Only the current request may clear the flag; a refused older answer must not end the wait for a
// newer load.
void background_load_refused(DesktopState& s, const Message& m) {
  if (m.kind != K::BackgroundImageLoaded) return;
  const auto* result = std::get_if<BackgroundResult>(&m.payload);
  if (result && result->request == s.background_request) s.background_loading = false;
}

// Loads in the calling thread, with no request number. On failure the path and the saved setting
// stay, and only the error is recorded.
void load_saved_background(DesktopState& s) {
  if (!s.background_path) return;
  auto image = load_background_image(*s.background_path);
  if (image) {
    s.background_image = std::move(*image);
  } else {
    s.background_error = image.error();
  }
}

}  // namespace vlmr
