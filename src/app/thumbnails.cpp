#include "app/thumbnails.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "files/file_publish.h"
#include "foundation/errors.h"
#include "foundation/hashing.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "mediain/exr_picture.h"
#include "mediain/ffmpeg_args.h"
#include "mediain/image_kind.h"
#include "mediain/jpeg.h"
#include "toolrun/decoder_lines.h"
#include "toolrun/picture_reading.h"
#include "toolrun/process.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFolderScanLimit = 65536;
constexpr std::size_t kMediaSearchEntries = 2048;
constexpr std::string_view kLargeFolderText =
    "큰 결과 폴더입니다. 파일 선택에서 첫 프레임을 선택해주세요.";

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// The lower-cased text after the last "." of a file name; none for a name
// whose only dot is its first character, for ".." and for an extension that
// is not UTF-8.
std::optional<std::string> name_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  const std::string_view extension = name.substr(dot + 1);
  if (!is_valid_utf8(extension)) return std::nullopt;
  return unicode_lower(extension);
}

bool is_media_extension(const std::string& extension) {
  return is_image_extension(extension) ||
         is_one_of(extension, {"webm", "mp4", "mov", "mkv", "gif"});
}

// The whole file, when it is a regular file of at most `limit` bytes.
Result<std::string> read_small_file(const fs::path& path, std::uint64_t limit,
                                    std::string_view too_big) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_io_error_text());
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    std::string error = last_io_error_text();
    ::close(fd);
    return fail(std::move(error));
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return fail(std::string(too_big));
  }
  auto bytes = read_up_to(fd, limit);
  ::close(fd);
  if (!bytes) return bytes;
  if (bytes->size() > limit) return fail(std::string(too_big));
  return bytes;
}

// Places `data` as `destination` unless a file is already there; a failure
// only means the next request makes it again.
void cache_text(const fs::path& folder, const fs::path& destination, std::string_view data) {
  auto temp = TempFile::create(folder, ".vlmr-thumbnail-", ".json");
  if (!temp) return;
  const int fd = ::open(temp->path().c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  const bool written = static_cast<bool>(write_all(fd, data));
  if (::close(fd) != 0 || !written) return;
  if (move_without_replace(temp->path(), destination, CancelFlag())) (void)temp->release();
}

// The file the tools read for `canonical`: the file itself, or the picture
// the image tool reads it into where ffmpeg cannot read it as it is (an
// OpenEXR render whose channels all lie in layers), as a conversion reads
// it; read once, on first asking.
class ThumbnailSource {
 public:
  ThumbnailSource(const MediaTools& tools, const fs::path& canonical, const CancelFlag& cancel)
      : canonical_(canonical),
        cancel_(cancel),
        reading_(needed_picture_reading(tools.oiiotool, canonical)) {}

  Result<fs::path> path() {
    if (!reading_) return canonical_;
    if (!picture_) {
      auto read = read_picture(*reading_, canonical_, cancel_, ToolTask{"프레임 읽기", canonical_},
                               unreadable_image_text(canonical_));
      if (!read) return std::move(read).take_error();
      picture_ = std::move(*read);
    }
    return picture_->path();
  }

 private:
  const fs::path& canonical_;
  const CancelFlag& cancel_;
  std::shared_ptr<const PictureReading> reading_;
  std::shared_ptr<const OwnPicture> picture_;
};

// The probe of a media file, from the cache beside its thumbnail or from
// ffprobe, whose report is then cached.
Result<MediaProbe> cached_probe(const MediaTools& tools, const fs::path& canonical,
                                ThumbnailSource& source, const fs::path& folder,
                                const fs::path& report_file, const CancelFlag& cancel) {
  if (auto cached = read_small_file(report_file, kProbeStdoutLimit, "")) {
    auto probe = parse_media_probe(*cached, canonical);
    if (probe && check_probed_still(*probe, *cached, {}, canonical)) return probe;
    // A kept report that does not serve (one an older run kept without
    // decoding the still) gives way to the new probe's.
    std::error_code ignored;
    fs::remove(report_file, ignored);
  }
  auto read = source.path();
  if (!read) return std::move(read).take_error();
  auto run = run_tool_with_limits(tools.ffprobe, ffprobe_report_args(*read), cancel,
                                  std::chrono::seconds(15), kProbeStdoutLimit,
                                  ToolTask{"미디어 정보 확인", canonical});
  if (!run) return std::move(run).take_error();
  auto probe = parse_media_probe(run->std_out, canonical);
  if (!probe) return probe;
  if (auto readable = check_probed_still(*probe, run->std_out, run->std_err, canonical); !readable)
    return std::move(readable).take_error();
  cache_text(folder, report_file, run->std_out);
  return probe;
}

}  // namespace

Result<std::string> thumbnail_cache_name(const fs::path& canonical) {
  struct stat st;
  if (::stat(canonical.c_str(), &st) != 0) return fail(last_io_error_text());
  HashStream stream;
  stream.path(canonical.native())
      .integer(static_cast<std::uint64_t>(st.st_size))
      .integer(std::uint8_t{1})  // the modification time is known
      .integer(static_cast<std::uint64_t>(st.st_mtim.tv_sec))
      .integer(static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  auto hash = siphash13(stream.bytes());
  if (!hash) return std::move(hash).take_error();
  return fmt::format("{:016x}", *hash);
}

std::optional<fs::path> find_first_media_file(const fs::path& path, unsigned depth) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISREG(st.st_mode)) {
    auto extension = name_extension(path.filename().native());
    if (extension && is_media_extension(*extension)) return path;
    return std::nullopt;
  }
  if (depth == 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  std::error_code error;
  fs::directory_iterator it(path, error);
  if (error) return std::nullopt;
  std::vector<fs::path> entries;
  std::size_t seen = 0;
  for (; it != fs::directory_iterator() && seen < kMediaSearchEntries; it.increment(error)) {
    if (error) break;
    ++seen;
    std::error_code type_error;
    if (it->is_symlink(type_error) || type_error) continue;
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries)
    if (auto found = find_first_media_file(entry, depth - 1)) return found;
  return std::nullopt;
}

