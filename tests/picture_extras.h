#pragma once

// Pictures as real files hold them, made in the test: whole ones with what
// writers add (a trailer after the picture's end, as a phone's motion-photo
// video; chunks after a PNG's picture data; a big-endian TIFF, which
// neither ffmpeg nor oiiotool writes), and OpenEXR frames whose blocks are
// spoiled (left zero, scrambled).

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"

namespace vlmr::testing {

// `bytes` bytes of anything (every byte value, 0xFF among them) after the
// end of the picture at `path`.
inline void add_trailer(const std::filesystem::path& path, std::size_t bytes) {
  std::string content = read_file(path);
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < bytes; ++i) {
    state = state * 1103515245u + 12345u;
    content.push_back(static_cast<char>(state >> 24));
  }
  write_file(path, content);
}

inline std::uint32_t png_crc(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xffffffffu;
}

inline std::string big_endian(std::uint64_t value, int width) {
  std::string bytes;
  for (int i = width - 1; i >= 0; --i)
    bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return bytes;
}

inline std::string little_endian(std::uint64_t value, int width) {
  std::string bytes;
  for (int i = 0; i < width; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return bytes;
}

// The little-endian number of `width` bytes at `at` in `bytes`.
inline std::uint64_t little_endian_at(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

// `count` bytes of `bytes` from `from` (to its end at most) replaced by a
// fixed run of anything that `seed` starts.
inline void scramble_bytes(std::string& bytes, std::size_t from, std::size_t count,
                           std::uint32_t seed) {
  std::uint32_t state = seed;
  for (std::size_t at = from; at < from + count && at < bytes.size(); ++at) {
    state = state * 1103515245u + 12345u;
    bytes[at] = static_cast<char>(state >> 24);
  }
}

// A text chunk and a private ancillary chunk between the PNG's last picture
// data and its end, as editors and cameras write them.
inline void add_png_chunks_after_picture(const std::filesystem::path& path) {
  std::string content = read_file(path);
  const auto chunk = [](std::string_view type, std::string_view data) {
    std::string body = std::string(type) + std::string(data);
    return big_endian(data.size(), 4) + body + big_endian(png_crc(body), 4);
  };
  const std::size_t end = content.rfind("IEND") - 4;
  content.insert(end, chunk("tEXt", std::string("Comment\0", 8) + std::string(3000, 'x')) +
                          chunk("prVt", std::string(5000, '\xff')));
  write_file(path, content);
}

// A big-endian ("MM") RGB TIFF of `width` x `height`, uncompressed, eight
// rows to a strip, its colours a gradient moved by `shade`.
inline void write_big_endian_tiff(const std::filesystem::path& path, std::uint32_t width,
                                  std::uint32_t height, unsigned shade = 0) {
  const std::uint32_t rows_per_strip = 8;
  const std::uint32_t strips = (height + rows_per_strip - 1) / rows_per_strip;
  const std::uint32_t strip_bytes = width * 3 * rows_per_strip;
  constexpr int kEntries = 10;
  const std::uint32_t directory = 8;
  const std::uint32_t values = directory + 2 + kEntries * 12 + 4;  // bits, offsets, counts
  const std::uint32_t offsets_at = values + 6, counts_at = offsets_at + 4 * strips;
  const std::uint32_t data_at = counts_at + 4 * strips;
  std::string out = "MM" + big_endian(42, 2) + big_endian(directory, 4) + big_endian(kEntries, 2);
  const auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                         std::uint32_t value) {
    out += big_endian(tag, 2) + big_endian(type, 2) + big_endian(count, 4);
    out += type == 3 && count == 1 ? big_endian(value, 2) + std::string(2, '\0')
                                   : big_endian(value, 4);
  };
  entry(256, 4, 1, width);
  entry(257, 4, 1, height);
  entry(258, 3, 3, values);  // 8 bits each
  entry(259, 3, 1, 1);       // no compression
  entry(262, 3, 1, 2);       // RGB
  entry(273, 4, strips, offsets_at);
  entry(277, 3, 1, 3);
  entry(278, 4, 1, rows_per_strip);
  entry(279, 4, strips, counts_at);
  entry(284, 3, 1, 1);  // pixels interleaved
  out += big_endian(0, 4);
  out += big_endian(8, 2) + big_endian(8, 2) + big_endian(8, 2);
  for (std::uint32_t s = 0; s < strips; ++s) out += big_endian(data_at + s * strip_bytes, 4);
  for (std::uint32_t s = 0; s < strips; ++s) {
    const std::uint32_t rows = std::min(rows_per_strip, height - s * rows_per_strip);
    out += big_endian(width * 3 * rows, 4);
  }
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      out.push_back(static_cast<char>((x * 255 / width + shade) & 0xff));
      out.push_back(static_cast<char>((y * 255 / height) & 0xff));
      out.push_back(static_cast<char>((128 + shade * 7) & 0xff));
    }
  write_file(path, out);
}

