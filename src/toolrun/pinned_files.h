#pragma once

// The input files one operation checked, opened right after their check so
// that the operation's tools read the very files that were checked even
// when a path is changed (for example swapped for a symbolic link) while
// the operation runs. What one operation pins reaches only its own tools.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/paths.h"
#include "foundation/result.h"
#include "toolrun/frame_feed.h"

struct stat;

namespace vlmr {

class PinStage;

// The refusal of a file the input policy does not allow.
inline constexpr std::string_view kOutsideInputText =
    "Source is outside the allowed input directories";

// One checked input held open. Its tools are given `tool_name()`: a link in
// a private folder of the operation, named like the input so that its
// extension still tells the format, that leads to this open file. The file
// stays open, and the link in place, while anyone holds the pin.
class PinnedFile {
 public:
  PinnedFile(const PinnedFile&) = delete;
  PinnedFile& operator=(const PinnedFile&) = delete;
  ~PinnedFile();

  int fd() const { return fd_; }
  // The checked path, as texts for the user name it.
  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& tool_name() const { return tool_name_; }
  // The identity of the open file itself (fstat), never of the path.
  std::optional<FileIdentity> identity() const;

 private:
  friend class InputPins;
  PinnedFile(std::filesystem::path path, int fd, std::shared_ptr<PinStage> stage,
             std::filesystem::path tool_name);

  std::filesystem::path path_;
  int fd_ = -1;
  std::shared_ptr<PinStage> stage_;
  std::filesystem::path tool_name_;
};

// The inputs of one operation. Each checked path is added once (a path
// named several times is one input); at most kHeldPins stay open for the
// operation's life, the others are opened again, beneath their root and
// following no link, while something uses them (a job, a tool run), so a
// batch of many inputs needs no descriptor per input. Safe to share
// between the operation's threads.
class InputPins {
 public:
  static constexpr std::size_t kHeldPins = 16;

  // The tool names are kept in a private staging folder made in
  // `stage_parent` (a folder the program sweeps, such as the server's output
  // root) when the first is needed; with no parent, in the system's
  // temporary folder.
  static std::shared_ptr<InputPins> create(std::filesystem::path stage_parent = {});

  // Opens `path` (absolute, canonical, inside `root`, `root` canonical)
  // following no link anywhere below `root`; it must be a regular file.
  // "Source is outside the allowed input directories" for what the policy
  // refuses (a link, a non-regular file); the system's text for any other
  // failure (for a shortage of descriptors: "Too many open files").
  Status add(const std::filesystem::path& root, const std::filesystem::path& path);

  // `path` (exactly, as text) was added: it was canonical when checked, and
  // resolving it again could only follow whatever has been put there since.
  bool contains(const std::filesystem::path& path) const;

  // The open file of an added path: the one already open, or the file
  // opened again (checked as `add` does, and refused with "입력 파일이 확인
  // 후 바뀌었습니다: {path}" unless its device, inode, size and modification
  // time are those `add` found). Nothing for a path never added.
  std::optional<Result<std::shared_ptr<const PinnedFile>>> hold(const std::filesystem::path& path);

  // stat(2) of an added path's file: the one already open, or the file
  // opened again beneath its root (checked as `hold` checks it) and closed
  // at once, so a check of many frames keeps no descriptor. Given `look`,
  // it is then called with that same open file when it is a regular one,
  // and what it gives is put in `looked`. Nothing for a path never added.
  std::optional<Status> stat(const std::filesystem::path& path, struct stat& info,
                             const std::function<Status(int fd)>& look = {},
                             Status* looked = nullptr);

  // A tool argument `pattern` (an ffmpeg frame pattern) that names
  // `frames`: an ffmpeg run given it as an input ("-i" `pattern`) reads the
  // frames, in this order, from a pipe that a feed fills with each frame
  // opened again and compared with its check (see FrameFeed), each read
  // as `readings` says (none, or one for each frame). Ignored unless every
  // frame was added.
  void add_sequence(const std::filesystem::path& pattern,
                    const std::vector<std::filesystem::path>& frames,
                    std::vector<FrameReading> readings = {});

  // The operation's private folder (its tool names' folder, made when
  // first needed), for the program's own files that the operation's tools
  // read (see OwnPicture): gone with the operation, and swept with it where
  // the operation died.
  // The holder keeps the folder while it lives.
  struct PrivateFolder {
    std::filesystem::path path;
    std::shared_ptr<const void> keep;
  };
  Result<PrivateFolder> private_folder();

  InputPins(const InputPins&) = delete;
  InputPins& operator=(const InputPins&) = delete;
  ~InputPins();

 private:
  explicit InputPins(std::filesystem::path stage_parent) : stage_parent_(std::move(stage_parent)) {}
  struct Entry {
    std::filesystem::path root;
    std::filesystem::path path;
    std::shared_ptr<const PinnedFile> kept;  // open for the operation's life
    std::weak_ptr<const PinnedFile> live;    // open while someone uses it
    // Of the file checked; every later open must find the same.
    std::optional<FileIdentity> identity;
  };
  struct Sequence {
    std::filesystem::path pattern;
    std::vector<std::filesystem::path> frames;
    std::vector<FrameReading> readings;  // empty, or one for each frame
  };
  friend Result<struct StagedToolArgs> stage_tool_arguments(
      const std::vector<std::string>& args,
      const std::vector<std::pair<std::string, std::string>>& env);
  Result<std::shared_ptr<const PinnedFile>> open_locked(const Entry& entry);
  Status make_stage_locked();
  Result<std::shared_ptr<const PinnedFile>> hold_locked(Entry& entry);
  const Sequence* sequence_locked(const std::filesystem::path& pattern) const;

