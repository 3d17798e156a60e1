/*
 * Checks the two things the app asks of its runtime: how often to tick and which message an input
 * event becomes. app_subscription derives the tick period from the state alone, so tests change
 * the state or run real workers and then ask again; no period means no timer. The controller tests
 * also use cancel_all_work, which must set the cancel flag, join the workers and clear the busy
 * marks so that the timer stops. map_runtime_event is tested separately by a table.
 */
#include "app/subscription.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/update.h"
#include "app_test_support.h"

namespace vlmr {
namespace {

using namespace std::chrono_literals;
using K = MessageKind;

// A preview with a path keeps the timer going only until it is done, so both fields are set
// together.
void hover(DesktopState& s, bool done) {
  s.hover_preview.path = "/a.gif";
  s.hover_preview.done = done;
}

TEST(Subscription, TimerOnlyWhileWorkRuns) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(DesktopState&)> setup;
    std::optional<std::chrono::milliseconds> period;
  };
  // When several reasons apply the shortest period wins: playing gives 16 ms even while a hover
  // preview would ask for 40, and a running job gives 80 ms once the hover is done.
  const Case cases[] = {
      {"idle", [](DesktopState&) {}, std::nullopt},
      {"playing", [](DesktopState& s) { s.playing = true; }, 16ms},
      {"playing and hovering",
       [](DesktopState& s) {
         s.playing = true;
         hover(s, false);
       },
       16ms},
      {"hover not done", [](DesktopState& s) { hover(s, false); }, 40ms},
      {"hover done, nothing else", [](DesktopState& s) { hover(s, true); }, std::nullopt},
      {"hover done with a job",
       [](DesktopState& s) {
         hover(s, true);
         s.job_running = true;
       },
       80ms},
      {"job", [](DesktopState& s) { s.job_running = true; }, 80ms},
      {"library thumbnails", [](DesktopState& s) { s.library_thumbs_pending = 3; }, 80ms},
      {"start-up acknowledgement", [](DesktopState& s) { s.startup_ack_pending = true; }, 80ms},
      // Prepared edit media alone wake nothing; only the range cache's work does.
      {"reference edit media on the Reference page",
       [](DesktopState& s) {
         s.tab = 2;
         s.page.reference_edit_url = "https://example.com/v";
       },
       std::nullopt},
      {"reference edit media on another page",
       [](DesktopState& s) {
         s.tab = 0;
         s.page.reference_edit_url = "https://example.com/v";
       },
       std::nullopt},
      {"hidden page still previewing a link",
       [](DesktopState& s) {
         Workspace w;
         // Work on a page that is not shown still has to be polled, or its result would never be
         // collected.
         w.reference_preview->info_loading = true;
         s.workspaces.emplace(std::uint8_t{2}, std::move(w));
       },
       80ms},
  };
  for (const auto& c : cases) {
    // A fresh state for each case, so that flags set by one cannot keep the timer alive in the
    // next.
    DesktopState s = testing::boot_in(dir.path());
    c.setup(s);
    EXPECT_EQ(app_subscription(s).tick_period, c.period) << c.name;
  }
}

