/*
 * Checks the calls that describe results on disk: a file's kind from its name, a request's path
 * resolved inside the allowed roots, an item's metadata, the preview chosen for an output, and the
 * failure report. Tests that resolve paths each build a fresh ItemTree, whose link out of the data
 * root supplies the refusal cases. Small call lambdas turn a refusal into a JSON string, so
 * replies and errors go through the same comparison. Many replies are compared as whole objects,
 * which also catches a member that was added or lost.
 */
#include "api/api_library_ops.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "api_test_support.h"
#include "foundation/json_io.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

TEST(MediaKind, ByTheLastExtensionOfTheNameAnyCase) {
  // The text after the last dot of the last component decides. A single leading dot starts no
  // extension, so ".mp4" is unknown, while "..mp4" has the stem "." and is a video. The dot in
  // "dir.mp4/file" belongs to a folder and does not count. The byte FF is not valid UTF-8, and
  // such a name is unknown whatever its ending.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"/o/clip.mp4", "video"},
      {"/o/shot.EXR", "image"},
      {"/o/a.Gif", "gif"},
      {"/o/a.tar.mov", "video"},
      {"/o/..mp4", "video"},
      {"/o/x.MPEG", "video"},
      {"/o/.mp4", "unknown"},
      {"/o/..", "unknown"},
      {"/o/a.", "unknown"},
      {"/o/noext", "unknown"},
      {"/o/a.txt", "unknown"},
      {"/o/dir.mp4/file", "unknown"},
      {"/o/\xff.mp4", "unknown"},
      {"/o/é.webp", "image"},
      // The picture formats the roads take, and no other.
      {"/o/s.0001.TGA", "image"},
      {"/o/s.dpx", "image"},
      {"/o/s.bmp", "image"},
      {"b.HEIC", "unknown"},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(media_kind_for_path(path), kind) << path;
}

TEST(PreviewCandidates, VideosFirstThenPathsByteByByte) {
  // The list is shuffled so that kind and name disagree: z.mp4 must pass B.jpg although its name
  // sorts later.
  std::vector<fs::path> paths = {"/o/b.png", "/o/a.gif", "/o/z.mp4",       "/o/a.mov",
                                 "/o/B.jpg", "/o/é.png", "/o/abc.png.png", "/o/abc.png"};
  std::stable_sort(paths.begin(), paths.end(), preview_candidate_less);
  // After the two videos, bytes decide: B is 0x42 and comes before a, 0x61, and é starts with 0xC3
  // in UTF-8 and comes last. GIFs get no rank of their own, so a.gif sits among the pictures. A
  // name that is the beginning of another, as abc.png is of abc.png.png, goes first.
  EXPECT_EQ(paths, (std::vector<fs::path>{"/o/a.mov", "/o/z.mp4", "/o/B.jpg", "/o/a.gif",
                                          "/o/abc.png", "/o/abc.png.png", "/o/b.png", "/o/é.png"}));
  // Component by component: a folder's own name sorts before names that
  // merely begin with it.
  EXPECT_TRUE(preview_candidate_less("/o/a/z.png", "/o/a-b.png"));
  // A path is not less than itself; sorting needs this strict ordering, and its behaviour is
  // undefined without it. In the pair before, plain text order would give the opposite answer,
  // because '-' (0x2D) is below '/' (0x2F).
  EXPECT_FALSE(preview_candidate_less("/o/a.png", "/o/a.png"));
}

// root/output with a file, a folder, a text file and a link that leads out
// of the data root.
struct ItemTree {
  // A second temporary directory, apart from the data root, so that the link has a target which no
  // allowed root covers.
  testing::TempDir outside;
  testing::ApiRoot api;
  fs::path output;
  ItemTree() {
    output = api.root() / "output";
    testing::write_file(output / "shot.EXR", "exr");
    testing::write_file(output / "notes.txt", "n");
    fs::create_directories(output / "renders");
    testing::write_file(outside / "secret.mp4", "s");
    // The target is a real file, so a refusal of link.mp4 is about where it leads and not about a
    // broken link.
    fs::create_symlink(outside / "secret.mp4", output / "link.mp4");
  }
};

