#include "mediain/exr_picture.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>

#include "foundation/text.h"

namespace vlmr {

namespace fs = std::filesystem;

namespace {

// The channels of one layer (the names sharing the text before their last
// "."; none for the top level) that stand for red, green, blue, alpha and
// luminance, as indexes into the file's channel list.
struct PictureLayer {
  std::string_view prefix;
  std::array<std::optional<std::size_t>, 5> roles;  // R, G, B, A, Y

  bool has_rgb() const { return roles[0] && roles[1] && roles[2]; }
  bool has_luminance_alpha() const { return roles[3] && roles[4]; }
  // The layer's name: its prefix without the final ".".
  std::string_view name() const { return prefix.substr(0, prefix.empty() ? 0 : prefix.size() - 1); }
  // A render's picture by name: the last part of the layer's name is one
  // that renderers give their combined result.
  bool named_as_picture() const {
    const std::string_view layer = name();
    const auto dot = layer.rfind('.');
    const std::string last =
        ascii_lower(dot == std::string_view::npos ? layer : layer.substr(dot + 1));
    return last == "combined" || last == "beauty" || last == "rgba" || last == "main";
  }
};

constexpr std::string_view kRoleNames = "RGBAY";
constexpr std::size_t kAlphaRole = 3, kLuminanceRole = 4;

// The layers in the order their first channel comes in the file.
std::vector<PictureLayer> picture_layers(std::span<const ExrChannel> channels) {
  std::vector<PictureLayer> layers;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const std::string_view name = channels[i].name;
    const auto dot = name.rfind('.');
    const std::string_view prefix = dot == std::string_view::npos ? "" : name.substr(0, dot + 1);
    const std::string_view suffix = name.substr(prefix.size());
    auto layer = std::find_if(layers.begin(), layers.end(),
                              [&](const PictureLayer& l) { return l.prefix == prefix; });
    if (layer == layers.end()) layer = layers.insert(layers.end(), PictureLayer{prefix, {}});
    if (suffix.size() != 1) continue;
    const auto role = kRoleNames.find(ascii_upper(suffix)[0]);
    if (role == std::string_view::npos) continue;
    // An upper-case name wins over a lower-case one of the same role.
    std::optional<std::size_t>& slot = layer->roles[role];
    if (!slot || channels[*slot].name.back() != kRoleNames[role]) slot = i;
  }
  return layers;
}

// `names` joined with ", ", at most kListedChannelLimit of them.
template <class Names>
std::string listed_channels(const Names& names) {
  std::vector<std::string_view> shown;
  for (std::string_view name : names) {
    if (shown.size() == kListedChannelLimit) {
      shown.push_back("…");
      break;
    }
    shown.push_back(name);
  }
  return utf8_lossy(fmt::format("{}", fmt::join(shown, ", ")));
}

}  // namespace

