/*
 * Exercises the on-disk preview cache: the manifest text, the check that tells a managed folder
 * from a foreign one, the lock, pruning, clearing and the whole preparation of a preview. The
 * tests before the fixture build entries by hand in a temporary folder, so they run no media tool.
 * The fixture tests run the real ffmpeg with a fake yt-dlp. A successful preparation holds the
 * cache lock inside its result, so a test has to drop one result before it asks for the next.
 * Folder listings then show what was kept, replaced or removed.
 */
#include "reference/reference_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "reference_test_support.h"
#include "toolrun/process.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using testing::FakeYtDlpEnv;
using testing::folder_names;
using ::testing::IsEmpty;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

const MediaTools kReal{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};
const std::string kLink = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
const std::string kId = "dQw4w9WgXcQ";

// Title and link are the same for any id, so two records differ only in id and duration. Passing
// std::nullopt gives a record without a duration, while leaving the argument out gives 2.0.
ReferenceInfo sample_info(const std::string& id, std::optional<double> duration = 2.0) {
  ReferenceInfo info;
  info.id = id;
  info.title = "Test clip";
  info.duration = duration;
  info.webpageUrl = kLink;
  return info;
}

// A managed entry with a proxy of `bytes` bytes, last used `age` ago.
fs::path make_entry(const fs::path& root, const std::string& id, std::size_t bytes,
                    std::chrono::seconds age = std::chrono::seconds(0)) {
  const fs::path entry = root / id;
  fs::create_directories(entry);
  write_file(entry / "proxy.mp4", std::string(bytes, 'x'));
  // The manifest carries the same id as the folder name. The "renamed" case below breaks just this
  // match.
  write_file(entry / "manifest.json",
             write_preview_manifest({"scrub-cfr30-all-i-v1", id, sample_info(id), kLink}));
  // This has to come after the write, which would stamp the manifest with the current time.
  // Pruning takes the age of an entry from this file time.
  fs::last_write_time(entry / "manifest.json", fs::file_time_type::clock::now() - age);
  return entry;
}

TEST(PreviewManifest, WritesFourKeysInOrderAndReadsBothForms) {
  const PreviewManifest manifest{"scrub-cfr30-all-i-v1", kId, sample_info(kId), kLink};
  const std::string text = write_preview_manifest(manifest);
  // The 37 characters are the brace and newline (2), the indented key up to the opening quote of
  // its value (19) and "scrub-cfr30-all-" (16). They pin the two-space indent and the first key.
  EXPECT_EQ(text.substr(0, 37), "{\n  \"proxyProfile\": \"scrub-cfr30-all-");
  EXPECT_NE(text.back(), '\n');
  EXPECT_LT(text.find("\"videoId\""), text.find("\"metadata\""));
  EXPECT_LT(text.find("\"metadata\""), text.find("\"sourceUrl\""));
  auto back = parse_preview_manifest(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, manifest);

  // The array form has no keys, so position decides: profile, id, metadata, source link. The "v"
  // in second place must come back as videoId.
  auto array = parse_preview_manifest(
      json::array({"p", "v", json::parse(write_reference_info(sample_info("v"))), "s"}).dump());
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(array->videoId, "v");

  // Refused in turn: a repeated key, a missing sourceUrl, an array of three items instead of four,
  // and a number where the profile text belongs.
  for (const char* bad :
       {R"({"proxyProfile":"a","videoId":"b","metadata":{},"sourceUrl":"c","videoId":"d"})",
        R"({"proxyProfile":"a","videoId":"b","metadata":{}})", R"(["a","b",{}])",
        R"({"proxyProfile":1,"videoId":"b","metadata":{},"sourceUrl":"c"})"})
    EXPECT_FALSE(parse_preview_manifest(bad).ok()) << bad;
}

