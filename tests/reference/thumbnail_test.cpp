/*
 * Runs the thumbnail fetcher and decoder against images made on the spot with ffmpeg. A network
 * test describes the server's answers as JSON routes, starts ThumbnailHost as a child process in a
 * TempDir, and passes its network() to the fetch call, which leads the host names in the URLs to
 * 127.0.0.1. The log the child writes then shows which requests really arrived. The address and
 * decoder tests call their functions directly and need no server. A fixture file must exist before
 * the fetch that makes the server read it, and the TempDir must outlive the host.
 */
#include "reference/thumbnail.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "reference/reference_url.h"
#include "reference_test_support.h"
#include "toolrun/process.h"

// POSIX leaves the declaration of this variable to the program. posix_spawn gets it so that the
// child runs with the same environment as the test.
extern char** environ;

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A second name beside the video site's own host. It must stand in both the certificate and the
// routes, or fetches built with at() fail before any rule under test is reached.
constexpr const char* kHost = "img.vlmr-stand-in.net";

// Returns void because ASSERT_TRUE leaves a function with a plain return. That ends only this
// helper: the caller carries on, with the test already marked as failed.
void run_or_fail(const std::string& program, const std::vector<std::string>& args) {
  auto run = run_tool_with_limits(program, args, CancelFlag{}, std::chrono::seconds(60), 1 << 20);
  ASSERT_TRUE(run.ok()) << program << ": " << run.error();
}

// A still image of the given size made with ffmpeg.
fs::path make_image(const fs::path& path, int width, int height) {
  // ffmpeg picks the encoder from the extension of the path, so the same call gives a JPEG for
  // hq.jpg and a PNG for wide.png. One frame makes it a still, and -y overwrites without a prompt.
  run_or_fail("/usr/bin/ffmpeg",
              {"-v", "error", "-f", "lavfi", "-i",
               "color=c=red:s=" + std::to_string(width) + "x" + std::to_string(height), "-frames:v",
               "1", "-y", path.string()});
  // Handing the path back lets a call sit directly inside a route table or a read_file call.
  return path;
}