// The chunk offsets of a single-part OpenEXR file, in its table's order:
// the table follows the header, and its first entry (the first chunk, in a
// file written top-down) is where it ends.
inline std::vector<std::uint64_t> exr_chunk_offsets(const std::string& bytes) {
  const auto le = [&](std::size_t at, int width) { return little_endian_at(bytes, at, width); };
  std::size_t at = 8;
  while (bytes[at] != '\0') {
    at = bytes.find('\0', at) + 1;  // name
    at = bytes.find('\0', at) + 1;  // type
    at += 4 + le(at, 4);
  }
  const std::size_t table = at + 1;
  std::vector<std::uint64_t> offsets;
  for (std::size_t entry = table; entry < le(table, 8); entry += 8) offsets.push_back(le(entry, 8));
  return offsets;
}

// Adds the attribute `name` of `type` holding `value` at the end of the
// header of the single-part OpenEXR file at `path` (at its start where
// `first`), its chunk offsets moved to match, as a writer that adds its own
// attributes leaves it.
inline void add_exr_attribute(const std::filesystem::path& path, const std::string& name,
                              const std::string& type, const std::string& value,
                              bool first = false) {
  std::string bytes = read_file(path);
  const std::vector<std::uint64_t> offsets = exr_chunk_offsets(bytes);
  const std::size_t table = static_cast<std::size_t>(offsets.front()) - 8 * offsets.size();
  const std::string added = name + '\0' + type + '\0' + little_endian(value.size(), 4) + value;
  std::string moved;
  for (const std::uint64_t offset : offsets) moved += little_endian(offset + added.size(), 8);
  bytes.replace(table, moved.size(), moved);
  bytes.insert(first ? 8 : table - 1, added);  // after the version, or before the last NUL
  write_file(path, bytes);
}

inline void run_command(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// "f.0001.{extension}"… in `folder`.
inline std::filesystem::path numbered_frame(const std::filesystem::path& folder, int number,
                                            const std::string& extension) {
  std::string digits = std::to_string(number);
  digits.insert(0, 4 - std::min<std::size_t>(4, digits.size()), '0');
  return folder / ("f." + digits + "." + extension);
}

// Ten 640x480 EXR frames in `folder` ("f.0001.exr"…), zip-compressed scan
// lines or 64x64 tiles.
inline void make_exr_frames(const std::filesystem::path& folder, bool tiled) {
  std::filesystem::create_directories(folder);
  run_command(
      "ffmpeg -hide_banner -v error -nostdin -y -f lavfi -i testsrc2=size=640x480:rate=24 "
      "-frames:v 10 -start_number 1 -compression zip16 '" +
      (folder / "f.%04d.exr").string() + "'");
  if (!tiled) return;
  for (int i = 1; i <= 10; ++i) {
    const auto frame = numbered_frame(folder, i, "exr");
    run_command("oiiotool '" + frame.string() + "' --tile 64 64 -o '" +
                (folder / "tiled.exr").string() + "'");
    std::filesystem::rename(folder / "tiled.exr", frame);
  }
}

// The second half of a picture file left zero, its size kept: what a copy
// that sets the size first leaves when it stops.
inline void zero_second_half(std::string& bytes) {
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2), bytes.end(), '\0');
}

