/*
 * Builds the replies of the API as plain values and decides whether a request's headers let it in.
 * The error helpers end in api_error_response, so their bodies have one shape whatever the cause.
 * The guard works on header text alone: it checks Host first, then Origin if sent, then the
 * browser's fetch mark, and refuses at the first mismatch.
 */
#include "api/api_replies.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "foundation/errors.h"
#include "foundation/json_io.h"
#include "foundation/text.h"

namespace vlmr {

ApiReply api_error_response(unsigned status, std::string_view message) {
  const nlohmann::json body = {
      {"error", message}, {"message", message}, {"ok", false}, {"success", false}};
  return ApiReply{.status = status, .body = dump_json(body)};
}

ApiReply io_error_response(unsigned status, const std::error_code& error) {
  return api_error_response(status, io_error_text(error));
}

ApiReply utf8_error_response(std::string_view bytes) {
  const auto fault = first_utf8_fault(bytes);
  // Reached when the bytes turn out to be valid after all; it also keeps the lines below from
  // reading an empty `fault`.
  if (!fault) return api_error_response(400, "invalid utf-8");
  if (fault->cut_short)
    return api_error_response(
        400, fmt::format("incomplete utf-8 byte sequence from index {}", fault->offset));
  return api_error_response(400, fmt::format("invalid utf-8 sequence of {} bytes from index {}",
                                             fault->length, fault->offset));
}

ApiReply multipart_error_response(unsigned status) {
  return api_error_response(status, "Error parsing `multipart/form-data` request");
}

ApiReply task_error_response(std::string_view description) {
  return api_error_response(500, description);
}

ApiReply json_reply(const nlohmann::json& value) {
  return ApiReply{.status = 200, .body = dump_json(value)};
}

ApiReply empty_reply(unsigned status) {
  // The content type is cleared explicitly, since ApiReply would otherwise announce JSON for an
  // empty body.
  return ApiReply{.status = status, .content_type = "", .body = ""};
}

ApiReply plain_text_reply(unsigned status, std::string_view text) {
  return ApiReply{
      .status = status, .content_type = "text/plain; charset=utf-8", .body = std::string(text)};
}

ApiReply api_index() {
  const nlohmann::json body = {{"app", "VLMR Encoder Brisa"},
                               {"health", "/api/health"},
                               {"mode", "web-app-server"},
                               {"ui", "Use the native desktop app"}};
  return json_reply(body);
}

bool is_loopback_authority(std::uint16_t port, std::string_view text) {
  // Runs on every request: compares without building the two texts.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = text.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return false;
  // A 16-bit port has at most five digits (65535), so the buffer always suffices and the error
  // code of to_chars need not be read.
  char digits[8];
  const auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
  // Compared as text, not as a number: for port 8080, "localhost:08080" does not match.
  return text.substr(colon + 1) == std::string_view(digits, static_cast<std::size_t>(end - digits));
}

namespace {

bool is_ascii(std::string_view text) {
  // Without the cast, a signed char above 0x7F would be negative and pass as ASCII.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool check_loopback_guard(std::uint16_t port, const GuardHeaders& headers) {
  if (!headers.host || !is_ascii(*headers.host) || !is_loopback_authority(port, *headers.host))
    return false;
  if (headers.origin) {
    const std::string_view origin = *headers.origin;
    if (!is_ascii(origin) || origin.size() < 7 || origin.substr(0, 7) != "http://" ||
        !is_loopback_authority(port, origin.substr(7)))
      return false;
  }
  // Browsers send no Origin on simple GETs (an <img>, a link); this mark is
  // what tells another site's page from a local client.
  if (headers.fetch_site &&
      (*headers.fetch_site == "cross-site" || *headers.fetch_site == "same-site"))
    return false;
  return true;
}

}  // namespace vlmr
