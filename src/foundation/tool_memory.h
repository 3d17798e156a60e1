#pragma once

// The memory bound of a tool run: sized from the machine's memory when the
// run starts, set on the tool before its exec (a data limit, which counts
// what the tool allocates but not the address space a runtime only
// reserves), and judged from the tool's peak once it has ended.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vlmr {

// What the machine (or the control group the program runs in) holds, in
// bytes.
struct MemoryFacts {
  std::uint64_t total = 0;      // MemTotal
  std::uint64_t available = 0;  // MemAvailable
  // The tightest memory limit of the program's control group and its
  // parents, and what that group uses now.
  std::optional<std::uint64_t> group_limit;
  std::uint64_t group_usage = 0;
};

// Reads /proc/meminfo and the program's control groups (v2 memory.max, v1
// memory.limit_in_bytes) as they are now; `system_root` is put before every
// path (a test's copy of the system's files).
MemoryFacts read_memory_facts(const std::string& system_root = "");

// No run is bounded below this: a tool's libraries and thread stacks alone
// take a good part of it.
inline constexpr std::uint64_t kToolMemoryFloor = std::uint64_t{1} << 30;

// A third of the memory the program may use, and never more than two thirds
// of what is free as the run starts, so runs started side by side leave
// each other room; at least kToolMemoryFloor.
std::uint64_t size_tool_memory_bound(const MemoryFacts& facts);

// The bound a run started now gets.
std::uint64_t tool_memory_bound();

// True when a tool that ended with `peak` bytes (the largest of its
// resident size, its children's, and the data size it was seen with) was
// ended by `bound`. What a tool reserved but never
// touched (thread stacks, allocator arenas) counts toward the bound and
// not toward the peak, and a tool may go on after a refused allocation as
// if its input were damaged: a peak of seven eighths of the bound counts
// as the bound reached, and a failed tool's peak of half of it.
bool memory_bound_reached(std::uint64_t peak, std::uint64_t bound, bool tool_failed);

// The data size (VmData) of process `pid` while it is a child of `parent`,
// in bytes; 0 once it is gone or another process took its id.
std::uint64_t read_child_data_bytes(pid_t pid, pid_t parent);

// Test seams of the bound.
namespace tool_memory_seams {
// The bound of runs started from now on; nothing puts the sized one back.
void set_tool_memory_bound(std::optional<std::uint64_t> bytes);
}  // namespace tool_memory_seams

}  // namespace vlmr
