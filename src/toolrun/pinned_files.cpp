#include "toolrun/pinned_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "files/file_publish.h"
#include "foundation/errors.h"
#include "foundation/text.h"
#include "toolrun/frame_feed.h"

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

// The refusal of a sequence that cannot reach its tool through a feed: one
// given other than as an ffmpeg input, or of frames the feed cannot split.
std::string unfed_sequence_text(const fs::path& pattern) {
  return fmt::format("시퀀스를 도구에 전달할 수 없습니다: {}", utf8_lossy(pattern.native()));
}

// The options of a sequence's input that its feed replaces: the reader and
// the formats allowed (the feed's framing alone), the rate (given as the
// stream's), the reader's flags (given again with the feed's own), and the
// image2 reader's own, which the feed's reader refuses
// ("Option not found"); each takes a value.
bool is_replaced_sequence_option(std::string_view option) {
  return option == "-f" || option == "-format_whitelist" || option == "-framerate" ||
         option == "-fflags" || option == "-start_number" || option == "-start_number_range" ||
         option == "-pattern_type" || option == "-ts_from_file" ||
         option == "-export_path_metadata";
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

std::string changed_input_text(const fs::path& path) {
  return fmt::format("입력 파일이 확인 후 바뀌었습니다: {}", utf8_lossy(path.native()));
}

Status check_input_version(int fd, const fs::path& path, const FileIdentity& checked) {
  if (same_version(file_identity_of_descriptor(fd), checked)) return {};
  return fail(changed_input_text(path));
}

namespace {

// `path` (inside `root`) opened for reading as an input is checked:
// beneath `root`, following no link, a regular file, and, given `checked`,
// the very version checked. The caller closes it.
Result<int> open_checked_input(const fs::path& root, const fs::path& path,
                               const std::optional<FileIdentity>& checked) {
  const fs::path relative = path.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return fail(std::string(kOutsideText));
  const int fd = open_file_beneath(root, relative);
  if (fd < 0) return fail(open_failure_text(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail(std::string(kOutsideText));
  }
  // Opened again: it must be the file that was checked (and probed), not a
  // new version put in its place since.
  if (checked) {
    if (auto same = check_input_version(fd, path, *checked); !same) {
      ::close(fd);
      return std::move(same).take_error();
    }
  }
  return fd;
}

}  // namespace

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

Status InputPins::make_stage_locked() {
  if (stage_) return {};
  auto stage = PinStage::create(stage_parent_);
  if (!stage) return std::move(stage).take_error();
  stage_ = std::move(*stage);
  return {};
}

Result<InputPins::PrivateFolder> InputPins::private_folder() {
  std::lock_guard lock(mutex_);
  if (auto made = make_stage_locked(); !made) return std::move(made).take_error();
  return PrivateFolder{stage_->folder(), stage_};
}

Result<std::shared_ptr<const PinnedFile>> InputPins::open_locked(const Entry& entry) {
  auto opened = open_checked_input(entry.root, entry.path, entry.identity);
  if (!opened) return std::move(opened).take_error();
  const int fd = *opened;
  if (auto staged = make_stage_locked(); !staged) {
    ::close(fd);
    return std::move(staged).take_error();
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
  if (kept_ < kHeldPins) {
    auto pin = open_locked(entry);
    if (!pin) return std::move(pin).take_error();
    entry.identity = (*pin)->identity();
    if (!entry.identity) return fail(last_io_error_text());
    entry.kept = std::move(*pin);
    ++kept_;
  } else {
    // Beyond the held few, the check is made again when the input is used;
    // until then it costs neither a descriptor nor a tool name.
    auto opened = open_checked_input(root, path, std::nullopt);
    if (!opened) return std::move(opened).take_error();
    entry.identity = file_identity_of_descriptor(*opened);
    const int saved = errno;
    ::close(*opened);
    if (!entry.identity) return fail(io_error_text(saved));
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

std::optional<Status> InputPins::stat(const fs::path& path, struct stat& info,
                                      const std::function<Status(int fd)>& look, Status* looked) {
  std::lock_guard lock(mutex_);
  Entry* entry = find_locked(path);
  if (!entry) return std::nullopt;
  const auto stat_of = [&](int fd) -> Status {
    if (::fstat(fd, &info) != 0) return fail(last_io_error_text());
    if (look && looked && S_ISREG(info.st_mode)) *looked = look(fd);
    return {};
  };
  if (entry->kept) return stat_of(entry->kept->fd());
  if (auto live = entry->live.lock()) return stat_of(live->fd());
  auto opened = open_checked_input(entry->root, entry->path, entry->identity);
  if (!opened) return Status(std::move(opened).take_error());
  Status done = stat_of(*opened);
  ::close(*opened);
  return done;
}

void InputPins::add_sequence(const fs::path& pattern, const std::vector<fs::path>& frames,
                             std::vector<FrameReading> readings) {
  std::lock_guard lock(mutex_);
  if (frames.empty() || sequence_locked(pattern)) return;
  if (!readings.empty() && readings.size() != frames.size()) return;
  for (const fs::path& frame : frames)
    if (!index_.contains(frame.native())) return;
  sequences_.push_back(Sequence{pattern, frames, std::move(readings)});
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

Status StagedToolArgs::finish_feeds() const {
  Status first;
  for (const auto& feed : feeds)
    if (auto fed = feed->finish(); !fed && first.ok()) first = std::move(fed);
  return first;
}

Result<StagedToolArgs> stage_tool_arguments(
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env) {
  StagedToolArgs staged{args, env, {}, {}, {}};
  if (!t_inputs) return staged;
  InputPins& inputs = *t_inputs;
  staged.held.push_back(t_inputs);  // its private folder outlives the run
  std::lock_guard lock(inputs.mutex_);
  const auto give = [&](std::string& value) -> Status {
    InputPins::Entry* entry = inputs.find_locked(value);
    if (!entry) return {};
    auto pin = inputs.hold_locked(*entry);
    if (!pin) return std::move(pin).take_error();
    value = (*pin)->tool_name().native();
    staged.names.emplace_back(value, entry->path.native());
    staged.held.push_back(std::move(*pin));
    return {};
  };
  // The sequence given as the input at `at` ("-i" before it) becomes a pipe
  // its frames are fed to: one frame open at a time, however many.
  const auto feed = [&](std::size_t at,
                        const InputPins::Sequence& sequence) -> Result<std::size_t> {
    std::vector<std::string>& line = staged.args;
    if (at == 0 || line[at - 1] != "-i") return fail(unfed_sequence_text(sequence.pattern));
    std::vector<FedFrame> frames;
    frames.reserve(sequence.frames.size());
    for (std::size_t i = 0; i < sequence.frames.size(); ++i) {
      InputPins::Entry* entry = inputs.find_locked(sequence.frames[i]);
      if (!entry || !entry->identity) return fail(std::string(kOutsideText));
      frames.push_back(FedFrame{entry->root, entry->path, *entry->identity,
                                sequence.readings.empty() ? FrameReading{} : sequence.readings[i]});
    }
    // This input's options: those after the input before it.
    std::size_t first = 0;
    for (std::size_t i = at - 1; i-- > 0;)
      if (line[i] == "-i") {
        first = i + 2;
        break;
      }
    // The rate image2 would read the frames at becomes the stream's time
    // base, and ffmpeg is told the same fraction as the input's rate.
    std::optional<FrameRate> rate = FrameRate{};
    std::string format_flags;
    for (std::size_t i = first; i + 1 < at; ++i) {
      if (line[i] == "-framerate") rate = ffmpeg_frame_rate(line[i + 1]);
      if (line[i] == "-fflags") format_flags = line[i + 1];
    }
    std::string extension = sequence.pattern.extension().native();
    if (!extension.empty()) extension.erase(0, 1);
    const auto shape = rate ? frame_feed_shape(extension, *rate) : std::nullopt;
    if (!shape) return fail(unfed_sequence_text(sequence.pattern));
    if (auto made = inputs.make_stage_locked(); !made) return std::move(made).take_error();
    const fs::path folder = inputs.stage_->folder() / std::to_string(++inputs.next_link_);
    if (::mkdir(folder.c_str(), 0700) != 0) return fail(last_io_error_text());
    const fs::path fifo = folder / sequence.pattern.filename();
    // The pipe is read as the feed's own framing and nothing else. Each
    // packet is one whole frame, as image2 reads a file: no parser may cut
    // it by what it holds (BMP's by its header's size field, copying the
    // rest) or join it to the next.
    const std::vector<std::string> options{"-format_whitelist",
                                           "ivf",
                                           "-f",
                                           "ivf",
                                           "-fflags",
                                           format_flags + "+noparse",
                                           "-r",
                                           fmt::format("{}:{}", shape->rate.num, shape->rate.den),
                                           "-c:v",
                                           shape->decoder};
    auto started = FrameFeed::start(fifo, std::move(frames), *shape);
    if (!started) {
      ::rmdir(folder.c_str());
      return std::move(started).take_error();
    }
    std::vector<std::string> rewritten(line.begin(), line.begin() + static_cast<long>(first));
    for (std::size_t i = first; i + 1 < at; ++i) {
      if (is_replaced_sequence_option(line[i])) {
        ++i;  // and its value
        continue;
      }
      rewritten.push_back(line[i]);
    }
    rewritten.insert(rewritten.end(), options.begin(), options.end());
    rewritten.push_back("-i");
    rewritten.push_back(fifo.native());
    const std::size_t next = rewritten.size();
    rewritten.insert(rewritten.end(), line.begin() + static_cast<long>(at) + 1, line.end());
    line = std::move(rewritten);
    staged.names.emplace_back(fifo.native(), sequence.pattern.native());
    staged.feeds.push_back(*started);
    staged.held.push_back(std::move(*started));
    return next;
  };
  for (std::size_t i = 0; i < staged.args.size();) {
    if (const InputPins::Sequence* sequence = inputs.sequence_locked(staged.args[i])) {
      auto fed = feed(i, *sequence);
      if (!fed) return std::move(fed).take_error();
      i = *fed;
      continue;
    }
    if (auto given = give(staged.args[i]); !given) return std::move(given).take_error();
    ++i;
  }
  for (auto& [name, value] : staged.env) {
    if (const InputPins::Sequence* sequence = inputs.sequence_locked(value))
      return fail(unfed_sequence_text(sequence->pattern));
    if (auto given = give(value); !given) return std::move(given).take_error();
  }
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
  if (t_inputs) {
    if (auto done = t_inputs->stat(path, info)) {
      if (!*done) {
        errno = EIO;
        return -1;
      }
      return 0;
    }
  }
  return ::stat(path.c_str(), &info);
}

int look_at_tool_input(const fs::path& path, struct stat& info,
                       const std::function<Status(int fd)>& look, Status& looked) {
  looked = {};
  if (t_inputs) {
    if (auto done = t_inputs->stat(path, info, look, &looked)) {
      if (!*done) {
        errno = EIO;
        return -1;
      }
      return 0;
    }
  }
  if (::stat(path.c_str(), &info) != 0) return -1;
  if (!S_ISREG(info.st_mode)) return 0;
  // O_NONBLOCK: a FIFO put in the file's place since must not hang the look.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  // What was opened is what is looked at, and what the stat tells.
  if (::fstat(fd, &info) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  if (S_ISREG(info.st_mode)) looked = look(fd);
  ::close(fd);
  return 0;
}

fs::path canonical_unless_pinned(const fs::path& path, std::error_code& error) {
  if (is_file_pinned(path)) {
    error.clear();
    return path;
  }
  return fs::canonical(path, error);
}

}  // namespace vlmr
