#include "app/background.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstring>
#include <fstream>

#include "app_test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using K = MessageKind;

// A PNG of one colour, written with libpng.
void write_png(const fs::path& path, std::uint32_t width, std::uint32_t height,
               std::uint8_t red = 200) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = red;
    pixels[i + 1] = 40;
    pixels[i + 2] = 10;
    pixels[i + 3] = 255;
  }
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = width;
  png.height = height;
  png.format = PNG_FORMAT_RGBA;
  ASSERT_TRUE(png_image_write_to_file(&png, path.c_str(), 0, pixels.data(), 0, nullptr))
      << png.message;
}

// A still of one colour in the format the name's extension asks for, made
// by ffmpeg.
fs::path ffmpeg_still(const fs::path& path, const std::string& size) {
  auto made =
      run_tool_with_limits("/usr/bin/ffmpeg",
                           {"-hide_banner", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                            "color=c=red:size=" + size, "-frames:v", "1", path.native()},
                           CancelFlag(), std::chrono::minutes(2), 1 << 20);
  EXPECT_TRUE(made) << made.error();
  return path;
}

std::array<std::uint8_t, 4> pixel(const ImageHandle& image, std::uint32_t x, std::uint32_t y) {
  const auto* p = image.rgba->data() + (std::size_t{y} * image.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(BackgroundImage, PicturesAreFittedIntoTheBox) {
  TempDir dir;
  struct Case {
    std::uint32_t w, h, fit_w, fit_h;
  };
  for (const Case c : {Case{100, 50, 2560, 1280}, Case{4000, 3000, 2133, 1600},
                       Case{2560, 1600, 2560, 1600}, Case{8192, 1, 2560, 1}}) {
    const fs::path file = dir.path() / fmt::format("{}x{}.png", c.w, c.h);
    write_png(file, c.w, c.h);
    auto image = load_background_image(file);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, c.fit_w) << c.w << "x" << c.h;
    EXPECT_EQ(image->height, c.fit_h) << c.w << "x" << c.h;
    ASSERT_EQ(image->rgba->size(), std::size_t{c.fit_w} * c.fit_h * 4);
    // One colour stays that colour through the box filter.
    EXPECT_EQ(pixel(*image, c.fit_w / 2, c.fit_h - 1),
              (std::array<std::uint8_t, 4>{200, 40, 10, 255}));
  }
}

TEST(BackgroundImage, EveryFormatIsKnownByItsFirstBytes) {
  TempDir dir;
  // Names that lie about the format change nothing.
  for (const auto& [made, renamed] :
       {std::pair{"a.gif", "gif.jpg"}, {"b.bmp", "bmp.png"}, {"c.jpg", "jpeg.gif"}}) {
    const fs::path file = dir.path() / renamed;
    fs::rename(ffmpeg_still(dir.path() / made, "64x32"), file);
    auto image = load_background_image(file);
    ASSERT_TRUE(image) << renamed << ": " << image.error();
    EXPECT_EQ(image->width, 2560u);
    EXPECT_EQ(image->height, 1280u);
    const auto p = pixel(*image, 1280, 640);
    EXPECT_NEAR(p[0], 255, 8) << renamed;
    EXPECT_NEAR(p[1], 0, 8) << renamed;
    EXPECT_NEAR(p[2], 0, 8) << renamed;
    EXPECT_EQ(p[3], 255) << renamed;
  }
}

TEST(BackgroundImage, RefusalsCarryTheirTexts) {
  TempDir dir;
  // A valid picture padded to the limit loads; one byte more does not.
  const fs::path small = dir.path() / "small.png";
  write_png(small, 4, 4);
  std::string bytes = testing::read_file(small);
  const fs::path at_limit = dir.path() / "limit.png";
  const fs::path over = dir.path() / "over.png";
  bytes.resize(kBackgroundFileLimit, '\0');
  testing::write_file(at_limit, bytes);
  bytes.push_back('\0');
  testing::write_file(over, bytes);
  EXPECT_TRUE(load_background_image(at_limit));
  EXPECT_EQ(load_background_image(over).error(), "배경 이미지는 64 MiB 이하로 선택해주세요.");

  EXPECT_EQ(load_background_image(dir.path()).error(),
            "배경으로 사용할 이미지 파일을 선택해주세요.");
  const auto missing = load_background_image(dir.path() / "missing.png").error();
  EXPECT_EQ(missing.rfind("배경 이미지 열기 실패: ", 0), 0u) << missing;
  EXPECT_NE(missing.find("os error 2"), std::string::npos) << missing;

  const fs::path wide = dir.path() / "wide.png";
  write_png(wide, 9000, 10);
  const auto too_wide = load_background_image(wide).error();
  EXPECT_EQ(too_wide.rfind("배경 이미지 읽기 실패: ", 0), 0u) << too_wide;
  EXPECT_NE(too_wide.find("9000"), std::string::npos) << too_wide;

  const fs::path text = dir.path() / "notes.png";
  testing::write_file(text, "not a picture");
  EXPECT_EQ(load_background_image(text).error().rfind("배경 이미지 읽기 실패: ", 0), 0u);
  // Damaged data after a good signature is the decoder's failure too.
  std::string cut = testing::read_file(small);
  cut.resize(cut.size() / 2);
  testing::write_file(text, cut);
  EXPECT_EQ(load_background_image(text).error().rfind("배경 이미지 읽기 실패: ", 0), 0u);
}

// A pick and the loaded answer, as the shell would run it.
Message pick(DesktopState& s, const fs::path& path) {
  Task task = update_app(s, Message(K::BackgroundImagePicked, OptionalPath(path)));
  EXPECT_EQ(task.kind, Task::Kind::LoadBackground);
  return run_background_load(*task.path, task.request);
}

std::optional<fs::path> saved_setting(const fs::path& data) {
  auto store = load_state_file(data);
  if (!store) return std::nullopt;
  return store->state.settings.background_image;
}

TEST(BackgroundImage, OfTwoQuickPicksOnlyTheSecondApplies) {
  TempDir dir;
  DesktopState s = testing::boot_in(dir.path() / "data");
  const fs::path first = dir.path() / "first.png", second = dir.path() / "second.png";
  write_png(first, 100, 50, 10);
  write_png(second, 160, 100, 250);

  EXPECT_EQ(update_app(s, Message(K::ChooseBackgroundImage)).kind, Task::Kind::Dialog);
  const Message a = pick(s, first);
  const Message b = pick(s, second);
  EXPECT_TRUE(s.background_loading);
  // A chooser during a load is not opened.
  EXPECT_TRUE(update_app(s, Message(K::ChooseBackgroundImage)).is_none());
  // Cancelling the dialog changes nothing.
  EXPECT_TRUE(update_app(s, Message(K::BackgroundImagePicked, OptionalPath())).is_none());
  EXPECT_EQ(s.background_request, 2u);

  (void)update_app(s, a);
  EXPECT_TRUE(s.background_loading);
  EXPECT_FALSE(s.background_image);
  (void)update_app(s, b);
  EXPECT_FALSE(s.background_loading);
  ASSERT_TRUE(s.background_image);
  EXPECT_EQ(s.background_image->width, 2560u);
  EXPECT_EQ(s.background_path, second.string());
  EXPECT_EQ(saved_setting(dir.path() / "data"), second);

  // A failed pick keeps the image in use and names the failure.
  const std::uint64_t shown = s.background_image->id;
  (void)update_app(s, pick(s, dir.path()));
  EXPECT_EQ(s.background_error, "배경으로 사용할 이미지 파일을 선택해주세요.");
  EXPECT_EQ(s.background_image->id, shown);
  EXPECT_EQ(saved_setting(dir.path() / "data"), second);

  // Start-up shows the saved picture again.
  DesktopState again = testing::boot_in(dir.path() / "data");
  ASSERT_TRUE(again.background_image);
  EXPECT_EQ(again.background_image->height, 1600u);
  EXPECT_EQ(again.background_path, second.string());
}

TEST(BackgroundImage, ResetDropsTheImageAndTheLoadStillRunning) {
  TempDir dir;
  DesktopState s = testing::boot_in(dir.path() / "data");
  const fs::path file = dir.path() / "p.png";
  write_png(file, 64, 64);
  (void)update_app(s, pick(s, file));
  ASSERT_TRUE(s.background_image);

  const Message late = pick(s, file);
  (void)update_app(s, Message(K::ResetBackgroundImage));
  EXPECT_FALSE(s.background_loading);
  EXPECT_FALSE(s.background_image);
  EXPECT_FALSE(s.background_path);
  EXPECT_EQ(saved_setting(dir.path() / "data"), std::nullopt);
  (void)update_app(s, late);
  EXPECT_FALSE(s.background_image);
}

TEST(BackgroundImage, ALoadRefusedDuringAJobStillEndsTheLoading) {
  TempDir dir;
  DesktopState s = testing::boot_in(dir.path() / "data");
  const fs::path file = dir.path() / "p.png";
  write_png(file, 64, 64);
  const Message loaded = pick(s, file);
  s.job_running = true;
  (void)update_app(s, loaded);
  s.job_running = false;
  // The answer was not applied, but the chooser works again.
  EXPECT_FALSE(s.background_image);
  EXPECT_FALSE(s.background_loading);
  EXPECT_EQ(update_app(s, Message(K::ChooseBackgroundImage)).kind, Task::Kind::Dialog);
}

TEST(BackgroundImage, WithoutAStateFileNothingIsApplied) {
  TempDir dir;
  DesktopState s = testing::boot_in(dir.path() / "data");
  s.store = std::string("state.json 읽기 실패");
  const fs::path file = dir.path() / "p.png";
  write_png(file, 64, 64);
  (void)update_app(s, pick(s, file));
  EXPECT_FALSE(s.background_loading);
  EXPECT_FALSE(s.background_image);
  EXPECT_EQ(s.background_error, "state.json 읽기 실패");
  (void)update_app(s, Message(K::ResetBackgroundImage));
  EXPECT_EQ(s.background_error, "state.json 읽기 실패");
}

}  // namespace
}  // namespace vlmr
