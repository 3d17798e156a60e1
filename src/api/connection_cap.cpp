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
// Seats beyond the cap, and beyond those for requests without a body.
constexpr std::size_t kSeats = 8;
constexpr std::size_t kNoBodySeats = 8;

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
  const std::size_t seats = std::min(kSeats, left > cap ? left - cap : 0);
  return ConnectionRoom{
      .cap = cap,
      .seats = seats,
      .no_body_seats = std::min(kNoBodySeats, left > cap + seats ? left - cap - seats : 0)};
}

Arrival arrival_of(std::string_view first) {
  if (first.empty()) return Arrival::Quiet;
  const auto end = first.find("\r\n\r\n");
  return end != std::string_view::npos && may_be_bodiless(first.substr(0, end)) ? Arrival::Whole
                                                                                : Arrival::Begun;
}

bool may_give_way(ConnectionWait wait, Seat seat, std::chrono::steady_clock::time_point progress,
                  std::optional<std::chrono::steady_clock::time_point> begun,
                  std::chrono::steady_clock::time_point now, Arrival arrival) {
  if (wait == ConnectionWait::Server) return false;
  const bool moment_past = now - progress >= kRecentProgress;
  if (seat == Seat::None) return moment_past;
  if (seat != Seat::NoBody || wait != ConnectionWait::Headers) return true;
  // A request that has not begun yet may just be on its way.
  if (!begun) return arrival != Arrival::Quiet || moment_past;
  // One that has begun is on its way, unless its headers take longer than
  // a whole request's.
  if (arrival == Arrival::Whole && now - *begun >= kHeadersMoment) return true;
  return moment_past;
}

bool fits_a_seat(Seat seat, std::string_view method, bool has_body,
                 std::optional<std::uint64_t> body_length, bool chunked) {
  if (seat == Seat::None) return true;
  if (method == "GET" || method == "HEAD") return !has_body;
  return seat == Seat::Lent && method == "POST" && !chunked && body_length &&
         *body_length <= kSmallBodyLength;
}

bool may_be_bodiless(std::string_view first) {
  for (std::string_view method : {"GET ", "HEAD "})
    if (method.starts_with(first.substr(0, method.size()))) return true;
  return false;
}

bool shed_least_progressed(std::vector<ShedCandidate> candidates, Seat seat) {
  std::erase_if(candidates, [seat](const auto& c) { return c.seat != seat; });
  // Tried oldest first; one that makes progress meanwhile is skipped.
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return a.progress < b.progress; });
  for (auto& candidate : candidates)
    if (candidate.shed()) return true;
  return false;
}

}  // namespace vlmr
