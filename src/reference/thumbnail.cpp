/*
 * Fetches a thumbnail over HTTPS and turns it into RGBA pixels. An address first passes the link
 * rules, then each request runs on its own curl handles, where callbacks collect status, redirect
 * target and body in a shared Transfer and check the peer's address before a socket is opened.
 * Redirects are followed here and not by curl, so each target is judged again before the next
 * request. A complete body goes to the decoder that matches its leading bytes, and an image that
 * is too narrow counts as a failure. Cancelling travels upward as an empty optional and becomes an
 * error text only in the two public fetch functions.
 */
#include "reference/thumbnail.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

#include "foundation/text.h"
#include "foundation/url.h"
#include "mediain/jpeg.h"
#include "mediain/png.h"
#include "net/curl_library.h"
#include "net/http_client.h"
#include "reference/image_decoders.h"
#include "reference/reference_url.h"

namespace vlmr {

namespace {

constexpr long kConnectTimeoutMs = 4000;
// Covers one request, not the whole fetch. With 5 redirects an address can take six requests, so
// up to 42 s.
constexpr long kRequestTimeoutMs = 7000;
constexpr int kCancelPollMs = 25;
constexpr int kMaxRedirects = 5;

// ---- Addresses ----

bool ipv4_public(const std::array<std::uint8_t, 4>& a) {
  const auto in = [&](std::uint8_t first, int bits, std::initializer_list<std::uint8_t> rest) {
    const std::uint32_t value = (std::uint32_t(a[0]) << 24) | (std::uint32_t(a[1]) << 16) |
                                (std::uint32_t(a[2]) << 8) | a[3];
    std::uint32_t net = std::uint32_t(first) << 24;
    // The second octet sits at bit 16, the third at 8 and the fourth at 0, so `rest` may hold at
    // most three.
    int shift = 16;
    for (auto r : rest) {
      net |= std::uint32_t(r) << shift;
      shift -= 8;
    }
    // Zero bits needs its own case, because shifting a 32-bit value by 32 is undefined.
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
    return (value & mask) == net;
  };
  // One match is enough to make the address non-public. The blocks cover private, loopback,
  // link-local, shared, documentation, benchmark, multicast and reserved ranges; the last one also
  // takes in the broadcast address.
  return !(in(0, 8, {}) || in(10, 8, {}) || in(100, 10, {64}) || in(127, 8, {}) ||
           in(169, 16, {254}) || in(172, 12, {16}) || in(192, 24, {0, 0}) || in(192, 24, {0, 2}) ||
           in(192, 24, {88, 99}) || in(192, 16, {168}) || in(198, 15, {18}) ||
           in(198, 24, {51, 100}) || in(203, 24, {0, 113}) || in(224, 4, {}) || in(240, 4, {}));
}

bool ipv6_public(const std::array<std::uint8_t, 16>& a) {
  static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0,    0,
                                                           0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped.begin(), kMapped.end(), a.begin()))
    return ipv4_public({a[12], a[13], a[14], a[15]});
  bool zero_head = true;  // ::/96: unspecified, loopback and the old compatible form
  for (int i = 0; i < 12; ++i) zero_head = zero_head && a[i] == 0;
  if (zero_head) return false;
  if ((a[0] & 0xfe) == 0xfc) return false;                  // unique local fc00::/7
  // The mask keeps the top two bits of the second byte, so this covers fe80 to febf (0x9a & 0xc0
  // is 0x80) and the next line covers fec0 to feff.
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;  // link-local fe80::/10
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return false;  // site-local fec0::/10
  if (a[0] == 0xff) return false;                           // multicast
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0d && a[3] == 0xb8) return false;  // docs
  // The last four bytes carry the IPv4 address that is really reached, so 64:ff9b::a00:1 is
  // refused as 10.0.0.1.
  if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xff && a[3] == 0x9b)                // NAT64
    return ipv4_public({a[12], a[13], a[14], a[15]});
  return true;
}

// Any other address family leaves the text empty, which is_public_ip_address cannot parse and so
// reports as not public.
std::string address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                sizeof text);
  } else if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                sizeof text);
  }
  return text;
}