namespace {

// One channel of the picture: its role ('R', 'G', 'B' or 'A') and the
// file's channel it is read from.
struct PictureChannel {
  char role;
  std::string_view source;
};

// The file's channels a picture is read from, as indexes into its channel
// list: red, green, blue (one luminance for all three of a grey picture)
// and alpha, where it has one.
using PictureSources = std::array<std::optional<std::size_t>, 4>;

// The picture exr_picture_channel_args chooses, by the channels it is read
// from; nothing where the file holds none of the pictures it knows.
Result<std::optional<PictureSources>> find_picture(std::span<const ExrChannel> channels,
                                                   const fs::path& path) {
  std::vector<std::string_view> subsampled;
  for (const ExrChannel& channel : channels)
    if (channel.x_sampling != 1 || channel.y_sampling != 1) subsampled.push_back(channel.name);
  if (!subsampled.empty())
    return fail(fmt::format("EXR의 서브샘플링된 채널은 변환할 수 없습니다 ({}): {}",
                            listed_channels(subsampled), utf8_lossy(path.native())));

  const std::vector<PictureLayer> layers = picture_layers(channels);
  // The picture: the layer named as one, else R, G, B at the top level,
  // else the top level's luminance with alpha, made grey, else the first
  // layer holding R, G, B; without any, luminance with alpha, made grey.
  const PictureLayer* picture = nullptr;
  std::vector<std::string_view> named;
  for (const PictureLayer& layer : layers) {
    if (!layer.has_rgb() || !layer.named_as_picture()) continue;
    if (!picture) picture = &layer;
    named.push_back(layer.name());
  }
  if (named.size() > 1)
    return fail(fmt::format("EXR에 그림 레이어가 여러 개 있어 고를 수 없습니다 ({}): {}",
                            listed_channels(named), utf8_lossy(path.native())));
  for (const PictureLayer& layer : layers)
    if (!picture && layer.prefix.empty() && layer.has_rgb()) picture = &layer;
  // The top level's own picture comes before any pass: its luminance with
  // its alpha before a layer's colours.
  bool grey = false;
  const auto take_grey = [&](bool (*fits)(const PictureLayer&)) {
    for (const PictureLayer& layer : layers)
      if (!picture && fits(layer)) {
        picture = &layer;
        grey = true;
      }
  };
  take_grey([](const PictureLayer& l) { return l.prefix.empty() && l.has_luminance_alpha(); });
  for (const PictureLayer& layer : layers)
    if (!picture && layer.has_rgb()) picture = &layer;
  take_grey([](const PictureLayer& l) { return l.has_luminance_alpha(); });
  // Luminance beside channels that are no colours (luminance-chroma's
  // chroma): grey, as the video roads read it, never those channels as
  // red, green and blue.
  if (channels.size() > 1)
    take_grey([](const PictureLayer& l) { return l.prefix.empty() && l.roles[kLuminanceRole]; });
  if (!picture) return std::optional<PictureSources>();
  // Red, green, blue and alpha, from the channel of each (luminance for
  // all three colours of a grey picture).
  if (grey)
    return std::optional<PictureSources>(
        PictureSources{picture->roles[kLuminanceRole], picture->roles[kLuminanceRole],
                       picture->roles[kLuminanceRole], picture->roles[kAlphaRole]});
  return std::optional<PictureSources>(PictureSources{
      picture->roles[0], picture->roles[1], picture->roles[2], picture->roles[kAlphaRole]});
}

// The picture exr_picture_channel_args chooses, channel by channel; nothing
// where oiiotool reads the file as it is.
using PictureChoice = std::optional<std::vector<PictureChannel>>;
Result<PictureChoice> choose_picture(std::span<const ExrChannel> channels, const fs::path& path) {
  auto found = find_picture(channels, path);
  if (!found) return std::move(found).take_error();
  if (!*found) return PictureChoice();  // oiiotool reads it as it is
  const PictureSources& sources = **found;
  const bool grey = sources[0] == sources[1];
  const auto used = static_cast<std::size_t>(
      std::count_if(sources.begin(), sources.end(), [](const auto& source) { return source; }));
  // The file is its picture: R, G, B (and A) and nothing else.
  if (!grey && used == channels.size()) return PictureChoice();
  std::vector<PictureChannel> chosen;
  for (std::size_t role = 0; role < sources.size(); ++role) {
    if (!sources[role]) continue;
    const std::string& name = channels[*sources[role]].name;
    // oiiotool splits its channel list at "," and a new name from the old at "=".
    if (name.find_first_of(",=") != std::string::npos)
      return fail(fmt::format("EXR 채널 이름에 쉼표나 등호가 있어 고를 수 없습니다 ({}): {}",
                              utf8_lossy(name), utf8_lossy(path.native())));
    chosen.push_back({kRoleNames[role], name});
  }
  return PictureChoice(std::move(chosen));
}

// oiiotool's arguments that choose `chosen` (none: the file as it is).
std::vector<std::string> picture_channel_args(const PictureChoice& chosen) {
  if (!chosen) return {};
  std::vector<std::string> named;
  for (const PictureChannel& channel : *chosen)
    named.push_back(channel.source.size() == 1 && channel.source[0] == channel.role
                        ? std::string(channel.source)
                        : fmt::format("{}={}", channel.role, channel.source));
  return {"--ch", fmt::format("{}", fmt::join(named, ","))};
}

}  // namespace

