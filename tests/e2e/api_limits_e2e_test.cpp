// The server's limits against a client that tries to hold them: the
// connection cap, replies nobody reads, bodies that wait for memory, and
// the order in which bodies get their memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "api/json_body_shares.h"
#include "api/request_body.h"
#include "api_server.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using testing::ApiServer;
using ::testing::HasSubstr;

// Descriptors for a server whose own (three per network loop, and a few
// more) leave room for some forty connections, whatever the machine.
std::string tight_descriptor_limit() {
  const unsigned loops = std::max(1u, std::thread::hardware_concurrency()) + 1;
  const unsigned limit = 3 * loops + 12 + 48;
  return "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit);
}

void make_clip(const fs::path& path) {
  auto made =
      run_tool_with_limits("/usr/bin/ffmpeg",
                           {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                            "-i", "testsrc2=size=160x120:rate=25:duration=1", "-c:v", "libx264",
                            "-preset", "ultrafast", "-pix_fmt", "yuv420p", path.native()},
                           CancelFlag{}, std::chrono::seconds(120), 1 << 20);
  ASSERT_TRUE(made.ok()) << made.error();
}

TEST(ApiLimits, HealthIsAnsweredWhileOneClientHoldsEveryConnection) {
  ApiServer server({}, true, {"/usr/bin/prlimit", tight_descriptor_limit(), "--"});
  // One client (a process of its own) keeps more idle connections than the
  // cap allows and reopens each one the server drops; another asks for
  // health 20 times.
  const std::string out = server.python(R"(
import multiprocessing, select, socket, sys, time
port = int(sys.argv[1])
stop = time.monotonic() + 60
def hold(done, reopened_count):
    held = []
    while len(held) < 120 and time.monotonic() < stop:
        try:
            held.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        except OSError:
            time.sleep(0.01)
    reopened = 0
    while not done.is_set() and time.monotonic() < stop:
        ready, _, _ = select.select(held, [], [], 0.05)
        for s in ready:
            try:
                gone = s.recv(1) == b""
            except OSError:
                gone = True
            if gone:
                held.remove(s)
                s.close()
                try:
                    held.append(socket.create_connection(("127.0.0.1", port), timeout=5))
                    reopened += 1
                except OSError:
                    pass
    reopened_count.value = reopened
done, reopened = multiprocessing.Event(), multiprocessing.Value("i", 0)
holder = multiprocessing.Process(target=hold, args=(done, reopened))
holder.start()
time.sleep(1)
def health():
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.settimeout(10)
    s.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port)
    reply = b""
    while True:
        got = s.recv(4096)
        if not got:
            break
        reply += got
    s.close()
    return reply.startswith(b"HTTP/1.1 200") and b'"ok":true' in reply
# A connection dropped before its request arrived is tried again, as
# clients do; three tries each at most.
answered = tries = 0
for i in range(20):
    for attempt in range(3):
        tries += 1
        try:
            if health():
                answered += 1
                break
        except OSError:
            pass
    time.sleep(0.1)
done.set()
holder.join()
print("reopened", reopened.value)
print("answered", answered, "in", tries, "tries")
)");
  EXPECT_THAT(out, HasSubstr("answered 20")) << out;
  // The holder's connections were really dropped and reopened.
  EXPECT_THAT(out, ::testing::Not(HasSubstr("reopened 0\n"))) << out;
  EXPECT_EQ(server.stop(), 0);
}

TEST(ApiLimits, RepliesNobodyReadsAndBodiesWaitingForMemoryEnd) {
  ApiServer server;
  // Sparse: the kernel copies holes as zeros.
  testing::write_file(server.root / "output" / "big.bin", "");
  fs::resize_file(server.root / "output" / "big.bin", 256ull << 20);
  // Run side by side, so the whole takes the 30 s limit once:
  //   a download, and pipelined health requests, whose replies are never
  //   read: each reply is ended, short of what was asked;
  //   two bodies that hold most of the body memory while they trickle in,
  //   a body that waits behind them for its share without sending more
  //   (closed by its 30 s rule), and ten such bodies whose clients leave
  //   (their descriptors go at once).
  const std::string out = server.python(R"(
import os, socket, sys, threading, time
port = int(sys.argv[1])
pid = )" + std::to_string(server.pid) +
                                        R"(
host = b"Host: 127.0.0.1:%d\r\n" % port
def connect():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    return s
def drain(s, limit):
    s.settimeout(limit)
    total = 0
    try:
        while True:
            got = s.recv(1 << 20)
            if not got:
                return total, "closed"
            total += len(got)
    except socket.timeout:
        return total, "open"
    except OSError:
        return total, "closed"
def descriptors():
    return len(os.listdir("/proc/%d/fd" % pid))
began = time.monotonic()
download = connect()
download.sendall(b"GET /output/big.bin HTTP/1.1\r\n" + host + b"\r\n")
pipelined = connect()
def flood():
    try:
        pipelined.sendall((b"GET /api/health HTTP/1.1\r\n" + host + b"\r\n") * 100000)
    except OSError:
        pass
threading.Thread(target=flood, daemon=True).start()
stop = threading.Event()
def trickle():
    s = connect()
    s.sendall(b"POST /api/convert-paths HTTP/1.1\r\n" + host + b"Content-Type: application/json\r\nContent-Length: 10000000\r\n\r\n")
    while not stop.is_set():
        s.sendall(b" " * 24000)
        time.sleep(1)
    s.close()
holders = [threading.Thread(target=trickle) for _ in range(2)]
for t in holders: t.start()
time.sleep(1)
def waiting_body():
    s = connect()
    s.sendall(b"POST /api/convert-paths HTTP/1.1\r\n" + host + b"Content-Type: application/json\r\nContent-Length: 10000000\r\n\r\n")
    return s
waiter = waiting_body()
time.sleep(0.5)
before = descriptors()
leavers = [waiting_body() for _ in range(10)]
time.sleep(0.5)
for s in leavers: s.close()
deadline = time.monotonic() + 10
while descriptors() > before and time.monotonic() < deadline:
    time.sleep(0.05)
print("after leaving", "gone" if descriptors() <= before else "kept")
got, state = drain(waiter, 50 - (time.monotonic() - began))
print("waiting body", state, got)
stop.set()
for t in holders: t.join()
time.sleep(max(0, 40 - (time.monotonic() - began)))
got, state = drain(download, 10)
print("download", state, "short" if got < (256 << 20) else "whole")
got, state = drain(pipelined, 10)
print("pipelined", state, "short" if got < 100000 * 100 else "whole")
)");
  EXPECT_THAT(out, HasSubstr("after leaving gone\n")) << out;
  EXPECT_THAT(out, HasSubstr("waiting body closed 0\n")) << out;
  EXPECT_THAT(out, HasSubstr("download closed short\n")) << out;
  EXPECT_THAT(out, HasSubstr("pipelined closed short\n")) << out;
  EXPECT_EQ(server.stop(), 0);
}

