#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/progress.h"
#include "foundation/result.h"

namespace vlmr {

// A resolved yt-dlp, with the deno path to hand it when it can take one.
struct YtDlp {
  std::filesystem::path path;
  std::optional<std::filesystem::path> deno;
};

// Whether a yt-dlp of this version (its "--version" text) knows
// "--js-runtimes".
bool ytdlp_accepts_js_runtimes(std::string_view version);

// Resolves yt-dlp and, when its version takes "--js-runtimes", deno (a deno
// that does not resolve is left out silently). Resolves anew on every call;
// the version probes stop when `cancel` is set.
Result<YtDlp> resolve_ytdlp(const CancelFlag& cancel = CancelFlag{});

// The first arguments of every yt-dlp run: "--ignore-config", then
// "--js-runtimes" "deno:<path>" when a deno is known.
std::vector<std::string> base_ytdlp_args(const YtDlp& ytdlp);

// What a link failure says when the tool could not reach the network.
inline constexpr std::string_view kNoNetworkText =
    "네트워크에 연결되어 있지 않습니다. 인터넷 연결을 확인한 뒤 다시 시도해주세요.";

// A user-facing explanation of a yt-dlp failure (no network connection,
// sign-in or restricted videos, links without a video), followed by a line feed and the original
// text; other texts come back unchanged.
std::string explain_download_error(std::string_view error);

}  // namespace vlmr