// The HTTPS stand-in on 127.0.0.1 with a certificate made for this test,
// valid for the video site's thumbnail host and kHost.
class ThumbnailHost {
 public:
  // The certificate, the routes and the log are in place before the child starts, as their paths
  // are its arguments. The constructor returns once the port is known, so a test can fetch
  // straight away.
  ThumbnailHost(const TempDir& dir, const json& routes) : dir_(dir) {
    // TLS clients match the host against subjectAltName, so both names are listed there. The
    // certificate is self-signed and therefore serves as its own CA in network(); -nodes leaves
    // the key without a passphrase, which nobody could type here.
    run_or_fail("/usr/bin/openssl",
                {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", (dir / "key.pem").string(), "-out",
                 (dir / "cert.pem").string(), "-days", "2", "-subj", "/CN=vlmr-stand-in", "-addext",
                 "subjectAltName=DNS:" + std::string(kVideoSiteThumbnailHost) + ",DNS:" + kHost});
    write_file(dir / "routes.json", routes.dump());
    // Creates the log up front so that requests() has a file to read even when no request ever
    // arrives, which is what the refusal test expects.
    write_file(dir / "requests.log", "");
    const std::string script = std::string(VLMR_TEST_FAKES) + "/thumbnail-stand-in";
    std::vector<std::string> args = {script,
                                     (dir / "cert.pem").string(),
                                     (dir / "key.pem").string(),
                                     (dir / "routes.json").string(),
                                     (dir / "port").string(),
                                     (dir / "requests.log").string()};
    // posix_spawn wants mutable char pointers ended by a null pointer. They point into the strings
    // of args, so args must stay unchanged and alive until the spawn call has returned.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns the error number itself, so zero means success and errno is not
    // consulted.
    if (::posix_spawn(&pid_, script.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
      ADD_FAILURE() << "cannot start the stand-in";
    // The child reports its port through a file. The wait is at most 1000 rounds of 10 ms, about
    // ten seconds, and ends as soon as the file appears.
    for (int i = 0; i < 1000 && !fs::exists(dir / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port_ = static_cast<std::uint16_t>(std::stoi(read_file(dir / "port")));
  }
  ~ThumbnailHost() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  // Both host names routed to the stand-in, its certificate trusted and,
  // when asked, the loopback address allowed.
  ThumbnailNetwork network(bool allow_loopback = true) const {
    ThumbnailNetwork network;
    // The test URLs name no port, so the route has to supply the one the child reported. The host
    // name in the URL stays as it is and still has to fit the certificate.
    network.routes = {{std::string(kVideoSiteThumbnailHost), "127.0.0.1", port_},
                      {kHost, "127.0.0.1", port_}};
    network.extra_ca_pem = read_file(dir_ / "cert.pem");
    if (allow_loopback) network.allowed_addresses = {"127.0.0.1"};
    return network;
  }
  // Reads the log afresh on each call, so the result covers the requests up to that moment. An
  // empty log gives an empty list.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::string text = read_file(dir_ / "requests.log");
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

 private:
  // Held by reference: declare the TempDir before the host. Locals are destroyed in reverse order,
  // so the child is stopped while the directory object still exists.
  const TempDir& dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

std::string at(const std::string& path) { return std::string("https://") + kHost + path; }

// Three ids give three outcomes. For the first the large image is a 404 and the 480x360 one is
// taken; for the second both answers are 319 wide and refused; for the third a width of exactly
// 320 is enough at the first try.
TEST(VideoSiteThumbnail, FallsBackToTheSmallerImage) {
  TempDir dir;
  const json routes = {
      {"/vi/aaaaaaaaaaa/maxresdefault.jpg", {{"status", 404}}},
      {"/vi/aaaaaaaaaaa/hqdefault.jpg", {{"file", make_image(dir / "hq.jpg", 480, 360)}}},
      {"/vi/bbbbbbbbbbb/maxresdefault.jpg", {{"file", make_image(dir / "small.jpg", 319, 180)}}},
      {"/vi/bbbbbbbbbbb/hqdefault.jpg", {{"file", dir / "small.jpg"}}},
      {"/vi/ccccccccccc/maxresdefault.jpg", {{"file", make_image(dir / "edge.jpg", 320, 180)}}},
  };
  ThumbnailHost host(dir, routes);
  auto image = fetch_video_site_thumbnail("aaaaaaaaaaa", CancelFlag{}, host.network());
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->width, 480u);
  EXPECT_EQ(image->height, 360u);
  // Four bytes per pixel with no padding between rows: 480 * 360 * 4 = 691200.
  EXPECT_EQ(image->pixels.size(), 480u * 360u * 4u);
  EXPECT_EQ(image->pixels[3], 255);  // opaque RGBA

  auto narrow = fetch_video_site_thumbnail("bbbbbbbbbbb", CancelFlag{}, host.network());
  ASSERT_FALSE(narrow.ok());
  EXPECT_EQ(narrow.error(), "고해상도 썸네일을 제공하지 않는 영상입니다.");
  auto edge = fetch_video_site_thumbnail("ccccccccccc", CancelFlag{}, host.network());
  ASSERT_TRUE(edge.ok()) << edge.error();
  EXPECT_EQ(edge->width, 320u);

  const auto requests = host.requests();
  // Two requests for the first id, two for the second, and one for the third, whose first image
  // already passes. A sixth would mean a needless fallback.
  ASSERT_EQ(requests.size(), 5u);
  // The site's own user agent, and no compressed answers asked for.
  EXPECT_EQ(requests[0],
            "/vi/aaaaaaaaaaa/maxresdefault.jpg\tVLMR-Encoder-Brisa/0.1 reference-preview\t");
}

TEST(FetchThumbnail, StatusSizeAndRedirectRules) {
  TempDir dir;
  // Differs from kHost only in the first label. The expected 301 error shows that a redirect to
  // another host is reported and not followed, even within the same parent domain.
  const std::string other_host = "https://img2.vlmr-stand-in.net/ok.jpg";
  // The two size cases are 5 * 1024 * 1024 = 5242880 bytes and 4 * 1024 * 1024 + 65536 = 4259840
  // bytes, and both must end in the same size error. A redirect without a status of its own is
  // expected as 302.
  json routes = {
      {"/ok.jpg", {{"file", make_image(dir / "ok.jpg", 640, 360)}}},
      {"/missing.jpg", {{"status", 404}}},
      {"/teapot.jpg", {{"status", 799}}},
      {"/announced.jpg", {{"announce", 5 * 1024 * 1024}}},
      {"/chunked.jpg", {{"chunked", 4 * 1024 * 1024 + 65536}}},
      {"/moved.jpg", {{"redirect", "/ok.jpg"}}},
      {"/away.jpg", {{"redirect", other_host}, {"status", 301}}},
      {"/plain.jpg", {{"redirect", "http://img.vlmr-stand-in.net/ok.jpg"}}},
      {"/text.jpg", {{"file", (dir / "routes-note.txt").string()}}},
  };
  // The route holds only the path, so the file may be written after the table, as long as it is
  // there before the fetch.
  write_file(dir / "routes-note.txt", "not an image");
  // Builds a chain from loop0 to loop6, where the image is. Starting at loop0 takes six redirects,
  // one more than allowed, so the sixth 302 comes back as the error. Starting at hop1 skips to
  // loop2 and needs five, which still succeeds.
  for (int i = 0; i < 6; ++i)
    routes["/loop" + std::to_string(i) + ".jpg"] = {
        {"redirect", "/loop" + std::to_string(i + 1) + ".jpg"}};
  routes["/loop6.jpg"] = {{"file", dir / "ok.jpg"}};
  routes["/hop1.jpg"] = {{"redirect", "/loop2.jpg"}};  // five hops to the image
  ThumbnailHost host(dir, routes);

  struct Case {
    std::string path;
    std::string want;  // empty: an image
  };
  const std::vector<Case> cases = {
      {"/ok.jpg", ""},
      {"/missing.jpg", "썸네일 HTTP 404 Not Found"},
      {"/teapot.jpg", "썸네일 HTTP 799 <unknown status code>"},
      {"/announced.jpg", "썸네일 크기 제한 초과"},
      {"/chunked.jpg", "썸네일 크기 제한 초과"},
      {"/moved.jpg", ""},
      {"/hop1.jpg", ""},
      {"/loop0.jpg", "썸네일 HTTP 302 Found"},
      {"/away.jpg", "썸네일 HTTP 301 Moved Permanently"},
      {"/plain.jpg", "썸네일 HTTP 302 Found"},
  };
  // Every case that succeeds ends at ok.jpg, directly or through redirects, so one width of 640
  // fits them all.
  for (const auto& c : cases) {
    auto image = fetch_thumbnail(at(c.path), CancelFlag{}, host.network());
    if (c.want.empty()) {
      ASSERT_TRUE(image.ok()) << c.path << ": " << image.error();
      EXPECT_EQ(image->width, 640u) << c.path;
    } else {
      ASSERT_FALSE(image.ok()) << c.path;
      EXPECT_EQ(image.error(), c.want) << c.path;
    }
  }
  // Kept out of the table because only the start of this message is fixed; the rest comes from the
  // decoder.
  auto text = fetch_thumbnail(at("/text.jpg"), CancelFlag{}, host.network());
  ASSERT_FALSE(text.ok());
  EXPECT_THAT(text.error(), ::testing::StartsWith("썸네일 이미지 오류: "));
}

TEST(FetchThumbnail, RefusesNonPublicAddressesBeforeConnecting) {
  TempDir dir;
  ThumbnailHost host(dir, {{"/ok.jpg", {{"file", make_image(dir / "ok.jpg", 640, 360)}}}});
  // Routed to the loopback address, but under the production rule.
  auto refused = fetch_thumbnail(at("/ok.jpg"), CancelFlag{}, host.network(false));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), ::testing::StartsWith("썸네일 연결 실패: "));
  // The routes have no entry for this id. That does not matter, since the address is refused
  // before a path is ever requested.
  auto site = fetch_video_site_thumbnail("aaaaaaaaaaa", CancelFlag{}, host.network(false));
  EXPECT_THAT(site.error(), ::testing::StartsWith("썸네일 연결 실패: "));
  // The error text alone could also come from a failed connection. The empty log adds that no
  // request got through to the running server.
  EXPECT_TRUE(host.requests().empty());

  // Called without a network argument, so the defaults apply. The scheme is rejected with its own
  // message.
  EXPECT_EQ(fetch_thumbnail("http://img.vlmr-stand-in.net/ok.jpg", CancelFlag{}).error(),
            "HTTPS 썸네일 주소가 필요합니다.");
  for (const char* address :
       {"https://127.1/a.jpg", "https://0x7f.0.0.1/a.jpg", "https://2130706433/a.jpg",
        "https://[::1]/a.jpg", "https://img.vlmr-stand-in.net:8443/a.jpg",
        "https://user@img.vlmr-stand-in.net/a.jpg", "https://thumbs.localhost/a.jpg"}) {
    auto checked = validate_public_video_link(address);
    ASSERT_FALSE(checked.ok()) << address;

    // Compared with the validator's own message, so a link is refused in the same words whichever
    // function sees it first.
    EXPECT_EQ(fetch_thumbnail(address, CancelFlag{}).error(), checked.error()) << address;
  }
  // Every spelling of the loopback address is refused as an IP literal.
  const std::string literal = validate_public_video_link("https://127.0.0.1/a.jpg").error();
  for (const char* address :
       {"https://127.1/a.jpg", "https://0x7f.0.0.1/a.jpg", "https://2130706433/a.jpg"})
    EXPECT_EQ(validate_public_video_link(address).error(), literal) << address;
}

TEST(FetchThumbnail, CancelEndsASilentRequestAtOnce) {
  TempDir dir;
  ThumbnailHost host(dir, {{"/silent.jpg", {{"silent", true}}}});
  CancelFlag cancel;
  // Written by the thread and read only after join(), which orders the two accesses, so no lock is
  // needed.
  std::chrono::steady_clock::time_point set_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Taken just before the flag is set, so the measured delay includes set() itself.
    set_at = std::chrono::steady_clock::now();
    cancel.set();
  });
  auto result = fetch_thumbnail(at("/silent.jpg"), cancel, host.network());
  // Taken before join(), so the time to end the thread does not count towards the delay.
  const auto returned = std::chrono::steady_clock::now();
  // Must come before the first ASSERT: leaving the test with a joinable std::thread would call
  // std::terminate.
  canceller.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "취소됨");
  // Far below the 7 s request time-out; the recorded figure is the real one.
  RecordProperty(
      "cancel_ms",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(returned - set_at).count()));
  EXPECT_LT(returned - set_at, std::chrono::seconds(2));
}