// ---- One request ----

struct Transfer {
  // Borrowed from the caller of run_request and read by on_open_socket during the transfer.
  const ThumbnailNetwork* network = nullptr;
  CURL* easy = nullptr;
  std::string body;
  // Set together with `status` once the final header block ends. It separates a connection that
  // failed from a body that broke off.
  bool headers_done = false;
  long status = 0;
  bool too_large = false;
  std::string location;
  // Why on_open_socket refused an address; shown in place of curl's general connection error.
  std::string refusal;
  char error[CURL_ERROR_SIZE] = {};
};

// curl passes one header line per call, without a terminating NUL. Returning the line's length
// continues the transfer, and returning 0 aborts it, which makes curl report an error even when
// the stop was intended.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (starts_with(line, "HTTP/")) {
    // A new status line starts a new block, so a Location from an earlier interim response must
    // not carry over.
    t->location.clear();
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return n;  // an interim response; the real one follows
    // Recorded before the aborting returns below, so that download_thumbnail_image can still tell
    // a redirect or a refusal from a broken transfer.
    t->status = code;
    t->headers_done = true;
    // Neither a refusal's nor a redirect's body is wanted.
    if (code >= 300) return 0;
    // Stays -1 when the server states no length. Such a response passes here and is limited by the
    // running count in on_body.
    curl_off_t length = -1;
    curl().easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > static_cast<curl_off_t>(kThumbnailBodyLimit)) {
      t->too_large = true;
      return 0;
    }
    return n;
  }
  constexpr std::string_view kLocation = "location:";
  // Header names are case-insensitive, hence the lowering. Trimming also removes the line end.
  if (line.size() > kLocation.size() && ascii_lower(line.substr(0, kLocation.size())) == kLocation)
    t->location = std::string(trim_unicode_whitespace(line.substr(kLocation.size())));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Checked before appending, so the buffer never grows past the limit; a body of exactly the
  // limit is accepted.
  if (t->body.size() + n > kThumbnailBodyLimit) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// Every connection of a fetch passes here before its socket exists, so a
