#pragma once

// The shared state of the HTTP API server: its data folders, the admission
// slots, the shutdown signal, and the pieces that tie one running operation
// to the server's life (cancel flag, log printer).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/progress.h"
#include "foundation/result.h"
#include "mediain/media_probe.h"
#include "tools/tool_resolve.h"

namespace vlmr {

inline constexpr std::uint16_t kDefaultApiPort = 3000;
inline constexpr int kMediaSlots = 4;
inline constexpr int kUploadSlots = 2;

// A fixed number of permits taken without waiting.
class SlotPool;

// One taken permit; given back when destroyed.
class SlotPermit {
 public:
  SlotPermit() = default;
  SlotPermit(SlotPermit&& other) noexcept : pool_(std::move(other.pool_)) { other.pool_.reset(); }
  SlotPermit& operator=(SlotPermit&& other) noexcept;
  SlotPermit(const SlotPermit&) = delete;
  SlotPermit& operator=(const SlotPermit&) = delete;
  ~SlotPermit() { release(); }
  void release();
  bool held() const { return pool_ != nullptr; }

 private:
  friend class SlotPool;
  explicit SlotPermit(std::shared_ptr<SlotPool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<SlotPool> pool_;
};

class SlotPool : public std::enable_shared_from_this<SlotPool> {
 public:
  static std::shared_ptr<SlotPool> make(int permits);
  // Nothing when every permit is taken.
  std::optional<SlotPermit> try_take();
  int available() const { return free_.load(); }

 private:
  friend class SlotPermit;
  explicit SlotPool(int permits) : free_(permits) {}
  std::atomic<int> free_;
};

// Set once, when the server is asked to stop. Cancel flags registered with
// it are set at that moment, so no request polls for it.
class ShutdownSignal {
 public:
  bool is_set() const { return set_.load(); }
  // Sets the signal and every watched cancel flag.
  void trigger();

 private:
  friend class ShutdownWatch;
  std::uint64_t watch(const CancelFlag& flag);
  void unwatch(std::uint64_t id);
  std::atomic<bool> set_{false};
  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, CancelFlag> watched_;
};

// Sets `flag` when the server shuts down, as long as this object lives.
// Made by watch_server_shutdown.
class ShutdownWatch {
 public:
  ShutdownWatch(std::shared_ptr<ShutdownSignal> signal, const CancelFlag& flag);
  ShutdownWatch(const ShutdownWatch&) = delete;
  ShutdownWatch& operator=(const ShutdownWatch&) = delete;
  ~ShutdownWatch();

 private:
  std::shared_ptr<ShutdownSignal> signal_;
  std::uint64_t id_ = 0;
};

// Sets `flag` at once when the server is already shutting down, else when
// it starts to, for as long as the returned watch lives.
inline ShutdownWatch watch_server_shutdown(const CancelFlag& flag,
                                           std::shared_ptr<ShutdownSignal> shutdown) {
  return ShutdownWatch(std::move(shutdown), flag);
}

// Limits of the upload route; tests lower them.
struct UploadLimits {
  std::uint64_t request_bytes = 54975581388800ULL;  // 50 TiB declared
  std::uint64_t file_bytes = 214748364800ULL;       // 200 GiB per file
  std::size_t files = 256;
  std::size_t fields = 128;
  std::size_t field_bytes = 65536;
};

struct ApiState {
  std::filesystem::path root;                      // canonical
  std::vector<std::filesystem::path> input_roots;  // canonical, in order
  std::shared_ptr<ShutdownSignal> shutdown = std::make_shared<ShutdownSignal>();
  std::shared_ptr<SlotPool> media_slots = SlotPool::make(kMediaSlots);
  std::shared_ptr<SlotPool> upload_slots = SlotPool::make(kUploadSlots);
  // The port the listener is bound to (the guard compares Host and Origin
  // with it, so "--port 0" works once the system has chosen one).
  std::uint16_t port = kDefaultApiPort;
  UploadLimits upload_limits;
  // Kept between requests: the resolved ffmpeg pair and the probes of
  // unchanged sources, each reused only while the files are unchanged.
  std::shared_ptr<FfmpegPairMemo> tools = std::make_shared<FfmpegPairMemo>();
  std::shared_ptr<MediaProbeMemo> probes = std::make_shared<MediaProbeMemo>();
};

// The options of "serve".
struct ServeOptions {
  std::filesystem::path root;
  std::uint16_t port = kDefaultApiPort;
  std::vector<std::string> allow_input;
  bool help = false;
};

std::string_view serve_help_text();

// Walks the arguments after "serve"; the first fault's text on failure.
Result<ServeOptions> parse_serve_args(const std::vector<std::string>& args);

// "+"? then ASCII digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// Creates the data root and its "uploads", "output" and "dev-samples"
// folders and checks every "--allow-input" folder.
Result<ApiState> build_api_state(const std::filesystem::path& root, std::uint16_t port,
                                 const std::vector<std::string>& allow_input);

// `inner` lies inside `outer` (or is it), component by component.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// A log line made safe for one terminal line: control characters are
// written as escapes, so outside text cannot forge further lines.
std::string escape_log_line(std::string_view line);

// Prints every Log event as "[API] {}" on standard error until every sender
// is gone.
void forward_api_logs(ProgressReceiver receiver);

// Runs `work` with the sending end of a new channel whose log lines a
// separate thread prints; every line is printed before this returns.
Result<nlohmann::json> run_with_api_logs(
    const std::function<Result<nlohmann::json>(const ProgressSender&)>& work);

}  // namespace vlmr