// 200 bytes of an OpenEXR file's middle chunk scrambled, inside its
// compressed data (past its head), where no table or head shows them.
inline void scramble_a_block(std::string& bytes) {
  const auto chunks = exr_chunk_offsets(bytes);
  if (chunks.size() < 4) {
    ADD_FAILURE() << "too few chunks to scramble one";
    return;
  }
  scramble_bytes(bytes, chunks[chunks.size() / 2] + 40, 200, 7);
}

// The channel shapes of real renders, as oiiotool writes them: R, G, B, A
// with a depth Z; passes and a Combined layer beside the picture; a stereo
// pair, the hero view at the top level and the other as "left.*";
// luminance with chroma; luminance with alpha beside a pass.
inline const std::vector<std::pair<std::string, std::string>> kRenderShapes = {
    {"rgbaz", "--pattern constant:color=0.5,0.5 W 2 --chnames A,Z --chappend"},
    {"passes",
     "--pattern constant:color=0.2,0.3,0.4,1,0.6,0.7,0.8,1,0.5 W 9 --chnames "
     "ViewLayer.Combined.R,ViewLayer.Combined.G,ViewLayer.Combined.B,ViewLayer.Combined.A,"
     "diffuse.R,diffuse.G,diffuse.B,A,depth.Z --chappend"},
    {"stereo",
     "--pattern constant:color=0.4,0.5,0.6,1 W 4 --chnames left.R,left.G,left.B,left.A "
     "--chappend"},
    {"luma-chroma",
     "--ch R --chnames Y --pattern constant:color=0.1,-0.1 W 2 --chnames RY,BY "
     "--chappend"},
    {"luma-alpha-pass",
     "--ch R,G --chnames Y,A --pattern constant:color=0.3,0.4,0.5 W 3 "
     "--chnames spec.R,spec.G,spec.B --chappend"},
    // A stereo pair with both views in layers, nothing at the top level.
    {"views",
     "--chnames left.R,left.G,left.B --pattern constant:color=0.7,0.6,0.5 W 3 "
     "--chnames right.R,right.G,right.B --chappend"},
};

// oiiotool's command up to its output options for frame `number` (1 or 2)
// of the render shape `shape`: a 96x64 gradient, its last corner moved by
// the frame, then the shape's options ("W" for the size).
inline std::string render_frame_command(const std::string& shape, int number) {
  std::string options = shape;
  for (std::size_t at = options.find(" W "); at != std::string::npos; at = options.find(" W ", at))
    options.replace(at, 3, " 96x64 ");
  return "oiiotool --pattern fill:topleft=0.1,0.2,0.3:topright=0.9,0.5,0.2:"
         "bottomleft=0.2,0.8,0.4:bottomright=0.6,0.1,0." +
         std::to_string(number + 5) + " 96x64 3 " + options;
}

// Two 96x64 frames ("f.0001.exr", "f.0002.exr") of the render shape
// `shape` (its oiiotool options after a gradient picture, "W" for the
// size) in `folder`, compressed as `compression`, scan lines or 32x32
// tiles, of the pixel types oiiotool's `types` give.
inline void make_render_frames(const std::filesystem::path& folder, const std::string& shape,
                               const std::string& compression, bool tiled,
                               const std::string& types = "-d half") {
  std::filesystem::create_directories(folder);
  for (int i = 1; i <= 2; ++i)
    run_command(render_frame_command(shape, i) + " " + types + " " +
                (tiled ? "--tile 32 32 " : "") + "--compression " + compression + " -o '" +
                numbered_frame(folder, i, "exr").string() + "'");
}

