/*
 * Checks two ways of recognising pictures: by the extension of a file name, in any letter case,
 * and by the name of an FFmpeg input format. The paths need not exist.
 */
#include "foundation/image_kind.h"

#include <gtest/gtest.h>

namespace vlmr {
namespace {

TEST(ImageKind, NamesOfPictureFormatsInAnyCase) {
  struct Case {
    const char* path;
    bool image;
    bool frame;
  };
  // The last extension decides, so a.png.mov is no image, and a name that is nothing but an
  // extension, such as .png, has none. WebP counts as an image but not as a frame image.
  const Case cases[] = {
      {"a.png", true, true},      {"b.JPG", true, true},       {"c.jpeg", true, true},
      {"d.Exr", true, true},      {"e.tif", true, true},       {"f.TIFF", true, true},
      {"g.0001.dpx", true, true}, {"h.tga", true, true},       {"i.bmp", true, true},
      {"/x/y.z.PNG", true, true}, {"j.webp", true, false},     {"a.mp4", false, false},
      {".png", false, false},     {"..", false, false},        {"/x/", false, false},
      {"png", false, false},      {"a.png.mov", false, false}, {"x.", false, false},
      {"a.\xff", false, false},   {"anim.apng", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_image_name(c.path), c.image) << c.path;
    EXPECT_EQ(has_frame_image_name(c.path), c.frame) << c.path;
  }
}

TEST(ImageKind, ImageReadersAreTheStillFormats) {
  for (const char* still : {"image2", "image2pipe", "png_pipe", "jpeg_pipe", "exr_pipe", "dpx_pipe",
                            "tiff_pipe", "bmp_pipe", "webp_pipe"})
    EXPECT_TRUE(is_image_format(still)) << still;
  // apng and gif can hold animation, and a bare _pipe has no format before its suffix.
  for (const char* moving :
       {"apng", "gif", "mov,mp4,m4a,3gp,3g2,mj2", "h264", "mpegvideo", "flv", "", "_pipe"})
    EXPECT_FALSE(is_image_format(moving)) << moving;
}

}  // namespace
}  // namespace vlmr
