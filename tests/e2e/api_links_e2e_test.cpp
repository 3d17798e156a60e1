// The link, preview-cache and library operations of the HTTP API, driven
// with curl against the built program. yt-dlp is the stand-in script, whose
// downloads the real ffmpeg makes; nothing leaves the machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "api_server.h"
#include "secret_forms.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::ApiServer;
using ::testing::HasSubstr;

// The fake metadata and kProxyUrl carry the id from this link, so the three have to change
// together.
const std::string kLink = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
const std::string kProxyUrl = "/youtube-preview-cache/dQw4w9WgXcQ/proxy.mp4";
// A clear is refused with this same text whether another process holds the cache lock or this
// server is itself preparing a preview.
const std::string kBusy = "레퍼런스 캐시가 사용 중입니다. 잠시 후 다시 시도해주세요.";

// The full failure reply, compared as text. nlohmann::json sorts object keys, so dump() gives
// error, message, ok, success whatever order is written here, and a reply with one more field
// fails the comparison.
std::string error_body(std::string_view message) {
  return Json{{"error", message}, {"message", message}, {"ok", false}, {"success", false}}.dump();
}

// The stand-in yt-dlp with its metadata in a file the test rewrites, and
// its calls logged.
struct FakeLinks {
  // Members are initialised in this order: log and metadata are built from work, and two of the
  // environment entries from those paths. Destruction runs in reverse, so the folder object
  // outlives everything that names a path in it.
  testing::TempDir work;
  fs::path log = work / "calls.log";
  fs::path metadata = work / "metadata.json";
  // A process gets its environment when it starts, so a FakeLinks has to be declared before the
  // ApiServer that is to see these values.
  testing::ScopedEnv ytdlp{"VLMR_YT-DLP", std::string(VLMR_TEST_FAKES) + "/fake-yt-dlp"};
  testing::ScopedEnv log_env{"VLMR_FAKE_YTDLP_LOG", log.native()};
  testing::ScopedEnv json_env{"VLMR_FAKE_YTDLP_JSON", metadata.native()};
  // The same 4 seconds as in the metadata below, so the downloaded clip and its reported length
  // agree.
  testing::ScopedEnv length{"VLMR_FAKE_YTDLP_DURATION", "4"};
  FakeLinks() { set_metadata(R"({"id":"dQw4w9WgXcQ","title":"Clip","duration":4})"); }
  // The environment holds just the path, so rewriting the file changes the next probe without
  // restarting the server.
  void set_metadata(const std::string& text) { testing::write_file(metadata, text); }
  // Whether a metadata probe ran since the log was last cleared.
  bool probed() const {
    // The log may not exist yet, or may have just been cleared; that counts as no probe. The flag
    // is searched for in the whole log, so one probe among several calls is enough.
    return fs::exists(log) &&
           testing::read_file(log).find("--dump-single-json") != std::string::npos;
  }
  // fs::remove returns false for a missing file instead of throwing, so clearing an absent log is
  // harmless.
  void clear_log() { fs::remove(log); }
};

