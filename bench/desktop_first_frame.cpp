// Time from starting a program to the first frame of its window on the X
// display: the window named NAME is mapped and its pixel (4, 4) shows the
// expected colour. Prints milliseconds, then ends the program with SIGTERM.
// COLOUR is "R,G,B", or "sidebar": the colour the desktop's sidebar paints at
// its top-left corner, taken from the default theme so that a palette change
// does not leave the bench waiting for a colour that never comes.
//
// usage: vlmr-bench-first-frame NAME COLOUR PROGRAM [ARGS...]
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

#include "app/studio/theme.h"

extern char** environ;

namespace {

bool parse_colour(const char* text, unsigned long& colour) {
  if (std::strcmp(text, "sidebar") == 0) {
    const vlmr::Rgba c = vlmr::studio_palette(vlmr::build_theme("pro-dark")).sunken;
    colour = (static_cast<unsigned long>(c.r) << 16) | (c.g << 8) | c.b;
    return true;
  }
  unsigned r = 0, g = 0, b = 0;
  if (std::sscanf(text, "%u,%u,%u", &r, &g, &b) != 3 || r > 255 || g > 255 || b > 255) return false;
  colour = (r << 16) | (g << 8) | b;
  return true;
}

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
  unsigned long want = 0;
  if (argc < 4 || !parse_colour(argv[2], want)) {
    std::fprintf(stderr, "usage: %s NAME R,G,B|sidebar PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  const char* name = argv[1];
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[3], nullptr, nullptr, argv + 3, environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[3]);
    return 2;
  }
  double ms = -1;
  // What was last seen, said when the colour never comes.
  bool seen_window = false;
  long last_pixel = -1;
  for (int i = 0; i < 60000; ++i) {
    const Window window = find_named(display, DefaultRootWindow(display), name);
    XWindowAttributes attributes;
    if (window && XGetWindowAttributes(display, window, &attributes) &&
        attributes.map_state == IsViewable) {
      seen_window = true;
      if (XImage* image = XGetImage(display, window, 4, 4, 1, 1, AllPlanes, ZPixmap)) {
        const unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
        XDestroyImage(image);
        last_pixel = static_cast<long>(pixel);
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
  if (ms < 0) {
    if (!seen_window)
      std::fprintf(stderr, "no viewable window named \"%s\"\n", name);
    else
      std::fprintf(stderr, "pixel (4, 4) stayed #%06lx, never #%06lx\n", last_pixel, want);
    return 1;
  }
  std::printf("%.1f\n", ms);
  return 0;
}
