#include "reference/reference_edit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "reference/source_cache.h"
#include "reference_test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeYtDlpEnv;
using testing::folder_names;
using testing::ScopedEnv;
using ::testing::SizeIs;
using testing::TempDir;
using testing::write_file;

const MediaTools kReal{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};
const std::string kLink = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
const std::string kId = "dQw4w9WgXcQ";

class EditMedia : public ::testing::Test {
 protected:
  EditMedia() : fake_(dir_) {}
  fs::path root() const { return dir_ / "reference-cache"; }
  fs::path references() const { return root() / "references" / kId; }
  Result<ReferenceEditMedia> prepare(const std::optional<ReferenceInfo>& known) {
    return prepare_reference_edit_media(kReal, kLink, known, root(), CancelFlag{},
                                        ProgressSender());
  }
  TempDir dir_;
  FakeYtDlpEnv fake_;
};

// The best copy on disk wins: a new "360" download first, that download
// again while its length fits, and the cached whole video once there is one.
TEST_F(EditMedia, UsesCachedWholeVideoThenEarlierDownloadThenNewDownload) {
  ScopedEnv length("VLMR_FAKE_YTDLP_DURATION", "3");
  fs::create_directories(references());
  write_file(references() / "download_file", "not a folder");

  auto first = prepare(std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_THAT(fake_.calls(), SizeIs(2));  // metadata, then the download
  EXPECT_EQ(first->info.id, kId);
  EXPECT_NEAR(*first->info.duration, 3.0, 0.2);
  EXPECT_EQ(first->info.duration, first->source.duration);
  EXPECT_EQ(first->source.path.parent_path().parent_path(), references());
  EXPECT_TRUE(first->source.path.parent_path().filename().string().starts_with("download_"));
  EXPECT_FALSE(first->assets.proxy.empty());
  EXPECT_TRUE(fs::exists(root() / "edit"));

  // Known metadata of this link: no yt-dlp run, the earlier copy reused.
  auto second = prepare(first->info);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_THAT(fake_.calls(), SizeIs(2));
  EXPECT_EQ(second->source.path, first->source.path);
  EXPECT_TRUE(second->assets.reused);

  // A length 0.5 s or more away from the copy's downloads again.
  ReferenceInfo longer = first->info;
  longer.duration = *first->info.duration + 0.5;
  auto third = prepare(longer);
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_THAT(fake_.calls(), SizeIs(3));
  EXPECT_NE(third->source.path.parent_path(), first->source.path.parent_path());

  // The whole video in the sibling source cache is taken before either copy.
  {
    auto whole = ensure_reference_source(kReal, kLink, dir_ / "reference-source-cache",
                                         *first->info.duration, std::nullopt, false, CancelFlag{},
                                         ProgressSender());
    ASSERT_TRUE(whole.ok()) << whole.error();
  }
  const auto downloads = fake_.calls().size();
  auto fourth = prepare(first->info);
  ASSERT_TRUE(fourth.ok()) << fourth.error();
  EXPECT_EQ(fake_.calls().size(), downloads);
  EXPECT_EQ(fourth->source.path, dir_ / "reference-source-cache" / kId / "1080-v1" / "source.mp4");
  EXPECT_EQ(fourth->info.duration, fourth->source.duration);
}

TEST_F(EditMedia, MetadataOfAnotherLinkIsProbedAgain) {
  ReferenceInfo other;
  other.id = "../escape";
  other.duration = 3.0;
  auto prepared = prepare(other);
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  EXPECT_EQ(prepared->info.id, kId);
  ASSERT_THAT(fake_.calls(), SizeIs(2));  // metadata, then the download
  EXPECT_THAT(folder_names(root()), ElementsAre("edit", "references"));
}

}  // namespace
}  // namespace vlmr