// The real link controller and range cache: cancelling all work stops and
// joins the link workers, and a wanted range cache keeps the timer running.
TEST(Subscription, ReferenceControllersDriveTheTimer) {
  testing::TempDir dir;
  DesktopState s = testing::boot_in(dir.path());
  ReferencePreviewState& preview = *s.page.reference_preview;
  // This copy must share its flag with the controller and with the worker's own copy. Cancelling
  // through the controller is then visible here and ends the loop below.
  const CancelFlag cancel = preview.cancel;
  preview.workers.push_back(start_worker([cancel] {
    while (!cancel.is_set()) std::this_thread::sleep_for(1ms);
  }));
  // The worker was started by hand, so the loading mark is set by hand too.
  preview.info_loading = true;
  EXPECT_EQ(app_subscription(s).tick_period, 80ms);

  // Order matters inside this call: the flag has to be set before the join, as the worker ends for
  // no other reason and the join would wait forever.
  cancel_all_work(s);
  EXPECT_TRUE(cancel.is_set());
  EXPECT_TRUE(preview.workers.empty());
  EXPECT_FALSE(preview.info_loading);
  EXPECT_EQ(app_subscription(s).tick_period, std::nullopt);

  // Nothing has been started yet; a wanted request alone is enough to need the timer.
  s.source_range_cache->request =
      SourceCacheRequest{.link = "https://example.com/v", .cache_root = dir.path(), .duration = 10};
  EXPECT_EQ(app_subscription(s).tick_period, 80ms);
  // Leaving the Reference page drops the wanted request, and the timer with it.
  s.tab = 2;
  (void)update_app(s, Message(K::SelectTab, std::int64_t{0}));
  EXPECT_FALSE(s.source_range_cache->request.has_value());
  EXPECT_EQ(app_subscription(s).tick_period, std::nullopt);
}

// The real dense preview builder: the timer runs while a build runs, on the
// shown page or a hidden one, and stops once its report is taken;
// cancelling all work stops and joins a build whose tool hangs.
TEST(Subscription, DensePreviewBuildDrivesTheTimer) {
  testing::TempDir dir;
  // A real probe of a test clip supplies the source description, so this test needs ffmpeg and
  // ffprobe at these paths.
  auto source = probe_media(MediaTools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"},
                            testing::test_media("clip_av.mp4"), CancelFlag{});
  ASSERT_TRUE(source.ok()) << source.error();
  // This tool ends at once with an error, which brings a build to its report quickly.
  const MediaTools failing{testing::write_script(dir.path() / "ffmpeg-fails", "exit 1").string(),
                           "/usr/bin/ffprobe"};
  // exec replaces the shell with sleep, so the process the builder started is the one that hangs,
  // and stopping it leaves no child behind.
  const MediaTools hanging{testing::write_script(dir.path() / "ffmpeg", "exec sleep 60").string(),
                           "/usr/bin/ffprobe"};
  DesktopState s = testing::boot_in(dir.path());
  const auto cache = dir.path() / "dense-preview-cache";

  start_dense_preview_build(*s.page.dense_preview, failing, *source, cache, "local", "a");
  EXPECT_EQ(app_subscription(s).tick_period, 80ms);
  DensePreviewPoll poll;
  // Polls until a report arrives, but for no more than 3000 waits of 10 ms, about 30 seconds, so a
  // lost report fails the test instead of hanging it.
  for (int i = 0; i < 3000 && poll.kind == DensePreviewPoll::Kind::kNothing; ++i) {
    std::this_thread::sleep_for(10ms);
    poll = poll_dense_preview(*s.page.dense_preview);
  }
  EXPECT_EQ(poll.kind, DensePreviewPoll::Kind::kError);
  // Taking the report ends the busy state, even though the report is an error.
  EXPECT_EQ(app_subscription(s).tick_period, std::nullopt);

  start_dense_preview_build(*s.page.dense_preview, hanging, *source, cache, "local", "a");
  // The build goes on while its page is hidden, and comes back with it.
  (void)update_app(s, Message(K::SelectTab, std::int64_t{1}));
  // Page 0 was moved into s.workspaces with its running build, and the page now shown has an idle
  // preview of its own. The timer therefore has to look at both places.
  ASSERT_EQ(s.workspaces.count(0), 1u);
  EXPECT_TRUE(s.workspaces.at(0).dense_preview->building);
  EXPECT_FALSE(dense_preview_busy(*s.page.dense_preview));
  EXPECT_EQ(app_subscription(s).tick_period, 80ms);
  (void)update_app(s, Message(K::SelectTab, std::int64_t{0}));
  // Bound only after switching back, because in between s.page held the other page's preview.
  DensePreviewState& preview = *s.page.dense_preview;
  EXPECT_TRUE(preview.building);

  // Copied before cancelling, so the flag that the running build watches can still be checked
  // afterwards.
  const CancelFlag cancel = preview.cancel;
  cancel_all_work(s);
  EXPECT_TRUE(cancel.is_set());
  // The worker is gone, so it was joined, and well before the 60 seconds the tool would have
  // slept.
  EXPECT_FALSE(preview.worker.has_value());
  EXPECT_FALSE(preview.building);
  EXPECT_EQ(app_subscription(s).tick_period, std::nullopt);
}

