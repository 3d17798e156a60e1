/*
 * Checks that write_file_atomic() replaces a file's content and leaves it readable and writable by
 * its owner alone, and that a failed replace says which step failed.
 */
#include "files/record_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace vlmr {
namespace {

TEST(JsonIo, AtomicWriteReplacesInOneStep) {
  testing::TempDir dir;
  auto target = dir / "active.json";
  testing::write_file(target, "old");
  ASSERT_TRUE(write_file_atomic(target, "new").ok());
  EXPECT_EQ(testing::read_file(target), "new");
  EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A folder in the way: the rename fails, nothing temporary is left.
  auto blocked = dir / "blocked";
  std::filesystem::create_directory(blocked);
  testing::write_file(blocked / "inside", "x");
  auto failed = write_file_atomic(blocked, "new");
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error(), ::testing::StartsWith("failed to persist temporary file: "));
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // The two are "active.json" and the folder in the way; a temporary file left behind would make a
  // third.
  EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace vlmr
