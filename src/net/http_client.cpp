/*
 * Runs HTTP requests through libcurl, one at a time per client, and can chase same-origin
 * redirects on top of that. An exchange resets the client's easy handle, sets its options again,
 * then drives it through a multi handle while the header and body callbacks feed the caller's
 * handlers. Those callbacks can only tell libcurl to go on or abort, so they leave the reason for
 * an abort in the shared state, and the exchange turns that state plus libcurl's result code into
 * an outcome. The redirect loop wraps the caller's head handler with its own, which stops at a 3xx
 * head and records the next address for another exchange.
 */
#include "net/http_client.h"

#include <fmt/format.h>

#include "foundation/paths.h"
#include "foundation/text.h"
#include "net/curl_library.h"

namespace vlmr {
namespace {

// The two ends differ because a header line from libcurl still carries its line ending: " 42\r\n"
// becomes "42", and a bare "\r\n" becomes empty, which is how the end of a head is recognised.
std::string_view trim_http_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  // Nineteen digits is the longest run that cannot overflow 64 bits: 9999999999999999999 is below
  // the maximum of 18446744073709551615, while some 20-digit numbers are above it.
  return parse_whole_number<std::uint64_t>(text, {.plus_sign = false, .max_digits = 19});
}

std::optional<std::string> first_env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // A variable set to an empty text counts as unset, so the search moves on to the next name.
    auto value = env_value(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

// A Location value must be visible ASCII or tabs.
bool is_usable_location(std::string_view value) {
  for (char c : value) {
    // Where char is signed, bytes from 0x80 up would be negative; the cast makes them fail the
    // upper bound instead.
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

}  // namespace

Result<HttpOutcome> exchange_following_redirects(HttpClient& client, HttpRequest request,
                                                 const ParsedUrl& url, const RedirectPolicy& policy,
                                                 const CancelFlag& cancel,
                                                 const HeadHandler& on_head,
                                                 const ChunkHandler& on_chunk) {
  // Later hops are compared with this first origin, not with the hop before.
  const UrlOrigin first = url_origin(url);
  ParsedUrl current = url;
  for (unsigned hop = 0;; ++hop) {
    // The starting address is vetted here too, and each redirect target comes back to this check
    // before a request is sent to it.
    if (auto allowed = policy.check_url(current); !allowed) return std::move(allowed).take_error();
    if (url_origin(current) != first) return fail(policy.other_origin_text);
    // Fresh for each hop; after the exchange, a value here means the head was a redirect to
    // follow.
    std::optional<ParsedUrl> next;
    const HeadHandler follow = [&](const HttpHead& head) -> Result<HeadAction> {
      // The whole 300 to 399 range is treated as a redirect, so the caller's handler does not see
      // a 304 either; without a Location it ends in the policy's refusal.
      if (head.status < 300 || head.status > 399) return on_head(head);
      // With a limit of 2, the 3xx answers at hop 0 and hop 1 are followed and one at hop 2 is
      // refused, so at most three requests go out. A limit of 0 refuses the first 3xx.
      if (hop >= policy.max_redirects) return fail(policy.too_many_text);
      const std::string* location = head.header("location");
      if (!location || !is_usable_location(*location)) return fail(policy.no_location_text);
      // A relative Location is resolved against the address just asked, not the first one.
      auto resolved = resolve_url(current, *location);
      if (!resolved)
        return policy.bad_location_text ? fail(*policy.bad_location_text)
                                        : std::move(resolved).take_error();
      next = std::move(*resolved);
      // Stopping skips the redirect's body, so the chunk handler gets none of it, and the exchange
      // still reports success.
      return HeadAction::kStop;
    };
    // Only the address changes between hops; method, headers and body are sent again as they were.
    request.url = current.href;
    HttpOutcome outcome = client.exchange(request, cancel, follow, on_chunk);
    if (!outcome.ok() || !next) return outcome;
    current = std::move(*next);
  }
}

// The pointer leads into this head's own list, so it must not be used once the head is changed,
// reset or destroyed.
const std::string* HttpHead::header(std::string_view name) const {
  const std::string wanted = ascii_lower(name);
  for (const auto& [key, value] : headers)
    if (ascii_lower(key) == wanted) return &value;
  return nullptr;
}

std::optional<std::string> proxy_from_environment(std::string_view scheme) {
  // The comparison is case-sensitive, so callers pass the scheme in lower case, as the exchange
  // does.
  if (scheme == "https") {
    if (auto proxy = first_env({"HTTPS_PROXY", "https_proxy"})) return proxy;
  } else if (scheme == "http") {
    if (auto proxy = first_env({"HTTP_PROXY", "http_proxy"})) return proxy;
  }
  return first_env({"ALL_PROXY", "all_proxy"});
}

// Held by pointer, so the addresses libcurl is given for the error buffer and callback data stay
// the same when the client object is moved.
struct HttpClient::State {
  HttpClientSettings settings;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;

  // Per exchange.
  char error[CURL_ERROR_SIZE] = {};
  HttpHead head;
  bool head_done = false;
  bool stopped = false;  // the head handler ended the exchange on purpose
  bool cancelled = false;
  std::optional<std::string> refusal;
  // These three point at the caller's arguments and are valid only while an exchange runs; each
  // exchange sets them before libcurl can call back.
  const CancelFlag* cancel = nullptr;
  const HeadHandler* on_head = nullptr;
  const ChunkHandler* on_chunk = nullptr;

  // libcurl wants the easy handle detached from the multi handle before either is cleaned up. The
  // null checks cover a creation that got only one of the two.
  ~State() {
    if (multi && easy) curl().multi_remove_handle(multi, easy);
    if (easy) curl().easy_cleanup(easy);
    if (multi) curl().multi_cleanup(multi);
  }

  // libcurl calls this once per header line. Returning anything but the line's length aborts the
  // transfer, so each return of 0 is preceded by setting the field that tells the exchange why.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<State*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      // A new head (after an interim one) starts over.
      self->head = HttpHead{};
      const std::size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        // The digits right after the space; none (or too many) is no status.
        const std::string_view rest = line.substr(space + 1);
        // For "HTTP/1.1 404 Not Found" this leaves "404"; when digits run to the end, the search
        // gives npos and the whole rest is taken.
        const std::string_view digits = rest.substr(0, rest.find_first_not_of("0123456789"));
        self->head.status = parse_whole_number<unsigned>(digits).value_or(0);
      }
      return length;
    }
    if (trim_http_space(line).empty()) {
      // The blank line after an interim head such as "100 Continue" does not finish the head; the
      // next status line starts a new one.
      if (self->head.status >= 100 && self->head.status < 200) return length;
      self->head_done = true;
      // Checked first so that a cancelled exchange does not reach the caller's head handler.
      if (self->cancel->is_set()) {
        self->cancelled = true;
        return 0;
      }
      auto action = (*self->on_head)(self->head);
      if (!action) {
        self->refusal = action.error();
        return 0;
      }
      if (*action == HeadAction::kStop) {
        self->stopped = true;
        return 0;
      }
      return length;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    std::string name(trim_http_space(line.substr(0, colon)));
    std::string value(trim_http_space(line.substr(colon + 1)));
    // The lookup must come before the header is added to the list, or it would find itself. Only
    // the first Content-Length counts: if it is malformed, the length stays unset even when a
    // later one is well formed.
    if (ascii_lower(name) == "content-length" && !self->head.header("content-length"))
      self->head.content_length = parse_length(value);
    self->head.headers.emplace_back(std::move(name), std::move(value));
    return length;
  }

  // Uses the same abort protocol as the header callback. The view passed on covers libcurl's own
  // buffer, so a handler that needs the bytes later must copy them.
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<State*>(user);
    const std::size_t length = size * count;
    if (self->cancel->is_set()) {
      self->cancelled = true;
      return 0;
    }
    if (auto written = (*self->on_chunk)(std::string_view(data, length)); !written) {
      self->refusal = written.error();
      return 0;
    }
    return length;
  }
};

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(HttpClientSettings settings) {
  if (!load_curl()) return fail("HTTP 클라이언트를 만들 수 없습니다.");
  auto state = std::make_unique<State>();
  state->settings = std::move(settings);
  state->easy = curl().easy_init();
  state->multi = curl().multi_init();
  // If just one handle was made, the state's destructor releases it on this return.
  if (!state->easy || !state->multi) return fail("HTTP 클라이언트를 만들 수 없습니다.");
  return HttpClient(std::move(state));
}

