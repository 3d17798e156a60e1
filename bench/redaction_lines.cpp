// Times the redaction of one long line of each shape that makes a scanner
// look back or ahead (query pairs, broken addresses, names before blanks,
// long words, kept paths …): usage `vlmr-bench-redaction-lines [MIB]`
// (default 1). Prints, per shape, the median of 5 runs over the whole line
// and over the line at a quarter of its length; a linear scan takes about
// four times as long for four times the bytes.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/redaction.h"

namespace {

struct LineShape {
  const char* name;
  const char* piece;  // repeated to the line's length
  bool kept = false;  // the piece holds a kept path
};

constexpr LineShape kShapes[] = {
    {"query pairs", "q?token=ab&sig=cd&"},
    {"encoded query pairs", "x%3Ftoken%3Dab%26"},
    {"broken user:pass addresses", "ftp://u:p/x "},
    {"addresses without path", "a://b "},
    {"bare scheme separators", "://"},
    {"http addresses", "https://h.example/a?v=1&t=2 "},
    {"stream addresses", "rtmp://h/app/key?k%3Dx "},
    {"weak names before blanks", "key "},
    {"weak options before options", "-key -cookie "},
    {"pass numbers", "pass=2 "},
    {"scheme words before options", "Basic -i "},
    {"private key markers without end", "-----BEGIN X-----"},
    {"full-width names", "ｋｅｙ "},
    {"Korean words", "키는 "},
    {"one long word", "a"},
    {"one long Korean word", "가"},
    {"one long full-width word", "ｋ"},
    {"many names in one word", "a_key-"},
    {"percent signs", "%"},
    {"short token shapes", "eyJ.eyJ. sk- "},
    {"kept paths", "/clips/key=1/a.mp4 ", true},
};

double seconds_of(const std::string& line, const std::vector<std::string>& kept, bool by_line) {
  std::vector<double> runs;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t size = 0;
    if (by_line) {
      vlmr::SecretCarry carry;
      size = vlmr::redact_secret_line(line, carry, kept).size();
    } else {
      size = vlmr::redact_secrets(line, kept).size();
    }
    runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (size == 0) std::abort();
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

std::string repeated(const char* piece, std::size_t bytes) {
  std::string line;
  line.reserve(bytes + 64);
  while (line.size() < bytes) line += piece;
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  const double mib = argc > 1 ? std::atof(argv[1]) : 1.0;
  const auto bytes = static_cast<std::size_t>(mib * 1024 * 1024);
  std::printf("%-34s %12s %12s %8s\n", "shape", "whole (s)", "quarter (s)", "ratio");
  double worst = 0;
  for (const LineShape& shape : kShapes) {
    const std::vector<std::string> kept =
        shape.kept ? std::vector<std::string>{"/clips/key=1/a.mp4"} : std::vector<std::string>{};
    const std::string whole = repeated(shape.piece, bytes);
    const std::string quarter = repeated(shape.piece, bytes / 4);
    const double t = std::max(seconds_of(whole, kept, false), seconds_of(whole, kept, true));
    const double q = std::max(seconds_of(quarter, kept, false), seconds_of(quarter, kept, true));
    worst = std::max(worst, t);
    std::printf("%-34s %12.4f %12.4f %8.2f\n", shape.name, t, q, q > 0 ? t / q : 0.0);
  }
  std::printf("slowest whole line: %.4f s\n", worst);
  return 0;
}