TEST(ApiLimits, ALargeBodyIsNotHeldBackByARunningConversion) {
  testing::TempDir work;
  testing::ScopedEnv ffmpeg("VLMR_FFMPEG", std::string(VLMR_TEST_FAKES) + "/misbehave");
  testing::ScopedEnv mode("VLMR_FAKE_MODE", "sleep");
  testing::ScopedEnv pid_file("VLMR_FAKE_PID_FILE", (work / "pid").native());
  ApiServer server;
  make_clip(server.media / "clip.mp4");
  const std::string body =
      nlohmann::json{{"filePaths", {(server.media / "clip.mp4").native()}}}.dump();
  testing::HttpResult converted;
  std::thread conversion([&] { converted = server.post_json("/api/convert-paths", body); });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!fs::exists(work / "pid") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(work / "pid"));
  // A body of many small values needs nearly the whole body memory to be
  // parsed; the running conversion has read its own body and holds none of
  // it.
  std::string many = "{\"filePaths\":[1";
  for (int i = 0; i < 290'000; ++i) many += ",1";
  many += "]}";
  testing::write_file(work / "many.json", many);
  const auto reply =
      server.curl({"-H", "Content-Type: application/json", "--data-binary",
                   "@" + (work / "many.json").native(), server.url("/api/convert-paths")});
  const pid_t tool = testing::wait_for_pid_file(work / "pid");
  EXPECT_EQ(::kill(tool, 0), 0) << "answered only once the conversion had ended";
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_EQ(reply.json()["message"], "Select between 1 and 256 files") << reply.body;
  EXPECT_EQ(server.stop(), 0);
  conversion.join();
}

// Python for the scripts below (which define `port`, `host`, `socket` and
// `time`): health polled once a second from a fresh connection, one try
// each, as a monitor that does not retry asks; `polls_answered(n)` is how
// many of n were answered within their second.
constexpr std::string_view kHealthOncePerSecond = R"(
def health():
    start = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=1)
        s.settimeout(1)
        s.sendall(b"GET /api/health HTTP/1.1\r\n" + host + b"Connection: close\r\n\r\n")
        reply = b""
        while time.monotonic() - start < 1:
            got = s.recv(4096)
            if not got:
                break
            reply += got
        s.close()
        return reply.startswith(b"HTTP/1.1 200") and b'"ok":true' in reply and time.monotonic() - start <= 1
    except OSError:
        return False
def polls_answered(n):
    answered = 0
    for i in range(n):
        began = time.monotonic()
        answered += health()
        time.sleep(max(0, 1 - (time.monotonic() - began)))
    return answered
)";

// One client keeps every connection it can: each sends a request's complete
// headers, a body (or its first bytes) that stops, and reopens each
// connection the server closes. Health is polled once a second, one try
// each, for `polls` seconds. `slow_bodies` legal bodies trickle in
// meanwhile, and `tiny_posts` tiny POSTs renew as fast as they are
// answered, from four processes. The poller's line: how many polls were
// answered.
std::string poll_health_under_renewing_client(const ApiServer& server, std::string_view request,
                                              int slow_bodies, int tiny_posts = 0, int polls = 60) {
  return server.python(R"(
import multiprocessing, select, socket, sys, threading, time
port = int(sys.argv[1])
host = b"Host: 127.0.0.1:%d\r\n" % port
request = )" + std::string("b\"") +
                       std::string(request) +
                       R"(".replace(b"HOST", host)
slow_bodies, tiny_posts, polls = )" +
                       std::to_string(slow_bodies) + ", " + std::to_string(tiny_posts) + ", " +
                       std::to_string(polls) + R"(
def connect(first):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(first)
    return s
def hold(done, reopened_count):
    held = []
    reopened = 0
    while not done.is_set():
        while len(held) < 120 and not done.is_set():
            try:
                held.append(connect(request))
            except OSError:
                break
        ready, _, _ = select.select(held, [], [], 0.05) if held else ([], [], [])
        for s in ready:
            try:
                gone = s.recv(4096) == b""
            except OSError:
                gone = True
            if gone:
                held.remove(s)
                s.close()
                reopened += 1
    reopened_count.value = reopened
stop = threading.Event()
def trickle():
    while not stop.is_set():
        try:
            s = connect(b"POST /api/convert-paths HTTP/1.1\r\n" + host + b"Content-Type: application/json\r\nContent-Length: 10000000\r\n\r\n")
            while not stop.is_set():
                s.sendall(b" " * 24000)
                time.sleep(1)
        except OSError:
            pass
