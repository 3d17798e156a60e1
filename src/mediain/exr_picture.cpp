#include "mediain/exr_picture.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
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

Result<std::vector<std::string>> exr_picture_channel_args(std::span<const ExrChannel> channels,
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
  if (!picture) return std::vector<std::string>();  // oiiotool reads it as it is

  // Red, green, blue and alpha, from the channel of each (luminance for
  // all three colours of a grey picture).
  std::array<std::optional<std::size_t>, 4> sources = {
      picture->roles[0], picture->roles[1], picture->roles[2], picture->roles[kAlphaRole]};
  if (grey)
    sources = {picture->roles[kLuminanceRole], picture->roles[kLuminanceRole],
               picture->roles[kLuminanceRole], picture->roles[kAlphaRole]};
  std::size_t used = 0;
  for (const auto& role : picture->roles) used += role ? 1 : 0;
  // The file is its picture: R, G, B (and A) and nothing else.
  if (!grey && !picture->roles[kLuminanceRole] && used == channels.size())
    return std::vector<std::string>();
  std::vector<std::string> chosen;
  for (std::size_t role = 0; role < sources.size(); ++role) {
    if (!sources[role]) continue;
    const std::string& name = channels[*sources[role]].name;
    // oiiotool splits its channel list at "," and a new name from the old at "=".
    if (name.find_first_of(",=") != std::string::npos)
      return fail(fmt::format("EXR 채널 이름에 쉼표나 등호가 있어 고를 수 없습니다 ({}): {}",
                              utf8_lossy(name), utf8_lossy(path.native())));
    const char role_name = kRoleNames[role];
    chosen.push_back(
        name.size() == 1 && name[0] == role_name ? name : fmt::format("{}={}", role_name, name));
  }
  return std::vector<std::string>{"--ch", fmt::format("{}", fmt::join(chosen, ","))};
}

bool ffmpeg_reads_exr(const ExrHeader& header) {
  // The compressions up to B44A; DWAA (8), DWAB (9) and any later are not.
  constexpr int kLastDirect = 7;
  if (header.multi_part || header.compression < 0 || header.compression > kLastDirect) return false;
  // Its decoder takes only these names at the top level, in any case: a
  // colour picture needs all three colours.
  constexpr std::string_view kColours[] = {"R", "G", "B"};
  bool colours[3] = {false, false, false};
  for (const ExrChannel& channel : header.channels) {
    const std::string name = ascii_upper(channel.name);
    if (name == "Y") return true;
    for (std::size_t i = 0; i < 3; ++i) colours[i] = colours[i] || name == kColours[i];
  }
  return colours[0] && colours[1] && colours[2];
}

Result<std::vector<std::string>> exr_reading_args(const ExrHeader& header, const fs::path& input,
                                                  const fs::path& output,
                                                  const fs::path& user_path) {
  auto picture = exr_picture_channel_args(header.channels, user_path);
  if (!picture) return std::move(picture).take_error();
  std::vector<std::string> args(kOiiotoolLiteralNames.begin(), kOiiotoolLiteralNames.end());
  args.push_back("--nosoftwareattrib");
  // Only the picture's channels are decoded (a render's passes cost the
  // reading nothing), where their names can be listed: oiiotool splits an
  // input's options at ":".
  if (picture->size() == 2) {
    std::vector<std::string_view> sources;
    for (std::string_view rest = (*picture)[1]; !rest.empty();) {
      std::string_view item = rest.substr(0, rest.find(','));
      rest.remove_prefix(std::min(rest.size(), item.size() + 1));
      item.remove_prefix(item.find('=') == std::string_view::npos ? 0 : item.find('=') + 1);
      if (std::find(sources.begin(), sources.end(), item) == sources.end()) sources.push_back(item);
    }
    const std::string listed = fmt::format("{}", fmt::join(sources, ","));
    if (listed.find(':') == std::string::npos) args.push_back("-i:ch=" + listed);
  }
  args.push_back(input.native());
  args.insert(args.end(), picture->begin(), picture->end());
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
  return reading;
}

std::shared_ptr<const PictureReading> needed_picture_reading(const fs::path& oiiotool,
                                                             const fs::path& input) {
  if (oiiotool.empty()) return nullptr;
  // The file's first bytes tell an OpenEXR file, whatever its name, as they
  // tell ffmpeg which decoder to take.
  auto head = read_image_head(input, 4);
  if (!head || !has_image_signature("exr", *head)) return nullptr;
  auto header = exr_header(input);
  // A header that does not read is refused by the checks ffmpeg's own
  // reading makes.
  if (!header || ffmpeg_reads_exr(*header)) return nullptr;
  return exr_picture_reading(oiiotool, std::move(*header), input);
}

}  // namespace vlmr
