/*
 * Runs the state file code against real temporary folders and compares exact bytes and error
 * texts. A folder goes through load_state_file to a store and through save_state_file back to
 * state.json, while parse_state_text and state_file_text are also called directly on text and on a
 * state. Two promises recur: a failed load leaves the file as it was, and a save leaves nothing
 * beside state.json, even when it fails. Each test builds its own folders, so no test depends on
 * another.
 */
#include "app/workspace/state_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "foundation/paths.h"
#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Compared byte for byte, so key order, the two-space indent and the lack of a final newline all
// count. A new setting or a changed default has to be entered here too.
constexpr std::string_view kDefaultFile = R"({
  "schema": 1,
  "library": [],
  "history": [],
  "presets": [],
  "settings": {
    "language": "ko",
    "theme": "pro-dark",
    "background_image": null,
    "crf": 18,
    "output_dir": null,
    "ocio_config": null,
    "workers": 2,
    "retries": 1,
    "auto_copy_gif": true,
    "error_reporting_enabled": false
  },
  "library_undo": null
})";

// Sorted because directory_iterator gives entries in no specified order. It lists names of one
// level only, which is enough to reveal a leftover temporary file beside state.json.
std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StateFile, MissingFileIsTheDefaultAndTheFirstSaveWritesItExactly) {
  testing::TempDir dir;
  // Neither level exists yet, so the load has to create both. It must stop there: the folder stays
  // empty until the first save.
  const fs::path folder = dir / "nested/data";
  auto store = load_state_file(folder);
  ASSERT_TRUE(store) << store.error();
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(folder_entries(folder).empty());
  ASSERT_TRUE(save_state_file(*store));
  EXPECT_EQ(testing::read_file(folder / "state.json"), kDefaultFile);
  EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"state.json"});

  // An object with no keys at all must fill in every default, down to the same text as a fresh
  // folder.
  testing::write_file(folder / "state.json", "{}");
  auto empty_object = load_state_file(folder);
  ASSERT_TRUE(empty_object) << empty_object.error();
  EXPECT_EQ(*state_file_text(empty_object->state), kDefaultFile);
}

TEST(StateFile, UnreadableFilesAreErrorsAndStayUntouched) {
  struct Case {
    std::string name, text, expected;
  };
  // MatchesRegex has to match the whole message, so the literal parentheses are escaped and the
  // position at the end is required, whatever its numbers are.
  const std::string parse = "설정 파일 파싱 실패 \\(원본 유지\\): .* at line [0-9]+ column [0-9]+";
  // A valid library item, so the schema 2 case can fail only because of its version. Its expected
  // message differs from the parse failure and carries no position.
  const std::string item = R"({"path": "/a.mp4", "created_at": 1, "kind": "mp4"})";
  // Each text breaks one rule. In the depth case the outer object is level 1 and the 128 brackets
  // add the rest, giving 129; the accepted text further down uses 127 brackets and so reaches 128.
  const Case cases[] = {
      {"duplicate key", R"({"schema": 1, "schema": 1})", parse},
      {"duplicate in settings", R"({"settings": {"crf": 1, "crf": 2}})", parse},
      {"depth 129", R"({"x": )" + std::string(128, '[') + std::string(128, ']') + "}", parse},
      {"trailing text", "{} x", parse},
      {"empty file", "", parse},
      {"schema as float", R"({"schema": 1.0})", parse},
      {"crf 300", R"({"settings": {"crf": 300}})", parse},
      {"workers -1", R"({"settings": {"workers": -1}})", parse},
      {"language null", R"({"settings": {"language": null}})", parse},
      {"item without created_at", R"({"library": [{"path": "/a", "kind": ""}]})", parse},
      {"preset without options", R"({"presets": [{"name": "x"}]})", parse},
      {"settings as text", R"({"settings": "x"})", parse},
      {"not an object", "[1]", parse},
      {"schema 2", R"({"schema": 2, "library": [)" + item + "]}",
       "지원하지 않는 설정 버전입니다\\. 원본을 유지합니다\\."},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::write_file(dir / "state.json", c.text);
    auto store = load_state_file(dir.path());
    ASSERT_FALSE(store) << c.name;
    EXPECT_THAT(store.error(), MatchesRegex(c.expected)) << c.name;
    // The refused file must still hold the same bytes, since replacing it with defaults would
    // destroy what the user could still repair.
    EXPECT_EQ(testing::read_file(dir / "state.json"), c.text) << c.name;
  }
  // Depth 128 and unknown keys everywhere are fine.
  auto deep = parse_state_text(R"({"x": )" + std::string(127, '[') + std::string(127, ']') + "}");
  EXPECT_TRUE(deep) << deep.error();
  auto type_error = parse_state_text("{\n  \"schema\": 1.0\n}");
  ASSERT_FALSE(type_error);
  EXPECT_EQ(type_error.error(),
            "invalid type: floating point `1.0`, expected u32 at line 2 column 15");
  // 300 does not fit in a u8, whose largest value is 255. Only the start of the message is
  // checked, which leaves the position open.
  auto range_error = parse_state_text(R"({"settings": {"crf": 300}})");
  ASSERT_FALSE(range_error);
  EXPECT_THAT(range_error.error(), StartsWith("invalid value: integer `300`, expected u8"));
}

