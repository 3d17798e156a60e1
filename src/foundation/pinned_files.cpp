#include "foundation/pinned_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "foundation/errors.h"
#include "foundation/file_publish.h"
#include "foundation/text.h"

namespace vlmr {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutsideText = kOutsideInputText;
constexpr std::string_view kPinStagePrefix = ".vlmr-inputs-";

// The open of `relative` below `root_fd` one component at a time, for
// kernels (or seccomp filters) that refuse openat2: every folder is opened
// as a folder following no link, the last component following no link, and
// ".." is refused, so nothing outside the root is ever reached.
int walk_beneath(int root_fd, const fs::path& relative, int flags) {
  std::vector<fs::path> parts;
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
    parts.push_back(part);
  }
  if (parts.empty()) {
    errno = EXDEV;
    return -1;
  }
  int folder = root_fd;
  const auto leave = [&](int result) {
    const int saved = errno;
    if (folder != root_fd) ::close(folder);
    errno = saved;
    return result;
  };
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next =
        ::openat(folder, parts[i].c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) {
      // A link where a folder should be is refused as openat2 refuses it.
      struct stat info {};
      if (errno == ENOTDIR &&
          ::fstatat(folder, parts[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(info.st_mode))
        errno = ELOOP;
      return leave(-1);
    }
    leave(0);
    folder = next;
  }
  return leave(::openat(folder, parts.back().c_str(), flags | O_NOFOLLOW));
}

int open_beneath_relative(const fs::path& root, const fs::path& relative, int flags) {
  const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return -1;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how));
  // Kernels before 5.6 answer ENOSYS; a container's seccomp filter ENOSYS
  // or EPERM.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) fd = walk_beneath(root_fd, relative, flags);
  const int saved = errno;
  ::close(root_fd);
  errno = saved;
  return fd;
}

