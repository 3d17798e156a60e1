// Time from starting a program to the first frame of its window on the X
// display: the window named NAME is mapped and its pixel (4, 4) shows the
// expected colour. Prints milliseconds, then ends the program with SIGTERM.
//
// usage: vlmr-bench-first-frame NAME R G B PROGRAM [ARGS...]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

Window find_named(Display* display, Window parent, const char* name) {
  Window root_return, parent_return, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, parent, &root_return, &parent_return, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* window_name = nullptr;
    if (XFetchName(display, children[i], &window_name) && window_name) {
      if (std::strcmp(window_name, name) == 0) found = children[i];
      XFree(window_name);
    }
    if (!found) found = find_named(display, children[i], name);
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s NAME R G B PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  const char* name = argv[1];
  const unsigned long want = (std::strtoul(argv[2], nullptr, 10) << 16) |
                             (std::strtoul(argv[3], nullptr, 10) << 8) |
                             std::strtoul(argv[4], nullptr, 10);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[5], nullptr, nullptr, argv + 5, environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[5]);
    return 2;
  }
  double ms = -1;
  for (int i = 0; i < 60000; ++i) {
    const Window window = find_named(display, DefaultRootWindow(display), name);
    XWindowAttributes attributes;
    if (window && XGetWindowAttributes(display, window, &attributes) &&
        attributes.map_state == IsViewable) {
      if (XImage* image = XGetImage(display, window, 4, 4, 1, 1, AllPlanes, ZPixmap)) {
        const unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
        XDestroyImage(image);
        if (pixel == want) {
          ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                   .count();
          break;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  XCloseDisplay(display);
  if (ms < 0) return 1;
  std::printf("%.1f\n", ms);
  return 0;
}
