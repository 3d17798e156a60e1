/*
 * Computes SHA-256 as hex text, in one call or in pieces, and a 64-bit SipHash number, all through
 * OpenSSL's EVP calls, and spells paths into a byte stream. Both SHA-256 routes share one hex
 * helper and give an empty string on failure, while SipHash returns an error result. A piecewise
 * hash takes updates until its digest is taken, which can happen once.
 */
#include "foundation/hashing.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <bit>

namespace vlmr {
namespace {

std::string hex_of(const unsigned char* digest, unsigned int length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first, so byte 0x3a becomes "3a".
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0x0f]);
  }
  return hex;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return hex_of(digest, length);
}

struct Sha256Stream::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx) EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(std::string_view data) {
  if (state_ && state_->ctx) EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}

std::string Sha256Stream::finish_hex() {
  if (!state_ || !state_->ctx) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool ok = EVP_DigestFinal_ex(state_->ctx, digest, &length) == 1;
  // Dropping the state frees the context and marks the stream finished: a later update does
  // nothing and a second finish gives an empty string.
  state_.reset();
  return ok ? hex_of(digest, length) : std::string();
}

Result<std::uint64_t> siphash13(std::string_view data) {
  // Fetched on the first call and kept for the life of the process; a failed fetch is kept too, so
  // every later call fails as well.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (!mac) return fail("SipHash를 사용할 수 없습니다.");
  std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX*)> ctx(EVP_MAC_CTX_new(mac), EVP_MAC_CTX_free);
  if (!ctx) return fail("SipHash를 사용할 수 없습니다.");
  std::size_t size = 8;
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  // These entries point at the three locals above, which must stay alive until EVP_MAC_init has
  // read them.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  const unsigned char key[16] = {};
  unsigned char digest[8];
  std::size_t written = 0;
  if (EVP_MAC_init(ctx.get(), key, sizeof key, params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
          1 ||
      EVP_MAC_final(ctx.get(), digest, &written, sizeof digest) != 1 || written != sizeof digest)
    return fail("SipHash를 사용할 수 없습니다.");
  std::uint64_t hash = 0;
  // Reads the digest as little-endian: digest[0] ends up as the lowest byte.
  for (int i = 7; i >= 0; --i) hash = (hash << 8) | digest[i];
  return hash;
}

HashStream& HashStream::path(std::string_view p) {
  std::size_t s = 0;
  std::uint64_t c = 0;
  auto component = [&](std::size_t end) {
    bytes_.append(p.substr(s, end - s));
    // The mix keeps apart paths whose joined bytes match: "/ab" and "/a/b" both append "ab", but
    // give 0x8000000000000000 and 0x5000000000000000.
    c = std::rotr(c + static_cast<std::uint64_t>(end - s), 2);
  };
  auto skip_dot = [&] {
    const std::string_view rest = p.substr(std::min(s, p.size()));
    // Steps over the dot only, leaving an empty component that the next slash or the end drops. It
    // runs only after a slash, so a leading "./" keeps its dot.
    if (rest == "." || rest.starts_with("./")) ++s;
  };
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    if (i > s) component(i);
    s = i + 1;
    skip_dot();
  }
  if (s < p.size()) component(p.size());
  return integer(c);
}

}  // namespace vlmr
