/*
 * Drives three controllers by polling: the link preview with its metadata and thumbnail workers,
 * the background source cache, and the dense preview used for scrubbing. For the first two, a
 * request only starts a waiting period, and a later poll starts the work. Results enter the state
 * during a poll, and those of a replaced request are dropped. Many calls receive made-up time
 * points, so the waiting periods are tested without sleeping, while the workers themselves run in
 * real time. Several tests measure how quickly hanging work stops.
 */
#include "reference/reference_preview.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "reference_test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeYtDlpEnv;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_file;
using testing::write_script;

const MediaTools kReal{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};
const std::string kLink = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";

// Thumbnail hosts routed to the loopback address under the production
// rule: every fetch is refused before any connection, without DNS.
ThumbnailNetwork refusing_network() {
  ThumbnailNetwork network;
  // The first host covers the thumbnail of a video-site link. The second is the one that a later
  // test names in its metadata.
  network.routes = {{std::string(kVideoSiteThumbnailHost), "127.0.0.1", 9},
                    {"img.vlmr-stand-in.net", "127.0.0.1", 9}};
  return network;
}

// Ticks with the real clock until `done` holds (at most 60 s).
template <class Poll, class Done>
void tick_until(Poll poll, Done done) {
  // 6000 rounds of 10 ms make the 60 s. Running out of rounds is not reported, so a caller has to
  // check the outcome itself afterwards.
  for (int i = 0; i < 6000 && !done(); ++i) {
    poll();
    if (!done()) std::this_thread::sleep_for(10ms);
  }
}

TEST(ReferencePreview, TypingStartsTheWorkersOnceAfterThePause) {
  TempDir dir;
  FakeYtDlpEnv fake(dir);
  auto state = new_reference_preview_state();
  state->thumbnail_network = refusing_network();
  const auto t0 = MonotonicClock::now();
  MonotonicTime last = t0;
  // Types the link one character at a time, 20 ms apart on the made-up clock. Each call restarts
  // the pause, so no poll in the loop may start anything.
  for (std::size_t n = 1; n <= kLink.size(); ++n) {
    last = t0 + n * 20ms;
    set_reference_url(*state, kLink.substr(0, n), last);
    EXPECT_FALSE(poll_reference_preview(*state, last));
  }
  EXPECT_FALSE(state->notice.has_value());
  ASSERT_TRUE(state->debounce_until.has_value());
  EXPECT_EQ(*state->debounce_until, last + 550ms);
  // One millisecond short of the pause nothing may run. The poll at exactly 550 ms starts both
  // workers.
  poll_reference_preview(*state, last + 549ms);
  EXPECT_TRUE(state->workers.empty());
  EXPECT_FALSE(state->info_loading);
  poll_reference_preview(*state, last + 550ms);
  EXPECT_TRUE(state->info_loading);
  EXPECT_TRUE(state->thumbnail_loading);  // the video-site thumbnail starts at once
  EXPECT_EQ(state->workers.size(), 2u);

  tick_until([&] { poll_reference_preview(*state); },
             [&] { return !state->info_loading && !state->thumbnail_loading; });
  ASSERT_TRUE(state->info.has_value());
  EXPECT_EQ(state->info->id, "dQw4w9WgXcQ");
  EXPECT_FALSE(state->notice.has_value());
  // A failed thumbnail has its own field and leaves the notice empty, because the metadata arrived
  // without trouble.
  ASSERT_TRUE(state->thumbnail_error.has_value());
  EXPECT_THAT(*state->thumbnail_error, StartsWith("썸네일 연결 실패: "));
  // The 43 typed characters led to a single yt-dlp run.
  EXPECT_EQ(fake.calls().size(), 1u);
  // The loading flags can clear while a worker is still listed, so the list gets a wait of its
  // own.
  tick_until([&] { poll_reference_preview(*state); }, [&] { return state->workers.empty(); });
  EXPECT_TRUE(state->workers.empty());
}

