#pragma once

// One window per state folder: the start that holds the folder's lock owns
// it for its whole run and answers on a local socket beside the lock; a
// later start on the same folder asks that window to come forward and ends,
// so two windows never save over each other's Library, history or settings.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "files/file_lock.h"

namespace vlmr {

// The lock file and the socket of a state folder.
inline constexpr std::string_view kWindowLockName = "desktop.lock";
inline constexpr std::string_view kWindowSocketName = "desktop.socket";
// What a later start sends, and what the owning window answers once shown.
inline constexpr std::string_view kShowWindowRequest = "show\n";
inline constexpr std::string_view kWindowShownReply = "shown\n";
// How long a later start tries to reach the owner (which may still be
// starting) before it gives up.
inline constexpr std::chrono::milliseconds kWindowClaimWait{10000};

struct FolderClaim {
  FileLock lock;             // held: this start owns the folder
  bool handed_over = false;  // the owner was asked to show its window and said so
  std::string refusal;       // neither: why this start opens no window, naming the folder
  bool owned() const { return lock.held(); }
};

// Claims `folder` (made when missing) for this start's window, within
// `wait`: its lock when free; else the owner, reached through its socket,
// shows its window. A lock path that is a link or no regular file, or an
// owner that never answers, is a refusal. A lock that cannot be made at all
// (an unwritable folder, where nothing can be saved either) leaves the
// claim neither owned nor refused.
FolderClaim claim_state_folder(const std::filesystem::path& folder,
                               std::chrono::milliseconds wait = kWindowClaimWait);

// Asks the owner of `folder` to show its window: connects to its socket,
// sends kShowWindowRequest and waits at most `wait` for kWindowShownReply.
bool ask_owner_to_show(const std::filesystem::path& folder, std::chrono::milliseconds wait);

}  // namespace vlmr
