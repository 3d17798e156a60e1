#pragma once

// Replies of the HTTP API and the loopback guard in front of every route.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vlmr {

// One reply, independent of the HTTP library: handlers return it and tests
// read it without a socket.
struct ApiReply {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  // The connection closes after this reply (its body was not read).
  bool close = false;

  bool operator==(const ApiReply&) const = default;
};

inline constexpr std::string_view kGuardRefusal = "Only same-origin loopback requests are allowed";
inline constexpr std::string_view kMediaBusy = "Four media requests are already running";

// {"error", "message", "ok": false, "success": false}.
ApiReply api_error_response(unsigned status, std::string_view message);
ApiReply io_error_response(unsigned status, const std::error_code& error);
// The decoder's message for bytes that are not UTF-8.
ApiReply utf8_error_response(std::string_view bytes);
ApiReply multipart_error_response(unsigned status);
// A background task that ended without a result (it threw).
ApiReply task_error_response(std::string_view description);
// 200 with the value as compact JSON.
ApiReply json_reply(const nlohmann::json& value);
// An empty reply of the HTTP layer itself (404, 405).
ApiReply empty_reply(unsigned status);
ApiReply plain_text_reply(unsigned status, std::string_view text);

ApiReply api_index();

// "127.0.0.1:{port}" or "localhost:{port}", byte for byte.
bool is_loopback_authority(std::uint16_t port, std::string_view text);

// The headers the guard reads; nothing for a header that is absent.
struct GuardHeaders {
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> fetch_site;  // Sec-Fetch-Site
};

// Whether a request addressed this way may reach a route: a loopback Host
// with the server's port, an Origin (when sent) of the same loopback origin,
// and no browser mark of a cross-site or same-site request.
bool check_loopback_guard(std::uint16_t port, const GuardHeaders& headers);

}  // namespace vlmr