// The same frames in DWAA and DWAB, scan lines and 32x32 tiles, in one
// folder: "{name}-dwaa-lines.0001.exr", "{name}-dwab-tiles.0002.exr"…, one
// oiiotool run a frame number. Gives the four names before the frame number.
inline std::vector<std::string> make_dwa_render_frames(const std::filesystem::path& folder,
                                                       const std::string& name,
                                                       const std::string& shape) {
  std::filesystem::create_directories(folder);
  std::vector<std::string> variants;
  for (const std::string layout : {"lines", "tiles"})
    for (const std::string compression : {"dwaa", "dwab"})
      variants.push_back(name + "-" + compression + "-" + layout);
  for (int i = 1; i <= 2; ++i) {
    std::string outputs;
    for (const std::string& variant : variants) {
      const std::string compression = variant.substr(name.size() + 1, 4);
      if (variant.ends_with("tiles") && outputs.find("--tile") == std::string::npos)
        outputs += " --tile 32 32";
      outputs += " --compression " + compression + " -o '" +
                 (folder / (variant + ".000" + std::to_string(i) + ".exr")).string() + "'";
    }
    run_command(render_frame_command(shape, i) + " -d half" + outputs);
  }
  return variants;
}

// `bytes` bytes of the data of chunk `chunk` (from the middle one where it
// is past the last) of the OpenEXR file in `bytes` scrambled, `into` bytes
// past its head (a scan line's 8 bytes, a tile's 20).
inline void scramble_chunk_data(std::string& bytes, bool tiled, std::size_t into = 40,
                                std::size_t count = 200) {
  const auto chunks = exr_chunk_offsets(bytes);
  scramble_bytes(bytes, chunks[chunks.size() / 2] + (tiled ? 20 : 8) + into, count, 11);
}

// A 256x256 DWAB frame of noise (one chunk) at `path` whose AC data (the
// Huffman-coded part) has 64 bytes scrambled a tenth of the way in: every
// size in the chunk's header holds, ffmpeg decodes it without a word, and
// oiiotool refuses it ("Error uncompressing DWA data").
inline void make_dwab_frame_with_scrambled_huffman_data(const std::filesystem::path& path) {
  run_command(
      "oiiotool --pattern noise:type=uniform 256x256 3 --ch R,G,B,A=1 -d half "
      "--compression dwab -o '" +
      path.string() + "'");
  std::string bytes = read_file(path);
  const auto le = [&](std::size_t at, int width) { return little_endian_at(bytes, at, width); };
  // The chunk's data after its line and size: eleven counts (the third the
  // unknown channels' size, the fourth the AC data's), the channel rules'
  // size and rules, then the unknown channels' data and the AC data.
  const std::size_t data = exr_chunk_offsets(bytes).front() + 8;
  const std::size_t ac = data + 88 + le(data + 88, 2) + le(data + 16, 8);
  scramble_bytes(bytes, ac + le(data + 24, 8) / 10, 64, 3);
  write_file(path, bytes);
}

// A 2 s MJPEG clip in AVI, as cameras write it, whose sixth frame has 200
// scrambled bytes inside its picture data: ffmpeg's decoder says
// "overread" of it and the clip converts.
inline void make_mjpeg_clip_with_a_damaged_frame(const std::filesystem::path& path) {
  run_command(
      "ffmpeg -hide_banner -v error -nostdin -y -f lavfi -i testsrc2=size=160x120:rate=10 "
      "-t 2 -c:v mjpeg -q:v 3 '" +
      path.string() + "'");
  std::string bytes = read_file(path);
  std::size_t frame = 0;
  for (int i = 0; i < 6; ++i) frame = bytes.find("\xff\xd8\xff", frame + 1);
  scramble_bytes(bytes, frame + 1200, 200, 5);
  write_file(path, bytes);
}