// Callbacks run on this thread inside multi_perform, so the shared state needs no lock, but one
// client must not run two exchanges at once.
HttpOutcome HttpClient::exchange(const HttpRequest& request, const CancelFlag& cancel,
                                 const HeadHandler& on_head, const ChunkHandler& on_chunk) {
  if (cancel.is_set()) return {HttpFailure::kCancelled, std::string(kCancelledText)};
  State& s = *state_;
  CURL* easy = s.easy;
  // The reset drops every option but keeps open connections, so all options, callbacks included,
  // have to be set again below.
  curl().easy_reset(easy);
  s.error[0] = '\0';
  s.head = HttpHead{};
  s.head_done = s.stopped = s.cancelled = false;
  s.refusal.reset();
  s.cancel = &cancel;
  s.on_head = &on_head;
  s.on_chunk = &on_chunk;

  curl().easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which does not mix with several threads.
  curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, s.error);
  curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(s.settings.connect_timeout.count()));
  curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(s.settings.total_timeout.count()));
  curl().easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
  if (!s.settings.user_agent.empty())
    curl().easy_setopt(easy, CURLOPT_USERAGENT, s.settings.user_agent.c_str());
  curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &State::on_header);
  curl().easy_setopt(easy, CURLOPT_HEADERDATA, &s);
  curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &State::on_body);
  curl().easy_setopt(easy, CURLOPT_WRITEDATA, &s);

  // The environment decides the proxy; libcurl's own reading of it (which
  // skips upper-case HTTP_PROXY) is replaced by one rule for every client.
  const std::string scheme = ascii_lower(request.url.substr(0, request.url.find(':')));
  const std::optional<std::string> proxy = proxy_from_environment(scheme);
  // An empty text switches proxies off, whereas a null pointer would let libcurl consult the
  // environment by itself.
  curl().easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  const std::optional<std::string> no_proxy = first_env({"NO_PROXY", "no_proxy"});
  curl().easy_setopt(easy, CURLOPT_NOPROXY, no_proxy ? no_proxy->c_str() : nullptr);

  // libcurl does not copy this list, so it has to outlive the transfer and is freed only after the
  // handle is detached.
  curl_slist* headers = nullptr;
  for (const std::string& header : request.headers)
    headers = curl().slist_append(headers, header.c_str());
  if (request.method == "POST") {
    // The body goes with the head; no "Expect: 100-continue" round trip.
    headers = curl().slist_append(headers, "Expect:");
    curl().easy_setopt(easy, CURLOPT_POST, 1L);
    // The body is not copied either; it stays valid because this call blocks until the transfer is
    // over. The explicit size lets it contain zero bytes.
    curl().easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    // Replaces only the method word; the request's body is sent for POST alone.
    curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl().easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  // The multi interface returns between steps of the transfer, which leaves room to look at the
  // cancel flag.
  curl().multi_add_handle(s.multi, easy);
  CURLcode code = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    curl().multi_perform(s.multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl().multi_info_read(s.multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        code = message->data.result;
        done = true;
      }
    }
    // No running transfer also ends the loop when no completion message arrived; the code then
    // stays CURLE_OK and the missing head decides the outcome below.
    if (done || running == 0) {
      done = true;
      break;
    }
    // Looked at only after completion was ruled out, so a transfer that has just finished is not
    // reported as cancelled here.
    if (cancel.is_set()) {
      s.cancelled = true;
      break;
    }
    // Wakes early on network activity, so the interval caps the wait without slowing the transfer.
    curl().multi_poll(s.multi, nullptr, 0, static_cast<int>(kHttpCancelPoll.count()), nullptr);
    if (cancel.is_set()) {
      s.cancelled = true;
      break;
    }
  }
  // Ends a transfer that was broken off and frees the handle to be added again by the next
  // exchange.
  curl().multi_remove_handle(s.multi, easy);
  curl().slist_free_all(headers);

  // The recorded reasons come before the result code, because an abort from a callback reaches
  // libcurl as a write error. A deliberate stop would otherwise look like a failure.
  if (s.cancelled) return {HttpFailure::kCancelled, std::string(kCancelledText)};
  if (s.refusal) return {HttpFailure::kRefused, std::move(*s.refusal)};
  if (s.stopped) return {};
  if (code == CURLE_OK && s.head_done) return {};
  // The buffer holds the more specific message when libcurl wrote one; the generic text for the
  // code is the fallback.
  std::string text = s.error[0] != '\0' ? std::string(s.error) : curl().easy_strerror(code);
  // Success without a finished head would otherwise read as "No error".
  if (code == CURLE_OK) text = "empty reply from server";
  // The same time-out is reported as a body failure once the head is complete and as no response
  // before that.
  return {s.head_done ? HttpFailure::kBody : HttpFailure::kNoResponse, std::move(text)};
}

