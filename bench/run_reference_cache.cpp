// Drives the reference caches for bench/reference_cache_overhead.sh:
//   preview ROOT LINK DURATION          one preview preparation with the
//                                       metadata given (a hit or a miss)
//   probe-twice FILE                    the two probes a hit may cost
//   preview-direct WORK LINK            the tool commands of a preview miss,
//                                       each run directly, in order
//   export ROOT LINK START END OUTPUT   one clip export from the source cache
//   cut-args ROOT LINK START END OUTPUT the ffmpeg vector of that export's
//                                       encode (one argument per line)
//   seed-range ROOT LINK START END FILE stores FILE as the cached range
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "media/atlas.h"
#include "reference/reference_cache.h"
#include "reference/source_cache.h"
#include "tools/tool_resolve.h"

extern char** environ;

namespace {

using namespace vlmr;
namespace fs = std::filesystem;

const MediaTools kTools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};

int report(const Status& status) {
  if (status) return 0;
  fmt::print(stderr, "{}\n", status.error());
  return 1;
}

// Runs one command straight, output discarded, like a shell would.
bool spawn_and_wait(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> all = {program.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ReferenceInfo metadata(const std::string& link, double duration) {
  ReferenceInfo info;
  info.id = normalize_reference_url(link)->cache_id;
  info.title = "Bench";
  info.duration = duration;
  info.webpageUrl = link;
  return info;
}

int preview(const fs::path& root, const std::string& link, double duration) {
  const nlohmann::json options = {
      {"metadata", nlohmann::json::parse(write_reference_info(metadata(link, duration)))}};
  auto result = prepare_reference_preview(kTools, link, options, root, CancelFlag{}, {});
  if (!result) return report(std::move(result).take_error());
  return 0;
}

// The same commands a miss runs: the yt-dlp version probe and download, the
// download's compatibility report and probe, the proxy encode and its probe.
int preview_direct(const fs::path& work, const std::string& link) {
  // The first candidate, taken without its version probe: the one version
  // run below is the only one the engine makes too.
  const auto candidates = tool_candidates("yt-dlp");
  if (candidates.empty()) return report(fail("no yt-dlp candidate"));
  const YtDlp ytdlp_found{candidates.front().path, std::nullopt};
  const YtDlp* ytdlp = &ytdlp_found;
  const fs::path folder = work / "download";
  fs::create_directories(folder);
  const YtDlpDownload plan{link,         1,    DownloadQuality::P360, kTools.ffmpeg, folder,
                           std::nullopt, false};
  bool ok = spawn_and_wait(ytdlp->path, {"--version"}) &&
            spawn_and_wait(ytdlp->path, ytdlp_download_args(*ytdlp, plan));
  fs::path file;
  for (const auto& entry : fs::directory_iterator(folder)) file = entry.path();
  const fs::path proxy = work / "proxy.mp4";
  ok = ok && spawn_and_wait(kTools.ffprobe, ffprobe_report_args(file)) &&
       spawn_and_wait(kTools.ffprobe, ffprobe_report_args(file)) &&
       spawn_and_wait(kTools.ffmpeg, scrub_proxy_args(file, proxy)) &&
       spawn_and_wait(kTools.ffprobe, ffprobe_report_args(proxy));
  return ok ? 0 : 1;
}

ReferenceClipRequest clip(const std::string& link, double start, double end, const fs::path& out) {
  ReferenceClipRequest request;
  request.link = link;
  request.duration = 600.0;
  request.output = out;
  request.start = start;
  request.end = end;
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 4 && a[0] == "preview") return preview(a[1], a[2], std::stod(a[3]));
  if (a.size() == 2 && a[0] == "probe-twice") {
    for (int i = 0; i < 2; ++i)
      if (auto probe = probe_media(kTools, a[1], CancelFlag{}); !probe)
        return report(std::move(probe).take_error());
    return 0;
  }
  if (a.size() == 3 && a[0] == "preview-direct") return preview_direct(a[1], a[2]);
  if (a.size() == 6 && a[0] == "seed-range") {
    const DownloadSection range{std::stod(a[3]), std::stod(a[4])};
    const std::string id = normalize_reference_url(a[2])->cache_id;
    const fs::path entry = fs::path(a[1]) / id / source_cache_profile(range);
    fs::create_directories(entry);
    fs::copy_file(a[5], entry / "source.mp4", fs::copy_options::overwrite_existing);
    auto probe = probe_media(kTools, entry / "source.mp4", CancelFlag{});
    if (!probe) return report(std::move(probe).take_error());
    std::ofstream(entry / "manifest.json") << write_source_manifest(
        {source_cache_profile(range), id, fs::file_size(a[5]), probe->duration});
    return 0;
  }
  if (a.size() == 6 && (a[0] == "export" || a[0] == "cut-args")) {
    const auto request = clip(a[2], std::stod(a[3]), std::stod(a[4]), a[5]);
    if (a[0] == "export") {
      auto exported = export_with_reference_source(kTools, request, a[1], CancelFlag{}, {});
      if (!exported) return report(std::move(exported).take_error());
      return 0;
    }
    auto source = ensure_reference_source(kTools, request.link, a[1], request.end - request.start,
                                          DownloadSection{request.start, request.end}, false,
                                          CancelFlag{}, {});
    if (!source) return report(std::move(source).take_error());
    const auto encode = make_encode_request(source->probe, request.output, request.settings, 0,
                                            request.end - request.start);
    for (const auto& arg : build_encode_args(encode, request.output, EncodeInputKind::file()))
      fmt::print("{}\n", arg);
    return 0;
  }
  fmt::print(stderr, "usage: see the comment at the top of {}\n", __FILE__);
  return 2;
}