TEST(ReferenceCacheEntry, OnlyASoundFolderIsManaged) {
  TempDir dir;
  const fs::path good = make_entry(dir.path(), "good_1", 10);
  ASSERT_TRUE(read_reference_cache_entry(good).has_value());
  // The size counts the proxy alone. The manifest lies in the same folder, but its bytes are not
  // added to the 10.
  EXPECT_EQ(read_reference_cache_entry(good)->size, 10u);

  const fs::path extra = make_entry(dir.path(), "extra", 10);
  // One additional file is enough to make the folder unmanaged, so a folder in which somebody
  // stored something is not taken for a cache entry.
  write_file(extra / "notes.txt", "x");
  const fs::path huge = make_entry(dir.path(), "huge", 10);
  // 1048577 is 1024 * 1024 + 1, one byte more than 1 MiB. The spaces hold no JSON value either.
  write_file(huge / "manifest.json", std::string(1048577, ' '));
  const fs::path profile = make_entry(dir.path(), "profile", 10);
  write_file(profile / "manifest.json",
             write_preview_manifest({"other-v1", "profile", sample_info("profile"), kLink}));
  const fs::path renamed = make_entry(dir.path(), "named", 10);
  // The files stay intact, but the manifest still says "named" while the folder is now called
  // "renamed".
  fs::rename(renamed, dir / "renamed");
  const fs::path linked_proxy = make_entry(dir.path(), "linked", 10);
  fs::remove(linked_proxy / "proxy.mp4");
  // The link leads to a sound proxy of the right kind, yet the entry is refused because proxy.mp4
  // itself is a link.
  fs::create_symlink(good / "proxy.mp4", linked_proxy / "proxy.mp4");
  fs::create_directory_symlink(good, dir / "alias");
  fs::create_directories(dir / "noproxy");
  write_file(dir / "noproxy" / "manifest.json",
             write_preview_manifest({"scrub-cfr30-all-i-v1", "noproxy", sample_info("x"), kLink}));

  for (const char* name : {"extra", "huge", "profile", "renamed", "linked", "alias", "noproxy"})
    EXPECT_FALSE(read_reference_cache_entry(dir / name).has_value()) << name;
}

TEST(ReferenceCacheLock, RefusesASecondHolderAndLinks) {
  TempDir dir;
  // Neither "output" nor the cache folder exists yet, so taking the lock also has to create the
  // path.
  const fs::path root = dir / "output" / "youtube-preview-cache";
  auto first = lock_reference_cache(root);
  ASSERT_TRUE(first.ok()) << first.error();
  // The second attempt reports an error instead of waiting. Waiting would hang the test, since
  // this same thread holds the first lock.
  auto second = lock_reference_cache(root);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), kReferenceCacheBusyText);
  first->release();
  EXPECT_TRUE(lock_reference_cache(root).ok());

  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "linked-root");
  // The target is an ordinary empty folder, so only the link at the root can cause this refusal.
  EXPECT_EQ(lock_reference_cache(dir / "linked-root").error(), kReferenceCacheRootLinkText);

  fs::create_directories(dir / "lockroot");
  write_file(dir / "elsewhere", "");
  // A lock file that is a link has its own error text, even though its target exists and could be
  // opened.
  fs::create_symlink(dir / "elsewhere", dir / "lockroot" / "cache.lock");
  EXPECT_EQ(lock_reference_cache(dir / "lockroot").error(), kReferenceCacheLockLinkText);
}

// Takes the place of the real removal in prune_with. Each attempt fails with one fixed text, so
// the error list can be compared exactly.
Status refuse_removal(const fs::path&) { return fail("Permission denied (os error 13)"); }