TEST(ReferencePreview, NoticesRetriesAndStaleResults) {
  TempDir dir;
  FakeYtDlpEnv fake(dir);
  auto state = new_reference_preview_state();
  state->thumbnail_network = refusing_network();
  const auto t0 = MonotonicClock::now();

  set_reference_url(*state, "  " + kLink + "\n", t0);
  EXPECT_EQ(state->url_text, kLink);
  EXPECT_TRUE(state->debounce_until.has_value());
  // An invalid link shows its notice at once and also cancels the pause that the valid link had
  // started.
  set_reference_url(*state, "not a link", t0);
  EXPECT_EQ(state->notice, std::string(kInvalidLinkNotice));
  EXPECT_FALSE(state->debounce_until.has_value());
  set_reference_url_text(*state, t0);
  EXPECT_EQ(state->notice, std::string(kInvalidLinkNotice));
  // Empty text is not treated as a wrong link: it clears the notice and leaves nothing scheduled.
  set_reference_url(*state, "", t0);
  EXPECT_FALSE(state->notice.has_value());
  EXPECT_FALSE(state->debounce_until.has_value());

  // A retry starts on the next tick without the pause.
  set_reference_url(*state, kLink, t0);
  // This call takes no text and works on the stored link. It moves the end of the pause to the
  // given time, so a poll at t0 already starts the workers.
  set_reference_url_text(*state, t0);
  EXPECT_EQ(state->debounce_until, t0);
  poll_reference_preview(*state, t0);
  EXPECT_TRUE(state->info_loading);
  // Let the old generation's workers finish and report, then move on: their
  // messages wait in the queue and must be dropped.
  for (auto& worker : state->workers)
    while (!worker.done()) std::this_thread::sleep_for(5ms);
  const auto generation = state->generation;
  set_reference_url(*state, "https://www.youtube.com/watch?v=aaaaaaaaaaa", t0);
  EXPECT_EQ(state->generation, generation + 1);
  // The finished results belong to the previous generation, so the poll reports no change and
  // stores neither of them. At t0 the new link is still in its pause, so no new worker can blur
  // the result.
  EXPECT_FALSE(poll_reference_preview(*state, t0));
  EXPECT_FALSE(state->info.has_value());
  EXPECT_FALSE(state->thumbnail_error.has_value());
}

TEST(ReferencePreview, MetadataFailureIsReportedOnce) {
  TempDir dir;
  FakeYtDlpEnv fake(dir);
  ScopedEnv mode("VLMR_FAKE_YTDLP_MODE", "fail");
  auto state = new_reference_preview_state();
  state->thumbnail_network = refusing_network();
  const auto t0 = MonotonicClock::now();
  set_reference_url(*state, kLink, t0);
  // The poll that starts the workers may already find the failure (on a
  // busy machine the worker can end before the poll reads its queue).
  int reported = poll_reference_preview(*state, t0 + 1s) ? 1 : 0;
  tick_until([&] { reported += poll_reference_preview(*state) ? 1 : 0; },
             [&] { return !state->info_loading && !state->thumbnail_loading; });
  // Further polls after the end would expose a failure that is reported twice. The thumbnail is
  // refused in this test too, and that must not raise the count either.
  for (int i = 0; i < 3; ++i) reported += poll_reference_preview(*state) ? 1 : 0;
  EXPECT_EQ(reported, 1);
  ASSERT_TRUE(state->notice.has_value());
  EXPECT_FALSE(state->info.has_value());
}

TEST(ReferencePreview, WithoutNetworkTheLinkSaysSoAndTheFrameNoLongerAsksForOne) {
  TempDir dir;
  FakeYtDlpEnv fake(dir);
  ScopedEnv mode("VLMR_FAKE_YTDLP_MODE", "fail");
  ScopedEnv error("VLMR_FAKE_YTDLP_ERROR",
                  "ERROR: [vimeo] 1: Unable to download webpage: <urlopen error [Errno -3] "
                  "Temporary failure in name resolution>");
  auto state = new_reference_preview_state();
  state->thumbnail_network = refusing_network();
  const auto t0 = MonotonicClock::now();
  // A site whose thumbnail only the metadata names: none is fetched.
  set_reference_url(*state, "https://vimeo.com/123456", t0);
  poll_reference_preview(*state, t0 + 1s);
  tick_until([&] { poll_reference_preview(*state); },
             [&] { return !state->info_loading && !state->thumbnail_loading; });
  ASSERT_TRUE(state->notice.has_value());
  EXPECT_THAT(*state->notice, StartsWith(std::string(kNoNetworkText) + "\n"));
  EXPECT_THAT(*state->notice, ::testing::HasSubstr("Temporary failure in name resolution"));
  // Without metadata no thumbnail address will arrive, so the thumbnail field takes over the same
  // text instead of staying empty.
  EXPECT_EQ(state->thumbnail_error, state->notice);
}