TEST(ItemPath, NearestExistingFolderThenPlainNamesInsideTheRoots) {
  ItemTree tree;
  const fs::path out = tree.output;
  struct Case {
    std::string text;
    std::string expected;  // a path, or the error text
  };
  // The part that exists is resolved on disk and the rest is added as plain names, with doubled
  // slashes and "." dropped. So "output/renders/.." is output, because renders exists, while
  // "output/missing/.." is refused, since ".." after a missing name has nothing to resolve
  // against. A name directly in the data root is outside too: the root itself is not an allowed
  // directory.
  const std::vector<Case> cases = {
      {"output/new.mp4", out / "new.mp4"},
      {(out / "shot.EXR").native(), out / "shot.EXR"},
      {"output//later/./deeper/", out / "later/deeper"},
      {"output/renders/..", out},
      {"output/notes.txt/child", out / "notes.txt/child"},
      {"output/missing/../x", "Invalid path"},
      {"output/../../..", "Path outside allowed directories"},
      {"/etc/passwd", "Path outside allowed directories"},
      {"/", "Path outside allowed directories"},
      {"output/link.mp4", "Path outside allowed directories"},
      {"notes-in-root.txt", "Path outside allowed directories"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_api_item_path(tree.api.state, c.text);
    EXPECT_EQ(resolved ? resolved->native() : resolved.error(), c.expected) << c.text;
  }
}

TEST(LibraryItem, ExistingMissingAndAbsentItems) {
  ItemTree tree;
  const ApiState& state = tree.api.state;
  const auto call = [&](const Json& body) {
    auto reply = library_item_metadata(state, body);
    return reply ? *reply : Json(reply.error());
  };
  // The answer when the body names no usable path. A missing filePath and one that is a number
  // both give this object and no error, with the same members as the reply for a file that does
  // not exist.
  const Json absent = {{"createdAt", nullptr}, {"exists", false},        {"fileUrl", ""},
                       {"isFile", false},      {"mediaKind", "unknown"}, {"path", ""},
                       {"size", nullptr}};
  EXPECT_EQ(call(Json::object()), absent);
  EXPECT_EQ(call({{"filePath", ""}}), absent);
  EXPECT_EQ(call({{"filePath", 5}}), absent);
  // A file yet to be written is still answered: its absolute path and a kind taken from the name
  // alone.
  EXPECT_EQ(call({{"filePath", "output/new.mov"}}),
            (Json{{"createdAt", nullptr},
                  {"exists", false},
                  {"fileUrl", ""},
                  {"isFile", false},
                  {"mediaKind", "video"},
                  {"path", (tree.output / "new.mov").native()},
                  {"size", nullptr}}));

  const Json file = call({{"filePath", "output/shot.EXR"}});
  EXPECT_EQ(file["exists"], true);
  EXPECT_EQ(file["isFile"], true);
  EXPECT_EQ(file["mediaKind"], "image");
  // Three bytes, the length of the text "exr" that ItemTree wrote.
  EXPECT_EQ(file["size"], 3);
  // The URL is the path below the data root with a leading slash, so it gives away nothing of
  // where the root lies.
  EXPECT_EQ(file["fileUrl"], "/output/shot.EXR");
  // The pattern fixes the milliseconds at 000: the time is given in whole seconds, in the UTC form
  // that ends in Z.
  EXPECT_TRUE(std::regex_match(file["createdAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z)")));
  const Json folder = call({{"filePath", "output/renders"}});
  EXPECT_EQ(folder["isFile"], false);
  EXPECT_EQ(folder["fileUrl"], "");
  // A folder's own size differs between file systems, so only its type is checked.
  EXPECT_TRUE(folder["size"].is_number_unsigned());

  EXPECT_EQ(call({{"filePath", "output/missing/../x"}}), "Invalid path");
  EXPECT_EQ(call({{"filePath", "output/link.mp4"}}), "Path outside allowed directories");
}

TEST(OutputPreview, TheTableOfReplies) {
  ItemTree tree;
  const ApiState& state = tree.api.state;
  const fs::path shots = tree.output / "shots";
  // Three of these can be previewed and notes.txt cannot, which gives the count of 3 below. c.mp4
  // is the one chosen, although a.png comes first by name, because videos lead.
  for (const char* name : {"b.jpg", "a.png", "c.mp4", "notes.txt"})
    testing::write_file(shots / name, "x");
  fs::create_directories(shots / "folder.mp4");
  // The target lies in the same folder, so this entry is left out for being a link and not for
  // where it leads. With it and folder.mp4 counted, candidateCount would be 5.
  fs::create_symlink(shots / "c.mp4", shots / "linked.mov");
  testing::write_file(tree.output / "only-text/readme.txt", "x");
  testing::write_file(tree.output / "anim.gif", "g");
  const auto call = [&](const Json& body) {
    auto reply = resolve_output_preview(state, body);
    return reply ? *reply : Json(reply.error());
  };
  // With no output to look at, the reply leaves out candidateCount and previewName altogether; the
  // same holds for the missing path that follows.
  EXPECT_EQ(call(Json::object()), (Json{{"exists", false},
                                        {"outputPath", nullptr},
                                        {"previewAvailable", false},
                                        {"previewPath", nullptr},
                                        {"previewType", nullptr}}));
  EXPECT_EQ(call({{"outputPath", "output/none"}}),
            (Json{{"exists", false},
                  {"outputPath", (tree.output / "none").native()},
                  {"previewAvailable", false},
                  {"previewPath", nullptr},
                  {"previewType", nullptr}}));
  // Links and folders are no candidates, whatever their names say.
  EXPECT_EQ(call({{"outputPath", "output/shots"}}),
            (Json{{"candidateCount", 3},
                  {"exists", true},
                  {"outputPath", shots.native()},
                  {"previewAvailable", true},
                  {"previewName", "c.mp4"},
                  {"previewPath", (shots / "c.mp4").native()},
                  {"previewType", "video"}}));
  const Json text_only = call({{"outputPath", "output/only-text"}});
  EXPECT_EQ(text_only["previewAvailable"], false);
  EXPECT_EQ(text_only["candidateCount"], 0);
  // text_only is const, and indexing a const object requires the key to exist, so previewName has
  // to be in the reply even when it is null.
  EXPECT_EQ(text_only["previewName"], nullptr);
  const Json gif = call({{"outputPath", "output/anim.gif"}});
  // media_kind_for_path calls such a file "gif", but the preview reply knows it as an image.
  EXPECT_EQ(gif["previewType"], "image");
  EXPECT_EQ(gif["candidateCount"], 1);
  const Json text = call({{"outputPath", "output/notes.txt"}});
  EXPECT_EQ(text["previewAvailable"], false);
  // A file named directly is its own single candidate even when it cannot be shown, whereas a text
  // file inside a folder is not counted.
  EXPECT_EQ(text["candidateCount"], 1);
  EXPECT_EQ(call({{"outputPath", "/etc"}}), "Path outside allowed directories");
}

TEST(OutputPreview, AtMost65536Candidates) {
  ItemTree tree;
  const fs::path many = tree.output / "many";
  fs::create_directories(many);
  // Padding to five digits makes text order equal number order, so f00000.png must win. Each
  // stream is a temporary that closes at once, which keeps one file open at a time.
  for (int i = 0; i < 65536; ++i) std::ofstream(many / fmt::format("f{:05}.png", i));
  auto full = resolve_output_preview(tree.api.state, {{"outputPath", many.native()}});
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ((*full)["candidateCount"], 65536);
  EXPECT_EQ((*full)["previewName"], "f00000.png");
  // This makes 65537 candidates. The whole call then fails; it does not choose among the first
  // 65536.
  std::ofstream(many / "extra.jpg");
  auto over = resolve_output_preview(tree.api.state, {{"outputPath", many.native()}});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "Preview collection exceeds 65536 files");
}