TEST(PruneReferenceCache, BudgetAgeProtectionAndFailures) {
  using std::chrono::hours;
  using std::chrono::seconds;
  struct Case {
    const char* what;
    std::uint64_t budget;
    std::chrono::nanoseconds max_age;
    std::optional<std::string> protect;
    std::vector<std::string> left;
    std::uint64_t bytes_deleted;
  };
  // The three entries hold 60 bytes. With a budget of 35, a10 goes (50 left), then b20 (30 left),
  // and pruning stops. With 25 and c30 protected, the same two go and c30 stays although 30 is
  // still over. With 1000 nothing is over budget, but a10 is 300 s old and the limit is 150 s.
  const std::vector<Case> cases = {
      {"over budget: oldest go first", 35, hours(24), std::nullopt, {"c30"}, 30},
      {"protected entry alone over budget", 25, hours(24), "c30", {"c30"}, 30},
      {"within budget, stale entries go", 1000, seconds(150), std::nullopt, {"b20", "c30"}, 10},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Times are whole seconds apart so the age test is not racing the clock.
    make_entry(dir.path(), "a10", 10, seconds(300));
    make_entry(dir.path(), "b20", 20, seconds(100));
    make_entry(dir.path(), "c30", 30, seconds(0));
    write_file(dir / "cache.lock", "");
    fs::create_directories(dir / ".vlmr-reference-stage-abc123");
    write_file(dir / "stray.txt", "x");
    auto report = prune_reference_cache(
        dir.path(), c.max_age, c.budget,
        c.protect ? std::optional<std::string_view>(*c.protect) : std::nullopt, false,
        CancelFlag{});
    ASSERT_TRUE(report.ok()) << c.what << ": " << report.error();
    EXPECT_EQ(report->bytesDeleted, c.bytes_deleted) << c.what;
    // The two skipped items are the staging folder and stray.txt. The lock file lies in the same
    // folder but is not counted.
    EXPECT_EQ(report->skipped, 2u) << c.what;
    EXPECT_TRUE(report->success);
    std::vector<std::string> left;
    // Only managed entries are collected, so the lock, the stray file and the staging folder do
    // not show up in the comparison.
    for (const auto& name : folder_names(dir.path()))
      if (read_reference_cache_entry(dir / name)) left.push_back(name);
    EXPECT_EQ(left, c.left) << c.what;
    EXPECT_TRUE(fs::exists(dir / "stray.txt"));
    EXPECT_TRUE(fs::exists(dir / ".vlmr-reference-stage-abc123"));
  }

  TempDir dir;
  make_entry(dir.path(), "a10", 10, seconds(300));
  make_entry(dir.path(), "b20", 20, seconds(100));
  // A budget of 0 asks for both entries to go, although neither is a day old. The first failure
  // does not end the run: both errors are listed, and nothing counts as deleted or skipped.
  auto report = reference_cache_testing::prune_with(dir.path(), hours(24), 0, std::nullopt, false,
                                                    CancelFlag{}, refuse_removal);
  ASSERT_TRUE(report.ok());
  EXPECT_FALSE(report->success);
  EXPECT_EQ(report->deleted, 0u);
  EXPECT_THAT(report->errors,
              ElementsAre("Permission denied (os error 13)", "Permission denied (os error 13)"));
  const json expected = {{"bytesDeleted", 0}, {"cacheRoot", dir.path().string()},
                         {"deleted", 0},      {"errors", report->errors},
                         {"skipped", 0},      {"success", false}};
  EXPECT_EQ(cache_prune_report_to_json(*report), expected);

  CancelFlag cancel;
  // The flag is set before the call, so pruning returns the cancel text as an error and no report
  // at all.
  cancel.set();
  EXPECT_EQ(prune_reference_cache(dir.path(), hours(1), 0, std::nullopt, false, cancel).error(),
            "취소됨");
}

TEST(PruneReferenceCache, EqualTimesKeepListingOrder) {
  TempDir dir;
  // One time value is shared by both entries. Calling now() for each would make one of them older
  // and leave no tie to test.
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* id : {"x1", "x2"}) {
    make_entry(dir.path(), id, 10);
    fs::last_write_time(dir / id / "manifest.json", when);
  }
  // The standard leaves the order of a directory listing open, so the test reads it first instead
  // of assuming that x1 precedes x2. With 20 bytes and a budget of 15, removing the first listed
  // entry leaves 10 and ends the pruning.
  std::vector<std::string> listing;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    listing.push_back(entry.path().filename().string());
  auto report = prune_reference_cache(dir.path(), std::chrono::hours(24), 15, std::nullopt, false,
                                      CancelFlag{});
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->deleted, 1u);
  EXPECT_FALSE(fs::exists(dir / listing[0]));
  EXPECT_TRUE(fs::exists(dir / listing[1]));
}

