/*
 * Builds app-updates trees in temporary directories and checks which prepared update is loaded
 * from them and what cleaning removes. The loading half places two acceptable records among
 * refused ones and expects the later of the two. The cleaning half calls clean_update_cache three
 * times on one tree: with the prepare lock held, with it released, and with cancellation set.
 * Their order matters, because the second call deletes folders.
 */
#include "update/prepared_update.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include "foundation/json_io.h"
#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Holds a full set of 13 keys, so a case can break one rule at a time by editing the result.
nlohmann::json record(const std::string& version, const std::string& platform = "mac") {
  return {{"version", version},
          {"channel", "native-stable"},
          {"platform", platform},
          {"architecture", "x64"},
          {"package", "/p/update.dmg"},
          {"bundle", "/p/VLMR Encoder.app"},
          {"packageSha256", "ab"},
          {"bytes", 1},
          {"verifiedResources", 2},
          {"verifiedMachOFiles", 3},
          {"helperVersions", nlohmann::json::array()},
          {"developerIdSigned", true},
          {"notarized", false}};
}

// Sets access and modification time alike, in whole seconds since the epoch, so ordering does not
// depend on how fast the files are written.
void set_mtime(const fs::path& file, long seconds) {
  const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimes(file.c_str(), times);
}

TEST(LoadPreparedUpdate, NewestAcceptedRecordWins) {
  TempDir data;
  EXPECT_EQ(load_prepared_update(data.path()), std::nullopt);
  const fs::path updates = data / "app-updates";
  write_file(updates / "prepared-a" / "prepared.json", record("2.1.0").dump());
  set_mtime(updates / "prepared-a" / "prepared.json", 1000);
  write_file(updates / "prepared-b" / "prepared.json", record("2.2.0").dump());
  set_mtime(updates / "prepared-b" / "prepared.json", 2000);
  // Has the latest of the three fixed times, so it would win if the platform were not checked
  // before age.
  write_file(updates / "prepared-c" / "prepared.json", record("9.0.0", "linux").dump());
  set_mtime(updates / "prepared-c" / "prepared.json", 3000);
  // One key is added and one removed, so the count is still 13 and counting keys would not expose
  // it. This file keeps its current mtime, far newer than 2000.
  nlohmann::json extra = record("9.1.0");
  extra["other"] = 1;
  extra.erase("notarized");
  write_file(updates / "prepared-d" / "prepared.json", extra.dump());
  write_file(updates / "Prepared-e" / "prepared.json", record("9.2.0").dump());
  // Trailing spaces keep the JSON valid, leaving the length, past 262144 bytes, as the reason for
  // refusal.
  write_file(updates / "prepared-f" / "prepared.json",
             record("9.3.0").dump() + std::string(262144, ' '));
  fs::create_directories(updates / "prepared-g");
  fs::create_symlink(updates / "prepared-b" / "prepared.json",
                     updates / "prepared-g" / "prepared.json");
  fs::create_directory_symlink(updates / "prepared-b", updates / "prepared-h");

  auto loaded = load_prepared_update(data.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->version, "2.2.0");
  EXPECT_EQ(loaded->verified_mach_o_files, 3u);
  const std::string written = serialize_prepared_app_update(*loaded).dump();
  // Sorted keys would put channel before version, so this pins the written order.
  EXPECT_LT(written.find("\"version\""), written.find("\"channel\""));
  EXPECT_LT(written.find("\"helperVersions\""), written.find("\"notarized\""));
}

TEST(CleanUpdateCache, RemovesOnlyFoldersItFullyRecognises) {
  TempDir data;
  const fs::path updates = data / "app-updates";
  write_file(updates / "plan.json", "{}");
  fs::create_directories(updates / "operations");
  write_file(updates / "prepared-dmg" / "update.dmg", std::string(1234, 'd'));
  const fs::path full = updates / "prepared-full";
  nlohmann::json good = {{"bundle", (full / "VLMR Encoder.app").string()},
                         {"package", (full / "update.dmg").string()},
                         {"version", "2.1.0"}};
  write_file(full / "prepared.json", good.dump());
  write_file(full / "VLMR Encoder.app" / "Contents" / "Info.plist", "x");
  write_file(updates / "prepared-extra" / "notes.txt", "x");
  // The record sits in prepared-other but names a bundle outside it, so the folder is kept.
  nlohmann::json elsewhere = good;
  elsewhere["bundle"] = "/other/VLMR Encoder.app";
  write_file(updates / "prepared-other" / "prepared.json", elsewhere.dump());
  write_file(updates / "prepared-link" / "VLMR Encoder.app" / "x", "x");
  fs::create_symlink("/etc", updates / "prepared-link" / "VLMR Encoder.app" / "etc");
  fs::create_directory_symlink(updates / "prepared-dmg", updates / "prepared-symlink");

  {
    // The lock lives until this block ends; the next call needs it released.
    auto held = lock_update_prepare(updates);
    ASSERT_TRUE(held);
    EXPECT_EQ(clean_update_cache(data.path(), CancelFlag{}).error(),
              "다른 앱 업데이트 다운로드가 진행 중입니다.");
  }
  auto summary = clean_update_cache(data.path(), CancelFlag{});
  ASSERT_TRUE(summary) << summary.error();
  std::vector<std::string> removed;
  for (const auto& path : summary->removed) removed.push_back(path.filename().string());
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"prepared-dmg", "prepared-full"}));
  // Sums file contents: the 1234-byte image, the one-byte Info.plist and the record.
  EXPECT_EQ(summary->bytes, 1234u + 1u + good.dump().size());
  EXPECT_EQ(summary->kept, 6u);  // plan.json, operations and four prepared entries
  EXPECT_TRUE(summary->failures.empty());
  EXPECT_FALSE(summary->cancelled);
  EXPECT_TRUE(fs::exists(updates / "prepared-extra"));
  EXPECT_TRUE(fs::exists("/etc"));

  CancelFlag cancel;
  cancel.set();
  // Cancellation comes back as a successful summary with a flag, not as an error.
  auto stopped = clean_update_cache(data.path(), cancel);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->cancelled);
  EXPECT_TRUE(stopped->removed.empty());
}

}  // namespace
}  // namespace vlmr
