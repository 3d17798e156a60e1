#include "reference/ytdlp_tool.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <initializer_list>
#include <tuple>

#include "foundation/text.h"
#include "tools/tool_resolve.h"

namespace vlmr {

namespace {

// Stable releases take "--js-runtimes" from 2025.11.12 on.
constexpr std::tuple<int, int, int> kJsRuntimesRelease{2025, 11, 12};

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles)
    if (text.find(needle) != std::string_view::npos) return true;
  return false;
}

}  // namespace

bool ytdlp_accepts_js_runtimes(std::string_view version) {
  // Versions are release dates, "YYYY.MM.DD" with an optional build suffix.
  // Anything unreadable counts as older, which only leaves deno to yt-dlp's
  // own lookup.
  std::array<int, 3> parts{};
  const char* p = version.data();
  const char* end = version.data() + version.size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return false;
      ++p;
    }
    auto [next, error] = std::from_chars(p, end, parts[i]);
    if (error != std::errc() || next == p) return false;
    p = next;
  }
  return std::tuple(parts[0], parts[1], parts[2]) >= kJsRuntimesRelease;
}

Result<YtDlp> resolve_ytdlp(const CancelFlag& cancel) {
  auto tool = resolve_tool_version("yt-dlp", cancel);
  if (!tool) return std::move(tool).take_error();
  YtDlp ytdlp{std::move(tool->path), std::nullopt};
  // Older yt-dlp refuses the unknown option and every run would fail, so
  // deno is only looked for when the option can be used.
  if (ytdlp_accepts_js_runtimes(tool->version)) {
    if (auto deno = resolve_tool_version("deno", cancel)) ytdlp.deno = std::move(deno->path);
    if (cancel.is_set()) return fail(std::string(kCancelledText));
  }
  return ytdlp;
}

std::vector<std::string> base_ytdlp_args(const YtDlp& ytdlp) {
  std::vector<std::string> args = {"--ignore-config"};
  if (ytdlp.deno) {
    args.emplace_back("--js-runtimes");
    args.push_back("deno:" + ytdlp.deno->native());
  }
  return args;
}

std::string explain_download_error(std::string_view error) {
  const std::string lower = ascii_lower(error);
  // Name resolution or connection failures as Python, curl and ffmpeg word them: the
  // link may be fine, the machine is offline.
  if (contains_any(lower, {"temporary failure in name resolution", "name or service not known",
                           "nodename nor servname", "no address associated with hostname",
                           "failed to resolve", "could not resolve host", "getaddrinfo failed",
                           "network is unreachable", "no route to host", "connection refused",
                           "failed to establish a new connection", "unable to connect"}))
    return fmt::format("{}\n{}", kNoNetworkText, error);
  if (contains_any(lower,
                   {"login", "log in", "sign in", "private", "cookies", "authentication", "429"}))
    return fmt::format(
        "로그인이 필요하거나 접근이 제한된 영상입니다. 공개 영상 링크인지 확인해주세요.\n{}",
        error);
  if (contains_any(lower, {"unsupported url", "no video formats", "no video could be found"}))
    return fmt::format(
        "이 링크에서 다운로드할 수 있는 영상을 찾지 못했습니다. 지원되는 공개 영상 게시물인지 "
        "확인해주세요.\n{}",
        error);
  return std::string(error);
}

}  // namespace vlmr