TEST(ClearReferenceCache, DeletesManagedEntriesOnlyAndKeepsForeignFiles) {
  TempDir dir;
  make_entry(dir.path(), "a10", 10);
  make_entry(dir.path(), "b20", 20);
  const fs::path foreign = make_entry(dir.path(), "foreign", 5);
  // The additional file turns a complete entry into an unmanaged one, which clearing has to skip
  // with all three files in place.
  write_file(foreign / "keep.txt", "mine");
  auto reply = clear_reference_cache(dir.path(), CancelFlag{});
  ASSERT_TRUE(reply.ok()) << reply.error();
  const std::string root = dir.path().string();
  EXPECT_EQ((*reply)["deleted"], 2);
  EXPECT_EQ((*reply)["bytesDeleted"], 30);
  EXPECT_EQ((*reply)["success"], true);
  EXPECT_EQ((*reply)["cacheRoot"], root);
  EXPECT_EQ((*reply)["tempRoot"], root);
  EXPECT_EQ((*reply)["preview"]["skipped"], 1);
  EXPECT_EQ((*reply)["temp"],
            json({{"bytesDeleted", 0}, {"deleted", 0}, {"success", true}, {"tempRoot", root}}));
  // The test never wrote cache.lock. Clearing takes the lock itself, and the lock file remains
  // afterwards.
  EXPECT_THAT(folder_names(dir.path()), ElementsAre("cache.lock", "foreign"));
  EXPECT_THAT(folder_names(foreign), ElementsAre("keep.txt", "manifest.json", "proxy.mp4"));

  // While another holder has the lock, clearing is refused as busy instead of deleting entries
  // that may be in use.
  auto held = lock_reference_cache(dir.path());
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(clear_reference_cache(dir.path(), CancelFlag{}).error(), kReferenceCacheBusyText);
}

TEST(ReferenceProxyEntry, AnswersOnlyForManagedEntries) {
  TempDir dir;
  make_entry(dir.path(), "good", 1);
  fs::create_directories(dir / "plain");
  EXPECT_TRUE(reference_proxy_entry(dir.path(), "good"));
  // Joined to the root, "good/" would still lead to the good entry, so its refusal comes from the
  // id itself and not from a missing folder. "plain" is an acceptable name, but that folder is
  // empty.
  for (const std::string& id : {std::string(), std::string(129, 'a'), std::string("a.b"),
                                std::string("good/"), std::string("../good"), std::string("plain")})
    EXPECT_FALSE(reference_proxy_entry(dir.path(), id)) << id;
}

TEST(ReadNumberOption, TakesPositiveNumbersAndDecimalTexts) {
  const json options = json::parse(
      R"({"text":"60000","num":1000,"zero":0,"neg":-5,"word":"soon","bool":true,"frac":"1.5e3"})");
  struct Case {
    const char* key;
    double want;
  };
  // The fallback 7 appears nowhere in the input, so a result of 7 means the value was rejected or
  // absent. Numbers in text form count, also with an exponent ("1.5e3" is 1500), while true is not
  // read as 1.
  for (const auto& c : std::vector<Case>{{"text", 60000},
                                         {"num", 1000},
                                         {"zero", 7},
                                         {"neg", 7},
                                         {"word", 7},
                                         {"bool", 7},
                                         {"frac", 1500},
                                         {"missing", 7}})
    EXPECT_EQ(read_number_option(options, c.key, 7), c.want) << c.key;
  EXPECT_EQ(read_number_option(json::array({1}), "num", 7), 7);
}

// ---- Preparation with the stand-in yt-dlp and the real ffmpeg ----