def renew(done):
    # The threads watch an event of this process: one ended with the
    # process while it held the shared event's lock would leave it held.
    local = threading.Event()
    def post():
        while not local.is_set():
            try:
                s = connect(b"POST /api/convert-paths HTTP/1.1\r\n" + host + b"Content-Type: application/json\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}")
                s.recv(4096)
                s.close()
            except OSError:
                time.sleep(0.01)
    for _ in range(tiny_posts // 4):
        threading.Thread(target=post, daemon=True).start()
    done.wait()
    local.set()
trickles = [threading.Thread(target=trickle) for _ in range(slow_bodies)]
for t in trickles: t.start()
time.sleep(1)
done, reopened = multiprocessing.Event(), multiprocessing.Value("i", 0)
holder = multiprocessing.Process(target=hold, args=(done, reopened))
holder.start()
renewers = [multiprocessing.Process(target=renew, args=(done,)) for _ in range(4 if tiny_posts else 0)]
for p in renewers: p.start()
time.sleep(5)
)" + std::string(kHealthOncePerSecond) +
                       R"(
answered = polls_answered(polls)
done.set()
holder.join()
for p in renewers: p.join()
stop.set()
for t in trickles: t.join()
print("reopened", reopened.value)
print("answered", answered)
)");
}

int answered_polls(const std::string& out) {
  const auto at = out.find("answered ");
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 9);
}

TEST(ApiLimits, HealthIsAnsweredWhileOneClientRenewsBodiesThatNeverCome) {
  ApiServer server({}, true, {"/usr/bin/prlimit", "--nofile=256:256", "--"});
  const std::string out = poll_health_under_renewing_client(
      server,
      R"(POST /api/convert-paths HTTP/1.1\r\nHOSTContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n)",
      0);
  EXPECT_GE(answered_polls(out), 57) << out;
  EXPECT_THAT(out, ::testing::Not(HasSubstr("reopened 0\n"))) << out;
  EXPECT_EQ(server.stop(), 0);
}

// A request without a body takes a seat that no POST can hold: beside
// renewing POSTs of every kind, bodies that never come and tiny ones
// answered at once, a health check is answered on its first try.
TEST(ApiLimits, HealthIsAnsweredOnItsFirstTryBesideRenewingPosts) {
  ApiServer server({}, true, {"/usr/bin/prlimit", "--nofile=256:256", "--"});
  const std::string out = poll_health_under_renewing_client(
      server,
      R"(POST /api/convert-paths HTTP/1.1\r\nHOSTContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n)",
      0, 100, 30);
  EXPECT_GE(answered_polls(out), 29) << out;
  EXPECT_EQ(server.stop(), 0);
}

TEST(ApiLimits, HealthIsAnsweredWhileOneClientRenewsBodiesWaitingForMemory) {
  ApiServer server({}, true, {"/usr/bin/prlimit", "--nofile=256:256", "--"});
  const std::string out = poll_health_under_renewing_client(
      server,
      R"(POST /api/convert-paths HTTP/1.1\r\nHOSTContent-Type: application/json\r\nContent-Length: 10000000\r\n\r\n)",
      2);
  EXPECT_GE(answered_polls(out), 57) << out;
  EXPECT_THAT(out, ::testing::Not(HasSubstr("reopened 0\n"))) << out;
  EXPECT_EQ(server.stop(), 0);
}

// Three bodies that declare the whole body memory between them and trickle
// in: they hold what they have sent, so a small POST meanwhile is answered
// at once.
TEST(ApiLimits, SlowBodiesDoNotHoldBackASmallPost) {
  ApiServer server;
  const std::string out = server.python(R"(
import socket, sys, threading, time
port = int(sys.argv[1])
host = b"Host: 127.0.0.1:%d\r\n" % port
stop = threading.Event()
def trickle():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /api/convert-paths HTTP/1.1\r\n" + host + b"Content-Type: application/json\r\nContent-Length: 8388608\r\n\r\n")
    while not stop.is_set():
        s.sendall(b" " * 20480)
        time.sleep(1)
    s.close()
slow = [threading.Thread(target=trickle) for _ in range(3)]
for t in slow: t.start()
time.sleep(2)
for i in range(3):
    began = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port))
    body = b'{"filePaths":["missing.mp4"]}'
    s.sendall(b"POST /api/convert-paths HTTP/1.1\r\n" + host + b"Content-Type: application/json\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    s.settimeout(30)
    reply = s.recv(4096)
    s.close()
    print("answered" if reply.startswith(b"HTTP/1.1 ") else "closed", "%.1f" % (time.monotonic() - began))
    time.sleep(2)
stop.set()
for t in slow: t.join()
)");
  std::istringstream lines(out);
  std::string word;
  double took = 0;
  int answered = 0;
  while (lines >> word >> took) {
    EXPECT_EQ(word, "answered") << out;
    EXPECT_LE(took, 2.0) << out;
    ++answered;
  }
  EXPECT_EQ(answered, 3) << out;
  EXPECT_EQ(server.stop(), 0);
}