// name that resolves (or is routed) to a local address is never reached.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  const std::string text = address_text(&address->addr);
  bool allowed = is_public_ip_address(text);
  // Compared as text, so an extra address must be spelled as inet_ntop writes it, for example
  // "::1" and not "0:0:0:0:0:0:0:1".
  for (const auto& extra : t->network->allowed_addresses) allowed = allowed || extra == text;
  if (!allowed) {
    // curl may go on to another address of the same name and succeed, so a refusal text alone does
    // not mean that the request failed. It is read only when no final headers arrived.
    t->refusal = fmt::format("공개 주소가 아니어서 연결하지 않았습니다 ({})", text);
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the socket from being inherited by programs this process starts.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct CurlHandles {
  // These initialisers already call into the library, so load_curl must have succeeded before an
  // object of this type is made.
  CURL* easy = curl().easy_init();
  CURLM* multi = curl().multi_init();
  curl_slist* routes = nullptr;
  ~CurlHandles() {
    // The order matters: the easy handle leaves the multi handle before either is cleaned up, and
    // the route list goes last because curl keeps a pointer to it and does not copy it.
    if (multi && easy) curl().multi_remove_handle(multi, easy);
    if (easy) curl().easy_cleanup(easy);
    if (multi) curl().multi_cleanup(multi);
    curl().slist_free_all(routes);
  }
};

// Reads the bundle curl would use by default. A CA blob replaces that file instead of adding to
// it, so its text has to be included in the blob. Without a known or readable file the result is
// empty.
std::string system_ca_bundle(CURL* easy) {
  char* path = nullptr;
  if (curl().easy_getinfo(easy, CURLINFO_CAINFO, &path) != CURLE_OK || !path) return {};
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// kDone only says that the transfer ended; whether it worked is told by `code` and the Transfer.
enum class Outcome { kDone, kCancelled };

struct Response {
  Outcome outcome = Outcome::kDone;
  CURLcode code = CURLE_OK;
  Transfer transfer;
};

// Runs one GET to its end, checking the cancel flag every 25 ms.
Result<Response> run_request(const std::string& address, std::string_view user_agent,
                             const ThumbnailNetwork& network, const CancelFlag& cancel) {
  if (!load_curl()) return fail("썸네일 연결 실패: HTTP 클라이언트를 만들 수 없습니다");
  CurlHandles handles;
  if (!handles.easy || !handles.multi)
    return fail("썸네일 연결 실패: HTTP 클라이언트를 만들 수 없습니다");
  Response response;
  // curl holds pointers to this object for its callbacks and error buffer, so `response` must stay
  // in place while the transfer runs.
  Transfer& t = response.transfer;
  t.network = &network;
  t.easy = handles.easy;
  CURL* easy = handles.easy;
  curl().easy_setopt(easy, CURLOPT_URL, address.c_str());
  curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are left to download_thumbnail_image, which puts each target through redirect_target
  // before the next request.
  curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // No proxy from the environment: the address rule must judge the real peer.
  curl().easy_setopt(easy, CURLOPT_PROXY, "");
  curl().easy_setopt(easy, CURLOPT_NOPROXY, "*");
  // A compressed body is delivered as it was sent, so the size limit counts the received bytes and
  // cannot be passed by unpacking.
  curl().easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // Keeps curl from using signals for its timeouts, which matters in a program with several
  // threads.
  curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl().easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl().easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl().easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl().easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
  curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error);
  // curl copies string options, so the temporary string may end with this statement.
  if (!user_agent.empty())
    curl().easy_setopt(easy, CURLOPT_USERAGENT, std::string(user_agent).c_str());
  // A route changes only where the connection goes; the URL, and with it the host name checked in
  // the certificate, stays the same. IPv6 targets need brackets, or their colons would run into
  // the port. The routed address still passes on_open_socket, so a local one must also be listed
  // in `allowed_addresses`.
  for (const auto& route : network.routes) {
    const bool v6 = route.address.find(':') != std::string::npos;
    const std::string target = v6 ? "[" + route.address + "]" : route.address;
    const std::string entry = fmt::format("{}:443:{}:{}", route.host, target, route.port);
    handles.routes = curl().slist_append(handles.routes, entry.c_str());
  }
  if (handles.routes) curl().easy_setopt(easy, CURLOPT_CONNECT_TO, handles.routes);
  std::string ca;
  if (!network.extra_ca_pem.empty()) {
    ca = system_ca_bundle(easy) + "\n" + network.extra_ca_pem;
    curl_blob blob{ca.data(), ca.size(), CURL_BLOB_COPY};
    curl().easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }

  curl().multi_add_handle(handles.multi, easy);
  for (;;) {
    // Tested before the first multi_perform too, so a flag that is already set sends nothing.
    if (cancel.is_set()) {
      response.outcome = Outcome::kCancelled;
      return response;
    }
    int running = 0;
    if (curl().multi_perform(handles.multi, &running) != CURLM_OK) break;
    if (running == 0) break;
    // Returns early when a socket is ready; 25 ms is only the longest wait before the flag is read
    // again.
    curl().multi_poll(handles.multi, nullptr, 0, kCancelPollMs, nullptr);
  }
  int left = 0;
  // The multi interface reports a transfer's own result through this queue; the return value of
  // multi_perform covers only the multi handle.
  while (CURLMsg* message = curl().multi_info_read(handles.multi, &left)) {
    if (message->msg == CURLMSG_DONE) response.code = message->data.result;
  }
  return response;
}

std::string curl_error_text(const Response& response) {
  if (response.transfer.error[0] != '\0') return response.transfer.error;
  return curl().easy_strerror(response.code);
}

// The absolute form of a redirect target, resolved against `base`.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  CURLU* url = curl().url();
  if (!url) return std::nullopt;
  std::optional<std::string> resolved;
  char* text = nullptr;
  // Setting a relative URL on a handle that already holds one resolves it, so the base goes first:
  // "c.jpg" against the path /a/b.jpg gives /a/c.jpg. An absolute target replaces the base.
  if (curl().url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl().url_set(url, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      curl().url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) {
    resolved = text;
    // url_get allocates the text, and it has to be released with curl's own free.
    curl().free(text);
  }
  curl().url_cleanup(url);
  return resolved;
}

// A redirect is only followed to the same scheme, host and port, and only
// when the target passes the link rules again.
std::optional<std::string> redirect_target(const std::string& current,
                                           const std::string& location) {
  if (location.empty()) return std::nullopt;
  auto resolved = resolve_location(current, location);
  if (!resolved) return std::nullopt;
  auto from = parse_url(current);
  auto to = validate_public_video_link(*resolved);
  if (!from || !to) return std::nullopt;
  // The link rules alone would accept any public site, so this comparison is what ties a redirect
  // to the original server.
  if (to->scheme != from->scheme || to->host != from->host || to->port != from->port)
    return std::nullopt;
  return to->href;
}

// Downloads and decodes one address; nothing means cancelled.
std::optional<Result<RgbaImage>> download_thumbnail_image(std::string address,
                                                          std::string_view user_agent,
                                                          const ThumbnailNetwork& network,
                                                          const CancelFlag& cancel) {
  // The tests below run from the most specific cause to the least. on_header and on_body stop a
  // transfer on purpose, which leaves a curl error in `code`, so size and status must be looked at
  // before it.
  for (int redirects = 0;; ++redirects) {
    auto run = run_request(address, user_agent, network, cancel);
    if (!run) return Result<RgbaImage>(std::move(run).take_error());
    const Response& response = *run;
    if (response.outcome == Outcome::kCancelled) return std::nullopt;
    const Transfer& t = response.transfer;
    if (t.too_large) return Result<RgbaImage>(fail("썸네일 크기 제한 초과"));
    // A redirect past the fifth, or one whose target is refused, is not followed; it falls through
    // and is reported by its HTTP status.
    if (t.status >= 300 && t.status < 400 && redirects < kMaxRedirects) {
      if (auto next = redirect_target(address, t.location)) {
        address = std::move(*next);
        continue;
      }
    }
    // Status 0 means no final header block arrived, which is handled next as a connection failure.
    if (t.status != 0 && (t.status < 200 || t.status >= 300))
      return Result<RgbaImage>(
          fail(fmt::format("썸네일 HTTP {}", http_status_text(static_cast<unsigned>(t.status)))));
    if (!t.headers_done) {
      const std::string why = t.refusal.empty() ? curl_error_text(response) : t.refusal;
      return Result<RgbaImage>(fail(fmt::format("썸네일 연결 실패: {}", why)));
    }
    // The headers were fine but the body did not arrive completely, for example because the time
    // ran out.
    if (response.code != CURLE_OK)
      return Result<RgbaImage>(
          fail(fmt::format("썸네일 읽기 실패: {}", curl_error_text(response))));
    return decode_thumbnail_image(t.body);
  }
}

Result<RgbaImage> cancelled() { return fail(std::string(kCancelledText)); }

// ---- Decoding ----

// The limits are checked from the header first, as for every other format.
Result<RgbaImage> decode_jpeg(std::string_view bytes) {
  auto size = read_jpeg_size(bytes);
  if (!size) return std::move(size).take_error();
  if (size->width > kThumbnailMaxSide || size->height > kThumbnailMaxSide)
    return fail(oversized_image_text(size->width, size->height));
  // Four bytes per pixel at the largest size. The 64-bit first factor makes the whole product
  // 64-bit.
  const JpegLimits limits{kThumbnailMaxSide, kThumbnailMaxSide,
                          std::uint64_t{kThumbnailMaxSide} * kThumbnailMaxSide * 4,
                          kThumbnailDecoderMemory};
  return decode_jpeg_rgba(bytes, limits);
}

Result<RgbaImage> decode_png(std::string_view bytes) {
  auto image = decode_png_rgba(bytes, [](std::uint32_t width, std::uint32_t height) -> Status {
    if (width > kThumbnailMaxSide || height > kThumbnailMaxSide)
      return fail(oversized_image_text(width, height));
    return {};
  });
  // The prefix is added here, so decode_thumbnail_image passes a PNG error on unchanged; for the
  // other formats it adds the prefix itself.
  if (!image) return fail(fmt::format("썸네일 이미지 오류: {}", image.error()));
  return image;
}

}  // namespace

