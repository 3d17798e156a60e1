/*
 * Works out where the program keeps its data, shared runtime files and colour configuration, and
 * answers questions about paths and the files behind them. The folder lookups only build paths and
 * create nothing. They consult the environment through one helper, except the runtime folder,
 * which depends on the effective user alone. File identities come from a path or an open
 * descriptor through the same conversion, so the two kinds can be compared.
 */
#include "foundation/paths.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "foundation/errors.h"
#include "foundation/text.h"

#ifndef VLMR_SOURCE_DIR
#define VLMR_SOURCE_DIR "/source/native"
#endif

namespace vlmr {
namespace fs = std::filesystem;

namespace {

// The views point into `s`, which must outlive the result. A leading "/" becomes a part of its
// own, so "/a" and "a" differ: "/a//b/./" gives "/", "a", "b", while "./a" gives ".", "a". A ".."
// stays as plain text.
std::vector<std::string_view> components(const std::string& s) {
  std::vector<std::string_view> parts;
  std::string_view view = s;
  if (!view.empty() && view.front() == '/') parts.push_back("/");
  bool first = true;
  while (!view.empty()) {
    auto slash = view.find('/');
    std::string_view piece = view.substr(0, slash);
    // A leading "." of a relative path is kept; every other one is noise.
    if (!piece.empty() && !(piece == "." && !(first && s.front() != '/'))) parts.push_back(piece);
    if (!piece.empty()) first = false;
    // Must come before the removal below: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (slash == std::string_view::npos) break;
    view.remove_prefix(slash + 1);
  }
  return parts;
}

}  // namespace

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

fs::path state_dir() {
  if (auto dir = env_value("VLMR_STATE_DIR")) return fs::path(*dir);
  fs::path home;
  if (auto h = env_value("HOME")) {
    home = *h;
  } else if (auto t = env_value("TMPDIR")) {
    home = *t;
  } else {
    home = "/tmp";
  }
  fs::path base = home / ".local/share";
  // Replaces the whole base, home included, while VLMR_STATE_DIR above is returned without the
  // program's subfolder.
  if (auto xdg = env_value("XDG_DATA_HOME")) base = *xdg;
  return base / "vlmr-encoder-brisa";
}

fs::path runtime_dir(const fs::path& user_runtime_base) {
  // From the user alone, never from the environment: a copy started by a
  // service, cron or `env -i` finds the same folder as one started from the
  // desktop. The login session's folder when it is there and the user's
  // alone, else one name in the system's temporary folder.
  const uid_t user = ::geteuid();
  const fs::path session = user_runtime_base / std::to_string(user);
  struct stat st {};
  // lstat does not follow a link, so a symbolic link in the folder's place fails the directory
  // test. Mode 0700 passes; 0750 leaves 050 under the mask and falls back to /tmp.
  if (::lstat(session.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user &&
      (st.st_mode & 077) == 0)
    return session / "vlmr-encoder";
  return fs::path(fmt::format("/tmp/vlmr-encoder-{}", user));
}

std::optional<fs::path> executable_dir() {
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

fs::path build_dir() { return fs::path(VLMR_SOURCE_DIR); }

fs::path resolve_ocio_config() {
  // Returned without a check, so a wrong setting is not silently replaced by a bundled file.
  if (auto configured = env_value("VLMR_OCIO_CONFIG")) return fs::path(*configured);
  if (auto exe = executable_dir()) {
    for (const char* resources : {"../Resources", "Resources"}) {
      fs::path candidate = *exe / resources / "aces_1.2/config.ocio";
      if (is_regular_file_following_links(candidate)) return candidate;
    }
  }
  return build_dir() / "../bin/aces_1.2/config.ocio";
}

bool is_regular_file_following_links(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

FileIdentity identity_of(const struct stat& st) {
  const auto ns = [](const timespec& t) {
    // Widened before multiplying; 2 s and 5 ns give 2000000005.
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                      static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint32_t>(st.st_mode),
                      static_cast<std::int64_t>(st.st_size),
                      ns(st.st_mtim),
                      ns(st.st_ctim)};
}

}  // namespace

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

std::optional<FileIdentity> file_identity_of_descriptor(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identity_of(st);
}

Result<fs::path> absolute_path(const fs::path& path) {
  if (!path.native().empty() && path.native().front() == '/') return path;
  std::error_code error;
  fs::path cwd = fs::current_path(error);
  if (error) return fail(io_error_text(error));
  return cwd / path;
}

static_assert(kSystemPathBytes + 1 == PATH_MAX);

Status check_path_room(const fs::path& folder, std::size_t path_bytes, std::size_t limit) {
  // A length equal to the limit passes: with 1023, 1023 bytes fit and 1024 are refused.
  if (path_bytes <= limit) return {};
  return fail(fmt::format("출력 경로가 너무 길어 결과 파일 이름을 담을 수 없습니다: {}",
                          utf8_lossy(folder.native())));
}

bool same_path_components(const fs::path& a, const fs::path& b) {
  return components(a.native()) == components(b.native());
}

}  // namespace vlmr
