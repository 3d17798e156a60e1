#include "api/connection_cap.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

namespace vlmr {

namespace {

// Descriptors the server keeps free beyond its connections, so an
// operation can still open its next pipe or file, and a connection being
// shed can overlap the one that replaces it.
constexpr std::size_t kDescriptorReserve = 8;
// How often the descriptors that operations hold are counted again.
constexpr std::chrono::milliseconds kDescriptorRecount{100};
// Connections beyond the cap for requests without a body.
constexpr std::size_t kBodylessRoom = 8;

}  // namespace

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t open_descriptors() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(folder))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(folder);
  return count > 0 ? count - 1 : 0;  // the listing's own descriptor
}

ConnectionRoom ConnectionCap::room(std::size_t connections) {
  const auto now = std::chrono::steady_clock::now();
  if (now - counted_at_ >= kDescriptorRecount) {
    // Whatever is open beyond the server's own and its connections (shed
    // ones included, their descriptors are still open) is the operations'.
    const std::size_t open = open_descriptors();
    const std::size_t known = own_descriptors_ + connections;
    operation_descriptors_ = open > known ? open - known : 0;
    counted_at_ = now;
  }
  const std::size_t spare =
      descriptor_limit_ > own_descriptors_ ? descriptor_limit_ - own_descriptors_ : 0;
  const std::size_t quarter = std::min<std::size_t>(spare / 4, 4096);
  const std::size_t left = spare > operation_descriptors_ + kDescriptorReserve
                               ? spare - operation_descriptors_ - kDescriptorReserve
                               : 0;
  // One connection at least, so a request can always be answered.
  const std::size_t cap = std::max<std::size_t>(1, std::min(quarter, left));
  return ConnectionRoom{.cap = cap,
                        .bodyless = std::min(kBodylessRoom, left > cap ? left - cap : 0)};
}

std::optional<std::chrono::steady_clock::time_point> sheddable_since(
    ConnectionWait wait, std::chrono::steady_clock::time_point since,
    std::chrono::steady_clock::time_point now) {
  if (wait == ConnectionWait::BodyBytes && now - since < kBodySilence) return std::nullopt;
  return since;
}

bool may_open_bodyless_request(std::string_view first) {
  for (std::string_view method : {"GET ", "HEAD "})
    if (method.substr(0, first.size()) == first.substr(0, method.size())) return true;
  return false;
}

bool shed_longest_waiting(std::vector<ShedCandidate> candidates) {
  // Tried oldest first; one whose request completes meanwhile is skipped.
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return a.since < b.since; });
  for (auto& candidate : candidates)
    if (candidate.shed()) return true;
  return false;
}

}  // namespace vlmr
