#pragma once

// The one outbound HTTP client (libcurl): tool downloads, the release check
// and the report sender each build one per job. The client never follows a
// redirect itself: callers read the head and decide, or ask
// `exchange_following_redirects` for same-origin hops. Bodies stream through
// a callback, and every wait on the network looks at the cancel flag every
// 25 ms.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/progress.h"
#include "foundation/result.h"
#include "foundation/url.h"

namespace vlmr {

inline constexpr std::chrono::milliseconds kHttpCancelPoll{25};

struct HttpClientSettings {
  std::chrono::milliseconds connect_timeout{10000};
  // One request, from connecting to the last byte of its body.
  std::chrono::milliseconds total_timeout{60000};
  std::string user_agent;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;                   // an absolute address the caller has already checked
  std::vector<std::string> headers;  // "Name: value", replacing the client's own
  std::string body;
};

// The head of the final response (interim 1xx heads are skipped).
struct HttpHead {
  unsigned status = 0;
  // Only a declared length that is one well-formed number.
  std::optional<std::uint64_t> content_length;
  std::vector<std::pair<std::string, std::string>> headers;  // in order received

  // The first header of that name (ASCII case ignored), raw bytes.
  const std::string* header(std::string_view name) const;
};

enum class HttpFailure {
  kNone,
  kCancelled,   // the cancel flag was seen set
  kNoResponse,  // connecting, sending or waiting for the head failed (time-outs too)
  kBody,        // the body broke off or timed out after the head
  kRefused,     // a callback refused; `text` is its error
};

struct HttpOutcome {
  HttpFailure failure = HttpFailure::kNone;
  std::string text;  // the client's error text, or the refusing callback's
  bool ok() const { return failure == HttpFailure::kNone; }
};

// What to do after the head: read the body, or end the exchange there.
enum class HeadAction { kReadBody, kStop };
using HeadHandler = std::function<Result<HeadAction>(const HttpHead&)>;
// Receives the body chunk by chunk; an error ends the exchange.
using ChunkHandler = std::function<Status(std::string_view)>;

class HttpClient {
 public:
  // Fails with the client's own text when libcurl cannot be set up.
  static Result<HttpClient> create(HttpClientSettings settings);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // One request on the calling thread. Only "http" and "https" are spoken,
  // TLS peers and host names are always verified, and proxies come from the
  // standard variables (ALL_PROXY, HTTP_PROXY, HTTPS_PROXY, NO_PROXY, either
  // case). The cancel flag is read when the call starts and at least every
  // 25 ms while it waits. Connections are kept for the client's next request.
  HttpOutcome exchange(const HttpRequest& request, const CancelFlag& cancel,
                       const HeadHandler& on_head, const ChunkHandler& on_chunk);

 private:
  struct State;
  explicit HttpClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// How a request follows 3xx answers: only within the first address's
// origin, at most `max_redirects` hops, every address vetted by `check_url`
// before it is asked. The texts are the caller's own.
struct RedirectPolicy {
  unsigned max_redirects = 0;
  std::function<Status(const ParsedUrl&)> check_url;
  std::string other_origin_text;
  std::string too_many_text;
  std::string no_location_text;
  // When unset, the resolver's own text.
  std::optional<std::string> bad_location_text;
};

// Sends `request` to `url` and again to each same-origin Location a 3xx
// head names. `on_head` and `on_chunk` see only the other answers. An
// address refused by the policy is the error; otherwise the outcome of the
// last exchange (a refused hop is a `kRefused` outcome with the policy's
// text).
Result<HttpOutcome> exchange_following_redirects(HttpClient& client, HttpRequest request,
                                                 const ParsedUrl& url, const RedirectPolicy& policy,
                                                 const CancelFlag& cancel,
                                                 const HeadHandler& on_head,
                                                 const ChunkHandler& on_chunk);

// "404 Not Found"; a code without a standard phrase reads
// "599 <unknown status code>".
std::string http_status_text(unsigned status);

// The proxy for requests to `scheme` from the environment: the scheme's own
// variable, else ALL_PROXY, each upper case first; nothing when none is set.
// NO_PROXY (either case) is handed to the client to exempt hosts.
std::optional<std::string> proxy_from_environment(std::string_view scheme);

}  // namespace vlmr
