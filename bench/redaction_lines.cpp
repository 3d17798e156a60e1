// Times the redaction of one long line of each shape that makes a scanner
// look back or ahead (query pairs, broken addresses, names before blanks,
// long words, kept paths …): usage `vlmr-bench-redaction-lines [MIB]`
// (default 1). Prints, per shape, the median of 5 runs over the whole line
// and over the line at a quarter of its length, in CPU time of the thread
// (a loaded machine changes it little), and the whole line's wall time; a
// linear scan takes about four times as long for four times the bytes.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "redaction/redaction.h"

namespace {

// Measures whether redaction time grows in line with input length. Each table entry is a short
// piece that gets repeated into one line without breaks, at full size and at a quarter of it. Both
// lines are redacted as a whole text and through the line-by-line call, five times each, and the
// costlier way stands for that length. The two costs give the ratio that is printed per shape,
// while the largest full-line costs are carried to the last line of output.
struct LineShape {
  const char* name;
  const char* piece;  // repeated to the line's length
  bool kept = false;  // the piece holds a kept path
};

// Pieces are joined end to end, so a blank at the end decides the shape: "key " gives many short
// words, while "a" gives a single word as long as the line. The kept flag belongs on a piece that
// contains the path main passes as kept; on another piece that list would match nothing.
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
    {"name fields", "name: password, "},
    {"value words after a name field", "name: token, value "},
    {"tags without end", "<pass "},
    {"closing tags without start", "</pass> "},
    {"cookie-like tabs", "a\tTRUE\t"},
    {"program words and options", "7z -a redis-cli -k "},
    {"invisible blanks", "pass\u00AD"},
    {"no-break spaces after names", "key\u00A0"},
    {"P/W pieces", "p/w "},
    {"names with qualifiers", "A_KEY_PROD_V2 "},
    {"plain words after scheme words", "Basic word "},
    {"one long Han word", "密"},
    {"secret words inside a Han run", "密码"},
    {"secret words and particles in a run", "パスワードは間"},
    {"glued values in runs", "密码是x "},
    {"unclosed CJK quotes after words", "パスワード「"},
    {"CJK quotes after words", "密码“”"},
    {"open brackets after plain names", "a: { "},
    {"key fields", "\"ParameterKey\": \"x\", "},
    {"path name fields", "name: /a/b/password, "},
    {"cookie fields", "\"domain\": \"x\", \"value\": \"y\", "},
    {"value fields before cookie fields", "\"value\": \"y\", \"httpOnly\": 1, "},
    {"property list keys", "<key>Password</key><string>"},
    {"attribute-named elements", "<param name=\"token\">"},
    {"quoted values of weak words", "sid='a "},
    {"weak words with values", "sid=2 "},
    {"log prefixes", "2026-01-01 [ERROR] "},
    {"shell working folders", "$PWD:/w $(pwd) "},
    {"secret words first in names", "PASSWORD_POLICY "},
    {"plural counts", "sessions: 3 "},
    {"glued quoted options", "mysql -p\" "},
    {"more invisible separators", "key\u2060\u200D\u2028"},
    {"glued values in one run", "密码是x"},
    {"linking words before values", "密码设置为x "},
    {"linking words without values", "密码设置为是是"},
    {"brackets after words", "密码【】"},
    {"punctuation after particles", "パスワードは、"},
    {"Latin words glued to runs", "password是x"},
    {"qualified key words in runs", "APIキーは"},
    {"weak key words in runs", "キー"},
    {"counts after words", "密码为6位"},
    {"words of the sentence after values", "토큰은JWT형식"},
    {"numbered sessions", "session 3: "},
    {"name fields with own values", "name=password::x "},
    {"plain query values", "https://h.example/a?q=b&format=json&page=2 "},
    {"secret words inside names", "DB_PASSWORD_MAIN_X=1 "},
    {"one name of many words", "a_password_b_"},
    {"about words after secret words", "PASSWORD_MIN_LENGTH=1 "},
    {"about-word labels", "Password min length "},
    {"address values of url names", "TOKEN_URL=https://h/a "},
    {"bracketed labels without separator", "密码(Password)"},
    {"brackets without close after words", "密码（"},
    {"slash groups after words", "密码/a/b/"},
    {"words before separators", "密码在这"},
    {"second values", "パスワードをxから"},
    {"placeholder values", "key=%s "},
    {"qualifiers before blank key words", "API 키는 "},
    {"tokens glued to runs", "这是ghp_AAAAAAAAAAAAAAAAAAAAAAAA"},
    {"one run of scripts changing", "这a"},
    {"service token look-alikes",
     "SG.aaaaaaaaaaaaaaaaaaaaaa. 0123456789abcdef0123456789abcdef-us "},
    {"Discord-like parts", "MTA4OTM4NzY1NDMyMTA5ODc2NQ.GaBcDe."},
    {"bot numbers before colons", "123456789:"},
    {"secret words as path parts", "/パスワード"},
    {"digit ranges before units", "密码为8-16位"},
    {"words and random query values", "https://h/a?shot=sh010_v003_comp&s=aB3dE5fG7hJ9kL1mN3pQ "},
    {"share code words", "提取码："},
};