class PreparePreview : public ::testing::Test {
 protected:
  // The stand-in's metadata says 4 s.
  PreparePreview() : fake_(dir_), length_("VLMR_FAKE_YTDLP_DURATION", "4") {}
  fs::path root() const { return dir_ / "output" / "youtube-preview-cache"; }
  Result<ReferencePreviewResult> prepare(const json& options = json::object()) {
    return prepare_reference_preview(kReal, kLink, options, root(), CancelFlag{}, ProgressSender());
  }
  // Counts the yt-dlp runs without the metadata switch, so metadata probes do not add to the
  // number.
  std::size_t downloads() const {
    std::size_t n = 0;
    for (const auto& call : fake_.calls())
      if (std::find(call.begin(), call.end(), "--dump-single-json") == call.end()) ++n;
    return n;
  }
  // The order of these members matters: fake_ is built from dir_, and destruction runs backwards,
  // so the folder outlives the environment settings that refer to it.
  TempDir dir_;
  FakeYtDlpEnv fake_;
  ScopedEnv length_;
};

TEST_F(PreparePreview, BuildsOnceThenHandsOutTheEntry) {
  auto first = prepare();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_FALSE(first->cached);
  EXPECT_EQ(first->videoId, kId);
  EXPECT_EQ(first->proxyPath, root() / kId / "proxy.mp4");
  EXPECT_NEAR(first->frameRate, 30.0, 0.01);
  EXPECT_LE(first->height, 360u);
  EXPECT_EQ(first->metadata.width, first->width);
  EXPECT_EQ(first->metadata.height, first->height);
  EXPECT_THAT(folder_names(root() / kId), ElementsAre("manifest.json", "proxy.mp4"));
  EXPECT_THAT(folder_names(root()), ElementsAre("cache.lock", kId));
  // Every frame is a key frame.
  auto frames = run_tool_with_limits(kReal.ffprobe,
                                     {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "packet=flags", "-of", "csv=p=0", first->proxyPath.string()},
                                     CancelFlag{}, std::chrono::seconds(30), 1 << 20);
  ASSERT_TRUE(frames.ok());
  ASSERT_FALSE(frames->std_out.empty());
  // The search on the next line finds only flags that follow a newline, so the first packet needs
  // this check of its own.
  EXPECT_EQ(frames->std_out.front(), 'K');
  EXPECT_EQ(frames->std_out.find("\n_"), std::string::npos);  // a packet without "K"
  auto manifest = parse_preview_manifest(read_file(root() / kId / "manifest.json"));
  ASSERT_TRUE(manifest.ok());
  EXPECT_EQ(manifest->sourceUrl, kLink);
  EXPECT_EQ(manifest->metadata.duration, first->duration);
  const auto json_reply = reference_preview_result_to_json(*first);
  EXPECT_EQ(json_reply["cached"], false);
  EXPECT_EQ(json_reply["metadata"]["width"], first->width);

  // The result holds the lock until it is dropped.
  EXPECT_EQ(prepare().error(), kReferenceCacheBusyText);
  const double duration = first->duration;
  // Assigning an error destroys the old result and with it the lock. The duration had to be copied
  // before this.
  first = fail("dropped");

  // An hour-old time makes the later check meaningful: a cache hit has to renew the manifest time,
  // which is what protects a used entry from pruning by age.
  fs::last_write_time(root() / kId / "manifest.json",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  const std::size_t calls_before = fake_.calls().size();
  // "maxBytes" alone is the budget: the other entry goes, this one is kept.
  make_entry(root(), "other", 2000, std::chrono::seconds(10));
  json options = {{"metadata", json::parse(write_reference_info(sample_info(kId, duration)))},
                  {"maxBytes", 1000}};
  auto second = prepare(options);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(second->cached);
  EXPECT_THAT(folder_names(root()), ElementsAre("cache.lock", kId));
  EXPECT_EQ(fake_.calls().size(), calls_before);  // no yt-dlp at all
  EXPECT_LT(fs::file_time_type::clock::now() - fs::last_write_time(root() / kId / "manifest.json"),
            std::chrono::minutes(1));
  second = fail("dropped");

  // Exactly 0.5 s off the metadata is still the same video.
  options["metadata"]["duration"] = duration + 0.5;
  auto half = prepare(options);
  ASSERT_TRUE(half.ok()) << half.error();
  EXPECT_TRUE(half->cached);
  half = fail("dropped");

  // 0.6 s off: rebuilt, and the rebuilt proxy does not match either, so the
  // old entry stays as it was.
  const std::string old_manifest = read_file(root() / kId / "manifest.json");
  options["metadata"]["duration"] = duration + 0.6;
  auto off = prepare(options);
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error(), "프리뷰 영상 길이가 메타데이터와 다릅니다.");
  EXPECT_EQ(read_file(root() / kId / "manifest.json"), old_manifest);
  EXPECT_THAT(folder_names(root()), ElementsAre("cache.lock", kId));
  // The two downloads are the first build and the rebuild at 0.6 s. Both cache hits in between
  // added none.
  EXPECT_EQ(downloads(), 2u);
}