Result<std::optional<std::vector<fs::path>>> scan_media_folder(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return fail(io_error_text(error));
  std::vector<fs::path> images;
  std::size_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return fail(io_error_text(error));
    if (++count > kFolderScanLimit) return fail(std::string(kLargeFolderText));
    const fs::file_status status = it->symlink_status(error);
    if (error) return fail(io_error_text(error));
    if (!fs::is_regular_file(status)) continue;
    const auto extension = name_extension(it->path().filename().native());
    if (!extension) continue;
    if (is_one_of(*extension, {"webm", "mp4", "mov", "mkv", "avi", "gif"}))
      return std::optional<std::vector<fs::path>>();
    if (has_frame_image_name(it->path())) images.push_back(it->path());
  }
  if (error) return fail(io_error_text(error));
  if (images.empty()) return std::optional<std::vector<fs::path>>();
  std::sort(images.begin(), images.end());
  return std::optional<std::vector<fs::path>>(std::move(images));
}

Result<Thumbnail> make_thumbnail(const MediaTools& tools, const fs::path& path,
                                 const fs::path& cache_folder, const CancelFlag& cancel) {
  if (cancel.is_set()) return fail(std::string(kCancelledText));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(last_io_error_text());
  const auto media = find_first_media_file(path, 2);
  if (!media) {
    if (S_ISDIR(st.st_mode)) return Thumbnail{"결과 폴더", std::nullopt, std::nullopt};
    return Thumbnail{fmt::format("{} bytes", st.st_size), std::nullopt, std::nullopt};
  }
  // The tools only ever see the canonical absolute path, so a relative
  // Library path cannot be taken for an option or a protocol.
  std::error_code error;
  const fs::path canonical = fs::canonical(*media, error);
  if (error) return fail(io_error_text(error));
  fs::create_directories(cache_folder, error);
  if (error) return fail(io_error_text(error));
  auto name = thumbnail_cache_name(canonical);
  if (!name) return std::move(name).take_error();
  const fs::path picture = cache_folder / (*name + ".jpg");
  const fs::path report = cache_folder / (*name + ".probe.json");

  // What no tool decodes is refused in the program's words, not the tool's.
  if (auto readable = check_animation_input(canonical); !readable)
    return std::move(readable).take_error();
  ThumbnailSource source(tools, canonical, cancel);
  auto probe = cached_probe(tools, canonical, source, cache_folder, report, cancel);
  Thumbnail thumbnail;
  if (probe) {
    thumbnail.caption = fmt::format("{}×{} · {:.3f}초 · {}", probe->width, probe->height,
                                    probe->duration, probe->codec_name);
    thumbnail.probe = std::move(*probe);
  } else {
    thumbnail.caption = fmt::format("{} bytes", st.st_size);
  }

  struct stat cached;
  if (::stat(picture.c_str(), &cached) != 0 || !S_ISREG(cached.st_mode)) {
    // What killed runs left in the cache goes the first time this run adds to it.
    sweep_stale_staging_once(cache_folder);
    auto temp = TempFile::create(cache_folder, ".vlmr-thumbnail-", ".jpg");
    if (!temp) return std::move(temp).take_error();
    auto read = source.path();
    if (!read) return std::move(read).take_error();
    std::vector<std::string> args =
        ffmpeg_input_args({.layout = FfmpegLayout::LevelFirst}, {}, *read);
    args.insert(args.end(),
                {"-frames:v", "1", "-vf", "scale=320:180:force_original_aspect_ratio=decrease",
                 "-q:v", "4", "-y", temp->path().native()});
    auto run = run_tool_streaming(tools.ffmpeg, args, {}, std::nullopt, cancel, ProgressSender(),
                                  ToolTask{"프레임 읽기", canonical});
    if (!run) return std::move(run).take_error();
    if (auto moved = move_without_replace(temp->path(), picture, CancelFlag())) {
      (void)temp->release();
    } else if (!is_regular_file_following_links(picture)) {
      return fail(fmt::format("failed to persist temporary file: {}", moved.error()));
    }
  }
  auto bytes = read_small_file(picture, kThumbnailFileLimit, "썸네일 크기 오류");
  if (!bytes) return std::move(bytes).take_error();
  thumbnail.jpeg.emplace(bytes->begin(), bytes->end());
  return thumbnail;
}

std::optional<ImageSize> read_image_header_size(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Enough for any JPEG's metadata segments before its frame header.
  auto head = read_up_to(fd, 1048576);
  ::close(fd);
  if (!head) return std::nullopt;
  const std::string& b = *head;
  static constexpr unsigned char kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (b.size() >= 24 && std::memcmp(b.data(), kPng, sizeof kPng) == 0 &&
      b.compare(12, 4, "IHDR") == 0) {
    auto be32 = [&](std::size_t at) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
             static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
             static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
             static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
    };
    return ImageSize{be32(16), be32(20)};
  }
  if (auto size = read_jpeg_size(b)) return ImageSize{size->width, size->height};
  return std::nullopt;
}

}  // namespace vlmr