std::vector<std::string> oiiotool_literal_args(std::vector<std::string> args) {
  args.insert(args.begin(), kOiiotoolLiteralNames.begin(), kOiiotoolLiteralNames.end());
  return args;
}

Result<std::vector<std::string>> exr_picture_channel_args(std::span<const ExrChannel> channels,
                                                          const fs::path& path) {
  auto chosen = choose_picture(channels, path);
  if (!chosen) return std::move(chosen).take_error();
  return picture_channel_args(*chosen);
}

namespace {

// The attributes ffmpeg's OpenEXR reader takes: each by name and type,
// where at least `least` bytes are left from its name on, with the bytes
// of its value it reads.
enum class ValueRead { Fixed, List, String, Preview };
struct TakenAttribute {
  std::string_view name, type;
  std::uint64_t least;
  ValueRead read;
  std::uint64_t bytes = 0;  // a Fixed value's
};
constexpr TakenAttribute kFfmpegTakes[] = {
    {"channels", "chlist", 38, ValueRead::List},
    {"dataWindow", "box2i", 31, ValueRead::Fixed, 16},
    {"displayWindow", "box2i", 34, ValueRead::Fixed, 16},
    {"lineOrder", "lineOrder", 25, ValueRead::Fixed, 1},
    {"pixelAspectRatio", "float", 31, ValueRead::Fixed, 4},
    {"compression", "compression", 29, ValueRead::Fixed, 1},
    {"tiles", "tiledesc", 22, ValueRead::Fixed, 9},
    {"writer", "string", 1, ValueRead::String},
    {"framesPerSecond", "rational", 33, ValueRead::Fixed, 8},
    {"chunkCount", "int", 23, ValueRead::Fixed, 4},
    {"type", "string", 16, ValueRead::String},
    {"preview", "preview", 16, ValueRead::Preview},
};

// Of a value it does not take (and of a string it does), ffmpeg keeps this
// many bytes and reads on past them, whatever the value's size; a name or
// type is read to its NUL or this many bytes.
constexpr std::uint64_t kFfmpegKeptBytes = 255;

const TakenAttribute* ffmpeg_takes(std::string_view name, std::string_view type) {
  for (const TakenAttribute& taken : kFfmpegTakes)
    if (taken.name == name && taken.type == type) return &taken;
  return nullptr;
}

// The bit of the attribute `name` among those ffmpeg takes, by its name
// alone; none for any other.
std::uint32_t taken_bit(std::string_view name) {
  static_assert(std::size(kFfmpegTakes) <= 32);
  for (std::size_t i = 0; i < std::size(kFfmpegTakes); ++i)
    if (kFfmpegTakes[i].name == name) return std::uint32_t{1} << i;
  return 0;
}

}  // namespace

Status FfmpegExrHeaderWalk::attribute(std::uint64_t offset, std::string_view name,
                                      std::string_view type, std::uint32_t size) {
  // Held twice, whatever its type: ffmpeg and OpenEXR read different values.
  if (const std::uint32_t bit = taken_bit(name)) {
    lost_ = lost_ || (taken_ & bit) != 0;
    taken_ |= bit;
  }
  if (auto caught = catch_up(offset); !caught) return caught;
  if (lost_) return {};
  // An attribute ffmpeg read past as part of another's value is lost to it.
  if (at_ > offset) {
    if (ffmpeg_takes(name, type)) lost_ = true;
    return {};
  }
  return step_in_place(offset, name, type, size);
}