TEST(PublicAddresses, OnlyRoutableUnicastPasses) {
  for (const char* address : {"8.8.8.8", "142.250.0.1", "2a00:1450:4001::1", "::ffff:8.8.8.8"})
    EXPECT_TRUE(is_public_ip_address(address)) << address;
  for (const char* address : {"127.0.0.1",       "10.1.2.3",    "172.16.0.1", "172.31.255.255",
                              "192.168.1.1",     "169.254.1.1", "100.64.0.1", "100.127.255.255",
                              "0.0.0.0",         "224.0.0.1",   "240.0.0.1",  "255.255.255.255",
                              "198.18.0.1",      "::",          "::1",        "fe80::1",
                              "fc00::1",         "fd12::1",     "ff02::1",    "::ffff:127.0.0.1",
                              "::ffff:10.0.0.1", "2001:db8::1", "localhost",  "127.1"})
    EXPECT_FALSE(is_public_ip_address(address)) << address;
  EXPECT_TRUE(is_public_ip_address("100.128.0.1"));
  EXPECT_TRUE(is_public_ip_address("172.32.0.1"));
}

TEST(DecodeThumbnail, ChecksFormatAndSizeBeforeDecoding) {
  TempDir dir;
  // Starts with a genuine GIF signature, but plain text follows, so recognising the format is not
  // enough to succeed.
  auto garbage = decode_thumbnail_image("GIF89a not supported");
  EXPECT_THAT(garbage.error(), ::testing::StartsWith("썸네일 이미지 오류: "));
  auto png = decode_thumbnail_image(read_file(make_image(dir / "wide.png", 640, 8)));
  ASSERT_TRUE(png.ok()) << png.error();
  EXPECT_EQ(png->width, 640u);
  // 4100 is just over the limit of 4096. The message has to name the real size, so the dimensions
  // must have been read from the file.
  auto huge = decode_thumbnail_image(read_file(make_image(dir / "huge.png", 4100, 4)));
  ASSERT_FALSE(huge.ok());
  EXPECT_THAT(huge.error(), ::testing::HasSubstr("4100x4"));
  auto huge_jpeg = decode_thumbnail_image(read_file(make_image(dir / "huge.jpg", 4100, 8)));
  EXPECT_THAT(huge_jpeg.error(), ::testing::HasSubstr("4100x8"));
  auto truncated = decode_thumbnail_image(read_file(dir / "huge.jpg").substr(0, 200));
  EXPECT_THAT(truncated.error(), ::testing::StartsWith("썸네일 이미지 오류: "));
}