TEST(Subscription, KeyMapping) {
  using E = RuntimeEvent;
  // The text is what the layout produced, and physical is the letter of the key itself; the cases
  // below need both to differ.
  auto key = [](std::string text, char physical = 0) {
    return E{.kind = E::Kind::KeyPressed, .text = std::move(text), .physical = physical};
  };
  // The event is taken by value, so the change applies to a copy and each table row stays a single
  // expression.
  auto with = [](E e, auto change) {
    change(e);
    return e;
  };
  struct Case {
    const char* name;
    E event;
    std::optional<K> kind;
    std::int64_t number = 0;
    bool flag = false;
  };
  const Case cases[] = {
      {"drop", E{.kind = E::Kind::FileDropped, .captured = true, .path = "/a.mp4"}, K::FileDropped},
      {"focus", E{.kind = E::Kind::WindowFocused, .captured = true}, K::WindowFocusChanged, 0,
       true},
      {"blur", E{.kind = E::Kind::WindowUnfocused}, K::WindowFocusChanged, 0, false},
      {"tab", E{.kind = E::Kind::KeyPressed, .named = E::NamedKey::Tab}, K::FocusNext, 0, false},
      {"shift tab", E{.kind = E::Kind::KeyPressed, .named = E::NamedKey::Tab, .shift = true},
       K::FocusNext, 0, true},
      {"space", E{.kind = E::Kind::KeyPressed, .named = E::NamedKey::Space, .ctrl = true},
       K::TogglePlayback},
      {"left", E{.kind = E::Kind::KeyPressed, .named = E::NamedKey::Left}, K::NudgePlayhead, -1},
      {"right", E{.kind = E::Kind::KeyPressed, .named = E::NamedKey::Right}, K::NudgePlayhead, 1},
      {"escape", E{.kind = E::Kind::KeyPressed, .named = E::NamedKey::Other}, std::nullopt},
      {"i", key("i", 'I'), K::SetInAtPlayhead},
      {"shift I", with(key("I", 'I'), [](E& e) { e.shift = true; }), K::SetInAtPlayhead},
      {"hangul-layout i", key("ㅑ", 'I'), K::SetInAtPlayhead},
      {"o", key("o", 'O'), K::SetOutAtPlayhead},
      {"ctrl o", with(key("", 'O'), [](E& e) { e.ctrl = true; }), K::OpenMediaDialog},
      {"ctrl i", with(key("", 'I'), [](E& e) { e.ctrl = true; }), std::nullopt},
      {"alt o", with(key("o", 'O'), [](E& e) { e.alt = true; }), std::nullopt},
      {"o typed into a field", with(key("o", 'O'), [](E& e) { e.captured = true; }), std::nullopt},
      {"other letter", key("x", 'X'), std::nullopt},
      {"latin-1 letter", key("ï", 'I'), std::nullopt},
      {"release", E{.kind = E::Kind::Other}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = map_runtime_event(c.event);
    // Must be an ASSERT, since the kind is dereferenced below and may only be read when both sides
    // have a value.
    ASSERT_EQ(m.has_value(), c.kind.has_value()) << c.name;
    if (!m) continue;
    EXPECT_EQ(m->kind, *c.kind) << c.name;
    // Rows that leave out the number and flag expect 0 and false, so messages without a payload
    // are held to that as well.
    EXPECT_EQ(m->number(), c.number) << c.name;
    EXPECT_EQ(m->flag(), c.flag) << c.name;
  }
}

}  // namespace
}  // namespace vlmr