  mutable std::mutex mutex_;
  // The entry of a path, or null.
  Entry* find_locked(const std::filesystem::path& path);

  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;  // path -> entry
  std::size_t kept_ = 0;
  std::vector<Sequence> sequences_;
  std::filesystem::path stage_parent_;
  std::shared_ptr<PinStage> stage_;
  std::uint64_t next_link_ = 0;
};

// Nothing when the open file `fd` is still the version `checked` (same
// device, inode, size and modification time), else changed_input_text.
Status check_input_version(int fd, const std::filesystem::path& path, const FileIdentity& checked);
// "입력 파일이 확인 후 바뀌었습니다: {path}".
std::string changed_input_text(const std::filesystem::path& path);

// `path` (inside `root`, both absolute, `root` canonical) opened with
// `flags`, following no link anywhere below `root` and never leaving it:
// through openat2 where the kernel allows it, else one component at a time
// (each folder opened as a folder following no link, ".." refused). A link
// on the way fails with ELOOP, a path not below `root` with EXDEV; with
// O_PATH | O_NOFOLLOW a final link is the link itself. The one way the
// program opens a checked path beneath its root. -1 with errno set on
// failure; the caller closes it.
int open_beneath(const std::filesystem::path& root, const std::filesystem::path& path, int flags);

// A handle (O_PATH) of what is at `path` now (inside `root`, both
// absolute, `root` canonical), opened following no link anywhere below
// `root`: a final link is the link itself. To stat or list a checked path
// without being led elsewhere. -1 with errno set on failure; the caller
// closes it.
int open_path_beneath(const std::filesystem::path& root, const std::filesystem::path& path);

// Binds an operation's inputs to this thread while it lives: tools started
// on this thread read them through their pins. The operation binds them on
// each thread it starts (see current_tool_inputs); scopes nest.
class ToolInputsScope {
 public:
  explicit ToolInputsScope(std::shared_ptr<InputPins> inputs);
  ~ToolInputsScope();
  ToolInputsScope(const ToolInputsScope&) = delete;
  ToolInputsScope& operator=(const ToolInputsScope&) = delete;

 private:
  std::shared_ptr<InputPins> previous_;
};

// The inputs bound to this thread; null outside an operation that pins
// (the command line, the desktop).
const std::shared_ptr<InputPins>& current_tool_inputs();

// The pin of `path` when this thread's operation added it; nothing
// otherwise (the caller reads the path by name).
std::optional<Result<std::shared_ptr<const PinnedFile>>> hold_tool_input(
    const std::filesystem::path& path);

// The arguments (and environment values) of one tool run: each that names
// an input of this thread's operation replaced by its pin's tool name, an
// input frame pattern of its sequences by a pipe its frames are fed to
// (the input's image2 options replaced by the feed reader's). The run
// holds what it was given until it ends, so nothing is closed under it.
struct StagedToolArgs {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::shared_ptr<const void>> held;
  // The feeds of the sequences given, also held.
  std::vector<std::shared_ptr<FrameFeed>> feeds;
  // (tool name, user path) of everything given, longest names first.
  std::vector<std::pair<std::string, std::string>> names;
  // `text` with every tool name given to this run written as the user's
  // path.
  std::string user_text(std::string text) const;
  // Called by the runner once the tool has ended: stops the feeds and
  // gives the first one's failure. A run whose feed failed has failed,
  // whatever the tool's exit says: it read less than it was given.
  Status finish_feeds() const;
};
Result<StagedToolArgs> stage_tool_arguments(
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env = {});

// `text` with each `from` replaced by its `to`.
std::string replace_names(std::string text,
                          const std::vector<std::pair<std::string, std::string>>& names);

// std::filesystem::canonical, except that a path this thread's operation
// pinned is given back as it is: the job keeps naming the file it checked,
// and its tools read it.
std::filesystem::path canonical_unless_pinned(const std::filesystem::path& path,
                                              std::error_code& error);
// `path` (exactly, as text) is an input of this thread's operation.
bool is_file_pinned(const std::filesystem::path& path);

// stat(2) of the file a tool given `path` reads: its pin's (fstat) for an
// input of this thread's operation, otherwise what the path leads to now.
// 0, or -1 with errno set.
int stat_tool_input(const std::filesystem::path& path, struct stat& info);

// stat_tool_input, then, for a regular file, `look(fd)` on the same open
// file: its pin, the file opened again beneath its root for the look
// alone, or the path opened by name without waiting (whose own stat is
// then given), so one open serves both. -1 with errno set when the file
// could not be looked at (`look` not called); else 0, with what `look`
// gave in `looked`.
int look_at_tool_input(const std::filesystem::path& path, struct stat& info,
                       const std::function<Status(int fd)>& look, Status& looked);

}  // namespace vlmr
