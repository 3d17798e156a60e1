/*
 * Checks how the output folder, the fallback job title and the default name of a reference result
 * follow from the page's settings. The first two tests are tables of plain values handed straight
 * to the resolver and the title function. The last boots a desktop state in a temporary directory
 * and chains three steps: the state gives a query, the query gives a parent folder, and the parent
 * with a time gives a file path. That last step depends on what is already on disk, so the test
 * writes a file between two calls.
 */
#include "app/pages/output_folder.h"

#include <gtest/gtest.h>

#include "app/app_test_support.h"
#include "app/job_start.h"
#include "app/options.h"
#include "app/pages/job_title.h"

namespace vlmr {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

TEST(OutputFolder, ResolvesByTabOperationAndFirstInput) {
  TempDir dir;
  testing::write_file(dir / "file", "x");
  // The link leads to a directory and is accepted, coming back under its own path rather than its
  // target's. The regular file next to it is refused with an error.
  fs::create_symlink(dir.path(), dir / "link");
  struct Row {
    std::optional<fs::path> output_dir;
    std::uint8_t tab;
    std::vector<fs::path> inputs;
    std::uint8_t operation;
    bool all_planes;
    std::string plane;
    std::optional<std::string> home;
    std::string expected;  // path or error
  };
  // An explicit folder wins over everything else. Without one, tab 2 uses the home directory and
  // the other tabs the parent of the first input. Only the last extension is dropped, so
  // plate.take2.mov becomes plate.take2_ACEScg_EXR, and the second input has no effect. A slash in
  // the plane name turns into an underscore, and all_planes wins over a named plane.
  const std::vector<Row> rows = {
      {dir / "file", 2, {"/a/b.mov"}, 0, false, "", "/home/u", "출력 폴더가 존재하지 않습니다."},
      {dir / "link", 0, {}, 0, false, "", {}, (dir / "link").string()},
      {{}, 2, {}, 0, false, "", "/home/u", "/home/u/Downloads"},
      {{}, 2, {}, 0, false, "", {}, "출력 폴더를 선택해주세요."},
      {{}, 0, {}, 0, false, "", {}, "입력 파일을 선택해주세요."},
      {{}, 1, {"/shots/a/x.png"}, 4, false, "", {}, "/shots/a/Grid_Output"},
      {{},
       0,
       {"/mov/plate.take2.mov", "/other/y.mov"},
       4,
       false,
       "",
       {},
       "/mov/plate.take2_ACEScg_EXR"},
      {{}, 0, {"/e/a.exr"}, 5, false, "", {}, "/e/VellamoraVFX_Converted_ACES"},
      {{}, 0, {"/e/a.exr"}, 6, false, "beauty/diffuse", {}, "/e/EXR_Extracted_beauty_diffuse"},
      {{}, 0, {"/e/a.exr"}, 6, false, "", {}, "/e/EXR_Extracted_converted"},
      {{}, 0, {"/e/a.exr"}, 6, true, "x", {}, "/e/EXR_Extracted_All"},
      {{}, 0, {"clip.mov"}, 2, false, "", {}, "VellamoraVFX_Converted"},
      {{}, 0, {"/"}, 0, false, "", {}, "입력 상위 폴더가 없습니다."},
  };
  for (const Row& row : rows) {
    // The query takes output_dir by address, so the row has to outlive it.
    OutputFolderQuery q{&row.output_dir, row.tab,   row.inputs, row.operation,
                        row.all_planes,  row.plane, row.home};
    auto got = resolve_output_parent(q);
    EXPECT_EQ(got ? got->string() : got.error(), row.expected);
  }
}

// Without a stored title the page names the work: on Convert the card and
// what that card makes, never a codec another card left behind.
TEST(OutputFolder, JobTitleFallsBackToThePage) {
  struct Case {
    std::uint8_t workspace, operation, codec, image_format;
    const char* title;
  };
  // Codec 2 reads as ProRes 422 · MOV under operation 0 but is passed over under operation 6,
  // whose title ends in EXR. The image format shows only under operation 1.
  const Case cases[] = {
      {1, 0, 4, 0, "Grid Maker · GIF"},
      {2, 0, 0, 0, "Reference · YouTube 정보 확인"},
      {0, 0, 2, 0, "Convert · 영상 변환 · ProRes 422 · MOV"},
      {0, 2, 4, 0, "Convert · 클립 / GIF · GIF"},
      {0, 4, 0, 0, "Convert · 영상 → ACES · EXR"},
      {0, 6, 2, 0, "Convert · EXR 레이어 추출 · EXR"},
      {0, 5, 1, 0, "Convert · ACES → PNG · PNG"},
      {0, 1, 0, 1, "Convert · 영상 → 이미지 · jpg"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(current_job_title(std::nullopt, c.workspace, c.operation, c.codec, c.image_format),
              c.title);
  EXPECT_EQ(current_job_title(std::string("stored"), 0, 4, 0, 0), "stored");
}

TEST(OutputFolder, ReferenceResultNamesCarryTheUtcTime) {
  TempDir dir;
  // HOME has to point at the temporary directory before the state is booted and queried, since the
  // expected parent is the Downloads folder below it.
  testing::ScopedEnv home("HOME", dir.path().string());
  DesktopState s = testing::boot_in(dir / "data");
  s.tab = kTabReference;
  std::tm utc{};
  utc.tm_year = 126;
  utc.tm_mon = 11;
  utc.tm_mday = 18;
  utc.tm_hour = 14;
  utc.tm_min = 5;
  utc.tm_sec = 9;
  // timegm reads the fields as UTC, so 14:05:09 gives 140509 in whatever time zone the machine
  // runs.
  const std::int64_t at = ::timegm(&utc);
  const auto parent = resolve_output_parent(output_folder_query(s));
  auto first = default_reference_output_path(s, parent, at);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, dir / "Downloads" / "Reference_conv_140509.mp4");
  // Once the first name is taken, the same time must yield the next candidate.
  testing::write_file(*first, "x");
  // The time is a trailing number, so the candidate number goes before it.
  EXPECT_EQ(*default_reference_output_path(s, parent, at),
            dir / "Downloads" / "Reference_conv_2_140509.mp4");
}

}  // namespace
}  // namespace vlmr