struct Cost {
  double cpu = 0;
  double wall = 0;
};

// Counts only the CPU time of the calling thread, so both readings of a difference must come from
// the same thread. Seconds and nanoseconds are joined into one number: 2 s and 500000000 ns give
// 2.5.
double thread_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The returned pair belongs to one run, the one with the median CPU time. Its wall time is
// therefore that of the same run and not the median of the five wall times.
Cost cost_of(const std::string& line, const std::vector<std::string>& kept, bool by_line) {
  std::vector<Cost> runs;
  for (int round = 0; round < 5; ++round) {
    const double cpu = thread_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::size_t size = 0;
    if (by_line) {
      // A new carry for each round keeps what one pass over the line leaves behind from changing
      // the next, so all five rounds do the same work.
      vlmr::SecretCarry carry;
      size = vlmr::redact_secret_line(line, carry, kept).size();
    } else {
      size = vlmr::redact_secrets(line, kept).size();
    }
    // The redacted string was a temporary that died at the end of its statement, so freeing it is
    // part of both times. Braces evaluate from left to right: CPU time is read first, then wall
    // time.
    runs.push_back(
        {thread_seconds() - cpu,
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()});
    // Using the size here makes the result of the call matter, so the timed work can't be dropped
    // as unused. It comes after both readings and costs them nothing.
    if (size == 0) std::abort();
  }
  // With five runs sorted by CPU time, index 5 / 2 = 2 is the third, with two runs at or below it
  // and two at or above.
  std::sort(runs.begin(), runs.end(), [](const Cost& a, const Cost& b) { return a.cpu < b.cpu; });
  return runs[runs.size() / 2];
}

// The slower of the two ways a text is redacted: whole, or as one line of
// a log that comes line by line.
Cost slower(const std::string& line, const std::vector<std::string>& kept) {
  const Cost whole = cost_of(line, kept, false);
  const Cost by_line = cost_of(line, kept, true);
  // Only CPU time decides, and the wall time comes along from the same side. Since this is chosen
  // anew for each length, the full line and its quarter may be represented by different ways.
  return whole.cpu > by_line.cpu ? whole : by_line;
}

// Adds whole pieces only, so multi-byte characters are never cut and the line may run past the
// wanted size: 10 bytes of "key " become 12. The piece must not be empty, or the loop would never
// end.
std::string repeated(const char* piece, std::size_t bytes) {
  std::string line;
  // The extra 64 bytes leave room for the last piece to overshoot without a reallocation.
  line.reserve(bytes + 64);
  while (line.size() < bytes) line += piece;
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  const double mib = argc > 1 ? std::atof(argv[1]) : 1.0;
  // Fractions work: 0.5 gives 524288 bytes. The size should be at least 4 bytes, because below
  // that the quarter line holds no piece at all.
  const auto bytes = static_cast<std::size_t>(mib * 1024 * 1024);
  std::printf("%-34s %10s %12s %7s %10s\n", "shape", "cpu (s)", "quarter (s)", "ratio", "wall (s)");
  double worst_cpu = 0;
  double worst_wall = 0;
  for (const LineShape& shape : kShapes) {
    // This path has to stay the same text as the one inside the "kept paths" piece, or that shape
    // would no longer exercise kept paths.
    const std::vector<std::string> kept =
        shape.kept ? std::vector<std::string>{"/clips/key=1/a.mp4"} : std::vector<std::string>{};
    const Cost whole = slower(repeated(shape.piece, bytes), kept);
    const Cost quarter = slower(repeated(shape.piece, bytes / 4), kept);
    // The two maxima are tracked apart, so the closing line may join the CPU time of one shape
    // with the wall time of another.
    worst_cpu = std::max(worst_cpu, whole.cpu);
    worst_wall = std::max(worst_wall, whole.wall);
    // A ratio near 4 means linear growth, e.g. 0.0400 / 0.0100 = 4.00, while quadratic growth
    // would come near 16. A quarter time of zero prints 0.00 instead of dividing by it.
    std::printf("%-34s %10.4f %12.4f %7.2f %10.4f\n", shape.name, whole.cpu, quarter.cpu,
                quarter.cpu > 0 ? whole.cpu / quarter.cpu : 0.0, whole.wall);
  }
  std::printf("slowest whole line: %.4f s CPU, %.4f s wall\n", worst_cpu, worst_wall);
  return 0;
}
