#pragma once

#include <filesystem>

namespace vlmr {

// A shared lock a serving process holds on its data root ("root"/
// ".vlmr-serve.lock") for its whole life, so that a server that starts
// alone knows no live server owns the upload folders there.
class ServerRootLock {
 public:
  explicit ServerRootLock(int fd = -1) : fd_(fd) {}
  ServerRootLock(ServerRootLock&& other) noexcept;
  ServerRootLock& operator=(ServerRootLock&&) = delete;
  ServerRootLock(const ServerRootLock&) = delete;
  ServerRootLock& operator=(const ServerRootLock&) = delete;
  ~ServerRootLock();

 private:
  int fd_ = -1;
};

// Removes what killed servers left in the data root, then holds its lock:
// the upload folders ("uploads"/"request_*") when no other server holds the
// root, and the hidden staging in the "output" tree whose owner is gone. Best effort:
// a root whose lock cannot be taken is served without the sweep.
ServerRootLock claim_server_root(const std::filesystem::path& root);

}  // namespace vlmr
