// Every outbound client refuses a TLS peer whose certificate no trusted
// authority signed: the tool download, the release check and the report
// sender. The peer's certificate is made here, at test time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "report/error_report.h"
#include "test_support.h"
#include "tools/tool_download.h"
#include "update/updates.h"

namespace vlmr {
namespace {

// A TLS listener on 127.0.0.1 with a fresh self-signed certificate for
// "127.0.0.1". It completes handshakes when a client lets it and counts the
// requests it would have read.
class SelfSignedTlsPeer {
 public:
  SelfSignedTlsPeer() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context_, cert);
    SSL_CTX_use_PrivateKey(context_, key);
    X509_free(cert);
    EVP_PKEY_free(key);

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SelfSignedTlsPeer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(context_);
  }

  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int requests_read() const { return requests_; }

 private:
  void serve() {
    while (!stopping_) {
      pollfd fd{listener_, POLLIN, 0};
      if (::poll(&fd, 1, 20) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      timeval timeout{2, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      SSL* ssl = SSL_new(context_);
      SSL_set_fd(ssl, client);
      char buffer[1024];
      if (SSL_accept(ssl) == 1 && SSL_read(ssl, buffer, sizeof buffer) > 0) ++requests_;
      SSL_free(ssl);
      ::close(client);
    }
  }

  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST(TlsPeers, AnUntrustedCertificateIsRefusedByEveryClient) {
  SelfSignedTlsPeer peer;

  auto client = HttpClient::create(tool_download_client_settings());
  ASSERT_TRUE(client);
  auto download = download_tool_file(*client, *parse_url(peer.url("/linux/ffmpeg")), 100,
                                     CancelFlag{}, [](std::string_view) { return Status{}; });
  ASSERT_FALSE(download);
  EXPECT_TRUE(download.error().starts_with("도구 다운로드 실패: ")) << download.error();
  EXPECT_NE(download.error().find("certificate"), std::string::npos) << download.error();

  EXPECT_EQ(check_for_update(peer.url("/m.json"), CancelFlag{}).error(),
            "업데이트 서버에 연결할 수 없습니다. 인증서와 네트워크를 확인해주세요.");

  testing::TempDir data;
  auto saved = save_error_report(compose_error_report("op", "", {}, "", "", {}, {}), data.path(),
                                 peer.url("/api/error-reports"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(send_error_report(*saved, CancelFlag{}).error(),
            "오류 보고서 서버에 연결하지 못했습니다.");

  EXPECT_EQ(peer.requests_read(), 0);
}

}  // namespace
}  // namespace vlmr
