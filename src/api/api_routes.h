#pragma once

// The routes of the HTTP API as plain functions: which handler a method and
// target reach, the JSON body reader, and the admission of operations. The
// server calls them; tests call them without a socket.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/api_replies.h"
#include "api/api_state.h"
#include "foundation/progress.h"
#include "foundation/result.h"

namespace vlmr {

inline constexpr std::size_t kJsonBodyLimit = 10485760;
inline constexpr int kJsonDepthLimit = 512;

enum class RouteKind {
  Index,
  ApiGet,
  ApiPost,
  ApiDelete,
  PreviewProxy,
  Upload,
  OutputFile,
  DevSampleFile,
  NotFound,          // empty 404
  MethodNotAllowed,  // empty 405
  BadCapture,        // 400 plain text
};

struct ApiRoute {
  RouteKind kind = RouteKind::NotFound;
  std::string capture;  // percent-decoded
  bool operator==(const ApiRoute&) const = default;
};

// HEAD is routed like GET.
ApiRoute match_api_route(std::string_view method, std::string_view target);

// "%XX" decoded; nothing when the result is not UTF-8.
std::optional<std::string> percent_decode(std::string_view text);

// application/json or application/*+json, parameters allowed.
bool is_json_content_type(std::string_view content_type);

// The body of POST /api/{name}: the value, or the refusal reply.
std::variant<nlohmann::json, ApiReply> read_api_json_body(
    std::optional<std::string_view> content_type, std::string_view body);
// The refusal of a body that could not be read whole.
ApiReply body_too_large_reply();
ApiReply body_unreadable_reply(std::string_view transport_error);

// Sets the request's cancel flag when the request's handling ends, however
// it ends, and sets it too when the server shuts down meanwhile.
class RequestCancel {
 public:
  RequestCancel(const ApiState& state, CancelFlag flag)
      : flag_(flag), watch_(watch_server_shutdown(flag, state.shutdown)) {}
  RequestCancel(const RequestCancel&) = delete;
  RequestCancel& operator=(const RequestCancel&) = delete;
  ~RequestCancel() { flag_.set(); }
  const CancelFlag& flag() const { return flag_; }

 private:
  CancelFlag flag_;
  ShutdownWatch watch_;
};

// What the server holds for an operation's request body beyond the value
// (its share of the body memory): let go as soon as the operation has read
// what it needs of the body, or when it ends.
struct RequestBodyHold {
  std::function<void()> release;  // set by the server before the operation runs
  void done() {
    if (auto last = std::exchange(release, nullptr)) last();
  }
};

// The blocking part of an admitted operation. It owns the media permit,
// which is given back when `run` returns, not when the client leaves.
struct OperationTask {
  SlotPermit permit;
  CancelFlag cancel;
  std::function<Result<nlohmann::json>(const CancelFlag&, const ProgressSender&)> work;
  unsigned failure_status = 400;
  std::shared_ptr<RequestBodyHold> body;  // for operations with a JSON body
};

// An operation admitted past every check that needs no waiting.
struct AdmittedOperation {
  std::unique_ptr<RequestCancel> request;
  std::shared_ptr<OperationTask> task;
};

using ApiDecision = std::variant<ApiReply, AdmittedOperation>;

// Takes a media permit and makes the request's cancel flag.
ApiDecision admit_operation(
    const ApiState& state, unsigned failure_status,
    std::function<Result<nlohmann::json>(const CancelFlag&, const ProgressSender&)> work);

// Runs the task on the calling (blocking) thread with its log printer; the
// reply. A task that throws is answered as a failed background task.
ApiReply run_api_operation_task(OperationTask& task);

// POST /api/{name} with a body already read as JSON.
ApiDecision handle_api_post(const ApiState& state, std::string_view name, nlohmann::json body);
// GET /api/{name} and DELETE /api/{name}.
ApiDecision api_get_info(const ApiState& state, std::string_view name);
ApiDecision api_delete(const ApiState& state, std::string_view name);

// The tools check of GET /api/check-binaries.
nlohmann::json check_binaries_task();

}  // namespace vlmr
