#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/progress.h"
#include "foundation/result.h"
#include "mediain/rgba_image.h"

namespace vlmr {

inline constexpr std::size_t kThumbnailBodyLimit = 4194304;
inline constexpr std::uint32_t kThumbnailMaxSide = 4096;
inline constexpr std::size_t kThumbnailDecoderMemory = 67108864;
inline constexpr std::uint32_t kThumbnailMinWidth = 320;
inline constexpr std::string_view kVideoSiteThumbnailHost = "i.ytimg.com";
inline constexpr std::string_view kVideoSiteThumbnailAgent =
    "VLMR-Encoder-Brisa/0.1 reference-preview";

// Where thumbnail requests may connect. The default is the only one the
// application uses: names are looked up normally and only public addresses
// are ever connected to.
struct ThumbnailNetwork {
  // A host whose connections go to `address`:`port` instead of its name
  // lookup; the address is still judged by the address rule.
  struct Route {
    std::string host;
    std::string address;
    std::uint16_t port = 443;
  };
  std::vector<Route> routes;
  std::string extra_ca_pem;  // trusted beside the system's certificates
  // IP literals connected to although they are not public.
  std::vector<std::string> allowed_addresses;
};

// The video site's thumbnail of `video_id`: "maxresdefault.jpg", or when
// that fails for any reason "hqdefault.jpg".
Result<RgbaImage> fetch_video_site_thumbnail(std::string_view video_id, const CancelFlag& cancel,
                                             const ThumbnailNetwork& network = {});

// The image at a public HTTPS address.
Result<RgbaImage> fetch_thumbnail(std::string_view address, const CancelFlag& cancel,
                                  const ThumbnailNetwork& network = {});

// JPEG, PNG, WebP, GIF or BMP (told by content) within the size limits,
// checked before any pixel is decoded, as RGBA (the first frame of an
// animation); narrower than 320 pixels is refused.
Result<RgbaImage> decode_thumbnail_image(std::string_view bytes);

// Whether an IP address (text form) may be connected to: not loopback,
// private, link-local, shared (100.64/10), multicast, unspecified,
// documentation or otherwise reserved; IPv4-mapped IPv6 addresses are
// judged by their IPv4 part. Anything that is no IP literal is not public.
bool is_public_ip_address(std::string_view address);

}  // namespace vlmr