TEST(StateFile, SizeLimitIsSixteenMebibytesExactly) {
  testing::TempDir dir;
  // Two braces plus limit minus two spaces make exactly the limit. Trailing spaces are valid JSON,
  // so nothing but the size can decide the result, and the one space added below tips it over.
  std::string text = "{}" + std::string(kStateFileSizeLimit - 2, ' ');
  testing::write_file(dir / "state.json", text);
  EXPECT_TRUE(load_state_file(dir.path()));
  text += ' ';
  testing::write_file(dir / "state.json", text);
  auto store = load_state_file(dir.path());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), "설정 파일이 너무 큽니다.");
}

TEST(StateFile, OnlyAMissingEntryCountsAsMissing) {
  testing::TempDir dir;
  // A FIFO would block an ordinary open; it must be an error at once.
  const fs::path fifo_folder = dir / "fifo";
  fs::create_directories(fifo_folder);
  // This must be an ASSERT: without the FIFO the folder would be empty, and an empty folder loads
  // successfully as the default state.
  ASSERT_EQ(::mkfifo((fifo_folder / "state.json").c_str(), 0600), 0);
  auto fifo = load_state_file(fifo_folder);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "설정 파일이 일반 파일이 아닙니다.");

  const fs::path link_folder = dir / "link";
  fs::create_directories(link_folder);
  // The entry exists but its target does not, so opening it gives error 2, ENOENT, just as for a
  // missing file. The load has to tell the two apart and report this one instead of starting from
  // defaults.
  fs::create_symlink(dir / "nowhere.json", link_folder / "state.json");
  auto dangling = load_state_file(link_folder);
  ASSERT_FALSE(dangling);
  EXPECT_THAT(dangling.error(), MatchesRegex(".*\\(os error 2\\)"));
  EXPECT_TRUE(fs::is_symlink(link_folder / "state.json"));

  const fs::path dir_folder = dir / "dir";
  // Here state.json is itself a directory. Only the failure is required, not a particular text.
  fs::create_directories(dir_folder / "state.json");
  EXPECT_FALSE(load_state_file(dir_folder));

  // A link to a real file is followed.
  const fs::path good = dir / "good";
  fs::create_directories(good);
  testing::write_file(dir / "real.json", R"({"settings": {"theme": "dark"}})");
  fs::create_symlink(dir / "real.json", good / "state.json");
  auto linked = load_state_file(good);
  ASSERT_TRUE(linked) << linked.error();
  // The default theme is pro-dark, so reading dark proves that the target's content was used.
  EXPECT_EQ(linked->state.settings.theme, "dark");
}