bool is_public_ip_address(std::string_view address) {
  // inet_pton needs a terminated string, which a view does not promise. Text that is neither form
  // of address, such as a host name or a bracketed IPv6 address, counts as not public.
  const std::string text(address);
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return ipv4_public(v4);
  std::array<std::uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return ipv6_public(v6);
  return false;
}

Result<RgbaImage> decode_thumbnail_image(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // A placeholder that each path below either replaces or leaves by returning.
  Result<RgbaImage> decoded = fail("");
  // Formats are told by their leading bytes, and each length test comes before the bytes are read,
  // so empty or tiny input ends as an undetermined format.
  if (bytes.size() >= 3 && data[0] == 0xff && data[1] == 0xd8 && data[2] == 0xff) {
    decoded = decode_jpeg(bytes);
    if (!decoded) return fail(fmt::format("썸네일 이미지 오류: {}", decoded.error()));
  } else if (bytes.size() >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0) {
    decoded = decode_png(bytes);
    if (!decoded) return decoded;
  } else {
    // Told by content like the two above; each decoder checks the size first.
    Result<RgbaImage> (*decode)(std::string_view) = nullptr;
    // Other formats share the RIFF container, so the tag at offset 8, after the four length bytes,
    // must match as well.
    if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP")
      decode = decode_webp_image;
    else if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a"))
      decode = decode_gif_image;
    else if (bytes.size() >= 18 && bytes.starts_with("BM"))
      decode = decode_bmp_image;
    if (!decode) return fail("썸네일 이미지 오류: The image format could not be determined");
    decoded = decode(bytes);
    if (!decoded) return fail(fmt::format("썸네일 이미지 오류: {}", decoded.error()));
  }
  // Applies to every format after decoding. For a video site thumbnail this failure on the first
  // file also leads to the second one.
  if (decoded->width < kThumbnailMinWidth)
    return fail("고해상도 썸네일을 제공하지 않는 영상입니다.");
  return decoded;
}