int open_file_beneath(const fs::path& root, const fs::path& relative) {
  // O_NONBLOCK: a FIFO put in the file's place must not hang the open.
  return open_beneath_relative(root, relative, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

// What the policy refuses says so; any other failure (a shortage of
// descriptors, a file removed since its check) says what it is.
std::string open_failure_text(int error_number) {
  if (error_number == ELOOP || error_number == EXDEV) return std::string(kOutsideText);
  return io_error_text(error_number);
}

thread_local std::shared_ptr<InputPins> t_inputs;

// The same file with the same contents: the same inode of the same device,
// of the same size and written last at the same moment. The change time is
// left out: a rename or a link made and dropped (a backup, a swap put back)
// changes it and nothing that was read.
bool same_version(const std::optional<FileIdentity>& now, const FileIdentity& checked) {
  return now && now->device == checked.device && now->inode == checked.inode &&
         now->size == checked.size && now->modified_ns == checked.modified_ns;
}

std::string changed_since_check_text(const fs::path& path) {
  return fmt::format("입력 파일이 확인 후 바뀌었습니다: {}", utf8_lossy(path.native()));
}

}  // namespace

// The private folder that holds an operation's tool names; removed when the
// last pin and the operation are gone. It is a staging folder locked by its
// owner, so a sweep of its parent removes it once the owner has died.
class PinStage {
 public:
  static Result<std::shared_ptr<PinStage>> create(const fs::path& parent) {
    // A tool name must never read as a frame pattern: whether a still gets
    // ffmpeg's no-pattern option is told by the user's name, so a parent
    // holding '%' (a server root such as "100%done") leaves the names to
    // the temporary folder.
    const bool pattern_free = parent.native().find('%') == std::string::npos;
    auto stage = create_private_stage_dir(pattern_free ? parent : fs::path(), kPinStagePrefix);
    if (!stage) return std::move(stage).take_error();
    return std::shared_ptr<PinStage>(new PinStage(std::move(*stage)));
  }
  const fs::path& folder() const { return stage_.path(); }

 private:
  explicit PinStage(StageDir stage) : stage_(std::move(stage)) {}
  StageDir stage_;
};

PinnedFile::PinnedFile(fs::path path, int fd, std::shared_ptr<PinStage> stage, fs::path tool_name)
    : path_(std::move(path)), fd_(fd), stage_(std::move(stage)), tool_name_(std::move(tool_name)) {}

PinnedFile::~PinnedFile() {
  // The name goes before the file: no tool can be given a closed number.
  ::unlink(tool_name_.c_str());
  ::rmdir(tool_name_.parent_path().c_str());
  if (fd_ >= 0) ::close(fd_);
}

std::optional<FileIdentity> PinnedFile::identity() const {
  return file_identity_of_descriptor(fd_);
}

std::shared_ptr<InputPins> InputPins::create(fs::path stage_parent) {
  return std::shared_ptr<InputPins>(new InputPins(std::move(stage_parent)));
}

InputPins::~InputPins() = default;

Result<std::shared_ptr<const PinnedFile>> InputPins::open_locked(const Entry& entry) {
  const fs::path relative = entry.path.lexically_relative(entry.root);
  if (relative.empty() || *relative.begin() == "..") return fail(std::string(kOutsideText));
  const int fd = open_file_beneath(entry.root, relative);
  if (fd < 0) return fail(open_failure_text(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail(std::string(kOutsideText));
  }
  // Opened again: it must be the file that was checked (and probed), not a
  // new version put in its place since.
  if (entry.identity && !same_version(file_identity_of_descriptor(fd), *entry.identity)) {
    ::close(fd);
    return fail(changed_since_check_text(entry.path));
  }
  if (!stage_) {
    auto stage = PinStage::create(stage_parent_);
    if (!stage) {
      ::close(fd);
      return std::move(stage).take_error();
    }
    stage_ = std::move(*stage);
  }
  const fs::path folder = stage_->folder() / std::to_string(++next_link_);
  const fs::path name = folder / entry.path.filename();
  if (::mkdir(folder.c_str(), 0700) != 0) {
    const int saved = errno;
    ::close(fd);
    return fail(io_error_text(saved));
  }
  const std::string target = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
  if (::symlink(target.c_str(), name.c_str()) != 0) {
    const int saved = errno;
    ::rmdir(folder.c_str());
    ::close(fd);
    return fail(io_error_text(saved));
  }
  return std::shared_ptr<const PinnedFile>(new PinnedFile(entry.path, fd, stage_, name));
}

InputPins::Entry* InputPins::find_locked(const fs::path& path) {
  const auto found = index_.find(path.native());
  return found == index_.end() ? nullptr : &entries_[found->second];
}

Status InputPins::add(const fs::path& root, const fs::path& path) {
  std::lock_guard lock(mutex_);
  if (find_locked(path)) return {};
  Entry entry{root, path, {}, {}, {}};
  auto pin = open_locked(entry);
  if (!pin) return std::move(pin).take_error();
  entry.identity = (*pin)->identity();
  if (!entry.identity) return fail(last_io_error_text());
  // Beyond the held few, the check is made again when the input is used.
  if (kept_ < kHeldPins) {
    entry.kept = *pin;
    ++kept_;
  }
  index_.emplace(path.native(), entries_.size());
  entries_.push_back(std::move(entry));
  return {};
}

bool InputPins::contains(const fs::path& path) const {
  std::lock_guard lock(mutex_);
  return index_.contains(path.native());
}

Result<std::shared_ptr<const PinnedFile>> InputPins::hold_locked(Entry& entry) {
  if (entry.kept) return entry.kept;
  if (auto live = entry.live.lock()) return live;
  auto pin = open_locked(entry);
  if (pin) entry.live = *pin;
  return pin;
}

std::optional<Result<std::shared_ptr<const PinnedFile>>> InputPins::hold(const fs::path& path) {
  std::lock_guard lock(mutex_);
  if (Entry* entry = find_locked(path)) return hold_locked(*entry);
  return std::nullopt;
}

void InputPins::add_sequence(const fs::path& pattern, const std::vector<fs::path>& frames) {
  std::lock_guard lock(mutex_);
  if (frames.empty() || sequence_locked(pattern)) return;
  for (const fs::path& frame : frames)
    if (!index_.contains(frame.native())) return;
  sequences_.push_back(Sequence{pattern, frames});
}

const InputPins::Sequence* InputPins::sequence_locked(const fs::path& pattern) const {
  for (const Sequence& sequence : sequences_)
    if (sequence.pattern == pattern) return &sequence;
  return nullptr;
}

ToolInputsScope::ToolInputsScope(std::shared_ptr<InputPins> inputs)
    : previous_(std::exchange(t_inputs, std::move(inputs))) {}

ToolInputsScope::~ToolInputsScope() { t_inputs = std::move(previous_); }

const std::shared_ptr<InputPins>& current_tool_inputs() { return t_inputs; }

std::optional<Result<std::shared_ptr<const PinnedFile>>> hold_tool_input(const fs::path& path) {
  if (!t_inputs) return std::nullopt;
  return t_inputs->hold(path);
}

std::string replace_names(std::string text,
                          const std::vector<std::pair<std::string, std::string>>& names) {
  for (const auto& [from, to] : names) {
    if (from.empty()) continue;
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  return text;
}

std::string StagedToolArgs::user_text(std::string text) const {
  if (names.empty()) return text;
  return replace_names(std::move(text), names);
}

namespace {

// A folder of links, one per frame, named as the frames are; removed with
// its links once the run that was given it ends.
struct StagedFrames {
  fs::path folder;
  std::vector<std::shared_ptr<const PinnedFile>> frames;
  ~StagedFrames() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

}  // namespace

Result<StagedToolArgs> stage_tool_arguments(
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env) {
  StagedToolArgs staged{args, env, {}, {}};
  if (!t_inputs) return staged;
  InputPins& inputs = *t_inputs;
  staged.held.push_back(t_inputs);  // its private folder outlives the run
  std::lock_guard lock(inputs.mutex_);
  const auto give = [&](std::string& value) -> Status {
    if (InputPins::Entry* entry = inputs.find_locked(value)) {
      auto pin = inputs.hold_locked(*entry);
      if (!pin) return std::move(pin).take_error();
      value = (*pin)->tool_name().native();
      staged.names.emplace_back(value, entry->path.native());
      staged.held.push_back(std::move(*pin));
      return {};
    }
    const InputPins::Sequence* sequence = inputs.sequence_locked(value);
    if (!sequence) return {};
    auto frames = std::make_shared<StagedFrames>();
    if (!inputs.stage_) {
      auto stage = PinStage::create(inputs.stage_parent_);
      if (!stage) return std::move(stage).take_error();
      inputs.stage_ = std::move(*stage);
    }
    frames->folder = inputs.stage_->folder() / std::to_string(++inputs.next_link_);
    if (::mkdir(frames->folder.c_str(), 0700) != 0) return fail(last_io_error_text());
    frames->frames.reserve(sequence->frames.size());
    for (const fs::path& frame : sequence->frames) {
      InputPins::Entry* entry = inputs.find_locked(frame);
      if (!entry) return fail(std::string(kOutsideText));
      auto pin = inputs.hold_locked(*entry);
      if (!pin) return std::move(pin).take_error();
      const fs::path name = frames->folder / frame.filename();
      const std::string target =
          "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string((*pin)->fd());
      if (::symlink(target.c_str(), name.c_str()) != 0) return fail(last_io_error_text());
      frames->frames.push_back(std::move(*pin));
    }
    const fs::path user_pattern = sequence->pattern;
    // The folder's part of a pattern has each "%" doubled, as ffmpeg reads it.
    std::string folder_text;
    for (char c : frames->folder.native()) folder_text += c == '%' ? "%%" : std::string(1, c);
    value = (fs::path(folder_text) / user_pattern.filename()).native();
    staged.names.emplace_back(value, user_pattern.native());
    // A frame named in a message: the frames' own folder (its text in the
    // pattern has every "%" doubled; messages name frames plainly).
    staged.names.emplace_back(frames->folder.native() + "/",
                              sequence->frames.front().parent_path().native() + "/");
    staged.held.push_back(std::move(frames));
    return {};
  };
  for (std::string& arg : staged.args)
    if (auto given = give(arg); !given) return std::move(given).take_error();
  for (auto& [name, value] : staged.env)
    if (auto given = give(value); !given) return std::move(given).take_error();
  std::stable_sort(staged.names.begin(), staged.names.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return staged;
}

int open_beneath(const fs::path& root, const fs::path& path, int flags) {
  const fs::path relative = path.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") {
    errno = EXDEV;
    return -1;
  }
  return open_beneath_relative(root, relative, flags);
}

int open_path_beneath(const fs::path& root, const fs::path& path) {
  return open_beneath(root, path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

bool is_file_pinned(const fs::path& path) { return t_inputs && t_inputs->contains(path); }

int stat_tool_input(const fs::path& path, struct stat& info) {
  if (auto pin = hold_tool_input(path)) {
    if (!*pin) {
      errno = EIO;
      return -1;
    }
    return ::fstat((**pin)->fd(), &info);
  }
  return ::stat(path.c_str(), &info);
}

fs::path canonical_unless_pinned(const fs::path& path, std::error_code& error) {
  if (is_file_pinned(path)) {
    error.clear();
    return path;
  }
  return fs::canonical(path, error);
}

}  // namespace vlmr