TEST(ApiLinks, MetadataPreviewProxyAndSegmentExport) {
  FakeLinks fake;
  ApiServer server;
  const std::string url_body = Json{{"url", kLink}}.dump();

  const auto metadata = server.post_json("/api/youtube-metadata", url_body);
  ASSERT_EQ(metadata.status, 200) << metadata.body;
  EXPECT_EQ(metadata.json()["success"], true);
  // The metadata file names no thumbnail, yet the reply carries the field as an empty string.
  EXPECT_EQ(metadata.json()["metadata"]["thumbnail"], "");
  EXPECT_EQ(metadata.json()["metadata"]["duration"], 4);
  // The same link is asked for three times with different metadata and gets three different
  // answers, so these requests must not be answered from an earlier probe. A duration of 0 is an
  // error, while a missing one is passed on as null.
  fake.set_metadata(R"({"id":"dQw4w9WgXcQ","title":"Clip","duration":0})");
  const auto zero = server.post_json("/api/youtube-metadata", url_body);
  EXPECT_EQ(zero.status, 500);
  EXPECT_EQ(zero.body, error_body("영상 길이가 올바르지 않습니다."));
  fake.set_metadata(R"({"id":"dQw4w9WgXcQ","title":"Clip"})");
  EXPECT_EQ(server.post_json("/api/youtube-metadata", url_body).json()["metadata"]["duration"],
            nullptr);
  // Put the usable duration back: the first preview request sends no metadata of its own and
  // depends on this file.
  fake.set_metadata(R"({"id":"dQw4w9WgXcQ","title":"Clip","duration":4})");

  // A first preview downloads and builds; its proxy and sheets are served.
  const auto built = server.post_json("/api/prepare-youtube-preview", url_body);
  ASSERT_EQ(built.status, 200) << built.body;
  const Json preview = built.json();
  EXPECT_EQ(preview["cached"], false);
  EXPECT_EQ(preview["videoId"], "dQw4w9WgXcQ");
  EXPECT_EQ(preview["proxyUrl"], kProxyUrl);
  EXPECT_EQ(preview["metadata"]["thumbnail"], "");
  // This has to be an ASSERT, because reading element 0 of an empty array below would be
  // undefined.
  ASSERT_FALSE(preview["sprite"]["segments"].empty()) << built.body;
  for (const Json& segment : preview["sprite"]["segments"])
    EXPECT_THAT(segment["url"].get<std::string>(),
                ::testing::StartsWith("/output/edit-proxy-cache/"));
  EXPECT_EQ(preview["spriteUrl"], preview["sprite"]["segments"][0]["url"]);
  const auto proxy = server.get(kProxyUrl);
  EXPECT_EQ(proxy.status, 200);
  EXPECT_EQ(proxy.content_type, "video/mp4");
  // A floor and not an exact size, since the encoder's output may vary; it tells real video from
  // an empty or error body.
  EXPECT_GT(proxy.body.size(), 1000u);
  EXPECT_EQ(server.get(preview["spriteUrl"].get<std::string>()).status, 200);

  // The next one with the client's metadata is reused without a probe.
  fake.clear_log();
  // The client's metadata goes under options. The log was emptied just before, since the earlier
  // requests left probes in it and probed() would still find them.
  const Json with_metadata = {
      {"url", kLink},
      {"options", {{"metadata", {{"id", "dQw4w9WgXcQ"}, {"title", "Clip"}, {"duration", 4}}}}}};
  const auto reused = server.post_json("/api/prepare-youtube-preview", with_metadata.dump());
  ASSERT_EQ(reused.status, 200) << reused.body;
  EXPECT_EQ(reused.json()["cached"], true);
  EXPECT_FALSE(fake.probed());

  // Ids are tested on both sides of the length limit: 129 characters are invalid, while 128 pass
  // the check and get as far as the lookup, which answers 404. The dot in "a.b" fails on its
  // character, not its length.
  const std::string long_id(129, 'a');
  for (const std::string& id : {long_id, std::string("a.b")})
    EXPECT_EQ(server.get("/youtube-preview-cache/" + id + "/proxy.mp4").body,
              error_body("Invalid proxy ID"))
        << id;
  const auto unknown = server.get("/youtube-preview-cache/" + std::string(128, 'a') + "/proxy.mp4");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, error_body("Proxy not found"));

  // Segment exports: a GIF by default, from the cached range of the link.
  Json options = with_metadata["options"];
  // The start is a string and the end a number, and both are accepted: 4 - 1.5 gives the duration
  // of 2.5 expected below.
  options["start"] = "1.5";
  options["end"] = 4;
  const auto gif = server.post_json("/api/export-youtube-segment",
                                    Json{{"url", kLink}, {"options", options}}.dump());
  ASSERT_EQ(gif.status, 200) << gif.body;
  EXPECT_EQ(gif.json()["duration"], 2.5);
  EXPECT_EQ(gif.json()["format"], "gif");
  const std::string gif_path = gif.json()["path"];
  EXPECT_EQ(gif.json()["outputPath"], gif_path);
  // The reply holds a path with symlinks resolved, so the expected root goes through fs::canonical
  // too. regex_match must fit the whole string, so a subfolder or a different suffix fails.
  EXPECT_TRUE(std::regex_match(gif_path, std::regex(fs::canonical(server.root / "output").native() +
                                                    R"(/Reference_\d+\.gif)")));
  EXPECT_TRUE(fs::is_regular_file(gif_path));
  // The log has not been cleared since before the reused preview, so this covers the GIF export as
  // well: the metadata kept in options spares it the probe.
  EXPECT_FALSE(fake.probed());
  // The format is accepted in upper case and reported in lower case.
  options["outputFormat"] = "MP4";
  const auto mp4 = server.post_json("/api/export-youtube-segment",
                                    Json{{"url", kLink}, {"options", options}}.dump());
  ASSERT_EQ(mp4.status, 200) << mp4.body;
  EXPECT_EQ(mp4.json()["format"], "mp4");
  EXPECT_EQ(fs::path(mp4.json()["path"].get<std::string>()).extension(), ".mp4");
  // The start stays in place: half a range is refused, not stretched to the end of the clip.
  options.erase("end");
  const auto half = server.post_json("/api/export-youtube-segment",
                                     Json{{"url", kLink}, {"options", options}}.dump());
  EXPECT_EQ(half.status, 500);
  EXPECT_EQ(half.body, error_body("Segment start and end are required"));
  EXPECT_EQ(server.stop(), 0);
}