Result<RgbaImage> fetch_video_site_thumbnail(std::string_view video_id, const CancelFlag& cancel,
                                             const ThumbnailNetwork& network) {
  const auto address = [&](std::string_view file) {
    return fmt::format("https://{}/vi/{}/{}", kVideoSiteThumbnailHost, video_id, file);
  };
  auto best = download_thumbnail_image(address("maxresdefault.jpg"), kVideoSiteThumbnailAgent,
                                       network, cancel);
  // Cancelling must end here; treated as an ordinary failure, it would start the fallback request.
  if (!best) return cancelled();
  // Any failure, from a missing file to a narrow image, leads to the smaller file. The first error
  // is dropped, and the caller sees the result of the second fetch.
  if (best->ok()) return std::move(*best);
  auto fallback =
      download_thumbnail_image(address("hqdefault.jpg"), kVideoSiteThumbnailAgent, network, cancel);
  if (!fallback) return cancelled();
  return std::move(*fallback);
}

Result<RgbaImage> fetch_thumbnail(std::string_view address, const CancelFlag& cancel,
                                  const ThumbnailNetwork& network) {
  auto parsed = validate_public_video_link(address);
  if (!parsed) return std::move(parsed).take_error();
  // The link rules also accept plain HTTP, so the scheme is checked separately.
  if (parsed->scheme != "https") return fail("HTTPS 썸네일 주소가 필요합니다.");
  // The empty agent leaves curl's user agent option unset.
  auto image = download_thumbnail_image(parsed->href, {}, network, cancel);
  if (!image) return cancelled();
  return std::move(*image);
}

}  // namespace vlmr
