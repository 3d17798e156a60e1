#include "app/desktop_integration.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/status.h"
#include "app_test_support.h"
#include "foundation/json_io.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using K = MessageKind;

// A recording "xdg-open" first on PATH: each start writes its arguments,
// one per line, to a new numbered file.
struct OpenerStub {
  explicit OpenerStub(const testing::TempDir& dir)
      : folder(dir / "bin"), path_env("PATH", folder.string() + ":" + std::getenv("PATH")) {
    testing::write_script(folder / "xdg-open",
                          "out='" + (folder / "calls").string() +
                              "'\nmkdir -p \"$out\"\nn=$(ls \"$out\" | wc -l)\n"
                              "printf '%s\\n' \"$@\" > \"$out/.$n\"\nmv \"$out/.$n\" \"$out/$n\"");
  }
  // The argument lines of the first call, once it is written.
  std::vector<std::string> first_call() const {
    const fs::path call = folder / "calls/0";
    for (int i = 0; i < 1000 && !fs::exists(call); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> lines;
    std::istringstream in(testing::read_file(call));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  fs::path folder;
  testing::ScopedEnv path_env;
};

TEST(DesktopIntegration, OpenersGetOneCanonicalAbsolutePath) {
  testing::TempDir dir;
  OpenerStub stub(dir);
  testing::write_file(dir / "out/-clip.mp4", "x");
  const fs::path cwd = fs::current_path();
  fs::current_path(dir / "out");
  DesktopState s = testing::boot_in(dir / "data");
  s.open_item_menu = "x";
  update_app(s, message_text(K::OpenFile, "./-clip.mp4"));
  fs::current_path(cwd);
  EXPECT_FALSE(s.open_item_menu);
  EXPECT_EQ(stub.first_call(),
            std::vector<std::string>{(fs::canonical(dir / "out") / "-clip.mp4").string()});

  update_app(s, message_text(K::OpenFile, (dir / "missing.mp4").string()));
  EXPECT_NE(s.page.status_line.find("os error 2"), std::string::npos);
  update_app(s, message_text(K::RevealInFolder, (dir / "missing.mp4").string()));
  EXPECT_EQ(s.page.status_line, "파일 또는 폴더가 없습니다.");
  const std::string before = s.page.status_line;
  update_app(s, Message(K::OpenOutputFolder));  // no save location: nothing
  EXPECT_EQ(s.page.status_line, before);
}

TEST(DesktopIntegration, RevealOpensAFolderItselfOrTheFolderHoldingAFile) {
  for (const char* target : {"out", "out/a.mp4"}) {
    testing::TempDir dir;
    OpenerStub stub(dir);
    testing::write_file(dir / "out/a.mp4", "x");
    DesktopState s = testing::boot_in(dir / "data");
    s.page.save_location = (dir / target).string();
    update_app(s, Message(K::OpenOutputFolder));
    EXPECT_EQ(stub.first_call(), std::vector<std::string>{fs::canonical(dir / "out").string()});
  }
}

TEST(DesktopIntegration, GifClipboardChecksAndText) {
  testing::TempDir dir;
  const std::string gif = std::string("GIF89a") + std::string(100, '\0');
  testing::write_file(dir / "UP.GIF", gif);
  testing::write_file(dir / "short.gif", "GIF89");
  testing::write_file(dir / ".gif", "GIF89a");
  testing::write_file(dir / "png.gif", "\x89PNG\r\n");
  fs::create_directories(dir / "folder.gif");
  struct Case {
    fs::path path;
    std::string status;
  };
  const Case cases[] = {
      {dir / "folder.gif", "GIF 파일이 없거나 256MB를 초과합니다."},
      {dir / ".gif", "GIF 파일만 복사할 수 있습니다."},
      {dir / "a.mp4", "GIF 파일만 복사할 수 있습니다."},
      {dir / "short.gif", "유효한 GIF 파일이 아닙니다."},
      {dir / "png.gif", "유효한 GIF 파일이 아닙니다."},
      {"no-such-dir/x.gif", "No such file or directory (os error 2)"},
  };
  DesktopState s = testing::boot_in(dir / "data");
  for (const auto& c : cases) {
    const Task none = update_app(s, message_text(K::CopyGif, c.path.string()));
    EXPECT_EQ(s.page.status_line, c.status) << c.path;
    EXPECT_TRUE(none.is_none()) << c.path;
  }
  // A good file goes to the clipboard whole, named by its absolute path.
  const Task copy = update_app(s, message_text(K::CopyGif, (dir / "UP.GIF").string()));
  EXPECT_EQ(s.page.status_line, "GIF 파일을 클립보드에 복사했습니다.");
  ASSERT_EQ(copy.kind, Task::Kind::CopyFile);
  EXPECT_EQ(copy.path, fs::absolute(dir / "UP.GIF"));
  EXPECT_EQ(copy.text, gif);

  // The size limit counts the whole file.
  const fs::path big = dir / "big.gif";
  testing::write_file(big, "GIF87a");
  fs::resize_file(big, 268435456);
  EXPECT_EQ(copy_gif_to_clipboard(big)->text.size(), 268435456u);
  fs::resize_file(big, 268435457);
  EXPECT_EQ(copy_gif_to_clipboard(big).error(), "GIF 파일이 없거나 256MB를 초과합니다.");
  fs::remove(big);

  const Task task = update_app(s, message_text(K::CopyText, "경로"));
  EXPECT_EQ(s.page.status_line, "클립보드에 복사했습니다.");
  EXPECT_EQ(task.kind, Task::Kind::CopyText);
  EXPECT_EQ(task.text, "경로");
  update_app(s, Message(K::ClearLog));
  EXPECT_TRUE(s.log_lines.empty());
  EXPECT_EQ(s.page.status_line, "클립보드에 복사했습니다.");
}

TEST(DesktopIntegration, DiagnosticReportIsBuiltAtOnceAndSavedOnAnswer) {
  testing::TempDir dir;
  DesktopState s = testing::boot_in(dir / "data");
  s.page.inputs = {"/m/a.mov", "/m/b.mov"};
  set_status(s, "first");
  set_status(s, "second");
  const Task task = update_app(s, Message(K::SaveDiagnosticReport));
  ASSERT_EQ(task.kind, Task::Kind::Dialog);
  EXPECT_EQ(task.dialog.title, "진단 보고서 저장");
  EXPECT_EQ(task.dialog.answer, K::DiagnosticReportPathChosen);
  s.page.inputs.clear();  // the report keeps what was there when it was asked for

  update_app(
      s, Message(K::DiagnosticReportPathChosen, ReportTarget{std::nullopt, task.dialog.content}));
  EXPECT_EQ(s.page.status_line, "second");
  const fs::path target = dir / "report.json";
  update_app(s, Message(K::DiagnosticReportPathChosen, ReportTarget{target, task.dialog.content}));
  EXPECT_EQ(s.page.status_line, "진단 보고서 저장: " + target.string());
  auto written = parse_json(testing::read_file(target));
  ASSERT_TRUE(written);
  const nlohmann::json& payload = (*written)["payload"];
  EXPECT_EQ(payload["source"], "native-gui");
  EXPECT_EQ(payload["kind"], "bug-bundle");
  EXPECT_EQ(payload["inputs"], nlohmann::json::array({"/m/a.mov", "/m/b.mov"}));
  EXPECT_EQ(payload["attachments"]["input"], "/m/a.mov");
  EXPECT_EQ(payload["attachments"]["logs"], "first\nsecond");
  EXPECT_EQ(payload["issue"], "second");
  EXPECT_EQ(payload["workflow"], "Convert");
  std::vector<std::string> keys;
  const std::string text = testing::read_file(target);
  const auto at = text.find("\"payload\"");
  ASSERT_NE(at, std::string::npos);
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  const std::vector<std::string> expected = {"appInstall",
                                             "attachments",
                                             "busy",
                                             "helperVersions",
                                             "inputs",
                                             "issue",
                                             "kind",
                                             "note",
                                             "ok",
                                             "options",
                                             "outputDirectory",
                                             "preparedAppUpdate",
                                             "progress",
                                             "releaseCheck",
                                             "reproSteps",
                                             "source",
                                             "workflow"};
  EXPECT_EQ(keys, expected);
  // The file itself lists them in that order.
  std::size_t last = at;
  for (const auto& key : expected) {
    const auto pos = text.find("\"" + key + "\"", at);
    ASSERT_NE(pos, std::string::npos) << key;
    EXPECT_GT(pos, last) << key;
    last = pos;
  }
  // A second save never replaces the first.
  update_app(s, Message(K::DiagnosticReportPathChosen, ReportTarget{target, task.dialog.content}));
  EXPECT_TRUE(s.page.status_line.starts_with("진단 보고서 저장 실패: ")) << s.page.status_line;
}

TEST(DesktopIntegration, DefaultOutputFolderIsSaved) {
  testing::TempDir dir;
  DesktopState s = testing::boot_in(dir / "data");
  EXPECT_EQ(update_app(s, Message(K::ChooseDefaultOutputDir)).dialog.kind,
            FileDialog::Kind::ChooseFolder);
  update_app(s, Message(K::DefaultOutputDirChosen, OptionalPath{dir / "out"}));
  EXPECT_EQ(s.default_output_dir, dir / "out");
  EXPECT_NE(testing::read_file(dir / "data/state.json").find((dir / "out").string()),
            std::string::npos);
  update_app(s, Message(K::ClearDefaultOutputDir));
  EXPECT_FALSE(s.default_output_dir);
  EXPECT_NE(testing::read_file(dir / "data/state.json").find("\"output_dir\": null"),
            std::string::npos);
  s.page.save_location = "/x.mp4";
  s.page.custom_save_location = true;
  update_app(s, Message(K::ClearSaveLocation));
  EXPECT_FALSE(s.page.save_location);
  EXPECT_FALSE(s.page.custom_save_location);
}

}  // namespace
}  // namespace vlmr
