#include "toolrun/stall_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vlmr {
namespace {

// Every input option that loops, whatever its spelling or value, and every
// filter graph that mentions looping, makes a looped run; an output's loop
// count, a file named after looping and an option set to its off value do
// not.
TEST(StallWatch, LoopedInputsAreToldFromTheCommandLine) {
  using Args = std::vector<std::string>;
  const struct {
    Args args;
    bool looped;
  } cases[] = {
      {{"-i", "a.mov", "out.mp4"}, false},
      {{"-loop", "1", "-i", "still.png", "out.mp4"}, true},
      {{"-loop", "true", "-i", "still.png", "out.mp4"}, true},
      {{"-loop", "0", "-i", "still.png", "out.mp4"}, false},
      {{"-stream_loop", "-1", "-i", "a.mov", "out.mp4"}, true},
      {{"-stream_loop", "3", "-i", "a.mov", "out.mp4"}, true},
      {{"-stream_loop", "0", "-i", "a.mov", "out.mp4"}, false},
      {{"-ignore_loop", "0", "-i", "a.gif", "out.mp4"}, true},
      {{"-ignore_loop", "1", "-i", "a.gif", "out.mp4"}, false},
      {{"--loop", "1", "-i", "still.png", "out.mp4"}, true},
      // The second of two inputs, and an option no tool has yet.
      {{"-i", "a.mov", "-loop", "1", "-i", "b.png", "out.mp4"}, true},
      {{"-some_loop_to_come", "2", "-i", "a.mov", "out.mp4"}, true},
      {{"-f", "lavfi", "-i", "movie=still.png:loop=0", "out.mp4"}, true},
      {{"-f", "lavfi", "-i", "testsrc=d=1", "out.mp4"}, false},
      {{"-i", "a.mov", "-vf", "loop=loop=-1:size=1", "out.mp4"}, true},
      {{"-i", "a.mov", "-filter_complex", "[0:a]aloop=-1[a]", "out.mp4"}, true},
      {{"-i", "a.mov", "-filter_script:v", "graph.txt", "out.mp4"}, true},
      {{"-i", "a.mov", "-/vf", "graph.txt", "out.mp4"}, true},
      {{"-i", "a.mov", "-vf", "split[a][b];[a]palettegen[p];[b][p]paletteuse", "-loop", "0",
        "out.gif"},
       false},
      {{"-i", "/media/loop/loop-1.mov", "out-loop.mp4"}, false},
      {{"-i", "-loop", "out.mp4"}, false},
      {{"", "-", "--", "---", "-f", "-i", "a.mov", "-metadata", "", "--", "out.mp4"}, false},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    EXPECT_EQ(loops_an_input(c.args), c.looped) << line;
  }
}

}  // namespace
}  // namespace vlmr
