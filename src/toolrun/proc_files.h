#pragma once

// Reads of the kernel's small text files (a process's /proc entries, the
// machine's memory figures, a control group's files): one reader for the
// memory watch and the activity and stall watches, whole up to a bound and
// without allocating where the caller gives the room.

#include <cstddef>
#include <string>
#include <string_view>

namespace vlmr {

// Reads the file at `path` into `buffer`, up to `size` bytes: the text
// read, empty when it cannot be opened or read.
std::string_view read_proc_file(const char* path, char* buffer, std::size_t size);

// The file at `path` whole, up to 64 KiB (the files read so are a few
// kilobytes; the bound keeps a strange one from growing the read); empty
// when it cannot be read.
std::string read_system_file(const std::string& path);

}  // namespace vlmr
