// Drives the desktop core without a window, as the shell's timer would.
//
//   vlmr-bench-desktop-jobs encode SOURCE OUT_DIR
//     StartEncode of the whole SOURCE into OUT_DIR, ticking every 80 ms until
//     the job ends; prints the longest single dispatch (start or tick) in ms.
//   vlmr-bench-desktop-jobs empty-tick COUNT
//     COUNT ticks of an idle state; prints the mean and the longest in ms.
//
// The data folder is VLMR_STATE_DIR (set it to a scratch folder).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "app/desktop_state.h"
#include "app/update.h"
#include "tools/tool_resolve.h"

namespace {

using namespace vlmr;
using Ms = std::chrono::duration<double, std::milli>;

DesktopState boot() {
  return boot_app(
      BootInputs{.media_tools = resolve_ffmpeg_pair(), .data_folder = desktop_data_folder()});
}

int encode(const char* source, const char* out_dir) {
  DesktopState s = boot();
  const auto* tools = std::get_if<MediaTools>(&s.media_tools);
  if (!tools) return std::fprintf(stderr, "%s\n", s.page.status_line.c_str()), 1;
  auto probe = probe_media(*tools, source, CancelFlag());
  if (!probe) return std::fprintf(stderr, "%s\n", probe.error().c_str()), 1;
  s.page.inputs = {source};
  s.page.media_probe = *probe;
  s.default_output_dir = out_dir;
  // One character rather than a copied literal: g++ 12 misreads the inlined
  // copy of `= "0"` here as an overlapping memcpy (-Wrestrict).
  s.page.in_text.assign(1, '0');
  s.page.out_text = std::to_string(probe->duration);
  double longest = 0, last = 0;
  auto dispatch = [&](MessageKind kind) {
    const auto start = std::chrono::steady_clock::now();
    (void)update_app(s, Message(kind));
    last = Ms(std::chrono::steady_clock::now() - start).count();
    longest = std::max(longest, last);
  };
  dispatch(MessageKind::StartEncode);
  const double start_ms = last;
  while (s.job_running) {
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    dispatch(MessageKind::Tick);
  }
  // The last tick applied the end: it joins the thread and saves the
  // state file with the recorded results.
  std::fprintf(stderr, "longest dispatch %.3f ms, the start %.3f ms, the ending tick %.3f ms\n",
               longest, start_ms, last);
  const bool done = s.page.status_line.rfind("작업 완료", 0) == 0;
  if (!done) std::fprintf(stderr, "%s\n", s.page.status_line.c_str());
  return done ? 0 : 1;
}

int empty_ticks(long count) {
  DesktopState s = boot();
  double total = 0, longest = 0;
  for (long i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    (void)update_app(s, Message(MessageKind::Tick));
    const double ms = Ms(std::chrono::steady_clock::now() - start).count();
    total += ms;
    longest = std::max(longest, ms);
  }
  std::printf("empty tick mean %.4f ms, longest %.4f ms over %ld\n", total / count, longest, count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "encode" && argc == 4) return encode(argv[2], argv[3]);
  if (mode == "empty-tick" && argc == 3) return empty_ticks(std::atol(argv[2]));
  std::fprintf(stderr, "usage: %s encode SOURCE OUT_DIR | empty-tick COUNT\n", argv[0]);
  return 2;
}
