#pragma once

// A streaming reader of multipart/form-data bodies: bytes go in as they
// arrive, part data comes out without being held beyond one chunk.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vlmr {

inline constexpr std::size_t kPartHeaderLimit = 16384;

// The boundary of a "multipart/form-data" content type; nothing for any
// other type or a missing boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type);

struct PartHeaders {
  std::string name;                     // empty when the part names none
  std::optional<std::string> filename;  // present for file parts
};

// What the reader reports; each callback may stop the reading by returning
// false.
struct MultipartSink {
  std::function<bool(const PartHeaders&)> part_begin;
  std::function<bool(std::string_view)> part_data;
  std::function<bool()> part_end;
};

class MultipartReader {
 public:
  enum class State { Preamble, AfterDelimiter, Headers, Body, Done, Failed, Stopped };

  explicit MultipartReader(std::string_view boundary);

  // Reads the next bytes of the body. False when the body is malformed or a
  // callback stopped the reading (see `stopped`).
  bool feed(std::string_view bytes, const MultipartSink& sink);
  // The body has ended: true only after the closing delimiter.
  bool complete() const { return state_ == State::Done; }
  bool stopped() const { return state_ == State::Stopped; }

 private:
  bool parse_headers(std::string_view block, PartHeaders& headers);
  std::string delimiter_;  // "\r\n--" + boundary
  std::string buffer_;
  State state_ = State::Preamble;
};

}  // namespace vlmr