Result<bool> FfmpegExrHeaderWalk::ends_at(std::uint64_t offset) {
  if (auto caught = catch_up(offset); !caught) return std::move(caught).take_error();
  return !lost_ && at_ == offset;
}

Status FfmpegExrHeaderWalk::catch_up(std::uint64_t offset) {
  while (!lost_ && at_ < offset) {
    if (auto step = step_out_of_place(); !step) return step;
  }
  return {};
}

Status FfmpegExrHeaderWalk::step_in_place(std::uint64_t offset, std::string_view name,
                                          std::string_view type, std::uint32_t size) {
  using image_end_detail::le;
  const std::uint64_t end = file_.size();
  const std::uint64_t value = offset + name.size() + 1 + type.size() + 1 + 4;
  const TakenAttribute* taken = ffmpeg_takes(name, type);
  if (taken && end - offset < taken->least) taken = nullptr;  // read as one it does not take
  if (!taken) {
    // Its size is read as a signed number: past 2 GiB it keeps the rest.
    at_ = size > INT32_MAX ? end
                           : std::min(end, value + std::min<std::uint64_t>(size, kFfmpegKeptBytes));
    return {};
  }
  // A size past the file's end is read as none, which it refuses (or
  // reads nothing of): nothing it reads is the header's then.
  if (size == 0 || size > INT32_MAX || size > end - value) {
    lost_ = true;
    return {};
  }
  switch (taken->read) {
    case ValueRead::Fixed:
      at_ = value + taken->bytes;
      break;
    case ValueRead::String:
      at_ = value + std::min<std::uint64_t>(size, kFfmpegKeptBytes);
      break;
    case ValueRead::Preview: {
      auto extent = file_.at(value, 8);
      if (!extent) return std::move(extent).take_error();
      if (extent->size() < 8) {
        lost_ = true;
        break;
      }
      const std::uint64_t pixels = le(*extent, 0, 4) * le(*extent, 4, 4);
      const std::uint64_t left = end - value - 8;
      if (pixels > left / 4 || 4 * pixels >= left) {
        lost_ = true;  // it refuses a preview that leaves nothing behind it
        break;
      }
      at_ = value + 8 + 4 * pixels;
      break;
    }
    case ValueRead::List: {
      // Each channel: its name to its NUL, then 16 bytes, while 19 bytes
      // are left; then one byte more.
      auto list = file_.at(value, size);
      if (!list) return std::move(list).take_error();
      const std::string_view bytes = *list;
      std::size_t at = 0;
      while (bytes.size() - at >= 19) {
        const auto nul = bytes.find('\0', at);
        at = nul == std::string_view::npos ? bytes.size() : nul + 1;
        if (bytes.size() - at < 4) {
          lost_ = true;  // "Incomplete header."
          return {};
        }
        at = std::min(bytes.size(), at + 16);
      }
      at_ = value + at + 1;
      break;
    }
  }
  return {};
}

Status FfmpegExrHeaderWalk::step_out_of_place() {
  using image_end_detail::le;
  const std::uint64_t end = file_.size();
  // Enough for a name, a type and a size as ffmpeg reads them.
  auto window = file_.at(at_, 2 * (kFfmpegKeptBytes + 1) + 4);
  if (!window) return std::move(window).take_error();
  const std::string_view bytes = *window;
  // A NUL here ends its header where the header does not end, and a name
  // and type it takes here would be read from bytes of another value.
  if (bytes.empty() || bytes[0] == '\0') {
    lost_ = true;
    return {};
  }
  const auto string_at = [&](std::size_t from) {
    return from >= bytes.size() ? std::string_view()
                                : bytes.substr(from, bytes.find('\0', from) - from);
  };
  const std::string_view name = string_at(0);
  if (ffmpeg_takes(name, string_at(name.size() + 1)) || end - at_ <= 9) {
    lost_ = true;
    return {};
  }
  std::size_t at = 0;
  for (int field = 0; field < 2; ++field) {  // the name, then the type
    std::size_t read = 0;
    while (read < kFfmpegKeptBytes && at < bytes.size() && bytes[at] != '\0') ++at, ++read;
    ++at;  // one byte skipped, a NUL or not
  }
  if (at + 4 > bytes.size()) {
    lost_ = true;
    return {};
  }
  const auto size = static_cast<std::int32_t>(static_cast<std::uint32_t>(le(bytes, at, 4)));
  const std::uint64_t value = at_ + at + 4;
  at_ = size < 0 ? end
                 : std::min(end, value + std::min<std::uint64_t>(static_cast<std::uint64_t>(size),
                                                                 kFfmpegKeptBytes));
  return {};
}