// One client holds connections in every shape it can, alone and all mixed,
// and reopens each one the server closes as fast as it can: headers sent a
// byte at a time, "GET " and silence, complete headers and no body, a body
// that sends 1 MiB and stalls, a download it never reads. Meanwhile another
// client asks for health and sends a small JSON POST, one each a second;
// each is given 10 s to be answered, retrying a dropped connection as
// clients do. Every one must be answered. The line per row: the shape, how
// many of the polls were answered, and how often the holder reopened.
TEST(ApiLimits, NoShapeOfOneClientKeepsAnotherFromBeingAnswered) {
  ApiServer server({}, true, {"/usr/bin/prlimit", "--nofile=256:256", "--"});
  testing::write_file(server.root / "output" / "big.bin", "");
  fs::resize_file(server.root / "output" / "big.bin", 64ull << 20);  // sparse
  const std::string out = server.python(R"(
import multiprocessing, select, socket, sys, time
port = int(sys.argv[1])
host = b"Host: 127.0.0.1:%d\r\n" % port
json = b"Content-Type: application/json\r\n"
shapes = {
    "trickled": (b"POST /api/convert-paths HTTP/1.1\r\n", b"X"),
    "get-stall": (b"GET ", None),
    "no-body": (b"POST /api/convert-paths HTTP/1.1\r\n" + host + json + b"Content-Length: 1000\r\n\r\n", None),
    "stalled-body": (b"POST /api/convert-paths HTTP/1.1\r\n" + host + json + b"Content-Length: 10000000\r\n\r\n" + b" " * (1 << 20), None),
    "unread-download": (b"GET /output/big.bin HTTP/1.1\r\n" + host + b"\r\n", None),
}
def connect(first):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    try:
        s.send(first)
    except OSError:
        pass
    return s
def hold(names, done, reopened):
    held = {}  # socket: its shape
    count = 0
    trickled_at = time.monotonic()
    while not done.is_set():
        for name in names:
            while sum(1 for n in held.values() if n == name) < 64 and not done.is_set():
                try:
                    held[connect(shapes[name][0])] = name
                except OSError:
                    break
        ready, _, _ = select.select(list(held), [], [], 0.05) if held else ([], [], [])
        for s in ready:
            try:
                gone = s.recv(65536) == b""
            except BlockingIOError:
                gone = False
            except OSError:
                gone = True
            if gone:
                del held[s]
                s.close()
                count += 1
        if time.monotonic() - trickled_at > 0.5:
            trickled_at = time.monotonic()
            for s, name in list(held.items()):
                if shapes[name][1]:
                    try:
                        s.send(shapes[name][1])
                    except OSError:
                        pass
    reopened.value = count
def ask(request):
    start = time.monotonic()
    while time.monotonic() - start < 10:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.settimeout(5)
            s.sendall(request)
            reply = s.recv(4096)
            s.close()
            if reply.startswith(b"HTTP/1.1 "):
                return True
        except OSError:
            time.sleep(0.05)
    return False
health = b"GET /api/health HTTP/1.1\r\n" + host + b"Connection: close\r\n\r\n"
small = b'{"filePaths":["missing.mp4"]}'
post = (b"POST /api/convert-paths HTTP/1.1\r\n" + host + json + b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(small) + small)
for row in [[name] for name in shapes] + [list(shapes)]:
    done, reopened = multiprocessing.Event(), multiprocessing.Value("i", 0)
    holder = multiprocessing.Process(target=hold, args=(row, done, reopened))
    holder.start()
    time.sleep(3)
    answered = 0
    for i in range(5):
        began = time.monotonic()
        answered += ask(health) + ask(post)
        time.sleep(max(0, 1 - (time.monotonic() - began)))
    done.set()
    holder.join()
    print("+".join(row), "answered", answered, "of 10, reopened", reopened.value)
    time.sleep(1)
)");
  std::istringstream lines(out);
  int rows = 0;
  for (std::string line; std::getline(lines, line); ++rows)
    EXPECT_THAT(line, HasSubstr(" answered 10 of 10, ")) << out;
  EXPECT_EQ(rows, 6) << out;
  // The holder really held: all shapes together (5 × 64 connections, more
  // than the 256 descriptors) made the server close some to make room. A
  // shape alone may not reach the cap on a busy machine.
  EXPECT_THAT(out, ::testing::Not(::testing::EndsWith("reopened 0\n"))) << out;
  EXPECT_EQ(server.stop(), 0);
}

// Body memory goes to bodies that use it. 24 POSTs that send only their
// headers hold none of it; three bodies that send 9 MiB of their 10 MiB
// and stall give theirs back (their connections are closed) once others
// wait; a small POST goes past the large bodies waiting. Each request is
// given 20 s, where a body held back by the others would wait for their
// 30 s limit.
TEST(ApiLimits, BodyMemoryGoesToBodiesThatUseIt) {
  ApiServer server;
  const std::string out = server.python(R"(
import socket, sys, threading, time
port = int(sys.argv[1])
host = b"Host: 127.0.0.1:%d\r\n" % port
head = b"POST /api/convert-paths HTTP/1.1\r\n" + host + b"Content-Type: application/json\r\n"
def post(body, limit=20):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(limit)
    try:
        s.sendall(head + b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        return "answered" if s.recv(4096).startswith(b"HTTP/1.1 ") else "closed"
    except OSError:
        return "not answered"
    finally:
        s.close()
large = b'{"filePaths":["' + b"a" * (3 << 20) + b'"]}'
small = b'{"filePaths":["missing.mp4"]}'
silent = []
for _ in range(24):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(head + b"Content-Length: 10000000\r\n\r\n")
    silent.append(s)
time.sleep(0.5)
print("behind header-only bodies:", post(large))
stalled = []
def stall():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(head + b"Content-Length: 10485760\r\n\r\n")
    stalled.append(s)
    try:
        s.sendall(b" " * (9 << 20))
    except OSError:
        pass
stallers = [threading.Thread(target=stall) for _ in range(3)]
for t in stallers: t.start()
time.sleep(2)
results = {}
def ask(name, body):
    results[name] = post(body)
asks = [threading.Thread(target=ask, args=("large", large))] + [
    threading.Thread(target=ask, args=("small %d" % i, small)) for i in range(3)]
for t in asks: t.start()
for t in asks: t.join()
for name in sorted(results):
    print("behind stalled bodies,", name + ":", results[name])
closed = 0
deadline = time.monotonic() + 15
for s in stalled:
    s.settimeout(max(0.1, deadline - time.monotonic()))
    try:
        while s.recv(65536):
            pass
        closed += 1
    except OSError:
        closed += 1 if "reset" in str(sys.exc_info()[1]) else 0
print("stalled bodies closed:", closed)
for t in stallers: t.join()
for s in silent + stalled: s.close()
)");
  EXPECT_THAT(out, HasSubstr("behind header-only bodies: answered\n")) << out;
  EXPECT_THAT(out, HasSubstr("behind stalled bodies, large: answered\n")) << out;
  for (int i = 0; i < 3; ++i)
    EXPECT_THAT(out,
                HasSubstr("behind stalled bodies, small " + std::to_string(i) + ": answered\n"))
        << out;
  // A stalled body the others waited behind gave its share back; how many
  // depends on which of them held the memory when the others came.
  EXPECT_THAT(out, ::testing::ContainsRegex("stalled bodies closed: [123]")) << out;
  EXPECT_EQ(server.stop(), 0);
}

// Python for the scripts below (which define `port`, `head`, `socket` and
// `time`): `post(body, rate, limit)` sends one POST of `body` from a fresh
// connection, whole or `rate` bytes a second, and returns the reply's status
// line (or why there was none) and how long it took.
constexpr std::string_view kTimedPost = R"(
def post(body, rate=None, limit=60):
    began = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=limit)
    s.settimeout(limit)
    try:
        s.sendall(head + b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body))
        if rate is None:
            s.sendall(body)
        else:
            step = rate // 10
            for at in range(0, len(body), step):
                s.sendall(body[at:at + step])
                time.sleep(0.1)
        reply = s.recv(4096)
        status = reply.split(b"\r\n", 1)[0].decode() if reply else "closed"
    except OSError as e:
        status = "failed " + str(e)
    s.close()
    return status, time.monotonic() - began
)";

