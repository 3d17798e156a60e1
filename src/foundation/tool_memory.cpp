#include "foundation/tool_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>

#include "foundation/text.h"

namespace vlmr {

namespace {

// Reads a small system file whole; empty when it cannot be read.
std::string read_system_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  // The files read here are a few kilobytes; a bound keeps a strange one
  // from growing the read.
  while (text.size() < 65536) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// "MemTotal:  24678060 kB" → bytes (a field without a unit, times 1024).
std::uint64_t meminfo_bytes(std::string_view meminfo, std::string_view key) {
  std::size_t at = 0;
  while (at < meminfo.size()) {
    std::string_view line = meminfo.substr(at, meminfo.find('\n', at) - at);
    at += line.size() + 1;
    if (!starts_with(line, key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    const auto kib = parse_whole_number<std::uint64_t>(line.substr(0, line.find(' ')));
    return kib ? *kib * 1024 : 0;
  }
  return 0;
}

// A limit file's value: nothing for "max" or a v1 group's "no limit" (a
// number past any machine's memory).
std::optional<std::uint64_t> limit_value(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const auto value = parse_whole_number<std::uint64_t>(text);
  if (!value || *value >= (std::uint64_t{1} << 60)) return std::nullopt;
  return value;
}

// The tightest limit of `group` (a path below `mount`) and its parents, with
// the usage of the group that sets it.
void read_group_limits(const std::string& mount, std::string group, const char* limit_file,
                       const char* usage_file, MemoryFacts& facts) {
  for (;;) {
    const std::string dir = mount + group;
    if (const auto limit = limit_value(read_system_file(dir + "/" + limit_file));
        limit && (!facts.group_limit || *limit < *facts.group_limit)) {
      facts.group_limit = *limit;
      facts.group_usage = limit_value(read_system_file(dir + "/" + usage_file)).value_or(0);
    }
    if (group.empty() || group == "/") break;
    group.erase(group.rfind('/'));
  }
}

// A v1 hierarchy's controller list ("cpu,memory") holds the memory one.
bool names_memory(std::string_view controllers) {
  for (;;) {
    const std::size_t comma = controllers.find(',');
    if (controllers.substr(0, comma) == "memory") return true;
    if (comma == std::string_view::npos) return false;
    controllers.remove_prefix(comma + 1);
  }
}

std::atomic<std::uint64_t> g_bound_override{0};

}  // namespace

MemoryFacts read_memory_facts(const std::string& system_root) {
  MemoryFacts facts;
  const std::string meminfo = read_system_file(system_root + "/proc/meminfo");
  facts.total = meminfo_bytes(meminfo, "MemTotal");
  facts.available = meminfo_bytes(meminfo, "MemAvailable");
  // "0::/path" for the unified hierarchy, "N:memory,…:/path" for a v1 one.
  const std::string groups = read_system_file(system_root + "/proc/self/cgroup");
  std::size_t at = 0;
  while (at < groups.size()) {
    const std::string_view line = std::string_view(groups).substr(at, groups.find('\n', at) - at);
    at += line.size() + 1;
    const std::size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    if (controllers.empty()) {
      read_group_limits(system_root + "/sys/fs/cgroup", path, "memory.max", "memory.current",
                        facts);
    } else if (names_memory(controllers)) {
      read_group_limits(system_root + "/sys/fs/cgroup/memory", path, "memory.limit_in_bytes",
                        "memory.usage_in_bytes", facts);
    }
  }
  return facts;
}

std::uint64_t size_tool_memory_bound(const MemoryFacts& facts) {
  std::uint64_t usable = facts.total, free_now = facts.available;
  if (facts.group_limit) {
    usable = usable == 0 ? *facts.group_limit : std::min(usable, *facts.group_limit);
    const std::uint64_t group_free =
        *facts.group_limit > facts.group_usage ? *facts.group_limit - facts.group_usage : 0;
    free_now = free_now == 0 ? group_free : std::min(free_now, group_free);
  }
  return std::max(kToolMemoryFloor, std::min(usable / 3, free_now / 3 * 2));
}

std::uint64_t tool_memory_bound() {
  if (const std::uint64_t bound = g_bound_override.load(); bound != 0) return bound;
  return size_tool_memory_bound(read_memory_facts());
}

bool memory_bound_reached(std::uint64_t peak, std::uint64_t bound, bool tool_failed) {
  return peak >= bound / 8 * 7 || (tool_failed && peak >= bound / 2);
}

std::uint64_t read_child_data_bytes(pid_t pid, pid_t parent) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  const std::string status = read_system_file(path);
  if (meminfo_bytes(status, "PPid") != static_cast<std::uint64_t>(parent) * 1024) return 0;
  return meminfo_bytes(status, "VmData");
}

namespace tool_memory_seams {
void set_tool_memory_bound(std::optional<std::uint64_t> bytes) {
  g_bound_override.store(bytes.value_or(0));
}
}  // namespace tool_memory_seams

}  // namespace vlmr