// A 320x2 BMP stored top-down with 32-bit fields and an alpha mask:
// first row red and opaque, second row blue and half transparent.
std::string top_down_bmp() {
  std::string b;
  // BMP fields are little-endian: the low byte goes first, and u32 writes its low half first. The
  // comma operator fixes the order. u32(0x00FF0000) therefore appends 00 00 FF 00.
  auto u16 = [&](unsigned v) { b += char(v & 0xFF), b += char(v >> 8 & 0xFF); };
  auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  // The pixels start after the 14 byte file header and the 56 byte info header, at offset 70. With
  // 320 * 2 * 4 = 2560 bytes of pixels the file size is 2630.
  const std::uint32_t header = 56, pixels_at = 14 + header, width = 320;
  b += "BM";
  u32(pixels_at + width * 2 * 4), u32(0), u32(pixels_at);
  // The height of -2 marks the rows as stored top-down. These fields take 20 bytes, the five zeros
  // below another 20 and the four masks 16, which adds up to the 56 announced in the header.
  u32(header), u32(width), u32(static_cast<std::uint32_t>(-2)), u16(1), u16(32), u32(3);
  for (int i = 0; i < 5; ++i) u32(0);
  // Masks for red, green, blue and alpha, in that order. Under them 0xFFFF0000 reads as red 255
  // with alpha 255, and 0x800000FF as blue 255 with alpha 128.
  u32(0x00FF0000), u32(0x0000FF00), u32(0x000000FF), u32(0xFF000000);
  for (std::uint32_t x = 0; x < width; ++x) u32(0xFFFF0000);
  for (std::uint32_t x = 0; x < width; ++x) u32(0x800000FF);
  return b;
}