TEST(ReferencePreview, OtherSitesFetchTheThumbnailNamedInTheMetadata) {
  TempDir dir;
  FakeYtDlpEnv fake(dir);
  // The thumbnail address uses the second host of refusing_network(), so the fetch ends in a local
  // refusal.
  write_file(
      dir / "info.json",
      R"({"id":"x","title":"Clip","duration":4,"thumbnail":"https://img.vlmr-stand-in.net/t.jpg"})");
  ScopedEnv json_file("VLMR_FAKE_YTDLP_JSON", (dir / "info.json").string());
  auto state = new_reference_preview_state();
  state->thumbnail_network = refusing_network();
  const auto t0 = MonotonicClock::now();
  set_reference_url(*state, "https://vimeo.com/123456", t0);
  poll_reference_preview(*state, t0 + 1s);
  // Only the metadata is asked for, unless it came already (a busy machine).
  if (!state->info) {
    EXPECT_EQ(state->workers.size(), 1u);
    EXPECT_FALSE(state->thumbnail_loading);
  }
  tick_until([&] { poll_reference_preview(*state); },
             [&] { return !state->info_loading && !state->thumbnail_loading; });
  ASSERT_TRUE(state->info.has_value());
  // An error here shows that the fetch was attempted once the metadata had named an address.
  ASSERT_TRUE(state->thumbnail_error.has_value());
  EXPECT_THAT(*state->thumbnail_error, StartsWith("썸네일 연결 실패: "));
}

// A yt-dlp whose version probe never answers: cancelling the preview and
// dropping it must not wait for the probe's time limit.
TEST(ReferencePreview, CancelDoesNotWaitForAHangingToolProbe) {
  TempDir dir;
  testing::IsolatedMediaTools isolated(dir / "state");
  const fs::path hanging = write_script(dir / "yt-dlp", "exec sleep 30");
  ScopedEnv ytdlp("VLMR_YT-DLP", hanging.string());
  // Both ways of ending are tried: an explicit cancel, which must empty the worker list, and
  // destroying the state while its workers run.
  for (bool drop : {false, true}) {
    auto state = new_reference_preview_state();
    state->thumbnail_network = refusing_network();
    const auto t0 = MonotonicClock::now();
    set_reference_url(*state, kLink, t0);
    poll_reference_preview(*state, t0 + 1s);
    // Gives the worker real time to get into the hanging probe. The clock is read afterwards, so
    // only the ending is measured.
    std::this_thread::sleep_for(300ms);
    const auto start = std::chrono::steady_clock::now();
    if (drop) {
      state.reset();
    } else {
      cancel_reference_workers(*state);
      EXPECT_TRUE(state->workers.empty());
    }
    const auto took = std::chrono::steady_clock::now() - start;
    RecordProperty(
        drop ? "drop_ms" : "cancel_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // The probe's own limit is 20 s; a cancel is noticed within its 10 ms poll.
    EXPECT_LT(took, 2s);
  }
}

// ---- High-quality range cache ----

// Dropping the controller while its job waits on a hanging yt-dlp version
// probe stops the job at once.
TEST(SourceCacheController, DropDoesNotWaitForAHangingToolProbe) {
  TempDir dir;
  testing::IsolatedMediaTools isolated(dir / "state");
  const fs::path hanging = write_script(dir / "yt-dlp", "exec sleep 30");
  ScopedEnv ytdlp("VLMR_YT-DLP", hanging.string());
  // Held by pointer so that the controller can be destroyed at a chosen moment between two clock
  // readings.
  auto state = std::make_unique<SourceCacheState>();
  const auto t0 = MonotonicClock::now();
  request_source_cache(*state, kLink, dir / "cache", 2.0, 0.0, 1.0, t0);
  // Two seconds is past the 1.2 s wait, so this poll starts the job. The following assertion
  // matters, because without a job the drop would be quick in any case.
  poll_source_range_cache(*state, kReal, t0 + 2s);
  ASSERT_TRUE(state->job.has_value());
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  state.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  RecordProperty(
      "drop_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 2s);
}

TEST(SourceCacheRequests, WholeVideoRangeAndRefusals) {
  SourceCacheState state;
  const fs::path root = "/tmp/unused-cache";
  const auto t0 = MonotonicClock::now();
  request_source_cache(state, kLink, root, 240.0, 10.0, 20.0, t0);
  ASSERT_TRUE(state.request.has_value());
  // A 240 s video is requested whole, so the marks at 10 and 20 are not stored. The 1200 s video
  // further down gets a range instead.
  EXPECT_FALSE(state.request->range.has_value());
  // Marks do not matter for a whole-video request: nothing changes.
  request_source_cache(state, kLink, root, 240.0, 30.0, 50.0, t0 + 1s);
  EXPECT_EQ(state.changed_at, t0);

  request_source_cache(state, kLink, root, 1200.0, 100.0, 200.0, t0);
  ASSERT_TRUE(state.request && state.request->range);
  EXPECT_EQ(state.request->range->end, 200.0);
  // OUT lies 0.0005 s past the end and is pulled back to 1200.0. An overshoot of 0.01 s, as in the
  // table below, is refused.
  request_source_cache(state, kLink, root, 1200.0, 1100.0, 1200.0005, t0);
  ASSERT_TRUE(state.request && state.request->range);
  EXPECT_EQ(state.request->range->end, 1200.0);

  struct Case {
    double duration, in, out;
  };
  // In turn: a selection of 130 s, where 100 s was accepted above, a video without length, an IN
  // that is not a number, an endless OUT, an OUT past the end, an empty selection and a negative
  // IN.
  for (const auto& c : std::vector<Case>{{1200.0, 100.0, 230.0},
                                         {0.0, 0.0, 1.0},
                                         {1200.0, NAN, 10.0},
                                         {1200.0, 10.0, INFINITY},
                                         {100.0, 10.0, 100.01},
                                         {100.0, 20.0, 20.0},
                                         {100.0, -1.0, 20.0}}) {
    // A valid request comes first, so the check shows that a refused one also removes what was
    // there before.
    request_source_cache(state, kLink, root, 1200.0, 1.0, 2.0, t0);
    request_source_cache(state, kLink, root, c.duration, c.in, c.out, t0);
    EXPECT_FALSE(state.request.has_value()) << c.duration << " " << c.in << " " << c.out;
    EXPECT_TRUE(state.status_text.empty());
  }
  // The doubled and the trailing slash must not matter. The path type's own comparison would see
  // the trailing slash as a difference.
  SourceCacheRequest a{DownloadSection{1, 2}, kLink, "/a//b/", 5.0};
  SourceCacheRequest b{DownloadSection{1, 2}, kLink, "/a/b", 5.0};
  EXPECT_TRUE(source_cache_request_eq(a, b));
  // NaN is not equal even to itself, so two requests with such a duration never match.
  b.duration = NAN;
  a.duration = NAN;
  EXPECT_FALSE(source_cache_request_eq(a, b));
}

TEST(SourceCacheController, WaitsForAStableRequestAndTriesItOnce) {
  TempDir dir;
  FakeYtDlpEnv fake(dir);
  ScopedEnv mode("VLMR_FAKE_YTDLP_MODE", "fail");
  SourceCacheState state;
  const fs::path root = dir / "reference-source-cache";
  const auto t0 = MonotonicClock::now();
  // OUT moves every 0.5 s: each move restarts the 1.2 s wait.
  for (int i = 0; i < 4; ++i) {
    // Requests arrive at 0, 500, 1000 and 1500 ms with OUT at 20 to 23. Each poll comes 499 ms
    // after its request, so the 1.2 s never pass within the loop.
    request_source_cache(state, kLink, root, 1200.0, 10.0, 20.0 + i, t0 + i * 500ms);
    poll_source_range_cache(state, kReal, t0 + i * 500ms + 499ms);
    EXPECT_FALSE(state.job.has_value());
  }
  const auto last = t0 + 1500ms;
  poll_source_range_cache(state, kReal, last + 1199ms);
  EXPECT_FALSE(state.job.has_value());
  EXPECT_TRUE(source_cache_needs_tick(state));
  poll_source_range_cache(state, kReal, last + 1200ms);
  ASSERT_TRUE(state.job.has_value());
  EXPECT_EQ(state.status_text, "선택 구간 고화질 캐시 준비 중 · 편집을 계속하셔도 됩니다");

  // The time passed in stands still at last + 2s while the job fails in real time, so the wait is
  // for the job alone.
  tick_until([&] { poll_source_range_cache(state, kReal, last + 2s); },
             [&] { return !state.job.has_value(); });
  EXPECT_EQ(state.status_text, "백그라운드 캐시 준비 중단 · 내보낼 때 다시 시도");
  EXPECT_FALSE(source_cache_needs_tick(state));
  // A minute later the same request is still not tried again, which the single yt-dlp run below
  // confirms.
  poll_source_range_cache(state, kReal, last + 60s);
  EXPECT_FALSE(state.job.has_value());
  EXPECT_EQ(fake.calls().size(), 1u);
}

TEST(SourceCacheController, CachesTheWholeVideoAndDropsReplacedJobs) {
  TempDir dir;
  FakeYtDlpEnv fake(dir);
  SourceCacheState state;
  const fs::path root = dir / "reference-source-cache";
  const auto t0 = MonotonicClock::now();
  // With a length of 2 s the whole video is fetched, although the marks cover only the first
  // second.
  request_source_cache(state, kLink, root, 2.0, 0.0, 1.0, t0);
  poll_source_range_cache(state, kReal, t0 + 2s);
  EXPECT_EQ(state.status_text, "고화질 원본 준비 중 · 편집을 계속하셔도 됩니다");
  tick_until([&] { poll_source_range_cache(state, kReal, t0 + 3s); },
             [&] { return !state.job.has_value(); });
  EXPECT_EQ(state.status_text, "고화질 캐시 준비 완료 · 내보내기에 재사용");
  EXPECT_FALSE(source_cache_needs_tick(state));
  EXPECT_TRUE(fs::is_directory(root / "dQw4w9WgXcQ" / "1080-v1"));

  // A job whose request is replaced while it runs is joined, its outcome
  // dropped, and the new request waits its own 1.2 s.
  ScopedEnv sleep("VLMR_FAKE_YTDLP_MODE", "sleep");
  request_source_cache(state, kLink, root, 1200.0, 0.0, 5.0, t0 + 4s);
  poll_source_range_cache(state, kReal, t0 + 6s);
  ASSERT_TRUE(state.job.has_value());
  // Only OUT changes, from 5 to 6, but that makes it a different request. The status text is
  // cleared at once, even before the old job has ended.
  request_source_cache(state, kLink, root, 1200.0, 0.0, 6.0, t0 + 7s);
  EXPECT_TRUE(state.status_text.empty());
  // Polling with the very time of the new request keeps its wait from running out, so no second
  // job can start while the old one is being joined.
  tick_until([&] { poll_source_range_cache(state, kReal, t0 + 7s); },
             [&] { return !state.job.has_value(); });
  EXPECT_TRUE(state.status_text.empty());
  // Neither the earlier finished video nor the dropped job may count as ready for the new request.
  EXPECT_FALSE(state.ready.has_value());
  // The replaced request is still waiting at this point. The reset forgets it, so no further ticks
  // are needed.
  reset_source_cache_state(state);
  EXPECT_FALSE(source_cache_needs_tick(state));
}

// Polls until the build reports; the build runs real tools, so the wait is
// generous.
DensePreviewPoll wait_for_dense(DensePreviewState& state) {
  // 6000 rounds of 20 ms allow about two minutes. After that a default poll is returned, and the
  // caller's check of its kind has to catch it.
  for (int i = 0; i < 6000; ++i) {
    auto poll = poll_dense_preview(state);
    if (poll.kind != DensePreviewPoll::Kind::kNothing) return poll;
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

TEST(DensePreview, BuildsOncePerSourceAndServesDecodedTiles) {
  TempDir dir;
  auto source = probe_media(kReal, testing::test_media("clip_av.mp4"), CancelFlag{});
  ASSERT_TRUE(source.ok()) << source.error();
  auto state = new_dense_preview_state();
  start_dense_preview_build(state, kReal, *source, dir / "dense", "local", source->path.string());
  EXPECT_TRUE(state.building);
  start_dense_preview_build(state, kReal, *source, dir / "dense", "local", source->path.string());
  EXPECT_EQ(state.generation, 1u);  // the same source is not started twice
  // While the build is running there is no atlas to cut from, so a request for a frame returns
  // nothing.
  EXPECT_FALSE(scrub_reference_frame(state, source->path, 0.0));

  auto poll = wait_for_dense(state);
  ASSERT_EQ(poll.kind, DensePreviewPoll::Kind::kReady) << poll.error;
  EXPECT_FALSE(state.building);
  EXPECT_FALSE(state.worker);
  // The worker decoded the first sheet, so the first tile comes at once.
  auto tile = scrub_reference_frame(state, source->path, 0.0);
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->width, 320u);
  // Four bytes per pixel, with no padding between rows.
  EXPECT_EQ(tile->pixels.size(), std::size_t{tile->width} * tile->height * 4);
  EXPECT_FALSE(scrub_reference_frame(state, dir / "other.mp4", 0.0));
  auto info = reference_media_info(state, source->path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->sheet_cache, state.sheet_cache);
  EXPECT_FALSE(reference_media_info(state, dir / "other.mp4"));

  // Built: a start for the same source keeps the atlas; a cancel forgets it.
  start_dense_preview_build(state, kReal, *source, dir / "dense", "local", source->path.string());
  EXPECT_EQ(state.generation, 1u);
  EXPECT_TRUE(state.atlas);
  // Cancelling raises the generation even though no build is running, and the state gets a new
  // sheet cache. The info fetched earlier keeps the old one, as the last check shows.
  cancel_dense_preview(state);
  EXPECT_EQ(state.generation, 2u);
  EXPECT_FALSE(state.atlas);
  EXPECT_FALSE(reference_media_info(state, source->path));
  EXPECT_NE(info->sheet_cache, state.sheet_cache);
}

TEST(DensePreview, NewSourceCancelsAndJoinsTheOldBuild) {
  TempDir dir;
  auto source = probe_media(kReal, testing::test_media("clip_av.mp4"), CancelFlag{});
  ASSERT_TRUE(source.ok()) << source.error();
  MediaProbe other = *source;
  // The content is the same, but the path differs, and that is enough to count as another source.
  other.path = dir / "copy.mp4";
  fs::copy_file(source->path, other.path);
  // Every sheet run hangs until it is cancelled.
  const MediaTools hanging{write_script(dir / "ffmpeg", "exec sleep 60").string(), kReal.ffprobe};
  const auto started = std::chrono::steady_clock::now();
  {
    auto state = new_dense_preview_state();
    start_dense_preview_build(state, hanging, *source, dir / "dense", "local", "a");
    // Gives the first build time to reach the hanging script, so that the second start has running
    // work to stop.
    std::this_thread::sleep_for(200ms);
    start_dense_preview_build(state, hanging, other, dir / "dense", "local", "b");
    EXPECT_EQ(state.generation, 2u);
    EXPECT_TRUE(state.building);
    EXPECT_EQ(*state.source_path, other.path);
    // The first build's cancelled report belongs to an older generation.
    EXPECT_EQ(poll_dense_preview(state).kind, DensePreviewPoll::Kind::kNothing);

    // A failed build reports once and may be started again.
    const MediaTools failing{write_script(dir / "ffmpeg-fails", "exit 1").string(), kReal.ffprobe};
    // The hanging build has to go first, so that the poll loop below can only receive the report
    // of the failing one.
    cancel_dense_preview(state);
    start_dense_preview_build(state, failing, *source, dir / "dense", "local", "a");
    auto poll = wait_for_dense(state);
    EXPECT_EQ(poll.kind, DensePreviewPoll::Kind::kError);
    EXPECT_FALSE(poll.error.empty());
    EXPECT_EQ(poll_dense_preview(state).kind, DensePreviewPoll::Kind::kNothing);
    // After a failure the same source may start again, unlike after a success, where a repeated
    // start changes nothing.
    start_dense_preview_build(state, hanging, *source, dir / "dense", "local", "a");
    EXPECT_TRUE(state.building);
  }  // discarding the state stops and joins the hanging build
  // Each hanging script would sleep for 60 s, so staying below 30 s shows that none of them was
  // waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

}  // namespace
}  // namespace vlmr
