// How often one view pass asks the file system about the output folder and
// the result path. This executable counts every stat() made in it, so it
// holds only this test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "desktop_test_support.h"

namespace {

std::atomic<int> output_dir_stats{0}, result_stats{0};
std::string watched_output_dir, watched_result;

}  // namespace

// Both the standard library's filesystem calls and our own go through
// stat(); the count is taken here, the answer is the kernel's.
extern "C" int stat(const char* __restrict path, struct stat* __restrict buf) noexcept {
  if (!watched_output_dir.empty() && std::strcmp(path, watched_output_dir.c_str()) == 0)
    ++output_dir_stats;
  if (!watched_result.empty() && std::strcmp(path, watched_result.c_str()) == 0) ++result_stats;
  return static_cast<int>(::syscall(SYS_newfstatat, AT_FDCWD, path, buf, 0));
}

namespace vlmr {
namespace {

namespace fs = std::filesystem;

TEST(ViewSync, APassLooksAtTheOutputFolderAndTheResultOnceEach) {
  testing::ShownShell s;
  DesktopState& state = s.shell.state();
  const fs::path out = s.dir.path() / "renders";
  fs::create_directories(out);
  for (int i = 0; i < 200; ++i)
    state.page.inputs.push_back(s.dir.path() / ("shot_" + std::to_string(i) + ".mov"));
  state.default_output_dir = out;
  state.page.save_location = (out / "shot_0_conv.mp4").string();
  s.refresh();

  for (auto tab : {kTabConvert, kTabGrid}) {
    s.shell.dispatch(message_number(MessageKind::SelectTab, tab));
    QCoreApplication::processEvents();
    watched_output_dir = out.string();
    watched_result = *state.page.save_location;
    output_dir_stats = result_stats = 0;
    s.refresh();
    watched_output_dir.clear();
    watched_result.clear();
    EXPECT_EQ(output_dir_stats.load(), 1) << int(tab);
    EXPECT_LE(result_stats.load(), 1) << int(tab);
  }
  state.page.inputs.clear();
}

}  // namespace
}  // namespace vlmr