// Three 160x120 JPEG frames in `folder` ("f.0001.jpg"…), the second as
// `kind` leaves it: with an empty application segment after its start (FF
// EF 00 02, as some scanners write it: "empty-app"), with an EXIF block
// whose directory runs past its end ("bad-exif"), its last 40 % gone
// ("cut") or 200 bytes of its picture data scrambled ("scrambled"). Gives
// the second.
inline std::filesystem::path make_jpeg_frames(const std::filesystem::path& folder,
                                              const std::string& kind) {
  std::filesystem::create_directories(folder);
  run_command(
      "ffmpeg -hide_banner -v error -nostdin -y -f lavfi -i testsrc2=size=160x120:rate=24 "
      "-frames:v 3 -start_number 1 -q:v 3 '" +
      (folder / "f.%04d.jpg").string() + "'");
  const std::filesystem::path frame = numbered_frame(folder, 2, "jpg");
  std::string bytes = read_file(frame);
  const auto segment = [](char marker, const std::string& data) {
    return std::string{'\xff', marker} + big_endian(data.size() + 2, 2) + data;
  };
  if (kind == "empty-app") bytes.insert(2, segment('\xef', ""));
  if (kind == "bad-exif")
    bytes.insert(2, segment('\xe1', std::string("Exif\0\0II*\0\x08\0\0\0\xff\xff", 16)));
  if (kind == "cut") bytes.resize(bytes.size() * 6 / 10);
  if (kind == "scrambled") scramble_bytes(bytes, 1200, 200, 5);
  write_file(frame, bytes);
  return frame;
}

// The kinds of whole pictures with what writers add: a JPEG followed by
// 100 KB (a phone's motion photo), a progressive JPEG (many scans), a PNG
// with chunks after its picture, a big-endian TIFF, tiled and mip-mapped
// EXRs. (A BigTIFF passes the end check too, but ffmpeg reads none.)
inline const std::vector<std::string> kPicturesWithExtras = {"trailer",    "progressive", "chunks",
                                                             "big-endian", "tiles",       "mipmap"};

// Ten 64x36 frames of `kind` in `folder` ("f.0001.jpg"…); gives the first.
inline std::filesystem::path make_frames_with_extras(const std::filesystem::path& folder,
                                                     const std::string& kind) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  const std::string extension = kind == "trailer" || kind == "progressive" ? "jpg"
                                : kind == "chunks"                         ? "png"
                                : kind == "big-endian"                     ? "tif"
                                                                           : "exr";
  if (kind == "big-endian") {
    for (int i = 1; i <= 10; ++i)
      write_big_endian_tiff(numbered_frame(folder, i, extension), 64, 36,
                            static_cast<unsigned>(i) * 20);
    return numbered_frame(folder, 1, extension);
  }
  const bool direct = kind == "trailer" || kind == "chunks";
  run_command(
      "ffmpeg -hide_banner -v error -nostdin -y -f lavfi -i testsrc2=size=64x36:rate=24 "
      "-frames:v 10 -start_number 1 '" +
      (folder / ("f.%04d." + (direct ? extension : std::string("png")))).string() + "'");
  for (int i = 1; i <= 10; ++i) {
    const fs::path frame = numbered_frame(folder, i, extension);
    if (kind == "trailer") add_trailer(frame, 102400);
    if (kind == "chunks") add_png_chunks_after_picture(frame);
    if (direct) continue;
    const std::string how = kind == "progressive" ? "--attrib jpeg:progressive 1 -o"
                            : kind == "tiles"     ? "-d half --tile 16 16 -o"
                                                  : "-d half --tile 16 16 -otex";
    const fs::path png = numbered_frame(folder, i, "png");
    run_command("oiiotool '" + png.string() + "' " + how + " '" + frame.string() + "'");
    fs::remove(png);
  }
  return numbered_frame(folder, 1, extension);
}

}  // namespace vlmr::testing