// One client with no descriptor limit holds the body memory with bodies
// that trickle a byte a second and renews each one the server closes: four
// small ones, 24 of 10 MiB that take the shares, 60 more queued behind
// them. Small POSTs from another client are answered at once meanwhile,
// and honest bodies get through: one over a slow link (4 KB/s) and one of
// 10 MiB at a normal rate. Lines: how many of 20 small POSTs were answered
// within 2 s, and how each honest body ended.
TEST(ApiLimits, TricklingBodiesGiveWayWhileOthersWait) {
  ApiServer server;
  const std::string out = server.python(R"(
import multiprocessing, socket, sys, threading, time
port = int(sys.argv[1])
host = b"Host: 127.0.0.1:%d\r\n" % port
head = b"POST /api/convert-paths HTTP/1.1\r\n" + host + b"Content-Type: application/json\r\n"
def trickle(length, done):
    while not done.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(head + b"Content-Length: %d\r\n\r\n" % length)
            s.settimeout(1)
            while not done.is_set():
                s.send(b" ")
                try:
                    if s.recv(4096) == b"":
                        break
                except socket.timeout:
                    pass
            s.close()
        except OSError:
            time.sleep(0.05)
def attack(done):
    # The threads watch an event of this process: one ended with the
    # process while it held the shared event's lock would leave it held.
    local = threading.Event()
    for length in [21395] * 4 + [10 << 20] * 84:
        threading.Thread(target=trickle, args=(length, local), daemon=True).start()
    done.wait()
    local.set()
)" + std::string(kTimedPost) + R"(
done = multiprocessing.Event()
attacker = multiprocessing.Process(target=attack, args=(done,))
attacker.start()
time.sleep(4)
honest = {}
def honest_post(name, body, rate):
    honest[name] = post(body, rate)
slow = b'{"filePaths":["' + b"a" * 80000 + b'"]}'
large = b'{"filePaths":["' + b"a" * ((10 << 20) - 100) + b'"]}'
honest_threads = [threading.Thread(target=honest_post, args=("slow link", slow, 4000)),
                  threading.Thread(target=honest_post, args=("10 MiB", large, 2 << 20))]
for t in honest_threads: t.start()
small = b'{"filePaths":["missing.mp4"]}'
answered = 0
for i in range(20):
    began = time.monotonic()
    status, took = post(small, limit=2)
    answered += status.startswith("HTTP/1.1 4") and took <= 2
    time.sleep(max(0, 1 - (time.monotonic() - began)))
print("small answered", answered)
for t in honest_threads: t.join()
for name in sorted(honest):
    print(name, honest[name][0])
done.set()
attacker.join()
)");
  const auto at = out.find("small answered ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_GE(std::atoi(out.c_str() + at + 15), 19) << out;
  EXPECT_THAT(out, HasSubstr("slow link HTTP/1.1 400 Bad Request\n")) << out;
  EXPECT_THAT(out, HasSubstr("10 MiB HTTP/1.1 400 Bad Request\n")) << out;
  EXPECT_EQ(server.stop(), 0);
}

// One client holds the small reserve with 64 bodies that declare 64 KiB
// and come at 600 bytes a second, just above the pace, opened together and
// renewed, beside large bodies trickling a byte a second at the default
// descriptor limit. The holders that would hold their shares longest give
// way: small POSTs from another client are answered within 2 s, and an
// honest body of 48 KiB sent at 3 KB/s meanwhile gets its reply. Lines: how
// many of 30 small POSTs were answered within 2 s, how the honest body
// ended.
TEST(ApiLimits, BodiesJustAboveThePaceDoNotHoldTheSmallReserve) {
  ApiServer server;
  const std::string out = server.python(R"(
import multiprocessing, select, socket, sys, threading, time
port = int(sys.argv[1])
host = b"Host: 127.0.0.1:%d\r\n" % port
head = b"POST /api/convert-paths HTTP/1.1\r\n" + host + b"Content-Type: application/json\r\n"
def paced(length, rate, done):
    step = max(1, rate // 10)
    while not done.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(head + b"Content-Length: %d\r\n\r\n" % length)
            sent, next_at = 0, time.monotonic()
            while not done.is_set():
                ready, _, _ = select.select([s], [], [], max(0, next_at - time.monotonic()))
                if ready:
                    if s.recv(4096) == b"":
                        break
                elif sent < length:
                    n = min(step, length - sent)
                    s.send(b" " * n)
                    sent += n
                    next_at += 0.1
                else:
                    next_at += 0.1
            s.close()
        except OSError:
            time.sleep(0.05)
def attack(done):
    # The threads watch an event of this process: one ended with the
    # process while it held the shared event's lock would leave it held.
    local = threading.Event()
    for length, rate in [(64 * 1024, 600)] * 64 + [(10 << 20, 1)] * 24:
        threading.Thread(target=paced, args=(length, rate, local), daemon=True).start()
    done.wait()
    local.set()
)" + std::string(kTimedPost) + R"(
done = multiprocessing.Event()
attacker = multiprocessing.Process(target=attack, args=(done,))
attacker.start()
time.sleep(5)
honest = {}
def honest_post():
    honest["slow"] = post(b'{"filePaths":["' + b"a" * (48 * 1024 - 20) + b'"]}', 3000)
honest_thread = threading.Thread(target=honest_post)
honest_thread.start()
small = b'{"filePaths":["missing.mp4"]}'
answered = 0
for i in range(30):
    began = time.monotonic()
    try:
        status, took = post(small, limit=2)
        answered += status.startswith("HTTP/1.1 4") and took <= 2
    except OSError:
        pass
    time.sleep(max(0, 1 - (time.monotonic() - began)))
print("small answered", answered)
honest_thread.join()
print("honest", honest["slow"][0])
done.set()
attacker.join()
)");
  const auto at = out.find("small answered ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_GE(std::atoi(out.c_str() + at + 15), 28) << out;
  EXPECT_THAT(out, HasSubstr("honest HTTP/1.1 400 Bad Request\n")) << out;
  EXPECT_EQ(server.stop(), 0);
}

// At 256 descriptors one client holds 160 GET requests whose header lines
// come one a second after their request line, and reopens each one the
// server closes: they fill the cap and would take the seats kept for
// requests without a body. Health from another client, polled every 0.4 s
// with one try each, is answered on its first try. The poller's line: how
// many of 50 polls were answered within a second.
TEST(ApiLimits, HealthIsAnsweredOnItsFirstTryBesideHeadersThatTrickle) {
  ApiServer server({}, true, {"/usr/bin/prlimit", "--nofile=256:256", "--"});
  const std::string out = server.python(R"(
import multiprocessing, select, socket, sys, time
port = int(sys.argv[1])
host = b"Host: 127.0.0.1:%d\r\n" % port
def trickle(done, reopened):
    held = {}
    while not done.is_set():
        while len(held) < 160 and not done.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                s.sendall(b"GET /api/health HTTP/1.1\r\n")
                held[s] = time.monotonic() + 1
            except OSError:
                time.sleep(0.01)
                break
        ready, _, _ = select.select(list(held), [], [], 0.05)
        for s in ready:
            try:
                gone = s.recv(4096) == b""
            except OSError:
                gone = True
            if gone:
                del held[s]
                s.close()
                reopened.value += 1
        now = time.monotonic()
        for s, at in list(held.items()):
            if at <= now:
                try:
                    s.send(b"X-Line: 1\r\n")
                    held[s] = at + 1
                except OSError:
                    del held[s]
                    s.close()
done, reopened = multiprocessing.Event(), multiprocessing.Value("i", 0)
holder = multiprocessing.Process(target=trickle, args=(done, reopened))
holder.start()
time.sleep(5)
def health():
    began = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=1)
        s.settimeout(1)
        s.sendall(b"GET /api/health HTTP/1.1\r\n" + host + b"Connection: close\r\n\r\n")
        reply = s.recv(4096)
        s.close()
        return reply.startswith(b"HTTP/1.1 200") and time.monotonic() - began <= 1
    except OSError:
        return False
answered = 0
for i in range(50):
    began = time.monotonic()
    answered += health()
    time.sleep(max(0, 0.4 - (time.monotonic() - began)))
done.set()
holder.join()
print("reopened", reopened.value)
print("answered", answered)
)");
  EXPECT_GE(answered_polls(out), 48) << out;
  EXPECT_THAT(out, ::testing::Not(HasSubstr("reopened 0\n"))) << out;
  EXPECT_EQ(server.stop(), 0);
}

// One client renews 128 small bodies that declare 64 KiB, send 60 000 bytes
// at once and then 600 bytes a second: twice what the small reserve holds,
// each holding its share for some nine seconds, all begun together. Small
// POSTs from another client, which come whole, are answered within 2 s
// meanwhile, and an honest body of 48 KiB at 3 KB/s gets its reply. Lines:
// how many of 15 small POSTs were answered within 2 s, how the honest body
// ended.
TEST(ApiLimits, SmallPostsGoPastBodiesThatComeAtOnceAndThenTrickle) {
  ApiServer server;
  const std::string out = server.python(R"(
import multiprocessing, select, socket, sys, threading, time
port = int(sys.argv[1])
host = b"Host: 127.0.0.1:%d\r\n" % port
head = b"POST /api/convert-paths HTTP/1.1\r\n" + host + b"Content-Type: application/json\r\n"
def burst_then_trickle(done):
    while not done.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(head + b"Content-Length: 65536\r\n\r\n" + b" " * 60000)
            sent, next_at = 60000, time.monotonic() + 0.1
            while not done.is_set():
                ready, _, _ = select.select([s], [], [], max(0, next_at - time.monotonic()))
                if ready:
                    if s.recv(4096) == b"":
                        break
                else:
                    if sent < 65536:
                        n = min(60, 65536 - sent)
                        s.send(b" " * n)
                        sent += n
                    next_at += 0.1
            s.close()
        except OSError:
            time.sleep(0.05)
def attack(done):
    # The threads watch an event of this process: one ended with the
    # process while it held the shared event's lock would leave it held.
    local = threading.Event()
    for _ in range(64):
        threading.Thread(target=burst_then_trickle, args=(local,), daemon=True).start()
    done.wait()
    local.set()
)" + std::string(kTimedPost) + R"(
done = multiprocessing.Event()
attackers = [multiprocessing.Process(target=attack, args=(done,)) for _ in range(2)]
for p in attackers: p.start()
time.sleep(3)
honest = {}
def honest_post():
    honest["slow"] = post(b'{"filePaths":["' + b"a" * (48 * 1024 - 20) + b'"]}', 3000)
honest_thread = threading.Thread(target=honest_post)
honest_thread.start()
small = b'{"filePaths":["missing.mp4"]}'
answered = 0
for i in range(15):
    began = time.monotonic()
    status, took = post(small, limit=2)
    answered += status.startswith("HTTP/1.1 4") and took <= 2
    time.sleep(max(0, 1 - (time.monotonic() - began)))
print("small answered", answered)
honest_thread.join()
print("honest", honest["slow"][0])
done.set()
for p in attackers: p.join()
)");
  const auto at = out.find("small answered ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_GE(std::atoi(out.c_str() + at + 15), 14) << out;
  EXPECT_THAT(out, HasSubstr("honest HTTP/1.1 400 Bad Request\n")) << out;
  EXPECT_EQ(server.stop(), 0);
}

// At 256 descriptors one client renews 100 tiny POSTs while another sends
// one large body of many small values after another, each taking the large
// parser for a while: tiny POSTs have a parser of their own and are never
// held behind it, so health from a third is answered.
TEST(ApiLimits, TinyPostsDoNotWaitBehindALargeParse) {
  ApiServer server({}, true, {"/usr/bin/prlimit", "--nofile=256:256", "--"});
  const std::string out = server.python(R"(
import multiprocessing, socket, sys, threading, time
port = int(sys.argv[1])
host = b"Host: 127.0.0.1:%d\r\n" % port
head = b"POST /api/convert-paths HTTP/1.1\r\n" + host + b"Content-Type: application/json\r\n"
def post(body, limit):
    s = socket.create_connection(("127.0.0.1", port), timeout=limit)
    s.settimeout(limit)
    try:
        s.sendall(head + b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        return s.recv(4096).split(b"\r\n", 1)[0]
    finally:
        s.close()
def renew(body, done, count):
    while not done.is_set():
        try:
            post(body, 30)
            count[0] += 1
        except OSError:
            time.sleep(0.01)
def renewing(body, threads, done, total):
    # The threads count and watch for the end in this process only: one
    # ended with the process while it held a shared lock would leave it
    # held for good.
    local, count = threading.Event(), [0]
    for _ in range(threads):
        threading.Thread(target=renew, args=(body, local, count), daemon=True).start()
    done.wait()
    local.set()
    total.value = count[0]
done = multiprocessing.Event()
tiny_count, large_count = multiprocessing.Value("i", 0), multiprocessing.Value("i", 0)
many = b'{"filePaths":[' + b",".join([b"1"] * 290000) + b']}'
procs = [multiprocessing.Process(target=renewing, args=(b"{}", 100, done, tiny_count)),
         multiprocessing.Process(target=renewing, args=(many, 1, done, large_count))]
for p in procs: p.start()
time.sleep(3)
)" + std::string(kHealthOncePerSecond) + R"(
answered = polls_answered(20)
done.set()
for p in procs: p.join()
print("tiny", tiny_count.value, "large", large_count.value)
print("answered", answered)
)");
  EXPECT_GE(answered_polls(out), 19) << out;
  EXPECT_THAT(out, ::testing::Not(HasSubstr(" large 0\n"))) << out;
  EXPECT_EQ(server.stop(), 0);
}

// The server's peak memory (VmHWM) against what the body memory and the
// open connections may take: 3000 bodies that have sent 64 KiB each wait
// for memory that 16 flowing bodies hold, and then one body of 10 MiB of
// small values, whose parse would pass the body memory, is refused before
// it is parsed, naming the limit, having held no more than its text.
TEST(ApiLimits, PeakMemoryIsBoundedByWhatIsHeld) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 12400)
    GTEST_SKIP() << "too few descriptors for 3000 connections";
  ApiServer server;
  const std::string out = server.python(R"(
import resource, socket, sys, threading, time
port, pid = int(sys.argv[1]), int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
host = b"Host: 127.0.0.1:%d\r\n" % port
head = b"POST /api/convert-paths HTTP/1.1\r\n" + host + b"Content-Type: application/json\r\n"
def status(field):
    for line in open("/proc/%d/status" % pid):
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
print("rest", status("VmRSS"))
stop = threading.Event()
def hold():
    s = socket.create_connection(("127.0.0.1", port))
    try:
        s.sendall(head + b"Content-Length: 10000000\r\n\r\n" + b" " * (1 << 20))
        while not stop.is_set():
            s.sendall(b" " * 1000)
            time.sleep(0.5)
    except OSError:
        pass
    s.close()
holders = [threading.Thread(target=hold) for _ in range(16)]
for t in holders: t.start()
time.sleep(2)
waiting = []
for i in range(3000):
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    try:
        s.send(head + b"Content-Length: 10000000\r\n\r\n" + b" " * 65536)
    except OSError:
        pass
    waiting.append(s)
time.sleep(4)
print("waiting peak", status("VmHWM"))
stop.set()
for t in holders: t.join()
for s in waiting: s.close()
time.sleep(2)
# The peak starts again from what is held now.
with open("/proc/%d/clear_refs" % pid, "w") as f:
    f.write("5")
print("rest again", status("VmRSS"))
body = b'{"filePaths":[' + b",".join([b"1"] * 5200000) + b']}'
body = body[:(10 << 20) - 2] + b"]}"
s = socket.create_connection(("127.0.0.1", port))
def send():
    try:
        s.sendall(head + b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    except OSError:
        pass
sender = threading.Thread(target=send)
sender.start()
s.settimeout(60)
reply = b""
try:
    while True:
        got = s.recv(65536)
        if not got:
            break
        reply += got
except OSError:
    pass
sender.join()
s.close()
print("reply", reply.split(b"\r\n", 1)[0].decode(), reply.split(b"\r\n\r\n", 1)[-1].decode(errors="replace"))
print("many peak", status("VmHWM"))
)",
                                        {std::to_string(server.pid)});
  const auto figure = [&](std::string_view name) {
    const auto at = out.find(std::string(name) + " ");
    return at == std::string::npos ? 0 : std::stoull(out.substr(at + name.size() + 1));
  };
  const std::uint64_t rest = figure("rest");
  ASSERT_GT(rest, 0u) << out;
  const std::uint64_t per_connection = kConnectionBufferBytes + kConnectionStateBytes;
  EXPECT_LE(figure("waiting peak"), rest + kJsonBodiesHeldAtMost + 3016 * per_connection) << out;
  // Refused before its parse: no more than its text was ever held.
  const std::uint64_t rest_again = figure("rest again");
  ASSERT_GT(rest_again, 0u) << out;
  EXPECT_LE(figure("many peak"), rest_again + kJsonBodiesHeld) << out;
  EXPECT_THAT(out, HasSubstr("reply HTTP/1.1 413 Payload Too Large")) << out;
  EXPECT_THAT(out, HasSubstr("memory limit exceeded (25165824 bytes once parsed)")) << out;
  EXPECT_EQ(server.stop(), 0);
}

// A body of strings is charged what its parse takes: the server's peak
// memory (VmHWM) while it parses one, on a fresh server, stays within the
// parse estimate of the body above its memory at rest, and within the body
// memory. Each body is as many strings as the body memory lets through.
TEST(ApiLimits, ABodyOfStringsTakesNoMoreThanItsCharge) {
  struct Row {
    std::string item;
    int count;
  };
  for (const Row& row : {Row{R"("")", 190000}, Row{R"("sixteen bytes...")", 145000}}) {
    SCOPED_TRACE(row.item);
    std::string body = R"({"filePaths":[)";
    for (int i = 0; i < row.count; ++i) body += (i == 0 ? "" : ",") + row.item;
    body += "]}";
    const std::uint64_t charge = parsed_json_estimate(body);
    ASSERT_LE(charge, kJsonBodiesHeld);
    ApiServer server;
    testing::write_file(server.dir / "body.json", body);
    const std::string out =
        server.python(R"(
import socket, sys, threading
port, pid, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
body = open(path, "rb").read()
def status(field):
    for line in open("/proc/%d/status" % pid):
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
rest = status("VmRSS")
s = socket.create_connection(("127.0.0.1", port))
s.sendall(b"POST /api/convert-paths HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % (port, len(body)) + body)
s.settimeout(60)
reply = b""
while True:
    got = s.recv(65536)
    if not got:
        break
    reply += got
print("reply", reply.split(b"\r\n", 1)[0].decode())
print("rest", rest)
print("peak", status("VmHWM"))
)",
                      {std::to_string(server.pid), (server.dir / "body.json").native()});
    const auto figure = [&](std::string_view name) {
      const auto at = out.find(std::string(name) + " ");
      return at == std::string::npos ? 0 : std::stoull(out.substr(at + name.size() + 1));
    };
    EXPECT_THAT(out, HasSubstr("reply HTTP/1.1 400 Bad Request")) << out;
    ASSERT_GT(figure("rest"), 0u) << out;
    // Beside the body: its connection's buffer and state, and the
    // allocator's slack.
    EXPECT_LE(figure("peak"), figure("rest") + charge + (1 << 20)) << out << "charge " << charge;
    EXPECT_EQ(server.stop(), 0);
  }
}

// The server raises its own soft descriptor limit and keeps it; the tools
// it starts get the one it was started with.
TEST(ApiLimits, ToolsStartWithTheDescriptorLimitTheServerWasStartedWith) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max <= 512) GTEST_SKIP() << "no room to raise";
  const std::string hard =
      own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max);
  testing::TempDir work;
  testing::ScopedEnv ffmpeg("VLMR_FFMPEG", std::string(VLMR_TEST_FAKES) + "/misbehave");
  testing::ScopedEnv mode("VLMR_FAKE_MODE", "nofile");
  testing::ScopedEnv out("VLMR_FAKE_OUT", (work / "nofile").native());
  ApiServer server({}, true, {"/usr/bin/prlimit", "--nofile=512:" + hard, "--"});
  make_clip(server.media / "clip.mp4");
  const auto reply = server.post_json(
      "/api/convert-paths",
      nlohmann::json{{"filePaths", {(server.media / "clip.mp4").native()}}}.dump());
  EXPECT_EQ(testing::read_file(work / "nofile"), "512\n") << reply.body;
  std::string soft, raised;
  std::ifstream limits("/proc/" + std::to_string(server.pid) + "/limits");
  for (std::string line; std::getline(limits, line);)
    if (line.starts_with("Max open files")) std::istringstream(line.substr(14)) >> soft >> raised;
  EXPECT_EQ(soft, raised);
  EXPECT_EQ(raised, hard);
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace vlmr