TEST_F(PreparePreview, StaleEntryIsReplacedAndAFailedRebuildKeepsIt) {
  auto first = prepare();
  ASSERT_TRUE(first.ok()) << first.error();
  first = fail("dropped");
  const fs::path manifest = root() / kId / "manifest.json";
  fs::last_write_time(manifest, fs::file_time_type::clock::now() - std::chrono::minutes(2));
  // Older than 60 s ("60000" as text): rebuilt; the stand-in fails this time.
  {
    // The setting ends with this block, so the next preparation finds a working yt-dlp again.
    ScopedEnv mode("VLMR_FAKE_YTDLP_MODE", "fail");
    auto failed = prepare({{"maxAgeMs", "60000"}, {"maxBytes", 1000000}});
    ASSERT_FALSE(failed.ok());
  }
  EXPECT_THAT(folder_names(root() / kId), ElementsAre("manifest.json", "proxy.mp4"));
  // The stale entry was not pruned: it is the one being prepared.
  auto rebuilt = prepare({{"maxAgeMs", "60000"}});
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error();
  EXPECT_FALSE(rebuilt->cached);
  EXPECT_THAT(folder_names(root()), ElementsAre("cache.lock", kId));
}

TEST_F(PreparePreview, LeavesUnmanagedFoldersAndLinksAlone) {
  fs::create_directories(root() / kId);
  write_file(root() / kId / "mine.txt", "keep");
  auto refused = prepare();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kUnmanagedPreviewText);
  EXPECT_THAT(folder_names(root() / kId), ElementsAre("mine.txt"));

  fs::remove_all(root() / kId);
  // The link points nowhere, so a check that follows links would report the place as free. The
  // link itself has to count as occupying it.
  fs::create_symlink(dir_ / "nowhere", root() / kId);
  EXPECT_EQ(prepare().error(), kUnmanagedPreviewText);
  EXPECT_TRUE(fs::is_symlink(root() / kId));
  EXPECT_EQ(downloads(), 0u);
}

TEST_F(PreparePreview, MetadataThatDoesNotFitIsProbedOrRefused) {
  // An id of another video: probed instead, without a message.
  auto other = prepare({{"metadata", json::parse(write_reference_info(sample_info("other")))}});
  ASSERT_TRUE(other.ok()) << other.error();
  other = fail("dropped");
  EXPECT_EQ(fake_.calls().size(), 2u);  // metadata probe + download

  ReferenceInfo big = sample_info(kId);
  // The title alone is 65537 bytes, one more than 64 KiB. The id does match the video, so this
  // record is refused rather than probed again.
  big.title = std::string(65537, 't');
  auto refused = prepare({{"metadata", json::parse(write_reference_info(big))}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "레퍼런스 메타데이터가 너무 큽니다.");
}

TEST_F(PreparePreview, CancelLeavesNoStagingFolder) {
  ScopedEnv mode("VLMR_FAKE_YTDLP_MODE", "sleep");
  ScopedEnv started("VLMR_FAKE_STARTED", (dir_ / "started").string());
  CancelFlag cancel;
  std::thread canceller([&] {
    for (int i = 0; i < 1000 && !fs::exists(dir_ / "started"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel.set();
  });
  auto result = prepare_reference_preview(
      kReal, kLink, {{"metadata", json::parse(write_reference_info(sample_info(kId)))}}, root(),
      cancel, ProgressSender());
  // The join must come before the assertions. A failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "취소됨");
  EXPECT_THAT(folder_names(root()), ElementsAre("cache.lock"));
}

}  // namespace
}  // namespace vlmr
