/*
 * Turns a method and target into a route, a body into JSON, and a named API call into either a
 * finished reply or admitted work. A request goes through match_api_route, then for a POST through
 * read_api_json_body and handle_api_post, otherwise through api_get_info or api_delete. Quick
 * answers come back as an ApiReply, while slow work goes through admit_operation, which takes a
 * media slot without waiting and returns a task. run_api_operation_task later runs that task and
 * turns its result, error or exception into the reply.
 */
#include "api/api_routes.h"

#include <fmt/format.h>

#include <atomic>
#include <exception>

#include "api/api_dispatch.h"
#include "api/api_paths.h"
#include "api/api_reference_ops.h"
#include "foundation/date.h"
#include "foundation/errors.h"
#include "foundation/json_io.h"
#include "foundation/text.h"
#include "tools/tool_resolve.h"

namespace vlmr {

using Json = nlohmann::json;

namespace {

// Empty segments are kept, so a trailing slash counts: "/api/health" gives two segments,
// "/api/health/" gives three and matches no route. The path must not be empty, since its first
// character is dropped unseen.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  path.remove_prefix(1);  // the leading "/"
  while (true) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decoding happens after the path was split, so an escaped slash stays inside its capture:
// "/api/a%2Fb" is still two segments and captures "a/b". A capture that does not decode to UTF-8
// keeps its raw text under BadCapture.
ApiRoute captured(RouteKind kind, std::string_view raw) {
  auto decoded = percent_decode(raw);
  if (!decoded) return ApiRoute{RouteKind::BadCapture, std::string(raw)};
  return ApiRoute{kind, std::move(*decoded)};
}

// The deepest nesting of arrays and objects, counted without parsing.
int json_nesting_depth(std::string_view text) {
  // Brackets inside strings do not count and an escaped quote does not end a string, so {"a":"[["}
  // has depth 1. Bracket kinds are not matched up; malformed text is left for parse_json to
  // refuse.
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

std::atomic<std::uint64_t> next_task_id{1};

Json health_value(const ApiState& state) {
  return Json{{"app", "VellamoraVFX Media Suite"},
              {"mode", "web-app-server"},
              {"ok", true},
              {"port", state.port},
              {"runtime", "brisa-native"}};
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is kept as a plain character: "50%" and "%zz" come out
    // unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  // Checked on the whole result, because one character may span several escapes: "%C3%A9" is
  // valid, "%C3" alone is not.
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

// A known path with the wrong method gives MethodNotAllowed, an unknown path NotFound. The method
// is tested before a capture is decoded, so a PUT to an undecodable /api name is a 405, not a
// BadCapture.
ApiRoute match_api_route(std::string_view method, std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty() || path.front() != '/') return {};
  const bool get = method == "GET" || method == "HEAD";
  const auto only = [&](bool allowed, ApiRoute route) {
    return allowed ? route : ApiRoute{RouteKind::MethodNotAllowed, {}};
  };
  if (path == "/") return only(get, {RouteKind::Index, {}});
  if (path == "/convert") return only(method == "POST", {RouteKind::Upload, {}});
  // These prefixes capture the whole rest, slashes included, so they are matched before the path
  // is split. A bare "/output/" has no rest and ends as NotFound.
  for (const auto& [prefix, kind] :
       {std::pair{std::string_view("/output/"), RouteKind::OutputFile},
        std::pair{std::string_view("/dev-samples/"), RouteKind::DevSampleFile}}) {
    if (path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix) {
      if (!get) return {RouteKind::MethodNotAllowed, {}};
      return captured(kind, path.substr(prefix.size()));
    }
  }
  const auto segments = split_segments(path);
  if (segments.size() == 2 && segments[0] == "api" && !segments[1].empty()) {
    RouteKind kind = RouteKind::MethodNotAllowed;
    if (get) kind = RouteKind::ApiGet;
    if (method == "POST") kind = RouteKind::ApiPost;
    if (method == "DELETE") kind = RouteKind::ApiDelete;
    if (kind == RouteKind::MethodNotAllowed) return {kind, {}};
    return captured(kind, segments[1]);
  }
  if (segments.size() == 3 && segments[0] == "youtube-preview-cache" && !segments[1].empty() &&
      segments[2] == "proxy.mp4") {
    if (!get) return {RouteKind::MethodNotAllowed, {}};
    return captured(RouteKind::PreviewProxy, segments[1]);
  }
  return {};
}

bool is_json_content_type(std::string_view content_type) {
  std::string mime = ascii_lower(content_type.substr(0, content_type.find(';')));
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.pop_back();
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.erase(0, 1);
  if (!starts_with(mime, "application/")) return false;
  // 12 is the length of "application/". The size test asks for something before "+json", so
  // "application/+json" is refused.
  const std::string_view subtype = std::string_view(mime).substr(12);
  return subtype == "json" || (subtype.size() > 5 && subtype.substr(subtype.size() - 5) == "+json");
}

std::variant<Json, ApiReply> read_api_json_body(std::optional<std::string_view> content_type,
                                                std::string_view body) {
  if (!content_type || !is_json_content_type(*content_type))
    return api_error_response(415, "Expected request with `Content-Type: application/json`");
  // The reader nests one level per bracket; a cap keeps a hostile body from
  // exhausting the stack of whatever walks the value later.
  if (json_nesting_depth(body) > kJsonDepthLimit)
    return api_error_response(
        400, fmt::format("Failed to parse the request body as JSON: recursion limit exceeded ({} "
                         "levels)",
                         kJsonDepthLimit));
  auto value = parse_json(body);
  if (!value)
    return api_error_response(
        400, fmt::format("Failed to parse the request body as JSON: {}", value.error()));
  return std::move(*value);
}

ApiReply body_too_large_reply() {
  auto reply = api_error_response(413, "Failed to buffer the request body: length limit exceeded");
  // Part of the body may still be unread, and on a kept connection it would be taken for the next
  // request.
  reply.close = true;
  return reply;
}

ApiReply body_unreadable_reply(std::string_view transport_error) {
  auto reply = api_error_response(
      400, fmt::format("Failed to buffer the request body: {}", transport_error));
  reply.close = true;
  return reply;
}

ApiDecision admit_operation(
    const ApiState& state, unsigned failure_status,
    std::function<Result<Json>(const CancelFlag&, const ProgressSender&)> work) {
  // Taken before anything else is built, so a request refused for want of a slot leaves nothing to
  // undo.
  auto permit = state.media_slots->try_take();
  if (!permit) return api_error_response(503, kMediaBusy);
  CancelFlag cancel;
  AdmittedOperation admitted;
  // The request side and the task get the same flag: dropping this object sets it and so asks the
  // work to stop, while the task keeps the permit until the work has ended.
  admitted.request = std::make_unique<RequestCancel>(state, cancel);
  admitted.task = std::make_shared<OperationTask>(OperationTask{
      .permit = std::move(*permit),
      .cancel = cancel,
      .work = std::move(work),
      .failure_status = failure_status,
  });
  return admitted;
}

ApiReply run_api_operation_task(OperationTask& task) {
  const std::uint64_t id = next_task_id.fetch_add(1);
  std::optional<ApiReply> reply;
  try {
    // A returned error is an expected failure and gets the operation's own status; an exception
    // goes to task_error_response. Each path leaves a reply set.
    auto result = run_with_api_logs(
        [&](const ProgressSender& progress) { return task.work(task.cancel, progress); });
    reply = result ? json_reply(*result) : api_error_response(task.failure_status, result.error());
  } catch (const std::exception& error) {
    reply =
        task_error_response(fmt::format("task {} panicked with message \"{}\"", id, error.what()));
  } catch (...) {
    reply = task_error_response(fmt::format("task {} panicked", id));
  }
  // A fifth request is admitted only once this one has really ended.
  task.permit.release();
  // Destroys what the work captured, a request body included, before done() gives back that body's
  // memory share. done() does nothing more if the operation has already called it.
  task.work = nullptr;
  if (task.body) task.body->done();
  return std::move(*reply);
}

ApiDecision handle_api_post(const ApiState& state, std::string_view name, Json body) {
  // The contains test comes first because body is not const: body["options"] would add a null
  // member where there is none. A missing or null options passes.
  if (!body.is_object() ||
      (body.contains("options") && !body["options"].is_null() && !body["options"].is_object()))
    return api_error_response(400, "JSON body and options must be objects");
  const auto status = api_operation_failure_status(name);
  if (!status) return api_error_response(404, "Unknown or pending API route");
  // Checked ahead of admission, so a refused path gets a 403 instead of the operation's failure
  // status and takes no slot.
  if (name == "analyze-scene-cuts") {
    const auto source = body.find("sourcePath");
    const std::string text =
        source != body.end() && source->is_string() ? source->get<std::string>() : "";
    if (!check_api_input_path(state, text))
      return api_error_response(403, "분석할 수 없는 소스 경로입니다.");
  }
  auto hold = std::make_shared<RequestBodyHold>();
  // The work may run after this function has returned, so it owns its state, name and body.
  auto decision =
      admit_operation(state, *status,
                      // Moved, never copied: a body may be ten megabytes.
                      [state, name = std::string(name), body = std::move(body), hold](
                          const CancelFlag& cancel, const ProgressSender& progress) mutable {
                        // The body goes, with its share, once the operation has read it.
                        return dispatch_api_operation(state, name, body, cancel, progress, [&] {
                          body = Json();
                          hold->done();
                        });
                      });
  // Through this second handle run_api_operation_task gives the share back even when the operation
  // ends without calling the callback above.
  if (auto* admitted = std::get_if<AdmittedOperation>(&decision)) admitted->task->body = hold;
  return decision;
}

Json check_binaries_task() {
  // A tool that cannot be resolved shows as false in the reply; it does not fail the request.
  return Json{{"ffmpeg", resolve_tool("ffmpeg").ok()},
              {"ocio", resolve_tool("ocioconvert").ok()},
              {"oiio", resolve_tool("oiiotool").ok()},
              {"ytdlp", resolve_tool("yt-dlp").ok()}};
}

ApiDecision api_get_info(const ApiState& state, std::string_view name) {
  // Answered without a media slot, so health still replies while all slots are busy.
  if (name == "health") return json_reply(health_value(state));
  if (name == "app-version")
    return json_reply(
        Json{{"sourceVersion", "1.1.11"}, {"updateCheckEnabled", false}, {"version", "2.0.8"}});
  if (name == "check-for-update")
    return json_reply(Json{{"checkedAt", format_utc_iso(unix_now_secs())},
                           {"enabled", false},
                           {"reason", "Web app server mode does not check for app updates"},
                           {"updateAvailable", false}});
  if (name == "check-binaries")
    return admit_operation(state, 400, [](const CancelFlag&, const ProgressSender&) {
      return Result<Json>(check_binaries_task());
    });
  return api_error_response(404, "Unknown API route");
}

ApiDecision api_delete(const ApiState& state, std::string_view name) {
  if (name == "youtube-preview-cache")
    return admit_operation(state, 400, [state](const CancelFlag& cancel, const ProgressSender&) {
      return clear_preview_cache_task(state, cancel);
    });
  return api_error_response(404, "Unknown API route");
}

}  // namespace vlmr
