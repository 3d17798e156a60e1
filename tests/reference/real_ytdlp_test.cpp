// The real yt-dlp, below the link check: its generic extractor fetches a
// generated clip from a small HTTP server on 127.0.0.1 that the test runs,
// which shows the argument lists are ones the installed yt-dlp accepts.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <optional>
#include <string>
#include <thread>

#include "reference/download.h"
#include "reference_test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing::folder_names;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::TempDir;

const MediaTools kReal{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};

// Serves one file at "/clip.mp4" (GET and HEAD, one request per
// connection) on a free loopback port until destroyed.
class ClipServer {
 public:
  explicit ClipServer(std::string body) : body_(std::move(body)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClipServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/clip.mp4"; }

 private:
  void serve() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      answer(client);
      ::close(client);
    }
  }

  void answer(int client) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      pollfd ready{client, POLLIN, 0};
      if (::poll(&ready, 1, 5000) <= 0) return;
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const bool head = request.rfind("HEAD ", 0) == 0;
    const bool found = request.find(" /clip.mp4 ") != std::string::npos;
    std::string reply;
    std::string_view body = body_;
    if (!found) {
      reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n";
      body = {};
    } else if (auto range = ranged_from(request); range && *range < body_.size()) {
      // ffmpeg seeks to the index at the end of the file with ranges.
      body = body.substr(*range);
      reply = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(*range) +
              "-" + std::to_string(body_.size() - 1) + "/" + std::to_string(body_.size()) + "\r\n";
    } else {
      reply = "HTTP/1.1 200 OK\r\n";
    }
    reply += "Content-Type: video/mp4\r\nAccept-Ranges: bytes\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!head) reply += body;
    std::string_view rest = reply;
    while (!rest.empty()) {
      const ssize_t n = ::send(client, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The first byte of a "Range: bytes=N-..." request (the rest of the file
  // is sent whatever end it names).
  static std::optional<std::size_t> ranged_from(const std::string& request) {
    const auto at = request.find("\r\nRange: bytes=");
    if (at == std::string::npos) return std::nullopt;
    std::size_t first = 0;
    const char* digits = request.c_str() + at + 15;
    const auto [end, error] = std::from_chars(digits, request.c_str() + request.size(), first);
    if (error != std::errc() || end == digits) return std::nullopt;
    return first;
  }

  std::string body_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(RealYtDlp, ProbesAndDownloadsFromALocalServer) {
  TempDir dir;
  testing::IsolatedMediaTools isolated(dir / "state");
  auto ytdlp = resolve_ytdlp();
  ASSERT_TRUE(ytdlp.ok()) << ytdlp.error();
  ClipServer server(testing::read_file(testing::test_media("clip_av.mp4")));
  // The link check refuses loopback addresses, so the probe and the
  // download are called with the identity it would have given.
  const ReferenceUrl url{"web_local", 1};

  auto info = probe_normalized_reference(server.url(), url, CancelFlag{}, ProgressSender{});
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->id, "web_local");
  EXPECT_EQ(info->title, "clip");

  testing::EventLog events;
  // A folder name that reads like a template field stays a folder name.
  const fs::path parent = dir / "a%(title)s";
  fs::create_directories(parent);
  const fs::path whole = parent / "whole";
  auto downloaded = download_normalized_reference(
      kReal, server.url(), url, "best", whole, std::nullopt, false, CancelFlag{}, events.sender());
  ASSERT_TRUE(downloaded.ok()) << downloaded.error();
  EXPECT_THAT(folder_names(whole), ElementsAre(EndsWith(".mp4")));
  EXPECT_THAT(testing::fractions(events.finish()), Not(IsEmpty()));

  // A range goes through yt-dlp's ffmpeg downloader and is cut at key frames.
  const fs::path range = parent / "range";
  auto cut = download_normalized_reference(kReal, server.url(), url, "360", range,
                                           DownloadSection{0.5, 1.5}, true, CancelFlag{},
                                           ProgressSender{});
  ASSERT_TRUE(cut.ok()) << cut.error();
  EXPECT_THAT(folder_names(parent), ElementsAre("range", "whole"));
  const auto names = folder_names(range);
  ASSERT_THAT(names, ElementsAre(EndsWith(".mp4")));
  auto probe = probe_media(kReal, range / names[0], CancelFlag{});
  ASSERT_TRUE(probe.ok()) << probe.error();
  EXPECT_NEAR(probe->duration, 1.0, 0.25);
}

}  // namespace
}  // namespace vlmr