// Three clears in turn: with nothing cached, with the lock held elsewhere, and with one preview
// free to go. The order matters, as the last clear needs the preview that the refused one must
// leave alone.
TEST(ApiLinks, ClearingThePreviewCache) {
  FakeLinks fake;
  ApiServer server;
  const std::string cache =
      fs::canonical(server.root / "output").native() + "/youtube-preview-cache";
  const auto clear = [&] {
    return server.curl({"-X", "DELETE", server.url("/api/youtube-preview-cache")});
  };

  const auto empty = clear();
  EXPECT_EQ(empty.status, 200);
  // Having nothing to delete is a success with zero counts. cacheRoot and tempRoot name the same
  // folder here.
  EXPECT_EQ(
      empty.body,
      Json({{"bytesDeleted", 0},
            {"cacheRoot", cache},
            {"deleted", 0},
            {"preview",
             {{"bytesDeleted", 0},
              {"cacheRoot", cache},
              {"deleted", 0},
              {"errors", Json::array()},
              {"skipped", 0},
              {"success", true}}},
            {"success", true},
            {"temp", {{"bytesDeleted", 0}, {"deleted", 0}, {"success", true}, {"tempRoot", cache}}},
            {"tempRoot", cache}})
          .dump());

  // There must be a preview in the cache before the lock is taken, or the refused clear could not
  // show that it deleted nothing.
  const std::string body = Json{{"url", kLink}}.dump();
  ASSERT_EQ(server.post_json("/api/prepare-youtube-preview", body).status, 200);
  // Held by another process: refused at once, nothing deleted.
  const fs::path ready = fake.work / "locked";
  CancelFlag release;
  // The tool call blocks until the command ends, hence the thread. Its 150 s limit is longer than
  // the 120 s sleep, so the flag is what normally ends it.
  std::thread holder([&] {
    (void)run_tool_with_limits(
        "/usr/bin/flock",
        {cache + "/cache.lock", "sh", "-c", "touch '" + ready.native() + "'; sleep 120"}, release,
        std::chrono::seconds(150), 4096);
  });
  // At most 1200 x 50 ms = 60 s, half the sleep, so the lock is still held when the clear is sent.
  for (int i = 0; i < 1200 && !fs::exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto busy = clear();
  // Without the flag, join() would wait for the sleep to run out.
  release.set();
  holder.join();
  EXPECT_EQ(busy.status, 400);
  EXPECT_EQ(busy.body, error_body(kBusy));
  // The refused clear left the proxy being served.
  EXPECT_EQ(server.get(kProxyUrl).status, 200);

  const auto cleared = clear();
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  const Json report = cleared.json();
  // The one preview built above counts as one deletion; bytesDeleted measures its size.
  EXPECT_EQ(report["deleted"], 1);
  EXPECT_GT(report["bytesDeleted"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(report["bytesDeleted"], report["preview"]["bytesDeleted"]);
  EXPECT_EQ(server.get(kProxyUrl).status, 404);
  EXPECT_EQ(server.stop(), 0);
}

// Here the cache is busy because of the server's own work, not a lock held by another process.
TEST(ApiLinks, ClearingWhileAPreviewIsPreparedIsRefused) {
  FakeLinks fake;
  const fs::path started = fake.work / "started";
  // These have to be set before the server starts. The hold of 600 s is ten times the longest wait
  // below, so the preparation cannot finish before the clear is sent.
  testing::ScopedEnv mode("VLMR_FAKE_YTDLP_MODE", "sleep");
  testing::ScopedEnv marker("VLMR_FAKE_STARTED", started.native());
  testing::ScopedEnv hold("VLMR_FAKE_SLEEP_SECONDS", "600");
  ApiServer server;
  // The client thread writes this and the test reads it after join(), which is what makes the
  // unlocked access correct.
  testing::HttpResult preparing;
  // The request stays open until the download is cancelled, so it needs its own thread, and the
  // server has to answer the clear beside it.
  std::thread client([&] {
    preparing = server.post_json("/api/prepare-youtube-preview", Json{{"url", kLink}}.dump());
  });
  for (int i = 0; i < 1200 && !fs::exists(started); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(started));
  const auto busy = server.curl({"-X", "DELETE", server.url("/api/youtube-preview-cache")});
  EXPECT_EQ(busy.status, 400);
  EXPECT_EQ(busy.body, error_body(kBusy));
  // Shutting down cancels the download.
  EXPECT_EQ(server.stop(), 0);
  // Joining comes after stop(), because the request ends through the shutdown. The client still
  // gets a proper reply and not a dropped connection.
  client.join();
  EXPECT_EQ(preparing.status, 400);
  EXPECT_EQ(preparing.json()["message"], "취소됨");
}

TEST(ApiLibrary, ItemsPreviewsAndFailureReports) {
  ApiServer server;
  const fs::path output = fs::canonical(server.root / "output");
  // One-byte files are no real media, so the kind of preview reported below has to come from their
  // names.
  for (const char* name : {"a.png", "b.jpg", "c.mp4"})
    testing::write_file(output / "shots" / name, "x");

  // The file does not exist, so its kind comes from the extension. The relative path is resolved
  // against the server's root, as the path checked below shows.
  const auto fresh =
      server.post_json("/api/library-item-metadata", R"({"filePath":"output/new.mov"})");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(fresh.json()["exists"], false);
  EXPECT_EQ(fresh.json()["path"], (output / "new.mov").native());
  EXPECT_EQ(fresh.json()["mediaKind"], "video");
  const auto outside = server.post_json("/api/library-item-metadata", R"({"filePath":"/etc"})");
  EXPECT_EQ(outside.status, 400);
  EXPECT_EQ(outside.body, error_body("Path outside allowed directories"));

  const auto shots =
      server.post_json("/api/resolve-output-preview", R"({"outputPath":"output/shots"})");
  ASSERT_EQ(shots.status, 200) << shots.body;
  // The video is picked over the two pictures, while the count still takes in all three files.
  EXPECT_EQ(shots.json()["previewName"], "c.mp4");
  EXPECT_EQ(shots.json()["previewType"], "video");
  EXPECT_EQ(shots.json()["candidateCount"], 3);

  const std::string body = R"({"error":"boom","options":{"crf":18}})";
  const auto first = server.post_json("/api/build-failure-report", body);
  // The same body sent twice must give two files, so a later report does not overwrite an earlier
  // one.
  const auto second = server.post_json("/api/build-failure-report", body);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string file = first.json()["reportFile"];
  EXPECT_NE(file, second.json()["reportFile"].get<std::string>());
  EXPECT_EQ(first.body, Json({{"ok", true}, {"reportFile", file}}).dump());
  // Just the file name goes into the URL, so the report must lie directly in the output folder.
  const auto served = server.get("/output/" + fs::path(file).filename().native());
  EXPECT_EQ(served.status, 200);
  // Compared as parsed JSON, so key order and spacing in the stored file do not matter.
  EXPECT_EQ(Json::parse(served.body)["payload"], Json::parse(body));
  EXPECT_EQ(server.stop(), 0);
}

// Every secret form, printed by a tool that fails under "convert-paths":
// neither the error reply nor the server's log shows one, and a failure
// report holding them stores none; every line a report needs stays.
TEST(ApiLibrary, FailureRepliesLogsAndReportsKeepNoSecret) {
  std::string text;
  for (const char* line : testing::kKeptLines) text += std::string(line) + "\n";
  for (const char* form : testing::kSecretForms) text += std::string(form) + "\n";
  testing::TempDir fakes;
  testing::write_file(fakes / "printed.txt", "stand-in failed\n" + text);
  // Set before the server starts, so that it finds the failing tool in place of ffmpeg.
  testing::ScopedEnv tool("VLMR_FFMPEG", std::string(VLMR_TEST_FAKES) + "/misbehave");
  testing::ScopedEnv mode("VLMR_FAKE_MODE", "print");
  testing::ScopedEnv printed("VLMR_FAKE_TEXT", (fakes / "printed.txt").native());
  ApiServer server;
  // A real clip, so the input itself gives no reason for the conversion to fail.
  fs::copy_file(testing::test_media("clip_av.mp4"), server.media / "a.mp4");
  const auto failed = server.post_json(
      "/api/convert-paths", Json{{"filePaths", {(server.media / "a.mp4").native()}}}.dump());
  EXPECT_EQ(failed.status, 400) << failed.body;
  EXPECT_FALSE(testing::holds_secret_mark(failed.body)) << failed.body;

  // The logs field carries the raw text again, so the report has to remove the secrets itself and
  // cannot rely on the reply having done so.
  Json body = {{"error", failed.json()["message"]}, {"logs", text}, {"options", {{"crf", 18}}}};
  // The missing "forms" entry starts as null, and the first push_back turns it into an array.
  for (const char* form : testing::kSecretForms) body["forms"].push_back(form);
  const auto reported = server.post_json("/api/build-failure-report", body.dump());
  ASSERT_EQ(reported.status, 200) << reported.body;
  const std::string file = reported.json()["reportFile"];
  const auto served = server.get("/output/" + fs::path(file).filename().native());
  EXPECT_FALSE(testing::holds_secret_mark(served.body)) << served.body;
  const Json payload = Json::parse(served.body)["payload"];
  // Harmless values must come through the removal unchanged.
  EXPECT_EQ(payload["options"], body["options"]);
  // The server is stopped before its log is read, so that the last lines are in it.
  EXPECT_EQ(server.stop(), 0);
  const std::string log = server.err();
  EXPECT_FALSE(testing::holds_secret_mark(log)) << log;
  for (const char* kept : testing::kKeptLines) {
    EXPECT_THAT(payload["logs"].get<std::string>(), HasSubstr(kept));
    // A kept entry may span several lines, and the log puts "[API] " before each: "a\nb" is looked
    // for as "[API] a" and then "[API] b". On the last piece find gives npos, so substr takes the
    // rest; the break comes after the check so that this piece is checked too.
    std::string_view rest = kept;
    for (std::size_t eol = rest.find('\n');; eol = rest.find('\n')) {
      EXPECT_THAT(log, HasSubstr("[API] " + std::string(rest.substr(0, eol)) + "\n"));
      if (eol == std::string_view::npos) break;
      rest.remove_prefix(eol + 1);
    }
  }
}

}  // namespace
}  // namespace vlmr