// The number is kept whatever the phrase, so a head whose status could not be read gives "0
// <unknown status code>".
std::string http_status_text(unsigned status) {
  std::string_view phrase;
  switch (status) {
    case 100:
      phrase = "Continue";
      break;
    case 101:
      phrase = "Switching Protocols";
      break;
    case 102:
      phrase = "Processing";
      break;
    case 200:
      phrase = "OK";
      break;
    case 201:
      phrase = "Created";
      break;
    case 202:
      phrase = "Accepted";
      break;
    case 203:
      phrase = "Non Authoritative Information";
      break;
    case 204:
      phrase = "No Content";
      break;
    case 205:
      phrase = "Reset Content";
      break;
    case 206:
      phrase = "Partial Content";
      break;
    case 207:
      phrase = "Multi-Status";
      break;
    case 208:
      phrase = "Already Reported";
      break;
    case 226:
      phrase = "IM Used";
      break;
    case 300:
      phrase = "Multiple Choices";
      break;
    case 301:
      phrase = "Moved Permanently";
      break;
    case 302:
      phrase = "Found";
      break;
    case 303:
      phrase = "See Other";
      break;
    case 304:
      phrase = "Not Modified";
      break;
    case 305:
      phrase = "Use Proxy";
      break;
    case 307:
      phrase = "Temporary Redirect";
      break;
    case 308:
      phrase = "Permanent Redirect";
      break;
    case 400:
      phrase = "Bad Request";
      break;
    case 401:
      phrase = "Unauthorized";
      break;
    case 402:
      phrase = "Payment Required";
      break;
    case 403:
      phrase = "Forbidden";
      break;
    case 404:
      phrase = "Not Found";
      break;
    case 405:
      phrase = "Method Not Allowed";
      break;
    case 406:
      phrase = "Not Acceptable";
      break;
    case 407:
      phrase = "Proxy Authentication Required";
      break;
    case 408:
      phrase = "Request Timeout";
      break;
    case 409:
      phrase = "Conflict";
      break;
    case 410:
      phrase = "Gone";
      break;
    case 411:
      phrase = "Length Required";
      break;
    case 412:
      phrase = "Precondition Failed";
      break;
    case 413:
      phrase = "Payload Too Large";
      break;
    case 414:
      phrase = "URI Too Long";
      break;
    case 415:
      phrase = "Unsupported Media Type";
      break;
    case 416:
      phrase = "Range Not Satisfiable";
      break;
    case 417:
      phrase = "Expectation Failed";
      break;
    case 418:
      phrase = "I'm a teapot";
      break;
    case 421:
      phrase = "Misdirected Request";
      break;
    case 422:
      phrase = "Unprocessable Entity";
      break;
    case 423:
      phrase = "Locked";
      break;
    case 424:
      phrase = "Failed Dependency";
      break;
    case 426:
      phrase = "Upgrade Required";
      break;
    case 428:
      phrase = "Precondition Required";
      break;
    case 429:
      phrase = "Too Many Requests";
      break;
    case 431:
      phrase = "Request Header Fields Too Large";
      break;
    case 451:
      phrase = "Unavailable For Legal Reasons";
      break;
    case 500:
      phrase = "Internal Server Error";
      break;
    case 501:
      phrase = "Not Implemented";
      break;
    case 502:
      phrase = "Bad Gateway";
      break;
    case 503:
      phrase = "Service Unavailable";
      break;
    case 504:
      phrase = "Gateway Timeout";
      break;
    case 505:
      phrase = "HTTP Version Not Supported";
      break;
    case 506:
      phrase = "Variant Also Negotiates";
      break;
    case 507:
      phrase = "Insufficient Storage";
      break;
    case 508:
      phrase = "Loop Detected";
      break;
    case 510:
      phrase = "Not Extended";
      break;
    case 511:
      phrase = "Network Authentication Required";
      break;
    default:
      phrase = "<unknown status code>";
      break;
  }
  return fmt::format("{} {}", status, phrase);
}

}  // namespace vlmr
