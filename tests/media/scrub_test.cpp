/*
 * Draws small flat-colour sheets with ffmpeg, then reads tiles out of them through a cache and
 * checks both the tile and what the cache holds afterwards. A time picks a frame, the frame picks
 * a sheet and a cell in it, and the sheet is decoded unless the cache has it. Steps within a test
 * share one cache, so their order matters: later checks rely on which sheets earlier reads left
 * there.
 */
#include "media/scrub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "media_fixtures.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A JPEG sheet of `size` made by ffmpeg.
void make_sheet(const fs::path& path, const std::string& size, const std::string& color = "red") {
  testing::make_media({"-f", "lavfi", "-i", "color=c=" + color + ":size=" + size, "-frames:v", "1",
                       "-q:v", "5", path.string()});
}

// An atlas of 10 s at the defaults (8 × 8 tiles, two sheets) in `folder`.
Assets atlas_in(const fs::path& folder) {
  Assets a;
  // The path names only the first sheet; later ones are looked up in the same folder by their
  // segment's file name.
  a.spritePath = folder / "atlas-0000.jpg";
  a.plan = *plan_scrub_atlas({}, 10.0);
  return a;
}

Result<std::optional<ScrubTile>> tile(ScrubSheetCache& cache, const Assets& a, double time,
                                      bool cached_only = false, const CancelFlag& cancel = {}) {
  return read_scrub_tile(cache, a, cancel, cached_only, time);
}

TEST(ScrubTile, FramesSheetsAndTheCache) {
  TempDir dir;
  make_sheet(dir / "atlas-0000.jpg", "640x360", "red");
  make_sheet(dir / "atlas-0001.jpg", "640x360", "blue");
  const Assets a = atlas_in(dir.path());
  const double interval = a.plan.interval;
  ScrubSheetCache cache;

  // On an empty cache a cached-only read succeeds with no tile: a miss is not an error.
  auto none = tile(cache, a, 0.0, /*cached_only=*/true);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // Times round to the nearest frame, halves upward (2.5 intervals give 3, 2.49 give 2), and clamp
  // to 0 to 119. Frame 64 is the first of the second sheet, as each holds 8 × 8 = 64.
  const struct {
    double time;
    std::uint64_t frame;
  } frames[] = {{-5.0, 0},
                {0.0, 0},
                {2.5 * interval, 3},
                {2.49 * interval, 2},
                {63.0 * interval, 63},
                {64.0 * interval, 64},
                {1000.0, 119}};
  for (const auto& c : frames) {
    auto t = tile(cache, a, c.time);
    ASSERT_TRUE(t.ok()) << c.time << ": " << t.error();
    ASSERT_TRUE(t->has_value());
    EXPECT_EQ((*t)->frameIndex, c.frame) << c.time;
    EXPECT_EQ((*t)->time, static_cast<double>(c.frame) * interval);
    EXPECT_EQ((*t)->width, 80u);
    EXPECT_EQ((*t)->height, 45u);
    EXPECT_EQ((*t)->pixels.size(), 80u * 45u * 4u);
  }
  // Both sheets fit: the last decoded one is at the front.
  ASSERT_EQ(cache.entries.size(), 2u);
  EXPECT_EQ(cache.entries[0].path, dir / "atlas-0001.jpg");
  // The total counts decoded bytes, four per pixel: 2 × 921600 = 1843200.
  EXPECT_EQ(cache.total, 2u * 640u * 360u * 4u);
  auto red = tile(cache, a, 0.0, /*cached_only=*/true);  // a hit moves it to the front
  ASSERT_TRUE(red.ok() && red->has_value());
  // JPEG is lossy, so the colour is checked by bounds and not exact values.
  EXPECT_GT((*red)->pixels[0], 200);  // red
  EXPECT_LT((*red)->pixels[2], 60);
  EXPECT_EQ(cache.entries[0].path, dir / "atlas-0000.jpg");

  // Finite times out of range are clamped, but NaN and infinity have no nearest frame and are
  // refused.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto t = tile(cache, a, bad);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), "썸네일 시점이 올바르지 않습니다.");
  }
  // The sheet for time 0 is cached by now, yet a set flag still wins over the hit.
  CancelFlag cancel;
  cancel.set();
  auto cancelled = tile(cache, a, 0.0, false, cancel);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "취소됨");
}