namespace {

// What ffmpeg's decoder reads a channel named `name` as: red (0), green
// (1), blue (2) or alpha (3); none (-1) for a channel it leaves out.
int ffmpeg_role(std::string_view name) {
  if (name.size() != 1) return -1;
  switch (ascii_upper(name)[0]) {
    case 'R':
    case 'X':
    case 'U':
      return 0;
    case 'G':
    case 'V':
    case 'Y':
      return 1;
    case 'B':
    case 'Z':
    case 'W':
      return 2;
    case 'A':
      return 3;
    default:
      return -1;
  }
}

// The picture the image tool reads of a file of `channels`: the one
// find_picture finds, or a file's one channel as grey; nothing where it
// finds none or refuses the file.
std::optional<PictureSources> image_tool_picture(std::span<const ExrChannel> channels) {
  auto found = find_picture(channels, {});
  if (!found) return std::nullopt;
  if (!*found && channels.size() == 1) return PictureSources{0, 0, 0, std::nullopt};
  return *found;
}

}  // namespace

bool ffmpeg_reads_exr(const ExrHeader& header) {
  // The compressions up to B44A; DWAA (8), DWAB (9) and any later are not.
  constexpr int kLastDirect = 7;
  if (header.multi_part || header.deep || !header.ffmpeg_keeps_place || header.compression < 0 ||
      header.compression > kLastDirect)
    return false;
  // Its channels: the first of each role, all of one pixel type; it fails
  // past ten more of the roles it has, and on a subsampled channel or a
  // pixel type it does not know.
  constexpr int kMostRepeatedRoles = 10;
  constexpr std::uint32_t kLastPixelType = 2;
  PictureSources roles;
  std::uint32_t letters = 0;  // the top level's one-letter names, in any case
  int repeated = 0;
  for (std::size_t i = 0; i < header.channels.size(); ++i) {
    const ExrChannel& channel = header.channels[i];
    if (channel.x_sampling != 1 || channel.y_sampling != 1 || channel.pixel_type > kLastPixelType)
      return false;
    if (const char letter = ascii_upper(channel.name)[0];
        channel.name.size() == 1 && letter >= 'A' && letter <= 'Z')
      letters |= std::uint32_t{1} << (letter - 'A');
    const int role = ffmpeg_role(channel.name);
    if (role < 0) continue;
    std::optional<std::size_t>& slot = roles[static_cast<std::size_t>(role)];
    if (slot) {
      if (++repeated > kMostRepeatedRoles) return false;
      continue;
    }
    for (const auto& taken : roles)
      if (taken && header.channels[*taken].pixel_type != channel.pixel_type) return false;
    slot = i;
  }
  const auto has = [&](std::string_view names) {
    return std::all_of(names.begin(), names.end(),
                       [&](char name) { return letters & (std::uint32_t{1} << (name - 'A')); });
  };
  const auto has_any = [&](std::string_view names) {
    return std::any_of(names.begin(), names.end(),
                       [&](char name) { return letters & (std::uint32_t{1} << (name - 'A')); });
  };
  // Its combinations; any other is "Uncommon channel combination".
  const bool grey = has("Y") && !has_any("RGBUVXZ");
  if (!grey && !has("RGB") && !has("XYZ") && !has("YUV")) return false;
  // A colour picture needs each colour ("Missing blue channel").
  if (!grey && !(roles[0] && roles[1] && roles[2])) return false;
  // The picture it makes must be the program's picture of the file.
  const PictureSources read = grey ? PictureSources{roles[1], roles[1], roles[1], roles[3]} : roles;
  return image_tool_picture(header.channels) == read;
}