TEST(FailureReport, PrettyNewFileWithoutFinalNewlineAndNoLeftovers) {
  testing::ApiRoot api;
  const Json body = {{"error", "boom"}, {"options", {{"crf", 18}}}};
  // The same body is sent twice in quick succession, and the two reports must still get different
  // names, or the second would replace the first.
  auto first = build_failure_report(api.state, body);
  auto second = build_failure_report(api.state, body);
  ASSERT_TRUE(first.ok() && second.ok());
  const std::string path = (*first)["reportFile"];
  // path comes from the reply itself, so this line checks that ok and reportFile are its only
  // members.
  EXPECT_EQ(*first, (Json{{"ok", true}, {"reportFile", path}}));
  EXPECT_NE(path, (*second)["reportFile"].get<std::string>());
  EXPECT_TRUE(std::regex_match(
      path, std::regex((api.root() / "output").native() + R"(/vellamora-vfx-failure-\d+\.json)")));
  const std::string text = testing::read_file(path);
  const Json stored = Json::parse(text);
  EXPECT_EQ(stored["payload"], body);
  EXPECT_EQ(stored["ok"], true);
  // Parsing and writing again with an indent of 2 must give the same bytes, which pins the layout
  // as well as the content.
  EXPECT_EQ(text, dump_json(stored, 2));
  EXPECT_NE(text.back(), '\n');
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(api.root() / "output"))
    names.push_back(entry.path().filename());
  // Two reports, two names: a third entry would be something left over from writing them.
  EXPECT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
}

}  // namespace
}  // namespace vlmr
