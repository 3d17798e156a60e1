#include "app/workspace/folder_claim.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A listening socket at `path` whose one connection is answered with
// `reply` once it has sent the show request (none: never answered).
class StandInOwner {
 public:
  StandInOwner(const fs::path& path, std::string reply) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this, reply = std::move(reply)] {
      const int peer = ::accept(fd_, nullptr, nullptr);
      if (peer < 0) return;
      char buffer[8] = {};
      const ssize_t got = ::recv(peer, buffer, kShowWindowRequest.size(), MSG_WAITALL);
      request_.assign(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
      if (!reply.empty()) (void)::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(reply.empty() ? 1s : 0s);
      ::close(peer);
    });
  }
  ~StandInOwner() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string request_;

 private:
  int fd_ = -1;
  std::thread thread_;
};

TEST(FolderClaim, TheFirstStartOwnsTheFolderUntilItEnds) {
  testing::TempDir dir;
  const fs::path folder = dir / "state";
  {
    FolderClaim first = claim_state_folder(folder, 0ms);
    ASSERT_TRUE(first.owned()) << first.refusal;
    // A second start finds the owner's lock; with no owner answering it
    // gives up at its deadline and says which folder.
    const auto asked = std::chrono::steady_clock::now();
    FolderClaim second = claim_state_folder(folder, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_FALSE(second.owned());
    EXPECT_FALSE(second.handed_over);
    EXPECT_NE(second.refusal.find(folder.string()), std::string::npos) << second.refusal;
  }
  EXPECT_TRUE(claim_state_folder(folder, 0ms).owned());
}

TEST(FolderClaim, ALaterStartIsHandedOverOnlyWhenTheOwnerSaysItShowedItsWindow) {
  struct Case {
    const char* reply;
    bool handed_over;
  };
  for (const Case& c : {Case{"shown\n", true}, Case{"nope\n", false}, Case{"", false}}) {
    SCOPED_TRACE(c.reply);
    testing::TempDir folder;
    FolderClaim owner = claim_state_folder(folder.path(), 0ms);
    ASSERT_TRUE(owner.owned());
    StandInOwner stand_in(folder / kWindowSocketName, c.reply);
    FolderClaim later = claim_state_folder(folder.path(), 500ms);
    EXPECT_EQ(later.handed_over, c.handed_over) << later.refusal;
    EXPECT_FALSE(later.owned());
    EXPECT_EQ(later.refusal.empty(), c.handed_over);
    EXPECT_EQ(stand_in.request_.substr(0, 5), "show\n");
  }
}

// Whatever stands in the lock file's place and is no regular file is
// refused, naming the lock: a second start would else open a second window
// on the same folder.
TEST(FolderClaim, WhatIsNoRegularFileInTheLocksPlaceIsRefused) {
  struct Case {
    const char* what;
    // False when this kind cannot be made here.
    bool (*make)(const fs::path& lock, const fs::path& dir);
  };
  const Case cases[] = {
      {"link",
       [](const fs::path& lock, const fs::path& dir) {
         testing::write_file(dir / "elsewhere", "");
         fs::create_symlink(dir / "elsewhere", lock);
         return true;
       }},
      {"folder", [](const fs::path& lock, const fs::path&) { return fs::create_directory(lock); }},
      {"folder with a file in it",
       [](const fs::path& lock, const fs::path&) {
         fs::create_directory(lock);
         testing::write_file(lock / "x", "");
         return true;
       }},
      {"pipe",
       [](const fs::path& lock, const fs::path&) { return ::mkfifo(lock.c_str(), 0600) == 0; }},
      // The null device's numbers; only a privileged user may make one.
      {"device",
       [](const fs::path& lock, const fs::path&) {
         return ::mknod(lock.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
       }},
      {"socket",
       [](const fs::path& lock, const fs::path&) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, lock.c_str(), sizeof address.sun_path - 1);
         const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         ::close(fd);
         return bound;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    fs::create_directories(dir / "state");
    const fs::path lock = dir / "state" / kWindowLockName;
    if (!c.make(lock, dir.path())) {
      EXPECT_STREQ(c.what, "device") << "could not be made";
      continue;
    }
    // Twice: a refused start leaves the place as it found it.
    for (int start = 0; start < 2; ++start) {
      FolderClaim claim = claim_state_folder(dir / "state", 0ms);
      EXPECT_FALSE(claim.owned());
      EXPECT_FALSE(claim.handed_over);
      EXPECT_NE(claim.refusal.find(lock.string()), std::string::npos) << claim.refusal;
    }
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(lock)));
  }
}

}  // namespace
}  // namespace vlmr