Result<std::vector<std::string>> exr_reading_args(const ExrHeader& header, const fs::path& input,
                                                  const fs::path& output,
                                                  const fs::path& user_path) {
  if (header.deep) return fail(deep_exr_text(user_path));
  auto chosen = choose_picture(header.channels, user_path);
  if (!chosen) return std::move(chosen).take_error();
  // What oiiotool writes of a file without a picture it knows is the file's
  // channels as they are, which ffmpeg reads as a picture only where they
  // are one luminance.
  const auto one_luminance = [&] {
    return header.channels.size() == 1 && ascii_upper(header.channels.front().name) == "Y";
  };
  if (!*chosen && !find_picture(header.channels, user_path)->has_value() && !one_luminance()) {
    std::vector<std::string_view> names;
    for (const ExrChannel& channel : header.channels) names.push_back(channel.name);
    return fail(fmt::format("EXR에 그림 채널(R, G, B 또는 Y)이 없어 변환할 수 없습니다 ({}): {}",
                            listed_channels(names), utf8_lossy(user_path.native())));
  }
  std::vector<std::string> args = oiiotool_literal_args({"--nosoftwareattrib"});
  // Only the picture's channels are decoded (a render's passes cost the
  // reading nothing), where their names can be listed: oiiotool splits an
  // input's options at ":".
  if (*chosen) {
    std::vector<std::string_view> sources;
    for (const PictureChannel& channel : **chosen)
      if (std::find(sources.begin(), sources.end(), channel.source) == sources.end())
        sources.push_back(channel.source);
    const std::string listed = fmt::format("{}", fmt::join(sources, ","));
    if (listed.find(':') == std::string::npos) args.push_back("-i:ch=" + listed);
  }
  args.push_back(input.native());
  const std::vector<std::string> picture = picture_channel_args(*chosen);
  args.insert(args.end(), picture.begin(), picture.end());
  args.insert(args.end(), {"--eraseattrib", ".*", "--scanline", "--compression", "none", "-o",
                           output.native()});
  return args;
}

std::shared_ptr<const PictureReading> exr_picture_reading(fs::path oiiotool, ExrHeader header,
                                                          fs::path user_path) {
  auto reading = std::make_shared<PictureReading>();
  reading->program = std::move(oiiotool);
  reading->args = [header = std::move(header), user_path = std::move(user_path)](
                      const fs::path& input, const fs::path& output) {
    return exr_reading_args(header, input, output, user_path);
  };
  // oiiotool reads picture after picture in one run; each is dropped once
  // written.
  reading->chain_end = std::vector<std::string>{"--pop"};
  return reading;
}

std::shared_ptr<const PictureReading> needed_picture_reading(const fs::path& oiiotool,
                                                             const fs::path& input) {
  if (oiiotool.empty()) return nullptr;
  // The header's first bytes tell an OpenEXR file, whatever its name, as
  // they tell ffmpeg which decoder to take; a file that is none, or whose
  // header does not read, is left to the checks ffmpeg's own reading makes.
  auto header = exr_header(input);
  if (!header) return nullptr;
  return needed_picture_reading(oiiotool, std::move(*header), input);
}

std::shared_ptr<const PictureReading> needed_picture_reading(const fs::path& oiiotool,
                                                             ExrHeader header,
                                                             const fs::path& input) {
  if (oiiotool.empty() || ffmpeg_reads_exr(header)) return nullptr;
  return exr_picture_reading(oiiotool, std::move(header), input);
}

}  // namespace vlmr