TEST(StateFile, SavingDropsUnknownKeysAndWritesPresetOptionsInByteOrder) {
  testing::TempDir dir;
  // Unknown keys sit at the top level, in the settings, in a preset and in a library item, and
  // known keys come in an unusual order.
  testing::write_file(dir / "state.json", R"({
    "extra": {"a": [1, 2]},
    "settings": {"theme": "light", "unknown": true, "workers": 4},
    "presets": [{"name": "p", "options": {"zeta": 1, "alpha": {"b": 2, "a": 1}}, "x": 0}],
    "library": [{"kind": "mp4", "created_at": 5, "path": "/o/a.mp4", "more": null}],
    "library_undo": []
  })");
  auto store = load_state_file(dir.path());
  ASSERT_TRUE(store) << store.error();
  // A partly filled settings object keeps what it gives and takes defaults for the rest: workers
  // is 4 from the file, crf is the default 18.
  EXPECT_EQ(store->state.settings.workers, 4u);
  EXPECT_EQ(store->state.settings.crf, 18);
  ASSERT_TRUE(save_state_file(*store));
  const std::string saved = testing::read_file(dir / "state.json");
  EXPECT_EQ(saved.find("extra"), std::string::npos);
  EXPECT_EQ(saved.find("unknown"), std::string::npos);
  // Sorting applies at both levels: alpha moves before zeta, and a before b inside it.
  EXPECT_NE(saved.find(R"("options": {
        "alpha": {
          "a": 1,
          "b": 2
        },
        "zeta": 1
      })"),
            std::string::npos)
      << saved;
  // Item fields are written in a fixed order whatever the input order, and the source that the
  // input lacks appears as null.
  EXPECT_NE(saved.find(R"({
      "path": "/o/a.mp4",
      "source": null,
      "created_at": 5,
      "kind": "mp4"
    })"),
            std::string::npos)
      << saved;
  // An empty list must survive as a list; it is not the same as the default null.
  EXPECT_NE(saved.find("\"library_undo\": []"), std::string::npos);
}

TEST(StateFile, FailedSaveKeepsTheOldBytesAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  StateStore store{dir.path(), default_state()};
  ASSERT_TRUE(save_state_file(store));
  const std::string before = testing::read_file(dir / "state.json");

  StateStore bad_path = store;
  // The byte 0xff never occurs in valid UTF-8, so this path cannot be written as JSON text. The
  // item goes into a copy, and the bytes saved from the first store are compared at the end.
  bad_path.state.library.push_back(LibraryItem{.path = "/o/\xff.mp4", .kind = "mp4"});
  auto invalid = save_state_file(bad_path);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "path contains invalid UTF-8 characters");

  // A folder in the file's place makes the rename fail.
  testing::TempDir other;
  fs::create_directories(other / "state.json/keep");
  auto blocked = save_state_file(StateStore{other.path(), default_state()});
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error(), StartsWith("failed to persist temporary file: "));
  // Only the blocking folder remains, so the temporary file was removed after the failed rename.
  EXPECT_EQ(folder_entries(other.path()), std::vector<std::string>{"state.json"});
  EXPECT_EQ(testing::read_file(dir / "state.json"), before);
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(StateFile, DefaultOcioConfigurationIsStoredAsNull) {
  const fs::path fallback = resolve_ocio_config();
  EXPECT_EQ(settings_ocio_path(fallback), std::nullopt);
  // std::filesystem::path treats a path with a trailing slash as different from one without, so a
  // plain comparison would miss this form of the default.
  EXPECT_EQ(settings_ocio_path(fs::path(fallback.string() + "/")), std::nullopt);
  EXPECT_EQ(settings_ocio_path(std::nullopt), std::nullopt);
  EXPECT_EQ(settings_ocio_path(fs::path("/other/config.ocio")), fs::path("/other/config.ocio"));
}

}  // namespace
}  // namespace vlmr
