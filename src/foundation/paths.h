#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/result.h"

namespace vlmr {

// The per-user data folder; created by whoever writes into it.
std::filesystem::path state_dir();

// The per-user folder for what the program's running copies share while they
// run, the same for every copy of the user whatever its environment:
// "vlmr-encoder" in /run/user/{uid} when that is a folder of the user's
// alone, else "vlmr-encoder-{uid}" in /tmp; created by whoever writes into
// it, who checks it is the user's. `user_runtime_base` stands for /run/user
// in tests.
std::filesystem::path runtime_dir(const std::filesystem::path& user_runtime_base = "/run/user");

// The OpenColorIO configuration in force; need not exist.
std::filesystem::path resolve_ocio_config();

// The folder of the running executable, when the system tells it.
std::optional<std::filesystem::path> executable_dir();

// The two programs of an installation sit in one folder: the command line
// (which also serves the HTTP API) and the desktop it starts.
inline constexpr std::string_view kCommandLineProgram = "vlmr-encoder";
inline constexpr std::string_view kDesktopProgram = "vlmr-encoder-desktop";

// The program's source folder as fixed at build time.
std::filesystem::path build_dir();

// An absolute path: one beginning with "/" as it is, any other joined to the
// current folder (no normalisation).
Result<std::filesystem::path> absolute_path(const std::filesystem::path& path);

// The longest path the system opens (its limit counts the terminating NUL).
inline constexpr std::size_t kSystemPathBytes = 4095;
// ffmpeg's image writer expands a frame pattern into a buffer of 1024 bytes
// and silently cuts what does not fit: a longer frame path would put the
// frame on a prefix of it, outside the folder it was meant for.
inline constexpr std::size_t kFrameWriterPathBytes = 1023;

// Refuses a path of `path_bytes` that passes `limit`, naming `folder`, the
// output folder it would be made in.
Status check_path_room(const std::filesystem::path& folder, std::size_t path_bytes,
                       std::size_t limit);

// A regular file at `path`, symbolic links followed.
bool is_regular_file_following_links(const std::filesystem::path& path);

// Which file a path leads to now and the last time it or its content
// changed, symbolic links followed: equal identities taken at two moments
// mean the file was neither replaced, re-linked nor written in between.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const FileIdentity&) const = default;
};

// Nothing when the path leads nowhere (or cannot be looked at).
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);
// The identity of an open file.
std::optional<FileIdentity> file_identity_of_descriptor(int fd);

// Whether an environment variable is present, also with an empty value.
std::optional<std::string> env_value(const char* name);

// Paths compared component by component: repeated and trailing separators
// and inner "." components make no difference; no file-system lookup.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vlmr
