#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/result.h"

namespace vlmr {

// Lower-case hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

// SHA-256 over data fed in pieces (a download hashed while it streams).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;

  void update(std::string_view data);
  // Lower-case hex digest; the stream is finished afterwards.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// SipHash-1-3 with both keys zero, the 64-bit result as a number.
Result<std::uint64_t> siphash13(std::string_view data);

// The byte stream cache identities are hashed from: integers as their
// little-endian bytes; a path as its components without separators, then a
// mix of the component lengths, so "/a/b", "/a//b/" and "/a/./b" hash alike.
class HashStream {
 public:
  // T is any unsigned integer type, 128-bit ones included.
  template <class T>
  HashStream& integer(T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      bytes_.push_back(static_cast<char>(static_cast<unsigned char>(value & 0xff)));
      value >>= 8;
    }
    return *this;
  }
  HashStream& path(std::string_view native);
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace vlmr