TEST(ScrubTile, ADecodeKeepsAtMostOneEarlierSheet) {
  TempDir dir;
  Assets a;
  a.spritePath = dir / "atlas-0000.jpg";
  a.plan = *plan_scrub_atlas({.tilesPerSegment = 16}, 10.0);  // 8 sheets of 4 × 4
  for (int i = 0; i < 3; ++i) make_sheet(dir / atlas_sheet_name(i), "64x64");
  ScrubSheetCache cache;
  // Sixteen tiles a sheet, so the reads land on frames 0, 16 and 32, the first of each sheet.
  const double per_sheet = 16 * a.plan.interval;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tile(cache, a, i * per_sheet).ok()) << i;
  // Three sheets of 64 × 64 × 4 = 16384 bytes are far less than the first test's cache held, so
  // the number of sheets drops the oldest here, not memory.
  ASSERT_EQ(cache.entries.size(), 2u);
  EXPECT_EQ(cache.entries[0].path, dir / "atlas-0002.jpg");
  EXPECT_EQ(cache.entries[1].path, dir / "atlas-0001.jpg");
}

TEST(ScrubTile, RefusedSheets) {
  TempDir dir;
  make_sheet(dir / "atlas-0000.jpg", "2564x360");  // not a multiple of 8 columns
  make_sheet(dir / "atlas-0001.jpg", "640x360");
  const Assets good = atlas_in(dir.path());
  const double second = 64 * good.plan.interval;
  const auto error_of = [](const Result<std::optional<ScrubTile>>& r) {
    return r.ok() ? std::string("(ok)") : r.error();
  };
  ScrubSheetCache cache;
  EXPECT_EQ(error_of(tile(cache, good, 0.0)), "썸네일 타일 크기가 올바르지 않습니다.");
  EXPECT_EQ(cache.entries.size(), 1u);  // the decoded sheet stays

  Assets parent = good;
  parent.plan.segments[0].fileName = "../atlas-0000.jpg";
  EXPECT_EQ(error_of(tile(cache, parent, 0.0)), "썸네일 구간이 올바르지 않습니다.");
  Assets renamed = good;
  // A plain, existing sheet name is still refused when it belongs to another segment.
  renamed.plan.segments[1].fileName = "atlas-0000.jpg";
  EXPECT_EQ(error_of(tile(cache, renamed, second)), "썸네일 구간이 올바르지 않습니다.");
  Assets no_folder = good;
  no_folder.spritePath = "atlas-0000.jpg";
  EXPECT_EQ(error_of(tile(cache, no_folder, second)), "썸네일 폴더가 없습니다.");
  Assets gap = good;
  gap.plan.segments.pop_back();
  EXPECT_EQ(error_of(tile(cache, gap, second)), "썸네일 구간이 없습니다.");

  ScrubSheetCache small;
  // One byte less than the 921600 the decoded sheet needs.
  small.capacity = 640 * 360 * 4 - 1;
  EXPECT_EQ(error_of(tile(small, good, second)), "썸네일 디코딩 메모리 제한 초과");
  EXPECT_TRUE(small.entries.empty());

  // The link's target is a good picture, so the link itself is refused, and before the memory
  // limit that this cache would also hit.
  fs::rename(dir / "atlas-0001.jpg", dir / "real.jpg");
  fs::create_symlink(dir / "real.jpg", dir / "atlas-0001.jpg");
  EXPECT_EQ(error_of(tile(small, good, second)), "썸네일 파일이 너무 크거나 올바르지 않습니다.");
  fs::remove(dir / "atlas-0001.jpg");
  // One byte more than 16 MiB (16777216).
  testing::write_file(dir / "atlas-0001.jpg", std::string(16777217, '\xff'));
  EXPECT_EQ(error_of(tile(small, good, second)), "썸네일 파일이 너무 크거나 올바르지 않습니다.");
  testing::write_file(dir / "atlas-0001.jpg", "not a picture");
  EXPECT_FALSE(tile(small, good, second).ok());
}

}  // namespace
}  // namespace vlmr