// WebP, GIF and BMP thumbnails decode like JPEG and PNG, limits first.
TEST(DecodeThumbnail, WebpGifAndBmp) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> encode;  // ffmpeg output options
  };
  const std::vector<Case> cases = {
      {"still.webp", {"-c:v", "libwebp", "-lossless", "1"}},
      {"moving.webp", {"-c:v", "libwebp_anim", "-lossless", "1", "-loop", "0"}},
      {"still.gif", {}},
      {"moving.gif", {}},
      {"bgr24.bmp", {"-pix_fmt", "bgr24"}},
      {"bgra.bmp", {"-pix_fmt", "bgra"}},
      {"pal8.bmp", {"-pix_fmt", "pal8"}},
      {"rgb555.bmp", {"-pix_fmt", "rgb555le"}},
      {"rgb565.bmp", {"-pix_fmt", "rgb565le"}},
      {"monob.bmp", {"-pix_fmt", "monob"}},
  };
  // The file name is separate from the case name, so the same options can make several sizes. The
  // huge- and narrow- prefixes keep the 640 pixel file intact for the truncation step. Names
  // beginning with "moving" get three frames, the others one.
  auto encode = [&](const Case& c, int width, int height, const std::string& name) {
    std::vector<std::string> args = {"-v",        "error",
                                     "-f",        "lavfi",
                                     "-i",        fmt::format("color=c=red:s={}x{}", width, height),
                                     "-frames:v", c.name.starts_with("moving") ? "3" : "1"};
    args.insert(args.end(), c.encode.begin(), c.encode.end());
    args.insert(args.end(), {"-y", (dir / name).string()});
    run_or_fail("/usr/bin/ffmpeg", args);
    return read_file(dir / name);
  };
  for (const Case& c : cases) {
    auto decoded = decode_thumbnail_image(encode(c, 640, 8, c.name));
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error();
    EXPECT_EQ(decoded->width, 640u) << c.name;
    EXPECT_EQ(decoded->height, 8u) << c.name;
    // 640 * 8 * 4 = 20480 bytes, for the animated files too: three frames must still give a single
    // image.
    ASSERT_EQ(decoded->pixels.size(), 640u * 8 * 4) << c.name;
    // One bit per pixel cannot hold red, so only the size is checked for this format. The others
    // get a tolerance of 5 for rounding in the colour conversions.
    if (c.name != "monob.bmp") {
      // A red pixel at the far corner: rows and channels in their places.
      const std::uint8_t* last = &decoded->pixels[decoded->pixels.size() - 4];
      EXPECT_GE(last[0], 250) << c.name;
      EXPECT_LE(last[1], 5) << c.name;
      EXPECT_LE(last[2], 5) << c.name;
      EXPECT_EQ(last[3], 255) << c.name;
    }
    auto huge = decode_thumbnail_image(encode(c, 4100, 4, "huge-" + c.name));
    ASSERT_FALSE(huge.ok()) << c.name;
    EXPECT_EQ(huge.error(), "썸네일 이미지 오류: image dimensions 4100x4 exceed the limit of 4096")
        << c.name;
    // 319 is one pixel below the smallest accepted width, and the decoder itself reports it with
    // the same text the video site fetch gives.
    EXPECT_EQ(decode_thumbnail_image(encode(c, 319, 8, "narrow-" + c.name)).error(),
              "고해상도 썸네일을 제공하지 않는 영상입니다.")
        << c.name;
    // Cuts a file that has just decoded in half, so the missing data is the only possible cause.
    // It must give an error and not a partly filled image.
    const std::string whole = read_file(dir / c.name);
    auto truncated = decode_thumbnail_image(whole.substr(0, whole.size() / 2));
    ASSERT_FALSE(truncated.ok()) << c.name;
    EXPECT_THAT(truncated.error(), ::testing::StartsWith("썸네일 이미지 오류: ")) << c.name;
  }

  // The first and last pixels differ in row, colour and alpha. Flipped rows would swap them,
  // swapped channels would turn red into blue, and a blue of 255 beside an alpha of 128 shows that
  // colour is not multiplied by alpha.
  auto fields = decode_thumbnail_image(top_down_bmp());
  ASSERT_TRUE(fields.ok()) << fields.error();
  ASSERT_EQ(fields->height, 2u);
  EXPECT_EQ(std::vector<std::uint8_t>(fields->pixels.begin(), fields->pixels.begin() + 4),
            (std::vector<std::uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(std::vector<std::uint8_t>(fields->pixels.end() - 4, fields->pixels.end()),
            (std::vector<std::uint8_t>{0, 0, 255, 128}));
}

}  // namespace
}  // namespace vlmr
